// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace kelpforge {

// A failure of the core's work: a folder that cannot be read, a file that cannot be written, a
// document that does not fit. `what()` is the text the user sees.
class Error : public std::exception {
public:
    explicit Error(std::string description) : description_(std::move(description)) {}

    const std::string& message() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // The same text, and the same generation shortfall when either is one.
    bool operator==(const Error& other) const { return sameAs(other) && other.sameAs(*this); }

protected:
    virtual bool sameAs(const Error& other) const { return description_ == other.description_; }

private:
    std::string description_;
};

} // namespace kelpforge

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Models.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The JSON form of the mapping document, shared with the command-line companion.
namespace kelpforge::json {

// A JSON value built in memory. Objects are ordered maps, so keys always come out
// sorted by their UTF-8 bytes.
class Value {
public:
    using Array = std::vector<Value>;
    using Object = std::map<std::string, Value>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool boolean) : storage_(boolean) {}
    template <std::integral Integer>
    requires(!std::same_as<Integer, bool>) Value(Integer integer) {
        if constexpr (std::signed_integral<Integer>) {
            storage_ = static_cast<std::int64_t>(integer);
        } else {
            storage_ = static_cast<std::uint64_t>(integer);
        }
    }
    Value(double number) : storage_(number) {}
    Value(std::string text) : storage_(std::move(text)) {}
    Value(std::string_view text) : storage_(std::string(text)) {}
    Value(const char* text) : storage_(std::string(text)) {}
    Value(Array elements) : storage_(std::move(elements)) {}
    Value(Object members) : storage_(std::move(members)) {}

    using Storage =
        std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>;
    const Storage& storage() const { return storage_; }

    bool operator==(const Value&) const = default;

private:
    Storage storage_ = nullptr;
};

// The pretty form: two-space indentation, one member or element per line, `"key" : value`,
// "/" written as "\/", non-ASCII as raw UTF-8, empty containers as `{}` and `[]`, no final
// newline. Whole numbers have no fraction; other numbers are the shortest text that reads
// back exactly. Throws std::invalid_argument naming the key path (such as
// `recipes[2].channels.5.formatDetails.sampleRate`) for a number that is not finite or a
// string that is not valid UTF-8, both of which no reader could take back.
std::string prettyText(const Value& value);

// A sample object: compatibility, displayName, formatDetails, role, sourceURL.
// Throws std::invalid_argument ("sourceURL: …") when the location is not an absolute path.
Value sampleObject(const SampleCandidate& sample);

// One member per role, named by its raw value, holding the role's sample objects in order.
Value bucketsObject(const RoleBuckets& buckets);

// `file://` plus the percent-encoded path (a space is %20; only unreserved characters
// stay as they are). Throws std::invalid_argument for a relative path or one holding NUL.
std::string fileURLString(const std::filesystem::path& path);

// The standardised absolute path of a `file:` URL (empty host or "localhost", no query or
// fragment); none when the text is not such a URL.
std::optional<std::filesystem::path> pathFromFileURL(std::string_view url);

} // namespace kelpforge::json

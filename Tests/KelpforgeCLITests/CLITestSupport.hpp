// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Shared by the command-line tests: one command line run in-process, with what it printed.

#include "KelpforgeCLI/Commands.hpp"

#include <sstream>
#include <string>
#include <vector>

namespace kelpforge::testing {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

inline Outcome run(const std::vector<std::string>& arguments, cli::Environment environment = {}) {
    std::ostringstream out;
    std::ostringstream err;
    Outcome result;
    result.status = cli::runCLI(arguments, out, err, environment);
    result.out = out.str();
    result.err = err.str();
    return result;
}

} // namespace kelpforge::testing

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Shared by the command-line tests: one command line run in-process, with what it printed.

#include "KelpforgeCLI/Commands.hpp"

#include <map>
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

// The "Key: value" lines of a command's output.
inline std::map<std::string, std::string> fields(const std::string& output) {
    std::map<std::string, std::string> result;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        auto colon = line.find(": ");
        if (colon != std::string::npos) {
            result[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    return result;
}

} // namespace kelpforge::testing

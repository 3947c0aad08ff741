// SPDX-License-Identifier: GPL-3.0-or-later
// Role classification, the bank prefix and the device file name on arbitrary byte strings.
#include "Properties.hpp"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    if (const auto problem = kelpforge::fuzz::checkNames(name)) {
        std::fprintf(stderr, "names: %s\n", problem->c_str());
        std::abort();
    }
    return 0;
}

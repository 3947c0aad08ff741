// SPDX-License-Identifier: GPL-3.0-or-later
// The "busy" chunk update on arbitrary bytes, options and channel, whole and streamed.
#include "Properties.hpp"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto problem = kelpforge::fuzz::checkBusyChunkUpdate({data, size})) {
        std::fprintf(stderr, "busy chunk: %s\n", problem->c_str());
        std::abort();
    }
    if (const auto problem = kelpforge::fuzz::checkStreamedBusyChunkUpdate({data, size})) {
        std::fprintf(stderr, "streamed busy chunk: %s\n", problem->c_str());
        std::abort();
    }
    return 0;
}

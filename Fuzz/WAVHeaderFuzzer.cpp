// SPDX-License-Identifier: GPL-3.0-or-later
// The prober's own WAV header reader against libsndfile, on arbitrary bytes in memory.
#include "Properties.hpp"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto problem = kelpforge::fuzz::checkWAVHeader({data, size})) {
        std::fprintf(stderr, "wav header: %s\n", problem->c_str());
        std::abort();
    }
    return 0;
}

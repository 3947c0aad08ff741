// SPDX-License-Identifier: GPL-3.0-or-later
// The mapping-document reader on arbitrary bytes: a document or a DecodingError.
#include "Properties.hpp"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto problem = kelpforge::fuzz::checkMappingDocument(text)) {
        std::fprintf(stderr, "mapping document: %s\n", problem->c_str());
        std::abort();
    }
    return 0;
}

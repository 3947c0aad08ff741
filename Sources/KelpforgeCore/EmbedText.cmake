# SPDX-License-Identifier: GPL-3.0-or-later
# Writes a header whose soundModelText() returns the bytes of INPUT, so the model is part of the
# binary and loads without a file: cmake -DINPUT=... -DOUTPUT=... -P EmbedText.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.
#pragma once

#include <string_view>

namespace kelpforge {

inline std::string_view soundModelText() {
    static constexpr char bytes[${byte_count} + 1] = {
${bytes}'\\0'};
    return std::string_view(bytes, ${byte_count});
}

} // namespace kelpforge
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

namespace kelpforge {

// A failure as the front ends show it. File-system errors become a sentence saying what failed,
// where, and what to do (see `describeFilesystemError`); every other error keeps its own text,
// which the core already writes for a person.
std::string userMessage(const std::exception& error);

// "Unable to create the folder /x/Out/Kit: a file is in the way where a folder is needed. Move or
// rename that file, or choose another folder." instead of the C++ library's
// "filesystem error: Unable to create the folder: Not a directory [/x/Out/Kit]".
std::string describeFilesystemError(const std::filesystem::filesystem_error& error);

// "1 byte", "999 bytes", "7.3 kB", "502.3 MB": decimal units with one decimal, as file managers
// on Linux show sizes.
std::string byteCountText(std::uintmax_t bytes);

// "1,584": thousands grouped with commas, whatever the locale.
std::string groupedCount(std::uintmax_t count);

} // namespace kelpforge

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Internal to the exporter and its tree writer: the names of an export's folders and the pieces of
// its messages.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kelpforge::platform {
class FileManager;
}

namespace kelpforge::detail {

constexpr std::int64_t channelsPerBank = 8;

// The longest file name, in bytes, that Linux file systems and the device's FAT card take.
constexpr std::size_t longestFileName = 255;

// "%0<width>" PRId64, so bank numbers of any size keep their digits.
std::string zeroPadded(std::int64_t value, int width);

// "Bank 7" and, in the pool, "Bank 07".
std::string bankFolderName(std::int64_t bankIndex);
std::string poolBankFolderName(std::int64_t bankIndex);

// ASCII is enough: device names are sanitized to ASCII letters, digits and hyphens.
std::string foldedCase(std::string name);

// A path as a message shows it.
std::string shown(const std::filesystem::path& path);

// Throws Error(sentence).
[[noreturn]] void fail(const std::string& sentence);

// Removes what this export made, leaving a leftover to the next export when it cannot.
void removeQuietly(const platform::FileManager& fileManager, const std::filesystem::path& path);

} // namespace kelpforge::detail

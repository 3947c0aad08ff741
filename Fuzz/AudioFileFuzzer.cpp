// SPDX-License-Identifier: GPL-3.0-or-later
// Probe and conversion of arbitrary file bytes through libsndfile.
#include "Properties.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace {

std::filesystem::path workFolder;

void removeWorkFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(workFolder, ignored);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // One folder per process, so parallel jobs do not write over each other's files.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelpforge-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    workFolder = pattern;
    std::atexit(removeWorkFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto problem = kelpforge::fuzz::checkAudioFile({data, size}, workFolder)) {
        std::fprintf(stderr, "audio file: %s\n", problem->c_str());
        std::abort();
    }
    return 0;
}

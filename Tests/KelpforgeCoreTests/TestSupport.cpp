#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>

namespace kelpforge::testing {

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelpforge-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = std::filesystem::canonical(pattern);
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code error;
    // Folders a test made unreadable must be opened again to be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, error);
        }
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 error);
    std::filesystem::remove_all(path_, error);
}

void writeBytes(const Path& file, std::string_view bytes) {
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path());
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

void writeBytes(const Path& file, const std::vector<std::uint8_t>& bytes) {
    writeBytes(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> readBytes(const Path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string readText(const Path& file) {
    auto bytes = readBytes(file);
    return {bytes.begin(), bytes.end()};
}

void writeAudioFile(const Path& file, const AudioSpec& fixture) {
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path());
    }
    SF_INFO info{};
    info.samplerate = fixture.sampleRate;
    info.channels = fixture.channels;
    info.format = fixture.format;
    SNDFILE* handle = sf_open(file.c_str(), SFM_WRITE, &info);
    if (handle == nullptr) {
        throw std::runtime_error("cannot create audio file " + file.string() + ": " + sf_strerror(nullptr));
    }
    std::vector<double> frame(static_cast<std::size_t>(fixture.channels));
    for (std::int64_t i = 0; i < fixture.frames; ++i) {
        for (int c = 0; c < fixture.channels; ++c) {
            double phase = 2.0 * std::numbers::pi * fixture.frequency * (c + 1) * static_cast<double>(i) /
                           static_cast<double>(fixture.sampleRate);
            frame[static_cast<std::size_t>(c)] = fixture.amplitude * std::sin(phase);
        }
        if (sf_writef_double(handle, frame.data(), 1) != 1) {
            std::string message = sf_strerror(handle);
            sf_close(handle);
            throw std::runtime_error("cannot write audio to " + file.string() + ": " + message);
        }
    }
    sf_close(handle);
}

bool canWriteAudioFile(const AudioSpec& fixture) {
    SF_INFO info{};
    info.format = fixture.format;
    info.samplerate = fixture.sampleRate;
    info.channels = fixture.channels;
    return sf_format_check(&info) == SF_TRUE;
}

DecodedAudio readAudioFile(const Path& file) {
    SF_INFO info{};
    SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
    if (handle == nullptr) {
        throw std::runtime_error("cannot open audio file " + file.string() + ": " + sf_strerror(nullptr));
    }
    DecodedAudio audio;
    audio.format = info.format;
    audio.sampleRate = info.samplerate;
    audio.channels = info.channels;
    std::vector<double> block(4096 * static_cast<std::size_t>(info.channels));
    while (true) {
        sf_count_t got = sf_readf_double(handle, block.data(), 4096);
        if (got <= 0) {
            break;
        }
        audio.samples.insert(audio.samples.end(), block.begin(), block.begin() + got * info.channels);
    }
    sf_close(handle);
    return audio;
}

int nextFileDescriptor(const Path& existing) {
    int fd = ::open(existing.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + existing.string());
    }
    ::close(fd);
    return fd;
}

std::map<std::string, std::vector<std::uint8_t>> filesBelow(const Path& root) {
    std::map<std::string, std::vector<std::uint8_t>> files;
    if (!std::filesystem::exists(root)) {
        return files;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[entry.path().lexically_relative(root).string()] = readBytes(entry.path());
        }
    }
    return files;
}

std::optional<std::vector<std::uint8_t>> busyPayload(const std::vector<std::uint8_t>& bytes) {
    auto uint32At = [&](std::size_t offset) {
        return static_cast<std::uint32_t>(bytes[offset]) |
               static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
               static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
               static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
    };
    std::size_t offset = 12;
    while (offset + 8 <= bytes.size()) {
        const std::size_t size = uint32At(offset + 4);
        const std::size_t end = offset + 8 + size;
        if (end > bytes.size()) {
            return std::nullopt;
        }
        if (std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       bytes.begin() + static_cast<std::ptrdiff_t>(offset + 4), "busy")) {
            return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(offset + 8),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(end));
        }
        offset = end + size % 2;
    }
    return std::nullopt;
}

bool hasValidBusyChunk(const std::vector<std::uint8_t>& bytes) {
    const auto payload = busyPayload(bytes);
    return payload && payload->size() == 1936 && (*payload)[0] == 0x77 && (*payload)[1] == 0x56 &&
           (*payload)[2] == 0x34 && (*payload)[3] == 0x12;
}

SampleCandidate makeCandidate(const Path& file, ChannelRole role, SampleCompatibility compatibility,
                              AudioFormatDetails details) {
    std::string name = file.filename().string();
    auto dot = name.rfind('.');
    return SampleCandidate{file, role, dot == std::string::npos ? name : name.substr(0, dot),
                           std::move(compatibility), std::move(details)};
}

} // namespace kelpforge::testing

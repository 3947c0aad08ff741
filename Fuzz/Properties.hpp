// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What must hold for any input of the fuzz targets. Shared by the fuzzers and by the test that
// replays the inputs kept from their findings, so a kept input is checked exactly as it was found.
// Each check returns a description of the first broken property, or nothing.

#include "KelpforgeCore/Audio/AudioProber.hpp"
#include "KelpforgeCore/Audio/ContainerSniffing.hpp"
#include "KelpforgeCore/Audio/SampleConverter.hpp"
#include "KelpforgeCore/Device/BusyChunkWriter.hpp"
#include "KelpforgeCore/Document/BankMappingStore.hpp"
#include "KelpforgeCore/Export/BankExporter.hpp"
#include "KelpforgeCore/Library/SampleScanner.hpp"
#include "KelpforgeCore/Models.hpp"
#include "Platform/FileManager.hpp"
#include "Platform/Text.hpp"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace kelpforge::fuzz {

using Bytes = std::vector<std::uint8_t>;
using Problem = std::optional<std::string>;

inline std::string describe(const std::exception& error) {
    return std::string(typeid(error).name()) + ": " + error.what();
}

// A RIFF walk written apart from the writer's, so the two can be held against each other.
struct ChunkWalk {
    struct Chunk {
        std::size_t offset = 0; // of the header
        std::uint32_t size = 0;
    };
    std::optional<Chunk> data;
    std::optional<Chunk> busy;
    bool brokenBeforeData = false; // a chunk running past the end came before any "data" chunk
};

inline std::uint32_t readLE32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    }
    return value;
}

inline bool isRIFFWave(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
           std::memcmp(bytes.data() + 8, "WAVE", 4) == 0;
}

inline ChunkWalk walkChunks(std::span<const std::uint8_t> bytes) {
    ChunkWalk walk;
    std::size_t offset = 12;
    // Offsets only grow (by 8 at least), and sizes are at most 2^32 - 1, so this ends.
    while (offset <= bytes.size() && bytes.size() - offset >= 8) {
        const std::uint32_t size = readLE32(bytes, offset + 4);
        if (size > bytes.size() - offset - 8) {
            walk.brokenBeforeData = !walk.data;
            return walk;
        }
        if (!walk.data && std::memcmp(bytes.data() + offset, "data", 4) == 0) {
            walk.data = ChunkWalk::Chunk{offset, size};
        }
        if (!walk.busy && std::memcmp(bytes.data() + offset, "busy", 4) == 0) {
            walk.busy = ChunkWalk::Chunk{offset, size};
        }
        offset += 8 + static_cast<std::size_t>(size) + size % 2;
    }
    return walk;
}

struct BusyChunkCase {
    Bytes file;
    DeviceSettings options;
    std::optional<std::int64_t> channel;
};

// The first four bytes choose the options and the channel; the rest is the file. The bits
// are written directly, as a caller may, so values outside 1...16 are reached too.
inline BusyChunkCase busyChunkCase(std::span<const std::uint8_t> input) {
    BusyChunkCase result;
    if (input.size() < 4) {
        result.file.assign(input.begin(), input.end());
        result.channel = 1;
        return result;
    }
    result.options.bits = input[0];
    result.options.rate = allPlaybackRates[input[1] & 7];
    result.options.filterType = allFilterTypes[static_cast<std::size_t>((input[1] >> 3) & 7) % 5];
    result.options.cvAssignmentsEnabled = (input[1] & 0x40) != 0;
    for (std::int64_t channel = 1; channel <= 8; ++channel) {
        if ((input[2] >> (channel - 1)) & 1) {
            result.options.cvAssignedChannels.insert(channel);
        }
    }
    if ((input[1] & 0x80) == 0) {
        result.channel = static_cast<std::int8_t>(input[3]);
    }
    result.file.assign(input.begin() + 4, input.end());
    return result;
}

// The option fields every update writes, and the CV words and groups when CV applies.
inline Problem checkOptionFields(std::span<const std::uint8_t> payload, const BusyChunkCase& c) {
    const auto rate = storedByte(c.options.rate);
    if (payload[24] != std::clamp<std::int64_t>(c.options.bits, 0, 255) ||
        (payload[50] & 0x0F) != storedValue(c.options.filterType) || payload[54] != rate ||
        payload[55] != rate) {
        return "the option fields of the payload do not hold the options";
    }
    if (c.options.appliesCV(c.channel)) {
        const std::array<std::uint32_t, 3> flags{0x4000, 0x8000, 0x0020};
        const std::array<std::size_t, 3> words{76, 80, 84};
        const std::array<std::size_t, 3> groups{160, 252, 300};
        for (std::size_t i = 0; i < 3; ++i) {
            const std::uint32_t word = readLE32(payload, words[i]);
            if ((word & (0x0020 | 0x4000 | 0x8000)) != flags[i]) {
                return "CV word at " + std::to_string(words[i]) + " does not hold its assignment alone";
            }
            const std::uint8_t group[4] = {0x00, 0x00, 0x63, 0x00};
            if (std::memcmp(payload.data() + groups[i], group, 4) != 0) {
                return "CV group at " + std::to_string(groups[i]) + " is not 00 00 63 00";
            }
        }
    }
    return std::nullopt;
}

inline Problem checkBusyChunkUpdate(std::span<const std::uint8_t> input) {
    const BusyChunkCase c = busyChunkCase(input);
    const ChunkWalk before = walkChunks(c.file);

    // What the walk says must happen, before the writer is asked.
    std::optional<std::string> expectedFailure;
    if (!isRIFFWave(c.file)) {
        expectedFailure = "Not a RIFF/WAVE file.";
    } else if (!before.data) {
        expectedFailure = before.brokenBeforeData ? "Invalid WAV chunk size." : "WAV data chunk not found.";
    }
    // A file the preparer would copy onto the device unchanged must take the device chunk.
    if (expectedFailure && containerFacts(c.file).isRIFFWAVE) {
        return "the container check passes a file the writer refuses with \"" + *expectedFailure + "\"";
    }

    Bytes bytes = c.file;
    try {
        BusyChunkWriter::updateBusyChunk(bytes, c.options, c.channel);
    } catch (const Error& error) {
        if (bytes != c.file) {
            return "a failed update changed the bytes";
        }
        if (!expectedFailure) {
            return std::string("the update failed on a file with a data chunk: ") + error.what();
        }
        if (error.message() != *expectedFailure) {
            return "the update failed with \"" + error.message() + "\" instead of \"" +
                   *expectedFailure + "\"";
        }
        return std::nullopt;
    } catch (const std::exception& error) {
        return "the update threw " + describe(error);
    }
    if (expectedFailure) {
        return "the update succeeded where it must fail with \"" + *expectedFailure + "\"";
    }

    if (!isRIFFWave(bytes)) {
        return "the result is no longer RIFF/WAVE";
    }
    const ChunkWalk after = walkChunks(bytes);
    if (!after.data || after.data->size != before.data->size) {
        return "the result's walk does not find the data chunk of the input";
    }
    if (!after.busy) {
        return "the result's walk finds no busy chunk";
    }
    if (after.busy->size != 1936) {
        return "the result's busy chunk is " + std::to_string(after.busy->size) + " bytes long";
    }
    const std::span<const std::uint8_t> payload(bytes.data() + after.busy->offset + 8, 1936);
    if (readLE32(payload, 0) != 0x12345677) {
        return "the result's busy payload does not start with 77 56 34 12";
    }
    if (auto problem = checkOptionFields(payload, c)) {
        return problem;
    }

    // The RIFF size field follows the change of length, within 32 bits.
    const auto change = static_cast<std::int64_t>(bytes.size()) - static_cast<std::int64_t>(c.file.size());
    const std::int64_t riff =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(readLE32(c.file, 4)) + change, 0, 0xFFFFFFFF);
    if (readLE32(bytes, 4) != static_cast<std::uint32_t>(riff)) {
        return "the RIFF size field did not follow the change of length";
    }

    // Outside the chunk it wrote, the writer changes nothing.
    const bool inPlace = before.busy && before.busy->size == 1936;
    if (inPlace) {
        if (bytes.size() != c.file.size() || after.busy->offset != before.busy->offset) {
            return "a 1936-byte busy chunk was not updated in place";
        }
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const bool inPayload = i >= before.busy->offset + 8 && i < before.busy->offset + 8 + 1936;
            if (!inPayload && bytes[i] != c.file[i]) {
                return "an in-place update changed byte " + std::to_string(i) + " outside the payload";
            }
        }
    } else {
        Bytes rest(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(after.busy->offset));
        rest.insert(rest.end(), bytes.begin() + static_cast<std::ptrdiff_t>(after.busy->offset + 1944),
                    bytes.end());
        Bytes original = c.file;
        if (before.busy) {
            // The old chunk, with its pad byte when it has one, gave way to the new one.
            std::size_t end = before.busy->offset + 8 + before.busy->size;
            if (before.busy->size % 2 == 1 && end < original.size()) {
                ++end;
            }
            original.erase(original.begin() + static_cast<std::ptrdiff_t>(before.busy->offset),
                           original.begin() + static_cast<std::ptrdiff_t>(end));
        } else if (rest.size() == original.size() + 1 && after.busy->offset == original.size() + 1) {
            // The pad byte the input's last chunk lacked.
            original.push_back(0);
        }
        std::copy(rest.begin() + 4, rest.begin() + 8, original.begin() + 4);
        if (rest != original) {
            return "taking the new busy chunk out of the result does not give back the input";
        }
    }

    // A second update with the same options finds the chunk and changes nothing.
    Bytes again = bytes;
    try {
        BusyChunkWriter::updateBusyChunk(again, c.options, c.channel);
    } catch (const std::exception& error) {
        return "a second update failed: " + describe(error);
    }
    if (again != bytes) {
        return "a second update with the same options changed the file";
    }
    return std::nullopt;
}

// The streaming update, which reads only chunk headers through a read-at function and writes
// pieces of the source between bytes of its own, equals the whole-file update on every input:
// the same bytes, or the same error. It reads only within the file, copies only ranges of it, and
// adds no more of its own than the RIFF size field, a pad byte and the chunk.
inline Problem checkStreamedBusyChunkUpdate(std::span<const std::uint8_t> input) {
    const BusyChunkCase c = busyChunkCase(input);
    Bytes expected = c.file;
    std::optional<std::string> expectedFailure;
    try {
        BusyChunkWriter::updateBusyChunk(expected, c.options, c.channel);
    } catch (const Error& error) {
        expectedFailure = error.message();
    } catch (const std::exception& error) {
        return "the whole-file update threw " + describe(error);
    }

    struct OutsideTheFile {};
    const ReadAtFunction readAt = [&](std::uint64_t offset, std::span<std::uint8_t> bytes) {
        if (offset > c.file.size() || bytes.size() > c.file.size() - offset) {
            throw OutsideTheFile{};
        }
        std::copy_n(c.file.begin() + static_cast<std::ptrdiff_t>(offset), bytes.size(), bytes.begin());
    };
    std::vector<SplicePiece> pieces;
    try {
        pieces = BusyChunkWriter::busyChunkSplice(readAt, c.file.size(), c.options, c.channel);
    } catch (const OutsideTheFile&) {
        return "the streaming update read outside the file";
    } catch (const Error& error) {
        if (!expectedFailure) {
            return "the streaming update failed with \"" + error.message() +
                   "\" where the whole-file update succeeded";
        }
        if (error.message() != *expectedFailure) {
            return "the streaming update failed with \"" + error.message() + "\" instead of \"" +
                   *expectedFailure + "\"";
        }
        return std::nullopt;
    } catch (const std::exception& error) {
        return "the streaming update threw " + describe(error);
    }
    if (expectedFailure) {
        return "the streaming update succeeded where the whole-file update failed with \"" +
               *expectedFailure + "\"";
    }
    std::uint64_t own = 0;
    for (const SplicePiece& piece : pieces) {
        own += piece.bytes.size();
        if (piece.bytes.empty() && (piece.length == 0 || piece.sourceOffset > c.file.size() ||
                                    piece.length > c.file.size() - piece.sourceOffset)) {
            return "a piece of the streaming update is no range within the file";
        }
    }
    if (own > 4 + 1 + 1944) {
        return "the streaming update writes " + std::to_string(own) + " bytes of its own";
    }
    if (BusyChunkWriter::splicedBytes(c.file, pieces) != expected) {
        return "the streaming update's bytes differ from the whole-file update's";
    }
    return std::nullopt;
}

inline Problem checkMappingDocument(std::string_view text) {
    BankMappingDocument document;
    try {
        document = BankMappingStore::decode(text);
    } catch (const DecodingError&) {
        return std::nullopt;
    } catch (const std::exception& error) {
        return "decoding threw " + describe(error);
    } catch (...) {
        return "decoding threw something that is not a std::exception";
    }

    // What was read can be saved and read back unchanged; saving may refuse what JSON cannot hold.
    std::string written;
    try {
        written = BankMappingStore::encode(document);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    } catch (const std::exception& error) {
        return "encoding a decoded document threw " + describe(error);
    }
    BankMappingDocument reread;
    try {
        reread = BankMappingStore::decode(written);
    } catch (const std::exception& error) {
        return "the written form of a decoded document does not read back: " + describe(error);
    }
    document.exportedAt = std::chrono::floor<std::chrono::seconds>(document.exportedAt);
    if (!(reread == document)) {
        return "a decoded document read back from its written form differs";
    }
    if (BankMappingStore::encode(reread) != written) {
        return "writing a document twice gives two texts";
    }
    return std::nullopt;
}

inline bool isValidUTF8(std::string_view text) {
    return platform::text::validUTF8(text) == text;
}

inline Problem checkNames(std::string_view name) {
    namespace text = platform::text;
    try {
        if (const auto role = SampleScanner::classifyRole(name)) {
            if (*role == ChannelRole::loop || *role == ChannelRole::stab) {
                return "classifyRole gave the role " + std::string(storedName(*role));
            }
        }
        if (SampleScanner::classifyRole(name) != SampleScanner::classifyRole(text::validUTF8(name))) {
            return "classifyRole reads invalid bytes unlike their replacement characters";
        }

        // The prefix: the first at most six characters of the alphanumeric parts, the first raised.
        const std::string prefix = BankNameScheme::makePrefix(name);
        if (!isValidUTF8(prefix)) {
            return "the prefix is not valid UTF-8";
        }
        std::u32string joined;
        std::u32string firstPart;
        bool inFirstPart = false;
        bool firstPartDone = false;
        for (char32_t scalar : text::scalars(name)) {
            if (text::isAlphanumeric(scalar)) {
                joined.push_back(scalar);
                if (!firstPartDone) {
                    firstPart.push_back(scalar);
                    inFirstPart = true;
                }
            } else if (inFirstPart) {
                firstPartDone = true;
            }
        }
        if (joined.empty()) {
            if (prefix != "Bank") {
                return "a name without letters or digits gave the prefix \"" + prefix + "\"";
            }
        } else {
            const std::string first = text::graphemeClusters(text::utf8(firstPart)).front();
            const std::string raised = text::uppercased(first);
            if (!prefix.starts_with(raised)) {
                return "the prefix does not start with the first character raised";
            }
            const std::string unraised = first + prefix.substr(raised.size());
            if (!text::utf8(joined).starts_with(unraised)) {
                return "the prefix is not taken from the alphanumeric parts in order";
            }
            // Joining parts can only merge characters, so the joined count bounds the parts' count.
            if (text::graphemeClusters(unraised).size() > 6) {
                return "the prefix holds more than six characters before raising";
            }
        }
        if (BankNameScheme(std::string(name)).bankName(7) != prefix + "007") {
            return "the bank name is not the prefix and the number";
        }

        // The device file name: ASCII letters, digits and single inner hyphens; the name's letters kept.
        const std::string sanitized = BankExporter::sanitizedFileName(name);
        if (sanitized.empty() || sanitized.front() == '-' || sanitized.back() == '-' ||
            sanitized.find("--") != std::string::npos) {
            return "the sanitized name \"" + sanitized + "\" has empty, leading, trailing or double hyphens";
        }
        std::string kept;
        for (char c : name) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
                kept.push_back(c);
            }
        }
        std::string letters;
        for (char c : sanitized) {
            const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            if (c != '-' && !allowed) {
                return "the sanitized name holds a byte outside [A-Za-z0-9-]";
            }
            if (c != '-') {
                letters.push_back(c);
            }
        }
        if (letters != (kept.empty() ? std::string("Sample") : kept)) {
            return "the sanitized name does not keep exactly the ASCII letters and digits of the name";
        }
    } catch (const std::exception& error) {
        return "a name threw " + describe(error);
    }
    return std::nullopt;
}

// The first byte picks the extension (so the copy path is reached through "wav"); the rest is the file.
inline constexpr std::array<std::string_view, 12> audioExtensions{"wav", "aif", "aiff", "flac", "ogg", "opus",
                                                                  "mp3", "caf", "w64",  "rf64", "au",  "bin"};

// The 44-byte header of a 44100 Hz, mono, 16-bit PCM WAV, then its samples to the end.
inline Problem checkDeviceWAVHeader(std::span<const std::uint8_t> bytes) {
    auto field = [&](std::size_t offset, std::size_t width) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
        }
        return value;
    };
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVEfmt ", 8) != 0 || std::memcmp(bytes.data() + 36, "data", 4) != 0) {
        return std::string("does not have the header of a plain WAV");
    }
    if (field(16, 4) != 16 || field(20, 2) != 1 || field(22, 2) != 1 || field(24, 4) != 44100 ||
        field(28, 4) != 88200 || field(32, 2) != 2 || field(34, 2) != 16) {
        return std::string("is not 44100 Hz 16-bit mono PCM");
    }
    if (field(4, 4) != bytes.size() - 8 || field(40, 4) != bytes.size() - 44) {
        return std::string("has sizes that do not match its length");
    }
    return std::nullopt;
}

inline Problem checkAudioFile(std::span<const std::uint8_t> input, const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    if (input.empty()) {
        return std::nullopt;
    }
    const std::string extension(audioExtensions[input[0] % audioExtensions.size()]);
    const fs::path source = folder / ("source." + extension);
    const fs::path destination = folder / "destination.wav";
    {
        std::ofstream out(source, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(input.data() + 1),
                  static_cast<std::streamsize>(input.size() - 1));
        if (!out) {
            return "cannot write the input to " + source.string();
        }
    }

    AudioFileProbe probe;
    try {
        const auto sample = HeaderProber().probeSample(source);
        if (!sample) {
            return std::nullopt;
        }
        probe = *sample;
    } catch (const std::exception& error) {
        return "probe threw " + describe(error);
    }
    const AudioFormatDetails& details = probe.details;
    if (details.fileExtension != extension) {
        return "probe reported the extension \"" + details.fileExtension + "\"";
    }
    if (probe.isRIFFWAVE != containerFacts(input.subspan(1)).isRIFFWAVE) {
        return "the prober and the bytes disagree on the container";
    }

    const SampleCompatibility compatibility = AudioCompatibilityEvaluator{}.compatibility(probe);
    const auto fileManager = platform::FileManager::system();
    const SampleConverter preparer(fileManager);

    // Every readable input is converted, whatever its verdict, so WAV inputs reach the converter too.
    const SampleCandidate converting{source, ChannelRole::loop, "source",
                                     SampleCompatibility::requiresConversion("fuzzed input"), details};
    try {
        if (preparer.prepare(converting, destination) != SamplePreparationMode::converted) {
            return "a sample that needs conversion was not converted";
        }
    } catch (const Error& error) {
        // The preparer's own messages; a partly written destination may stay.
        for (std::string_view known :
             {"Unable to open source audio file ", "Unable to read source audio data",
              "Unable to write converted audio data.", "Unable to configure source audio conversion",
              "Unable to create destination WAV file "}) {
            if (error.message().starts_with(known)) {
                return std::nullopt;
            }
        }
        return "conversion failed with an unknown message: " + error.message();
    } catch (const std::exception& error) {
        return "conversion threw " + describe(error);
    }
    // Read from its bytes: libsndfile refuses a WAV whose samples happen to begin with "OggS".
    Bytes written;
    try {
        written = fileManager->readWholeFile(destination);
    } catch (const std::exception& error) {
        return "the converted file cannot be read: " + describe(error);
    }
    if (auto problem = checkDeviceWAVHeader(written)) {
        return "the converted file " + *problem;
    }
    // The exporter writes the device chunk into every prepared file next; a converted file is ours.
    try {
        BusyChunkWriter::updateBusyChunk(written, DeviceSettings{}, 1);
    } catch (const std::exception& error) {
        return "the converted file takes no busy chunk: " + describe(error);
    }

    // A device-ready input is copied byte for byte, over the converted file.
    if (compatibility.isCompatibleWav()) {
        const SampleCandidate copying{source, ChannelRole::loop, "source", compatibility, details};
        try {
            if (preparer.prepare(copying, destination) != SamplePreparationMode::copied) {
                return "a device-ready sample was not copied";
            }
            const Bytes copy = fileManager->readWholeFile(destination);
            if (!std::equal(copy.begin(), copy.end(), input.begin() + 1, input.end()) ||
                copy.size() != input.size() - 1) {
                return "the copy differs from its source";
            }
        } catch (const std::exception& error) {
            return "copying threw " + describe(error);
        }
    }
    return std::nullopt;
}

// The prober's own WAV header reader either declines or reads what libsndfile reads, on any bytes.
inline Problem checkWAVHeader(std::span<const std::uint8_t> input) {
    const WAVHeaderReadings readings = readWAVHeaderBothWays(input);
    if (!readings.headerReader || readings.headerReader == readings.sndfile) {
        return std::nullopt;
    }
    const auto describeFormat = [](const std::optional<AudioFormatDetails>& details) {
        if (!details) {
            return std::string("nothing");
        }
        return std::to_string(details->sampleRate) + " Hz, " + std::to_string(details->channels) +
               " channels, " + std::to_string(details->bitDepth) + " bits" +
               (details->isLinearPCM ? "" : ", not linear PCM");
    };
    return "the header reader read " + describeFormat(readings.headerReader) + " where libsndfile read " +
           describeFormat(readings.sndfile);
}

} // namespace kelpforge::fuzz

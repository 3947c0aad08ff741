// SPDX-License-Identifier: GPL-3.0-or-later
#include "Checks.hpp"

#include <sndfile.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>

namespace kelpforge::bench {

namespace fs = std::filesystem;

namespace {

// Checks what scans, recipe building and exports produced, and throws CheckFailure through require
// at the first mismatch. Checks on exported audio share one path: wavFilesUnder lists the files,
// and busyPayload loads each one and proves its RIFF framing, data chunk and busy chunk before a
// caller looks at the bytes. checkExportTree tests the folder layout before opening the audio,
// while checkMetadata compares payload bytes with the settings. checkScan, checkRecipes and
// checkSummary work on values in memory and compare them with expected or recomputed counts.
constexpr std::size_t busyPayloadSize = 1936;

std::vector<std::uint8_t> readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    require(!in.bad(), "cannot read " + file.string());
    return bytes;
}

// Reads four bytes, lowest first: 2C 01 00 00 gives 300. Each byte is widened to an unsigned
// 32-bit value before its shift, so a high byte of 0x80 or more does not reach an int's sign bit.
// The caller must make sure that offset + 3 lies inside the vector.
std::uint32_t word(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// The payload of the first chunk with the id, walking chunks from offset 12 with pad bytes.
std::optional<std::vector<std::uint8_t>> chunkPayload(const std::vector<std::uint8_t>& bytes,
                                                      const char* id) {
    // The first 12 bytes are the RIFF id, the size and the WAVE id.
    std::size_t offset = 12;
    // A chunk header takes 8 bytes, four of id and four of size. Fewer bytes left at the end stop
    // the walk.
    while (offset + 8 <= bytes.size()) {
        const std::size_t size = word(bytes, offset + 4);
        const std::size_t end = offset + 8 + size;
        // A chunk that claims more bytes than the file holds ends the search, even if it is the
        // wanted one, so the copy below stays in bounds.
        if (end > bytes.size()) {
            return std::nullopt;
        }
        if (std::memcmp(bytes.data() + offset, id, 4) == 0) {
            return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(offset + 8),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(end));
        }
        // Chunks start at even offsets. One at 36 with 5 bytes ends at 49, and the next begins at
        // 50.
        offset = end + size % 2;
    }
    return std::nullopt;
}

// The device chunk of a WAV written by an export; fails the check when it is missing or broken.
std::vector<std::uint8_t> busyPayload(const fs::path& file) {
    const std::vector<std::uint8_t> bytes = readFile(file);
    // The length test comes first, so that memcmp and the size read below stay inside the buffer.
    require(bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
                std::memcmp(bytes.data() + 8, "WAVE", 4) == 0,
            file.string() + " is not a RIFF/WAVE file");
    // The RIFF size leaves out the first 8 bytes: a file of 1000 bytes must store 992.
    require(word(bytes, 4) == bytes.size() - 8, file.string() + " has a wrong RIFF size");
    require(chunkPayload(bytes, "data").has_value(), file.string() + " has no data chunk");
    auto payload = chunkPayload(bytes, "busy");
    // Tested in this order, so that word is called only on a payload of full size. The fixed
    // offsets in checkMetadata rely on that size too.
    require(payload && payload->size() == busyPayloadSize && word(*payload, 0) == 0x12345677,
            file.string() + " has no valid busy chunk");
    return *payload;
}

// Collects bank and pool files alike, in no fixed order. The extension must be exactly .wav in
// lower case.
std::vector<fs::path> wavFilesUnder(const fs::path& root) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().extension() == ".wav") {
            files.push_back(entry.path());
        }
    }
    return files;
}

} // namespace

// The message is built before the call even when the condition holds, so the expressions in it
// must be valid in both cases.
void require(bool condition, const std::string& message) {
    if (!condition) {
        throw CheckFailure(message);
    }
}

void checkScan(const ScanReport& report, const Library& library) {
    const std::string name = library.folder.filename().string();
    const ScanExpectation& expected = library.expected;
    for (const auto& [role, count] : report.countsByRole()) {
        require(count == expected.counts.at(role), "scan of " + name + ": " + std::string(storedName(role)) +
                                                       " holds " + std::to_string(count) + ", expected " +
                                                       std::to_string(expected.counts.at(role)));
    }
    require(static_cast<std::int64_t>(report.ignoredFiles.size()) == expected.ignoredFiles,
            "scan of " + name + ": " + std::to_string(report.ignoredFiles.size()) +
                " ignored files, expected " + std::to_string(expected.ignoredFiles));
    require(static_cast<std::int64_t>(report.ignoredFolders.size()) == expected.ignoredFolders,
            "scan of " + name + ": " + std::to_string(report.ignoredFolders.size()) +
                " ignored folders, expected " + std::to_string(expected.ignoredFolders));
    // Adds up the samples of every role that are not compatible WAVs, because the expectation is
    // one total for the library. A sample listed under two roles would count twice.
    std::int64_t converting = 0;
    for (ChannelRole role : allChannelRoles) {
        for (const SampleCandidate& candidate : report.buckets.samples(role)) {
            converting += candidate.compatibility.isCompatibleWav() ? 0 : 1;
        }
    }
    require(converting == expected.requiringConversion,
            "scan of " + name + ": " + std::to_string(converting) + " samples need conversion, expected " +
                std::to_string(expected.requiringConversion));
}

void checkRecipes(const std::vector<BankRecipe>& recipes, std::int64_t count) {
    require(static_cast<std::int64_t>(recipes.size()) == count,
            std::to_string(recipes.size()) + " recipes, expected " + std::to_string(count));
    for (std::size_t i = 0; i < recipes.size(); ++i) {
        const BankRecipe& recipe = recipes[i];
        // Index 0 must hold bank 1, index 1 bank 2, and so on, which also rules out gaps and
        // duplicates.
        require(recipe.bankIndex == static_cast<std::int64_t>(i) + 1, "recipes out of order");
        for (std::int64_t channel = 1; channel <= 8; ++channel) {
            require(recipe.channels.contains(channel), "bank " + std::to_string(recipe.bankIndex) +
                                                           " has no channel " + std::to_string(channel));
        }
    }
}

ExportFacts checkExportTree(const fs::path& exportRoot, std::int64_t bankCount) {
    for (std::int64_t bank = 1; bank <= bankCount; ++bank) {
        const fs::path bankFolder = exportRoot / ("Bank " + std::to_string(bank));
        require(fs::is_regular_file(bankFolder / "info.txt"), bankFolder.string() + " has no info.txt");
        for (int channel = 1; channel <= 8; ++channel) {
            const fs::path channelFolder = bankFolder / std::to_string(channel);
            // Every directory entry counts, whatever its name or kind, so a leftover temporary
            // file fails the check as well. A missing folder throws a filesystem error from the
            // iterator instead of a CheckFailure.
            require(std::distance(fs::directory_iterator(channelFolder), fs::directory_iterator()) == 1,
                    channelFolder.string() + " does not hold exactly one file");
        }
        char pool[32];
        // Pool folders pad the number to two digits and bank folders do not: bank 3 is "Bank 3"
        // and "Pool/Bank 03". From 100 on, the two names are the same.
        std::snprintf(pool, sizeof pool, "Bank %02lld", static_cast<long long>(bank));
        const fs::path poolFolder = exportRoot / "Pool" / pool;
        require(std::distance(fs::directory_iterator(poolFolder), fs::directory_iterator()) == 8,
                poolFolder.string() + " does not hold eight files");
    }

    ExportFacts facts;
    for (const fs::path& file : wavFilesUnder(exportRoot)) {
        // The payload is dropped; the call is made for the checks inside it.
        busyPayload(file);
        // libsndfile wants the format field zeroed before a file is opened for reading.
        SF_INFO info{};
        SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
        require(sound != nullptr, file.string() + " does not open as audio");
        // Closed before the next check can throw, so a wrong rate does not leak the handle. The
        // fields of info stay valid after the close.
        sf_close(sound);
        require(info.samplerate == 44100, file.string() + " is not at 44100 Hz");
        // The mask keeps only the sample encoding and drops the container and byte order bits.
        if (info.channels == 1 && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
            facts.monoPCM16Files += 1;
        }
        facts.wavFiles += 1;
        facts.largestFileBytes = std::max(facts.largestFileBytes, fs::file_size(file));
    }
    // Each bank has 8 channel files and 8 pool files, so 3 banks make 48. As the whole tree was
    // searched, this also catches WAV files outside the folders checked above.
    require(facts.wavFiles == 16 * bankCount, "the export holds " + std::to_string(facts.wavFiles) +
                                                  " WAV files, expected " + std::to_string(16 * bankCount));
    return facts;
}

void checkSummary(const ExportSummary& summary, const std::vector<BankRecipe>& recipes,
                  const fs::path& exportRoot) {
    const auto banks = static_cast<std::int64_t>(recipes.size());
    // Counts channels, not distinct sources: a source used on two channels counts twice.
    std::int64_t converting = 0;
    for (const BankRecipe& recipe : recipes) {
        for (std::int64_t channel = 1; channel <= 8; ++channel) {
            converting += recipe.channels.at(channel).compatibility.isCompatibleWav() ? 0 : 1;
        }
    }
    require(summary.rootFolder == exportRoot, "the summary names " + summary.rootFolder.string());
    require(summary.banksWritten == banks,
            "the summary counts " + std::to_string(summary.banksWritten) + " banks");
    require(summary.poolFilesWritten == 8 * banks, "the summary counts the wrong number of pool files");
    // Each channel is written twice, to its bank and to the pool. With 2 banks and 3 channels that
    // need conversion, 6 files are converted, 26 copied and 32 written in total.
    require(summary.convertedFiles == 2 * converting,
            "the summary counts " + std::to_string(summary.convertedFiles) + " conversions, expected " +
                std::to_string(2 * converting));
    require(summary.copiedFiles + summary.convertedFiles == 16 * banks,
            "the summary counts the wrong file total");
}

void checkMetadata(const fs::path& exportRoot, const DeviceSettings& options, std::int64_t expectedFiles) {
    std::int64_t files = 0;
    for (const fs::path& file : wavFilesUnder(exportRoot)) {
        const std::vector<std::uint8_t> payload = busyPayload(file);
        require(payload[24] == options.bits, file.string() + " holds the wrong bits");
        // Only the low four bits are compared; the upper half of the byte is not checked.
        require((payload[50] & 0x0F) == storedValue(options.filterType),
                file.string() + " holds the wrong filter");
        require(payload[54] == storedByte(options.rate) && payload[55] == storedByte(options.rate),
                file.string() + " holds the wrong rate");
        // A pool file lies in Pool/Bank 01, so the folder two levels up is Pool. For a file in
        // Bank 1/3 that folder is Bank 1, and the parent's name gives channel 3.
        const bool inPool = file.parent_path().parent_path().filename() == "Pool";
        std::optional<std::int64_t> channel;
        if (!inPool) {
            // stoll throws on a folder name that does not start with a number, so a WAV outside
            // the usual layout ends the check. Pool files leave the channel empty.
            channel = std::stoll(file.parent_path().filename().string());
        }
        const bool cv = (word(payload, 76) & 0x4000) != 0;
        // Equality catches both errors: the bit set without an assignment, and an assignment
        // without the bit.
        require(cv == options.appliesCV(channel),
                file.string() + " has CV assignments where it should not, or lacks them");
        files += 1;
    }
    // Without this count, a folder with no WAV files would pass, since the loop would have checked
    // nothing.
    require(files == expectedFiles,
            std::to_string(files) + " WAV files carry metadata, expected " + std::to_string(expectedFiles));
}

} // namespace kelpforge::bench

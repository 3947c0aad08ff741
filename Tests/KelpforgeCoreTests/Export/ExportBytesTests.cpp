// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Audio/SampleConverter.hpp"
#include "KelpforgeCore/Device/BusyChunkWriter.hpp"
#include "KelpforgeCore/Export/BankExporter.hpp"
#include "KelpforgeCore/Models.hpp"
#include "Platform/FileManager.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelpforge {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::Path;
using testing::TemporaryFolder;

// Writes the low `width` bytes of `value`, least significant first, as RIFF fields need: 44100
// (0xAC44) with width 4 becomes 44 AC 00 00. Higher bytes are dropped silently, and `width` must
// not exceed 4, because shifting a 32-bit value by 32 or more is undefined.
void appendUInt(Bytes& bytes, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void appendText(Bytes& bytes, std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
}

// The size field holds the payload length without the pad byte, while the pad keeps the next chunk
// on an even offset. A 3-byte payload therefore stores size 3 but takes 8 + 3 + 1 = 12 bytes.
void appendChunk(Bytes& bytes, std::string_view id, const Bytes& payload) {
    appendText(bytes, id);
    appendUInt(bytes, static_cast<std::uint32_t>(payload.size()), 4);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    if (payload.size() % 2 != 0) {
        bytes.push_back(0);
    }
}

// 44100 Hz 16-bit mono PCM: `before` chunks, the data, then `after` chunks and `trailing` bytes
// that the RIFF size does not cover.
Bytes deviceReadyWAV(const std::vector<std::pair<std::string, Bytes>>& before,
                     const std::vector<std::pair<std::string, Bytes>>& after, const Bytes& trailing = {}) {
    // `body` collects what the RIFF size counts, from the "WAVE" tag to the last chunk. It is
    // built first because the size has to be known before it can be written in front.
    Bytes body;
    appendText(body, "WAVE");
    Bytes format;
    appendUInt(format, 1, 2);
    appendUInt(format, 1, 2);
    appendUInt(format, 44100, 4);
    // Byte rate and, next, block align must agree with the other fields: 44100 frames × 1 channel
    // × 2 bytes = 88200, and 2 bytes per frame.
    appendUInt(format, 88200, 4);
    appendUInt(format, 2, 2);
    appendUInt(format, 16, 2);
    appendChunk(body, "fmt ", format);
    for (const auto& [id, payload] : before) {
        appendChunk(body, id, payload);
    }
    Bytes frames;
    for (std::uint32_t i = 0; i < 300; ++i) {
        // The product wraps at 32 bits and its upper half becomes the sample, so the frames are
        // varied yet identical on each run: i = 0 gives 0, i = 1 gives 0x9E37. With 300 frames the
        // plain file is 12 + 24 + 608 = 644 bytes. Changing the count or the formula invalidates
        // the hashes in `expectedTree`.
        appendUInt(frames, (i * 2654435761U) >> 16, 2);
    }
    appendChunk(body, "data", frames);
    for (const auto& [id, payload] : after) {
        appendChunk(body, id, payload);
    }
    Bytes bytes;
    appendText(bytes, "RIFF");
    // Taken from `body` alone, so `trailing` stays outside the declared size and a reader that
    // trusts the header does not see it.
    appendUInt(bytes, static_cast<std::uint32_t>(body.size()), 4);
    bytes.insert(bytes.end(), body.begin(), body.end());
    bytes.insert(bytes.end(), trailing.begin(), trailing.end());
    return bytes;
}

// 64-bit FNV-1a: XOR the byte in, then multiply, with unsigned wraparound as part of the
// algorithm. The result depends on byte order as well as content, and an empty input returns the
// starting constant.
std::uint64_t fnv1a(const Bytes& bytes) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (std::uint8_t byte : bytes) {
        hash = (hash ^ byte) * 1099511628211ULL;
    }
    return hash;
}

std::string hex(std::uint64_t value) {
    // Sixteen hex digits plus the terminating NUL. Zero padding keeps small hashes at the same
    // length as the entries in `expectedTree`.
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016" PRIx64, value);
    return buffer;
}

// The tree the sequential exporter wrote for the fixture below, file by file; any change to an
// exported byte, a file name or the set of files shows here.
const std::map<std::string, std::string> expectedTree{
    {"Bank 1/1/Odd-Chunk.wav", "cd4f3128b4b55a4e 2610"},
    {"Bank 1/1/With-List.wav", "9ed465613c16b418 2612"},
    {"Bank 1/2/Odd-Chunk.wav", "3a0de23a3707f783 2610"},
    {"Bank 1/2/With-List.wav", "b747bcec3f328915 2612"},
    {"Bank 1/3/Old-Busy.wav", "d79a3be8f7f19563 2588"},
    {"Bank 1/3/Wide-48k.wav", "df0d875ad7a3c5db 10808"},
    {"Bank 1/4/Old-Busy.wav", "da179f40de6e3c86 2588"},
    {"Bank 1/4/Trailing.wav", "c50a8b70901449a1 2591"},
    {"Bank 1/5/Flac.wav", "71dd277b717a1a63 10808"},
    {"Bank 1/5/Wide-48k.wav", "54e0f44b9ac4d671 10808"},
    {"Bank 1/6/Flac.wav", "af9d85164a7ebe06 10808"},
    {"Bank 1/6/Trailing.wav", "8301a45e1222fdc7 2591"},
    {"Bank 1/7/Odd-Chunk.wav", "652cee17736e680c 2610"},
    {"Bank 1/7/With-List.wav", "379b50563c29bfa2 2612"},
    {"Bank 1/8/Wide-48k.wav", "3fc13901d1e6420a 10808"},
    {"Bank 1/8/With-List.wav", "3a37489f5ac314b7 2612"},
    {"Bank 1/info.txt", "7128dd25e8769b2f 5"},
    {"Bank 2/1/Wide-48k.wav", "2d5c75534a413515 10808"},
    {"Bank 2/2/Trailing.wav", "e43c3ebd9ff0077b 2591"},
    {"Bank 2/3/Old-Busy.wav", "d79a3be8f7f19563 2588"},
    {"Bank 2/4/Odd-Chunk.wav", "e3973b1c02a027dd 2610"},
    {"Bank 2/5/With-List.wav", "a02cdd11fee4cce4 2612"},
    {"Bank 2/6/Flac.wav", "af9d85164a7ebe06 10808"},
    {"Bank 2/7/Flac.wav", "301ceecb1b145cfd 10808"},
    {"Bank 2/8/Old-Busy.wav", "c7295bd0f3679732 2588"},
    {"Bank 2/info.txt", "6d1df319e235a369 3"},
    {"Pool/Bank 01/Flac-002.wav", "14a261a918edbbbf 10808"},
    {"Pool/Bank 01/Flac.wav", "14a261a918edbbbf 10808"},
    {"Pool/Bank 01/Odd-Chunk-002.wav", "cd4f3128b4b55a4e 2610"},
    {"Pool/Bank 01/Odd-Chunk-003.wav", "cd4f3128b4b55a4e 2610"},
    {"Pool/Bank 01/Odd-Chunk.wav", "cd4f3128b4b55a4e 2610"},
    {"Pool/Bank 01/Old-Busy-002.wav", "0ce10f6addbed15d 2588"},
    {"Pool/Bank 01/Old-Busy.wav", "0ce10f6addbed15d 2588"},
    {"Pool/Bank 01/Trailing-002.wav", "2f75a7d9c254b504 2591"},
    {"Pool/Bank 01/Trailing.wav", "2f75a7d9c254b504 2591"},
    {"Pool/Bank 01/Wide-48k-002.wav", "2d5c75534a413515 10808"},
    {"Pool/Bank 01/Wide-48k-003.wav", "2d5c75534a413515 10808"},
    {"Pool/Bank 01/Wide-48k.wav", "2d5c75534a413515 10808"},
    {"Pool/Bank 01/With-List-002.wav", "9ed465613c16b418 2612"},
    {"Pool/Bank 01/With-List-003.wav", "9ed465613c16b418 2612"},
    {"Pool/Bank 01/With-List-004.wav", "9ed465613c16b418 2612"},
    {"Pool/Bank 01/With-List.wav", "9ed465613c16b418 2612"},
    {"Pool/Bank 02/Flac-002.wav", "14a261a918edbbbf 10808"},
    {"Pool/Bank 02/Flac.wav", "14a261a918edbbbf 10808"},
    {"Pool/Bank 02/Odd-Chunk.wav", "cd4f3128b4b55a4e 2610"},
    {"Pool/Bank 02/Old-Busy-002.wav", "0ce10f6addbed15d 2588"},
    {"Pool/Bank 02/Old-Busy.wav", "0ce10f6addbed15d 2588"},
    {"Pool/Bank 02/Trailing.wav", "2f75a7d9c254b504 2591"},
    {"Pool/Bank 02/Wide-48k.wav", "2d5c75534a413515 10808"},
    {"Pool/Bank 02/With-List.wav", "9ed465613c16b418 2612"},
};

// Each test gets its own temporary folder, with source samples under `library` and exports under
// `out`. `fixtureJob` writes the samples and describes the banks, `exporter` builds the object
// under test, and `exportedTree` reduces the result to comparable text.
class ExportBytesTests : public ::testing::Test {
protected:
    // Writes the bytes to disk as well as describing them, so the returned candidate points at a
    // real file. The display name reappears in the exported file names with its spaces as hyphens,
    // such as "With List" in With-List.wav.
    SampleCandidate ready(const std::string& name, const Bytes& bytes) {
        const Path file = library / (name + ".wav");
        testing::writeBytes(file, bytes);
        SampleCandidate candidate = testing::makeCandidate(file, ChannelRole::kick);
        candidate.displayName = name;
        return candidate;
    }

    // `details` is passed separately from `fixture` and nothing here checks that they agree, so
    // rate, channels and bit depth must be kept in step by hand in the caller.
    SampleCandidate converted(const std::string& name, const testing::AudioFixture& fixture,
                              AudioFormatDetails details) {
        const Path file = library / (name + ".wav");
        testing::writeAudioFile(file, fixture);
        SampleCandidate candidate = testing::makeCandidate(
            file, ChannelRole::snare, SampleCompatibility::requiresConversion("sample rate"), details);
        candidate.displayName = name;
        return candidate;
    }

    // Each sample covers a different input shape, and the sizes in `expectedTree` show how it
    // comes out. The list file grows from 668 to 2612 bytes and the odd one from 666 to 2610, 1944
    // more each. Since the hashes depend on these inputs and settings, a change here means new
    // expected values.
    ExportJob fixtureJob() {
        const auto list = ready(
            "With List",
            deviceReadyWAV(
                {{"LIST", Bytes{'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 3, 0, 0, 0, 'a', 'b', 0, 0}}}, {}));
        const auto odd = ready("Odd Chunk", deviceReadyWAV({{"junk", Bytes{1, 2, 3}}}, {{"note", Bytes{9}}}));
        // This file already carries a 12-byte "busy" chunk and is 664 bytes long, yet its export
        // is 2588 = 644 + 1944: the old chunk is replaced, not kept beside the new one.
        const auto busy = ready("Old Busy", deviceReadyWAV({}, {{"busy", Bytes(12, 0x5A)}}));
        // The three bytes past the RIFF end survive the export: 644 + 3 + 1944 = 2591.
        const auto trailing = ready("Trailing", deviceReadyWAV({}, {}, Bytes{7, 7, 7}));
        // Both converted samples last 0.1 s, 4800 frames at 48000 Hz and 2205 at 22050 Hz. Their
        // equal exported size fits 4410 mono 16-bit frames at 44100 Hz: 44 + 8820 + 1944 = 10808.
        const auto wide =
            converted("Wide 48k", {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 4800, 330.0, 0.7},
                      {"wav", 48000, 2, 24, true});
        const auto flac = converted("Flac", {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 22050, 1, 2205, 550.0, 0.9},
                                    {"flac", 22050, 1, 16, false});

        const auto recipe = [](std::int64_t bankIndex, std::string name,
                               std::vector<SampleCandidate> samples) {
            BankRecipe result;
            result.bankIndex = bankIndex;
            result.shortName = std::move(name);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                // Channels are numbered from 1, so the eight samples of a recipe fill channels 1
                // to 8 in list order.
                result.channels[static_cast<std::int64_t>(i) + 1] = samples[i];
            }
            return result;
        };
        ExportJob job;
        job.sourceFolder = library;
        job.exportFolder = out;
        job.seed = 7;
        job.naming = BankNameScheme("Kit", "Kit");
        job.deviceSettings = DeviceSettings(12, PlaybackRate::rate22, FilterType::lowPass, true, {2, 5});
        // The same samples in several banks, and two recipes writing into one bank number.
        job.recipes = {recipe(1, "One", {list, odd, busy, trailing, wide, flac, list, wide}),
                       recipe(2, "Two", {wide, trailing, busy, odd, list, flac, flac, busy}),
                       recipe(1, "Again", {odd, list, wide, busy, flac, trailing, odd, list})};
        return job;
    }

    // The exporter, converter and chunk writer share one file manager, so a faulty one passed in
    // reaches the file work of all three.
    static BankExporter
    exporter(unsigned workers,
             std::shared_ptr<const platform::FileManager> fileManager = platform::FileManager::system()) {
        return BankExporter(fileManager, std::make_shared<SampleConverter>(fileManager),
                            BusyChunkWriter(fileManager), workers);
    }

    // Maps each path below the export folder to "hash size", the form used in `expectedTree`.
    // Comparing whole maps catches missing and extra files as well as changed bytes.
    std::map<std::string, std::string> exportedTree() {
        std::map<std::string, std::string> tree;
        for (const auto& [name, bytes] : testing::filesBelow(out / "Kit" / "ALM022")) {
            tree[name] = hex(fnv1a(bytes)) + " " + std::to_string(bytes.size());
        }
        return tree;
    }

    // `temp` must stay declared before the two paths, since members are initialized in declaration
    // order and both are built from it.
    TemporaryFolder temp;
    Path library = temp / "Library";
    Path out = temp / "Out";
};

TEST_F(ExportBytesTests, AnExportWritesTheSameTreeByteForByteAndReportsBanksInOrderOnAnyWorkerCount) {
    const ExportJob job = fixtureJob();
    // A copy keeps the source's permissions.
    const auto permissions = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    // Must follow `fixtureJob`, which creates the file, and precede the exports that copy it.
    std::filesystem::permissions(library / "Trailing.wav", permissions);
    // `out` is not cleared between rounds, so the second and third exports also have to replace an
    // existing one without leaving anything behind.
    for (unsigned workers : {1u, 3u, 0u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        std::vector<ProgressUpdate> updates;
        std::vector<std::thread::id> threads;
        exporter(workers).exportJob(job, [&](const ProgressUpdate& update) {
            updates.push_back(update);
            threads.push_back(std::this_thread::get_id());
        });
        EXPECT_EQ(exportedTree(), expectedTree);
        EXPECT_EQ(std::filesystem::status(out / "Kit" / "ALM022" / "Pool" / "Bank 02" / "Trailing.wav")
                      .permissions(),
                  permissions);
        EXPECT_EQ(updates, (std::vector<ProgressUpdate>{{1, 3, "One"},
                                                        {2, 3, "Two"},
                                                        {3, 3, "Again"},
                                                        {3, 3, "", ExportStage::writingToDisk},
                                                        {3, 3, "", ExportStage::puttingInPlace}}));
        // All five progress calls must arrive on the thread that called `exportJob`, even when
        // workers do the writing.
        EXPECT_EQ(threads, std::vector<std::thread::id>(5, std::this_thread::get_id()));
    }
}

// Workers run ahead of the bank being reported; a failure still ends the export as it would one
// bank at a time: the first failing bank's error, progress up to the bank before it, and the
// previous export as it was.
TEST_F(ExportBytesTests, OnSeveralWorkersTheFirstFailingBankIsReportedAndThePreviousExportStays) {
    ExportJob job = fixtureJob();
    // Drops "Again", so that every bank number is used once. With banks 3 to 12 added below, a
    // recipe's position equals its bank number and `completedBanks` can be read as one.
    job.recipes.resize(2);
    for (std::int64_t bank = 3; bank <= 12; ++bank) {
        // Odd banks copy recipe "Two" and even banks copy "One": bank 3 takes index 1, bank 4
        // index 0.
        BankRecipe more = job.recipes[static_cast<std::size_t>(bank % 2)];
        more.bankIndex = bank;
        more.shortName = "B" + std::to_string(bank);
        job.recipes.push_back(more);
    }
    // A healthy export first, to provide the tree that the failing run must leave untouched.
    exporter(4).exportJob(job);
    const auto previous = exportedTree();

    const auto files = std::make_shared<testing::FaultyFileManager>();
    files->failWhere(
        testing::FileOperation::writeInPlace,
        [](const Path& path) {
            const std::string text = path.string();
            // Two banks fail, so a worker may hit the error in bank 11 while bank 5 is still
            // unreported; bank 5 must win regardless. The slashes make the match exact and leave
            // out pool folders, whose numbers are zero-padded.
            return text.find("/Bank 11/") != std::string::npos || text.find("/Bank 5/") != std::string::npos;
        },
        EACCES);
    std::vector<std::int64_t> reported;
    try {
        exporter(4, files).exportJob(job, [&](const ProgressUpdate& update) {
            // Later stages also carry a `completedBanks` value, which would add false entries to
            // the list.
            if (update.stage == ExportStage::writingBanks) {
                reported.push_back(update.completedBanks);
            }
        });
        ADD_FAILURE() << "the export succeeded";
    } catch (const Error& error) {
        // The leading space matters: the message has to give the path starting at the bank folder,
        // as a full path would have a slash there.
        EXPECT_TRUE(error.message().find(" Bank 5/") != std::string::npos)
            << error.message();
    }
    EXPECT_EQ(reported, (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(exportedTree(), previous);
    for (const auto& entry : std::filesystem::directory_iterator(out / "Kit")) {
        // A failed export must also remove its staging folder, which would otherwise remain beside
        // the finished one.
        EXPECT_FALSE(entry.path().filename().string().starts_with(".ALM022.staging-")) << entry.path();
    }
}

} // namespace
} // namespace kelpforge

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Export/BankExporter.hpp"

#include "KelpforgeCore/Audio/SampleConverter.hpp"
#include "KelpforgeCore/Device/BusyChunkWriter.hpp"
#include "KelpforgeCore/Models.hpp"
#include "Platform/FileManager.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelpforge {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using platform::FileManager;
using testing::busyPayload;
using testing::FaultyFileManager;
using testing::FileOperation;
using testing::namesIn;
using testing::Path;
using testing::readBytes;
using testing::readText;
using testing::TemporaryFolder;
using testing::treeBelow;
using testing::writeBytes;

void appendUInt(Bytes& bytes, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void appendText(Bytes& bytes, std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
}

// 44100 Hz 16-bit mono PCM with two frames of silence.
Bytes minimalWAV() {
    Bytes bytes;
    appendText(bytes, "RIFF");
    appendUInt(bytes, 4 + 24 + 12, 4);
    appendText(bytes, "WAVEfmt ");
    appendUInt(bytes, 16, 4);
    appendUInt(bytes, 1, 2);
    appendUInt(bytes, 1, 2);
    appendUInt(bytes, 44100, 4);
    appendUInt(bytes, 88200, 4);
    appendUInt(bytes, 2, 2);
    appendUInt(bytes, 16, 2);
    appendText(bytes, "data");
    appendUInt(bytes, 4, 4);
    appendUInt(bytes, 0, 4);
    return bytes;
}

// Where a file the export wrote while staging stands once the export is in place: the hidden
// folder it is built in becomes ALM022.
Path underRoot(const Path& staged) {
    Path result;
    for (const Path& part : staged) {
        result /= part.string().starts_with(".ALM022.staging-") ? Path("ALM022") : part;
    }
    return result;
}

// The items beside the export root that the export itself left.
std::set<std::string> leftovers(const Path& sourceNamedFolder) {
    std::set<std::string> names;
    for (const auto& name : namesIn(sourceNamedFolder)) {
        if (name.starts_with(".ALM022")) {
            names.insert(name);
        }
    }
    return names;
}

// Writes a small valid WAV at every destination, records each call, and can be told to fail.
class FakePreparer final : public SamplePreparer {
public:
    struct Call {
        SampleCandidate sample;
        Path destination;
    };

    SamplePreparationMode prepare(const SampleCandidate& sample, const Path& destination) const override {
        calls.push_back({sample, destination});
        if (failure && calls.size() == failOnCall) {
            failure();
        }
        writeBytes(destination, writesGarbage ? Bytes{'n', 'o', 'p', 'e'} : minimalWAV());
        return sample.compatibility.isCompatibleWav() ? SamplePreparationMode::copied
                                                      : SamplePreparationMode::converted;
    }

    mutable std::vector<Call> calls;
    std::size_t failOnCall = 0;
    std::function<void()> failure;
    bool writesGarbage = false;
};

// The shared faulty manager, except that some paths are said to exist when they do not.
class PretendingFileManager final : public testing::FaultyFileManager {
public:
    bool exists(const Path& path) const override {
        return (pretendsToExist && pretendsToExist(path)) || FaultyFileManager::exists(path);
    }

    std::function<bool(const Path&)> pretendsToExist;
};

const std::vector<std::string> channelNames{"Kick 01", "Hat Closed", "Hat Open", "Snare",
                                            "Clap",    "Perc 1",     "Perc 2",   "Perc 3"};

class BankExporterTests : public ::testing::Test {
protected:
    // One worker by default: the fakes record calls in the order one thread makes them.
    BankExporter makeExporter(std::shared_ptr<const FileManager> fileManager = FileManager::system(),
                              unsigned workers = 1) {
        return BankExporter(fileManager, preparer, BusyChunkWriter(FileManager::system()), workers);
    }

    // A candidate for a small WAV in the library; `converting` marks it as needing conversion.
    SampleCandidate sample(const std::string& displayName, bool converting = false, const Path& folder = {}) {
        const Path file = (folder.empty() ? library : folder) / (displayName + ".wav");
        if (!fs::exists(file)) {
            writeBytes(file, minimalWAV());
        }
        SampleCandidate candidate = testing::makeCandidate(
            file, ChannelRole::kick,
            converting ? SampleCompatibility::requiresConversion("sample rate 48000 Hz")
                       : SampleCompatibility::compatibleWav());
        candidate.displayName = displayName;
        return candidate;
    }

    // Eight channels alternating a device-ready WAV (Ready.wav) and a 48 kHz stereo 24-bit one
    // (Wide.wav) that needs converting.
    std::vector<SampleCandidate> readyAndWideChannels() {
        const Path ready = library / "Ready.wav";
        const Path wide = library / "Wide.wav";
        testing::writeAudioFile(ready);
        testing::writeAudioFile(wide, {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 4800});
        const auto readySample = testing::makeCandidate(ready, ChannelRole::kick);
        const auto wideSample = testing::makeCandidate(
            wide, ChannelRole::snare, SampleCompatibility::requiresConversion("sample rate 48000 Hz"),
            {"wav", 48000, 2, 24, true});
        std::vector<SampleCandidate> channels;
        for (int c = 0; c < 8; ++c) {
            channels.push_back(c % 2 == 0 ? readySample : wideSample);
        }
        return channels;
    }

    BankRecipe recipe(std::int64_t bankIndex, std::string shortName,
                      const std::vector<SampleCandidate>& samples) {
        BankRecipe result;
        result.bankIndex = bankIndex;
        result.shortName = std::move(shortName);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            result.channels[static_cast<std::int64_t>(i) + 1] = samples[i];
        }
        return result;
    }

    BankRecipe fullRecipe(std::int64_t bankIndex, std::string shortName) {
        std::vector<SampleCandidate> samples;
        for (const auto& name : channelNames) {
            samples.push_back(sample(name));
        }
        return recipe(bankIndex, std::move(shortName), samples);
    }

    ExportJob job(std::vector<BankRecipe> recipes, const std::string& sourceName = "Kit") {
        ExportJob result;
        result.sourceFolder = library;
        result.exportFolder = out;
        result.naming = BankNameScheme(sourceName, "Kit");
        result.recipes = std::move(recipes);
        return result;
    }

    Path root() const { return out / "Kit" / "ALM022"; }

    TemporaryFolder temp;
    Path library = temp / "Library";
    Path out = temp / "Out";
    std::shared_ptr<FakePreparer> preparer = std::make_shared<FakePreparer>();
};

TEST_F(BankExporterTests, AJobWithoutRecipesLeavesAnEmptyPoolAndReportsNothing) {
    std::int64_t reports = 0;
    const auto summary = makeExporter().exportJob(job({}), [&](const ProgressUpdate&) { ++reports; });

    EXPECT_EQ(summary, (ExportSummary{root(), 0, 0, 0, 0, 0, summary.exportStamp}));
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(namesIn(root()), std::set<std::string>{"Pool"});
    EXPECT_TRUE(namesIn(root() / "Pool").empty());
}

TEST_F(BankExporterTests, WritesBankFoldersInfoFilesChannelFoldersAndThePool) {
    BankRecipe seven = fullRecipe(7, "Caf\u00E9\U0001F941");
    seven.channels[9] = sample("Ignored");
    seven.channels[0] = sample("Ignored");
    const auto exportJob = job({fullRecipe(1, "DrumSa001"), seven, fullRecipe(100, "")});

    makeExporter().exportJob(exportJob);

    EXPECT_EQ(namesIn(out / "Kit"), std::set<std::string>{"ALM022"});
    EXPECT_EQ(namesIn(root()), (std::set<std::string>{"Bank 1", "Bank 7", "Bank 100", "Pool"}));
    EXPECT_EQ(namesIn(root() / "Pool"), (std::set<std::string>{"Bank 01", "Bank 07", "Bank 100"}));
    EXPECT_EQ(readText(root() / "Bank 1" / "info.txt"), "DrumSa001");
    // One "?" per character outside ASCII, whatever its length in UTF-8.
    EXPECT_EQ(readText(root() / "Bank 7" / "info.txt"), "Caf??");

    const std::set<std::string> channelFolders{"1", "2", "3", "4", "5", "6", "7", "8"};
    const std::set<std::string> poolNames{"Kick-01.wav", "Hat-Closed.wav", "Hat-Open.wav", "Snare.wav",
                                          "Clap.wav",    "Perc-1.wav",     "Perc-2.wav",   "Perc-3.wav"};
    std::set<std::string> withInfo = channelFolders;
    withInfo.insert("info.txt");
    EXPECT_EQ(namesIn(root() / "Bank 1"), withInfo);
    EXPECT_EQ(namesIn(root() / "Bank 7"), withInfo);
    EXPECT_EQ(namesIn(root() / "Bank 100"), channelFolders);
    for (const auto& [bank, pool] :
         {std::pair{"Bank 1", "Bank 01"}, {"Bank 7", "Bank 07"}, {"Bank 100", "Bank 100"}}) {
        for (std::size_t channel = 1; channel <= 8; ++channel) {
            EXPECT_EQ(
                namesIn(root() / bank / std::to_string(channel)),
                std::set<std::string>{BankExporter::sanitizedFileName(channelNames[channel - 1]) + ".wav"})
                << bank << " channel " << channel;
        }
        EXPECT_EQ(namesIn(root() / "Pool" / pool), poolNames) << pool;
    }

    // Each sample goes to its bank file, then again from its source to its pool file.
    ASSERT_EQ(preparer->calls.size(), 48U);
    for (std::size_t i = 0; i < preparer->calls.size(); i += 2) {
        const auto& bankCall = preparer->calls[i];
        const auto& poolCall = preparer->calls[i + 1];
        EXPECT_EQ(bankCall.sample, poolCall.sample);
        EXPECT_EQ(bankCall.destination.parent_path().filename(), std::to_string(i / 2 % 8 + 1));
        EXPECT_EQ(underRoot(poolCall.destination).parent_path().parent_path(), root() / "Pool");
    }
}

TEST_F(BankExporterTests, EveryWrittenWAVCarriesTheBusyChunkWithItsChannel) {
    DeviceSettings options(9, PlaybackRate::rate22, FilterType::lowPass, false, {});
    auto exportJob = job({fullRecipe(1, "A"), fullRecipe(2, "B")});
    exportJob.deviceSettings = options;
    makeExporter().exportJob(exportJob);

    std::int64_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
        if (!entry.is_regular_file() || entry.path().extension() != ".wav") {
            continue;
        }
        ++files;
        const auto payload = busyPayload(readBytes(entry.path()));
        ASSERT_TRUE(payload.has_value()) << entry.path();
        ASSERT_EQ(payload->size(), 1936U);
        const std::string folder = entry.path().parent_path().filename().string();
        const bool inPool = entry.path().parent_path().parent_path().filename() == "Pool";
        const std::uint8_t expectedIndex = inPool ? 0 : static_cast<std::uint8_t>(std::stoi(folder) - 1);
        EXPECT_EQ((*payload)[62], expectedIndex) << entry.path();
        EXPECT_EQ((*payload)[63], expectedIndex) << entry.path();
        EXPECT_EQ((*payload)[24], 9) << entry.path();
        EXPECT_EQ((*payload)[54], storedByte(PlaybackRate::rate22)) << entry.path();
    }
    EXPECT_EQ(files, 32);
}

TEST_F(BankExporterTests, PoolFilesOfNamesThatSanitizeAlikeAreNumbered) {
    const auto kick = sample("Kick 1");
    auto channels = std::vector<SampleCandidate>{kick, sample("Kick_1"), kick};
    for (std::size_t c = 3; c < 8; ++c) {
        channels.push_back(sample(channelNames[c]));
    }
    makeExporter().exportJob(job({recipe(1, "A", channels), recipe(2, "B", channels)}));

    EXPECT_EQ(namesIn(root() / "Bank 1" / "1"), std::set<std::string>{"Kick-1.wav"});
    EXPECT_EQ(namesIn(root() / "Bank 1" / "2"), std::set<std::string>{"Kick-1.wav"});
    const Path pool = root() / "Pool" / "Bank 01";
    EXPECT_EQ(underRoot(preparer->calls[1].destination), pool / "Kick-1.wav");
    EXPECT_EQ(underRoot(preparer->calls[3].destination), pool / "Kick-1-002.wav");
    EXPECT_EQ(preparer->calls[3].sample.displayName, "Kick_1");
    EXPECT_EQ(underRoot(preparer->calls[5].destination), pool / "Kick-1-003.wav");
    // Only the current pool bank folder is searched, so bank 2 starts afresh.
    for (const auto* poolBank : {"Bank 01", "Bank 02"}) {
        const auto names = namesIn(root() / "Pool" / poolBank);
        EXPECT_EQ(names.size(), 8U);
        EXPECT_TRUE(names.count("Kick-1.wav") && names.count("Kick-1-002.wav") &&
                    names.count("Kick-1-003.wav"))
            << poolBank;
    }
}

// The card is FAT, which ignores letter case: pool names that differ only in case are numbered as
// equal ones are, and a later bank file of a bank number given twice replaces the earlier one.
TEST_F(BankExporterTests, DeviceFileNamesAreUniqueWhateverTheLetterCase) {
    std::vector<SampleCandidate> channels{sample("Hit 1"), sample("hit 1")};
    for (std::size_t c = 2; c < 8; ++c) {
        channels.push_back(sample(channelNames[c]));
    }
    auto again = channels;
    again[0] = sample("HIT 1");
    makeExporter().exportJob(job({recipe(1, "A", channels), recipe(1, "B", again)}));

    const auto pool = namesIn(root() / "Pool" / "Bank 01");
    EXPECT_TRUE(pool.contains("Hit-1.wav") && pool.contains("hit-1-002.wav") &&
                pool.contains("HIT-1-003.wav"))
        << ::testing::PrintToString(pool);
    std::set<std::string> folded;
    for (std::string name : pool) {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        folded.insert(name);
    }
    EXPECT_EQ(folded.size(), pool.size()) << ::testing::PrintToString(pool);
    EXPECT_EQ(namesIn(root() / "Bank 1" / "1"), std::set<std::string>{"HIT-1.wav"});
    EXPECT_EQ(namesIn(root() / "Bank 1" / "2"), std::set<std::string>{"hit-1.wav"});
}

TEST_F(BankExporterTests, PoolNumberingGoesPastThreeDigits) {
    auto fileManager = std::make_shared<PretendingFileManager>();
    const Path pool = root() / "Pool" / "Bank 01";
    fileManager->pretendsToExist = [&](const Path& path) {
        if (underRoot(path).parent_path() != pool) {
            return false;
        }
        // Kick.wav and Kick-002.wav to Kick-999.wav are taken.
        const std::string name = path.filename().string();
        const bool threeDigits =
            name.size() == 12 && name.starts_with("Kick-") && name.ends_with(".wav") &&
            std::all_of(name.begin() + 5, name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; });
        return name == "Kick.wav" || threeDigits;
    };
    std::vector<SampleCandidate> channels{sample("Kick")};
    for (std::size_t c = 1; c < 8; ++c) {
        channels.push_back(sample(channelNames[c]));
    }
    makeExporter(fileManager).exportJob(job({recipe(1, "A", channels)}));

    EXPECT_TRUE(fs::exists(pool / "Kick-1000.wav"));
    EXPECT_EQ(underRoot(preparer->calls[1].destination), pool / "Kick-1000.wav");
}

TEST_F(BankExporterTests, ASecondExportReplacesTheFirstAndLeavesItsNeighbours) {
    makeExporter().exportJob(job({fullRecipe(1, "A"), fullRecipe(2, "B")}));
    writeBytes(out / "Kit" / "notes.txt", "mine");
    writeBytes(root() / "stray.txt", "gone");
    // Links inside the old export are removed, never followed.
    const Path outside = temp / "Outside";
    writeBytes(outside / "keep.wav", "keep");
    fs::create_directory_symlink(outside, root() / "Linked");

    // Those two are not the export's own, so they go only when the user says so.
    ExportJob second = job({fullRecipe(5, "C")});
    second.foreignContent = ForeignContent::replace;
    const auto summary = makeExporter().exportJob(second);

    EXPECT_EQ(summary.rootFolder, root());
    EXPECT_EQ(namesIn(out / "Kit"), (std::set<std::string>{"ALM022", "notes.txt"}));
    EXPECT_EQ(readText(out / "Kit" / "notes.txt"), "mine");
    EXPECT_EQ(namesIn(root()), (std::set<std::string>{"Bank 5", "Pool"}));
    EXPECT_EQ(namesIn(root() / "Pool"), std::set<std::string>{"Bank 05"});
    EXPECT_EQ(readText(outside / "keep.wav"), "keep");
}

// A link in the root's place leads where the banks are meant to go, so what it leads to is what the
// export would replace: a folder of other files there stops it, the link and the folder untouched.
TEST_F(BankExporterTests, AnExportRootThatIsALinkToAFolderOfOtherFilesIsRefusedWithoutTouchingItsTarget) {
    const Path outside = temp / "Outside";
    writeBytes(outside / "keep.wav", "keep");
    fs::create_directories(out / "Kit");
    fs::create_directory_symlink(outside, root());

    EXPECT_THROW(makeExporter().exportJob(job({fullRecipe(1, "A")})), ForeignContentError);

    EXPECT_TRUE(fs::is_symlink(root()));
    EXPECT_EQ(namesIn(out / "Kit"), std::set<std::string>{"ALM022"});
    EXPECT_EQ(namesIn(outside), std::set<std::string>{"keep.wav"});
}

// The export stops at the missing channel, after the banks before it, and none of it lands: the
// root keeps the export before, and the folder the new one was built in is gone.
TEST_F(BankExporterTests, AMissingChannelStopsTheExportAndLeavesTheExportBefore) {
    makeExporter().exportJob(job({fullRecipe(7, "Old")}));
    const auto before = treeBelow(root());
    BankRecipe third = fullRecipe(3, "C");
    third.channels.erase(5);
    std::vector<ProgressUpdate> updates;
    try {
        makeExporter().exportJob(job({fullRecipe(1, "A"), fullRecipe(2, "B"), third}),
                                 [&](const ProgressUpdate& update) { updates.push_back(update); });
        FAIL() << "the export succeeded";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error("Missing channel 5 for bank 3."));
    }

    // The two banks written, then the removal of the folder they were written in.
    EXPECT_EQ(updates, (std::vector<ProgressUpdate>{
                           {1, 3, "A"}, {2, 3, "B"}, {2, 3, "", ExportStage::removingCancelled}}));
    // Channels 1 to 4 of bank 3 were written in both places before the stop.
    EXPECT_EQ(preparer->calls.size(), 16U + 16U + 16U + 8U);
    EXPECT_EQ(treeBelow(root()), before);
    EXPECT_TRUE(leftovers(out / "Kit").empty());
}

TEST_F(BankExporterTests, AnEmptyChannelMapFailsAtChannelOne) {
    try {
        makeExporter().exportJob(job({recipe(4, "D", {})}));
        FAIL() << "the export succeeded";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error("Missing channel 1 for bank 4."));
    }
    EXPECT_TRUE(preparer->calls.empty());
}

TEST_F(BankExporterTests, ReportsProgressAfterEveryBankOnTheExportingThread) {
    const auto exportJob = job({fullRecipe(1, "Kit001"), fullRecipe(2, "Kit002"), fullRecipe(3, "Kit003")});
    std::vector<ProgressUpdate> updates;
    std::vector<std::thread::id> threads;
    std::vector<std::size_t> preparedBeforeReport;
    std::exception_ptr failure;

    std::thread worker([&] {
        try {
            makeExporter().exportJob(exportJob, [&](const ProgressUpdate& update) {
                updates.push_back(update);
                threads.push_back(std::this_thread::get_id());
                preparedBeforeReport.push_back(preparer->calls.size());
            });
        } catch (...) {
            failure = std::current_exception();
        }
    });
    const auto workerID = worker.get_id();
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }

    // Every bank, then once each the sync and the swap, after every file was prepared.
    EXPECT_EQ(updates, (std::vector<ProgressUpdate>{{1, 3, "Kit001"},
                                                    {2, 3, "Kit002"},
                                                    {3, 3, "Kit003"},
                                                    {3, 3, "", ExportStage::writingToDisk},
                                                    {3, 3, "", ExportStage::puttingInPlace}}));
    EXPECT_EQ(threads, std::vector<std::thread::id>(5, workerID));
    EXPECT_EQ(preparedBeforeReport, (std::vector<std::size_t>{16, 32, 48, 48, 48}));
}

TEST_F(BankExporterTests, CountsCopiesConversionsPoolFilesAndReusedBanks) {
    std::vector<SampleCandidate> mixed;
    for (std::size_t c = 0; c < 8; ++c) {
        mixed.push_back(sample(channelNames[c], c < 3));
    }
    BankRecipe reused = fullRecipe(2, "B");
    reused.reusedSamples = true;
    BankRecipe alsoReused = recipe(3, "C", mixed);
    alsoReused.reusedSamples = true;

    const auto summary = makeExporter().exportJob(job({recipe(1, "A", mixed), reused, alsoReused}));

    // Three converting samples in two banks, converted once and counted for each bank and pool file.
    EXPECT_EQ(summary, (ExportSummary{root(), 3, 48 - 12, 12, 2, 24, summary.exportStamp}));
    EXPECT_EQ(summary.copiedFiles + summary.convertedFiles, 2 * summary.poolFilesWritten);
    // Bank 3 copies bank 1's conversions; what kept them is gone.
    EXPECT_EQ(preparer->calls.size(), 3u + 10 + 16 + 10);
    EXPECT_FALSE(fs::exists(root() / ".conversions"));
}

// A sample that needs converting is converted once and both files of its placement are written from
// that conversion, the pool file without a channel; a copied sample is prepared for each file from
// its source.
TEST_F(BankExporterTests, EachPlacementIsConvertedOnceAndItsPoolFileHasNoChannel) {
    std::vector<SampleCandidate> samples;
    for (std::size_t c = 0; c < 8; ++c) {
        samples.push_back(sample(channelNames[c], c % 2 == 1));
    }
    makeExporter().exportJob(job({recipe(1, "A", samples)}));

    std::vector<Path> prepared;
    for (const auto& call : preparer->calls) {
        prepared.push_back(underRoot(call.destination).lexically_relative(root()));
    }
    // The copied samples' four bank files and four pool files, and each converting sample once,
    // straight into its pool file.
    EXPECT_EQ(prepared.size(), 12u);
    EXPECT_EQ(std::count_if(prepared.begin(), prepared.end(),
                            [](const Path& path) { return path.begin()->string() == "Pool"; }),
              8);
    const Path pool = root() / "Pool" / "Bank 01";
    const Bytes copiedPool = readBytes(pool / "Kick-01.wav");
    for (const std::string name : {"Hat-Closed.wav", "Snare.wav", "Perc-1.wav", "Perc-3.wav"}) {
        EXPECT_EQ(readBytes(pool / name), copiedPool) << name;
    }
    EXPECT_NE(readBytes(root() / "Bank 1" / "2" / "Hat-Closed.wav"), readBytes(pool / "Hat-Closed.wav"));
}

TEST_F(BankExporterTests, RealPreparerCopiesReadySamplesAndConvertsTheRest) {
    const std::vector<SampleCandidate> channels = readyAndWideChannels();
    const Path ready = library / "Ready.wav";
    const auto fileManager = FileManager::system();
    BankExporter exporter(fileManager, std::make_shared<SampleConverter>(fileManager),
                          BusyChunkWriter(fileManager));

    const auto summary = exporter.exportJob(job({recipe(1, "Real", channels)}));

    EXPECT_EQ(summary, (ExportSummary{root(), 1, 8, 8, 0, 8, summary.exportStamp}));
    const auto source = readBytes(ready);
    const auto copied = readBytes(root() / "Bank 1" / "1" / "Ready.wav");
    ASSERT_EQ(copied.size(), source.size() + 1944);
    EXPECT_TRUE(std::equal(source.begin() + 12, source.end(), copied.begin() + 12));
    const auto converted = testing::readAudioFile(root() / "Pool" / "Bank 01" / "Wide-004.wav");
    EXPECT_EQ(converted.sampleRate, 44100);
    EXPECT_EQ(converted.channels, 1);
    EXPECT_EQ(converted.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_TRUE(busyPayload(readBytes(root() / "Bank 1" / "2" / "Wide.wav")).has_value());
}

// A sample taken off a card carries the chunk of the channel it was on, with its CV assignments; every
// copy of it gets the channel and the CV assignments of this export instead, with CV or without.
TEST_F(BankExporterTests, ASampleCarryingAnOldChunkGetsTheChannelAndCVOfThisExport) {
    const Path card = library / "From Card.wav";
    testing::writeAudioFile(card);
    Bytes bytes = readBytes(card);
    BusyChunkWriter::updateBusyChunk(bytes,
                                     DeviceSettings(16, PlaybackRate::rate44, FilterType::off, true, {6}), 6);
    writeBytes(card, bytes);
    const auto fileManager = FileManager::system();
    BankExporter exporter(fileManager, std::make_shared<SampleConverter>(fileManager),
                          BusyChunkWriter(fileManager));
    auto exportJob = job({recipe(
        1, "Card", std::vector<SampleCandidate>(8, testing::makeCandidate(card, ChannelRole::kick)))});

    for (const std::set<std::int64_t>& withCV : {std::set<std::int64_t>{2}, std::set<std::int64_t>{}}) {
        exportJob.deviceSettings =
            DeviceSettings(16, PlaybackRate::rate44, FilterType::off, !withCV.empty(), withCV);
        EXPECT_EQ(exporter.exportJob(exportJob).copiedFiles, 16);
        for (std::int64_t channel = 1; channel <= 8; ++channel) {
            const auto payload =
                busyPayload(readBytes(root() / "Bank 1" / std::to_string(channel) / "From-Card.wav"));
            ASSERT_TRUE(payload.has_value());
            EXPECT_EQ((*payload)[62], channel - 1);
            EXPECT_EQ((*payload)[909], channel - 1);
            EXPECT_EQ((*payload)[77], withCV.contains(channel) ? 0x40 : 0) << channel;
        }
        const auto pool = busyPayload(readBytes(root() / "Pool" / "Bank 01" / "From-Card.wav"));
        ASSERT_TRUE(pool.has_value());
        EXPECT_EQ((*pool)[62], 0);
        EXPECT_EQ((*pool)[77], 0);
    }
}

// On several workers, a device-ready source is opened once per placement and a source that needs
// converting is converted once for all its placements, straight into the pool file of one of them,
// which alone gets its chunk in place; every other file is created once, with its chunk in place: no
// file of the export is read back, copied whole, or written through a temporary file, and nothing is
// ever kept aside in a folder of its own.
TEST_F(BankExporterTests, EveryFileIsWrittenOnceFromItsSourceOrItsOneConversion) {
    const std::vector<SampleCandidate> channels = readyAndWideChannels();
    const Path ready = library / "Ready.wav";
    std::vector<BankRecipe> recipes;
    for (std::int64_t bank = 1; bank <= 6; ++bank) {
        recipes.push_back(recipe(bank, "B" + std::to_string(bank), channels));
    }
    const auto files = std::make_shared<FaultyFileManager>();
    BankExporter exporter(files, std::make_shared<SampleConverter>(files), BusyChunkWriter(files), 4);

    const auto summary = exporter.exportJob(job(recipes));

    EXPECT_EQ(summary, (ExportSummary{root(), 6, 48, 48, 0, 48, summary.exportStamp}));
    // Whichever worker came to the wide sample first made its pool file the conversion.
    const std::vector<Path> updated = files->paths(FileOperation::openForUpdating);
    ASSERT_EQ(updated.size(), 1u);
    const Path conversion = underRoot(updated[0]).lexically_relative(root());
    EXPECT_EQ(conversion.parent_path().parent_path(), "Pool");
    EXPECT_EQ(conversion.filename(), "Wide.wav");
    std::map<std::string, int> opened;
    for (const Path& path : files->paths(FileOperation::openForReading)) {
        ++opened[underRoot(path).lexically_relative(out).string()];
    }
    // The conversion is opened once for its own chunk, then once for each of the 24 placements.
    EXPECT_EQ(opened, (std::map<std::string, int>{{ready.lexically_relative(out).string(), 24},
                                                  {("Kit/ALM022" / conversion).string(), 25}}));
    std::map<Path, int> created;
    for (const Path& path : files->paths(FileOperation::createFile)) {
        ++created[underRoot(path).lexically_relative(root())];
    }
    EXPECT_EQ(created.size(), 96u);
    for (const auto& [path, times] : created) {
        EXPECT_EQ(times, 1) << path;
    }
    for (const testing::FileCall& call : files->calls()) {
        for (const Path& path : {call.path, call.from}) {
            EXPECT_EQ(path.string().find(".conversions"), std::string::npos)
                << testing::storedName(call.operation) << " " << path;
        }
    }
    for (const auto& call : files->calls(FileOperation::readAt)) {
        EXPECT_TRUE(call.path == ready || underRoot(call.path).lexically_relative(root()) == conversion)
            << call.path;
    }
    for (const FileOperation operation : {FileOperation::readWholeFile, FileOperation::copy,
                                          FileOperation::writeAtomically, FileOperation::writeInPlace}) {
        for (const Path& path : files->paths(operation)) {
            EXPECT_EQ(path.extension(), ".txt") << testing::storedName(operation) << " " << path;
        }
    }
    EXPECT_EQ(files->calls(FileOperation::rename).size(), 1u) << "only the tree is put in place";
    EXPECT_EQ(readBytes(root() / "Bank 6" / "2" / "Wide.wav").size(),
              readBytes(root() / "Pool" / "Bank 06" / "Wide.wav").size());
}

// Each failure of a placement is one sentence naming the sample by its path in the library and the
// file by its place in the export, with the preparer's or the writer's reason.
TEST_F(BankExporterTests, FailuresOfThePreparerAndTheWriterNameTheSampleAndTheFile) {
    const Path nested = library / "Hats";
    const auto hat = sample("Hat Closed", false, nested);
    BankRecipe bank = fullRecipe(1, "A");
    bank.channels[2] = hat;
    struct Case {
        std::string name;
        std::function<void()> failure;
        bool writesGarbage;
        std::string message;
    };
    const std::vector<Case> cases{
        {"an unreadable source",
         [] {
             throw SamplePreparationError(SamplePreparationError::Side::source,
                                          "Unable to read source audio data.",
                                          "it ends early (0.61 s of 1.75 s)");
         },
         false, "The sample Hats/Hat Closed.wav could not be read: it ends early (0.61 s of 1.75 s)."},
        {"a full disk",
         [] {
             throw SamplePreparationError(SamplePreparationError::Side::destination,
                                          "Unable to write converted audio data. (error 28)",
                                          "the disk is full");
         },
         false,
         "The sample Hats/Hat Closed.wav could not be written to Bank 1/2/Hat-Closed.wav: the disk is full."},
        {"a copy whose source is gone",
         [&] {
             throw fs::filesystem_error("Unable to copy the file", hat.source, root() / "x.wav",
                                        std::make_error_code(std::errc::no_such_file_or_directory));
         },
         false,
         "The sample Hats/Hat Closed.wav could not be read: " +
             std::make_error_code(std::errc::no_such_file_or_directory).message() + "."},
        {"a file the writer refuses", nullptr, true,
         "The device settings could not be written into Bank 1/1/Kick-01.wav (the sample Kick 01.wav): "
         "Not a RIFF/WAVE file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        preparer->calls.clear();
        preparer->failOnCall = 3;
        preparer->failure = c.failure;
        preparer->writesGarbage = c.writesGarbage;
        try {
            makeExporter().exportJob(job({bank}));
            ADD_FAILURE() << "the export succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error(c.message));
        }
        EXPECT_FALSE(fs::exists(root()));
        EXPECT_TRUE(leftovers(out / "Kit").empty());
    }
}

// A folder or info file that cannot be written stops the export with the platform's reason and the
// place in the export; the old export stays as it was.
TEST_F(BankExporterTests, FileSystemErrorsNameThePlaceAndLeaveTheOldExport) {
    makeExporter().exportJob(job({fullRecipe(1, "Old")}));
    const auto oldExport = treeBelow(root());
    const std::string denied = std::make_error_code(std::errc::permission_denied).message();

    struct Case {
        FileOperation operation;
        Path path; // as it stands under the root
        std::string message;
    };
    const std::vector<Case> cases{
        {FileOperation::createDirectories, root() / "Pool",
         "The export could not create the folder Pool: " + denied + "."},
        {FileOperation::writeInPlace, root() / "Bank 1" / "info.txt",
         "The export could not write Bank 1/info.txt: " + denied + "."},
        {FileOperation::createDirectories, out / "Kit",
         "The folder " + (out / "Kit").string() + " could not be created: " + denied + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto fileManager = std::make_shared<FaultyFileManager>();
        fileManager->failWhere(
            c.operation, [&](const Path& path) { return underRoot(path) == c.path; }, EACCES);
        try {
            makeExporter(fileManager).exportJob(job({fullRecipe(1, "New")}));
            ADD_FAILURE() << "the export succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), c.message);
        }
        EXPECT_EQ(treeBelow(root()), oldExport);
        EXPECT_TRUE(leftovers(out / "Kit").empty());
    }
}

TEST(BankExporterNamesTests, SanitizedFileNames) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Kick 01", "Kick-01"},
        {"snare_hard.take2", "snare-hard-take2"},
        {"--Hat  Open--", "Hat-Open"},
        {"Caf\u00E9", "Caf"},
        {"Cafe\u0301", "Cafe"},
        {"\u00C9t\u00E9", "t"},
        {"\u65E5\u672C", "Sample"},
        {"", "Sample"},
        {"___", "Sample"},
        {"- -", "Sample"},
        {"ALLCAPS lower 123", "ALLCAPS-lower-123"},
        {"\u00BD note \u0663", "note"},
        {"a\xFF\xFE"
         "b",
         "a-b"},
        {"\xC3", "Sample"},
        {"x\xE2\x82y", "x-y"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(BankExporter::sanitizedFileName(name), expected) << name;
    }
}

TEST_F(BankExporterTests, RefusesASourceFolderNameThatIsNotOneFolderName) {
    // Where each refused name would have led, an old export waits to be deleted.
    const Path parent = temp / "Parent";
    out = parent / "Out";
    const Path absolute = temp / "Elsewhere";
    for (const Path& existing : {out / "Kit" / "ALM022", parent / "x" / "ALM022", parent / "ALM022",
                                 out / "ALM022", absolute / "ALM022", out / "a" / "b" / "ALM022"}) {
        writeBytes(existing / "Bank 1" / "info.txt", "Old");
    }
    writeBytes(parent / "Sibling" / "keep.txt", "keep");
    const auto recipes = std::vector<BankRecipe>{fullRecipe(1, "A")};
    const auto before = treeBelow(temp.path());

    const std::vector<std::pair<std::string, std::string>> cases{
        {"../x", "../x"},
        {"", ""},
        {".", "."},
        {"..", ".."},
        {"a/b", "a/b"},
        {absolute.string(), absolute.string()},
        {"/", "/"},
        {"Kit/", "Kit/"},
        {std::string("Kit\0/x", 6), "Kit\\0/x"},
        {std::string("Kit\0", 4), "Kit\\0"},
    };
    for (const auto& [name, shown] : cases) {
        try {
            makeExporter().exportJob(job(recipes, name));
            ADD_FAILURE() << shown << ": the export succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error("The source folder name \"" + shown +
                                   "\" in the mapping document is not a valid folder name."));
        }
        EXPECT_EQ(treeBelow(temp.path()), before) << shown;
    }
    EXPECT_TRUE(preparer->calls.empty());

    // Dots that are part of a name are no climb; the trailing ones go, as a FAT card drops them.
    makeExporter().exportJob(job({fullRecipe(1, "A")}, "...Kit.."));
    EXPECT_TRUE(fs::is_directory(out / "...Kit" / "ALM022" / "Bank 1"));
}

TEST_F(BankExporterTests, RefusesSamplesInsideTheExportRootItWouldReplace) {
    makeExporter().exportJob(job({fullRecipe(1, "Old")}));
    preparer->calls.clear();
    const Path link = temp / "Link";
    fs::create_directory_symlink(root(), link);
    fs::create_symlink(library / "Snare.wav", root() / "Linked.wav");
    fs::create_symlink(root() / "Bank 1" / "2" / "Hat-Closed.wav", library / "Alias.wav");
    const auto before = treeBelow(temp.path());

    // An export that landed in its own source folder and was scanned again, or a
    // document pointing into an old export: reached directly, through a link to
    // the root, as a link inside the root (only the link goes, but the sample with
    // it), or as a link from elsewhere to a file inside.
    for (const Path& file :
         {root() / "Bank 1" / "1" / "Kick-01.wav", link / "Pool" / "Bank 01" / "Kick-01.wav",
          link / "Linked.wav", library / "Alias.wav"}) {
        BankRecipe inside = fullRecipe(2, "New");
        inside.channels[6] = testing::makeCandidate(file, ChannelRole::perc);
        try {
            makeExporter().exportJob(job({fullRecipe(1, "New"), inside}));
            ADD_FAILURE() << file << ": the export succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error("The samples of this export are inside the folder it would replace: " +
                                   root().string() + "."));
        }
        EXPECT_EQ(treeBelow(temp.path()), before) << file;
    }
    EXPECT_TRUE(preparer->calls.empty());

    // A folder whose name only begins like the root's is outside it.
    const auto beside = sample("Kick", false, out / "Kit" / "ALM0221");
    auto channels = fullRecipe(1, "New").channels;
    channels[1] = beside;
    BankRecipe nextDoor = recipe(1, "New", {});
    nextDoor.channels = channels;
    // The link put into the root above is none of the export's own.
    ExportJob besideRoot = job({nextDoor});
    besideRoot.foreignContent = ForeignContent::replace;
    makeExporter().exportJob(besideRoot);
    EXPECT_EQ(namesIn(root() / "Bank 1" / "1"), std::set<std::string>{"Kick.wav"});
}

} // namespace
} // namespace kelpforge

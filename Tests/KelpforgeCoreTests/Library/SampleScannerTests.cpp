// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Library/SampleScanner.hpp"

#include "Platform/FileManager.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kelpforge {

// Readable failure messages for the records compared below.
void PrintTo(const IgnoredItem& item, std::ostream* out) {
    *out << "{\"" << item.path << "\", \"" << item.reason << "\"}";
}

// GoogleTest finds these printers by argument-dependent lookup, so they stand in kelpforge rather
// than in the unnamed namespace below. The conversion reason is optional: a candidate without one
// prints "compatible", so an AIFF source shows "non-WAV source" in the same place.
void PrintTo(const SampleCandidate& candidate, std::ostream* out) {
    *out << "{" << candidate.source << ", " << storedName(candidate.role) << ", \"" << candidate.displayName
         << "\", " << candidate.compatibility.conversionReason.value_or("compatible") << ", "
         << candidate.formatDetails.fileExtension << " " << candidate.formatDetails.sampleRate << " Hz "
         << candidate.formatDetails.bitDepth << " bit}";
}

namespace {

namespace fs = std::filesystem;
using kelpforge::testing::AudioFixture;
using kelpforge::testing::FaultyFileManager;
using kelpforge::testing::FileOperation;
using kelpforge::testing::RecordingProber;
using kelpforge::testing::TemporaryFolder;
using kelpforge::testing::writeAudioFile;
using kelpforge::testing::writeBytes;

// The reports are compared with these texts character by character, so a reworded reason in the
// scanner has to be reworded here too.
constexpr std::string_view hidden = "Ignored hidden or sidecar file";
// In drums mode this is decided from names before a file is opened, so it says nothing about the
// contents: a text file and a good WAV can both get it.
constexpr std::string_view unclassified = "Unclassified sample";
// Given to a file that was in line for a role but turned out not to be readable audio. The same
// notes.txt is "unsupported" inside Kicks and "unclassified" at the top of a drums scan.
constexpr std::string_view unsupported = "Unsupported audio file";
// Stands for the folder as a whole: the samples inside are not listed one by one among the ignored
// files.
constexpr std::string_view v1Folder = "Ignored v1 folder";

// By default the scan reads real headers through the real file system. A test swaps in one of the
// two collaborators to record calls, to slow them down or to make them fail, and leaves the rest
// of the scanner as it is.
SampleScanner
makeScanner(std::shared_ptr<const AudioProber> prober = std::make_shared<HeaderProber>(),
            std::shared_ptr<const platform::FileManager> fileManager = platform::FileManager::system()) {
    return SampleScanner(std::move(prober), AudioCompatibilityEvaluator{}, std::move(fileManager));
}

IgnoredItem item(std::string_view path, std::string_view reason) {
    return IgnoredItem{std::string(path), std::string(reason)};
}

// What is written into a fixture, whatever its name says. The plain wav kind probes as 44100 Hz,
// one channel, 16 bit, which needs no conversion; wav48k and aiff each give the evaluator one
// reason to convert.
enum class Content { wav, wav48k, aiff, text };

// Content and name are independent, so "Snares/s0.wav" can hold plain text. Callers create no
// folders beforehand and rely on writeAudioFile and writeBytes to make the parents.
void writeFixtures(const fs::path& root, const std::vector<std::pair<std::string, Content>>& files) {
    for (const auto& [relative, content] : files) {
        const fs::path file = root / relative;
        switch (content) {
        case Content::wav:
            writeAudioFile(file, AudioFixture{.frames = 64});
            break;
        case Content::wav48k:
            writeAudioFile(file, AudioFixture{.sampleRate = 48000, .frames = 64});
            break;
        case Content::aiff:
            writeAudioFile(file, AudioFixture{.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16, .frames = 64});
            break;
        case Content::text:
            writeBytes(file, "not audio\n");
            break;
        }
    }
}

// Each bucket as paths relative to the root, in bucket order; all eight roles present.
std::map<ChannelRole, std::vector<std::string>> bucketPaths(const ScanReport& report) {
    // A map, so that one comparison checks the content and the order of the buckets together and a
    // failure prints them side by side.
    std::map<ChannelRole, std::vector<std::string>> paths;
    for (ChannelRole role : allChannelRoles) {
        // Indexing creates the entry even if the bucket turns out empty, which is what makes the
        // result comparable with onlyRoles.
        auto& list = paths[role];
        for (const SampleCandidate& candidate : report.buckets.samples(role)) {
            // The path is made relative by its text alone, without resolving links. A sample
            // outside the scanned folder therefore shows up with leading dots, as in "../Kit
            // Snares/Snare 2.wav".
            list.push_back(candidate.source.lexically_relative(report.sourceFolder).string());
        }
    }
    return paths;
}

// Completes an expectation with empty lists for the roles it does not mention, so a sample that
// lands in an unexpected bucket fails the comparison instead of going unnoticed.
std::map<ChannelRole, std::vector<std::string>>
onlyRoles(std::map<ChannelRole, std::vector<std::string>> filled) {
    for (ChannelRole role : allChannelRoles) {
        // Indexing inserts an empty list for a missing role and leaves a list that is already
        // there alone.
        filled[role];
    }
    return filled;
}

// Runs the scan on a thread of its own, so a scan that blocks fails the test instead of stalling it.
// On time-out the FIFOs are opened for writing, which releases a reader blocked on them.
std::optional<ScanReport> scanWithin(const SampleScanner& scanner, const fs::path& folder,
                                     GenerationMode mode, const std::vector<fs::path>& fifos = {}) {
    // The thread is detached and may outlive this call after a time-out, so the lambda holds
    // copies of the scanner, the folder and the mode, and the task itself is shared with the
    // thread. References to the test's locals would dangle.
    auto task = std::make_shared<std::packaged_task<ScanReport()>>(
        [scanner, folder, mode] { return scanner.scan(folder, mode); });
    // A future taken from a packaged_task does not wait in its destructor, as one from std::async
    // would, so the function can return while the scan is still stuck.
    std::future<ScanReport> result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    // The limit is generous so that a slow machine does not fail the test; a scan that ends sooner
    // returns at once. If the scan threw, get() rethrows the exception in the test's own thread.
    if (result.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
        return result.get();
    }
    for (const fs::path& fifo : fifos) {
        // Without O_NONBLOCK this open would itself block on a FIFO that nobody reads. With it the
        // call fails at once in that case, and if a reader is waiting it succeeds, and the close
        // that follows gives that reader end of file.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return std::nullopt;
}

// Names that mention two drums pin down the order of the tables: "Kick Hat" is a hat, "Kick Snare"
// a kick, "Snare Clap" a snare and "Clap Tom" a clap. Moving one table ahead of another breaks at
// least one of these rows.
TEST(SampleScannerTests, ClassifyRoleFollowsTheAliasTablesAndTheirOrder) {
    // The last name is written as two adjacent literals because a hex escape takes as many hex
    // digits as follow it: "\xff01" in one piece would not be the byte 0xFF followed by "01".
    const std::vector<std::pair<std::string, std::optional<ChannelRole>>> cases{
        {"BD 01", ChannelRole::kick},
        {"Kick_01", ChannelRole::kick},
        {"KICKS", ChannelRole::kick},
        {"Bass-Drum 2", ChannelRole::kick},
        {"Kick01", std::nullopt}, // letters and digits that touch are one word
        {"808Kick", std::nullopt},
        {"Closed HH 01", ChannelRole::closedHat},
        {"chh", ChannelRole::closedHat},
        {"Short Hats", ChannelRole::closedHat},
        {"Open HH 01", ChannelRole::openHat},
        {"OHH", ChannelRole::openHat},
        {"HiHat Closed 1", ChannelRole::openHat},  // "closed hihat" is not in that order
        {"Closed Hat Long", ChannelRole::openHat}, // "long" vetoes closed, then "hat" is open
        {"CHH Long", std::nullopt},                // vetoed, and "hh" is not a whole word
        {"Open CHH", std::nullopt},
        {"Kick Snare", ChannelRole::kick},
        {"Kick Hat", ChannelRole::openHat},
        {"Snare Clap", ChannelRole::snare},
        {"Clap Tom", ChannelRole::clap},
        {"Perc", std::nullopt},
        {"Percussion", ChannelRole::perc},
        {"Perc Hits", ChannelRole::perc},
        {"Toms", ChannelRole::perc},
        {"Ride Bell", ChannelRole::perc},
        {"Rimshot", ChannelRole::perc},
        {"Crash", std::nullopt},
        {"Loop", std::nullopt},
        {"Stab", std::nullopt},
        {"", std::nullopt},
        {"-- __ --", std::nullopt},
        {"SNARE\u2013Top", ChannelRole::snare}, // an en dash separates words
        {"Stra\u00dfe Kick", ChannelRole::kick},
        {"Kick\u00e9", std::nullopt}, // a letter joins the word
        {"Kick\u0301", std::nullopt}, // so does a combining mark
        {"Kick\u0663", std::nullopt}, // and a digit of any script
        {"R\u0130M", std::nullopt},   // full lower-casing gives "ri\u0307m", not "rim"
        {"Kick\xff"
         "01",
         ChannelRole::kick}, // an invalid byte reads as U+FFFD, a separator
    };
    for (const auto& [name, expected] : cases) {
        // The name is added to the message since the comparison alone would show two roles and not
        // which row failed.
        EXPECT_EQ(SampleScanner::classifyRole(name), expected) << name;
    }
}

// The naming examples of the drum conventions, in one library.
void writeExampleLibrary(const fs::path& root) {
    // Several tests share this tree and list its outcome in full, so a file added here has to be
    // added to their expectations as well. Crash appears twice on purpose: around a Kicks folder,
    // where the sample inside is still found, and inside Kick, where the folder is dropped with
    // both its files.
    writeFixtures(root, {
                            {".DS_Store", Content::text},
                            {"808Kick.wav", Content::wav},
                            {"CHH Long.wav", Content::wav},
                            {"Claps/c 48k.wav", Content::wav48k},
                            {"Closed Hat Long.wav", Content::wav},
                            {"Crash/.DS_Store", Content::text},
                            {"Crash/Kicks/k.wav", Content::wav},
                            {"Drums/Kick/Crash/c1.wav", Content::wav},
                            {"Drums/Kick/Crash/c2.wav", Content::wav},
                            {"Drums/Kick/k2.wav", Content::wav},
                            {"HiHat Closed 1.wav", Content::wav},
                            {"Kick Hat.wav", Content::wav},
                            {"Kick Snare.wav", Content::wav},
                            {"Kick01.wav", Content::wav},
                            {"Kick_01.wav", Content::wav},
                            {"Kicks/.hidden.wav", Content::wav},
                            {"Kicks/BD 01.wav", Content::wav},
                            {"Kicks/BD.asd", Content::text},
                            {"Kicks/Sub.wav", Content::wav},
                            {"Kicks/notes.txt", Content::text},
                            {"Misc/Closed HH 01.wav", Content::wav},
                            {"Misc/Open HH 01.wav", Content::wav},
                            {"Perc/p1.wav", Content::wav},
                            {"Percussion/p1.wav", Content::wav},
                            {"Ride Bell/x.wav", Content::wav},
                            {"Rides/r.wav", Content::wav},
                            {"Snares/s.aiff", Content::aiff},
                            {"Toms/t1.wav", Content::wav},
                            {"notes.txt", Content::text},
                        });
}

// The nearest folder with a known name decides, and the file name is used when no folder does.
// "Kicks/Sub.wav" is a kick through its folder, while "Misc/Open HH 01.wav" has to be recognised
// by its own name.
TEST(SampleScannerTests, DrumsModeSortsTheExampleLibraryByFolderThenFileName) {
    TemporaryFolder folder;
    writeExampleLibrary(folder.path());

    const ScanReport report = makeScanner().scan(folder.path(), GenerationMode::drums);

    EXPECT_EQ(report.mode, GenerationMode::drums);
    // The report holds the folder with links resolved, so this equality also needs TemporaryFolder
    // to hand out a path that contains no link.
    EXPECT_EQ(report.sourceFolder, folder.path());
    // Buckets are ordered by path, not by file name, and by character value: "Kick Snare.wav"
    // comes before "Kick_01.wav" and that before "Kicks/BD 01.wav", because a space sorts below an
    // underscore and an underscore below "s".
    EXPECT_EQ(bucketPaths(report),
              onlyRoles({
                  {ChannelRole::kick,
                   {"Crash/Kicks/k.wav", "Drums/Kick/k2.wav", "Kick Snare.wav", "Kick_01.wav",
                    "Kicks/BD 01.wav", "Kicks/Sub.wav"}},
                  {ChannelRole::closedHat, {"Misc/Closed HH 01.wav"}},
                  {ChannelRole::openHat,
                   {"Closed Hat Long.wav", "HiHat Closed 1.wav", "Kick Hat.wav", "Misc/Open HH 01.wav"}},
                  {ChannelRole::snare, {"Snares/s.aiff"}},
                  {ChannelRole::clap, {"Claps/c 48k.wav"}},
                  {ChannelRole::perc, {"Percussion/p1.wav", "Toms/t1.wav"}},
              }));
    // The two text files show when a file is opened: "Kicks/notes.txt" has a role from its folder,
    // is probed and found unsupported, whereas "notes.txt" at the top has no role and is set aside
    // by name. "Perc/p1.wav" is unclassified because the word "Perc" alone is no alias, unlike
    // "Percussion".
    EXPECT_EQ(report.ignoredFiles, (std::vector<IgnoredItem>{
                                       item(".DS_Store", hidden),
                                       item("808Kick.wav", unclassified),
                                       item("CHH Long.wav", unclassified),
                                       item("Crash/.DS_Store", hidden),
                                       item("Kick01.wav", unclassified),
                                       item("Kicks/.hidden.wav", hidden),
                                       item("Kicks/BD.asd", hidden),
                                       item("Kicks/notes.txt", unsupported),
                                       item("Perc/p1.wav", unclassified),
                                       item("Rides/r.wav", unclassified),
                                       item("notes.txt", unclassified),
                                   }));
    // "Drums/Kick/Crash" is one entry although it holds two samples, and neither c1.wav nor c2.wav
    // appears in a bucket or among the ignored files. The ignored name wins over the Kick folder
    // above it.
    EXPECT_EQ(report.ignoredFolders,
              (std::vector<IgnoredItem>{item("Drums/Kick/Crash", v1Folder), item("Ride Bell", v1Folder)}));

    // Each candidate carries the probed format and the evaluator's verdict on it.
    ASSERT_EQ(report.buckets.kick.size(), 6u);
    // Index 4 is the fifth path in the kick list above. The size is asserted first because a
    // shorter bucket would make this access run past its end.
    EXPECT_EQ(report.buckets.kick[4], (SampleCandidate{folder / "Kicks/BD 01.wav", ChannelRole::kick, "BD 01",
                                                       SampleCompatibility::compatibleWav(),
                                                       AudioFormatDetails{"wav", 44100, 1, 16, true}}));
    ASSERT_EQ(report.buckets.snare.size(), 1u);
    // The display name is the file name without its extension, with the folder left out.
    EXPECT_EQ(report.buckets.snare[0].displayName, "s");
    // The extension comes along with the probed format, and a source that is not WAV needs
    // conversion even when its rate and depth would do.
    EXPECT_EQ(report.buckets.snare[0].formatDetails.fileExtension, "aiff");
    EXPECT_EQ(report.buckets.snare[0].compatibility,
              SampleCompatibility::requiresConversion("non-WAV source"));
    ASSERT_EQ(report.buckets.clap.size(), 1u);
    EXPECT_EQ(report.buckets.clap[0].compatibility,
              SampleCompatibility::requiresConversion("sample rate 48000 Hz"));
}

// Compare with the scan from one level up: there "Kicks/Sub.wav" was a kick through its folder.
// With Kicks itself as the root that name no longer counts, so Sub.wav has nothing to go by and
// only "BD 01.wav" is left in the bucket.
TEST(SampleScannerTests, TheScannedFoldersOwnNameNeverDecides) {
    TemporaryFolder folder;
    writeExampleLibrary(folder.path());

    const ScanReport report = makeScanner().scan(folder / "Kicks", GenerationMode::drums);

    EXPECT_EQ(bucketPaths(report), onlyRoles({{ChannelRole::kick, {"BD 01.wav"}}}));
    // notes.txt changes its reason along with the root: having no role here, it is set aside
    // before anything opens it, so it is unclassified and not unsupported.
    EXPECT_EQ(report.ignoredFiles,
              (std::vector<IgnoredItem>{item(".hidden.wav", hidden), item("BD.asd", hidden),
                                        item("Sub.wav", unclassified), item("notes.txt", unclassified)}));
    EXPECT_TRUE(report.ignoredFolders.empty());
}

TEST(SampleScannerTests, LoopsAndStabsGiveEveryReadableFileTheModesRoleAndIgnoreNoFolder) {
    TemporaryFolder folder;
    writeExampleLibrary(folder.path());
    // The 29 fixture files less the four hidden or sidecar files and the two text files, in bucket
    // order. It includes what drums mode leaves out, such as the contents of "Ride Bell" and
    // "Drums/Kick/Crash".
    const std::vector<std::string> everyAudioFile{"808Kick.wav",
                                                  "CHH Long.wav",
                                                  "Claps/c 48k.wav",
                                                  "Closed Hat Long.wav",
                                                  "Crash/Kicks/k.wav",
                                                  "Drums/Kick/Crash/c1.wav",
                                                  "Drums/Kick/Crash/c2.wav",
                                                  "Drums/Kick/k2.wav",
                                                  "HiHat Closed 1.wav",
                                                  "Kick Hat.wav",
                                                  "Kick Snare.wav",
                                                  "Kick01.wav",
                                                  "Kick_01.wav",
                                                  "Kicks/BD 01.wav",
                                                  "Kicks/Sub.wav",
                                                  "Misc/Closed HH 01.wav",
                                                  "Misc/Open HH 01.wav",
                                                  "Perc/p1.wav",
                                                  "Percussion/p1.wav",
                                                  "Ride Bell/x.wav",
                                                  "Rides/r.wav",
                                                  "Snares/s.aiff",
                                                  "Toms/t1.wav"};

    // Both modes must give the same lists and differ in the role alone, so one body checks them
    // and the trace names the mode that failed.
    for (const auto& [mode, role] : {std::pair{GenerationMode::loops, ChannelRole::loop},
                                     std::pair{GenerationMode::stabs, ChannelRole::stab}}) {
        SCOPED_TRACE(std::string(storedName(mode)));
        const ScanReport report = makeScanner().scan(folder.path(), mode);

        EXPECT_EQ(report.mode, mode);
        EXPECT_EQ(bucketPaths(report), onlyRoles({{role, everyAudioFile}}));
        // Names decide nothing in these modes, so "notes.txt" at the top is opened like the others
        // and reported as unsupported, where drums mode calls it unclassified.
        EXPECT_EQ(report.ignoredFiles, (std::vector<IgnoredItem>{
                                           item(".DS_Store", hidden),
                                           item("Crash/.DS_Store", hidden),
                                           item("Kicks/.hidden.wav", hidden),
                                           item("Kicks/BD.asd", hidden),
                                           item("Kicks/notes.txt", unsupported),
                                           item("notes.txt", unsupported),
                                       }));
        EXPECT_TRUE(report.ignoredFolders.empty());
        // Calling front() on an empty bucket is undefined, so the test stops here if nothing was
        // found.
        ASSERT_FALSE(report.buckets.samples(role).empty());
        EXPECT_EQ(report.buckets.samples(role).front().role, role);
    }
}

// The boundary is one whole frame: a file with none is listed as empty, a file with exactly one is
// a sample. The same set of files goes through each mode, since the rule must not depend on how
// the role was found.
TEST(SampleScannerTests, FilesWhoseHeaderSaysTheyHoldNoAudioArePassedOverInEveryMode) {
    TemporaryFolder folder;
    const fs::path kicks = folder / "Kicks";
    // Read by the prober's own header reader (16 and 24 bit), and by libsndfile (AIFF, W64).
    writeAudioFile(kicks / "empty.wav", AudioFixture{.frames = 0});
    writeAudioFile(kicks / "empty 24.wav",
                   AudioFixture{.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24, .frames = 0});
    writeAudioFile(kicks / "empty.aiff",
                   AudioFixture{.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16, .frames = 0});
    writeAudioFile(kicks / "empty.w64",
                   AudioFixture{.format = SF_FORMAT_W64 | SF_FORMAT_PCM_16, .frames = 0});
    // One byte of 16-bit data: less than a frame.
    std::string halfFrame("RIFF\x26\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x44\xAC\0\0\x88\x58\x01\0\x02\0\x10\0"
                          "data\x01\0\0\0\x7F\0",
                          46);
    // The length 46 is passed to the string's constructor because the literal contains zero bytes
    // and would otherwise end at the first one. It is made up of 44 bytes of header, the single
    // data byte and the padding byte that RIFF puts after a chunk of odd size.
    writeBytes(kicks / "half frame.wav", halfFrame);
    // The smallest files that still count, one for each way of reading a header.
    writeAudioFile(kicks / "one frame.wav", AudioFixture{.frames = 1});
    writeAudioFile(kicks / "one frame.aiff",
                   AudioFixture{.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16, .frames = 1});
    // Unnamed, so only the pass by sound would have heard it.
    writeAudioFile(folder / "untitled.wav", AudioFixture{.frames = 0});

    constexpr std::string_view empty = "Empty audio file";
    // In report order: "empty 24.wav" comes first because a space sorts below a full stop.
    const std::vector<IgnoredItem> inKicks{item("Kicks/empty 24.wav", empty), item("Kicks/empty.aiff", empty),
                                           item("Kicks/empty.w64", empty), item("Kicks/empty.wav", empty),
                                           item("Kicks/half frame.wav", empty)};
    // One way of running the scan, with the role that the two one-frame files must get from it.
    struct Case {
        GenerationMode mode;
        bool bySound;
        ChannelRole role;
    };
    // Drums mode appears twice because the sound pass changes what happens to an unnamed file,
    // while the files under Kicks keep the role their folder gives them.
    for (const Case& c : {Case{GenerationMode::drums, false, ChannelRole::kick},
                          Case{GenerationMode::drums, true, ChannelRole::kick},
                          Case{GenerationMode::loops, false, ChannelRole::loop},
                          Case{GenerationMode::stabs, false, ChannelRole::stab}}) {
        SCOPED_TRACE(std::string(storedName(c.mode)) + (c.bySound ? " by sound" : ""));
        const ScanReport report =
            makeScanner().scan(folder.path(), c.mode, ScanOptions{.bySound = c.bySound});
        // The role differs from case to case but the two paths do not: no empty file slips into a
        // bucket in any of the four runs.
        EXPECT_EQ(bucketPaths(report),
                  onlyRoles({{c.role, {"Kicks/one frame.aiff", "Kicks/one frame.wav"}}}));
        // The entry for untitled.wav can simply be appended, since "K" sorts below "u" and the
        // files under Kicks therefore come first.
        std::vector<IgnoredItem> expected = inKicks;
        // Without the sound pass an unnamed drum is unclassified before it is opened.
        expected.push_back(
            item("untitled.wav", c.mode == GenerationMode::drums && !c.bySound ? unclassified : empty));
        EXPECT_EQ(report.ignoredFiles, expected);
    }
}

// A link is followed when it is the folder asked for, in contrast to links met during the walk,
// which are not entered.
TEST(SampleScannerTests, AnEmptyFolderReachedThroughALinkGivesAnEmptyReportOnTheRealFolder) {
    TemporaryFolder folder;
    fs::create_directories(folder / "Empty");
    // The target is relative, and a relative link is resolved from the folder that holds it, so it
    // leads to the Empty folder beside it.
    fs::create_directory_symlink("Empty", folder / "Link");

    const ScanReport report = makeScanner().scan(folder / "Link", GenerationMode::stabs);

    EXPECT_EQ(report.mode, GenerationMode::stabs);
    // The report names the folder the link leads to, so that paths of samples can be taken
    // relative to it.
    EXPECT_EQ(report.sourceFolder, folder / "Empty");
    EXPECT_EQ(report.buckets, RoleBuckets{});
    // The counts have an entry for each role even when nothing was found, so callers can read a
    // zero without checking whether the key exists.
    EXPECT_EQ(report.countsByRole().size(), allChannelRoles.size());
    EXPECT_TRUE(report.ignoredFiles.empty());
    EXPECT_TRUE(report.ignoredFolders.empty());
}

// The three paths are a missing folder reached through "..", a missing folder with a trailing
// slash, and a file where a folder is needed. Normalising the first two before reporting them
// would change the text and fail the comparison.
TEST(SampleScannerTests, AFolderThatCannotBeWalkedFailsWithThePathAsGiven) {
    TemporaryFolder folder;
    writeBytes(folder / "file.txt", "x");
    for (const fs::path& given :
         {folder / "sub" / ".." / "missing", folder / "missing/", folder / "file.txt"}) {
        // A try block rather than EXPECT_THROW, because both the type and the message of the
        // exception are examined. ADD_FAILURE records the missing exception and lets the loop go
        // on to the next path.
        try {
            makeScanner().scan(given, GenerationMode::drums);
            ADD_FAILURE() << "no failure for " << given;
        } catch (const Error& error) {
            // The pointer form of dynamic_cast yields null when the error is of another kind, so
            // this shows that the error is not a GenerationError although it was caught through
            // its base.
            EXPECT_EQ(dynamic_cast<const GenerationError*>(&error), nullptr)
                << "a failure to read or write, not a shortfall";
            EXPECT_EQ(error.message(), "Unable to read " + given.string() + ".");
        }
    }
}

// Errors from the file system while an entry is examined reach the caller as they were thrown,
// with code and path intact, and are not turned into the "Unable to read" message used for the
// root.
TEST(SampleScannerTests, AFailureReadingAnEntryPassesOnUnchanged) {
    TemporaryFolder folder;
    writeFixtures(folder.path(), {{"Kicks/a.wav", Content::wav}, {"Kicks/b.wav", Content::wav}});
    // The listing gives the kind of plain entries; a link's target is asked for.
    fs::create_symlink("b.wav", folder / "Kicks/c.wav");
    const auto fileManager = std::make_shared<FaultyFileManager>();
    // The predicate names b.wav, yet the listing already told the kind of that plain file. The
    // question comes up when c.wav is followed to its target, so the failure is provoked through
    // the link.
    fileManager->failWhere(
        FileOperation::fileKind, [&](const fs::path& path) { return path == folder / "Kicks/b.wav"; }, EIO);

    try {
        makeScanner(std::make_shared<HeaderProber>(), fileManager)
            .scan(folder.path(), GenerationMode::drums);
        ADD_FAILURE() << "the scan succeeded";
    } catch (const fs::filesystem_error& error) {
        // EIO put in above has to come back out as the matching standard error code.
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::io_error));
        // The path is that of the target, since that is what the file manager was asked about, not
        // that of the link c.wav.
        EXPECT_EQ(error.path1(), folder / "Kicks/b.wav");
    }
}

// Opening a FIFO for reading waits for a writer, so a scan that opened one would hang. That is why
// this test runs under a time limit and why the kind of an entry has to be known before the prober
// sees it.
TEST(SampleScannerTests, OnlyRegularFilesAreOpenedAndEachOnce) {
    TemporaryFolder folder;
    writeFixtures(folder.path(), {{"Kicks/BD.wav", Content::wav}, {"Kicks/notes.txt", Content::text}});
    const fs::path fifo = folder / "Kicks/fifo.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A link to nothing is reported like any other unreadable sample and does not fail the scan.
    fs::create_symlink("Nowhere/missing.wav", folder / "Kicks/dangling.wav");
    const auto prober = std::make_shared<RecordingProber>();

    // The FIFO is passed along so that, should the scan get stuck on it, the helper can release
    // the thread after the time-out.
    const auto report = scanWithin(makeScanner(prober), folder.path(), GenerationMode::drums, {fifo});

    ASSERT_TRUE(report.has_value()) << "the scan blocked";
    EXPECT_EQ(bucketPaths(*report), onlyRoles({{ChannelRole::kick, {"Kicks/BD.wav"}}}));
    EXPECT_EQ(report->ignoredFiles, (std::vector<IgnoredItem>{item("Kicks/dangling.wav", unsupported),
                                                              item("Kicks/fifo.wav", unsupported),
                                                              item("Kicks/notes.txt", unsupported)}));
    // Sorted because the order in which files are probed is not what this test is about.
    std::vector<fs::path> probed = prober->files();
    std::sort(probed.begin(), probed.end());
    // A list and not a set, so that a file probed twice would show up as an extra element. The
    // text file is in it: its extension does not rule it out, its contents do.
    EXPECT_EQ(probed, (std::vector<fs::path>{folder / "Kicks/BD.wav", folder / "Kicks/notes.txt"}));
}

// Both links lead back to the scanned folder, one from inside Kicks and one from the top. Were
// they entered, the walk would go round and meet BD.wav again under ever longer paths.
TEST(SampleScannerTests, LinksToFoldersAreNeverEnteredSoALoopEnds) {
    TemporaryFolder folder;
    writeFixtures(folder.path(), {{"Kicks/BD.wav", Content::wav}});
    fs::create_directory_symlink("..", folder / "Kicks/again");
    fs::create_directory_symlink(".", folder / "self");

    const auto report = scanWithin(makeScanner(), folder.path(), GenerationMode::drums);

    ASSERT_TRUE(report.has_value()) << "the scan did not end";
    EXPECT_EQ(bucketPaths(*report), onlyRoles({{ChannelRole::kick, {"Kicks/BD.wav"}}}));
    // The links to folders are passed over in silence and do not appear as ignored items.
    EXPECT_TRUE(report->ignoredFiles.empty());
    EXPECT_TRUE(report->ignoredFolders.empty());
}

// A link to a sample inside the library is that sample, met once by the walk itself; a link out
// of it is a sample of its own, classified by where it leads, and a folder whose name only begins
// like the library's lies outside it.
TEST(SampleScannerTests, LinksCountTheSampleTheyLeadToOnceAndNeverBorrowAFolderBesideTheLibrary) {
    TemporaryFolder folder;
    const fs::path kit = folder / "Kit";
    writeFixtures(kit, {{"Kicks/BD.wav", Content::wav}});
    // The folder's name starts with the library's own name, so comparing the two paths as plain
    // strings would take it for a part of the library. The comparison has to go by whole path
    // components.
    writeFixtures(folder / "Kit Snares", {{"hit.wav", Content::wav}, {"Snare 2.wav", Content::wav}});
    // Leads to a sample the walk meets anyway, so it must add neither a second kick nor an ignored
    // item.
    fs::create_symlink("../Kicks/BD.wav", kit / "Kicks" / "again.wav");
    fs::create_directories(kit / "Misc");
    // The same with an absolute target and from a folder without a role: the name "kick.wav" must
    // not turn one sample into two.
    fs::create_symlink(kit / "Kicks/BD.wav", kit / "Misc" / "kick.wav");
    // Nothing in the target's own name tells a drum. The folder that holds it would say snare, but
    // it lies outside the library and does not count, so this file stays unclassified.
    fs::create_symlink(folder / "Kit Snares/hit.wav", kit / "Misc" / "hit.wav");
    // The link's name says nothing while the target's does: "Snare 2.wav" makes it a snare, which
    // shows that the target is what gets classified.
    fs::create_symlink(folder / "Kit Snares/Snare 2.wav", kit / "Misc" / "other.wav");

    const ScanReport report = makeScanner().scan(kit, GenerationMode::drums);

    std::map<ChannelRole, std::vector<std::string>> expected =
        onlyRoles({{ChannelRole::kick, {"Kicks/BD.wav"}}});
    // The candidate's source is the target itself, hence a path that leaves the kit.
    expected[ChannelRole::snare] = {"../Kit Snares/Snare 2.wav"};
    EXPECT_EQ(bucketPaths(report), expected);
    // An outside file is listed by its bare name: neither the Misc folder of the link nor the
    // folder of the target is shown.
    EXPECT_EQ(report.ignoredFiles, (std::vector<IgnoredItem>{item("hit.wav", unclassified)}));
}

// A folder or a file the scan could not read is named with why: whatever it holds is missing from
// the counts. The file manager refuses them here, as it would for any user without permission.
TEST(SampleScannerTests, FoldersAndFilesThatCannotBeReadAreListedWithTheReason) {
    TemporaryFolder folder;
    writeFixtures(folder.path(), {{"Kicks/Locked/k.wav", Content::wav},
                                  {"Kicks/z.wav", Content::wav},
                                  {"Kicks/locked.wav", Content::text},
                                  {"Kicks/notes.txt", Content::text},
                                  {"Snares/s.wav", Content::wav},
                                  {"Toms/t.wav", Content::wav}});
    const auto fileManager = std::make_shared<FaultyFileManager>();
    // One locked folder lies inside another and one is at the top, because with several workers
    // the two are listed at different stages of the walk.
    const std::set<fs::path> locked{folder / "Kicks/Locked", folder / "Snares", folder / "Kicks/locked.wav"};
    // The set is captured by copy, so the predicate stays valid however long the file manager
    // keeps it.
    const auto isLocked = [locked](const fs::path& path) { return locked.contains(path); };
    // The same predicate serves two operations: the folders in the set fail when they are listed,
    // the file when it is opened.
    fileManager->failWhere(FileOperation::listFolder, isLocked, EACCES);
    fileManager->failWhere(FileOperation::openForReading, isLocked, EACCES);

    // One worker walks the whole tree itself; several walk each top folder on its own.
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        const ScanReport report =
            makeScanner(std::make_shared<HeaderProber>(), fileManager)
                .scan(folder.path(), GenerationMode::drums, ScanOptions{.workers = workers});

        EXPECT_EQ(bucketPaths(report),
                  onlyRoles({{ChannelRole::kick, {"Kicks/z.wav"}}, {ChannelRole::perc, {"Toms/t.wav"}}}));
        // Both files hold text, yet their reasons differ: locked.wav was never read, so nothing
        // can be said about its format, while notes.txt was read and found not to be audio.
        EXPECT_EQ(report.ignoredFiles,
                  (std::vector<IgnoredItem>{item("Kicks/locked.wav", "File could not be read"),
                                            item("Kicks/notes.txt", unsupported)}));
        // The sample behind "Kicks/Locked" is not listed by itself; the entry for the folder is
        // the sign that something may be missing. The rest of Kicks is scanned as usual.
        EXPECT_EQ(report.ignoredFolders,
                  (std::vector<IgnoredItem>{item("Kicks/Locked", "Folder could not be read"),
                                            item("Snares", "Folder could not be read")}));
    }
}

// The same with the permissions themselves, where they bind (root reads every folder).
TEST(SampleScannerTests, AFolderWithoutPermissionsIsListedAsUnreadable) {
    if (::geteuid() == 0) {
        GTEST_SKIP()
            << "root reads every folder; FoldersAndFilesThatCannotBeReadAreListedWithTheReason covers root";
    }
    TemporaryFolder folder;
    writeFixtures(folder.path(), {{"Kicks/Locked/k.wav", Content::wav},
                                  {"Kicks/z.wav", Content::wav},
                                  {"Kicks/locked.wav", Content::wav},
                                  {"Snares/s.wav", Content::wav}});
    // Without read permission a folder cannot be listed, and without search permission nothing in
    // it can be reached, so k.wav stays unseen.
    fs::permissions(folder / "Kicks/Locked", fs::perms::none);
    fs::permissions(folder / "Kicks/locked.wav", fs::perms::none);

    const ScanReport report = makeScanner().scan(folder.path(), GenerationMode::drums);
    // Restored before anything is checked, since the temporary folder could not be emptied
    // otherwise. The locked file needs no such step: removing a file takes permission on its
    // folder, not on the file.
    fs::permissions(folder / "Kicks/Locked", fs::perms::owner_all);

    EXPECT_EQ(bucketPaths(report),
              onlyRoles({{ChannelRole::kick, {"Kicks/z.wav"}}, {ChannelRole::snare, {"Snares/s.wav"}}}));
    EXPECT_EQ(report.ignoredFiles,
              (std::vector<IgnoredItem>{item("Kicks/locked.wav", "File could not be read")}));
    EXPECT_EQ(report.ignoredFolders,
              (std::vector<IgnoredItem>{item("Kicks/Locked", "Folder could not be read")}));
}

// Paths are kept as raw bytes, because a file can be opened again by its exact name alone, whereas
// texts meant for display are turned into valid UTF-8. Classification still works on such names:
// the bad byte counts as a separator, so "Snares\xfe" is read as the word "Snares".
TEST(SampleScannerTests, NamesThatAreNotUTF8KeepTheirBytesInThePathAndShowReplacementCharacters) {
    TemporaryFolder folder;
    writeFixtures(folder.path(), {{"Kick \xff.wav", Content::wav},
                                  {"Snares\xfe/s.wav", Content::wav},
                                  {"Crash\xfe/c.wav", Content::wav},
                                  {"notes\xff.txt", Content::text}});

    const ScanReport report = makeScanner().scan(folder.path(), GenerationMode::drums);

    ASSERT_EQ(report.buckets.kick.size(), 1u);
    // Compared through native() so that the check is on the stored bytes themselves.
    EXPECT_EQ(report.buckets.kick[0].source.native(), (folder / "Kick \xff.wav").native());
    EXPECT_EQ(report.buckets.kick[0].displayName, "Kick \uFFFD");
    ASSERT_EQ(report.buckets.snare.size(), 1u);
    EXPECT_EQ(report.buckets.snare[0].source.native(), (folder / "Snares\xfe/s.wav").native());
    EXPECT_EQ(report.ignoredFiles, (std::vector<IgnoredItem>{item("notes\uFFFD.txt", unclassified)}));
    EXPECT_EQ(report.ignoredFolders, (std::vector<IgnoredItem>{item("Crash\uFFFD", v1Folder)}));
}

// Plain character order, with no regard for numbers or case: "10" comes before "9" and "B" before
// "a". The pairs that differ in case need a file system that tells them apart.
TEST(SampleScannerTests, IgnoredItemsSortByScalarValuesAfterCanonicalNormalisation) {
    TemporaryFolder folder;
    // An "e" followed by a combining accent. By its raw characters it would sort before "f";
    // normalised to the single character U+00E9 it sorts after it.
    const std::string decomposed = "e\u0301.txt";
    const std::string precomposed = "\u00e9.txt";
    writeFixtures(folder.path(), {{"b.wav", Content::text},
                                  {"B.wav", Content::text},
                                  {"a.wav", Content::text},
                                  {"9.txt", Content::text},
                                  {"10.txt", Content::text},
                                  {"f.txt", Content::text},
                                  {decomposed, Content::text},
                                  {precomposed, Content::text},
                                  {"ride/x.wav", Content::wav},
                                  {"Ride/x.wav", Content::wav}});

    const ScanReport report = makeScanner().scan(folder.path(), GenerationMode::drums);

    // Both spellings of "é" sort after "f"; being equal, they keep the walk's order.
    EXPECT_EQ(report.ignoredFiles, (std::vector<IgnoredItem>{
                                       item("10.txt", unclassified),
                                       item("9.txt", unclassified),
                                       item("B.wav", unclassified),
                                       item("a.wav", unclassified),
                                       item("b.wav", unclassified),
                                       item("f.txt", unclassified),
                                       item(decomposed, unclassified),
                                       item(precomposed, unclassified),
                                   }));
    // The same order applies to folders, where the upper-case name comes first although the
    // lower-case one was written first.
    EXPECT_EQ(report.ignoredFolders,
              (std::vector<IgnoredItem>{item("Ride", v1Folder), item("ride", v1Folder)}));
}

// The default file manager, except that one folder cannot be listed: it is visited, not entered.
class UnlistableFolderManager final : public platform::FileManager {
public:
    explicit UnlistableFolderManager(fs::path folder) : folder_(std::move(folder)) {}

    // Filters what the default walk reports instead of walking on its own, so the order of entries
    // and the handling of options stay those of the real file manager.
    void walk(const fs::path& root, const platform::WalkOptions& options,
              const std::function<void(const platform::WalkEntry&)>& visit) const override {
        // The qualified name calls the base class's version; an unqualified call would come back
        // to this override.
        FileManager::walk(root, options, [&](const platform::WalkEntry& entry) {
            // The folder itself is let through and everything below it is held back, which is how
            // a folder that cannot be entered looks to the scan.
            if (entry.path != folder_ && platform::isWithin(entry.path, folder_)) {
                return;
            }
            visit(entry);
        });
    }

private:
    fs::path folder_;
};

// The real prober, except that the named files throw their own name, the first of them late.
class FailingProber final : public AudioProber {
public:
    // The order of the names matters: the first one is the one that fails late.
    explicit FailingProber(std::vector<std::string> failing) : failing_(std::move(failing)) {}

    AudioFormatDetails probeAudioFile(const fs::path& file) const override {
        return inner_.probeAudioFile(file);
    }

    std::optional<AudioFileProbe> probeSample(const fs::path& file) const override {
        const auto found = std::find(failing_.begin(), failing_.end(), file.filename().string());
        // The delay gives other workers time to fail on later files first. A scan that reported
        // whichever error arrived first would then name the wrong file.
        if (found == failing_.begin()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (found != failing_.end()) {
            // The message is the bare file name, so a test can tell from what() which file's error
            // got through.
            throw std::runtime_error(*found);
        }
        return inner_.probeSample(file);
    }

private:
    std::vector<std::string> failing_;
    HeaderProber inner_;
};

// Fixes the number of workers, so that a test can run the same scanner serially and in parallel.
ScanReport scanOn(const SampleScanner& scanner, const fs::path& folder, GenerationMode mode, unsigned workers,
                  bool bySound = false) {
    return scanner.scan(folder, mode, ScanOptions{.bySound = bySound, .workers = workers});
}

// Compares field by field so that a failure names the part that differs. The serial report is the
// reference, and a field added to ScanReport needs a line here to be covered.
void expectSameReport(const ScanReport& serial, const ScanReport& parallel) {
    EXPECT_EQ(parallel.mode, serial.mode);
    EXPECT_EQ(parallel.sourceFolder, serial.sourceFolder);
    EXPECT_EQ(parallel.buckets, serial.buckets);
    EXPECT_EQ(parallel.ignoredFiles, serial.ignoredFiles);
    EXPECT_EQ(parallel.ignoredFolders, serial.ignoredFolders);
    EXPECT_EQ(parallel.sortedBySound, serial.sortedBySound);
}

// A tree deeper than the system's paths reach, made and removed relative to open folders.
class DeepTree {
public:
    explicit DeepTree(const fs::path& root) : root_(root) {}
    // Empties the root and leaves the folder itself to its owner. The object must be destroyed
    // before the temporary folder that contains it, so it is declared after that folder.
    ~DeepTree() {
        const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            removeBelow(fd);
            ::close(fd);
        }
    }
    // Not copyable, since each copy would empty the same tree when it goes.
    DeepTree(const DeepTree&) = delete;
    DeepTree& operator=(const DeepTree&) = delete;

    // Makes `name` in the folder `fd` and returns the open folder.
    static int folder(int fd, const std::string& name) {
        // EXPECT and not ASSERT, because a fatal assertion can be used only in functions that
        // return void. The caller owns the returned descriptor and has to close it.
        EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << name;
        return ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    static void file(int fd, const std::string& name, const std::vector<std::uint8_t>& bytes) {
        // Creating the file relative to an open folder means the system sees just the short name,
        // however long the full path has become.
        const int out = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out, 0) << name;
        ASSERT_EQ(::write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(out);
    }

private:
    static void removeBelow(int fd) {
        // closedir closes the descriptor that fdopendir was given, so the listing gets a duplicate
        // and `fd` remains usable for opening and removing the entries.
        DIR* folder = ::fdopendir(::dup(fd));
        // The names are gathered first, so that nothing is removed while the folder is still being
        // read. The listing is also closed before going deeper, which keeps the number of open
        // descriptors to about one per level.
        std::vector<std::pair<std::string, bool>> entries;
        while (dirent* entry = folder == nullptr ? nullptr : ::readdir(folder)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                entries.emplace_back(name, entry->d_type == DT_DIR);
            }
        }
        if (folder != nullptr) {
            ::closedir(folder);
        }
        for (const auto& [name, isFolder] : entries) {
            // A folder can be removed only when it is empty, so its contents go first, and
            // AT_REMOVEDIR then makes unlinkat act like rmdir.
            if (isFolder) {
                const int inner = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                removeBelow(inner);
                ::close(inner);
            }
            ::unlinkat(fd, name.c_str(), isFolder ? AT_REMOVEDIR : 0);
        }
    }

    fs::path root_;
};

TEST(SampleScannerTests, FilesAndFoldersWhosePathsAreTooLongAreListedAsPassedOver) {
    TemporaryFolder folder;
    // Written outside the scanned folder: it supplies valid audio bytes for the files below, which
    // writeAudioFile could not create at such depths by path.
    writeAudioFile(folder / "source.wav", AudioFixture{.frames = 64});
    const std::vector<std::uint8_t> wav = kelpforge::testing::readBytes(folder / "source.wav");
    const fs::path root = folder / "Loops";
    fs::create_directories(root);
    // Declared after `folder`, so it is destroyed first and the deep part is gone before the
    // temporary folder is cleared.
    DeepTree tree(root);
    writeBytes(root / "top.wav", std::string(wav.begin(), wav.end()));

    // Folders of 100-byte names down to where one more would not fit in a path.
    const std::string level(100, 'd');
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string deepest = root.native();
    std::string relative;
    // Each round adds 101 characters. With PATH_MAX at 4096 the loop ends with `deepest` between
    // 3985 and 4085 characters long, so "/near.wav" with its 9 still fits, while a slash and a
    // name of 120 never do.
    while (deepest.size() + 1 + level.size() < PATH_MAX - 10) {
        const int inner = DeepTree::folder(fd, level);
        ::close(fd);
        // The child is opened before its parent is closed, so there is an open folder to work from
        // at each level and no more than two at a time.
        fd = inner;
        deepest += "/" + level;
        // Kept without a leading slash, in the form in which the report writes ignored paths.
        relative += (relative.empty() ? "" : "/") + level;
    }
    DeepTree::file(fd, "near.wav", wav);
    // Sized so that the full path comes to PATH_MAX + 5 characters however long the temporary
    // folder's own path is. The name itself is at most 115 characters, short enough for a file
    // system to accept.
    const std::string longName = std::string(PATH_MAX - deepest.size(), 'f') + ".wav";
    DeepTree::file(fd, longName, wav);
    const std::string tooDeep(120, 'e');
    const int lost = DeepTree::folder(fd, tooDeep);
    // Present on disk but expected nowhere in the report: the folder around it is the entry that
    // gets listed.
    DeepTree::file(lost, "lost.wav", wav);
    ::close(lost);
    ::close(fd);
    // These check the construction, not the scanner: near.wav is just within the limit and the
    // other two are just beyond it. PATH_MAX counts the terminating zero, so a path of exactly
    // that length is already too long.
    ASSERT_LT(deepest.size() + std::string("/near.wav").size(), std::size_t{PATH_MAX});
    ASSERT_GE(deepest.size() + 1 + longName.size(), std::size_t{PATH_MAX});
    ASSERT_GE(deepest.size() + 1 + tooDeep.size(), std::size_t{PATH_MAX});

    const std::string reason = "Path too long to be read";
    for (const unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        const ScanReport report =
            makeScanner().scan(root, GenerationMode::loops, ScanOptions{.workers = workers});
        // Entries that cannot be reached do not end the scan; the samples beside and above them
        // are still collected.
        ASSERT_EQ(report.buckets.loop.size(), 2u);
        EXPECT_EQ(report.buckets.loop[0].displayName, "near");
        EXPECT_EQ(report.buckets.loop[1].displayName, "top");
        EXPECT_EQ(report.ignoredFiles, std::vector{item(relative + "/" + longName, reason)});
        EXPECT_EQ(report.ignoredFolders, std::vector{item(relative + "/" + tooDeep, reason)});
    }
}

TEST(SampleScannerTests, ScansOnSeveralWorkersEqualTheScanOnOne) {
    TemporaryFolder folder;
    // One of each kind of entry that is treated specially, hidden, sidecar, ignored folder,
    // unlistable folder and text, so that the merged report has something to get wrong in each of
    // its lists.
    std::vector<std::pair<std::string, Content>> files{
        {"Kicks/.hidden.wav", Content::wav}, {"Kicks/Locked/k.wav", Content::wav},
        {"Crash/c.wav", Content::wav},       {".DS_Store", Content::text},
        {"Snares/s.asd", Content::text},     {"Misc/aiff.aif", Content::aiff},
        {"Misc/notes.txt", Content::text}};
    // Enough files of each kind that the workers finish them out of order.
    for (int i = 0; i < 12; ++i) {
        // A quarter of the snare files and half of the tones hold text in spite of their names, so
        // samples and rejected files alternate and a merge in order of completion would show.
        const std::string n = std::to_string(i);
        files.emplace_back("Kicks/kick" + n + ".wav", i % 3 == 0 ? Content::wav48k : Content::wav);
        files.emplace_back("Snares/s" + n + ".wav", i % 4 == 0 ? Content::text : Content::wav);
        files.emplace_back("Misc/tone" + n + ".wav", i % 2 == 0 ? Content::wav : Content::text);
    }
    writeFixtures(folder.path(), files);
    fs::create_symlink("../Kicks/kick1.wav", folder / "Misc/again.wav");
    fs::create_symlink("Nowhere/missing.wav", folder / "Misc/dangling.wav");
    const SampleScanner scanner =
        makeScanner(std::make_shared<HeaderProber>(),
                    std::make_shared<UnlistableFolderManager>(folder / "Kicks/Locked"));

    for (GenerationMode mode : {GenerationMode::drums, GenerationMode::stabs}) {
        SCOPED_TRACE(storedName(mode));
        const ScanReport serial = scanOn(scanner, folder.path(), mode, 1);
        // Pins the serial result so that two equally wrong reports do not pass. The 29 stabs are
        // 12 kicks, 9 snares, 6 tones, c.wav and aiff.aif; the hidden file, the locked one and the
        // link to kick1.wav add nothing.
        EXPECT_EQ(bucketPaths(serial)
                      .at(mode == GenerationMode::drums ? ChannelRole::kick : ChannelRole::stab)
                      .size(),
                  mode == GenerationMode::drums ? 12u : 29u);
        // Few workers, many and the value 0 all have to reproduce the serial report exactly, order
        // included.
        for (unsigned workers : {2u, 7u, 0u}) {
            SCOPED_TRACE(workers);
            expectSameReport(serial, scanOn(scanner, folder.path(), mode, workers));
        }
    }
    // The sound pass hears the unnamed files in both; it only has to agree with itself.
    expectSameReport(scanOn(scanner, folder.path(), GenerationMode::drums, 1, true),
                     scanOn(scanner, folder.path(), GenerationMode::drums, 5, true));
}

// The error a scan reports is the one of the earliest entry in walk order, however long each took.
TEST(SampleScannerTests, TheErrorOfTheEarliestFailingEntryIsReportedOnAnyNumberOfWorkers) {
    TemporaryFolder folder;
    writeFixtures(folder.path(), {{"A/a1.wav", Content::wav},
                                  {"A/a2.wav", Content::wav},
                                  {"B/b1.wav", Content::wav},
                                  {"B/b2.wav", Content::wav},
                                  {"C/c1.wav", Content::wav}});
    // Links make the scan ask for the kind of their target, which gives the test a second source
    // of errors beside the prober: one in the first folder, one in the last.
    fs::create_symlink("a1.wav", folder / "A/link.wav");
    fs::create_symlink("c1.wav", folder / "C/link.wav");

    // The expected text is the name of the failing file for a probe error, or "link" for an error
    // raised by the file manager.
    struct Case {
        std::vector<std::string> failingProbes; // the first is slow
        std::optional<fs::path> failingLink;
        std::string expected;
    };
    // In the first case a2.wav fails late and b2.wav at once, yet a2.wav is reported. The other
    // two set a link against a probe: the link in A comes before b1.wav, and the one in C comes
    // after a2.wav.
    const std::vector<Case> cases{
        {{"a2.wav", "b2.wav"}, std::nullopt, "a2.wav"},
        {{"b1.wav"}, folder / "A/a1.wav", "link"},
        {{"a2.wav"}, folder / "C/c1.wav", "a2.wav"},
    };
    for (const Case& c : cases) {
        for (unsigned workers : {1u, 4u}) {
            SCOPED_TRACE(c.expected + " on " + std::to_string(workers));
            const auto fileManager = std::make_shared<FaultyFileManager>();
            if (c.failingLink) {
                fileManager->failWhere(
                    FileOperation::fileKind, [&](const fs::path& path) { return path == *c.failingLink; },
                    EIO);
            }
            const SampleScanner scanner =
                makeScanner(std::make_shared<FailingProber>(c.failingProbes), fileManager);
            // filesystem_error derives from runtime_error, so its handler has to come first;
            // otherwise link errors would end up in the probe branch.
            try {
                scanOn(scanner, folder.path(), GenerationMode::loops, workers);
                ADD_FAILURE() << "the scan succeeded";
            } catch (const fs::filesystem_error& error) {
                EXPECT_EQ(c.expected, "link") << error.what();
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(error.what(), c.expected);
            }
        }
    }
}

// libsndfile looks for the resource fork of a file it does not recognise at names built from an
// empty path, so relative to the working directory: what lies there must not change a scan.
TEST(SampleScannerTests, ResourceForksInTheWorkingDirectoryChangeNoScan) {
    TemporaryFolder folder;
    writeFixtures(folder / "Library", {{"a.wav", Content::wav}, {"notes.txt", Content::text}});
    // The bytes are computed rather than random, so each run scans the same file. It has no header
    // to recognise, which is the case that sends libsndfile looking for a resource fork.
    std::vector<std::uint8_t> noise(2000);
    for (std::size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    }
    writeBytes(folder / "Library/raw.bin", noise);
    // The reference scan runs before any fork exists and from the original working directory.
    const ScanReport clean = scanOn(makeScanner(), folder / "Library", GenerationMode::loops, 1);

    // libsndfile writes an SD2 file's resource fork beside it as an AppleDouble file.
    writeAudioFile(folder / "Fork/x.sd2",
                   AudioFixture{.format = SF_FORMAT_SD2 | SF_FORMAT_PCM_16, .frames = 64});
    const fs::path work = folder / "Work";
    fs::create_directories(work / ".AppleDouble");
    // The fork is planted under both kinds of name used for AppleDouble files, so the second scan
    // starts where such a lookup could find something.
    fs::copy_file(folder / "Fork/._x.sd2", work / "._");
    fs::copy_file(folder / "Fork/._x.sd2", work / ".AppleDouble/x");
    // The working directory belongs to the whole process, so it has to be put back on each way
    // out, including an exception. Otherwise later tests would run inside a folder that is about
    // to be deleted.
    const fs::path before = fs::current_path();
    fs::current_path(work);
    ScanReport forked;
    try {
        forked = scanOn(makeScanner(), folder / "Library", GenerationMode::loops, 3);
    } catch (...) {
        fs::current_path(before);
        throw;
    }
    fs::current_path(before);

    // Confirms that the reference itself is right: raw.bin and notes.txt are not taken for audio.
    EXPECT_EQ(bucketPaths(clean), onlyRoles({{ChannelRole::loop, {"a.wav"}}}));
    expectSameReport(clean, forked);
}

TEST(SampleScannerTests, ACancelStopsAScanOnSeveralWorkersPromptly) {
    TemporaryFolder folder;
    std::vector<std::pair<std::string, Content>> files;
    // At 200 ms a file, 40 files need 8 seconds in all, or about 4 on two workers.
    for (int i = 0; i < 40; ++i) {
        files.emplace_back("Loops/l" + std::to_string(i) + ".wav", Content::wav);
    }
    writeFixtures(folder.path(), files);
    // Each file takes long enough that the scan would run for seconds on its own.
    class SlowProber final : public AudioProber {
    public:
        AudioFormatDetails probeAudioFile(const fs::path& file) const override {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return HeaderProber().probeAudioFile(file);
        }
    };
    const SampleScanner scanner = makeScanner(std::make_shared<SlowProber>());
    std::stop_source stop;
    // A jthread joins when it is destroyed, and it is declared after `stop`, so the captured
    // reference stays valid until the thread is done. The request comes at 100 ms, while the first
    // files are still being probed.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request_stop();
    });

    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(
        scanner.scan(folder.path(), GenerationMode::loops, ScanOptions{.workers = 2}, stop.get_token()),
        CancelledError);
    // Well below the 4 seconds of a full run, so a scan that notices the request only at its end
    // fails, yet with room for files already in progress and for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

} // namespace
} // namespace kelpforge

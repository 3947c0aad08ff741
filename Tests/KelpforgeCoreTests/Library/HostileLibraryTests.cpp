// SPDX-License-Identifier: GPL-3.0-or-later
// Source libraries that try to make a scan hang, read without end, or trip over names:
// special files and links to them, deep nesting, long and strange names, huge folders.
#include "KelpforgeCore/Audio/AudioProber.hpp"
#include "KelpforgeCore/Audio/SampleConverter.hpp"
#include "KelpforgeCore/Banks/BankGenerator.hpp"
#include "KelpforgeCore/Device/BusyChunkWriter.hpp"
#include "KelpforgeCore/Document/BankMappingStore.hpp"
#include "KelpforgeCore/Export/BankExporter.hpp"
#include "KelpforgeCore/Library/SampleScanner.hpp"
#include "KelpforgeCore/Models.hpp"
#include "Platform/FileManager.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelpforge {

void PrintTo(const IgnoredItem& item, std::ostream* out) {
    *out << "{\"" << item.path << "\", \"" << item.reason << "\"}";
}

namespace {

namespace fs = std::filesystem;
using platform::FileManager;
using testing::AudioFixture;
using testing::RecordingProber;
using testing::TemporaryFolder;
using testing::writeAudioFile;
using testing::writeBytes;

constexpr std::string_view unsupported = "Unsupported audio file";
constexpr std::string_view unclassified = "Unclassified sample";

// Runs `work` on a thread of its own. If it has not ended within a generous bound, `unblock`
// releases whatever it is stuck on (a FIFO opened for writing frees a blocked reader) and the
// result is none, so a hang fails the test instead of stalling it.
template <typename Result>
std::optional<Result> endsWithin(
    std::function<Result()> work, const std::function<void()>& unblock = [] {}) {
    auto future = std::async(std::launch::async, std::move(work));
    if (future.wait_for(std::chrono::seconds(120)) == std::future_status::ready) {
        return future.get();
    }
    unblock();
    future.wait();
    return std::nullopt;
}

void openForWriting(const fs::path& fifo) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
    }
}

// A socket file stays in the folder after its descriptor is closed.
void bindSocket(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("socket path too long: " + path.string());
    }
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("cannot bind a socket at " + path.string());
    }
    ::close(fd);
}

SampleScanner scanner(std::shared_ptr<const AudioProber> prober = std::make_shared<HeaderProber>()) {
    return SampleScanner(std::move(prober), AudioCompatibilityEvaluator{}, FileManager::system());
}

std::vector<IgnoredItem> items(const std::vector<std::pair<std::string, std::string_view>>& list) {
    std::vector<IgnoredItem> result;
    for (const auto& [path, reason] : list) {
        result.push_back({path, std::string(reason)});
    }
    return result;
}

std::vector<std::string> relativeSources(const std::vector<SampleCandidate>& candidates,
                                         const fs::path& root) {
    std::vector<std::string> paths;
    for (const auto& candidate : candidates) {
        paths.push_back(candidate.source.lexically_relative(root).string());
    }
    return paths;
}

// FIFOs, a socket, the endless and the empty device, links to each of them, and a link loop,
// next to one real sample. Only the sample may be opened; a link is judged by what it resolves to.
TEST(HostileLibraryTests, SpecialFilesAndLinksToThemAreListedWithoutBeingOpened) {
    TemporaryFolder folder;
    const fs::path kit = folder / "Kit";
    for (const fs::path& place : {kit, kit / "Kicks"}) {
        writeAudioFile(place / "real.wav", AudioFixture{.frames = 64});
        ASSERT_EQ(::mkfifo((place / "fifo.wav").c_str(), 0600), 0);
        bindSocket(place / "socket.wav");
        fs::create_symlink("/dev/zero", place / "zero.wav");
        fs::create_symlink("/dev/null", place / "null.wav");
        fs::create_symlink("fifo.wav", place / "to-fifo.wav");
        fs::create_symlink("socket.wav", place / "to-socket.wav");
        fs::create_symlink("loop-b.wav", place / "loop-a.wav");
        fs::create_symlink("loop-a.wav", place / "loop-b.wav");
    }
    const auto unblock = [&] {
        openForWriting(kit / "fifo.wav");
        openForWriting(kit / "Kicks/fifo.wav");
    };

    // Loops mode probes every file; links resolve to their targets, so the devices are
    // shown by their own names and a link to a FIFO in the folder is listed under the FIFO's.
    const auto loopsProber = std::make_shared<RecordingProber>();
    const auto loops = endsWithin<ScanReport>(
        [&] { return scanner(loopsProber).scan(kit, GenerationMode::loops); }, unblock);
    ASSERT_TRUE(loops.has_value()) << "the scan did not end";
    EXPECT_EQ(relativeSources(loops->buckets.loop, kit),
              (std::vector<std::string>{"Kicks/real.wav", "real.wav"}));
    EXPECT_EQ(loops->ignoredFiles, items({{"Kicks/fifo.wav", unsupported},
                                          {"Kicks/fifo.wav", unsupported},
                                          {"Kicks/loop-a.wav", unsupported},
                                          {"Kicks/loop-b.wav", unsupported},
                                          {"Kicks/socket.wav", unsupported},
                                          {"Kicks/socket.wav", unsupported},
                                          {"fifo.wav", unsupported},
                                          {"fifo.wav", unsupported},
                                          {"loop-a.wav", unsupported},
                                          {"loop-b.wav", unsupported},
                                          {"null", unsupported},
                                          {"null", unsupported},
                                          {"socket.wav", unsupported},
                                          {"socket.wav", unsupported},
                                          {"zero", unsupported},
                                          {"zero", unsupported}}));
    EXPECT_EQ(loopsProber->fileNames(), (std::set<std::string>{"real.wav"}));

    // In Drums mode a device lies outside the folder, so no folder gives it a role and its
    // own name ("zero", "null") gives none: it is unclassified, and still never opened.
    const auto drumsProber = std::make_shared<RecordingProber>();
    const auto drums = endsWithin<ScanReport>(
        [&] { return scanner(drumsProber).scan(kit, GenerationMode::drums); }, unblock);
    ASSERT_TRUE(drums.has_value()) << "the scan did not end";
    EXPECT_EQ(relativeSources(drums->buckets.kick, kit), (std::vector<std::string>{"Kicks/real.wav"}));
    EXPECT_EQ(drums->ignoredFiles, items({{"Kicks/fifo.wav", unsupported},
                                          {"Kicks/fifo.wav", unsupported},
                                          {"Kicks/loop-a.wav", unsupported},
                                          {"Kicks/loop-b.wav", unsupported},
                                          {"Kicks/socket.wav", unsupported},
                                          {"Kicks/socket.wav", unsupported},
                                          {"fifo.wav", unclassified},
                                          {"fifo.wav", unclassified},
                                          {"loop-a.wav", unclassified},
                                          {"loop-b.wav", unclassified},
                                          {"null", unclassified},
                                          {"null", unclassified},
                                          {"real.wav", unclassified},
                                          {"socket.wav", unclassified},
                                          {"socket.wav", unclassified},
                                          {"zero", unclassified},
                                          {"zero", unclassified}}));
    EXPECT_EQ(drumsProber->fileNames(), (std::set<std::string>{"real.wav"}));
}

BankExporter exporter() {
    const auto files = FileManager::system();
    return BankExporter(files, std::make_shared<SampleConverter>(files), BusyChunkWriter(files));
}

struct Outcome {
    ScanReport report;
    BankMappingDocument document;
    ExportSummary summary;
};

// What the application does with a library: scan (Loops mode), deal, export, save the mapping
// document, read it back and export it again into a second folder, which must come out the same.
Outcome scanGenerateExportAndReimport(const fs::path& library, const fs::path& output, std::int64_t banks) {
    Outcome run;
    run.report = scanner().scan(library, GenerationMode::loops);
    const BankNameScheme naming(library.filename().string());
    const auto recipes = BankGenerator().makeRecipes(run.report.buckets, GenerationMode::loops, std::nullopt,
                                                     banks, naming, 0x5EED);
    const BankMappingStore store;
    run.document = store.document(run.report.sourceFolder, GenerationMode::loops, naming,
                                  generationTemplate(GenerationMode::loops), recipes);
    const auto jobFor = [](const BankMappingDocument& document, const fs::path& exportFolder) {
        return ExportJob{document.sourceFolder,
                         exportFolder,
                         document.generationTemplate,
                         static_cast<std::int64_t>(document.recipes.size()),
                         document.recipes.empty() ? 0 : document.recipes.front().seed,
                         document.naming,
                         DeviceSettings{},
                         document.recipes,
                         SoundOptions{}};
    };
    run.summary = exporter().exportJob(jobFor(run.document, output / "first"));

    const fs::path saved = output / naming.manifestFileName();
    store.save(run.document, saved);
    const BankMappingDocument reread = store.importDocument(saved);
    BankMappingDocument expected = run.document;
    expected.exportedAt = std::chrono::floor<std::chrono::seconds>(expected.exportedAt);
    EXPECT_TRUE(reread == expected) << "the mapping document did not read back equal";

    const ExportSummary again = exporter().exportJob(jobFor(reread, output / "again"));
    EXPECT_EQ(testing::treeBelow(again.rootFolder), testing::treeBelow(run.summary.rootFolder));
    return run;
}

std::set<std::string> sourceNames(const ScanReport& report) {
    std::set<std::string> names;
    for (const auto& candidate : report.buckets.loop) {
        names.insert(candidate.source.filename().string());
    }
    return names;
}

// Newlines, backslashes, percent signs that look like URL escapes, URL delimiters, quotes and
// bytes that are not UTF-8, in sample names and in the library's own name.
TEST(HostileLibraryTests, StrangeNamesGoThroughScanExportAndTheMappingDocument) {
    TemporaryFolder folder;
    const fs::path library = folder / "Kit %41 \\ \n\"end\"";
    const std::set<std::string> names{
        "line\nbreak.wav",           "back\\slash.wav", "100% kick.wav",        "%41%00%2F.wav",
        "bad \xff\xfe bytes.wav",    "\xc3.wav",        "?#[]@!$&'()*+,;=.wav", "tab\tand \"quotes\".wav",
        "\xF0\x9F\xA5\x81 drum.wav", "file:.wav"};
    for (const auto& name : names) {
        writeAudioFile(library / name, AudioFixture{.frames = 32});
    }

    const Outcome run = scanGenerateExportAndReimport(library, folder / "Out", 3);

    EXPECT_EQ(sourceNames(run.report), names);
    EXPECT_TRUE(run.report.ignoredFiles.empty());
    EXPECT_EQ(run.summary.banksWritten, 3);
    // The characters a FAT card refuses become hyphens in the folder; the document keeps the name.
    EXPECT_EQ(run.summary.rootFolder, folder / "Out/first" / "Kit %41 - --end-" / "ALM022");
    EXPECT_EQ(run.document.naming.sourceFolderName, library.filename());
    EXPECT_EQ(run.document.naming.prefix, "Kit41e");
    for (const auto& recipe : run.document.recipes) {
        for (const auto& [channel, sample] : recipe.channels) {
            const fs::path bankFile = run.summary.rootFolder / ("Bank " + std::to_string(recipe.bankIndex)) /
                                      std::to_string(channel) /
                                      (BankExporter::sanitizedFileName(sample.displayName) + ".wav");
            EXPECT_TRUE(fs::is_regular_file(bankFile)) << bankFile;
        }
    }
}

// A name that is not UTF-8 can be a folder name but not a JSON string: the export is written,
// and saving its document fails with a message naming the field, leaving no file behind.
TEST(HostileLibraryTests, ALibraryNamedWithBytesThatAreNotUTF8ExportsButItsDocumentIsRefused) {
    TemporaryFolder folder;
    const fs::path library = folder / "Kit \xff";
    for (int i = 0; i < 8; ++i) {
        writeAudioFile(library / ("loop " + std::to_string(i) + ".wav"), AudioFixture{.frames = 32});
    }
    const ScanReport report = scanner().scan(library, GenerationMode::loops);
    const BankNameScheme naming(library.filename().string());
    const auto recipes =
        BankGenerator().makeRecipes(report.buckets, GenerationMode::loops, std::nullopt, 1, naming, 1);
    const ExportSummary summary = exporter().exportJob(ExportJob{report.sourceFolder,
                                                                 folder / "Out",
                                                                 generationTemplate(GenerationMode::loops),
                                                                 1,
                                                                 1,
                                                                 naming,
                                                                 {},
                                                                 recipes,
                                                                 {}});
    EXPECT_EQ(summary.rootFolder, folder / "Out" / "Kit \xff" / "ALM022");
    EXPECT_TRUE(fs::is_regular_file(summary.rootFolder / "Bank 1" / "info.txt"));

    const BankMappingStore store;
    const auto document = store.document(report.sourceFolder, GenerationMode::loops, naming,
                                         generationTemplate(GenerationMode::loops), recipes);
    try {
        store.save(document, folder / "Kit.json");
        ADD_FAILURE() << "a document holding bytes that are not UTF-8 was saved";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("naming.sourceFolderName"), std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(fs::exists(folder / "Kit.json"));
}

// 64 folders deep, and names of 255 bytes (the longest a Linux file system takes) for a file, for
// a folder, for a file without extension that is a WAV by its content, and for one with a short extension.
TEST(HostileLibraryTests, DeepNestingAndLongestNamesAreScannedAndExported) {
    TemporaryFolder folder;
    const fs::path library = folder / "Deep";
    fs::path deep = library;
    for (int level = 1; level <= 64; ++level) {
        deep /= "level " + std::to_string(level);
    }
    const std::string longName = std::string(251, 'L') + ".wav";
    const std::string longFolder(255, 'F');
    const std::string longBare(255, 'B');
    const std::string longAU = std::string(252, 'A') + ".au";
    writeAudioFile(deep / "deepest.wav", AudioFixture{.frames = 32});
    writeAudioFile(library / longName, AudioFixture{.frames = 32});
    writeAudioFile(library / longFolder / longName, AudioFixture{.frames = 32});
    writeAudioFile(library / longBare, AudioFixture{.frames = 32});
    writeAudioFile(library / longAU, AudioFixture{.format = SF_FORMAT_AU | SF_FORMAT_PCM_16, .frames = 32});
    for (int i = 0; i < 4; ++i) {
        writeAudioFile(library / ("short " + std::to_string(i) + ".wav"), AudioFixture{.frames = 32});
    }

    // Enough banks that every sample lands in some bank and in its pool more than once.
    const Outcome run = scanGenerateExportAndReimport(library, folder / "Out", 4);

    EXPECT_EQ(run.report.buckets.loop.size(), 9u);
    EXPECT_TRUE(run.report.ignoredFiles.empty());
    std::set<std::string> poolNames;
    for (const auto& entry : fs::recursive_directory_iterator(run.summary.rootFolder / "Pool")) {
        poolNames.insert(entry.path().filename().string());
        EXPECT_LE(entry.path().filename().native().size(), 255u);
    }
    EXPECT_TRUE(poolNames.contains(std::string(251, 'L') + ".wav"));
    EXPECT_TRUE(poolNames.contains("deepest.wav"));
}

// A display name of up to 255 bytes makes a device file name longer than a file system takes once
// ".wav" or a pool number is added; the stem is cut to fit (and loses a hyphen the cut leaves at its
// end) instead of failing the export. Atomic rewrites of such a file need a temporary name that fits too.
TEST(HostileLibraryTests, DeviceFileNamesOfLongestDisplayNamesAreCutToFitOneFileName) {
    TemporaryFolder folder;
    const std::string longest(255, 'L');
    const std::string cutAtHyphen = std::string(250, 'H') + " tail";
    const std::vector<std::string> displayNames{longest, longest, cutAtHyphen, "a", "b", "c", "d", "e"};
    BankRecipe recipe{1, "Long001", {}, 1, false};
    for (std::size_t i = 0; i < displayNames.size(); ++i) {
        const fs::path source = folder / "Library" / ("sample " + std::to_string(i) + ".wav");
        writeAudioFile(source, AudioFixture{.frames = 16});
        SampleCandidate candidate = testing::makeCandidate(source, ChannelRole::loop);
        candidate.displayName = displayNames[i];
        recipe.channels.emplace(static_cast<std::int64_t>(i + 1), candidate);
    }
    const ExportSummary summary = exporter().exportJob(ExportJob{folder / "Library",
                                                                 folder / "Out",
                                                                 generationTemplate(GenerationMode::loops),
                                                                 1,
                                                                 1,
                                                                 BankNameScheme("Long"),
                                                                 {},
                                                                 {recipe},
                                                                 {}});

    const fs::path bank = summary.rootFolder / "Bank 1";
    const fs::path pool = summary.rootFolder / "Pool" / "Bank 01";
    EXPECT_TRUE(fs::is_regular_file(bank / "1" / (std::string(251, 'L') + ".wav")));
    EXPECT_TRUE(fs::is_regular_file(bank / "2" / (std::string(251, 'L') + ".wav")));
    EXPECT_TRUE(fs::is_regular_file(bank / "3" / (std::string(250, 'H') + ".wav")));
    EXPECT_TRUE(fs::is_regular_file(pool / (std::string(251, 'L') + ".wav")));
    EXPECT_TRUE(fs::is_regular_file(pool / (std::string(247, 'L') + "-002.wav")));
    EXPECT_TRUE(fs::is_regular_file(pool / (std::string(250, 'H') + ".wav")));
    EXPECT_EQ(std::distance(fs::directory_iterator(pool), fs::directory_iterator()), 8);

    const fs::path longestFile = folder / std::string(255, 'x');
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    FileManager().writeAtomically(longestFile, bytes);
    EXPECT_EQ(testing::readBytes(longestFile), bytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 3);
}

// 100,000 entries: 99,992 tiny files that are not audio in 100 folders, and 8 loops. Every one
// is looked at once; the scan ends and lists each, in order.
TEST(HostileLibraryTests, AHundredThousandEntriesAreEachListedOnce) {
    TemporaryFolder folder;
    const fs::path library = folder / "Huge";
    constexpr int folders = 100;
    constexpr int perFolder = 1000;
    for (int f = 0; f < folders; ++f) {
        const fs::path sub = library / ("folder " + std::to_string(1000 + f));
        fs::create_directories(sub);
        for (int i = 0; i < perFolder; ++i) {
            if (f == 0 && i < 8) {
                writeAudioFile(sub / ("loop " + std::to_string(i) + ".wav"), AudioFixture{.frames = 16});
                continue;
            }
            const fs::path file = sub / ("note " + std::to_string(100000 + i) + ".txt");
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << file;
            ASSERT_EQ(::write(fd, "x", 1), 1);
            ::close(fd);
        }
    }

    const auto report =
        endsWithin<ScanReport>([&] { return scanner().scan(library, GenerationMode::loops); });
    ASSERT_TRUE(report.has_value()) << "the scan did not end";
    EXPECT_EQ(report->buckets.loop.size(), 8u);
    ASSERT_EQ(report->ignoredFiles.size(), static_cast<std::size_t>(folders * perFolder - 8));
    EXPECT_TRUE(std::all_of(report->ignoredFiles.begin(), report->ignoredFiles.end(),
                            [](const IgnoredItem& item) { return item.reason == unsupported; }));
    EXPECT_TRUE(std::is_sorted(report->ignoredFiles.begin(), report->ignoredFiles.end(),
                               [](const IgnoredItem& a, const IgnoredItem& b) { return a.path < b.path; }));
    EXPECT_EQ(report->ignoredFiles.front().path, "folder 1000/note 100008.txt");
    EXPECT_EQ(report->ignoredFiles.back().path, "folder 1099/note 100999.txt");
}

} // namespace
} // namespace kelpforge

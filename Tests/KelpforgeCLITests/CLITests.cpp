// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCLI/Commands.hpp"
#include "KelpforgeCore/UserMessages.hpp"
#include "KelpforgeCore/Workflow.hpp"

#include "CLITestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kelpforge::testing {
namespace {

namespace fs = std::filesystem;

// Runs the scan, generate, export and apply commands in a temporary folder and judges them by exit
// status, printed text and the files left on disk. Exports are compared as whole trees, so two
// runs count as equal only when names and bytes match. Metadata payloads inside the WAVs are read
// at fixed offsets to see that options reach the files. Status 0 is success, 1 a failed run and 2
// refused arguments; the tests for the last two also check that nothing was written. Files are cut
// to 64 frames, whatever length the passed fixture has.
void writeShortWAV(const Path& file, AudioFixture fixture = {}) {
    fixture.frames = 64;
    writeAudioFile(file, fixture);
}

// Two kicks, a snare, four percussion samples (one needs converting), and one
// item of each kind the scanner passes over.
Path makeDrumLibrary(const TemporaryFolder& folder) {
    // The space in the name shows up as %20 in file URLs and is dropped in bank names such as
    // MyKit099.
    const Path library = folder / "My Kit";
    writeShortWAV(library / "Kicks" / "BD 01.wav");
    writeShortWAV(library / "Kicks" / "BD 02.wav", {.frequency = 220});
    writeShortWAV(library / "Snares" / "s1.wav");
    for (int i = 1; i <= 3; ++i) {
        writeShortWAV(library / "Percussion" / ("p" + std::to_string(i) + ".wav"), {.frequency = 300.0 * i});
    }
    // Stereo at 48000 Hz makes this the file that has to be converted; the rest of the library
    // uses the fixture's defaults for rate and channels.
    writeShortWAV(library / "Percussion" / "p4.wav",
                  {.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16, .sampleRate = 48000, .channels = 2});
    writeShortWAV(library / "Crash" / "c1.wav");
    writeBytes(library / "notes.txt", "not audio");
    writeBytes(library / ".DS_Store", "");
    return library;
}

// Reads four bytes as a little-endian number: 00 40 00 00 gives 0x4000. The top byte is widened to
// unsigned before the shift because a byte promotes to int, where a value of 0x80 or more would
// reach the sign bit. The caller must ensure that offset + 3 is inside the payload; indexing does
// not check.
std::uint32_t word(const std::vector<std::uint8_t>& payload, std::size_t offset) {
    return payload[offset] | payload[offset + 1] << 8 | payload[offset + 2] << 16 |
           static_cast<std::uint32_t>(payload[offset + 3]) << 24;
}

TEST(CLITests, GenerateWithTheSameSeedWritesTheSameBanksAndPrintsSeedRootAndCounts) {
    TemporaryFolder folder;
    const Path library = makeDrumLibrary(folder);
    // This is the largest 64-bit unsigned value, so a seed parsed or printed as a signed number
    // would fail.
    const std::string seed = "18446744073709551615";

    const Outcome first = run({"generate", "--seed", seed, library, folder / "first"});
    ASSERT_EQ(first.status, 0) << first.err;
    // The second run uses the --seed=value form, so both spellings have to lead to the same banks.
    const Outcome second = run({"generate", "--seed=" + seed, library, folder / "second"});
    ASSERT_EQ(second.status, 0) << second.err;

    const auto printed = fields(first.out);
    EXPECT_EQ(printed.at("Seed"), seed);
    EXPECT_EQ(printed.at("Export root"), (folder / "first" / "My Kit" / "ALM022").string());
    EXPECT_EQ(printed.at("Banks written"), "99");
    // 99 banks × 8 channels = 792 pool files. The same number goes into the bank folders, which
    // makes the 1584 files that are either copied or converted.
    EXPECT_EQ(printed.at("Pool files written"), "792");
    EXPECT_EQ(std::stoll(printed.at("Files copied")) + std::stoll(printed.at("Files converted")), 1584);
    EXPECT_GT(std::stoll(printed.at("Files converted")), 0);
    // The count depends on the draw; the test asks just that the field exists and starts with a
    // number.
    EXPECT_NO_THROW((void)std::stoll(printed.at("Banks with reused samples")));
    EXPECT_EQ(first.err, "") << "no progress bar off a terminal";

    const auto firstTree = filesBelow(folder / "first" / "My Kit" / "ALM022");
    // 99 × 17 = 1683 files, where 17 is 8 in the bank, 8 in the pool and the info file. The
    // printed totals below include the info files, unlike the copied and converted counts.
    EXPECT_EQ(firstTree.size(), 99u * 17u) << "eight bank files, eight pool files and an info file per bank";
    std::uintmax_t bytes = 0;
    for (const auto& [name, content] : firstTree) {
        bytes += content.size();
    }
    EXPECT_EQ(printed.at("Files written"), std::to_string(firstTree.size()));
    EXPECT_EQ(printed.at("Total size"), std::to_string(bytes) + " bytes (" + byteCountText(bytes) + ")");
    EXPECT_EQ(readText(folder / "first" / "My Kit" / "ALM022" / "Bank 99" / "info.txt"), "MyKit099");
    EXPECT_TRUE(firstTree == filesBelow(folder / "second" / "My Kit" / "ALM022"));
}

TEST(CLITests, ADrawnSeedIsPrintedAndReproducesItsBanks) {
    TemporaryFolder folder;
    const Path library = makeDrumLibrary(folder);

    const Outcome drawn = run({"generate", library, folder / "drawn"});
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    const std::string seed = fields(drawn.out).at("Seed");
    EXPECT_NE(std::stoull(seed), 0u);

    // Feeding the printed seed back has to give the same tree, which makes an unseeded run
    // repeatable.
    const Outcome replayed = run({"generate", "--seed", seed, library, folder / "replayed"});
    ASSERT_EQ(replayed.status, 0) << replayed.err;
    EXPECT_TRUE(filesBelow(folder / "drawn" / "My Kit" / "ALM022") ==
                filesBelow(folder / "replayed" / "My Kit" / "ALM022"));
}

TEST(CLITests, MetadataReachesEveryFileAndExportOfTheSavedDocumentReproducesTheTree) {
    TemporaryFolder folder;
    const Path library = makeDrumLibrary(folder);
    const Path document = folder / "saved" / "mapping.json";
    fs::create_directories(document.parent_path());
    // The odd spellings are accepted: 08 counts as 8 and Lp as the low-pass filter, as the payload
    // checks below show.
    const std::vector<std::string> metadata{"--bits", "08", "--rate", "22", "--filter", "Lp", "--cv", "2,5"};

    std::vector<std::string> generate{"generate", "--seed", "7", "--save-json", document};
    generate.insert(generate.end(), metadata.begin(), metadata.end());
    generate.insert(generate.end(), {library, folder / "generated"});
    const Outcome generated = run(generate);
    ASSERT_EQ(generated.status, 0) << generated.err;
    EXPECT_EQ(fields(generated.out).at("Mapping document"), document.string());

    const Path root = folder / "generated" / "My Kit" / "ALM022";
    // Channel 5 is in the --cv list and channel 3 is not, so the pair shows that the flag is set
    // per channel while the bit depth applies to both.
    const auto withCV = busyPayload(readBytes(onlyFileIn(root / "Bank 1" / "5")));
    const auto withoutCV = busyPayload(readBytes(onlyFileIn(root / "Bank 1" / "3")));
    // The payload is optional and is dereferenced below, so the test stops here if a file has
    // none.
    ASSERT_TRUE(withCV && withoutCV);
    EXPECT_EQ((*withCV)[24], 8) << "bits";
    EXPECT_EQ((*withCV)[54], 1) << "rate 22";
    EXPECT_EQ((*withCV)[50] & 0x0F, 1) << "low-pass";
    EXPECT_EQ(word(*withCV, 76) & 0x4000u, 0x4000u);
    EXPECT_EQ((*withoutCV)[24], 8);
    EXPECT_EQ(word(*withoutCV, 76), 0u);

    const auto saved = nlohmann::json::parse(readText(document));
    ASSERT_EQ(saved.at("recipes").size(), 99u);
    // The export below is given no seed yet prints 7, so the number has to come from the saved
    // document.
    EXPECT_EQ(saved.at("recipes").at(0).at("seed").get<std::uint64_t>(), 7u);
    EXPECT_EQ(saved.at("naming").at("sourceFolderName"), "My Kit");

    std::vector<std::string> reexport{"export", document, folder / "exported"};
    reexport.insert(reexport.begin() + 1, metadata.begin(), metadata.end());
    // The bar is switched on explicitly; with the default environment the first test finds the
    // error stream empty.
    const Outcome exported = run(reexport, {.progressBar = true, .cancel = {}});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(fields(exported.out).at("Seed"), "7");
    EXPECT_EQ(fields(exported.out).at("Export root"), (folder / "exported" / "My Kit" / "ALM022").string());
    // The carriage return redraws the bar on the same line, so the final newline checked below is
    // what frees the line for later output.
    EXPECT_NE(exported.err.find("\r["), std::string::npos);
    EXPECT_NE(exported.err.find("] 99/99 MyKit099"), std::string::npos);
    // The stages after the banks take the bank name's place.
    EXPECT_NE(exported.err.find("] 99/99 Writing to disk\u2026"), std::string::npos);
    EXPECT_NE(exported.err.find("] 99/99 Putting the export in place\u2026"), std::string::npos);
    EXPECT_EQ(exported.err.back(), '\n') << "the bar ends its line";
    EXPECT_TRUE(filesBelow(root) == filesBelow(folder / "exported" / "My Kit" / "ALM022"));
}

TEST(CLITests, SoundOptionsShapeEveryFileAndExportWithThemReproducesTheTree) {
    TemporaryFolder folder;
    const Path library = makeDrumLibrary(folder);
    const Path document = folder / "mapping.json";
    const std::vector<std::string> sound{"--mono", "right", "--trim", "--fade-ms", "0", "--normalize", "peak"};

    std::vector<std::string> generate{"generate", "--seed", "7", "--save-json", document};
    generate.insert(generate.end(), sound.begin(), sound.end());
    generate.insert(generate.end(), {library, folder / "generated"});
    const Outcome generated = run(generate);
    ASSERT_EQ(generated.status, 0) << generated.err;
    // Files that would otherwise be copied as they are have to be converted too, so all 99 × 16 =
    // 1584 fall under converted.
    EXPECT_EQ(fields(generated.out).at("Files copied"), "0") << "device-ready files are shaped too";
    EXPECT_EQ(fields(generated.out).at("Files converted"), "1584");

    const Path root = folder / "generated" / "My Kit" / "ALM022";
    // Normalising to peak must put the largest absolute sample at -1 dBFS, an amplitude of about
    // 0.891, since 20 × log10(0.891) is about -1.
    const DecodedAudio shaped = readAudioFile(onlyFileIn(root / "Bank 1" / "1"));
    double peak = 0;
    for (double sample : shaped.samples) {
        peak = std::max(peak, std::abs(sample));
    }
    EXPECT_NEAR(20 * std::log10(peak), -1.0, 0.05);
    // The settings are not in the document: the same flags give the same tree, none give another.
    std::vector<std::string> reexport{"export", document, folder / "exported"};
    reexport.insert(reexport.begin() + 1, sound.begin(), sound.end());
    ASSERT_EQ(run(reexport).status, 0);
    EXPECT_TRUE(filesBelow(root) == filesBelow(folder / "exported" / "My Kit" / "ALM022"));
    ASSERT_EQ(run({"export", document, folder / "plain"}).status, 0);
    // Without the flags the tree must differ, which shows that the equality above is not simply
    // two unshaped exports.
    EXPECT_FALSE(filesBelow(root) == filesBelow(folder / "plain" / "My Kit" / "ALM022"));

    // Loudness: every file reaches the common level unless its peak is already at -1 dBFS, and none
    // goes above it.
    ASSERT_EQ(run({"export", "--normalize", "loudness", document, folder / "matched"}).status, 0);
    const Path matched = folder / "matched" / "My Kit" / "ALM022" / "Bank 1";
    const double ceiling = std::pow(10.0, -1.0 / 20);
    // rms starts as a sum of squares and ends as decibels; peak stays a plain amplitude.
    struct Level {
        double rms;
        double peak;
    };
    std::vector<Level> levels;
    for (const char* channel : {"1", "2", "3", "4", "5", "6", "7", "8"}) {
        const DecodedAudio audio = readAudioFile(onlyFileIn(matched / channel));
        Level level{0, 0};
        for (double sample : audio.samples) {
            level.rms += sample * sample;
            level.peak = std::max(level.peak, std::abs(sample));
        }
        // Ten times the logarithm of the mean square equals twenty times that of its root, so no
        // square root is taken. Samples at a constant 0.5 have a mean square of 0.25, about -6 dB.
        level.rms = 10 * std::log10(level.rms / static_cast<double>(audio.samples.size()));
        // 1/32768 is one 16-bit step and leaves room for the rounding of stored samples.
        EXPECT_LE(level.peak, ceiling + 1.0 / 32768) << channel;
        levels.push_back(level);
    }
    double common = -1000;
    bool atCeiling = false;
    for (const Level& level : levels) {
        // The loudest file stands for the common level: a file held back by its peak stays below
        // it, so the maximum is taken rather than an average.
        common = std::max(common, level.rms);
        atCeiling = atCeiling || std::abs(level.peak - ceiling) < 2.0 / 32768;
    }
    EXPECT_TRUE(atCeiling) << "the middle level is the one whose peak is at -1 dBFS";
    for (const Level& level : levels) {
        // A file passes if it is within 1 dB of the common level or has its peak at the ceiling,
        // where more gain would push it over -1 dBFS.
        EXPECT_TRUE(std::abs(level.rms - common) < 1.0 || std::abs(level.peak - ceiling) < 2.0 / 32768)
            << level.rms << " dB RMS, peak " << level.peak;
    }
}

TEST(CLITests, ScanJSONHoldsTheModeFolderCountsBucketsAndIgnoredItems) {
    TemporaryFolder folder;
    const Path library = makeDrumLibrary(folder);

    const Outcome scanned = run({"scan", "--json", library});
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    const auto report = nlohmann::json::parse(scanned.out);

    std::vector<std::string> keys;
    // The JSON library keeps object keys sorted, so the expected list is alphabetical and says
    // nothing about the printed order. Comparing the full list also catches an extra key.
    for (const auto& [key, value] : report.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"buckets", "counts", "ignoredFiles", "ignoredFolders", "mode",
                                              "sourceFolder"}));
    EXPECT_EQ(report.at("mode"), "drums");
    EXPECT_EQ(report.at("sourceFolder"), "file://" + folder.path().string() + "/My%20Kit");
    EXPECT_EQ(report.at("counts"),
              nlohmann::json::parse(R"({"kick": 2, "closedHat": 0, "openHat": 0, "snare": 1,
                                                             "clap": 0, "perc": 4, "loop": 0, "stab": 0})"));

    const auto& kicks = report.at("buckets").at("kick");
    ASSERT_EQ(kicks.size(), 2u);
    EXPECT_EQ(kicks.at(0).at("displayName"), "BD 01");
    EXPECT_EQ(kicks.at(1).at("displayName"), "BD 02");
    EXPECT_EQ(kicks.at(0).at("sourceURL"),
              "file://" + folder.path().string() + "/My%20Kit/Kicks/BD%2001.wav");
    EXPECT_EQ(kicks.at(0).at("role"), "kick");
    EXPECT_TRUE(kicks.at(0).at("compatibility").contains("compatibleWav"));
    EXPECT_EQ(kicks.at(0).at("formatDetails").at("sampleRate"), 44100);
    // Candidates come in name order, so index 3 of the percussion bucket is p4.
    const auto& converted = report.at("buckets").at("perc").at(3);
    EXPECT_EQ(converted.at("displayName"), "p4");
    EXPECT_TRUE(converted.at("compatibility").contains("requiresConversion"));
    EXPECT_EQ(report.at("buckets").size(), 8u);
    EXPECT_TRUE(report.at("buckets").at("stab").empty());

    EXPECT_EQ(report.at("ignoredFiles"), nlohmann::json::parse(R"([
        {"path": ".DS_Store", "reason": "Ignored hidden or sidecar file"},
        {"path": "notes.txt", "reason": "Unclassified sample"}])"));
    EXPECT_EQ(report.at("ignoredFolders"),
              nlohmann::json::parse(R"([{"path": "Crash", "reason": "Ignored v1 folder"}])"));

    const Outcome loops = run({"scan", "--mode", "loops", "--json", library});
    ASSERT_EQ(loops.status, 0) << loops.err;
    const auto loopReport = nlohmann::json::parse(loops.out);
    EXPECT_EQ(loopReport.at("mode"), "loops");
    // All 8 WAVs count as loops: 2 kicks, 1 snare, 4 percussion and the one in Crash, a folder the
    // drums scan skips.
    EXPECT_EQ(loopReport.at("counts").at("loop"), 8);
    EXPECT_EQ(loopReport.at("counts").at("kick"), 0);
}

TEST(CLITests, ScanTextListsTheCountsAndIgnoredItemsWithTheirReasons) {
    TemporaryFolder folder;
    const Path library = makeDrumLibrary(folder);
    // The name holds a raw escape character, which a terminal would take as the start of a colour
    // change. It also raises the ignored files from 2 to 3.
    writeBytes(library / "odd\x1b[31m.txt", "not audio");

    const Outcome scanned = run({"scan", library});
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    const auto printed = fields(scanned.out);
    EXPECT_EQ(printed.at("Mode"), "drums");
    // The key keeps its two leading spaces because the field parser cuts at the colon and does not
    // trim.
    EXPECT_EQ(printed.at("  Kick"), "2");
    EXPECT_EQ(printed.at("  Closed Hat"), "0");
    EXPECT_EQ(printed.at("  Perc"), "4");
    EXPECT_EQ(printed.at("Ignored folders"), "1");
    EXPECT_EQ(printed.at("Ignored files"), "3");
    EXPECT_NE(scanned.out.find("\n  Crash (Ignored v1 folder)\n"), std::string::npos);
    EXPECT_NE(scanned.out.find("\n  notes.txt (Unclassified sample)\n"), std::string::npos);
    EXPECT_NE(scanned.out.find("\n  odd\\x1B[31m.txt (Unclassified sample)\n"), std::string::npos)
        << "control characters in names are shown escaped, not sent to the terminal";
    EXPECT_EQ(scanned.out.find('\x1b'), std::string::npos);
}

TEST(CLITests, ApplyUpdatesEveryWAVOfAnALM022FolderAndPrintsTheCount) {
    TemporaryFolder folder;
    for (const std::string name : {"ALM022", "alm022"}) {
        const Path root = folder / "Kit" / name;
        writeShortWAV(root / "Bank 1" / "5" / "a.wav");
        // Capital letters in the extension do not exclude the file; it is one of the 3 counted
        // below, while info.txt is not.
        writeShortWAV(root / "Bank 1" / "3" / "b.WAV");
        writeShortWAV(root / "Pool" / "Bank 01" / "c.wav");
        writeBytes(root / "Bank 1" / "info.txt", "Kit001");

        // The trailing slash leaves the path's last component empty, so the name check has to look
        // past it to find ALM022.
        const Outcome applied =
            run({"apply", "--bits", "4", "--filter", "HP", "--cv", "5", root.string() + "/"});
        ASSERT_EQ(applied.status, 0) << applied.err;
        EXPECT_EQ(applied.out, "Metadata applied to 3 WAVs\n");

        const auto channel5 = busyPayload(readBytes(root / "Bank 1" / "5" / "a.wav"));
        const auto channel3 = busyPayload(readBytes(root / "Bank 1" / "3" / "b.WAV"));
        const auto pool = busyPayload(readBytes(root / "Pool" / "Bank 01" / "c.wav"));
        ASSERT_TRUE(channel5 && channel3 && pool) << name;
        EXPECT_EQ((*channel5)[24], 4);
        EXPECT_EQ((*channel5)[50] & 0x0F, 4);
        // No --rate was passed: 44 is stored as 0 here, where 22 gave 1 in the export test.
        EXPECT_EQ((*channel5)[54], 0) << "rate 44 by default";
        EXPECT_EQ(word(*channel5, 76) & 0x4000u, 0x4000u);
        EXPECT_EQ(word(*channel3, 76), 0u);
        // The pool file sits under no channel folder, and --cv 5 leaves its flag word at 0.
        EXPECT_EQ(word(*pool, 76), 0u);
    }

    const Outcome empty = run({"apply", (folder / "Empty" / "ALM022").string()});
    EXPECT_EQ(empty.status, 1) << "a missing folder is no success";
    EXPECT_EQ(empty.err, "Unable to read " + (folder / "Empty" / "ALM022").string() + ".\n");
}

TEST(CLITests, ApplyRefusesAFolderNotNamedALM022AndLeavesItsWAVsAlone) {
    TemporaryFolder folder;
    // The last two names begin with ALM022, so the whole name has to match and not just its start.
    for (const std::string name : {"Kit", "ALM022 old", "ALM0220"}) {
        const Path wav = folder / name / "1" / "a.wav";
        writeShortWAV(wav);
        const auto before = readBytes(wav);

        const Outcome refused = run({"apply", folder / name});
        EXPECT_EQ(refused.status, 1) << name;
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err.find("is not an ALM022 folder"), std::string::npos) << refused.err;
        EXPECT_EQ(readBytes(wav), before) << name;
    }
}

TEST(CLITests, UsageErrorsExitWithTwoAndTouchNothing) {
    TemporaryFolder folder;
    const Path library = makeDrumLibrary(folder);
    const std::string output = folder / "out";
    // Gives the apply cases a real WAV under a valid folder name, so that an unwanted write would
    // show in its bytes.
    const Path wav = folder / "ALM022" / "Bank 1" / "1" / "a.wav";
    writeShortWAV(wav);
    const auto wavBefore = readBytes(wav);
    const std::string alm = folder / "ALM022";

    // Mode and mono values must match in case, unlike filter names. The seed 18446744073709551616
    // is one above the largest that fits in 64 bits. The export cases name a mapping.json that
    // does not exist, so status 2 also shows that options are checked before the document is
    // opened.
    const std::vector<std::vector<std::string>> cases{
        {},
        {"frobnicate", library},
        {"generate", "--frobnicate", library, output},
        {"generate", library},
        {"generate", library, output, "extra"},
        {"generate", "--mode", "Drums", library, output},
        {"generate", "--bits", "17", library, output},
        {"generate", "--bits", "0", library, output},
        {"generate", "--bits", "eight", library, output},
        {"generate", "--bits", "0x10", library, output},
        {"generate", "--rate", "48", library, output},
        {"generate", "--filter", "xx", library, output},
        {"generate", "--cv", "9", library, output},
        {"generate", "--cv", "0,2", library, output},
        {"generate", "--cv", "2,,5", library, output},
        {"generate", "--seed", "-1", library, output},
        {"generate", "--seed=-1", library, output},
        {"generate", "--seed", "18446744073709551616", library, output},
        {"generate", "--seed", "12abc", library, output},
        {"generate", "--seed", "+5", library, output},
        {"scan", "--mode", "Drums", library},
        {"scan"},
        {"export", "--rate", "48", folder / "mapping.json", output},
        {"apply", "--bits", "17", alm},
        {"apply", "--filter", "xx", alm},
        {"generate", "--mono", "middle", library, output},
        {"generate", "--fade-ms", "-1", library, output},
        {"generate", "--fade-ms", "10001", library, output},
        {"generate", "--normalize", "rms", library, output},
        {"export", "--mono", "Left", folder / "mapping.json", output},
        {"apply", "--trim", alm},
    };
    for (const auto& arguments : cases) {
        std::string shown;
        for (const auto& argument : arguments) {
            shown += " " + argument;
        }
        const Outcome rejected = run(arguments);
        EXPECT_EQ(rejected.status, 2) << shown;
        EXPECT_EQ(rejected.out, "") << shown;
        EXPECT_FALSE(rejected.err.empty()) << shown;
        EXPECT_FALSE(fs::exists(output)) << shown;
        EXPECT_EQ(readBytes(wav), wavBefore) << shown;
    }
}

TEST(CLITests, HelpIsOfferedOnEverySubcommand) {
    for (const std::string command : {"scan", "generate", "export", "reroll", "apply"}) {
        // Help goes to standard output with status 0 and needs none of the paths the command
        // otherwise requires.
        const Outcome help = run({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
        EXPECT_EQ(help.err, "") << command;
    }
    const Outcome generateHelp = run({"generate", "-h"});
    EXPECT_NE(generateHelp.out.find("--seed"), std::string::npos);
    EXPECT_NE(generateHelp.out.find("--cv"), std::string::npos);
    EXPECT_EQ(run({"--help"}).status, 0);
}

// An export inside its source would have its WAVs counted as samples by the next scan. The
// window warns beside OUTPUT; the command line says the same on stderr and goes on.
TEST(CLITests, AnExportInsideItsSourceIsWarnedOfAndStillWritten) {
    TemporaryFolder folder;
    const Path library = makeDrumLibrary(folder);
    const Path document = folder / "banks.json";
    const Workflow workflow(Services::makeDefault());
    // Saved straight from a scan, before the library holds an export, so the document draws on the
    // original samples.
    workflow.services().mappingStore.save(
        workflow.makeDocument(workflow.scan(library, GenerationMode::drums), 3), document);
    fs::create_directories(library / "Exports");
    // The link looks like a folder outside the library but leads to Exports inside it, so the
    // warning depends on resolving links, not on comparing the path text.
    fs::create_directory_symlink(library / "Exports", folder / "card");
    const std::string warning = "Warning: the export lands inside the source folder, so its next scan will "
                                "count the exported WAVs as samples. Choose an output folder elsewhere to "
                                "keep them apart.\n";

    struct Case {
        std::vector<std::string> arguments;
        Path root; // where the export lands
    };
    const std::vector<Case> cases{
        {{"generate", "--seed", "3", library, library}, library / "My Kit" / "ALM022"},
        {{"generate", "--seed", "3", library, folder / "card"}, library / "Exports" / "My Kit" / "ALM022"},
        {{"export", document, library / "Exports" / "again"},
         library / "Exports" / "again" / "My Kit" / "ALM022"},
    };
    for (const auto& [arguments, root] : cases) {
        const Outcome outcome = run(arguments);
        EXPECT_EQ(outcome.status, 0) << arguments.back() << outcome.err;
        EXPECT_EQ(outcome.err, warning) << arguments.back();
        EXPECT_EQ(fields(outcome.out).at("Banks written"), "99") << arguments.back();
        EXPECT_TRUE(fs::is_directory(root / "Bank 99")) << root;
        fs::remove_all(root.parent_path()); // so the next scan sees only the library
    }
}

// An ALM022 inside the library holds the user's own files: generate and export stop, name them,
// say how to replace them anyway and touch nothing; with --replace-foreign the export is written.
TEST(CLITests, AnALM022HoldingTheUsersFilesIsReplacedOnlyWhenAskedTo) {
    TemporaryFolder folder;
    const Path library = makeDrumLibrary(folder);
    // Exports go to the output folder, then the library's name, then ALM022. With the temporary
    // folder as output and My Kit as library, that is this very folder inside the library.
    const Path root = library / "ALM022";
    writeBytes(root / "notes.txt", "mine");
    writeShortWAV(root / "Backup" / "only-copy.wav");
    const Path document = folder / "banks.json";
    const Workflow workflow(Services::makeDefault());
    workflow.services().mappingStore.save(
        workflow.makeDocument(workflow.scan(library, GenerationMode::drums), 3), document);
    // A snapshot of the library as a whole, so a refused export that changed the samples or the
    // user's files would be noticed.
    const Tree before = treeBelow(library);
    const std::string refused =
        "ALM022 holds 2 files Kelpforge did not write: notes.txt, Backup/only-copy.wav. "
        "The export would replace " +
        root.string() +
        " whole; nothing was changed. Move them out, or run again with "
        "--replace-foreign to replace them.\n";

    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"generate", "--seed", "3", library, folder.path()},
          std::vector<std::string>{"export", document, folder.path()}}) {
        const Outcome outcome = run(arguments);
        EXPECT_EQ(outcome.status, 1) << arguments.front();
        // Checks the end of the text because other output, such as the warning about exporting
        // into the source, may come before the refusal.
        EXPECT_TRUE(outcome.err.ends_with(refused)) << outcome.err;
        EXPECT_EQ(treeBelow(library), before) << arguments.front();
    }

    // With the flag the folder is replaced whole, so the user's files in it vanish; they are not
    // merged into the export.
    const Outcome replaced = run({"generate", "--seed", "3", "--replace-foreign", library, folder.path()});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(fields(replaced.out).at("Banks written"), "99");
    EXPECT_FALSE(fs::exists(root / "notes.txt"));
    EXPECT_FALSE(fs::exists(root / "Backup"));
    EXPECT_TRUE(fs::is_directory(root / "Bank 99"));
    // What the export wrote itself it replaces unasked.
    EXPECT_EQ(run({"export", "--replace-foreign", document, folder.path()}).status, 0);
    EXPECT_EQ(run({"export", document, folder.path()}).status, 0);
}

TEST(CLITests, FailuresExitWithOneAndTheCoreMessageAndWriteNothing) {
    TemporaryFolder folder;
    const std::string missing = folder / "missing";
    const std::string output = folder / "out";

    const Path fewPerc = folder / "Few Perc";
    // One kick is enough to get past the kick check, and the two toms count as percussion, one
    // short of the required 3.
    writeShortWAV(fewPerc / "Kicks" / "k.wav");
    writeShortWAV(fewPerc / "Toms" / "t1.wav");
    writeShortWAV(fewPerc / "Toms" / "t2.wav");
    const Path fewLoops = folder / "Few Loops";
    for (int i = 1; i <= 7; ++i) {
        writeShortWAV(fewLoops / ("l" + std::to_string(i) + ".wav"));
    }
    writeBytes(folder / "broken.json", "{}");

    struct Case {
        std::vector<std::string> arguments;
        std::string message; // empty: any message
    };
    // Stabs mode counts all three WAVs of the same folder, the kick included, so its message says
    // 3 where the drums message says 2.
    const std::vector<Case> cases{
        {{"scan", missing}, "Unable to read " + missing + "."},
        {{"scan", "--json", missing}, "Unable to read " + missing + "."},
        {{"generate", "--seed", "1", missing, output}, "Unable to read " + missing + "."},
        {{"generate", "--seed", "1", fewPerc, output},
         "At least 3 percussion samples are required for channels 6-8, but only 2 usable files were found."},
        {{"generate", "--mode", "loops", fewLoops, output},
         "At least 8 loop files are required for Loops mode, but only 7 usable files were found."},
        {{"generate", "--mode", "stabs", fewPerc, output},
         "At least 8 stab files are required for Stabs mode, but only 3 usable files were found."},
        {{"export", folder / "broken.json", output}, ""},
        {{"export", folder / "absent.json", output}, ""},
    };
    for (const auto& [arguments, message] : cases) {
        const Outcome failed = run(arguments);
        EXPECT_EQ(failed.status, 1) << arguments[0] << " " << arguments.back();
        EXPECT_EQ(failed.out, "") << failed.out;
        if (message.empty()) {
            EXPECT_GT(failed.err.size(), 1u);
        } else {
            EXPECT_EQ(failed.err, message + "\n");
        }
        EXPECT_FALSE(fs::exists(output)) << "nothing is written: " << arguments.back();
    }
}

} // namespace
} // namespace kelpforge::testing

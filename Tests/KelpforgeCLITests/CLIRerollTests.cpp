// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCLI/Commands.hpp"

#include "CLITestSupport.hpp"
#include "KelpforgeCore/Banks/BankEditing.hpp"
#include "KelpforgeCore/Workflow.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kelpforge::testing {
namespace {

namespace fs = std::filesystem;

// Exercises the reroll command by running it in-process and comparing the document it writes with
// the one it was given. Before a test body runs, the fixture creates the loops, saves a mapping
// document and reads it back as the baseline. A test then passes paths and options to the command,
// checks the status and printed fields, and loads the output again to see which placements differ.
// Exit status 0 means success, 1 a run that failed and 2 arguments that were refused. The helper's
// range includes both ends, so 1 to 8 gives eight numbers.
std::set<std::int64_t> numbers(std::int64_t from, std::int64_t to) {
    std::set<std::int64_t> result;
    for (std::int64_t n = from; n <= to; ++n) {
        result.insert(n);
    }
    return result;
}

const std::set<std::int64_t> allBanks = numbers(1, 99);
const std::set<std::int64_t> allChannels = numbers(1, 8);

// Twelve short loops and a saved document of their 99 banks, made without an export.
class CLIRerollTests : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 1; i <= 12; ++i) {
            AudioFixture fixture;
            fixture.frames = 64;
            fixture.frequency = 100.0 * i;
            writeAudioFile(library / ("loop" + std::to_string(i) + ".wav"), fixture);
        }
        const Workflow workflow(Services::makeDefault());
        original = workflow.makeDocument(workflow.scan(library, GenerationMode::loops), 77);
        workflow.services().mappingStore.save(original, documentFile);
        // Comparing with the in-memory document would fail on the fraction of a second that the
        // file does not hold, so the baseline becomes the copy read back.
        original = read(documentFile); // as written: whole seconds
    }

    static BankMappingDocument read(const Path& file) { return BankMappingStore().importDocument(file); }

    // Declared first because the paths below are built from it and members are initialised in
    // declaration order.
    TemporaryFolder folder;
    const Path library = folder / "Loop Kit";
    const Path documentFile = folder / "banks.json";
    // SetUp does not create this file, so its absence after a refused run shows that nothing was
    // written.
    const Path edited = folder / "edited.json";
    BankMappingDocument original;
};

TEST_F(CLIRerollTests, BanksChannelsTheirCrossingOrEverythingAreRerolledAroundTheLocks) {
    struct Case {
        std::vector<std::string> options;
        std::set<Placement> expected;
    };
    // A lock is written bank:channel, so 5:5,99:8 takes two of the 99 × 8 = 792 placements out and
    // leaves 790.
    std::set<Placement> allButLocked = crossing(allBanks, allChannels);
    allButLocked.erase({5, 5});
    allButLocked.erase({99, 8});
    std::set<Placement> channelOneButLocked = crossing(allBanks, {1});
    channelOneButLocked.erase({1, 1});
    // Options narrow the selection by intersection: banks 3,17 with channels 2,8 select 2 × 2 = 4
    // placements. In the last case the single selected placement is also locked, so the command
    // succeeds with 0 re-rolled.
    const std::vector<Case> cases{
        {{"--bank", "3,17"}, crossing({3, 17}, allChannels)},
        {{"--channel", "6"}, crossing(allBanks, {6})},
        {{"--bank", "3,17", "--channel", "2,8"}, crossing({3, 17}, {2, 8})},
        {{}, crossing(allBanks, allChannels)},
        {{"--lock", "5:5,99:8"}, allButLocked},
        {{"--channel", "1", "--lock", "1:1"}, channelOneButLocked},
        {{"--bank", "3", "--channel", "4", "--lock", "3:4"}, {}},
    };
    for (const auto& [options, expected] : cases) {
        std::vector<std::string> arguments{"reroll"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.insert(arguments.end(), {documentFile, edited});
        std::string shown;
        for (const auto& option : options) {
            shown += " " + option;
        }

        const Outcome rerolled = run(arguments);
        ASSERT_EQ(rerolled.status, 0) << shown << ": " << rerolled.err;
        EXPECT_EQ(rerolled.err, "") << shown;
        const auto printed = fields(rerolled.out);
        EXPECT_EQ(printed.at("Placements re-rolled"), std::to_string(expected.size())) << shown;
        EXPECT_EQ(printed.at("Mapping document"), edited.string()) << shown;

        BankMappingDocument after = read(edited);
        // Comparing whole sets catches both a selected placement that kept its sample and an
        // unselected or locked one that moved.
        EXPECT_EQ(changedPlacements(original, after), expected) << shown;
        // Several placements share a bank, and the set counts it once: banks 3,17 with channels
        // 2,8 give 4 placements but 2 changed banks.
        std::set<std::int64_t> changedBanks;
        for (const Placement& placement : expected) {
            changedBanks.insert(placement.bank);
        }
        EXPECT_EQ(printed.at("Banks changed"), std::to_string(changedBanks.size())) << shown;
        // Everything but the placements is kept, the time of the run included.
        after.recipes = original.recipes;
        EXPECT_EQ(after, original) << shown;
    }
}

TEST_F(CLIRerollTests, TheSameArgumentsGiveTheSameDocumentAndThePrintedSeedReplaysIt) {
    const Outcome first = run({"reroll", "--bank", "4,9", documentFile, folder / "first.json"});
    ASSERT_EQ(first.status, 0) << first.err;
    // Only the output name differs from the first run, so equal bytes show that the content does
    // not depend on the path it is saved under.
    const Outcome second = run({"reroll", "--bank", "4,9", documentFile, folder / "second.json"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(readBytes(folder / "first.json"), readBytes(folder / "second.json"));

    const std::string seed = fields(first.out).at("Seed");
    // Without --seed the command uses a seed derived from the input document, which is why the two
    // runs above agree.
    EXPECT_EQ(seed, std::to_string(BankEditSession::defaultSeed(original)));
    const Outcome replayed =
        run({"reroll", "--seed", seed, "--bank", "4,9", documentFile, folder / "replay.json"});
    ASSERT_EQ(replayed.status, 0) << replayed.err;
    EXPECT_EQ(readBytes(folder / "replay.json"), readBytes(folder / "first.json"));

    const Outcome other =
        run({"reroll", "--seed", "1", "--bank", "4,9", documentFile, folder / "other.json"});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_NE(read(folder / "other.json").recipes, read(folder / "first.json").recipes);

    // Rolling the edited document again draws anew rather than undoing the first roll.
    const Outcome again = run({"reroll", "--bank", "4,9", folder / "first.json", folder / "again.json"});
    ASSERT_EQ(again.status, 0) << again.err;
    // The default seed depends on the document's content, and the re-rolled document therefore
    // yields another one.
    EXPECT_NE(fields(again.out).at("Seed"), seed);
    EXPECT_NE(read(folder / "again.json").recipes, original.recipes);
    EXPECT_NE(read(folder / "again.json").recipes, read(folder / "first.json").recipes);
}

TEST_F(CLIRerollTests, TheEditedDocumentExportsWithTheRerolledSamples) {
    const auto before = readBytes(documentFile);
    const Outcome rerolled = run({"reroll", "--bank", "2", documentFile, edited});
    ASSERT_EQ(rerolled.status, 0) << rerolled.err;
    EXPECT_EQ(readBytes(documentFile), before) << "the input document is left as it was";
    EXPECT_FALSE(fs::exists(folder / "out")) << "reroll never exports";

    const Outcome exported = run({"export", edited, folder / "out"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    const Path bank = folder / "out" / "Loop Kit" / "ALM022" / "Bank 2";
    const BankMappingDocument document = read(edited);
    // Index 1 is bank 2. The export check below says something about re-rolled samples only if
    // this bank really changed, hence the assertion.
    ASSERT_NE(document.recipes[1], original.recipes[1]);
    for (const auto& [channel, sample] : document.recipes[1].channels) {
        EXPECT_TRUE(fs::exists(bank / std::to_string(channel) / (sample.displayName + ".wav"))) << channel;
    }
}

TEST_F(CLIRerollTests, UsageErrorsExitWithTwoAndWriteNothing) {
    const std::string document = documentFile;
    const std::string output = edited;
    // The lists cover missing and extra paths, numbers just outside 1 to 99 and 1 to 8, empty list
    // elements as in 2,,3 and 3:1 with a trailing comma, a repeated option, a lock without a
    // channel and an unknown option.
    const std::vector<std::vector<std::string>> cases{
        {"reroll", document},
        {"reroll", document, output, "extra"},
        {"reroll", "--bank", "0", document, output},
        {"reroll", "--bank", "2,,3", document, output},
        {"reroll", "--bank", "x", document, output},
        {"reroll", "--bank", "100", document, output},
        {"reroll", "--bank", "1", "--bank", "2", document, output},
        {"reroll", "--channel", "9", document, output},
        {"reroll", "--channel", "0", document, output},
        {"reroll", "--lock", "3", document, output},
        {"reroll", "--lock", "3:9", document, output},
        {"reroll", "--lock", "0:1", document, output},
        {"reroll", "--lock", "3:1,", document, output},
        {"reroll", "--lock", "100:1", document, output},
        {"reroll", "--seed", "-1", document, output},
        {"reroll", "--frobnicate", document, output},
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
        EXPECT_FALSE(fs::exists(edited)) << shown;
    }
    EXPECT_EQ(run({"reroll", "--bank", "100", document, output}).err,
              "The document has no bank 100; its banks are 1 to 99.\n");
}

// Re-rolled in place through a link: the link stays and its file gets the new banks. A pipe is
// never replaced by a file.
TEST_F(CLIRerollTests, AnOutputThroughALinkReplacesItsFileAndAPipeIsRefused) {
    const Path current = folder / "current.json";
    // The target is a bare file name, which resolves relative to the folder that holds the link.
    fs::create_symlink(documentFile.filename(), current);
    // Input and output are the same path here, so the document has to be read before its
    // replacement is put there.
    ASSERT_EQ(run({"reroll", "--bank", "1", current, current}).status, 0);
    EXPECT_TRUE(fs::is_symlink(current));
    // Read through the target's own path: had the link been replaced by a file, this document
    // would show no changes instead of one bank's 8 channels.
    EXPECT_EQ(changedPlacements(original, read(documentFile)).size(), 8u);

    const Path pipe = folder / "pipe.json";
    // Opening a pipe for writing with no reader can block, so the refusal has to come before such
    // an attempt.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const Outcome refused = run({"reroll", documentFile, pipe});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "The mapping document cannot be saved as " + pipe.string() + ": it is a pipe, not a file.\n");
    EXPECT_EQ(fs::symlink_status(pipe).type(), fs::file_type::fifo);
}

TEST_F(CLIRerollTests, FailuresExitWithOneAndTheReasonAndWriteNothing) {
    writeBytes(folder / "broken.json", std::string_view("{}"));
    struct Case {
        std::vector<std::string> arguments;
        std::string message; // empty: any message
    };
    const std::vector<Case> cases{
        {{"reroll", folder / "absent.json", edited}, ""},
        {{"reroll", folder / "broken.json", edited}, ""},
        {{"reroll", documentFile, folder / "missing" / "edited.json"},
         "The mapping document cannot be saved as " + (folder / "missing" / "edited.json").string() +
             ": the folder " + (folder / "missing").string() + " does not exist."},
    };
    for (const auto& [arguments, message] : cases) {
        const Outcome failed = run(arguments);
        EXPECT_EQ(failed.status, 1) << arguments[1];
        EXPECT_EQ(failed.out, "") << arguments[1];
        if (message.empty()) {
            EXPECT_GT(failed.err.size(), 1u) << arguments[1];
        } else {
            EXPECT_EQ(failed.err, message + "\n");
        }
        EXPECT_FALSE(fs::exists(edited)) << arguments[1];
    }

    // This comes last because the move makes the source folder unavailable for the rest of the
    // test. The document still names the old path, and the message has to quote that one.
    fs::rename(library, folder / "Moved");
    const Outcome gone = run({"reroll", documentFile, edited});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "The source folder " + library.string() +
                            " of the mapping document cannot be found; re-rolls draw from its samples.\n");
    EXPECT_FALSE(fs::exists(edited));
}

} // namespace
} // namespace kelpforge::testing

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCLI/Commands.hpp"

#include "KelpforgeCore/Document/JSONWriter.hpp"
#include "KelpforgeCore/Workflow.hpp"

#include "CLITestSupport.hpp"
#include "DrumFixtures.hpp"
#include "TestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kelpforge::testing {
namespace {

// Checks that samples whose names give no role can be given one by their sound, and that scan,
// generate and reroll stay consistent about it. The tests write small drum libraries, run commands
// in-process and parse the JSON they print or save. They pair the by-name result with the by-sound
// one, so a change to either way of sorting shows up. A document carries the by-sound setting
// itself, which lets a later re-roll draw from the same roles without the option. The helper here
// fills the expected JSON with the library's real location.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, which is needed when to contains from: turning /
    // into \/ in a/b finds index 1, writes a\/b and continues at 3, past the new slash. from must
    // not be empty, or the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// What `scan --json` printed for this library before sorting by sound existed; @ROOT@ is the
// library's file URL.
constexpr std::string_view plainScanJSON = R"json({
  "buckets" : {
    "clap" : [],
    "closedHat" : [],
    "kick" : [
      {
        "compatibility" : {
          "compatibleWav" : {}
        },
        "displayName" : "BD 01",
        "formatDetails" : {
          "bitDepth" : 16,
          "channels" : 1,
          "fileExtension" : "wav",
          "isLinearPCM" : true,
          "sampleRate" : 44100
        },
        "role" : "kick",
        "sourceURL" : "@ROOT@\/Kicks\/BD%2001.wav"
      }
    ],
    "loop" : [],
    "openHat" : [],
    "perc" : [],
    "snare" : [
      {
        "compatibility" : {
          "compatibleWav" : {}
        },
        "displayName" : "Snare 1",
        "formatDetails" : {
          "bitDepth" : 16,
          "channels" : 1,
          "fileExtension" : "wav",
          "isLinearPCM" : true,
          "sampleRate" : 44100
        },
        "role" : "snare",
        "sourceURL" : "@ROOT@\/Snare%201.wav"
      }
    ],
    "stab" : []
  },
  "counts" : {
    "clap" : 0,
    "closedHat" : 0,
    "kick" : 1,
    "loop" : 0,
    "openHat" : 0,
    "perc" : 0,
    "snare" : 1,
    "stab" : 0
  },
  "ignoredFiles" : [
    {
      "path" : "808Kick.wav",
      "reason" : "Unclassified sample"
    },
    {
      "path" : "hit7.wav",
      "reason" : "Unclassified sample"
    },
    {
      "path" : "notes.txt",
      "reason" : "Unclassified sample"
    },
    {
      "path" : "wash.wav",
      "reason" : "Unclassified sample"
    }
  ],
  "ignoredFolders" : [
    {
      "path" : "Crash",
      "reason" : "Ignored v1 folder"
    }
  ],
  "mode" : "drums",
  "sourceFolder" : "@ROOT@"
}
)json";

TEST(CLISoundSortingTests, WithoutTheOptionTheScanPrintsExactlyWhatItPrintedBefore) {
    TemporaryFolder folder;
    const Path library = folder / "Kit";
    writeMixedDrumLibrary(library);
    const Outcome json = run({"scan", "--json", library.string()});
    ASSERT_EQ(json.status, 0) << json.err;
    // The JSON output writes slashes as \/, so the URL needs the same escaping before it replaces
    // the placeholder.
    const std::string root = replaced(json::fileURLString(library), "/", "\\/");
    EXPECT_EQ(json.out, replaced(std::string(plainScanJSON), "@ROOT@", root));

    const Outcome text = run({"scan", library.string()});
    EXPECT_THAT(text.out, ::testing::HasSubstr("  Kick: 1\n  Closed Hat: 0\n"));
    EXPECT_THAT(text.out, ::testing::Not(::testing::HasSubstr("by sound")));
}

TEST(CLISoundSortingTests, ScanBySoundMarksEveryCandidateAndCountsWhatCameBySound) {
    TemporaryFolder folder;
    const Path library = folder / "Kit";
    writeMixedDrumLibrary(library);
    const Outcome json = run({"scan", "--by-sound", "--json", library.string()});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto report = nlohmann::json::parse(json.out);
    // Entries are role:name, so a sample put in the wrong role fails as clearly as one that was
    // missed.
    std::set<std::string> bySound;
    for (const auto& [role, samples] : report["buckets"].items()) {
        for (const auto& sample : samples) {
            const std::string name = sample["displayName"];
            if (sample["sortedBy"] == "sound") {
                bySound.insert(role + ":" + name);
                EXPECT_GT(sample["confidence"].get<double>(), 0.0);
                EXPECT_LE(sample["confidence"].get<double>(), 1.0);
            } else {
                EXPECT_EQ(sample["sortedBy"], "name") << name;
                // Confidence belongs to sorting by sound; a candidate sorted by name has no such
                // key, not a value of 0.
                EXPECT_FALSE(sample.contains("confidence")) << name;
            }
        }
    }
    EXPECT_EQ(bySound, (std::set<std::string>{"kick:808Kick", "closedHat:hit7"}));
    EXPECT_EQ(report["counts"]["kick"], 2);
    // The by-name scan of this library ignores 4 files; two of them, 808Kick and hit7, now have a
    // role.
    EXPECT_EQ(report["ignoredFiles"].size(), 2u);

    const Outcome text = run({"scan", "--by-sound", library.string()});
    EXPECT_THAT(text.out, ::testing::HasSubstr("  Kick: 2 (1 by sound)\n  Closed Hat: 1 (1 by sound)\n"));
    // A role that has samples but none by sound shows 0 by sound, whereas the Loop line keeps the
    // plain form.
    EXPECT_THAT(text.out, ::testing::HasSubstr("  Snare: 1 (0 by sound)\n"));
    EXPECT_THAT(text.out, ::testing::HasSubstr("  Loop: 0\n"));
}

TEST(CLISoundSortingTests, GenerateBySoundDealsKicksThatOnlyTheirSoundNamed) {
    TemporaryFolder folder;
    const Path library = folder / "Beats";
    // Three percussion samples meet the minimum for channels 6-8, so the by-name run below fails
    // for want of a kick and nothing else.
    for (int i = 1; i <= 3; ++i) {
        writeDrumFixture(library / "Percussion" / ("p" + std::to_string(i) + ".wav"), DrumFixture::perc, i);
    }
    writeDrumFixture(library / "808Kick.wav", DrumFixture::kick);
    writeDrumFixture(library / "boom.wav", DrumFixture::kick, 2);

    const Outcome plain = run({"generate", "--seed", "7", library.string(), (folder / "out").string()});
    EXPECT_EQ(plain.status, 1);
    EXPECT_THAT(plain.err, ::testing::HasSubstr("Kick"));

    const Path document = folder / "banks.json";
    const Outcome sorted = run({"generate", "--by-sound", "--seed", "7", "--save-json", document.string(),
                                library.string(), (folder / "out").string()});
    ASSERT_EQ(sorted.status, 0) << sorted.err;
    const auto banks = nlohmann::json::parse(readText(document));
    // Channel 1 carries the kick. Gathered over the recipes, the set must hold both files, so each
    // has to be dealt at least once and nothing else may appear.
    std::set<std::string> kicks;
    for (const auto& recipe : banks["recipes"]) {
        kicks.insert(recipe["channels"]["1"]["displayName"].get<std::string>());
    }
    EXPECT_EQ(kicks, (std::set<std::string>{"808Kick", "boom"}));
}

// The claps here are found only by their sound. A re-roll of a document dealt by sound, or one
// asked to sort by sound, draws channel 2 from them; by name it would deal percussion there.
TEST(CLISoundSortingTests, RerollsOfADocumentDealtBySoundDrawFromTheSameRoles) {
    TemporaryFolder folder;
    const Path library = folder / "Kit";
    writeDrumFixture(library / "Kicks" / "kick1.wav", DrumFixture::kick);
    for (int i = 1; i <= 3; ++i) {
        writeDrumFixture(library / "Percussion" / ("p" + std::to_string(i) + ".wav"), DrumFixture::perc, i);
    }
    writeDrumFixture(library / "smack1.wav", DrumFixture::clap, 1);
    writeDrumFixture(library / "smack2.wav", DrumFixture::clap, 2);

    // Collapses channel 2 of the recipes to its distinct roles; a set with one element means that
    // the banks agree.
    const auto channelTwoRoles = [](const Path& document) {
        std::set<std::string> roles;
        const auto banks = nlohmann::json::parse(readText(document));
        for (const auto& recipe : banks["recipes"]) {
            roles.insert(recipe["channels"]["2"]["role"].get<std::string>());
        }
        return roles;
    };
    struct Case {
        std::string name;
        bool dealtBySound;
        std::vector<std::string> rerollFlags;
    };
    // The first case passes no flag and relies on the setting stored in the document; the second
    // asks for it on a document that lacks it.
    const std::vector<Case> cases{
        {"dealt by sound", true, {}},
        {"dealt by name, re-rolled by sound", false, {"--by-sound"}},
    };
    const Workflow workflow(Services::makeDefault());
    for (const auto& [name, dealtBySound, rerollFlags] : cases) {
        const Path document = folder / (name + ".json");
        const Path edited = folder / (name + " edited.json");
        workflow.services().mappingStore.save(
            workflow.makeDocument(
                workflow.scan(library, GenerationMode::drums, ScanOptions{.bySound = dealtBySound}), 7),
            document);
        // A document dealt by name omits the key altogether, so a plain text search is enough to
        // tell the two apart.
        EXPECT_EQ(readText(document).find("sortedBySound") != std::string::npos, dealtBySound) << name;
        // Confirms the starting point: if the by-name document already held claps, the check after
        // the re-roll would prove nothing.
        EXPECT_EQ(channelTwoRoles(document), (std::set<std::string>{dealtBySound ? "clap" : "perc"})) << name;

        std::vector<std::string> reroll{"reroll", "--channel", "2"};
        reroll.insert(reroll.end(), rerollFlags.begin(), rerollFlags.end());
        reroll.insert(reroll.end(), {document.string(), edited.string()});
        const Outcome rerolled = run(reroll);
        ASSERT_EQ(rerolled.status, 0) << name << rerolled.err;
        EXPECT_EQ(channelTwoRoles(edited), std::set<std::string>{"clap"}) << name;
        // Holds in both cases, so re-rolling with the flag adds the setting to a document that did
        // not have it.
        EXPECT_TRUE(nlohmann::json::parse(readText(edited))["sortedBySound"].get<bool>()) << name;
    }
}

} // namespace
} // namespace kelpforge::testing

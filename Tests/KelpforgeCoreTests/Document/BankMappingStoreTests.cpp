// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Document/BankMappingStore.hpp"
#include "Platform/FileManager.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

namespace kelpforge {
namespace {

using namespace std::chrono_literals;
using kelpforge::testing::FaultyFileManager;
using kelpforge::testing::FileOperation;
using kelpforge::testing::readText;
using kelpforge::testing::TemporaryFolder;
using kelpforge::testing::writeBytes;
using Clock = std::chrono::system_clock;

// Sums a calendar day, counted by sys_days from the Unix epoch in UTC, and an offset into that
// day, so the result does not depend on the machine's time zone. Callers that need a fraction of a
// second add it to the result.
Clock::time_point utc(std::chrono::year_month_day date, std::chrono::seconds timeOfDay) {
    return Clock::time_point(std::chrono::sys_days(date) + timeOfDay);
}

// The display name is taken from the file name without its last extension, so "kick 1.wav" gives
// "kick 1". Expected JSON text in the tests relies on that.
SampleCandidate sample(const std::filesystem::path& file, ChannelRole role, SampleCompatibility compatibility,
                       AudioFormatDetails details) {
    return SampleCandidate{file, role, file.stem().string(), std::move(compatibility), std::move(details)};
}

// Builds a document from values that are hard to carry through JSON and file URLs without loss.
// Nothing is created on disk; the paths are only composed. Root has to be absolute, because
// encoding refuses relative sample locations. Several tests reach into the result by position, for
// instance recipe 0 channel 3 and recipe 1 channel 8, so those entries must stay.
BankMappingDocument richDocument(const std::filesystem::path& root) {
    const std::filesystem::path source = root / "Drum Kits" / "Tröpfchen 鼓";
    // The names hold spaces, quotes, a '#' and non-ASCII letters, which URLs or JSON must escape,
    // and one reason contains a tab and a newline while another is empty. The sample rates test
    // number printing: 1.0 / 3.0 needs 17 significant digits to come back as the same double,
    // 5e-324 is the smallest positive double, and 1e300 is near the upper end.
    const std::vector<SampleCandidate> samples{
        sample(source / "Kicks" / "kick \"deep\" 1.wav", ChannelRole::kick,
               SampleCompatibility::compatibleWav(), {"wav", 44100, 1, 16, true}),
        sample(source / "hats" / "hat#1 ä.aif", ChannelRole::closedHat,
               SampleCompatibility::requiresConversion("Sample rate 48000.5 Hz\tneeds\nconversion"),
               {"aif", 48000.5, 2, 24, true}),
        sample(source / "perc" / "odd rate.flac", ChannelRole::perc,
               SampleCompatibility::requiresConversion(""), {"flac", 1.0 / 3.0, 1, 0, false}),
        sample(source / "perc" / "tiny.wav", ChannelRole::perc, SampleCompatibility::compatibleWav(),
               {"", 5e-324, 0, 64, true}),
        sample(source / "perc" / "huge.wav", ChannelRole::perc, SampleCompatibility::compatibleWav(),
               {"wav", 1e300, 9, 32, true}),
    };
    // The seed is 9007199254740993, the first whole number a double cannot hold. Passing it
    // through floating point would turn it into 9007199254740992 and break the round trip.
    BankRecipe first{
        1, "Trpfc001", {{1, samples[0]}, {3, samples[1]}, {10, samples[2]}}, (1ULL << 53) + 1, false};
    // A negative channel key and a seed one below the unsigned 64-bit maximum, which would not fit
    // a signed integer. This is also the one recipe here with reusedSamples set.
    BankRecipe second{2, "Trpfc002", {{-1, samples[3]}, {8, samples[4]}}, 18446744073709551614ULL, true};
    // A recipe without channels has to survive as an empty map. Its seed lies above 2^63, out of
    // reach of a signed 64-bit integer.
    BankRecipe third{3, "Trpfc003", {}, (1ULL << 63) + 12345, false};
    // The 789 ms added to the export time are there to be lost: the written date has whole
    // seconds, so tests comparing a whole document must cut the expected date first.
    BankMappingDocument document{
        BankMappingDocument::currentVersion,
        source,
        GenerationMode::stabs,
        BankNameScheme("Tröpfchen 鼓", "Trpfc"),
        GenerationTemplate{"Mixed / odd",
                           {{1, ChannelRole::kick, "Kick"}, {8, ChannelRole::stab, "Stab \"8\""}}},
        {first, second, third},
        utc(std::chrono::year(2025) / 1 / 31, 10h + 20min + 30s) + 789ms,
    };
    return document;
}

TEST(BankMappingStoreTests, DocumentIsOfTheCurrentVersionAndMadeNow) {
    // Taken before the call so that the creation time can be bracketed between two clock readings.
    const auto before = Clock::now();
    const BankMappingDocument document = BankMappingStore().document(
        "/s", GenerationMode::loops, BankNameScheme("s"), GenerationTemplate::loops(), {});
    // The literal 2, rather than currentVersion, makes a change of the format version show up here
    // as a failure.
    EXPECT_EQ(document.version, 2);
    EXPECT_EQ(document.sourceFolder, std::filesystem::path("/s"));
    EXPECT_EQ(document.generationMode, GenerationMode::loops);
    EXPECT_EQ(document.naming, BankNameScheme("s"));
    EXPECT_EQ(document.generationTemplate, GenerationTemplate::loops());
    EXPECT_TRUE(document.recipes.empty());
    // Holds only while document() keeps the full clock precision. If it cut the time to whole
    // seconds already, the result would normally fall before the first reading.
    EXPECT_GE(document.exportedAt, before);
    EXPECT_LE(document.exportedAt, Clock::now());
}

TEST(BankMappingStoreTests, ASavedDocumentReadsBackEqualWithTheDateCutToWholeSeconds) {
    TemporaryFolder folder;
    const BankMappingStore store;
    const BankMappingDocument document = richDocument(folder.path());
    const auto file = folder / "saved files" / "Trpfc001.json";
    // save() does not create missing parent folders, so the test has to. The space in the folder
    // name checks that the target path is used as it is.
    std::filesystem::create_directories(file.parent_path());

    store.save(document, file);
    // The encoder drops the fraction of the second, so 10:20:30.789 is expected back as 10:20:30.
    // Everything else must be equal, including each double and seed.
    BankMappingDocument expected = document;
    expected.exportedAt = std::chrono::floor<std::chrono::seconds>(document.exportedAt);
    EXPECT_EQ(store.importDocument(file), expected);
    // The file holds the encoder's text byte for byte, with nothing added such as a final newline.
    EXPECT_EQ(readText(file), BankMappingStore::encode(document));
}

// Pins the layout itself, not just the content: keys in alphabetical order, two-space indents, a
// space on both sides of the colon, slashes written as "\/" and no newline after the last brace.
// Any change to the writer that alters one of these fails here even if the text still reads back
// correctly.
TEST(BankMappingStoreTests, WritesTheExactText) {
    const std::filesystem::path source = "/tmp/My Samples";
    // The values are chosen to show in the text: the 999 ms must be cut rather than rounded up to
    // second 31, 44100 must appear without a fraction beside 48000.5, and the seed is the largest
    // unsigned 64-bit value.
    const BankMappingDocument document{
        2,
        source,
        GenerationMode::drums,
        BankNameScheme("My Samples", "MySamp"),
        GenerationTemplate{"Tiny", {{1, ChannelRole::kick, "Kick"}}},
        {BankRecipe{1,
                    "MySamp001",
                    {{1, sample(source / "Kicks" / "kick 1.wav", ChannelRole::kick,
                                SampleCompatibility::compatibleWav(), {"wav", 44100, 1, 16, true})},
                     {2, sample(source / "Hats" / "hat.aif", ChannelRole::closedHat,
                                SampleCompatibility::requiresConversion("48000.5 Hz"),
                                {"aif", 48000.5, 2, 24, true})}},
                    18446744073709551615ULL,
                    false}},
        utc(std::chrono::year(2025) / 1 / 31, 10h + 20min + 30s) + 999ms,
    };
    // In a raw string literal the backslashes are ordinary characters, so each "\/" below stands
    // for two characters in the output. The indentation is part of the comparison as well.
    EXPECT_EQ(BankMappingStore::encode(document), R"({
  "exportedAt" : "2025-01-31T10:20:30Z",
  "generationMode" : "drums",
  "naming" : {
    "prefix" : "MySamp",
    "sourceFolderName" : "My Samples"
  },
  "recipes" : [
    {
      "bankIndex" : 1,
      "channels" : {
        "1" : {
          "compatibility" : {
            "compatibleWav" : {}
          },
          "displayName" : "kick 1",
          "formatDetails" : {
            "bitDepth" : 16,
            "channels" : 1,
            "fileExtension" : "wav",
            "isLinearPCM" : true,
            "sampleRate" : 44100
          },
          "role" : "kick",
          "sourceURL" : "file:\/\/\/tmp\/My%20Samples\/Kicks\/kick%201.wav"
        },
        "2" : {
          "compatibility" : {
            "requiresConversion" : {
              "reason" : "48000.5 Hz"
            }
          },
          "displayName" : "hat",
          "formatDetails" : {
            "bitDepth" : 24,
            "channels" : 2,
            "fileExtension" : "aif",
            "isLinearPCM" : true,
            "sampleRate" : 48000.5
          },
          "role" : "closedHat",
          "sourceURL" : "file:\/\/\/tmp\/My%20Samples\/Hats\/hat.aif"
        }
      },
      "reusedSamples" : false,
      "seed" : 18446744073709551615,
      "shortName" : "MySamp001"
    }
  ],
  "sourceFolder" : "file:\/\/\/tmp\/My%20Samples",
  "template" : {
    "name" : "Tiny",
    "slots" : [
      {
        "channel" : 1,
        "label" : "Kick",
        "role" : "kick"
      }
    ]
  },
  "version" : 2
})");

    // Empty arrays are a layout case of their own: they stay on one line as "[]" instead of
    // opening a block. The search strings include the neighbouring line breaks and the comma to
    // pin that down.
    BankMappingDocument empty = document;
    empty.recipes.clear();
    empty.generationTemplate.slots.clear();
    const std::string text = BankMappingStore::encode(empty);
    EXPECT_NE(text.find("\n  \"recipes\" : [],\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n    \"slots\" : []\n"), std::string::npos) << text;
    EXPECT_EQ(BankMappingStore::decode(text).recipes, std::vector<BankRecipe>{});
}

TEST(BankMappingStoreTests, RefusesToWriteANonFiniteSampleRateAndLeavesTheFileAlone) {
    TemporaryFolder folder;
    const auto file = folder / "doc.json";
    // Existing content gives the later check something to lose. A save that opened the target
    // before validating the document would empty it.
    writeBytes(file, "old content");
    // JSON has no notation for NaN or the infinities, so such a rate has to be refused before
    // anything is written.
    for (const double rate :
         {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        BankMappingDocument document = richDocument(folder.path());
        // Using at() makes the test throw if the channel is missing from the fixture, where
        // operator[] would quietly insert a new entry.
        document.recipes[1].channels.at(8).formatDetails.sampleRate = rate;
        try {
            BankMappingStore().save(document, file);
            ADD_FAILURE() << "written with sample rate " << rate;
        } catch (const std::invalid_argument& error) {
            // The error names the place in JSON terms: recipes by zero-based position, so the
            // second is [1], and channels by their key, here 8. Only this prefix is compared,
            // leaving the wording after it free.
            EXPECT_TRUE(
                std::string(error.what()).starts_with("recipes[1].channels.8.formatDetails.sampleRate: "))
                << error.what();
        }
        EXPECT_EQ(readText(file), "old content");
    }
    EXPECT_EQ(std::filesystem::directory_iterator(folder.path())->path(), file); // no temporary left behind
}

TEST(BankMappingStoreTests, RefusesToWriteARelativeSampleLocation) {
    // The root need not exist, since encoding works on the paths alone and no file is touched in
    // this test.
    BankMappingDocument document = richDocument("/r");
    document.recipes[0].channels.at(3).source = "relative.wav";
    try {
        BankMappingStore::encode(document);
        ADD_FAILURE() << "encoded";
    } catch (const std::invalid_argument& error) {
        // The message uses the JSON key sourceURL although the field in memory is called source,
        // so the user can find the entry in the file.
        EXPECT_EQ(
            std::string(error.what()),
            "recipes[0].channels.3.sourceURL: cannot write a relative path as a file URL: relative.wav");
    }
}

// Compact, keys in another order than written, two channels. Each case below changes one piece.
const std::string baseDocument =
    R"({"version":2,"sourceFolder":"file:///s","generationMode":"drums","exportedAt":"2025-01-31T10:20:30Z",)"
    R"("naming":{"sourceFolderName":"S","prefix":"P"},)"
    R"("template":{"slots":[{"role":"kick","label":"Kick","channel":1}],"name":"T"},)"
    R"("recipes":[{"shortName":"P001","seed":7,"reusedSamples":false,"bankIndex":1,"channels":{)"
    R"("1":{"sourceURL":"file:///s/k.wav","role":"kick","displayName":"k","compatibility":{"compatibleWav":{}},)"
    R"("formatDetails":{"fileExtension":"wav","sampleRate":44100,"channels":1,"bitDepth":16,"isLinearPCM":true}},)"
    R"("2":{"sourceURL":"file:///s/h.aif","role":"closedHat","displayName":"h",)"
    R"("compatibility":{"requiresConversion":{"reason":"r"}},)"
    R"("formatDetails":{"fileExtension":"aif","sampleRate":48000,"channels":2,"bitDepth":24,"isLinearPCM":false}})"
    R"(}}]})";

// The base document with its one occurrence of `needle` replaced.
std::string with(std::string_view needle, std::string_view replacement, std::string text = baseDocument) {
    // The checks are non-fatal: when the needle is missing, the failure is recorded and the text
    // is returned unchanged, so the caller still runs. Each needle therefore has to include enough
    // context to be unique. "channel":1, for example, matches once because the other key is
    // "channels".
    const auto at = text.find(needle);
    EXPECT_NE(at, std::string::npos) << needle;
    // If the first search found nothing, at + 1 wraps round from npos to 0 and this one merely
    // repeats it, so no second failure is reported.
    EXPECT_EQ(text.find(needle, at + 1), std::string::npos) << "not unique: " << needle;
    if (at != std::string::npos) {
        text.replace(at, needle.size(), replacement);
    }
    return text;
}

TEST(BankMappingStoreTests, ReadsAnyLayoutAndKeyOrder) {
    const BankMappingDocument document = BankMappingStore::decode(baseDocument);
    // Spelled out by hand instead of being made by the encoder, so that a mistake shared by the
    // encoder and the decoder cannot cancel out.
    const BankMappingDocument expected{
        2,
        "/s",
        GenerationMode::drums,
        BankNameScheme("S", "P"),
        GenerationTemplate{"T", {{1, ChannelRole::kick, "Kick"}}},
        {BankRecipe{1,
                    "P001",
                    {{1, SampleCandidate{"/s/k.wav",
                                         ChannelRole::kick,
                                         "k",
                                         SampleCompatibility::compatibleWav(),
                                         {"wav", 44100, 1, 16, true}}},
                     {2, SampleCandidate{"/s/h.aif",
                                         ChannelRole::closedHat,
                                         "h",
                                         SampleCompatibility::requiresConversion("r"),
                                         {"aif", 48000, 2, 24, false}}}},
                    7,
                    false}},
        utc(std::chrono::year(2025) / 1 / 31, 10h + 20min + 30s),
    };
    EXPECT_EQ(document, expected);
    // Pretty-printed or compact, the content is what counts.
    EXPECT_EQ(BankMappingStore::decode(BankMappingStore::encode(document)), document);
}

TEST(BankMappingStoreTests, TakesDefaultsForTheThreeOptionalKeysWhenAbsentOrNull) {
    // Leaves out version, generationMode and exportedAt, and has an empty recipe list and an empty
    // slot list, which are allowed.
    const std::string minimal =
        R"({"sourceFolder":"file:///s","naming":{"prefix":"P","sourceFolderName":"S"},)"
        R"("template":{"name":"T","slots":[]},"recipes":[]})";
    // The same text with the three keys present but null, which must give the same result as
    // leaving them out. Other keys, such as naming or recipes, have no such default.
    const std::string nulls = with(R"("recipes":[])",
                                   R"("recipes":[],"version":null,"generationMode":null,)"
                                   R"("exportedAt":null)",
                                   minimal);
    for (const auto& text : {minimal, nulls}) {
        const auto before = Clock::now();
        const BankMappingDocument document = BankMappingStore::decode(text);
        // A missing version means 1, not the current 2, so a document without the key is not taken
        // for one in the present format.
        EXPECT_EQ(document.version, 1);
        EXPECT_EQ(document.generationMode, GenerationMode::drums);
        // The default export time is the moment of decoding, hence the clock readings on both
        // sides of the call.
        EXPECT_GE(document.exportedAt, before);
        EXPECT_LE(document.exportedAt, Clock::now());
        EXPECT_TRUE(document.recipes.empty());
        EXPECT_EQ(document.naming.prefix, "P");
    }
}

// Whether the buckets were sorted by sound is one optional key, written only when true: every
// document without it reads and writes exactly as before.
TEST(BankMappingStoreTests, SortingBySoundIsAKeyOfItsOwnThatOtherDocumentsNeverCarry) {
    const BankMappingDocument plain = richDocument("/library");
    const std::string plainText = BankMappingStore::encode(plain);
    EXPECT_EQ(plainText.find("sortedBySound"), std::string::npos);
    // Texts are compared rather than documents, because the first encoding has already cut the
    // date to whole seconds. From then on, decoding and encoding must change nothing.
    EXPECT_EQ(BankMappingStore::encode(BankMappingStore::decode(plainText)), plainText);

    BankMappingDocument bySound = plain;
    bySound.sortedBySound = true;
    const std::string soundText = BankMappingStore::encode(bySound);
    // Besides the presence of the key, this fixes its place: alphabetical order puts it between
    // recipes and sourceFolder.
    EXPECT_NE(soundText.find("\n  ],\n  \"sortedBySound\" : true,\n  \"sourceFolder\" : "), std::string::npos)
        << soundText;
    EXPECT_TRUE(BankMappingStore::decode(soundText).sortedBySound);
    EXPECT_EQ(BankMappingStore::encode(BankMappingStore::decode(soundText)), soundText);

    // Inserts one extra member after the version in the base document and returns the flag that
    // was read, so each check below names just the member text.
    const auto read = [](const std::string& member) {
        return BankMappingStore::decode(with(R"("version":2)", R"("version":2,)" + member)).sortedBySound;
    };
    EXPECT_FALSE(read(R"("sortedBySound":false)"));
    // Null counts the same as an absent key and gives false; a value of the wrong type is an
    // error, as the string below shows.
    EXPECT_FALSE(read(R"("sortedBySound":null)"));
    EXPECT_TRUE(read(R"("sortedBySound":true)"));
    try {
        read(R"("sortedBySound":"yes")");
        ADD_FAILURE() << "a string was read as a boolean";
    } catch (const DecodingError& error) {
        EXPECT_EQ(std::string(error.what()), "sortedBySound: expected a boolean");
    }
}

TEST(BankMappingStoreTests, ReadsWhatTheFormAllows) {
    const auto at = [](const std::string& text) { return BankMappingStore::decode(text); };

    // Decoding keeps the version number as it stands, whether newer than the current one, zero or
    // negative. It does not reject unknown versions.
    for (const std::int64_t version : {7, 0, -3}) {
        EXPECT_EQ(at(with(R"("version":2)", R"("version":)" + std::to_string(version))).version, version);
    }

    const auto expectedTime = utc(std::chrono::year(2025) / 1 / 31, 10h + 20min + 30s);
    // All four name the same instant as 10:20:30Z. 04:50:30 at -05:30 is five and a half hours
    // behind UTC and so gives 10:20:30, and 00:20:30 on 1 February at +14:00 goes back over the
    // month boundary to 31 January.
    for (const char* date : {"2025-01-31T11:20:30+01:00", "2025-01-31T04:50:30-05:30",
                             "2025-01-31T10:20:30+00:00", "2025-02-01T00:20:30+14:00"}) {
        EXPECT_EQ(at(with("2025-01-31T10:20:30Z", date)).exportedAt, expectedTime) << date;
    }

    // Seeds beyond 2^53 and 2^63 come back exactly; whole numbers written as floats count.
    for (const std::uint64_t seed : {(1ULL << 53) + 1, (1ULL << 63) + 1, 18446744073709551615ULL}) {
        EXPECT_EQ(at(with(R"("seed":7)", R"("seed":)" + std::to_string(seed))).recipes[0].seed, seed);
    }
    // 1e19 lies above 2^63, about 9.22e18, but below 2^64, so it has to be converted as unsigned.
    // A double represents it exactly.
    EXPECT_EQ(at(with(R"("seed":7)", R"("seed":1e19)")).recipes[0].seed, 10000000000000000000ULL);
    EXPECT_EQ(at(with(R"("bankIndex":1)", R"("bankIndex":3.0)")).recipes[0].bankIndex, 3);

    // Channel keys 8, 1 and 2, in that order in the text.
    const std::string extraSample =
        R"({"sourceURL":"file:///s/two.wav","role":"perc","displayName":"two","compatibility":{"compatibleWav":{}},)"
        R"("formatDetails":{"fileExtension":"wav","sampleRate":44100,"channels":1,"bitDepth":16,"isLinearPCM":true}})";
    // Read from the inside out: "1" becomes "8", then "2" becomes "1", and last a new "2" is put
    // before the braces that close the channels. The order matters, since renaming "2" to "1"
    // first would leave two keys "1" and make the next needle ambiguous.
    const BankRecipe reordered = at(with("}}]}", R"(,"2":)" + extraSample + "}}]}",
                                         with(R"("2":{)", R"("1":{)", with(R"("1":{)", R"("8":{)"))))
                                     .recipes[0];
    std::vector<std::int64_t> channels;
    for (const auto& [channel, chosen] : reordered.channels) {
        channels.push_back(channel);
    }
    // Iteration follows the numeric order of the keys, not their order in the text.
    EXPECT_EQ(channels, (std::vector<std::int64_t>{1, 2, 8}));
    // The names show that each sample stayed with its key: "h" was channel 2 in the base document
    // and "k" was channel 1.
    EXPECT_EQ(reordered.channels.at(1).displayName, "h");
    EXPECT_EQ(reordered.channels.at(2).displayName, "two");
    EXPECT_EQ(reordered.channels.at(8).displayName, "k");
    EXPECT_EQ(at(with(R"("1":{)", R"("-4":{)")).recipes[0].channels.count(-4), 1U);

    // Keys not listed are ignored at every level, the compatibility object included.
    const BankMappingDocument extra =
        at(with(R"({"compatibleWav":{}})", R"({"compatibleWav":{"anything":1},"note":"x"})",
                with(R"("name":"T")", R"("name":"T","colour":[1,2])",
                     with(R"({"version":2,)", R"({"extra":{},"version":2,)"))));
    EXPECT_EQ(extra.recipes[0].channels.at(1).compatibility, SampleCompatibility::compatibleWav());
    EXPECT_EQ(extra.generationTemplate.name, "T");

    // The host localhost is accepted as the local machine, "." and ".." segments are resolved, and
    // percent escapes are decoded as UTF-8: "/s/./x/../k%20%C3%A4.wav" becomes "/s/k ä.wav".
    EXPECT_EQ(at(with(R"("file:///s/k.wav")", R"("file://localhost/s/./x/../k%20%C3%A4.wav")"))
                  .recipes[0]
                  .channels.at(1)
                  .source,
              std::filesystem::path("/s/k ä.wav"));
}

// Each case breaks one thing and compares the whole message, which consists of the path to the key
// and then the problem. Rewording an error in the decoder means changing the matching entries
// here.
TEST(BankMappingStoreTests, RefusesMalformedContentNamingTheKey) {
    const std::string channel1 = "recipes[0].channels.1";
    // Shared by the dates that are strings but not in the accepted form: a fraction of a second,
    // no offset, a space for the T, 30 February, hour 24, an offset without a colon, and the year
    // 1. A date given as a number fails earlier, as not being a string.
    const std::string dateProblem = "exportedAt: expected an ISO 8601 date-time such as 2025-01-31T10:20:30Z";
    // One message covers a negative, fractional, too large or quoted seed. The too large one is
    // 2^64, one above the maximum. Null is reported separately, as for other required keys.
    const std::string seedProblem = "recipes[0].seed: expected an unsigned 64-bit integer";
    // Some entries are less plain than they look. The version 9223372036854775808 is 2^63, one
    // above the signed maximum, and so gets a different message from a fraction. The key "01"
    // parses to 1 and collides with the existing "1", so duplicates are found by number, not by
    // spelling. Turning channels into an array changes both ends of it, so that the text stays
    // valid JSON and the type check is what fails.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"[1]", "The document is not a JSON object."},
        {"\"text\"", "The document is not a JSON object."},
        {with(R"("naming":)", R"("namings":)"), "naming: required key is missing"},
        {with(R"("recipes":)", R"("recipe":)"), "recipes: required key is missing"},
        {with(R"("template":)", R"("templates":)"), "template: required key is missing"},
        {with(R"("sourceFolder":"file:///s")", R"("sourceFolder":null)"), "sourceFolder: must not be null"},
        {with(R"("prefix":"P")", R"("prefx":"P")"), "naming.prefix: required key is missing"},
        {with(R"("sourceFolderName":"S")", R"("sourceFolderName":5)"),
         "naming.sourceFolderName: expected a string"},
        {with(R"("generationMode":"drums")", R"("generationMode":"Drums")"),
         R"(generationMode: "Drums" is not a generation mode)"},
        {with(R"("generationMode":"drums")", R"("generationMode":1)"), "generationMode: expected a string"},
        {with(R"("version":2)", R"("version":"2")"), "version: expected an integer"},
        {with(R"("version":2)", R"("version":2.5)"), "version: expected an integer"},
        {with(R"("version":2)", R"("version":9223372036854775808)"),
         "version: expected a signed 64-bit integer"},
        {with(R"("file:///s")", R"("http://host/s")"),
         "sourceFolder: expected a file URL with an absolute path"},
        {with(R"("file:///s")", R"("file:s")"), "sourceFolder: expected a file URL with an absolute path"},
        {with(R"("file:///s")", R"("")"), "sourceFolder: expected a file URL with an absolute path"},
        {with("2025-01-31T10:20:30Z", "2025-01-31T10:20:30.5Z"), dateProblem},
        {with("2025-01-31T10:20:30Z", "2025-01-31T10:20:30"), dateProblem},
        {with("2025-01-31T10:20:30Z", "2025-01-31 10:20:30Z"), dateProblem},
        {with("2025-01-31T10:20:30Z", "2025-02-30T10:20:30Z"), dateProblem},
        {with("2025-01-31T10:20:30Z", "2025-01-31T24:00:00Z"), dateProblem},
        {with("2025-01-31T10:20:30Z", "2025-01-31T10:20:30+0100"), dateProblem},
        {with("2025-01-31T10:20:30Z", "0001-01-01T00:00:00Z"), dateProblem},
        {with(R"("exportedAt":"2025-01-31T10:20:30Z")", R"("exportedAt":1738318830)"),
         "exportedAt: expected a string"},
        {with(R"("slots":[{"role":"kick","label":"Kick","channel":1}])", R"("slots":{})"),
         "template.slots: expected an array"},
        {with(R"("name":"T")", R"("name":null)"), "template.name: must not be null"},
        {with(R"("role":"kick","label")", R"("role":"Kick","label")"),
         R"(template.slots[0].role: "Kick" is not a channel role)"},
        {with(R"("channel":1)", R"("channel":"1")"), "template.slots[0].channel: expected an integer"},
        {with(R"("label":"Kick")", R"("labels":"Kick")"), "template.slots[0].label: required key is missing"},
        {with(R"("recipes":[{)", R"("recipes":[7,{)"), "recipes[0]: expected an object"},
        {with(R"("seed":7)", R"("seed":-1)"), seedProblem},
        {with(R"("seed":7)", R"("seed":7.5)"), seedProblem},
        {with(R"("seed":7)", R"("seed":18446744073709551616)"), seedProblem},
        {with(R"("seed":7)", R"("seed":"7")"), seedProblem},
        {with(R"("seed":7)", R"("seed":null)"), "recipes[0].seed: must not be null"},
        {with(R"("bankIndex":1)", R"("bankIndx":1)"), "recipes[0].bankIndex: required key is missing"},
        {with(R"("shortName":"P001")", R"("shortName":null)"), "recipes[0].shortName: must not be null"},
        {with(R"("reusedSamples":false)", R"("reusedSamples":0)"),
         "recipes[0].reusedSamples: expected a boolean"},
        {with(R"("channels":{)", R"("channels":[{)", with("}}]}", "}]}]}")),
         "recipes[0].channels: expected an object"},
        {with(R"("2":{)", R"("x":{)"), "recipes[0].channels.x: channel key is not a decimal integer"},
        {with(R"("2":{)", R"("1.0":{)"), "recipes[0].channels.1.0: channel key is not a decimal integer"},
        {with(R"("2":{)", R"(" 2":{)"), "recipes[0].channels. 2: channel key is not a decimal integer"},
        {with(R"("2":{)", R"("":{)"), "recipes[0].channels.: channel key is not a decimal integer"},
        {with(R"("2":{)", R"("99999999999999999999":{)"),
         "recipes[0].channels.99999999999999999999: channel key is not a decimal integer"},
        {with(R"("2":{)", R"("01":{)"), "recipes[0].channels.1: channel 1 appears twice"},
        {with(R"({"compatibleWav":{}})", R"({"compatibleWav":{},"requiresConversion":{"reason":"x"}})"),
         channel1 + ".compatibility: Invalid number of keys found, expected one."},
        {with(R"({"compatibleWav":{}})", R"({"compatible":{}})"),
         channel1 + ".compatibility: Invalid number of keys found, expected one."},
        {with(R"({"compatibleWav":{}})", R"({"compatibleWav":[]})"),
         channel1 + ".compatibility.compatibleWav: expected an object"},
        {with(R"({"compatibleWav":{}})", R"({"compatibleWav":null})"),
         channel1 + ".compatibility.compatibleWav: must not be null"},
        {with(R"({"reason":"r"})", R"({})"),
         "recipes[0].channels.2.compatibility.requiresConversion.reason: required key is missing"},
        {with(R"("sampleRate":44100)", R"("sampleRate":"44100")"),
         channel1 + ".formatDetails.sampleRate: expected a number"},
        {with(R"("isLinearPCM":true)", R"("isLinearPCM":1)"),
         channel1 + ".formatDetails.isLinearPCM: expected a boolean"},
        {with(R"("bitDepth":16)", R"("bitDepth":16.5)"),
         channel1 + ".formatDetails.bitDepth: expected an integer"},
        {with(R"("fileExtension":"wav")", R"("extension":"wav")"),
         channel1 + ".formatDetails.fileExtension: required key is missing"},
        {with(R"("displayName":"k")", R"("displayName":false)"),
         channel1 + ".displayName: expected a string"},
        {with(R"("role":"closedHat")", R"("role":"closed hat")"),
         R"(recipes[0].channels.2.role: "closed hat" is not a channel role)"},
        {with(R"("file:///s/k.wav")", R"("file:///s/k%00.wav")"),
         channel1 + ".sourceURL: expected a file URL with an absolute path"},
        {with(R"("file:///s/k.wav")", R"("file:///s/k.wav?x=1")"),
         channel1 + ".sourceURL: expected a file URL with an absolute path"},
    };
    for (const auto& testCase : cases) {
        // A failed case is recorded and the loop goes on, so one run shows every wrong message. An
        // exception of another type is not caught here and ends the test.
        try {
            BankMappingStore::decode(testCase.text);
            ADD_FAILURE() << "read: " << testCase.message;
        } catch (const DecodingError& error) {
            EXPECT_EQ(std::string(error.what()), testCase.message);
        }
    }
}

TEST(BankMappingStoreTests, RefusesTextThatIsNotJSON) {
    // Covers empty and cut-off text, a trailing comma, extra text after a complete document,
    // single quotes and a byte that cannot occur in UTF-8. Valid JSON of the wrong kind, such as
    // an array, gets a different message and is tested with the malformed content.
    for (const std::string& text :
         std::vector<std::string>{"", "{", "{\"version\":2,}", baseDocument + "x", "{'a':1}", "\xff"}) {
        try {
            BankMappingStore::decode(text);
            ADD_FAILURE() << "read: " << text;
        } catch (const DecodingError& error) {
            // Only the opening words are fixed; the detail after them may vary with the kind of
            // syntax error.
            EXPECT_TRUE(std::string(error.what()).starts_with("The document is not valid JSON: "))
                << error.what();
        }
    }
}

TEST(BankMappingStoreTests, SavingReplacesAnExistingFileWholeAndDurably) {
    TemporaryFolder folder;
    const auto file = folder / "doc.json";
    // Much longer than the new document, so that overwriting in place without shortening the file
    // would leave a tail of 'x' and fail the text comparison.
    writeBytes(file, std::string(100000, 'x'));
    // The test keeps its own shared pointer to the manager so it can ask afterwards which writes
    // the store made.
    const auto manager = std::make_shared<FaultyFileManager>();
    const BankMappingStore store(manager);
    const BankMappingDocument document = richDocument(folder.path());

    store.save(document, file);
    EXPECT_EQ(readText(file), BankMappingStore::encode(document));
    // Expects exactly one recorded write, with durable as its mode. A second write or a weaker
    // mode fails the comparison.
    EXPECT_EQ(manager->durabilities(), std::vector{platform::Durability::durable});
    // Compares the recipes alone because the export date loses its 789 ms on the way through the
    // file.
    EXPECT_EQ(store.importDocument(file).recipes, document.recipes);
}

TEST(BankMappingStoreTests, AFailedSaveLeavesTheOldFileWholeAndPassesTheErrorOn) {
    TemporaryFolder folder;
    const auto file = folder / "doc.json";
    writeBytes(file, "old content");
    const BankMappingDocument document = richDocument(folder.path());

    const auto full = std::make_shared<FaultyFileManager>();
    // Makes the atomic write fail as if the disk were full, without having to fill one.
    full->inject({.operation = FileOperation::writeAtomically, .error = ENOSPC});
    try {
        BankMappingStore(full).save(document, file);
        ADD_FAILURE() << "saved";
    } catch (const std::filesystem::filesystem_error& error) {
        // Comparing two error_code objects checks the category as well as the number, so the store
        // must pass on the original code and not wrap or translate it.
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::no_space_on_device));
    }
    EXPECT_EQ(readText(file), "old content");

    // This part uses the default file manager, so the error comes from the real file system.
    const auto missing = folder / "no such folder" / "doc.json";
    EXPECT_THROW(BankMappingStore().save(document, missing), std::filesystem::filesystem_error);
    // A failed save must not create the missing folder as a side effect.
    EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

TEST(BankMappingStoreTests, AnUnreadableFileFailsWithTheFileSystemsError) {
    TemporaryFolder folder;
    EXPECT_THROW(BankMappingStore().importDocument(folder / "absent.json"),
                 std::filesystem::filesystem_error);
    // A folder exists but cannot be read as a document, and this must give a file system error
    // too, not be taken for empty text.
    EXPECT_THROW(BankMappingStore().importDocument(folder.path()), std::filesystem::filesystem_error);
    // This file can be read, but its text stops after the colon, so the failure moves from the
    // file system to the decoder and has a different exception type.
    writeBytes(folder / "broken.json", "{\"version\":");
    EXPECT_THROW(BankMappingStore().importDocument(folder / "broken.json"), DecodingError);
}

} // namespace
} // namespace kelpforge

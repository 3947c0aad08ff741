// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Models.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelpforge {
namespace {

// Checks how a folder name becomes a bank name prefix, and how that prefix then shapes bank,
// manifest and export names. A table of names runs through makePrefix and through the one-argument
// constructor, which must agree. Numbers are then appended to a derived prefix, and a final test
// passes a stored prefix that skips derivation altogether. The export folder name comes from the
// untouched folder name in each test that asks for it.
TEST(BankNameSchemeTests, PrefixTakesUpToSixCharactersOfTheAlphanumericParts) {
    struct Case {
        std::string folderName;
        std::string prefix;
    };
    // Only the first character is raised to upper case and the rest keep theirs: "my_kit-01" loses
    // its separators to become "mykit01", is cut to six characters and ends as "Mykit0". Names
    // with nothing alphanumeric fall back to "Bank".
    const std::vector<Case> cases{
        {"Drum Samples", "DrumSa"},
        {"DrumSamples 2", "DrumSa"},
        {"my_kit-01", "Mykit0"},
        {"808 Kit", "808Kit"},
        {"KICKS AND SNARES", "KICKSA"},
        {"abcdefgh", "Abcdef"},
        {"a b c d e f g", "Abcdef"},
        {"Vol.2 \u2013 Hits", "Vol2Hi"},
        {"\u00fcber sounds", "\u00dcberso"},
        {"!!!", "Bank"},
        {"", "Bank"},
        {"  --__  ", "Bank"},
        {"Loops", "Loops"},
        {"x", "X"},
        {"kick\U0001F941snare", "Kicksn"},
        // Full case mapping: the prefix grows when the first character's upper case is longer.
        {"\u00dfa", "SSa"},
        {"\u00dfabcdefg", "SSabcde"},
        // A letter with a combining accent is one character: six of them, not five.
        {"e\u0301clairs", "E\u0301clair"},
        {"\u65e5\u672c\u8a9e\u306e\u30b5\u30f3\u30d7\u30eb", "\u65e5\u672c\u8a9e\u306e\u30b5\u30f3"},
        // Digits of other scripts are numbers, not separators.
        {"\u0663\u0664 beats", "\u0663\u0664beat"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BankNameScheme::makePrefix(c.folderName), c.prefix) << c.folderName;
        EXPECT_EQ(BankNameScheme(c.folderName).prefix, c.prefix) << c.folderName;
    }
}

TEST(BankNameSchemeTests, BankNamesPadTheNumberToThreeDigits) {
    const BankNameScheme scheme("Drum Samples");
    struct Case {
        std::int64_t number;
        std::string name;
    };
    // Three digits is a minimum width, not a limit: 7 is padded to 007, while 1234 keeps its four
    // digits.
    for (const auto& c : std::vector<Case>{{1, "DrumSa001"},
                                           {7, "DrumSa007"},
                                           {42, "DrumSa042"},
                                           {99, "DrumSa099"},
                                           {100, "DrumSa100"},
                                           {1234, "DrumSa1234"}}) {
        EXPECT_EQ(scheme.bankName(c.number), c.name) << c.number;
    }
    EXPECT_EQ(scheme.firstBankName(), "DrumSa001");
    EXPECT_EQ(scheme.manifestFileName(), "DrumSa001.json");
    EXPECT_EQ(scheme.exportFolderName(), "Drum Samples");

    // The fallback affects the prefix alone; the export folder still carries the raw "!!!".
    const BankNameScheme unnamed("!!!");
    EXPECT_EQ(unnamed.bankName(1), "Bank001");
    EXPECT_EQ(unnamed.bankName(2), "Bank002");
    EXPECT_EQ(unnamed.exportFolderName(), "!!!");
}

TEST(BankNameSchemeTests, StoredPrefixIsKeptAsGiven) {
    const BankNameScheme stored("Drum Samples", "custom prefix");
    EXPECT_EQ(stored.prefix, "custom prefix");
    EXPECT_EQ(stored.bankName(3), "custom prefix003");
    EXPECT_EQ(stored.exportFolderName(), "Drum Samples");
    EXPECT_NE(stored, BankNameScheme("Drum Samples"));
    // A stored prefix equal to the derived one leaves no trace of where it came from.
    EXPECT_EQ(BankNameScheme("Drum Samples", "DrumSa"), BankNameScheme("Drum Samples"));
}

} // namespace
} // namespace kelpforge

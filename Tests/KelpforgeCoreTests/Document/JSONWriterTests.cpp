// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Document/JSONWriter.hpp"

#include "KelpforgeCore/Models.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>

namespace kelpforge {
namespace {

// Pins the exact text the JSON writer produces, the values it refuses, the file URLs it builds and
// reads back, and the shape of exported role buckets. The tests share no state. Where there are
// many inputs, a table of cases runs through one loop using non-fatal checks, so one failing row
// does not hide the rows after it. Expected text is compared character for character, so a change
// in spacing, escaping or number form shows up here.
TEST(JSONWriterTests, WritesThePrettyFormWithSortedKeysAndOneLinePerMember) {
    // Keys are given out of order at both levels (b, a, c and z, y), so the expected text can only
    // come from sorting. The empty array and object inside "b" show that empty containers stay on
    // one line.
    const json::Value value = json::Value::Object{
        {"b", json::Value::Array{1, -2, json::Value::Array{}, json::Value::Object{}}},
        {"a", json::Value::Object{{"z", nullptr}, {"y", true}}},
        {"c", "x/y"},
    };
    EXPECT_EQ(json::prettyText(value), "{\n"
                                       "  \"a\" : {\n"
                                       "    \"y\" : true,\n"
                                       "    \"z\" : null\n"
                                       "  },\n"
                                       "  \"b\" : [\n"
                                       "    1,\n"
                                       "    -2,\n"
                                       "    [],\n"
                                       "    {}\n"
                                       "  ],\n"
                                       "  \"c\" : \"x\\/y\"\n"
                                       "}");
}

TEST(JSONWriterTests, EscapesWhatJSONRequiresAndKeepsNonASCIIRaw) {
    // The NUL row passes a length of 5 because building a string from the bare literal would stop
    // at "nul". Slashes are escaped although JSON allows them raw, while 0x7f stays raw because
    // only characters below 0x20 must be escaped.
    const struct {
        std::string text;
        std::string written;
    } cases[] = {
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"a/b/", R"("a\/b\/")"},
        {"tab\tline\nret\rbs\bff\f", R"("tab\tline\nret\rbs\bff\f")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
        {"Tröpfchen 鼓 🥁", "\"Tröpfchen 鼓 🥁\""},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(json::prettyText(testCase.text), testCase.written) << testCase.text;
    }
}

TEST(JSONWriterTests, WritesNumbersExactly) {
    // Whole doubles lose their fraction, and 0.1 must not grow into 0.10000000000000001. The
    // largest unsigned value needs an integer path: as a double it would round up to
    // 18446744073709551616.
    const struct {
        json::Value value;
        std::string written;
    } cases[] = {
        {44100.0, "44100"},
        {48000.5, "48000.5"},
        {0.1, "0.1"},
        {-3.0, "-3"},
        {1e300, "1e+300"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(json::prettyText(testCase.value), testCase.written);
    }
}

TEST(JSONWriterTests, RefusesWhatNoReaderCouldTakeBackNamingTheKeyPath) {
    // The last leaf ends in a lone 0xE9, which in UTF-8 opens a three-byte sequence that never
    // follows.
    const struct {
        json::Value leaf;
        std::string message;
    } cases[] = {
        {std::nan(""), "a.b[1]: cannot write NaN as a JSON number"},
        {std::numeric_limits<double>::infinity(), "a.b[1]: cannot write an infinite value as a JSON number"},
        {"caf\xe9", "a.b[1]: text is not valid UTF-8"},
    };
    for (const auto& testCase : cases) {
        // The bad leaf is the second element of "b" inside "a", and array positions count from
        // zero, hence the path a.b[1] in each message.
        const json::Value value =
            json::Value::Object{{"a", json::Value::Object{{"b", json::Value::Array{0, testCase.leaf}}}}};
        try {
            json::prettyText(value);
            // Reached only when nothing was thrown; it records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << "written: " << testCase.message;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), testCase.message);
        }
    }
}

TEST(JSONWriterTests, FileURLsArePercentEncodedAndReadBackAsStandardPaths) {
    // These rows must hold in both directions. Encoding works on UTF-8 bytes, so ö becomes %C3%B6,
    // and a literal percent sign becomes %25 so that decoding restores it. Raw # or ? would start
    // a fragment or query.
    const struct {
        std::string path;
        std::string url;
    } written[] = {
        {"/Users/me/My Samples/kick 1.wav", "file:///Users/me/My%20Samples/kick%201.wav"},
        {"/Tröpfchen/ä", "file:///Tr%C3%B6pfchen/%C3%A4"},
        {"/100%/a#b?c", "file:///100%25/a%23b%3Fc"},
        {"/", "file:///"},
    };
    for (const auto& testCase : written) {
        EXPECT_EQ(json::fileURLString(testCase.path), testCase.url);
        EXPECT_EQ(json::pathFromFileURL(testCase.url), std::filesystem::path(testCase.path)) << testCase.url;
    }
    EXPECT_THROW(json::fileURLString("relative/path"), std::invalid_argument);
    // The explicit length of 4 keeps the NUL and the "b" after it in the path.
    EXPECT_THROW(json::fileURLString(std::string("/a\0b", 4)), std::invalid_argument);

    // These rows are checked for reading only, since several spellings lead to one path: the
    // scheme ignores case, localhost counts as this machine, dot segments are resolved and a
    // trailing slash is dropped.
    const struct {
        std::string url;
        std::string path;
    } read[] = {
        {"file:/x/y", "/x/y"},          {"file://localhost/x/", "/x"}, {"FILE:///x", "/x"},
        {"file:///a/./b/../c", "/a/c"}, {"file:///a%2Fb", "/a/b"},
    };
    for (const auto& testCase : read) {
        EXPECT_EQ(json::pathFromFileURL(testCase.url), std::filesystem::path(testCase.path)) << testCase.url;
    }
    // Each of these must give no path: another scheme, a foreign host or user, no absolute path, a
    // query or fragment, an encoded NUL, or a raw space or non-ASCII byte that should have been
    // percent-encoded.
    for (const std::string url :
         {"", "not a url", "/plain/path", "http://host/x", "file://host/x", "file://user@/x", "file:x",
          "file://", "file:///a?b", "file:///a#b", "file:///a%00b", "file:///a b", "file:///\xc3\xa4"}) {
        EXPECT_FALSE(json::pathFromFileURL(url).has_value()) << url;
    }
}

TEST(JSONWriterTests, BucketsListEveryRoleByStoredName) {
    RoleBuckets buckets;
    buckets.snare.push_back(testing::makeCandidate("/s/snare.wav", ChannelRole::snare,
                                                   SampleCompatibility::compatibleWav(),
                                                   {"wav", 44100, 1, 16, true}));
    const json::Value value = json::bucketsObject(buckets);
    const auto& members = std::get<json::Value::Object>(value.storage());
    // Together with the lookup of every role below, the equal count rules out extra keys.
    ASSERT_EQ(members.size(), allChannelRoles.size());
    for (const ChannelRole role : allChannelRoles) {
        const auto& samples =
            std::get<json::Value::Array>(members.at(std::string(storedName(role))).storage());
        // Roles without samples must still appear, as empty arrays.
        EXPECT_EQ(samples.size(), role == ChannelRole::snare ? 1U : 0U) << storedName(role);
    }
    EXPECT_EQ(std::get<json::Value::Array>(members.at("snare").storage()).front(),
              json::sampleObject(buckets.snare.front()));
}

} // namespace
} // namespace kelpforge

// SPDX-License-Identifier: GPL-3.0-or-later
// Replays the inputs kept from the fuzzers' findings (regressions/<target>/*) through the same
// property checks the fuzzers run, and spells out the faults they found.
#include "Properties.hpp"

#include "KelpforgeCore/Device/BusyChunkWriter.hpp"
#include "KelpforgeCore/Document/BankMappingStore.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kelpforge {
namespace {

namespace fs = std::filesystem;
using fuzz::Bytes;
using testing::readBytes;
using testing::TemporaryFolder;

const fs::path regressions = KELPFORGE_FUZZ_REGRESSIONS;

std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(FuzzRegressionTests, EveryKeptInputStillHoldsTheProperties) {
    TemporaryFolder folder;
    const std::map<std::string, std::function<fuzz::Problem(const Bytes&)>> checks{
        {"busy-chunk",
         [](const Bytes& input) {
             auto problem = fuzz::checkBusyChunkUpdate(input);
             return problem ? problem : fuzz::checkStreamedBusyChunkUpdate(input);
         }},
        {"mapping-document", [](const Bytes& input) { return fuzz::checkMappingDocument(text(input)); }},
        {"names", [](const Bytes& input) { return fuzz::checkNames(text(input)); }},
        {"audio-file", [&](const Bytes& input) { return fuzz::checkAudioFile(input, folder.path()); }},
        {"wav-header", [](const Bytes& input) { return fuzz::checkWAVHeader(input); }},
    };
    ASSERT_TRUE(fs::is_directory(regressions)) << regressions;
    bool replayedAny = false;
    for (const auto& target : fs::directory_iterator(regressions)) {
        const auto check = checks.find(target.path().filename().string());
        ASSERT_NE(check, checks.end()) << "no fuzz target is named " << target.path().filename();
        for (const auto& input : fs::directory_iterator(target.path())) {
            const auto problem = check->second(readBytes(input.path()));
            EXPECT_FALSE(problem.has_value()) << input.path() << ": " << problem.value_or("");
            replayedAny = true;
        }
    }
    EXPECT_TRUE(replayedAny) << "nothing to replay under " << regressions;
}

// A new chunk appended after the last byte was out of reach of every chunk walk, the writer's
// own included, whenever the walk ended anywhere but at the last byte; each update then
// appended one more.
TEST(FuzzRegressionTests, ANewBusyChunkGoesWhereTheChunkWalkEnds) {
    const Bytes header{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    const Bytes data{'d', 'a', 't', 'a', 3, 0, 0, 0, 1, 2, 3};
    struct Case {
        std::string name;
        Bytes tail;              // after the header and the odd-sized data chunk (no pad byte)
        std::size_t chunkOffset; // where the new chunk must start
        std::size_t growth;
    };
    const std::vector<Case> cases{
        {"last chunk without its pad byte", {}, 24, 1945},
        {"trailing bytes shorter than a header", {0, 'x', 'y', 'z', 0}, 24, 1944},
        {"chunk running past the end", {0, 'j', 'u', 'n', 'k', 0xFF, 0, 0, 0, 1, 2}, 24, 1944},
    };
    for (const auto& c : cases) {
        Bytes original = header;
        original.insert(original.end(), data.begin(), data.end());
        original.insert(original.end(), c.tail.begin(), c.tail.end());
        Bytes bytes = original;
        BusyChunkWriter::updateBusyChunk(bytes, {}, 1);

        const auto walk = fuzz::walkChunks(bytes);
        ASSERT_TRUE(walk.busy.has_value()) << c.name;
        EXPECT_EQ(walk.busy->offset, c.chunkOffset) << c.name;
        EXPECT_EQ(bytes.size(), original.size() + c.growth) << c.name;
        EXPECT_EQ(fuzz::readLE32(bytes, 4), c.growth) << c.name;

        // Updating again finds the chunk instead of adding another.
        const Bytes once = bytes;
        BusyChunkWriter::updateBusyChunk(bytes, {}, 1);
        EXPECT_EQ(bytes, once) << c.name;
    }
}

// nlohmann refuses a number beyond the range of a double with its own out_of_range
// exception, which escaped the reader as something other than a DecodingError.
TEST(FuzzRegressionTests, ANumberBeyondTheRangeOfADoubleIsADecodingError) {
    for (const std::string document : {R"({"version": 1e400})", R"({"recipes": [-1e999]})"}) {
        try {
            BankMappingStore::decode(document);
            ADD_FAILURE() << document << " was read";
        } catch (const DecodingError& error) {
            EXPECT_TRUE(
                std::string(error.what()).starts_with("The document holds a number that cannot be read: "))
                << error.what();
        }
    }
}

} // namespace
} // namespace kelpforge

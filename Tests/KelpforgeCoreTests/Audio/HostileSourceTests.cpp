// SPDX-License-Identifier: GPL-3.0-or-later
// Sources whose bytes are not what their names or headers say: other containers named .wav, files cut
// short, and destinations that fail while a conversion writes them.
#include "KelpforgeCore/Audio/AudioProber.hpp"
#include "KelpforgeCore/Audio/ContainerSniffing.hpp"
#include "KelpforgeCore/Audio/SampleConverter.hpp"
#include "KelpforgeCore/Device/BusyChunkWriter.hpp"
#include "KelpforgeCore/Workflow.hpp"
#include "Platform/FileManager.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using platform::FileManager;
using testing::AudioFixture;
using testing::TemporaryFolder;

struct ByteWriter {
    Bytes bytes;

    ByteWriter& text(std::string_view value) {
        bytes.insert(bytes.end(), value.begin(), value.end());
        return *this;
    }
    ByteWriter& little(std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
        return *this;
    }
    ByteWriter& big(std::uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
        return *this;
    }
    ByteWriter& raw(const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
};

// A 16-bit mono ramp, little- or big-endian.
Bytes pcm16(std::int64_t frames, bool bigEndian = false) {
    ByteWriter writer;
    for (std::int64_t i = 0; i < frames; ++i) {
        const auto sample = static_cast<std::uint16_t>((i * 97) % 20000);
        bigEndian ? writer.big(sample, 2) : writer.little(sample, 2);
    }
    return writer.bytes;
}

Bytes fmtPayload(std::uint32_t rate = 44100) {
    ByteWriter writer;
    writer.little(1, 2).little(1, 2).little(rate, 4).little(rate * 2, 4).little(2, 2).little(16, 2);
    return writer.bytes;
}

// A 16-bit mono WAV whose data chunk declares `declaredFrames` and holds `frames`.
Bytes wav(std::int64_t frames, std::optional<std::int64_t> declaredFrames = std::nullopt,
          std::uint32_t rate = 44100) {
    const Bytes samples = pcm16(frames);
    ByteWriter writer;
    writer.text("RIFF").little(4 + 24 + 8 + samples.size(), 4).text("WAVE");
    writer.text("fmt ").little(16, 4).raw(fmtPayload(rate));
    writer.text("data")
        .little(static_cast<std::uint64_t>(declaredFrames.value_or(frames)) * 2, 4)
        .raw(samples);
    return writer.bytes;
}

Bytes rf64(std::int64_t frames) {
    const Bytes samples = pcm16(frames);
    ByteWriter writer;
    writer.text("RF64").little(0xFFFFFFFF, 4).text("WAVE");
    writer.text("ds64").little(28, 4).little(4 + 36 + 24 + 8 + samples.size(), 8).little(samples.size(), 8);
    writer.little(static_cast<std::uint64_t>(frames), 8).little(0, 4);
    writer.text("fmt ").little(16, 4).raw(fmtPayload());
    writer.text("data").little(0xFFFFFFFF, 4).raw(samples);
    return writer.bytes;
}

Bytes wave64(std::int64_t frames, std::uint32_t rate = 44100) {
    const Bytes tail{0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
    const Bytes samples = pcm16(frames);
    ByteWriter writer;
    writer.text("riff").raw({0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00});
    writer.little(40 + 40 + 24 + samples.size(), 8).text("wave").raw(tail);
    writer.text("fmt ").raw(tail).little(24 + 16, 8).raw(fmtPayload(rate));
    writer.text("data").raw(tail).little(24 + samples.size(), 8).raw(samples);
    return writer.bytes;
}

// AIFF whose COMM chunk counts `declaredFrames` and whose sound data holds `frames`.
Bytes aiff(std::int64_t frames, std::optional<std::int64_t> declaredFrames = std::nullopt, int channels = 1) {
    const Bytes samples = pcm16(frames * channels, true);
    ByteWriter writer;
    writer.text("FORM").big(4 + 26 + 16 + samples.size(), 4).text("AIFF");
    writer.text("COMM").big(18, 4).big(static_cast<std::uint64_t>(channels), 2);
    writer.big(static_cast<std::uint64_t>(declaredFrames.value_or(frames)), 4);
    writer.big(16, 2).raw({0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}); // 44100 as an 80-bit float
    writer.text("SSND").big(8 + samples.size(), 4).big(0, 4).big(0, 4).raw(samples);
    return writer.bytes;
}

Bytes cut(Bytes bytes, std::size_t length) {
    bytes.resize(std::min(length, bytes.size()));
    return bytes;
}

// Where the Ogg pages with granule position 0 (the codec headers) end.
std::size_t oggHeaderPagesEnd(const Bytes& bytes) {
    std::size_t offset = 0;
    std::size_t end = 0;
    while (offset + 27 <= bytes.size()) {
        std::size_t body = 0;
        const std::size_t segments = bytes[offset + 26];
        for (std::size_t i = 0; i < segments; ++i) {
            body += bytes[offset + 27 + i];
        }
        const std::size_t next = offset + 27 + segments + body;
        std::uint64_t granule = 0;
        for (int i = 7; i >= 0; --i) {
            granule = (granule << 8) | bytes[offset + 6 + static_cast<std::size_t>(i)];
        }
        if (granule != 0) {
            break;
        }
        end = offset = next;
    }
    return end;
}

// A file written by libsndfile, read back as bytes; none when this libsndfile cannot write it.
std::optional<Bytes> encoded(const fs::path& folder, const std::string& name, int format,
                             std::int64_t frames) {
    const AudioFixture fixture{.format = format, .frames = frames};
    if (!testing::canWriteAudioFile(fixture)) {
        return std::nullopt;
    }
    testing::writeAudioFile(folder / name, fixture);
    return testing::readBytes(folder / name);
}

TEST(HostileSourceTests, TheContainerIsReadFromTheBytesNotTheName) {
    struct Case {
        std::string name;
        Bytes bytes;
        ContainerFacts expected;
    };
    ByteWriter fmtAfterData;
    const Bytes samples = pcm16(10);
    fmtAfterData.text("RIFF").little(4 + 8 + samples.size() + 24, 4).text("WAVE");
    fmtAfterData.text("data")
        .little(samples.size(), 4)
        .raw(samples)
        .text("fmt ")
        .little(16, 4)
        .raw(fmtPayload());
    Bytes riffx = wav(10);
    riffx[3] = 'X';
    Bytes noFormat =
        ByteWriter().text("RIFF").little(4 + 8 + 20, 4).text("WAVEdata").little(20, 4).raw(pcm16(10)).bytes;
    Bytes streamed = wav(10);
    for (std::size_t i = 40; i < 44; ++i) {
        streamed[i] = 0xFF;
    }
    const std::vector<Case> cases{
        {"a plain WAV", wav(100), {true, 100}},
        {"a WAV whose data chunk claims more than the file holds", wav(100, 800), {false, 800}},
        {"the format chunk after the data", fmtAfterData.bytes, {true, 10}},
        {"RIFX", riffx, {}},
        {"no format chunk", noFormat, {false, std::nullopt}},
        {"a data size never filled in", streamed, {false, std::nullopt}},
        {"RF64", rf64(100), {false, 100}},
        {"Wave64", wave64(100), {false, 100}},
        {"AIFF", aiff(100), {false, 100}},
        {"AIFF whose COMM claims more than it holds", aiff(100, 900), {false, 900}},
        {"twelve bytes", cut(wav(1), 12), {}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(containerFacts(c.bytes), c.expected) << c.name;
        // What would be copied onto the device takes the device chunk, as the metadata writer reads.
        if (containerFacts(c.bytes).isRIFFWAVE) {
            Bytes bytes = c.bytes;
            EXPECT_NO_THROW(BusyChunkWriter::updateBusyChunk(bytes, DeviceSettings{}, 1)) << c.name;
        }
    }
}

struct HostileSource {
    std::string name; // the file's name in the library
    Bytes bytes;
    std::optional<std::int64_t> frames; // at 44100 Hz when it converts; none when it must fail
    std::string reason;                 // the start of the reason when it fails
};

// Sources in every container the preparer reads that are named for another, cut short, or whose
// header claims a rate or channel count past reason: each converts to its right length or fails
// as a source that cannot be read.
std::vector<HostileSource> hostileSources(const fs::path& scratch) {
    std::vector<HostileSource> sources{
        {"aiff-named.wav", aiff(3000), 3000, ""},
        {"rf64-named.wav", rf64(3000), 3000, ""},
        {"w64-named.wav", wave64(3000), 3000, ""},
        {"longer data.wav", wav(3000, 77175), std::nullopt, "it ends early (0.07 s of 1.75 s)"},
        {"aiff cut.aiff", aiff(3000, 77175), std::nullopt, "it ends early (0.07 s of 1.75 s)"},
        // A header can claim anything: 44100 times the file's size at 1 Hz, a thousand channels.
        {"slow.w64", wave64(3000, 10), std::nullopt, "its sample rate of 10 Hz is too low to convert"},
        {"many channels.aiff", aiff(3000, std::nullopt, 300), 3000, ""},
    };
    if (auto ogg = encoded(scratch, "whole.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050)) {
        sources.push_back({"ogg cut.ogg", cut(*ogg, oggHeaderPagesEnd(*ogg)), std::nullopt,
                           "it ends early (after 0.00 s, without the end of its stream)"});
    }
    if (auto mp3 = encoded(scratch, "whole.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 77175)) {
        sources.push_back({"mp3 cut.mp3", cut(*mp3, 2000), std::nullopt, "it ends early ("});
    }
    if (auto flac = encoded(scratch, "whole.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 77175)) {
        // The decoder fails on the torn frame at the cut: the file ends early.
        sources.push_back({"flac cut.flac", cut(*flac, flac->size() / 2), std::nullopt, "it ends early (0."});
        // Damage inside the file is no early end.
        Bytes damaged = *flac;
        for (std::size_t i = damaged.size() / 3; i < damaged.size() / 3 + 200; ++i) {
            damaged[i] ^= 0x5A;
        }
        sources.push_back(
            {"flac damaged.flac", damaged, std::nullopt, "its audio data cannot be decoded (error "});
    }
    return sources;
}

TEST(HostileSourceTests, HostileSourcesConvertToTheirLengthOrFailAsUnreadable) {
    TemporaryFolder folder;
    const auto sources = hostileSources(folder / "scratch");
    ASSERT_GE(sources.size(), 10u) << "this libsndfile cannot write Ogg, MP3 or FLAC fixtures";
    const SampleConverter preparer(FileManager::system());
    for (const HostileSource& source : sources) {
        SCOPED_TRACE(source.name);
        const fs::path file = folder / "library" / source.name;
        testing::writeBytes(file, source.bytes);
        const auto probe = HeaderProber().probeSample(file);
        ASSERT_TRUE(probe.has_value()) << "the reader cannot open the fixture";
        const SampleCompatibility verdict = AudioCompatibilityEvaluator{}.compatibility(*probe);
        // None is device-ready; those named .wav at 44100 Hz and 16 bits tell so by their container alone.
        EXPECT_FALSE(verdict.isCompatibleWav());

        // A scan of an older version, or a mapping document, may still call it device-ready.
        for (const SampleCompatibility& claimed : {verdict, SampleCompatibility::compatibleWav()}) {
            const fs::path destination = folder / "out.wav";
            const SampleCandidate sample = testing::makeCandidate(file, ChannelRole::loop, claimed);
            try {
                EXPECT_EQ(preparer.prepare(sample, destination), SamplePreparationMode::converted);
                ASSERT_TRUE(source.frames) << "the conversion succeeded";
                const auto audio = testing::readAudioFile(destination);
                EXPECT_EQ(audio.frames(), *source.frames);
                EXPECT_EQ(audio.sampleRate, 44100);
            } catch (const SamplePreparationError& error) {
                EXPECT_FALSE(source.frames) << error.what();
                EXPECT_EQ(error.side(), SamplePreparationError::Side::source) << error.what();
                EXPECT_TRUE(error.reason().starts_with(source.reason)) << error.reason();
            }
        }
    }
}

// The same sources met by an export, where the pools deal out every sample: the export converts the
// source to its length, or fails naming it by its path in the library, and then the export before
// is whole and nothing of the failed one is left.
TEST(HostileSourceTests, AnExportConvertsAHostileSourceOrFailsNamingItAndKeepsTheExportBefore) {
    TemporaryFolder folder;
    const fs::path library = folder / "Kit";
    for (int i = 1; i <= 8; ++i) {
        testing::writeAudioFile(library / ("loop " + std::to_string(i) + ".wav"),
                                {.frames = 64, .frequency = 100.0 * i});
    }
    const Workflow workflow(Services::makeDefault());
    const auto documentWith = [&](const std::optional<fs::path>& sample) {
        BankMappingDocument document =
            workflow.makeDocument(workflow.scan(library, GenerationMode::loops), 3);
        // Two banks are enough, both with the hostile sample when there is one.
        std::erase_if(document.recipes, [&](const BankRecipe& recipe) {
            return sample && std::none_of(recipe.channels.begin(), recipe.channels.end(),
                                          [&](const auto& entry) { return entry.second.source == *sample; });
        });
        document.recipes.resize(std::min<std::size_t>(document.recipes.size(), 2));
        return document;
    };
    const BankMappingDocument previous = documentWith(std::nullopt);
    const fs::path root = *Workflow::exportRoot(folder / "Out", "Kit");

    for (const HostileSource& source : hostileSources(folder / "scratch")) {
        SCOPED_TRACE(source.name);
        workflow.writeBanks(previous, folder / "Out", DeviceSettings());
        const auto before = testing::filesBelow(root.parent_path());
        const fs::path file = library / "Odd" / source.name;
        testing::writeBytes(file, source.bytes);
        const BankMappingDocument document = documentWith(file);
        ASSERT_FALSE(document.recipes.empty());
        try {
            workflow.writeBanks(document, folder / "Out", DeviceSettings());
            ASSERT_TRUE(source.frames) << "the export succeeded";
            const std::string stem =
                BankExporter::sanitizedFileName(platform::deletingPathExtension(source.name));
            int placed = 0;
            for (const auto& entry : fs::recursive_directory_iterator(root)) {
                if (entry.is_regular_file() && entry.path().filename().string().starts_with(stem)) {
                    EXPECT_EQ(testing::readAudioFile(entry.path()).frames(), *source.frames) << entry.path();
                    ++placed;
                }
            }
            EXPECT_GE(placed, 4) << "a bank file and a pool file in each of two banks";
        } catch (const Error& error) {
            EXPECT_FALSE(source.frames) << error.what();
            EXPECT_TRUE(
                std::string(error.what())
                    .starts_with("The sample Odd/" + source.name + " could not be read: " + source.reason))
                << error.what();
            EXPECT_TRUE(testing::filesBelow(root.parent_path()) == before);
        }
        fs::remove(file);
    }
}

// A full disk or a failing close of a converted WAV is the destination's failure, with its reason,
// never a short file that passes for a finished one.
TEST(HostileSourceTests, AConversionWhoseWritesOrCloseFailSaysSo) {
    TemporaryFolder folder;
    testing::writeAudioFile(folder / "long.aiff", {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, 1, 20000});
    const SampleCandidate sample = testing::makeCandidate(
        folder / "long.aiff", ChannelRole::loop, SampleCompatibility::requiresConversion("non-WAV source"));
    struct Case {
        std::string name;
        std::optional<std::uint64_t> failAt;
        bool failClose;
        std::errc error;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"the header", 0, false, std::errc::no_space_on_device, "the disk is full"},
        {"the audio", 20000, false, std::errc::no_space_on_device, "the disk is full"},
        {"the last block", 40000, false, std::errc::io_error,
         std::make_error_code(std::errc::io_error).message()},
        {"the close", std::nullopt, true, std::errc::io_error,
         std::make_error_code(std::errc::io_error).message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A write at or after byte failAt fails, or the close.
        const auto files = std::make_shared<testing::FaultyFileManager>();
        files->inject(
            {.operation = c.failClose ? testing::FileOperation::close : testing::FileOperation::writeAt,
             .error = static_cast<int>(c.error),
             .fromByte = c.failAt});
        try {
            SampleConverter(files).prepare(sample, folder / "out.wav");
            ADD_FAILURE() << "the conversion succeeded";
        } catch (const SamplePreparationError& error) {
            EXPECT_EQ(error.side(), SamplePreparationError::Side::destination);
            EXPECT_EQ(error.reason(), c.reason);
        }
    }
}

// A LIST entry whose size reads as -8 sends libsndfile round the same eight bytes for ever; a bare
// INFO chunk with one of -9 as well. Such files are refused, promptly, as unreadable, and a wellformed
// LIST after the audio still reads.
TEST(HostileSourceTests, AListEntryOfImpossibleSizeIsRefusedInsteadOfHangingTheReader) {
    TemporaryFolder folder;
    const auto withChunk = [](std::string_view id, const Bytes& body) {
        Bytes bytes = wav(300);
        ByteWriter chunk;
        chunk.text(id).little(body.size(), 4).raw(body);
        bytes.insert(bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
        const auto riffSize = static_cast<std::uint32_t>(bytes.size() - 8);
        for (int i = 0; i < 4; ++i) {
            bytes[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(riffSize >> (8 * i));
        }
        return bytes;
    };
    const auto entry = [](std::string_view id, std::uint32_t size, std::size_t bodyBytes) {
        ByteWriter writer;
        writer.text(id).little(size, 4).raw(Bytes(bodyBytes, 0x41));
        return writer.bytes;
    };
    ByteWriter runawayList;
    runawayList.text("INFO").raw(entry("IXYZ", 0xFFFFFFF8, 8));
    ByteWriter runawayAdtl;
    runawayAdtl.text("adtl").raw(entry("IXYZ", 0xFFFFFFF8, 8));
    ByteWriter plainList;
    plainList.text("INFO").raw(entry("INAM", 4, 4));
    const std::vector<std::pair<std::string, Bytes>> refused{
        {"info entry.wav", withChunk("LIST", runawayList.bytes)},
        {"adtl entry.wav", withChunk("LIST", runawayAdtl.bytes)},
        {"bare info.wav", withChunk("INFO", entry("IXYZ", 0xFFFFFFF7, 8))},
    };
    for (const auto& [name, bytes] : refused) {
        testing::writeBytes(folder / "library" / name, bytes);
    }
    testing::writeBytes(folder / "library" / "named.wav", withChunk("LIST", plainList.bytes));

    const HeaderProber prober;
    const SampleConverter preparer(FileManager::system());
    for (const auto& [name, bytes] : refused) {
        SCOPED_TRACE(name);
        const fs::path file = folder / "library" / name;
        EXPECT_FALSE(prober.probeSample(file).has_value());
        EXPECT_FALSE(readWAVHeaderBothWays(bytes).sndfile.has_value());
        const SampleCandidate sample = testing::makeCandidate(
            file, ChannelRole::loop, SampleCompatibility::requiresConversion("sample rate"));
        try {
            preparer.prepare(sample, folder / "out.wav");
            ADD_FAILURE() << "the conversion succeeded";
        } catch (const SamplePreparationError& error) {
            EXPECT_EQ(error.side(), SamplePreparationError::Side::source);
            EXPECT_TRUE(error.reason().starts_with("it is not audio that can be read")) << error.reason();
        }
    }
    const auto named = prober.probeSample(folder / "library" / "named.wav");
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->details.sampleRate, 44100);
}

} // namespace
} // namespace kelpforge

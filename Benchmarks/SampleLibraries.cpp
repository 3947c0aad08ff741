// SPDX-License-Identifier: GPL-3.0-or-later
#include "SampleLibraries.hpp"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace kelpforge::bench {

namespace fs = std::filesystem;

namespace {

// Bump when the plan changes, so libraries of an older plan are written again.
constexpr const char* readyMarker = "READY-v1";
// Kept apart from the first marker so that the Unnamed folder, which holds only links, can be
// rebuilt without writing the other libraries again.
constexpr const char* unnamedMarker = "UNNAMED-READY-v1";
// The markers do not record which seed the plans used, so a changed seed needs a new marker name
// before an existing folder is rewritten.
constexpr std::uint64_t librarySeed = 0x4B656C70666F7267; // "Kelpforg"

// SplitMix64: fixed output on every machine, unlike the standard distributions.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        // The state moves by a fixed odd step and only the copy in `z` is mixed, so the sequence
        // depends on nothing but the seed and the number of calls.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, which a double holds exactly, and scales them by 2^-53. The result
    // runs from 0 up to but not including 1.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // `bound` must not be 0, since the remainder would be undefined. The result runs from 0 to
    // `bound` - 1.
    std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

private:
    std::uint64_t state_;
};

// Everything `writeAudio` needs to produce one file. The defaults describe a 44100 Hz 16-bit mono
// WAV, which `needsConversion` accepts as it is when the name ends in ".wav".
struct AudioPlan {
    int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    int rate = 44100;
    int channels = 1;
    std::int64_t frames = 0;
    double frequency = 220;
    double decay = 8;   // per second; 0 holds the level
    double period = 0;  // seconds between retriggered hits; 0 for one hit
    double vibrato = 0; // relative depth of a slow pitch sweep
    std::uint64_t seed = 0;
};

// `writeBytes` puts down `head` whole and then pads with seeded random bytes up to `size`. A head
// longer than `size` is not cut.
struct BytesPlan {
    std::string head;
    std::size_t size = 0;
    std::uint64_t seed = 0;
};

// The target must already be on disk when this plan is carried out, so it cannot share a
// `writeAll` call with the plan that creates the target.
struct LinkPlan {
    fs::path target;
};

struct FilePlan {
    fs::path path;
    std::variant<AudioPlan, BytesPlan, LinkPlan> content;
};

// Gives each role in `allChannelRoles` an explicit zero, so a role without samples is an entry of
// 0 and not a missing key.
ScanExpectation emptyExpectation() {
    ScanExpectation expectation;
    for (ChannelRole role : allChannelRoles) {
        expectation.counts[role] = 0;
    }
    return expectation;
}

// A WAV passes unconverted at 44100 Hz in 16 or 24 bits; the channel count plays no part. A 24-bit
// loop at 44100 Hz passes, while the same loop at 48000 Hz needs conversion. The extension is
// compared exactly, so ".WAV" would count as needing it.
bool needsConversion(const AudioPlan& plan, const fs::path& file) {
    int subtype = plan.format & SF_FORMAT_SUBMASK;
    bool deviceDepth = subtype == SF_FORMAT_PCM_16 || subtype == SF_FORMAT_PCM_24;
    return file.extension() != ".wav" || (plan.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV ||
           plan.rate != 44100 || !deviceDepth;
}

// Accepts only a plan that holds audio: `std::get` throws for bytes or a link. The file's final
// path must be set, because its extension decides part of the answer.
void countSample(ScanExpectation& expected, ChannelRole role, const FilePlan& file) {
    expected.counts[role] += 1;
    if (needsConversion(std::get<AudioPlan>(file.content), file.path)) {
        expected.requiringConversion += 1;
    }
}

struct DrumRole {
    ChannelRole role;
    const char* folder;
    const char* stem;
    int count;
    double frequency;
    double decay;
};

// The counts add up to 800, and `planDrums` derives its format shares from that sum, so changing
// one count moves the formats and sounds of the files too.
constexpr DrumRole drumRoles[] = {
    {ChannelRole::kick, "Kicks", "Kick", 140, 55, 6},
    {ChannelRole::snare, "Snares", "Snare", 140, 190, 9},
    {ChannelRole::clap, "Claps", "Clap", 110, 900, 12},
    {ChannelRole::closedHat, "Closed Hats", "Closed Hat", 140, 6000, 30},
    {ChannelRole::openHat, "Open Hats", "Open Hat", 110, 5000, 5},
    {ChannelRole::perc, "Percussion", "Perc", 160, 400, 7},
};

enum class DrumFormat { deviceReady, wav48k24, aiff, flac, mp3 };

// Entry i of `mixed` and entry i of `deviceReady` come from the same draws: same role, number,
// pitch, seed and length in seconds.
struct DrumPlans {
    std::vector<FilePlan> mixed;
    std::vector<FilePlan> deviceReady;
    ScanExpectation mixedExpected = emptyExpectation();
    ScanExpectation readyExpected = emptyExpectation();
    std::vector<ChannelRole> roles; // of each file, in plan order
};

// Pads with zeros to at least `width` digits: "Kick" and 7 give "Kick 007". A longer number is
// kept whole, so 1000 gives "Kick 1000".
std::string numbered(const std::string& stem, int number, int width = 3) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%0*d", width, number);
    return stem + " " + digits;
}

// Only builds plans and touches no file. One generator serves both the shuffle and the sounds, so
// an added, removed or reordered draw changes everything drawn after it.
DrumPlans planDrums(const fs::path& mixedRoot, const fs::path& readyRoot) {
    int total = 0;
    for (const DrumRole& role : drumRoles) {
        total += role.count;
    }
    // Half device-ready, a quarter 48 kHz 24-bit stereo WAV, the rest AIFF, FLAC and MP3.
    std::vector<DrumFormat> formats;
    // With 800 files, 0 to 399 are device-ready, 400 to 599 are 48 kHz WAV, and 600 to 799 rotate
    // through the other three: 67 AIFF, 67 FLAC and 66 MP3.
    for (int i = 0; i < total; ++i) {
        if (i < total / 2) {
            formats.push_back(DrumFormat::deviceReady);
        } else if (i < total * 3 / 4) {
            formats.push_back(DrumFormat::wav48k24);
        } else {
            constexpr DrumFormat others[] = {DrumFormat::aiff, DrumFormat::flac, DrumFormat::mp3};
            formats.push_back(others[i % 3]);
        }
    }
    Random random(librarySeed);
    // A Fisher-Yates shuffle. Without it the first roles in the table would be entirely
    // device-ready and the last ones would hold the other formats. The list must not be empty, or
    // the starting index would wrap around.
    for (std::size_t i = formats.size() - 1; i > 0; --i) {
        std::swap(formats[i], formats[random.below(i + 1)]);
    }

    DrumPlans plans;
    std::size_t index = 0;
    for (const DrumRole& role : drumRoles) {
        // `index` carries on across roles while `number` starts again at 1, so each file takes its
        // own entry of the shuffled formats.
        for (int number = 1; number <= role.count; ++number, ++index) {
            const DrumFormat format = formats[index];
            // Between 0.3 and 1.5 seconds. Kept as a time and not as frames because the two
            // versions of the file may differ in sample rate.
            const double seconds = 0.3 + 1.2 * random.unit();
            AudioPlan audio;
            // Spreads the pitch by up to 20 percent either way: a kick at 55 Hz lands between 44
            // and 66 Hz.
            audio.frequency = role.frequency * (0.8 + 0.4 * random.unit());
            audio.decay = role.decay;
            audio.seed = random.next();
            // This choice lasts only for device-ready files, which therefore come in mono and
            // stereo; the other formats set two channels below.
            audio.channels = index % 4 == 0 ? 2 : 1;
            std::string extension = ".wav";
            switch (format) {
            case DrumFormat::deviceReady:
                break;
            case DrumFormat::wav48k24:
                audio.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
                audio.rate = 48000;
                audio.channels = 2;
                break;
            case DrumFormat::aiff:
                audio.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
                audio.channels = 2;
                extension = ".aif";
                break;
            case DrumFormat::flac:
                audio.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
                audio.rate = 48000;
                audio.channels = 2;
                extension = ".flac";
                break;
            case DrumFormat::mp3:
                audio.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
                audio.channels = 2;
                extension = ".mp3";
                break;
            }
            // Has to follow the switch, which may have changed the rate: one second is 44100
            // frames in one format and 48000 in another.
            audio.frames = std::llround(seconds * audio.rate);
            const fs::path relative = fs::path(role.folder) / (numbered(role.stem, number) + extension);
            plans.mixed.push_back({mixedRoot / relative, audio});
            countSample(plans.mixedExpected, role.role, plans.mixed.back());

            // Copies pitch, decay, seed and channel count, then replaces the format, the rate and
            // the frame count that depends on it. A stereo MP3 thus gets a stereo WAV as its
            // counterpart.
            AudioPlan ready = audio;
            ready.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
            ready.rate = 44100;
            ready.frames = std::llround(seconds * ready.rate);
            const fs::path readyRelative = fs::path(role.folder) / (numbered(role.stem, number) + ".wav");
            plans.deviceReady.push_back({readyRoot / readyRelative, ready});
            // None of these files needs conversion, so the count stays 0 here, while the mixed set
            // reaches 400: its half that is not device-ready.
            countSample(plans.readyExpected, role.role, plans.deviceReady.back());
            plans.roles.push_back(role.role);
        }
    }
    return plans;
}

// Adds to `expected`, which the caller has filled with zeros. The 60 even-numbered loops at 48000
// Hz are the ones that need conversion.
std::vector<FilePlan> planLoops(const fs::path& root, ScanExpectation& expected) {
    std::vector<FilePlan> files;
    // A separate stream from the drums, so a change in the drum plan leaves the loops as they
    // were.
    Random random(librarySeed ^ 0x4C6F6F7073);
    for (int number = 1; number <= 120; ++number) {
        AudioPlan audio;
        audio.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        audio.rate = number % 2 == 0 ? 48000 : 44100;
        audio.channels = 2;
        audio.frames = std::llround((2.0 + 6.0 * random.unit()) * audio.rate);
        audio.frequency = 80 + 300 * random.unit();
        audio.decay = 10;
        // A draw of 0.5 gives 120 BPM, which makes 60 / 120 / 2 = 0.25 seconds between hits.
        audio.period = 60.0 / (90 + 60 * random.unit()) / 2; // eighth notes at 90 to 150 BPM
        audio.seed = random.next();
        // Deals the loops out in turn: 1, 5 and 9 go to "Set 1", 2, 6 and 10 to "Set 2". As even
        // numbers are 48000 Hz, sets 2 and 4 hold only that rate.
        const fs::path relative =
            fs::path("Set " + std::to_string((number - 1) % 4 + 1)) / (numbered("Loop", number) + ".wav");
        files.push_back({root / relative, audio});
        countSample(expected, ChannelRole::loop, files.back());
    }
    return files;
}

// Ten top folders, twice over, each with 24 subfolders: 500 folders of 40 files each.
// Role folders keep their 30 WAVs; "Misc" leaves the role to file names; "Crash" is skipped.
std::vector<FilePlan> planLargeTree(const fs::path& root, ScanExpectation& expected) {
    // Three cases: a role means its WAVs count for that role, no role means the file name decides,
    // and `ignored` means the WAVs are not counted at all.
    struct TopFolder {
        const char* name;
        std::optional<ChannelRole> role;
        bool ignored;
    };
    const TopFolder kinds[] = {
        {"Kicks", ChannelRole::kick, false},
        {"Snares", ChannelRole::snare, false},
        {"Claps", ChannelRole::clap, false},
        {"Closed Hats", ChannelRole::closedHat, false},
        {"Open Hats", ChannelRole::openHat, false},
        {"Percussion", ChannelRole::perc, false},
        {"Toms", ChannelRole::perc, false},
        {"Bass Drums", ChannelRole::kick, false},
        {"Misc", std::nullopt, false},
        {"Crash", std::nullopt, true},
    };
    std::vector<FilePlan> files;
    Random random(librarySeed ^ 0x5472656573);
    for (const char* series : {"A", "B"}) {
        for (const TopFolder& kind : kinds) {
            const fs::path top = root / (std::string(kind.name) + " " + series);
            if (kind.ignored) {
                // Counted once for the top folder and not for its subfolders, so both series
                // together give 2.
                expected.ignoredFolders += 1;
            }
            // Step 0 stands for the top folder itself, which gets the same 40 files as its 24
            // subfolders.
            for (int sub = 0; sub <= 24; ++sub) {
                const fs::path folder = sub == 0 ? top : top / numbered("Take", sub, 2);
                for (int number = 1; number <= 30; ++number) {
                    // True only in "Misc", where files 1 to 15 are named "Tom" and count as
                    // percussion. Files 16 to 30 are named "Hit", which gives no role, so they are
                    // expected among the ignored files.
                    const bool namedTom = !kind.role && !kind.ignored && number <= 15;
                    AudioPlan audio;
                    // Six of the 30 WAVs in a folder need conversion. Over the counted files that
                    // makes 2,400 in role folders and 150 among the toms, 2,550 in total.
                    if (number % 5 == 0) {
                        audio.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
                        audio.rate = 48000;
                        audio.channels = 2;
                    }
                    audio.frames = 64 + static_cast<std::int64_t>(random.below(400));
                    audio.frequency = 100 + 2000 * random.unit();
                    audio.seed = random.next();
                    files.push_back({folder / (numbered(namedTom ? "Tom" : "Hit", number) + ".wav"), audio});
                    if (kind.role) {
                        countSample(expected, *kind.role, files.back());
                    } else if (namedTom) {
                        countSample(expected, ChannelRole::perc, files.back());
                    } else if (!kind.ignored) {
                        expected.ignoredFiles += 1; // unclassified
                    }
                }
                for (int number = 1; number <= 4; ++number) {
                    std::string text = "Take notes " + std::to_string(number) + ": room mic, no gate.\n";
                    // Braces evaluate from left to right, so the size is drawn before the seed
                    // whatever the compiler. Function arguments in parentheses would not promise
                    // that order.
                    files.push_back({folder / numbered("notes", number, 2).append(".txt"),
                                     BytesPlan{text, 120 + random.below(200), random.next()}});
                }
                for (int number = 1; number <= 2; ++number) {
                    files.push_back({folder / numbered("Hit", number).append(".asd"),
                                     BytesPlan{"Ableton sidecar", 400, random.next()}});
                    // The length is given because the first byte is zero, which would otherwise
                    // end the string at once and leave it empty.
                    files.push_back({folder / ("._" + numbered("Hit", number) + ".wav"),
                                     BytesPlan{std::string("\0\5\26\7", 4), 82, random.next()}});
                    files.push_back({folder / numbered("cover", number, 2).append(".png"),
                                     BytesPlan{"\x89PNG\r\n\x1a\n", 300 + random.below(300), random.next()}});
                }
                // Hidden and sidecar files are listed wherever they are; text and images are
                // unsupported audio in a role folder and unclassified elsewhere.
                expected.ignoredFiles += 4;
                if (!kind.ignored) {
                    expected.ignoredFiles += 6;
                }
            }
        }
    }
    return files;
}

// Builds the sound block by block, so memory use does not grow with length. Phase and noise carry
// over from block to block, which keeps the seams inaudible.
void writeAudio(const fs::path& file, const AudioPlan& plan) {
    SF_INFO info{};
    info.samplerate = plan.rate;
    info.channels = plan.channels;
    info.format = plan.format;
    SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
    if (out == nullptr) {
        throw std::runtime_error("Unable to create " + file.string() + ": " + sf_strerror(nullptr));
    }
    constexpr std::int64_t block = 65536;
    std::vector<float> buffer(static_cast<std::size_t>(block * plan.channels));
    Random noise(plan.seed);
    double phase = 0;
    const double rate = plan.rate;
    for (std::int64_t start = 0; start < plan.frames; start += block) {
        const std::int64_t count = std::min(block, plan.frames - start);
        for (std::int64_t frame = 0; frame < count; ++frame) {
            // Measured from the start of the file and not of the block, or the envelope would
            // start again every 65536 frames.
            const double t = static_cast<double>(start + frame) / rate;
            // Starts the decay again at each hit, while the tone's phase runs on.
            const double local = plan.period > 0 ? std::fmod(t, plan.period) : t;
            const double envelope = plan.decay > 0 ? std::exp(-plan.decay * local) : 1.0;
            // The sweep takes ten seconds: at 110 Hz with a `vibrato` of 0.5 the pitch moves
            // between 55 and 165 Hz.
            const double frequency =
                plan.frequency * (1 + plan.vibrato * std::sin(2 * std::numbers::pi * 0.1 * t));
            // Adds up the phase step by step, because multiplying a changing frequency by the time
            // would make the tone jump. Wrapping at a full turn keeps the value small and precise.
            phase = std::fmod(phase + 2 * std::numbers::pi * frequency / rate, 2 * std::numbers::pi);
            // Drawn once per frame and shared by the channels; only the tone's small phase offset
            // makes left and right differ.
            const double hiss = 2 * noise.unit() - 1;
            for (int channel = 0; channel < plan.channels; ++channel) {
                const double tone = std::sin(phase + 0.3 * channel);
                // The weights add up to 1 and the envelope never exceeds 1, so the level stays
                // within 0.7 and cannot clip.
                buffer[static_cast<std::size_t>(frame * plan.channels + channel)] =
                    static_cast<float>(0.7 * envelope * (0.75 * tone + 0.25 * hiss));
            }
        }
        if (sf_writef_float(out, buffer.data(), count) != count) {
            // The message is copied first, because the handle must not be used after `sf_close`.
            std::string error = sf_strerror(out);
            sf_close(out);
            throw std::runtime_error("Unable to write " + file.string() + ": " + error);
        }
    }
    // Closing can still write data and complete the header, so a file counts as written only once
    // this succeeds.
    if (sf_close(out) != 0) {
        throw std::runtime_error("Unable to finish " + file.string());
    }
}

void writeBytes(const fs::path& file, const BytesPlan& plan) {
    std::string bytes = plan.head;
    Random random(plan.seed);
    while (bytes.size() < plan.size) {
        bytes.push_back(static_cast<char>(random.next() & 0xFF));
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("Unable to write " + file.string());
    }
}

// Workers call this at the same time. Creating a folder that already exists is no error, so plans
// may share a parent.
void writeFile(const FilePlan& file) {
    fs::create_directories(file.path.parent_path());
    if (const auto* audio = std::get_if<AudioPlan>(&file.content)) {
        writeAudio(file.path, *audio);
    } else if (const auto* bytes = std::get_if<BytesPlan>(&file.content)) {
        writeBytes(file.path, *bytes);
    } else {
        const auto& link = std::get<LinkPlan>(file.content);
        std::error_code error;
        // A link saves space and time. Where it cannot be made, such as on a file system without
        // hard links, the content is copied, and a failure of the copy throws.
        fs::create_hard_link(link.target, file.path, error);
        if (error) {
            fs::copy_file(link.target, file.path);
        }
    }
}

// Each file depends only on its own plan, so the order of writing changes no byte.
void writeAll(const std::vector<FilePlan>& files) {
    // Shared by the workers: each takes the next index in one atomic step, so no file is written
    // twice and a thread with a slow file holds up no other.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::string failure;
    std::mutex failureLock;
    auto worker = [&] {
        // After a failure the workers finish the file in hand and take no more, so some files may
        // be left unwritten.
        for (std::size_t i = next++; i < files.size() && !failed; i = next++) {
            try {
                writeFile(files[i]);
            } catch (const std::exception& error) {
                std::lock_guard lock(failureLock);
                // Only the first failure stores its message; later ones find the flag already set.
                if (!failed.exchange(true)) {
                    failure = error.what();
                }
            }
        }
    };
    // `hardware_concurrency` may return 0 when the count is unknown, which the lower bound turns
    // into one thread.
    const unsigned threads = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
    // Declared after the state the workers refer to, so if starting a thread throws, the pool is
    // destroyed, and its threads joined, before that state goes.
    std::vector<std::jthread> pool;
    for (unsigned i = 0; i < threads; ++i) {
        pool.emplace_back(worker);
    }
    // Destroying a `jthread` joins it. Only after this is it certain that no worker is still
    // writing or setting `failure`.
    pool.clear();
    if (failed) {
        throw std::runtime_error(failure);
    }
}

} // namespace

// Plans are built on every call, even when the files are reused, because the expected scan results
// come from them. `folder` must belong to the benchmark alone: without the ready marker its whole
// content is deleted.
SampleLibraries prepareSampleLibraries(const fs::path& folder) {
    SampleLibraries libraries;
    // The empty braces are filled in below from the drum plans; the libraries given
    // `emptyExpectation` are counted up from zero or keep their zeros.
    libraries.drums = {folder / "Drums", GenerationMode::drums, {}};
    libraries.deviceReady = {folder / "DrumsReady", GenerationMode::drums, {}};
    libraries.loops = {folder / "Loops", GenerationMode::loops, emptyExpectation()};
    libraries.largeTree = {folder / "LargeTree", GenerationMode::drums, emptyExpectation()};
    libraries.longer = {folder / "Long", GenerationMode::drums, {}};
    libraries.unnamed = {folder / "Unnamed", GenerationMode::drums, emptyExpectation()};

    DrumPlans drums = planDrums(libraries.drums.folder, libraries.deviceReady.folder);
    libraries.drums.expected = drums.mixedExpected;
    libraries.deviceReady.expected = drums.readyExpected;
    std::vector<FilePlan> loops = planLoops(libraries.loops.folder, libraries.loops.expected);
    std::vector<FilePlan> largeTree = planLargeTree(libraries.largeTree.folder, libraries.largeTree.expected);

    std::vector<FilePlan> longer;
    for (const FilePlan& file : drums.mixed) {
        // Keeps the path below the Drums folder, so role folders and names stay the same and the
        // scan result of Drums carries over.
        longer.push_back(
            {libraries.longer.folder / fs::relative(file.path, libraries.drums.folder), LinkPlan{file.path}});
    }
    AudioPlan longTake;
    longTake.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    longTake.rate = 48000;
    longTake.channels = 2;
    // Ten minutes, or 28,800,000 frames; in 24-bit stereo that is about 173 MB of samples.
    longTake.frames = 10LL * 60 * 48000;
    longTake.frequency = 110;
    longTake.decay = 0;
    longTake.vibrato = 0.5;
    longTake.seed = librarySeed ^ 0x4C6F6E67;
    libraries.longSource = libraries.longer.folder / "Kicks" / "Long Take.wav";
    // Must stay the last entry: the count below, the copy into `first` and the later `pop_back`
    // all reach it through the end of the list.
    longer.push_back({libraries.longSource, longTake});
    libraries.longer.expected = drums.mixedExpected;
    // Adds one kick that needs conversion to the Drums figures: 141 kicks and 401 conversions.
    countSample(libraries.longer.expected, ChannelRole::kick, longer.back());

    const fs::path marker = folder / readyMarker;
    if (!fs::exists(marker)) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        // The long take is the slowest file, so it goes first.
        std::vector<FilePlan> first{longer.back()};
        first.insert(first.end(), drums.mixed.begin(), drums.mixed.end());
        first.insert(first.end(), drums.deviceReady.begin(), drums.deviceReady.end());
        first.insert(first.end(), loops.begin(), loops.end());
        first.insert(first.end(), largeTree.begin(), largeTree.end());
        writeAll(first);
        // The long take is already written, so only links remain for the second pass.
        longer.pop_back();
        writeAll(longer); // links to the Drums files, which exist now
        // Written last, since `writeAll` throws on failure. An interrupted run therefore leaves no
        // marker, and the next one starts afresh.
        std::ofstream(marker) << "Synthetic sample libraries, seed " << librarySeed << "\n";
        libraries.written = true;
    }

    // Two of every five one-shots, every role and format among them, named as sample sites do.
    std::vector<FilePlan> unnamed;
    for (std::size_t i = 0; i < drums.mixed.size(); ++i) {
        if (i % 5 < 2) {
            const fs::path& source = drums.mixed[i].path;
            // Numbered by the links made so far and not by the source: sources 0, 1 and 5 become
            // "take 0001", "take 0002" and "take 0003", with their own extensions.
            const std::string name = numbered("take", static_cast<int>(unnamed.size()) + 1, 4);
            unnamed.push_back(
                {libraries.unnamed.folder / (name + source.extension().string()), LinkPlan{source}});
        }
    }
    // The names give no role and there is no role folder, so the 320 files are expected as ignored
    // and the role counts stay 0.
    libraries.unnamed.expected.ignoredFiles = static_cast<std::int64_t>(unnamed.size());
    if (libraries.written || !fs::exists(folder / unnamedMarker)) {
        // Clears what an interrupted run may have left, because neither the link nor the copy
        // replaces an existing file.
        fs::remove_all(libraries.unnamed.folder);
        writeAll(unnamed);
        std::ofstream(folder / unnamedMarker) << "Links to " << unnamed.size() << " of the Drums one-shots\n";
    }
    // Read from disk, so it also holds when the libraries are reused; it throws if the long take
    // is gone although the marker is there.
    libraries.longSourceBytes = fs::file_size(libraries.longSource);
    return libraries;
}

} // namespace kelpforge::bench

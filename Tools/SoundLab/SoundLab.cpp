// SPDX-License-Identifier: GPL-3.0-or-later
// kelpforge-soundlab: the fitting data and the evaluation of the sound classifier.
//
//   kelpforge-soundlab features [--augment N] LIST OUT.csv
//       one row of SoundFeatures per file of LIST (and N altered copies of each)
//   kelpforge-soundlab synthesize [--per-class N] DIR LIST
//       writes N synthetic drum voices of every class as WAVs into DIR, listed in LIST
//   kelpforge-soundlab evaluate [--model FILE] [--json OUT] LIST
//       classifies every file of LIST by its sound alone and prints precision, coverage and
//       the confusion table
//
// LIST has one file a line: the labelled class, a tab, a group name (files of one group are
// velocity layers of one instrument and are kept together), a tab, the path.

#include "KelpforgeCore/Library/SoundClassifier.hpp"
#include "KelpforgeCore/Library/SoundFeatures.hpp"
#include "KelpforgeCore/ParallelFor.hpp"

#include <CLI/CLI.hpp>
#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kelpforge;

// One parsed line of a list. Only features() reads the group, passing it unchanged into the CSV;
// evaluate() scores each file by itself.
struct LabelledFile {
    SoundClass label = SoundClass::other;
    std::string group;
    std::filesystem::path path;
};

// Reads the whole list before any audio is touched, so one malformed line or unknown class stops
// the command by exception instead of yielding a partial result. Empty lines and lines starting
// with '#' are skipped. File order is kept, and callers rely on the index into this vector to
// match results to files.
std::vector<LabelledFile> readList(const std::filesystem::path& list) {
    std::ifstream in(list);
    if (!in) {
        throw std::runtime_error("cannot read " + list.string());
    }
    std::vector<LabelledFile> files;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.starts_with('#')) {
            continue;
        }
        const std::size_t first = line.find('\t');
        // When there is no first tab, first is npos and first + 1 wraps round to 0. The second
        // search then simply scans the line again and finds nothing, and the check below rejects
        // the line before any substr uses these positions.
        const std::size_t second = line.find('\t', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            throw std::runtime_error("not label<TAB>group<TAB>path: " + line);
        }
        const auto label = soundClassFromStoredName(line.substr(0, first));
        if (!label) {
            throw std::runtime_error("no such class: " + line.substr(0, first));
        }
        // Everything after the second tab is the path, so a path may itself contain tabs. For
        // "kick<TAB>setA<TAB>a/b.wav" the group is "setA" and the path "a/b.wav".
        files.push_back({*label, line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    }
    return files;
}

// Changes the number of samples by ratio, output over input: 1000 samples at 0.5 become about 500.
// The result is meant to be played at the old rate, which is what turns the change of length into
// a change of pitch.
std::vector<float> resampled(const std::vector<float>& x, double ratio) {
    // The 16 extra samples leave room for rounding in the resampler; the real count comes back in
    // produced and the buffer is cut to it afterwards.
    std::vector<float> out(static_cast<std::size_t>(std::ceil(static_cast<double>(x.size()) * ratio)) + 16);
    std::size_t produced = 0;
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    io.flags |= SOXR_NO_DITHER;
    // soxr returns a null pointer on success and an error text otherwise. On failure the input is
    // handed back unchanged, so the caller loses the pitch shift but still has a usable signal.
    if (soxr_oneshot(1.0, ratio, 1, x.data(), x.size(), nullptr, out.data(), out.size(), &produced, &io,
                     &quality, &runtime) != nullptr) {
        return x;
    }
    out.resize(produced);
    return out;
}

// Makes one altered copy of a clip. Every choice is drawn from the caller's generator, so
// successive calls with the same generator give different copies, and adding, removing or
// reordering a draw changes everything that follows it. The noise floor comes after the room so
// that it is measured against the final peak, and trimming comes last so that it cuts the tail and
// hiss too.
SoundClip augmented(const SoundClip& clip, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<float> x = clip.samples;
    // Pitch (and length, as a sampler would), up to 3 semitones either way.
    const double semitones = (unit(rng) * 2 - 1) * 3;
    // Raising the pitch shortens the clip, hence the minus sign: +3 semitones gives a ratio of
    // 2^(-0.25), about 0.84, and -3 gives about 1.19.
    x = resampled(x, std::pow(2.0, -semitones / 12.0));
    // Tilt: a first-order split at 1 kHz, highs raised or lowered by up to 6 dB against the lows.
    const double tilt = std::pow(10.0, (unit(rng) * 2 - 1) * 6 / 20);
    const double pole = std::exp(-2 * std::numbers::pi * 1000 / SoundClip::analysisRate);
    double low = 0;
    for (float& sample : x) {
        // low is a one-pole low-pass of the signal and sample - low is the remainder. The two add
        // up to the input exactly, so a tilt of 1 would change nothing, while the extremes scale
        // the highs by about 0.5 or 2.
        low = (1 - pole) * sample + pole * low;
        sample = static_cast<float>(low + tilt * (sample - low));
    }
    // Room: a short decaying noise tail mixed in, some of the time.
    if (unit(rng) < 0.5) {
        const double rt60 = 0.15 + unit(rng) * 0.6;
        const double wet = 0.05 + unit(rng) * 0.25;
        const auto length = static_cast<std::size_t>(rt60 * SoundClip::analysisRate);
        std::normal_distribution<double> noise(0.0, 1.0);
        std::vector<double> response(length);
        double energy = 0;
        for (std::size_t i = 0; i < length; ++i) {
            // The exponent runs from 0 to almost -3 over the response, so the noise envelope falls
            // to a thousandth of its starting amplitude, which is the 60 dB that defines rt60.
            response[i] =
                noise(rng) * std::pow(10.0, -3.0 * static_cast<double>(i) / static_cast<double>(length));
            energy += response[i] * response[i];
        }
        // Dividing by the root of the energy makes the level of the tail depend on wet alone, not
        // on its length or on the noise drawn.
        const double norm = wet / std::sqrt(energy);
        // Sparse taps keep the convolution cheap and still smear the tail.
        std::vector<float> out(x.size() + length, 0.0f);
        for (std::size_t i = 0; i < x.size(); ++i) {
            out[i] += x[i];
        }
        for (std::size_t tap = 0; tap < length; tap += 7) {
            // Using one tap in seven keeps roughly a seventh of the response's energy; a gain of
            // sqrt(7) on each tap makes up for that.
            const double gain = response[tap] * norm * std::sqrt(7.0);
            for (std::size_t i = 0; i < x.size(); ++i) {
                out[i + tap] += static_cast<float>(gain * x[i]);
            }
        }
        x = std::move(out);
    }
    // Noise floor between -70 and -45 dB below the peak.
    double peak = 0;
    for (float sample : x) {
        peak = std::max(peak, static_cast<double>(std::fabs(sample)));
    }
    // The level is the standard deviation of the noise relative to the peak: 45 dB down is about
    // 0.0056 of it, 70 dB down about 0.0003.
    std::normal_distribution<double> hiss(0.0, peak * std::pow(10.0, -(45 + unit(rng) * 25) / 20));
    for (float& sample : x) {
        sample = static_cast<float>(sample + hiss(rng));
    }
    // Some libraries trim their one-shots short.
    if (unit(rng) < 0.3) {
        // Keeps between 0.1 and 0.7 seconds. A clip that is already no longer than that is left
        // alone.
        const auto keep = static_cast<std::size_t>((0.1 + unit(rng) * 0.6) * SoundClip::analysisRate);
        if (keep < x.size()) {
            // The fade lies inside the kept part and runs from full gain to nearly zero, so the
            // cut does not end in a click that would show up as high frequencies. Limiting it to
            // keep stops keep - fade from going below zero.
            const std::size_t fade = std::min<std::size_t>(keep, 441);
            for (std::size_t i = 0; i < fade; ++i) {
                x[keep - fade + i] *=
                    static_cast<float>(1.0 - static_cast<double>(i) / static_cast<double>(fade));
            }
            x.resize(keep);
        }
    }
    // Lowering the pitch and adding the room both lengthen the clip, so it is cut back to the
    // opening length before it is described.
    const auto limit = static_cast<std::size_t>(SoundClip::openingSeconds * SoundClip::analysisRate);
    if (x.size() > limit) {
        x.resize(limit);
    }
    return SoundClip{std::move(x)};
}

// Works in two passes: the features are computed in parallel into one slot per file, then written
// by a single thread in list order. The CSV therefore does not depend on which worker finished
// first. A file that cannot be decoded is reported, leaves its slot empty and gets no row, without
// failing the command.
int features(const std::filesystem::path& listFile, const std::filesystem::path& outFile, int augment) {
    const std::vector<LabelledFile> files = readList(listFile);
    std::vector<std::vector<std::pair<int, SoundFeatures>>> rows(files.size());
    parallelFor(files.size(), 0, {}, [&](std::size_t i) {
        const auto clip = SoundClip::decodeOpening(files[i].path);
        if (!clip) {
            std::cerr << "unreadable: " << files[i].path << "\n";
            return;
        }
        // Variant 0 is the unaltered file; the altered copies count from 1. With an augment of 0
        // this is the only row.
        rows[i].emplace_back(0, SoundFeatures::describe(*clip));
        // The generator is seeded by the file's position, not shared between workers, so the
        // copies do not depend on thread timing. Raising the number of copies keeps the earlier
        // ones, but inserting a line in the list changes the copies of every file after it.
        std::mt19937_64 rng(0x5eed0000u + i);
        for (int variant = 1; variant <= augment; ++variant) {
            rows[i].emplace_back(variant, SoundFeatures::describe(augmented(*clip, rng)));
        }
    });
    std::ofstream out(outFile);
    out << "label,group,variant,silent";
    for (std::string_view name : SoundFeatures::names()) {
        out << ',' << name;
    }
    out << '\n';
    char number[32];
    for (std::size_t i = 0; i < files.size(); ++i) {
        for (const auto& [variant, described] : rows[i]) {
            out << storedName(files[i].label) << ',' << files[i].group << ',' << variant << ','
                << (described.silent ? 1 : 0);
            for (float value : described.values) {
                // Nine significant digits are enough to read the same float back.
                std::snprintf(number, sizeof number, "%.9g", static_cast<double>(value));
                out << ',' << number;
            }
            out << '\n';
        }
    }
    return out ? 0 : 1;
}

// Synthesizes one voice at a time from its own generator. make() picks the length and hands a
// zeroed buffer to one of the private recipes, which fill it in place and draw their parameters as
// they go. The seed and the order of the draws together decide the sound, so even a
// harmless-looking reordering of uniform() calls gives different samples for the same seed.
class Voice {
public:
    explicit Voice(std::uint64_t seed) : rng_(seed) {}

    double uniform(double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(rng_);
    }
    double noise() { return std::uniform_real_distribution<double>(-1.0, 1.0)(rng_); }

    std::vector<float> make(SoundClass soundClass) {
        // Cymbals get a fixed two seconds because their decay constant can be as long as that; the
        // other classes are cut between 0.3 and 1.2 seconds, whatever their decay.
        const double length = soundClass == SoundClass::cymbal ? 2.0 : uniform(0.3, 1.2);
        std::vector<double> x(static_cast<std::size_t>(length * rate));
        switch (soundClass) {
        case SoundClass::kick:
            kick(x);
            break;
        case SoundClass::snare:
            snare(x);
            break;
        case SoundClass::closedHat:
            // Closed hats, open hats and cymbals share one recipe and differ only in decay and
            // clip length. The decay ranges do not overlap: at most 0.07 s here, 0.18 to 0.6 s for
            // open hats, from 0.7 s for cymbals.
            hat(x, uniform(0.015, 0.07));
            break;
        case SoundClass::openHat:
            hat(x, uniform(0.18, 0.6));
            break;
        case SoundClass::clap:
            clap(x);
            break;
        case SoundClass::perc:
            perc(x);
            break;
        case SoundClass::cymbal:
            hat(x, uniform(0.7, 2.0));
            break;
        case SoundClass::other:
            tone(x);
            break;
        }
        if (uniform(0, 1) < 0.3) {
            const double drive = uniform(1.5, 6);
            for (double& v : x) {
                // Saturates about three voices in ten. Dividing by tanh(drive) keeps an input of 1
                // at 1 while quieter parts are lifted: with a drive of 3, 0.5 becomes about 0.91.
                v = std::tanh(drive * v) / std::tanh(drive);
            }
        }
        std::vector<float> out(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            out[i] = static_cast<float>(0.8 * x[i]);
        }
        return out;
    }

private:
    static constexpr double rate = SoundClip::analysisRate;
    static double t(std::size_t i) { return static_cast<double>(i) / rate; }

    // A sine whose pitch falls exponentially from start to end, plus a noise click that dies away
    // within a few milliseconds. With start 200, end 50 and sweep 0.02, the pitch is 200 Hz at
    // first and about 105 Hz after 20 ms.
    void kick(std::vector<double>& x) {
        const double start = uniform(90, 400);
        const double end = uniform(35, 75);
        const double sweep = uniform(0.004, 0.06);
        const double decay = uniform(0.08, 0.6);
        const double click = uniform(0, 0.5);
        double phase = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double f = end + (start - end) * std::exp(-t(i) / sweep);
            // The phase is summed sample by sample because the frequency moves. Computing sin(2 *
            // pi * f * t) from the current f would bend the pitch away from the intended curve.
            phase += 2 * std::numbers::pi * f / rate;
            x[i] = std::sin(phase) * std::exp(-t(i) / decay) + click * noise() * std::exp(-t(i) / 0.002);
        }
    }

    // Blends a decaying sine with decaying high-passed noise, each with its own decay. mix is the
    // share of noise, so at 0.9 the tone keeps only a tenth.
    void snare(std::vector<double>& x) {
        const double f = uniform(150, 280);
        const double toneDecay = uniform(0.02, 0.09);
        const double noiseDecay = uniform(0.06, 0.3);
        const double mix = uniform(0.4, 0.9);
        const double pole = std::exp(-2 * std::numbers::pi * uniform(800, 3000) / rate);
        double low = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double n = noise();
            low = (1 - pole) * n + pole * low;
            // The pitch is constant here, so the phase can come straight from the time. n - low is
            // the noise without its low end, cut somewhere between 800 and 3000 Hz.
            x[i] = (1 - mix) * std::sin(2 * std::numbers::pi * f * t(i)) * std::exp(-t(i) / toneDecay) +
                   mix * (n - low) * std::exp(-t(i) / noiseDecay);
        }
    }

    // Six detuned square waves or plain noise, high-passed: the metal of hats and cymbals.
    void hat(std::vector<double>& x, double decay) {
        const bool metallic = uniform(0, 1) < 0.5;
        std::array<double, 6> f{};
        for (double& value : f) {
            value = uniform(200, 900);
        }
        const double pole = std::exp(-2 * std::numbers::pi * uniform(3000, 9000) / rate);
        double low = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            double s = 0;
            if (metallic) {
                for (double value : f) {
                    s += std::sin(2 * std::numbers::pi * value * t(i)) > 0 ? 1.0 : -1.0;
                }
                // The sum of six values of plus or minus 1 is brought back into the range -1 to 1,
                // matching the noise branch.
                s /= 6;
            } else {
                s = noise();
            }
            low = (1 - pole) * s + pole * low;
            // The last factor ramps up over the first half millisecond, so the voice starts from
            // zero instead of with a jump.
            x[i] = (s - low) * std::exp(-t(i) / decay) * std::min(1.0, t(i) / 0.0005);
        }
    }

    // Several short noise bursts followed by a longer tail, all through one band-pass. Truncating
    // a draw from 3 to 5.99 gives 3, 4 or 5 bursts with nearly equal chance.
    void clap(std::vector<double>& x) {
        const int bursts = static_cast<int>(uniform(3, 5.99));
        const double gap = uniform(0.006, 0.016);
        const double tail = uniform(0.06, 0.3);
        const double center = uniform(900, 2500);
        // Two low-passes in series make the band: poleLow sets its upper edge at twice the center
        // and poleHigh its lower edge at half of it. A center of 1000 Hz leaves roughly 500 to
        // 2000 Hz once b is subtracted from a.
        const double poleLow = std::exp(-2 * std::numbers::pi * center * 2 / rate);
        const double poleHigh = std::exp(-2 * std::numbers::pi * center / 2 / rate);
        double a = 0;
        double b = 0;
        // The final burst is the start of the tail. With 4 bursts and a gap of 0.01 s, last is
        // 0.03: fmod restarts the 3 ms decay at 0, 0.01 and 0.02 s, and the tail takes over at
        // 0.03 s.
        const double last = gap * (bursts - 1);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double n = noise();
            a = (1 - poleLow) * n + poleLow * a;
            b = (1 - poleHigh) * a + poleHigh * b;
            const double band = a - b;
            double envelope = 0;
            if (t(i) < last) {
                envelope = std::exp(-std::fmod(t(i), gap) / 0.003);
            } else {
                envelope = std::exp(-(t(i) - last) / tail);
            }
            x[i] = band * envelope;
        }
    }

    void perc(std::vector<double>& x) {
        // Four kinds of sound share the loop: 0 is a low tone with a falling pitch, 1 a pair of
        // squares, 2 a short high sine, and 3 the same as 2 with a noise click at the start.
        const int kind = static_cast<int>(uniform(0, 3.99));
        const double f = kind == 0 ? uniform(80, 320) : kind == 1 ? uniform(500, 900) : uniform(900, 2800);
        const double decay = kind == 0   ? uniform(0.12, 0.5)
                             : kind == 1 ? uniform(0.06, 0.3)
                                         : uniform(0.01, 0.06);
        const double drop = kind == 0 ? uniform(1.0, 1.4) : 1.0;
        double phase = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            // A drop of 1 makes the bracket 1 and the pitch steady. For kind 0 with f at 100 and a
            // drop of 1.4, the pitch starts at 140 Hz and is near 115 Hz after 30 ms.
            const double fi = f * (1 + (drop - 1) * std::exp(-t(i) / 0.03));
            phase += 2 * std::numbers::pi * fi / rate;
            double s = std::sin(phase);
            if (kind == 1) {
                // A cowbell's two square partials.
                s = 0.5 * ((std::sin(phase) > 0 ? 1 : -1) + (std::sin(phase * 1.48) > 0 ? 1 : -1));
            }
            if (kind == 3) {
                s += 0.6 * noise() * std::exp(-t(i) / 0.003);
            }
            x[i] = s * std::exp(-t(i) / decay);
        }
    }

    // Sustained pitched notes: what a drum folder holds that is no drum.
    void tone(std::vector<double>& x) {
        const double f = uniform(55, 1200);
        const double attack = uniform(0.005, 0.3);
        const int partials = static_cast<int>(uniform(1, 8.99));
        for (std::size_t i = 0; i < x.size(); ++i) {
            double s = 0;
            for (int p = 1; p <= partials; ++p) {
                // Each harmonic is weighted by 1/p, so a single partial is a pure sine and more of
                // them approach a sawtooth.
                s += std::sin(2 * std::numbers::pi * f * p * t(i)) / p;
            }
            // The 1.5 s decay is longer than the longest clip made for this class, so the note is
            // still clearly sounding at the end: at 1.2 s the decay factor is about 0.45.
            x[i] = 0.5 * s * std::min(1.0, t(i) / attack) * std::exp(-t(i) / 1.5);
        }
    }

    std::mt19937_64 rng_;
};

// Writes the voices and a list in the format readList() expects. A file that cannot be opened for
// writing throws, and the WAVs written before it stay on disk.
int synthesize(const std::filesystem::path& folder, const std::filesystem::path& listFile, int perClass) {
    // The folder has to exist before the list is opened, since the list may be placed inside it.
    std::filesystem::create_directories(folder);
    std::ofstream list(listFile);
    for (SoundClass soundClass : allSoundClasses) {
        for (int n = 0; n < perClass; ++n) {
            // The seed depends only on the class value and n, so raising perClass adds voices
            // without changing the earlier ones. Classes are 10007 apart, which keeps their seeds
            // distinct as long as perClass does not exceed that. Renumbering SoundClass changes
            // the voices.
            Voice voice(0x5a17u * 1000003u + static_cast<std::uint64_t>(soundClass) * 10007u +
                        static_cast<std::uint64_t>(n));
            const std::vector<float> samples = voice.make(soundClass);
            const std::filesystem::path file =
                folder / (std::string(storedName(soundClass)) + "-" + std::to_string(n) + ".wav");
            SF_INFO info{};
            info.samplerate = static_cast<int>(SoundClip::analysisRate);
            info.channels = 1;
            info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
            SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
            if (out == nullptr) {
                throw std::runtime_error("cannot write " + file.string());
            }
            sf_writef_float(out, samples.data(), static_cast<sf_count_t>(samples.size()));
            sf_close(out);
            // Every voice gets a group of its own, such as "synth/kick-0", because no two of them
            // are layers of the same instrument.
            list << storedName(soundClass) << "\tsynth/" << storedName(soundClass) << "-" << n << "\t"
                 << file.string() << "\n";
        }
    }
    return list ? 0 : 1;
}

// Classifies in parallel, then tallies on one thread. An empty modelFile selects the built-in
// model and an empty jsonFile skips the JSON. The return value does not reflect the score: a poor
// precision still returns 0.
int evaluate(const std::filesystem::path& listFile, const std::filesystem::path& modelFile,
             const std::filesystem::path& jsonFile) {
    // Declared at function level because classifier below may refer to the object inside it and is
    // used by the workers.
    std::optional<SoundClassifier> custom;
    if (!modelFile.empty()) {
        std::ifstream in(modelFile);
        std::stringstream text;
        text << in.rdbuf();
        custom = SoundClassifier::parse(text.str());
    }
    const SoundClassifier& classifier = custom ? *custom : SoundClassifier::builtIn();
    const std::vector<LabelledFile> files = readList(listFile);
    std::vector<std::optional<SoundVerdict>> verdicts(files.size());
    parallelFor(files.size(), 0, {},
                [&](std::size_t i) { verdicts[i] = classifier.classifyFile(files[i].path); });

    // Rows: the label; columns: where the file went (a role, or left unclassified).
    std::map<SoundClass, std::map<std::string, int>> confusion;
    int placed = 0;
    int correct = 0;
    int drumFiles = 0;
    int drumPlaced = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const SoundClass label = files[i].label;
        const bool isDrum = channelRole(label).has_value();
        drumFiles += isDrum ? 1 : 0;
        const auto& verdict = verdicts[i];
        std::string column = "unclassified";
        // A file counts as unclassified both when there is no verdict at all and when the verdict
        // names no role.
        if (verdict && verdict->role) {
            column = std::string(storedName(*verdict->role));
            ++placed;
            drumPlaced += isDrum ? 1 : 0;
            // A label without a channel role gives an empty optional, which never equals the role
            // found here. Placing a non-drum therefore raises placed but not correct, and lowers
            // precision.
            correct += channelRole(label) == verdict->role ? 1 : 0;
        }
        ++confusion[label][column];
    }
    // Precision is taken over everything placed, coverage over the drum files only. With 8 drums
    // and 2 others, of which 6 drums and 1 other are placed and 5 are right, precision is 5/7 or
    // 71.4% and coverage 6/8 or 75%. Coverage counts wrongly placed drums too.
    const double precision = placed > 0 ? static_cast<double>(correct) / placed : 0;
    const double coverage = drumFiles > 0 ? static_cast<double>(drumPlaced) / drumFiles : 0;
    std::printf("%s: %zu files, %d drum files\n", listFile.filename().c_str(), files.size(), drumFiles);
    if (drumFiles == 0) {
        std::printf("none is a drum: %d placed, each a mistake\n", placed);
    } else {
        std::printf("placed %d, correct %d: precision %.1f%%, coverage %.1f%% (%d of %d drum files placed)\n",
                    placed, correct, 100 * precision, 100 * coverage, drumPlaced, drumFiles);
    }
    // These names have to match the stored names used as keys in the tally; a role whose name is
    // not listed here would be counted but not printed.
    const std::vector<std::string> columns{"kick", "closedHat", "openHat",     "snare",
                                           "clap", "perc",      "unclassified"};
    std::printf("%-10s", "label");
    for (const auto& column : columns) {
        std::printf(" %12s", column.c_str());
    }
    std::printf("\n");
    for (SoundClass label : allSoundClasses) {
        // Tested with contains() because indexing the map would create the row. Classes absent
        // from the list are left out of the table, while the indexing below deliberately yields 0
        // for columns that never occurred.
        if (!confusion.contains(label)) {
            continue;
        }
        std::printf("%-10s", std::string(storedName(label)).c_str());
        for (const auto& column : columns) {
            std::printf(" %12d", confusion[label][column]);
        }
        std::printf("\n");
    }
    if (!jsonFile.empty()) {
        std::ofstream out(jsonFile);
        // Precision and coverage are written as fractions from 0 to 1, unlike the percentages
        // printed above.
        out << "{\"list\":\"" << listFile.filename().string() << "\",\"files\":" << files.size()
            << ",\"drumFiles\":" << drumFiles << ",\"placed\":" << placed << ",\"correct\":" << correct
            << ",\"precision\":" << precision << ",\"coverage\":" << coverage << "}\n";
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Fitting data and evaluation of Kelpforge's sound classifier"};
    // Exactly one subcommand must be given. That lets the subcommands share variables, and lets
    // evaluate be the fall-through case at the end.
    app.require_subcommand(1);
    int augment = 0;
    std::filesystem::path list;
    std::filesystem::path out;
    std::filesystem::path model;
    std::filesystem::path json;
    auto* featuresCommand = app.add_subcommand("features", "Write the features of every listed file");
    featuresCommand->add_option("--augment", augment, "altered copies per file");
    featuresCommand->add_option("LIST", list)->required();
    // out is the CSV file for this command but the target folder for synthesize. Positional
    // arguments are filled in the order they are added, so swapping these calls would swap the
    // command line.
    featuresCommand->add_option("OUT", out)->required();
    int perClass = 60;
    auto* synthesizeCommand = app.add_subcommand("synthesize", "Write synthetic drum voices");
    synthesizeCommand->add_option("--per-class", perClass, "voices of every class");
    synthesizeCommand->add_option("DIR", out)->required();
    synthesizeCommand->add_option("LIST", list)->required();
    auto* evaluateCommand = app.add_subcommand("evaluate", "Classify every listed file by its sound");
    evaluateCommand->add_option("--model", model, "a model file instead of the built-in one");
    evaluateCommand->add_option("--json", json, "also write the figures here");
    evaluateCommand->add_option("LIST", list)->required();
    // On a parse error, and also for --help, this macro prints the message and returns from main.
    CLI11_PARSE(app, argc, argv);
    // Failures such as an unreadable list or an unknown class arrive here as exceptions and become
    // one line on stderr and exit code 1.
    try {
        if (*featuresCommand) {
            return features(list, out, augment);
        }
        if (*synthesizeCommand) {
            return synthesize(out, list, perClass);
        }
        return evaluate(list, model, json);
    } catch (const std::exception& error) {
        std::cerr << "kelpforge-soundlab: " << error.what() << "\n";
        return 1;
    }
}

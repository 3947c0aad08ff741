// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Library/SoundFeatures.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>

namespace kelpforge {
namespace {

// Reduces a clip to the fixed list of numbers that the decision trees test. describe scales the
// clip to a peak of 1, finds the onset on a coarse envelope, and measures times, energy, bursts,
// pitch and spectral shape relative to that onset. Times and frequencies are mostly stored as
// logarithms, which the accessors undo. Slot order, names() and the fitted model must agree; the
// model parser compares names only, so a changed constant or formula alters the inputs of an
// existing model without any error.
constexpr double rate = SoundClip::analysisRate;
// Below this peak (-80 dBFS) a clip counts as silent.
constexpr double silencePeak = 1e-4;
// Keeps log10 of a time finite at 0 and the scale of short times readable.
constexpr double timeFloor = 0.001;
// Stands in for the minus infinity of zero power and equals a power of 1e-12.
constexpr double levelFloorDecibels = -120.0;

// Coarse envelope: 5.8 ms frames every 2.9 ms.
constexpr std::size_t envelopeFrame = 256;
constexpr std::size_t envelopeHop = 128;
// The onset is where the envelope first comes within this of its peak, the end of the attack
// where it first comes within `attackEndDecibels`: the very loudest frame of a steady sound can
// lie anywhere in it.
constexpr double onsetDecibels = 30.0;
constexpr double attackEndDecibels = 3.0;
// Decays are read from an envelope smooth enough that a low tone's cycles do not ripple it,
// with frames centred where the coarse envelope's are.
constexpr std::size_t smoothFrame = 1024;

// Fine envelope of the differenced signal, for the bursts of a clap: low tones ripple little there.
constexpr std::size_t burstFrame = 128;
// Frames overlap fourfold, so a short dip between two bursts is not lost between frame positions.
constexpr std::size_t burstHop = 32;
constexpr double burstSpanSeconds = 0.12;
constexpr double burstRiseDecibels = 4.0;

// The real-input FFT needs an even size and yields size / 2 + 1 bins. At 44100 Hz a bin is about
// 43 Hz wide.
constexpr int spectrumSize = 1024;
constexpr std::size_t spectrumHop = 256;
// Frames are given to a window by where they start, in seconds after the onset.
constexpr std::array<double, spectralWindowCount + 1> windowEdges{0.0, 0.030, 0.120, 0.400};
// Only the inner edges are compared in describeSpectrum; the first and last entries just mark the
// outer limits.
constexpr std::array<double, SoundFeatures::bandCount + 1> bandEdges{0,    60,   120,  250,   500,  1000,
                                                                     2000, 4000, 8000, 16000, 22050};

// Flatness is judged where drums have their noise, not in the empty top octave of band-limited files.
constexpr double flatnessLow = 100.0;
constexpr double flatnessHigh = 16000.0;

// Four times the spectrum size, for finer steps at low pitches: about 10.8 Hz per bin at 44100 Hz.
constexpr int pitchSize = 4096;
constexpr double pitchLow = 30.0;
constexpr double pitchHigh = 1000.0;
constexpr double tonalSpanHigh = 4000.0;
// A pitch frame lasts about 93 ms at 44100 Hz, so the hit frame covers 5 to 98 ms after the onset
// and ends before the body frame starts at 100 ms.
constexpr double pitchHitStart = 0.005;
constexpr double pitchBodyStart = 0.100;

struct FFTConfigDeleter {
    void operator()(kiss_fftr_cfg config) const { kiss_fftr_free(config); }
};
using FFTConfig = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, FFTConfigDeleter>;

FFTConfig makeFFT(int size) {
    // The 0 selects the forward transform; with no buffer passed, the library allocates the
    // config, which the deleter then frees.
    FFTConfig config(kiss_fftr_alloc(size, 0, nullptr, nullptr));
    if (!config) {
        throw std::bad_alloc();
    }
    return config;
}

// Dividing by size rather than size - 1 gives the periodic form: the first sample is 0 and the
// peak of 1 lies at size / 2.
std::vector<float> hann(std::size_t size) {
    std::vector<float> window(size);
    for (std::size_t i = 0; i < size; ++i) {
        window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                            static_cast<double>(size)));
    }
    return window;
}

// Takes a power, not an amplitude, hence the factor 10: 0.01 gives -20 dB. Zero, negative and NaN
// inputs all give the floor.
double decibels(double power) {
    return power > 0 ? std::max(levelFloorDecibels, 10.0 * std::log10(power)) : levelFloorDecibels;
}

// Zero seconds becomes -3 and one second about 0. Negative times are treated as 0.
float logTime(double seconds) {
    return static_cast<float>(std::log10(std::max(0.0, seconds) + timeFloor));
}

double seconds(std::size_t samples) {
    return static_cast<double>(samples) / rate;
}
// Rounds to the nearest sample: 0.030 s at 44100 Hz is 1323.
std::size_t samplesIn(double span) {
    return static_cast<std::size_t>(std::lround(span * rate));
}

// Mean power of frames of `frame` samples every `hop`, in dB.
std::vector<double> envelope(const std::vector<float>& x, std::size_t frame, std::size_t hop) {
    std::vector<double> levels;
    // Makes a frame for every hop that starts inside the signal, so the last ones may run past its
    // end. An empty signal gives no levels.
    for (std::size_t start = 0; start < x.size(); start += hop) {
        const std::size_t end = std::min(x.size(), start + frame);
        double sum = 0;
        for (std::size_t i = start; i < end; ++i) {
            sum += static_cast<double>(x[i]) * x[i];
        }
        // Divides by the full frame length even when fewer samples remain, as if zeros followed. A
        // half-filled frame of steady sound reads 3 dB low.
        levels.push_back(decibels(sum / static_cast<double>(frame)));
    }
    return levels;
}

// Mean power of `frame` samples centred where frame i of `envelope(x, envelopeFrame, hop)` is.
std::vector<double> centredEnvelope(const std::vector<float>& x, std::size_t frame, std::size_t hop,
                                    std::size_t count) {
    std::vector<double> levels(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t centre = i * hop + envelopeFrame / 2;
        // Unsigned subtraction would wrap near the start. For i = 0 and a frame of 1024 the centre
        // is 128, so the sum covers samples 0 to 639.
        const std::size_t start = centre > frame / 2 ? centre - frame / 2 : 0;
        const std::size_t end = std::min(x.size(), centre + frame / 2);
        double sum = 0;
        for (std::size_t j = start; j < end; ++j) {
            sum += static_cast<double>(x[j]) * x[j];
        }
        // The full frame length divides here too, so frames cut off at either end read lower than
        // their sound.
        levels[i] = decibels(sum / static_cast<double>(frame));
    }
    return levels;
}

// Power spectrum of `size` samples from `start` (zeros past the end), Hann-windowed.
void powerSpectrum(const std::vector<float>& x, std::size_t start, const std::vector<float>& window,
                   kiss_fftr_cfg fft, std::vector<float>& frame, std::vector<kiss_fft_cpx>& bins,
                   std::vector<double>& power) {
    // The sizes must agree: frame and window hold as many samples as the FFT config was made for,
    // bins and power half that plus one. Callers pass the buffers in so they can be reused.
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const std::size_t at = start + i;
        frame[i] = at < x.size() ? x[at] * window[i] : 0.0f;
    }
    kiss_fftr(fft, frame.data(), bins.data());
    for (std::size_t k = 0; k < power.size(); ++k) {
        power[k] = static_cast<double>(bins[k].r) * bins[k].r + static_cast<double>(bins[k].i) * bins[k].i;
    }
}

struct SpectralShape {
    std::array<float, SoundFeatures::perWindow> values{};
    // Power of all bins except DC, added up and averaged over the frames. Zero means the window
    // held nothing.
    double meanPower = 0;
};

// Takes bin powers already summed over `frames`. The shape values are ratios or frequencies and do
// not change with that sum's scale; only meanPower needs the frame count.
SpectralShape describeSpectrum(const std::vector<double>& power, std::size_t frames) {
    SpectralShape shape;
    const double binHz = rate / spectrumSize;
    double total = 0;
    double weighted = 0;
    double peak = 0;
    // Starts at 1 to leave out DC, which also keeps the centroid at one bin width or more, so its
    // logarithm is finite.
    for (std::size_t k = 1; k < power.size(); ++k) {
        total += power[k];
        weighted += power[k] * static_cast<double>(k) * binHz;
        peak = std::max(peak, power[k]);
    }
    shape.meanPower = frames > 0 ? total / static_cast<double>(frames) : 0;
    // With no power, every ratio below would divide by zero; the values stay 0.
    if (total <= 0) {
        return shape;
    }
    const auto bins = static_cast<double>(power.size() - 1);
    const double centroid = weighted / total;
    double spread = 0;
    double logSum = 0;
    double flatSum = 0;
    std::size_t flatBins = 0;
    // Keeps the logarithm of an empty bin finite. Being relative to the peak, it does not make
    // flatness depend on level.
    const double floor = peak * 1e-12;
    std::array<double, SoundFeatures::bandCount> bands{};
    double cumulative = 0;
    double rolloff50 = 0;
    double rolloff85 = 0;
    for (std::size_t k = 1; k < power.size(); ++k) {
        const double hz = static_cast<double>(k) * binHz;
        spread += power[k] * (hz - centroid) * (hz - centroid);
        if (hz >= flatnessLow && hz <= flatnessHigh) {
            logSum += std::log(power[k] + floor);
            flatSum += power[k];
            ++flatBins;
        }
        cumulative += power[k];
        // Zero means not found yet, which works because hz is above 0 for every bin visited. The
        // first bin to reach the share wins.
        if (rolloff50 == 0 && cumulative >= 0.50 * total) {
            rolloff50 = hz;
        }
        if (rolloff85 == 0 && cumulative >= 0.85 * total) {
            rolloff85 = hz;
        }
        // Counts the inner edges at or below hz: 43 Hz passes none and lands in band 0, exactly 60
        // Hz lands in band 1, and 16000 Hz or more lands in the last band.
        const auto band = static_cast<std::size_t>(
            std::upper_bound(bandEdges.begin() + 1, bandEdges.end() - 1, hz) - (bandEdges.begin() + 1));
        bands[band] += power[k];
    }
    const double mean = total / bins;
    shape.values[SoundFeatures::spectralCentroid] = static_cast<float>(std::log10(centroid));
    // The added 1 Hz gives 0 instead of minus infinity when all power sits in one bin.
    shape.values[SoundFeatures::spectralSpread] =
        static_cast<float>(std::log10(std::sqrt(spread / total) + 1.0));
    const double flatMean = flatSum / static_cast<double>(flatBins);
    // Geometric mean over arithmetic mean: near 1 for even noise, near 0 for a few partials. Two
    // bins of 1 and 4 give 2 / 2.5 = 0.8. When all power lies outside the judged range the result
    // is 0.
    shape.values[SoundFeatures::spectralFlatness] = static_cast<float>(
        flatMean > 0 ? std::clamp(std::exp(logSum / static_cast<double>(flatBins)) / flatMean, 0.0, 1.0)
                     : 0.0);
    shape.values[SoundFeatures::spectralRolloff50] = static_cast<float>(std::log10(rolloff50));
    shape.values[SoundFeatures::spectralRolloff85] = static_cast<float>(std::log10(rolloff85));
    shape.values[SoundFeatures::spectralCrest] = static_cast<float>(decibels(peak / mean));
    // Each band is its share of the total, so half the power reads about -3 dB. The limit makes
    // all practically empty bands read the same -90.
    for (std::size_t band = 0; band < bands.size(); ++band) {
        shape.values[SoundFeatures::firstBand + band] =
            static_cast<float>(std::max(-90.0, decibels(bands[band] / total)));
    }
    return shape;
}

struct Pitch {
    // Zero means no pitch was found.
    double hertz = 0;
    double tonalness = 0;
};

// The strongest partial between 30 Hz and 1 kHz, and how far it stands above the spectrum up to 4 kHz.
Pitch estimatePitch(const std::vector<float>& x, std::size_t start, kiss_fftr_cfg fft,
                    const std::vector<float>& window) {
    std::vector<float> frame(pitchSize);
    std::vector<kiss_fft_cpx> bins(pitchSize / 2 + 1);
    std::vector<double> power(pitchSize / 2 + 1);
    powerSpectrum(x, start, window, fft, frame, bins, power);
    const double binHz = rate / pitchSize;
    // At 44100 Hz the search runs over bins 3 to 92 and the mean over bins 3 to 371. Rounding the
    // low limit up also guarantees a left neighbour for the interpolation.
    const auto low = static_cast<std::size_t>(std::ceil(pitchLow / binHz));
    const auto high = static_cast<std::size_t>(pitchHigh / binHz);
    const auto tonalHigh = static_cast<std::size_t>(tonalSpanHigh / binHz);
    std::size_t best = low;
    double sum = 0;
    for (std::size_t k = low; k <= tonalHigh; ++k) {
        sum += power[k];
        // The candidate stops at 1 kHz while the sum goes on to 4 kHz, so strong sound above the
        // pitch range lowers tonalness without being taken for the pitch.
        if (k <= high && power[k] > power[best]) {
            best = k;
        }
    }
    // Happens, for example, when the frame starts past the end of the clip and holds only zeros.
    if (power[best] <= 0) {
        return {};
    }
    // Parabolic interpolation on the log spectrum.
    double offset = 0;
    const double left = std::log(power[best - 1] + 1e-30);
    const double middle = std::log(power[best] + 1e-30);
    const double right = std::log(power[best + 1] + 1e-30);
    const double curvature = left - 2 * middle + right;
    // Only a peak bends downwards; at the edge of the search range the best bin may sit on a slope
    // and keeps its own frequency. Log levels 1, 3, 2 give a curvature of -3 and an offset of 0.5
    // * -1 / -3, about 0.17 bins upwards.
    if (curvature < 0) {
        offset = std::clamp(0.5 * (left - right) / curvature, -0.5, 0.5);
    }
    const double mean = sum / static_cast<double>(tonalHigh - low + 1);
    return {(static_cast<double>(best) + offset) * binHz, decibels(power[best] / mean)};
}

double zeroCrossingRate(const std::vector<float>& x, std::size_t start, std::size_t end) {
    end = std::min(end, x.size());
    // Also covers a start beyond the end of the clip, where the unsigned difference below would
    // wrap.
    if (end <= start + 1) {
        return 0;
    }
    std::size_t crossings = 0;
    for (std::size_t i = start + 1; i < end; ++i) {
        // Zero counts as positive, so runs of digital silence add no crossings.
        if ((x[i - 1] < 0) != (x[i] < 0)) {
            ++crossings;
        }
    }
    // n samples form n - 1 pairs. The result is crossings per second, about twice the frequency of
    // a pure tone.
    return static_cast<double>(crossings) * rate / static_cast<double>(end - start - 1);
}

struct Bursts {
    std::size_t count = 0;
    double largestRise = 0;
};

// Rises of the differenced signal's level by at least `burstRiseDecibels` after a dip, soon after the onset.
Bursts countBursts(const std::vector<float>& x, std::size_t onset) {
    const std::size_t end = std::min(x.size(), onset + samplesIn(burstSpanSeconds));
    std::vector<float> differenced;
    // Each difference needs a previous sample, so an onset at 0 starts from sample 1.
    for (std::size_t i = std::max<std::size_t>(onset, 1); i < end; ++i) {
        differenced.push_back(x[i] - x[i - 1]);
    }
    const std::vector<double> levels = envelope(differenced, burstFrame, burstHop);
    Bursts bursts;
    double highest = -std::numeric_limits<double>::infinity();
    double lowest = std::numeric_limits<double>::infinity();
    bool seekingPeak = true;
    for (double level : levels) {
        // Alternates between following a peak and following a dip, and turns only on a change of
        // more than 4 dB, so ripple is not counted. Levels -10, -16, -9 fall below -14, then rise
        // above -12: one burst with a rise of 7. The first peak itself is not counted.
        if (seekingPeak) {
            highest = std::max(highest, level);
            if (level < highest - burstRiseDecibels) {
                seekingPeak = false;
                lowest = level;
            }
        } else {
            lowest = std::min(lowest, level);
            if (level > lowest + burstRiseDecibels) {
                ++bursts.count;
                seekingPeak = true;
                highest = level;
            }
        }
        // Runs on after a burst is counted, still measuring from its dip, so the rise is taken to
        // the top: -16, -11, -8 first gives 5, then 8.
        if (seekingPeak && bursts.count > 0) {
            bursts.largestRise = std::max(bursts.largestRise, level - lowest);
        }
    }
    return bursts;
}

} // namespace

// Undoes the stored log10. A stored 0, as left by a window without power, reads as 1 Hz.
double SoundFeatures::centroidHz(SpectralWindow window) const {
    return std::pow(10.0, static_cast<double>(spectral(window, spectralCentroid)));
}

double SoundFeatures::flatness(SpectralWindow window) const {
    return static_cast<double>(spectral(window, spectralFlatness));
}

double SoundFeatures::attackSeconds() const {
    return std::pow(10.0, static_cast<double>(values[attackTime])) - timeFloor;
}

double SoundFeatures::decaySeconds(int dropDecibels) const {
    // Rounds the drop up to the next measured one: 15 uses decay20, and anything above 30 uses
    // decay40.
    const std::size_t index = dropDecibels <= 10   ? decay10
                              : dropDecibels <= 20 ? decay20
                              : dropDecibels <= 30 ? decay30
                                                   : decay40;
    return std::pow(10.0, static_cast<double>(values[index])) - timeFloor;
}

const std::array<std::string_view, SoundFeatures::count>& SoundFeatures::names() {
    // The order must follow the slot constants, since a model's trees look values up by slot.
    // Built once, on first use.
    static const std::array<std::string_view, count> all = [] {
        std::array<std::string_view, count> names{
            "attack",       "decay10",    "decay20",     "decay30",     "decay40",   "length",
            "energy25ms",   "energy50ms", "energy100ms", "energy250ms", "tcentroid", "reattacks",
            "reattackRise", "crest100ms", "zcrHit",      "zcrBody",     "pitchHit",  "pitchBody",
            "pitchDrop",    "tonalHit",   "tonalBody",   "bodyLevel",   "tailLevel"};
        static constexpr std::array<std::string_view, spectralWindowCount * perWindow> spectralNames{
            "hitCentroid",   "hitSpread",     "hitFlatness",  "hitRolloff50", "hitRolloff85",
            "hitCrest",      "hitBand0",      "hitBand1",     "hitBand2",     "hitBand3",
            "hitBand4",      "hitBand5",      "hitBand6",     "hitBand7",     "hitBand8",
            "hitBand9",      "bodyCentroid",  "bodySpread",   "bodyFlatness", "bodyRolloff50",
            "bodyRolloff85", "bodyCrest",     "bodyBand0",    "bodyBand1",    "bodyBand2",
            "bodyBand3",     "bodyBand4",     "bodyBand5",    "bodyBand6",    "bodyBand7",
            "bodyBand8",     "bodyBand9",     "tailCentroid", "tailSpread",   "tailFlatness",
            "tailRolloff50", "tailRolloff85", "tailCrest",    "tailBand0",    "tailBand1",
            "tailBand2",     "tailBand3",     "tailBand4",    "tailBand5",    "tailBand6",
            "tailBand7",     "tailBand8",     "tailBand9"};
        // Window blocks lie one after another, hit, body, tail, in the same layout that describe
        // writes.
        std::copy(spectralNames.begin(), spectralNames.end(), names.begin() + firstSpectral);
        return names;
    }();
    return all;
}

SoundFeatures SoundFeatures::describe(const SoundClip& clip) {
    SoundFeatures features;
    double peak = 0;
    for (float sample : clip.samples) {
        peak = std::max(peak, static_cast<double>(std::fabs(sample)));
    }
    // Clips shorter than one envelope frame are returned as silent too, because nothing here is
    // measured for them.
    if (clip.samples.size() < envelopeFrame || !(peak >= silencePeak)) {
        return features;
    }
    features.silent = false;
    std::vector<float> x(clip.samples.size());
    // Scaling to a peak of 1 keeps a file's recording level out of the features: a peak of 0.25 is
    // multiplied by 4.
    const auto scale = static_cast<float>(1.0 / peak);
    std::transform(clip.samples.begin(), clip.samples.end(), x.begin(), [&](float v) { return v * scale; });
    auto& v = features.values;

    // Envelope and times.
    const std::vector<double> levels = envelope(x, envelopeFrame, envelopeHop);
    const auto loudest =
        static_cast<std::size_t>(std::max_element(levels.begin(), levels.end()) - levels.begin());
    const double top = levels[loudest];
    std::size_t onsetFrame = 0;
    // Needs no bound, because it stops at the loudest frame at the latest. The search for the
    // attack's end stops there as well.
    while (levels[onsetFrame] < top - onsetDecibels) {
        ++onsetFrame;
    }
    const std::size_t onset = onsetFrame * envelopeHop;
    std::size_t attackEnd = onsetFrame;
    while (levels[attackEnd] < top - attackEndDecibels) {
        ++attackEnd;
    }
    // Starting the second search at onsetFrame keeps this difference from going negative. Four
    // frames apart is 512 samples, about 11.6 ms at 44100 Hz.
    v[attackTime] = logTime(seconds((attackEnd - onsetFrame) * envelopeHop));
    // Each decay lasts until the last frame that is still within its drop of the top.
    const std::vector<double> smooth = centredEnvelope(x, smoothFrame, envelopeHop, levels.size());
    const double smoothTop = *std::max_element(smooth.begin(), smooth.end());
    constexpr std::array<std::size_t, 4> decayIndex{decay10, decay20, decay30, decay40};
    for (std::size_t d = 0; d < decayIndex.size(); ++d) {
        // Measured from the smooth envelope's own top, as longer frames average the peak down. The
        // drops are 10, 20, 30 and 40 dB.
        const double threshold = smoothTop - 10.0 * static_cast<double>(d + 1);
        std::size_t last = smooth.size() - 1;
        // Walking back from the end means a late second hit lengthens the decay. Stopping at
        // attackEnd makes 0 the shortest one.
        while (last > attackEnd && smooth[last] < threshold) {
            --last;
        }
        v[decayIndex[d]] = logTime(seconds((last - attackEnd) * envelopeHop));
    }
    v[lengthAfterOnset] = logTime(seconds(x.size() - onset));

    double energy = 0;
    double timeWeighted = 0;
    for (std::size_t i = onset; i < x.size(); ++i) {
        const double e = static_cast<double>(x[i]) * x[i];
        energy += e;
        timeWeighted += e * seconds(i - onset);
    }
    constexpr std::array<std::pair<std::size_t, double>, 4> energySpans{
        {{energyBy25ms, 0.025}, {energyBy50ms, 0.050}, {energyBy100ms, 0.100}, {energyBy250ms, 0.250}}};
    for (const auto& [index, span] : energySpans) {
        double part = 0;
        // A clip that ends inside the span has all its energy counted, giving 1.
        const std::size_t end = std::min(x.size(), onset + samplesIn(span));
        for (std::size_t i = onset; i < end; ++i) {
            part += static_cast<double>(x[i]) * x[i];
        }
        v[index] = energy > 0 ? static_cast<float>(part / energy) : 1.0f;
    }
    // The mean time after the onset weighted by energy: early for a click, late for a sustained
    // sound.
    v[temporalCentroid] = logTime(energy > 0 ? timeWeighted / energy : 0);

    const Bursts bursts = countBursts(x, onset);
    v[reattacks] = static_cast<float>(bursts.count);
    v[largestReattack] = static_cast<float>(bursts.largestRise);

    {
        const std::size_t end = std::min(x.size(), onset + samplesIn(0.100));
        double sum = 0;
        double highest = 0;
        for (std::size_t i = onset; i < end; ++i) {
            sum += static_cast<double>(x[i]) * x[i];
            highest = std::max(highest, static_cast<double>(std::fabs(x[i])));
        }
        const double meanSquare = sum / static_cast<double>(std::max<std::size_t>(1, end - onset));
        // Peak power over mean power: 0 dB for a constant level, about 3 dB for a steady sine,
        // more for a sharp click.
        v[crestFirst100ms] =
            static_cast<float>(meanSquare > 0 ? decibels(highest * highest / meanSquare) : 0);
    }
    // Adding 1 maps no crossings to 0. The hit covers the first 30 ms after the onset, the body
    // the time from there to 120 ms.
    v[zeroCrossingsHit] =
        static_cast<float>(std::log10(zeroCrossingRate(x, onset, onset + samplesIn(windowEdges[1])) + 1.0));
    v[zeroCrossingsBody] = static_cast<float>(std::log10(
        zeroCrossingRate(x, onset + samplesIn(windowEdges[1]), onset + samplesIn(windowEdges[2])) + 1.0));

    // Pitch of the hit and of the body; a falling pitch marks kicks and toms.
    const FFTConfig pitchFFT = makeFFT(pitchSize);
    const std::vector<float> pitchWindow = hann(pitchSize);
    const Pitch hitPitch = estimatePitch(x, onset + samplesIn(pitchHitStart), pitchFFT.get(), pitchWindow);
    Pitch bodyPitch = estimatePitch(x, onset + samplesIn(pitchBodyStart), pitchFFT.get(), pitchWindow);
    // A clip that ends before the body frame has no pitch there. Reusing the hit's makes the drop
    // 0 rather than a false fall to the 30 Hz limit.
    if (bodyPitch.hertz <= 0) {
        bodyPitch = hitPitch;
    }
    v[pitchHit] = static_cast<float>(std::log10(std::max(hitPitch.hertz, pitchLow)));
    v[pitchBody] = static_cast<float>(std::log10(std::max(bodyPitch.hertz, pitchLow)));
    // In octaves, positive when the pitch falls: 200 Hz to 100 Hz gives 1.
    v[pitchDrop] = static_cast<float>(
        std::log2(std::max(hitPitch.hertz, pitchLow) / std::max(bodyPitch.hertz, pitchLow)));
    v[tonalnessHit] = static_cast<float>(hitPitch.tonalness);
    v[tonalnessBody] = static_cast<float>(bodyPitch.tonalness);

    // Spectral shape of the hit, the body and the tail.
    const FFTConfig fft = makeFFT(spectrumSize);
    const std::vector<float> window = hann(spectrumSize);
    std::vector<float> frame(spectrumSize);
    std::vector<kiss_fft_cpx> bins(spectrumSize / 2 + 1);
    std::vector<double> power(spectrumSize / 2 + 1);
    std::array<SpectralShape, spectralWindowCount> shapes;
    for (std::size_t w = 0; w < spectralWindowCount; ++w) {
        std::vector<double> sum(power.size(), 0.0);
        std::size_t frames = 0;
        // Only a frame's start decides its window, so its samples may reach into the next one. At
        // 44100 Hz the hit window takes the six starts from 0 to 1280 samples. It has at least one
        // frame, since the onset lies inside the clip.
        for (std::size_t start = onset + samplesIn(windowEdges[w]);
             start < onset + samplesIn(windowEdges[w + 1]) && start < x.size(); start += spectrumHop) {
            powerSpectrum(x, start, window, fft.get(), frame, bins, power);
            for (std::size_t k = 0; k < power.size(); ++k) {
                sum[k] += power[k];
            }
            ++frames;
        }
        shapes[w] = describeSpectrum(sum, frames);
        // Going in order lets the tail inherit a body shape that was itself copied from the hit.
        // Only the values are copied; meanPower stays 0 for the levels below.
        if (shapes[w].meanPower <= 0 && w > 0) {
            // Nothing left to hear: keep the last shape, and let the level say it is gone.
            shapes[w].values = shapes[w - 1].values;
        }
        std::copy(shapes[w].values.begin(), shapes[w].values.end(),
                  v.begin() + firstSpectral + w * perWindow);
    }
    const double hitPower = shapes[0].meanPower;
    // Level relative to the hit, so a body with a hundredth of its mean power reads -20 dB. The
    // limits keep an empty window from going below -120.
    v[bodyLevel] =
        static_cast<float>(std::clamp(decibels(shapes[1].meanPower) - decibels(hitPower), -120.0, 40.0));
    v[tailLevel] =
        static_cast<float>(std::clamp(decibels(shapes[2].meanPower) - decibels(hitPower), -120.0, 40.0));
    return features;
}

} // namespace kelpforge

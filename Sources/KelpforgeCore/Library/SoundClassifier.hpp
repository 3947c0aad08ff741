// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Library/SoundFeatures.hpp"
#include "KelpforgeCore/Models.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kelpforge {

// What a one-shot sounds like. Cymbals and other sounds have no drum channel.
enum class SoundClass { kick, closedHat, openHat, snare, clap, perc, cymbal, other };
inline constexpr std::array allSoundClasses{SoundClass::kick,   SoundClass::closedHat, SoundClass::openHat,
                                            SoundClass::snare,  SoundClass::clap,      SoundClass::perc,
                                            SoundClass::cymbal, SoundClass::other};
inline constexpr std::size_t soundClassCount = allSoundClasses.size();
std::string_view storedName(SoundClass soundClass);
std::optional<SoundClass> soundClassFromStoredName(std::string_view raw);
// The drum channel a class fills; none for cymbals and other sounds.
std::optional<ChannelRole> channelRole(SoundClass soundClass);

struct SoundVerdict {
    SoundClass soundClass = SoundClass::other;
    // The model's probability of that class, 0 to 1.
    double confidence = 0;
    // Set only when the class has a channel and the confidence reaches the model's threshold.
    std::optional<ChannelRole> role;

    bool operator==(const SoundVerdict&) const = default;
};

// A forest of decision trees over SoundFeatures whose parameters are fitted outside the program
// (scripts/fit-sound-classifier) and kept as text in the repository. Immutable once parsed, so
// one instance serves every thread.
class SoundClassifier {
public:
    // The model committed with the program, parsed on first use.
    static const SoundClassifier& builtIn();

    // Reads a model in the text form the fitting script writes; throws std::invalid_argument
    // naming the line when it is malformed or was fitted on other features.
    static SoundClassifier parse(std::string_view text);

    // Averages the trees' class probabilities, tree by tree in file order.
    std::array<double, soundClassCount> probabilities(const SoundFeatures& features) const;
    // Silent clips are never placed.
    SoundVerdict classify(const SoundFeatures& features) const;
    // Decodes the file's opening and classifies it; none when it cannot be decoded.
    std::optional<SoundVerdict> classifyFile(const std::filesystem::path& file) const;

    double placementThreshold() const { return threshold_; }
    std::size_t treeCount() const { return roots_.size(); }

private:
    struct Node {
        // A leaf when negative; its probabilities start at `leaf`.
        std::int32_t feature = -1;
        double threshold = 0;
        std::uint32_t left = 0;
        std::uint32_t right = 0;
        std::uint32_t leaf = 0;
    };

    double threshold_ = 1;
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> roots_;
    std::vector<float> leafProbabilities_;
};

} // namespace kelpforge

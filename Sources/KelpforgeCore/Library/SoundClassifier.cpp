// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Library/SoundClassifier.hpp"

#include "KelpforgeCore/SoundModelText.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

namespace kelpforge {
namespace {

// Parses a text model of decision trees into flat arrays, then walks those trees to turn a clip's
// features into a sound class, a probability and perhaps a drum channel. parse drives a
// ModelReader through a fixed order of lines: format line, features, classes, threshold, then
// trees until the text ends. A malformed line throws with its number. classifyFile decodes and
// describes a file and hands the result to classify, which picks the best class from
// probabilities.
constexpr std::string_view modelMagic = "kelpforge-sound-model 1";

// Splits the model text into lines and lines into fields, counting lines for the messages.
class ModelReader {
public:
    // Holds views only, so the text must outlive the reader and the words taken from it.
    explicit ModelReader(std::string_view text) : text_(text) {}

    // Blank lines and lines starting with '#' are skipped but still counted, so the number in an
    // error matches the text.
    bool nextLine() {
        while (!text_.empty()) {
            const std::size_t end = text_.find('\n');
            line_ = text_.substr(0, end);
            // The last line may lack a newline. npos + 1 would wrap to 0 and read the same text
            // forever, hence the separate case.
            text_ = end == std::string_view::npos ? std::string_view() : text_.substr(end + 1);
            ++lineNumber_;
            // Done before the blank test, so an empty line with a CRLF ending is skipped too.
            if (!line_.empty() && line_.back() == '\r') {
                line_.remove_suffix(1);
            }
            if (!line_.empty() && !line_.starts_with('#')) {
                return true;
            }
        }
        line_ = {};
        return false;
    }

    void expectLine() {
        if (!nextLine()) {
            fail("the model ends early");
        }
    }

    std::string_view line() const { return line_; }

    // Takes the next word off the front of the line. Only spaces separate words; a tab would
    // become part of one.
    std::string_view field() {
        std::size_t start = line_.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            fail("a value is missing");
        }
        line_.remove_prefix(start);
        const std::size_t end = line_.find(' ');
        std::string_view word = line_.substr(0, end);
        line_ = end == std::string_view::npos ? std::string_view() : line_.substr(end);
        return word;
    }

    bool atEndOfLine() const { return line_.find_first_not_of(' ') == std::string_view::npos; }

    void expectWord(std::string_view word) {
        if (field() != word) {
            fail("expected \"" + std::string(word) + "\"");
        }
    }

    template <typename Number> Number number() {
        const std::string_view word = field();
        Number value{};
        const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
        // from_chars stops at the first character it cannot use, so "12x" parses as 12 and is
        // rejected only because the end of the word was not reached.
        if (error != std::errc() || end != word.data() + word.size()) {
            fail("\"" + std::string(word) + "\" is not a number");
        }
        // from_chars accepts "nan" and "inf". A NaN would slip through the range checks in parse,
        // since it compares false with both limits.
        if constexpr (std::is_floating_point_v<Number>) {
            if (!std::isfinite(value)) {
                fail("\"" + std::string(word) + "\" is not a finite number");
            }
        }
        return value;
    }

    [[noreturn]] void fail(const std::string& reason) const {
        throw std::invalid_argument("Sound model, line " + std::to_string(lineNumber_) + ": " + reason + ".");
    }

private:
    std::string_view text_;
    std::string_view line_;
    std::size_t lineNumber_ = 0;
};

} // namespace

// parse compares these spellings with the classes line of a model, so changing one makes models
// written with the old spelling unreadable.
std::string_view storedName(SoundClass soundClass) {
    switch (soundClass) {
    case SoundClass::kick:
        return "kick";
    case SoundClass::closedHat:
        return "closedHat";
    case SoundClass::openHat:
        return "openHat";
    case SoundClass::snare:
        return "snare";
    case SoundClass::clap:
        return "clap";
    case SoundClass::perc:
        return "perc";
    case SoundClass::cymbal:
        return "cymbal";
    case SoundClass::other:
        return "other";
    }
    return "other";
}

// Searches through storedName, so the two directions cannot drift apart. The match is exact,
// including case.
std::optional<SoundClass> soundClassFromStoredName(std::string_view raw) {
    for (SoundClass soundClass : allSoundClasses) {
        if (storedName(soundClass) == raw) {
            return soundClass;
        }
    }
    return std::nullopt;
}

std::optional<ChannelRole> channelRole(SoundClass soundClass) {
    switch (soundClass) {
    case SoundClass::kick:
        return ChannelRole::kick;
    case SoundClass::closedHat:
        return ChannelRole::closedHat;
    case SoundClass::openHat:
        return ChannelRole::openHat;
    case SoundClass::snare:
        return ChannelRole::snare;
    case SoundClass::clap:
        return ChannelRole::clap;
    case SoundClass::perc:
        return ChannelRole::perc;
    case SoundClass::cymbal:
    case SoundClass::other:
        return std::nullopt;
    }
    return std::nullopt;
}

const SoundClassifier& SoundClassifier::builtIn() {
    // Initialised once even when several threads arrive together. If parse throws, the next call
    // tries again.
    static const SoundClassifier model = parse(soundModelText());
    return model;
}

SoundClassifier SoundClassifier::parse(std::string_view text) {
    ModelReader reader(text);
    reader.expectLine();
    if (reader.line() != modelMagic) {
        reader.fail("not a Kelpforge sound model");
    }

    reader.expectLine();
    reader.expectWord("features");
    const auto& names = SoundFeatures::names();
    // Nodes name a feature by its index alone, so both the names and their order must match;
    // otherwise trees would silently test the wrong values.
    for (std::string_view name : names) {
        if (reader.field() != name) {
            reader.fail("fitted on other features than \"" + std::string(name) + "\" in this place");
        }
    }
    if (!reader.atEndOfLine()) {
        reader.fail("fitted on more features than the program describes");
    }

    reader.expectLine();
    reader.expectWord("classes");
    // Leaves list their probabilities in this order, which lets classify use a position as an
    // index into allSoundClasses.
    for (SoundClass soundClass : allSoundClasses) {
        reader.expectWord(storedName(soundClass));
    }
    if (!reader.atEndOfLine()) {
        reader.fail("more classes than the program knows");
    }

    SoundClassifier model;
    reader.expectLine();
    reader.expectWord("threshold");
    model.threshold_ = reader.number<double>();
    if (model.threshold_ < 0 || model.threshold_ > 1) {
        reader.fail("the threshold lies outside 0 to 1");
    }

    while (reader.nextLine()) {
        reader.expectWord("tree");
        const auto size = reader.number<std::uint32_t>();
        if (size == 0) {
            reader.fail("a tree has no nodes");
        }
        // Nodes of all trees share one array, while child numbers in the text count from the
        // tree's own first node. In a tree with base 7, child 2 is stored as 9.
        const auto base = static_cast<std::uint32_t>(model.nodes_.size());
        model.roots_.push_back(base);
        for (std::uint32_t i = 0; i < size; ++i) {
            reader.expectLine();
            Node node;
            if (reader.line().starts_with("leaf")) {
                reader.expectWord("leaf");
                // An offset into the shared probability array, not a leaf number: with 8 classes
                // the third leaf starts at 16.
                node.leaf = static_cast<std::uint32_t>(model.leafProbabilities_.size());
                for (std::size_t c = 0; c < soundClassCount; ++c) {
                    const auto p = reader.number<float>();
                    if (p < 0 || p > 1) {
                        reader.fail("a probability lies outside 0 to 1");
                    }
                    model.leafProbabilities_.push_back(p);
                }
            } else {
                // A split line has no leading word: feature, threshold, left child, right child.
                const auto feature = reader.number<std::int32_t>();
                // Negative indices must be refused, because a negative feature marks a leaf during
                // the walk.
                if (feature < 0 || static_cast<std::size_t>(feature) >= SoundFeatures::count) {
                    reader.fail("no such feature");
                }
                node.feature = feature;
                node.threshold = reader.number<double>();
                const auto left = reader.number<std::uint32_t>();
                const auto right = reader.number<std::uint32_t>();
                // Children come after their parent, so every walk ends at a leaf.
                if (left <= i || right <= i || left >= size || right >= size) {
                    reader.fail("a child lies outside its tree");
                }
                node.left = base + left;
                node.right = base + right;
            }
            if (!reader.atEndOfLine()) {
                reader.fail("unexpected values at the end of the line");
            }
            model.nodes_.push_back(node);
        }
    }
    // probabilities divides by the number of trees, so an empty forest would give NaN.
    if (model.roots_.empty()) {
        reader.fail("the model has no trees");
    }
    return model;
}

std::array<double, soundClassCount> SoundClassifier::probabilities(const SoundFeatures& features) const {
    std::array<double, soundClassCount> sum{};
    for (std::uint32_t root : roots_) {
        const Node* node = &nodes_[root];
        while (node->feature >= 0) {
            // Compared as the fitting library compares: the float feature against a double threshold.
            const double value = features.values[static_cast<std::size_t>(node->feature)];
            // A value equal to the threshold goes left; a NaN compares false and goes right.
            node = &nodes_[value <= node->threshold ? node->left : node->right];
        }
        for (std::size_t c = 0; c < soundClassCount; ++c) {
            sum[c] += leafProbabilities_[node->leaf + c];
        }
    }
    for (double& p : sum) {
        // Each tree has equal weight: leaves giving 0.6 and 0.8 for a class average to 0.7.
        p /= static_cast<double>(roots_.size());
    }
    return sum;
}

SoundVerdict SoundClassifier::classify(const SoundFeatures& features) const {
    // The trees would reach some leaf for any input, so silence has to be caught before the walk.
    if (features.silent) {
        return SoundVerdict{SoundClass::other, 0.0, std::nullopt};
    }
    const auto p = probabilities(features);
    std::size_t best = 0;
    for (std::size_t c = 1; c < soundClassCount; ++c) {
        // The strict comparison leaves a tie with the class listed first in allSoundClasses.
        if (p[c] > p[best]) {
            best = c;
        }
    }
    SoundVerdict verdict{allSoundClasses[best], std::clamp(p[best], 0.0, 1.0), std::nullopt};
    // Reaching the threshold exactly is enough. A cymbal or other sound stays without a role
    // however confident the model is.
    if (verdict.confidence >= threshold_) {
        verdict.role = channelRole(verdict.soundClass);
    }
    return verdict;
}

std::optional<SoundVerdict> SoundClassifier::classifyFile(const std::filesystem::path& file) const {
    const std::optional<SoundClip> clip = SoundClip::decodeOpening(file);
    // An empty result means undecodable; a silent clip that decodes still yields a verdict, with
    // confidence 0 and no role.
    if (!clip) {
        return std::nullopt;
    }
    return classify(SoundFeatures::describe(*clip));
}

} // namespace kelpforge

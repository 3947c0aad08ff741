// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Library/SampleScanner.hpp"

#include "KelpforgeCore/Library/SoundClassifier.hpp"
#include "KelpforgeCore/ParallelFor.hpp"
#include "Platform/FileManager.hpp"
#include "Platform/Text.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace kelpforge {
namespace {

using platform::Path;

// Every alias is lower-case words joined by single spaces, the form `normalize` yields.
constexpr std::array<std::string_view, 22> closedHatAliases{"closed hat",
                                                            "closed hats",
                                                            "closed hihat",
                                                            "closed hihats",
                                                            "closed hi hat",
                                                            "closed hi hats",
                                                            "closed high hat",
                                                            "closed high hats",
                                                            "closed hh",
                                                            "chh",
                                                            "chhs",
                                                            "chat",
                                                            "chats",
                                                            "short hat",
                                                            "short hats",
                                                            "short hihat",
                                                            "short hihats",
                                                            "short hi hat",
                                                            "short hi hats",
                                                            "short high hat",
                                                            "short high hats",
                                                            "short hh"};

// Words that veto a closed-hat match.
constexpr std::array<std::string_view, 6> openHatExclusionAliases{"open", "ohat", "ohats",
                                                                  "ohh",  "ohhs", "long"};

// Ends with the generic hat words, so a hat that is not recognisably closed counts as open.
constexpr std::array<std::string_view, 30> openHatAliases{
    "open hat",      "open hats",      "open hihat",     "open hihats", "open hi hat", "open hi hats",
    "open high hat", "open high hats", "open hh",        "ohat",        "ohats",       "ohh",
    "ohhs",          "long hat",       "long hats",      "long hihat",  "long hihats", "long hi hat",
    "long hi hats",  "long high hat",  "long high hats", "hihat",       "hihats",      "hi hat",
    "hi hats",       "high hat",       "high hats",      "hat",         "hats",        "hh"};

constexpr std::array<std::string_view, 7> kickAliases{"kick",     "kicks",     "bass drum", "bass drums",
                                                      "bassdrum", "bassdrums", "bd"};
constexpr std::array<std::string_view, 2> snareAliases{"snare", "snares"};
constexpr std::array<std::string_view, 2> clapAliases{"clap", "claps"};
// No bare "perc": that word alone is too vague to count.
constexpr std::array<std::string_view, 18> percAliases{"percussion hits",
                                                       "percussion hit",
                                                       "percussion",
                                                       "perc hits",
                                                       "tuned perc",
                                                       "tuned percussion",
                                                       "tom",
                                                       "toms",
                                                       "bongo",
                                                       "conga",
                                                       "timbale",
                                                       "agogo",
                                                       "clave",
                                                       "woodblock",
                                                       "cowbell",
                                                       "bell",
                                                       "rim",
                                                       "rimshot"};

// Folders the drum template has no channel for.
constexpr std::array<std::string_view, 4> ignoredV1FolderAliases{"crash", "ride", "shaker", "shakers"};

constexpr std::string_view hiddenOrSidecarReason = "Ignored hidden or sidecar file";
constexpr std::string_view unclassifiedReason = IgnoredItem::unclassifiedReason;
constexpr std::string_view unsupportedReason = "Unsupported audio file";
constexpr std::string_view ignoredFolderReason = "Ignored v1 folder";
// A file whose header says it holds no audio: the device would play silence of no length.
constexpr std::string_view emptyReason = "Empty audio file";
constexpr std::string_view unreadableFolderReason = "Folder could not be read";
constexpr std::string_view unreadableFileReason = "File could not be read";
constexpr std::string_view pathTooLongReason = "Path too long to be read";

struct RoleAliasMap {
    ChannelRole role;
    std::vector<std::string_view> aliases;
};

// Tried in order: the first map with a matching alias decides.
const std::vector<RoleAliasMap>& roleAliasMaps() {
    static const std::vector<RoleAliasMap> maps{
        {ChannelRole::kick, {kickAliases.begin(), kickAliases.end()}},
        {ChannelRole::snare, {snareAliases.begin(), snareAliases.end()}},
        {ChannelRole::clap, {clapAliases.begin(), clapAliases.end()}},
        {ChannelRole::perc, {percAliases.begin(), percAliases.end()}},
    };
    return maps;
}

struct FolderDecision {
    enum class Kind { role, ignored, none };

    Kind kind = Kind::none;
    ChannelRole role = ChannelRole::kick;
    IgnoredItem ignored;

    static FolderDecision none() { return {}; }
    static FolderDecision forRole(ChannelRole role) { return {Kind::role, role, {}}; }
    static FolderDecision forIgnored(std::string path, std::string reason) {
        return {Kind::ignored, ChannelRole::kick, {std::move(path), std::move(reason)}};
    }
};

// Lower-cased words made of letters, marks and digits, joined by single spaces.
std::string normalize(std::string_view text) {
    const std::u32string lowered = platform::text::scalars(platform::text::lowercased(text));
    std::u32string words;
    words.reserve(lowered.size());
    bool pendingSpace = false;
    for (char32_t scalar : lowered) {
        if (!platform::text::isAlphanumeric(scalar)) {
            pendingSpace = !words.empty();
            continue;
        }
        if (pendingSpace) {
            words.push_back(U' ');
            pendingSpace = false;
        }
        words.push_back(scalar);
    }
    return platform::text::utf8(words);
}

// True when one of the phrases occurs in the text as a run of whole words.
template <typename Phrases> bool containsAny(std::string_view text, const Phrases& phrases) {
    std::string padded;
    padded.reserve(text.size() + 2);
    padded.append(" ").append(text).append(" ");
    std::string paddedPhrase;
    for (std::string_view phrase : phrases) {
        // GCC 12 at -O2 and above sees an overlapping memcpy in std::string's assign: a false -Wrestrict.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        paddedPhrase.assign(" ").append(phrase).append(" ");
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        if (padded.find(paddedPhrase) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Both paths come resolved and standardised from `scan`.
std::string relativePathForDisplay(const Path& location, const Path& root) {
    if (!platform::isWithin(location, root)) {
        const std::string last = location.filename().string();
        return platform::text::validUTF8(last.empty() ? location.string() : last);
    }
    auto component = location.begin();
    std::advance(component, std::distance(root.begin(), root.end()));
    std::string joined;
    for (; component != location.end(); ++component) {
        if (!joined.empty()) {
            joined += '/';
        }
        joined += component->string();
    }
    return platform::text::validUTF8(joined.empty() ? "." : joined);
}

// Nearest folder first; the root's own name and anything outside it never decide.
// Both paths come resolved and standardised from `scan`.
FolderDecision classifyFromAncestors(const Path& folder, const Path& root) {
    Path current = folder;
    while (true) {
        // By whole components: a folder "Kit Snares" beside the root "Kit" is outside it.
        if (current == root || !platform::isWithin(current, root)) {
            return FolderDecision::none();
        }
        const std::string name = platform::text::validUTF8(current.filename().string());
        if (containsAny(normalize(name), ignoredV1FolderAliases)) {
            return FolderDecision::forIgnored(relativePathForDisplay(current, root),
                                              std::string(ignoredFolderReason));
        }
        if (auto role = SampleScanner::classifyRole(name)) {
            return FolderDecision::forRole(*role);
        }
        Path parent = current.parent_path();
        if (parent == current) {
            return FolderDecision::none();
        }
        current = std::move(parent);
    }
}

bool canBeOpened(const platform::FileManager& fileManager, const Path& file) {
    try {
        fileManager.openForReading(file);
        return true;
    } catch (const std::filesystem::filesystem_error&) {
        return false;
    }
}

void append(SampleCandidate candidate, RoleBuckets& buckets) {
    buckets.samples(candidate.role).push_back(std::move(candidate));
}

void sortByPath(std::vector<IgnoredItem>& items) {
    std::stable_sort(items.begin(), items.end(), [](const IgnoredItem& a, const IgnoredItem& b) {
        return platform::text::compareCanonically(a.path, b.path) < 0;
    });
}

// Visits the entries of the file manager's walk below `root`, in its order and on the calling
// thread. With more than one worker the root's subfolders are walked on worker threads meanwhile,
// each by the file manager; the walk of the whole tree is then the root's listing followed, for each
// subfolder, by the folder and the walk below it, which is the pre-order the walk itself follows.
void walkInOrder(const platform::FileManager& fileManager, const Path& root, unsigned workers,
                 const CancelToken& cancel, const std::function<void(const platform::WalkEntry&)>& visit) {
    const platform::WalkOptions options{.skipHidden = false};
    if (workerCount(workers, 2) <= 1) {
        fileManager.walk(root, options, visit);
        return;
    }
    std::vector<platform::WalkEntry> top = fileManager.listFolder(root, options);
    std::vector<std::vector<platform::WalkEntry>> below(top.size());
    orderedParallelFor(
        top.size(), workers, cancel,
        [&](std::size_t i, const auto&) {
            if (top[i].kind != platform::FileKind::directory) {
                return;
            }
            try {
                fileManager.walk(top[i].path, options,
                                 [&](const platform::WalkEntry& entry) { below[i].push_back(entry); });
            } catch (const std::filesystem::filesystem_error&) {
                // A folder that cannot be read is visited but not entered, as the walk of the root does.
                below[i].clear();
                top[i].unreadable = true;
            }
        },
        [&](std::size_t i) {
            visit(top[i]);
            for (const platform::WalkEntry& entry : below[i]) {
                visit(entry);
            }
            below[i] = {};
        });
}

// One scan of a library. The walk only lists; each entry is judged by a pool, which is where the
// time goes (its name, its link, opening it); the outcomes are merged into the buckets in walk
// order; the sound pass places what the names left unclassified; then the report is put together.
class LibraryWalk {
public:
    LibraryWalk(const AudioProber& prober, const AudioCompatibilityEvaluator& evaluator,
                const platform::FileManager& fileManager, const Path& sourceFolder, GenerationMode mode,
                const ScanOptions& options, const CancelToken& cancel)
        : prober_(prober), evaluator_(evaluator), fileManager_(fileManager),
          sourceFolder_(sourceFolder), root_(platform::resolvingSymlinks(sourceFolder)), mode_(mode),
          bySound_(options.bySound && mode == GenerationMode::drums), options_(options), cancel_(cancel) {}

    ScanReport run() {
        merge(list());
        if (bySound_) {
            hear();
        }
        return report();
    }

private:
    // An entry as the walk lists it.
    struct Listed {
        std::string path;
        platform::FileKind kind;
        // Of the folder it was listed in, in drums mode; links are judged by where they lead.
        const FolderDecision* folderDecision;
    };
    struct Outcome {
        enum class Kind { none, ignoredFile, ignoredFolder, candidate, forSoundPass };
        Kind kind = Kind::none;
        IgnoredItem ignored;
        std::optional<SampleCandidate> candidate;
        std::string displayPath; // of a file to hear
    };
    struct Judge {
        const LibraryWalk* walk;
        Outcome operator()(const Listed& entry) const { return walk->judge(entry); }
    };
    using Probes = FeedingPool<Listed, Outcome, Judge>;
    // With the sound pass, candidates and the files it is to hear are kept in walk order, so a
    // file placed by its sound lands where a name would have put it.
    struct SoundCandidate {
        SampleCandidate candidate;
        std::string displayPath;
    };

    // Every entry below the root, judged, in walk order.
    std::vector<Outcome> list() {
        Probes probes(options_.workers, cancel_, Judge{this});
        // A failure while reading an entry passes on unchanged; only a walk that cannot be
        // opened at all becomes "Unable to read". It comes after every file met before it, so it is
        // the scan's error only when none of them failed.
        struct EntryFailure {
            std::exception_ptr error;
        };
        // An earlier file failed: nothing further on can change the outcome.
        struct Settled {};
        std::exception_ptr walkError;
        try {
            walkInOrder(fileManager_, root_, options_.workers, cancel_,
                        [&](const platform::WalkEntry& entry) {
                            if (probes.failed()) {
                                throw Settled{};
                            }
                            try {
                                visit(entry, probes);
                            } catch (...) {
                                throw EntryFailure{std::current_exception()};
                            }
                        });
        } catch (const Settled&) {
        } catch (const EntryFailure& failure) {
            walkError = failure.error;
        } catch (const std::filesystem::filesystem_error&) {
            walkError = std::make_exception_ptr(Error("Unable to read " + sourceFolder_.string() + "."));
        }
        std::vector<Outcome> outcomes = probes.finish();
        if (walkError) {
            std::rethrow_exception(walkError);
        }
        return outcomes;
    }

    // Hands one listed entry to the pool, or notes it at once when there is nothing to open.
    void visit(const platform::WalkEntry& entry, Probes& probes) {
        throwIfCancelled(cancel_);
        // The system takes no path this long: such a folder cannot be entered nor such a file
        // opened, and without a word they would just be missing.
        if (entry.path.native().size() >= PATH_MAX) {
            IgnoredItem item{relativePathForDisplay(entry.path, root_), std::string(pathTooLongReason)};
            if (entry.kind == platform::FileKind::directory) {
                ignoredFolders_.insert(std::move(item));
            } else {
                ignoredFiles_.push_back(std::move(item));
            }
            return;
        }
        if (entry.kind == platform::FileKind::directory) {
            // Whatever it holds is missing from the report, so it is named there.
            if (entry.unreadable) {
                ignoredFolders_.insert(
                    {relativePathForDisplay(entry.path, root_), std::string(unreadableFolderReason)});
            }
            return;
        }
        probes.add(Listed{entry.path.native(), entry.kind, folderDecision(entry)});
    }

    // Files of one folder share its verdict; it is worked out once per folder, and the folder's
    // entries come one after another. None outside drums mode and for links.
    const FolderDecision* folderDecision(const platform::WalkEntry& entry) {
        if (mode_ != GenerationMode::drums || entry.kind == platform::FileKind::symlink) {
            return nullptr;
        }
        const std::string& path = entry.path.native();
        const std::string_view folder(path.data(), path.rfind('/'));
        if (lastDecision_ == nullptr || folder != lastFolder_) {
            auto known = folderDecisions_.find(std::string(folder));
            if (known == folderDecisions_.end()) {
                known =
                    folderDecisions_
                        .emplace(std::string(folder), classifyFromAncestors(entry.path.parent_path(), root_))
                        .first;
            }
            lastFolder_ = known->first;
            lastDecision_ = &known->second;
        }
        return lastDecision_;
    }

    Outcome ignoredFile(const Path& file, std::string_view reason) const {
        return Outcome{
            Outcome::Kind::ignoredFile, {relativePathForDisplay(file, root_), std::string(reason)}, {}, {}};
    }

    // What one entry is; runs on the pool's threads, so it only reads.
    Outcome judge(const Listed& entry) const {
        Path listed(entry.path);
        // The walk starts at the resolved root and never enters a link, so only an entry
        // that is itself a link can lead elsewhere; resolving the others would change nothing.
        // The same holds for its kind: the listing already told it.
        const bool isLink = entry.kind == platform::FileKind::symlink;
        Path resolved = isLink ? platform::resolvingSymlinks(listed) : Path();
        Path& file = isLink ? resolved : listed;
        const platform::FileKind kind = isLink ? fileManager_.fileKind(file) : entry.kind;
        if (kind == platform::FileKind::directory) {
            return {};
        }
        // A link to a sample inside the library leads to a file the walk meets on its own: one sample.
        if (isLink && kind == platform::FileKind::regularFile && platform::isWithin(file, root_)) {
            return {};
        }

        const std::string name = file.filename().string();
        const std::string extension = platform::text::lowercased(platform::pathExtension(file));
        if (name.starts_with('.') || extension == "asd" || extension == "ds_store") {
            return ignoredFile(file, hiddenOrSidecarReason);
        }

        std::string baseName = platform::text::validUTF8(platform::deletingPathExtension(name));
        ChannelRole role = mode_ == GenerationMode::stabs ? ChannelRole::stab : ChannelRole::loop;
        bool forSound = false;
        if (mode_ == GenerationMode::drums) {
            std::optional<FolderDecision> own;
            const FolderDecision& decision =
                entry.folderDecision != nullptr
                    ? *entry.folderDecision
                    : own.emplace(classifyFromAncestors(file.parent_path(), root_));
            if (decision.kind == FolderDecision::Kind::ignored) {
                return Outcome{Outcome::Kind::ignoredFolder, decision.ignored, {}, {}};
            }
            if (decision.kind == FolderDecision::Kind::role) {
                role = decision.role;
            } else if (auto named = SampleScanner::classifyRole(baseName)) {
                role = *named;
            } else if (bySound_) {
                // Heard later only when the prober can read it; otherwise it stays as it is.
                forSound = true;
                role = ChannelRole::kick;
            } else {
                return ignoredFile(file, unclassifiedReason);
            }
        }

        // Only regular files are opened: opening a FIFO or a device could block or have effects.
        std::optional<AudioFileProbe> probe;
        if (kind == platform::FileKind::regularFile) {
            probe = prober_.probeListedFile(file);
        }
        if (!probe) {
            // Not readable as audio: listed, and the scan goes on. Only here is it worth asking
            // whether the file could be read at all, so that a locked file is not called unsupported.
            if (kind == platform::FileKind::regularFile && !canBeOpened(fileManager_, file)) {
                return ignoredFile(file, unreadableFileReason);
            }
            return ignoredFile(file, forSound ? unclassifiedReason : unsupportedReason);
        }
        if (probe->isEmpty) {
            return ignoredFile(file, emptyReason);
        }
        const SampleCompatibility compatibility = evaluator_.compatibility(*probe);
        Outcome outcome{
            forSound ? Outcome::Kind::forSoundPass : Outcome::Kind::candidate, {}, std::nullopt, {}};
        if (forSound) {
            outcome.displayPath = relativePathForDisplay(file, root_);
        }
        outcome.candidate.emplace(SampleCandidate{std::move(file), role, std::move(baseName), compatibility,
                                                  std::move(probe->details)});
        return outcome;
    }

    // The outcomes into the buckets and the ignored lists, in walk order.
    void merge(std::vector<Outcome> outcomes) {
        for (Outcome& outcome : outcomes) {
            switch (outcome.kind) {
            case Outcome::Kind::none:
                break;
            case Outcome::Kind::ignoredFile:
                ignoredFiles_.push_back(std::move(outcome.ignored));
                break;
            case Outcome::Kind::ignoredFolder:
                ignoredFolders_.insert(std::move(outcome.ignored));
                break;
            case Outcome::Kind::candidate:
                if (bySound_) {
                    walkOrder_.emplace_back(std::move(*outcome.candidate));
                } else {
                    append(std::move(*outcome.candidate), buckets_);
                }
                break;
            case Outcome::Kind::forSoundPass:
                walkOrder_.emplace_back(toHear_.size());
                toHear_.push_back({std::move(*outcome.candidate), std::move(outcome.displayPath)});
                break;
            }
        }
    }

    // The sound pass: each file the names left unclassified goes into the bucket its sound says,
    // at its place in the walk, when the classifier is confident.
    void hear() {
        const SoundClassifier& classifier =
            options_.classifier != nullptr ? *options_.classifier : SoundClassifier::builtIn();
        // Each file is heard by one thread into its own slot: the verdicts do not depend on timing.
        std::vector<std::optional<SoundVerdict>> verdicts(toHear_.size());
        parallelFor(toHear_.size(), options_.soundWorkers, cancel_, [&](std::size_t i) {
            verdicts[i] = classifier.classifyFile(toHear_[i].candidate.source);
        });
        for (auto& entry : walkOrder_) {
            if (auto* named = std::get_if<SampleCandidate>(&entry)) {
                append(std::move(*named), buckets_);
                continue;
            }
            const std::size_t index = std::get<std::size_t>(entry);
            const std::optional<SoundVerdict>& verdict = verdicts[index];
            if (verdict && verdict->role) {
                SampleCandidate& heard = toHear_[index].candidate;
                heard.role = *verdict->role;
                heard.soundConfidence = verdict->confidence;
                append(std::move(heard), buckets_);
            } else {
                ignoredFiles_.push_back(
                    {std::move(toHear_[index].displayPath), std::string(unclassifiedReason)});
            }
        }
    }

    ScanReport report() {
        std::vector<IgnoredItem> folders(ignoredFolders_.begin(), ignoredFolders_.end());
        sortByPath(ignoredFiles_);
        sortByPath(folders);
        return ScanReport{mode_,   root_, std::move(buckets_), std::move(ignoredFiles_), std::move(folders),
                          bySound_};
    }

    const AudioProber& prober_;
    const AudioCompatibilityEvaluator& evaluator_;
    const platform::FileManager& fileManager_;
    const Path& sourceFolder_;
    const Path root_;
    const GenerationMode mode_;
    const bool bySound_;
    const ScanOptions& options_;
    const CancelToken& cancel_;

    RoleBuckets buckets_;
    std::vector<IgnoredItem> ignoredFiles_;
    std::set<IgnoredItem> ignoredFolders_;
    std::unordered_map<std::string, FolderDecision> folderDecisions_;
    std::string_view lastFolder_;
    const FolderDecision* lastDecision_ = nullptr;
    std::vector<std::variant<SampleCandidate, std::size_t>> walkOrder_;
    std::vector<SoundCandidate> toHear_;
};

} // namespace

SampleScanner::SampleScanner(std::shared_ptr<const AudioProber> prober,
                             AudioCompatibilityEvaluator evaluator,
                             std::shared_ptr<const platform::FileManager> fileManager)
    : prober_(std::move(prober)), evaluator_(evaluator), fileManager_(std::move(fileManager)) {}

std::optional<ChannelRole> SampleScanner::classifyRole(std::string_view text) {
    const std::string words = normalize(text);
    if (containsAny(words, closedHatAliases) && !containsAny(words, openHatExclusionAliases)) {
        return ChannelRole::closedHat;
    }
    if (containsAny(words, openHatAliases)) {
        return ChannelRole::openHat;
    }
    for (const RoleAliasMap& map : roleAliasMaps()) {
        if (containsAny(words, map.aliases)) {
            return map.role;
        }
    }
    return std::nullopt;
}

ScanReport SampleScanner::scan(const std::filesystem::path& sourceFolder, GenerationMode mode,
                               const CancelToken& cancel) const {
    return scan(sourceFolder, mode, ScanOptions{}, cancel);
}

ScanReport SampleScanner::scan(const std::filesystem::path& sourceFolder, GenerationMode mode,
                               const ScanOptions& options, const CancelToken& cancel) const {
    return LibraryWalk(*prober_, evaluator_, *fileManager_, sourceFolder, mode, options, cancel).run();
}

} // namespace kelpforge

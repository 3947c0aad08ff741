// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCLI/Commands.hpp"

#include "KelpforgeCore/Banks/BankEditing.hpp"
#include "KelpforgeCore/Document/JSONWriter.hpp"
#include "KelpforgeCore/Models.hpp"
#include "KelpforgeCore/UserMessages.hpp"
#include "KelpforgeCore/Workflow.hpp"
#include "Platform/FileManager.hpp"
#include "Platform/Text.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelpforge::cli {
namespace {

namespace fs = std::filesystem;

std::string asciiLowercased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return result;
}

// Plain decimal digits only: no sign, no spaces, nothing after the number.
template <typename Integer> std::optional<Integer> parseDecimal(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    Integer value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// "2,5" to {2, 5}; none when an entry is empty, not a number or outside 1...8. Numbers are read
// as channel folders and documents write them.
std::optional<std::set<std::int64_t>> parseChannelList(std::string_view text) {
    std::set<std::int64_t> channels;
    while (true) {
        const auto comma = text.find(',');
        const auto channel = signedDecimalInteger(trimmed(text.substr(0, comma)));
        if (!channel || *channel < 1 || *channel > 8) {
            return std::nullopt;
        }
        channels.insert(*channel);
        if (comma == std::string_view::npos) {
            return channels;
        }
        text.remove_prefix(comma + 1);
    }
}

// "3,17" to {3, 17}: bank numbers from 1, read as channel numbers are. Whether the document has
// them is known only once it is read.
std::optional<std::set<std::int64_t>> parseBankList(std::string_view text) {
    std::set<std::int64_t> banks;
    while (true) {
        const auto comma = text.find(',');
        const auto bank = signedDecimalInteger(trimmed(text.substr(0, comma)));
        if (!bank || *bank < 1) {
            return std::nullopt;
        }
        banks.insert(*bank);
        if (comma == std::string_view::npos) {
            return banks;
        }
        text.remove_prefix(comma + 1);
    }
}

// "3:1,17:6" to the placements bank 3 channel 1 and bank 17 channel 6.
std::optional<std::vector<Placement>> parsePlacementList(std::string_view text) {
    std::vector<Placement> placements;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view entry = text.substr(0, comma);
        const auto colon = entry.find(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        const auto bank = signedDecimalInteger(trimmed(entry.substr(0, colon)));
        const auto channel = signedDecimalInteger(trimmed(entry.substr(colon + 1)));
        if (!bank || *bank < 1 || !channel || *channel < 1 || *channel > 8) {
            return std::nullopt;
        }
        placements.push_back({*bank, *channel});
        if (comma == std::string_view::npos) {
            return placements;
        }
        text.remove_prefix(comma + 1);
    }
}

struct FilterName {
    std::string_view name;
    FilterType filter;
};

// The short names the device's own display uses.
constexpr std::array filterNames{FilterName{"off", FilterType::off}, FilterName{"lp", FilterType::lowPass},
                                 FilterName{"bp", FilterType::bandPass}, FilterName{"nt", FilterType::notch},
                                 FilterName{"hp", FilterType::highPass}};

std::optional<FilterType> parseFilter(std::string_view text) {
    const std::string lowered = asciiLowercased(text);
    for (const auto& entry : filterNames) {
        if (entry.name == lowered) {
            return entry.filter;
        }
    }
    return std::nullopt;
}

// Decimal only: CLI11's own integer reading would take "010" as octal 8.
std::optional<std::int64_t> parseBits(std::string_view text) {
    const auto bits = parseDecimal<std::int64_t>(text);
    return bits && *bits >= 1 && *bits <= 16 ? bits : std::nullopt;
}

std::optional<PlaybackRate> parseRate(std::string_view text) {
    const auto raw = parseDecimal<std::int64_t>(text);
    return raw ? playbackRateFromStoredValue(*raw) : std::nullopt;
}

// A CLI11 check from a parser: the value is accepted exactly when it parses.
template <typename Parse> CLI::Validator parsingCheck(Parse parse, std::string expected) {
    return CLI::Validator(
        [parse, expected](std::string& value) -> std::string {
            return parse(value) ? std::string() : value + " is not " + expected;
        },
        std::string());
}

struct MetadataArguments {
    std::string bits = "16";
    std::string rate = "44";
    std::string filter = "off";
    std::string cvChannels;
    CLI::Option* cvOption = nullptr;

    // Only called after parsing, so every value has passed its check.
    DeviceSettings options() const {
        const bool cvGiven = cvOption != nullptr && cvOption->count() > 0;
        return DeviceSettings(*parseBits(bits), *parseRate(rate), *parseFilter(filter), cvGiven,
                              cvGiven ? *parseChannelList(cvChannels) : std::set<std::int64_t>{});
    }
};

void addMetadataOptions(CLI::App& command, MetadataArguments& arguments) {
    command.add_option("--bits", arguments.bits, "The device's bits setting for every sample, 1 to 16")
        ->type_name("BITS")
        ->check(parsingCheck(parseBits, "a whole number from 1 to 16"))
        ->capture_default_str();
    command.add_option("--rate", arguments.rate, "Playback rate setting: 4, 6, 7, 9, 11, 14, 22 or 44")
        ->type_name("RATE")
        ->check(parsingCheck(parseRate, "one of 4, 6, 7, 9, 11, 14, 22, 44"))
        ->capture_default_str();
    command.add_option("--filter", arguments.filter, "Filter type: off, lp, bp, nt or hp (any letter case)")
        ->type_name("FILTER")
        ->check(parsingCheck(parseFilter, "one of off, lp, bp, nt, hp"))
        ->capture_default_str();
    arguments.cvOption =
        command
            .add_option("--cv", arguments.cvChannels,
                        "Channels that get the CV assignments, such as 2,5 (each 1 to 8); enables them")
            ->type_name("LIST")
            ->check(parsingCheck(parseChannelList, "a list of channels 1 to 8 such as 2,5"));
}

struct SoundArguments {
    std::string mono = "sum";
    bool trim = false;
    std::int64_t fadeMilliseconds = 0;
    std::string normalize = "off";

    // Only called after parsing, so every value has passed its check.
    SoundOptions options() const {
        return SoundOptions{*monoSourceFromStoredName(mono), trim, fadeMilliseconds,
                            *normalizationFromStoredName(normalize)};
    }
};

void addSoundOptions(CLI::App& command, SoundArguments& arguments) {
    command.add_option("--mono", arguments.mono, "Mono from the sum of the channels, the left or the right")
        ->type_name("FROM")
        ->check(CLI::IsMember({"sum", "left", "right"}))
        ->capture_default_str();
    command.add_flag("--trim", arguments.trim, "Trim leading and trailing silence (below -60 dBFS)");
    command
        .add_option("--fade-ms", arguments.fadeMilliseconds,
                    "Fade out over the last N milliseconds (0 is off, at most 10000)")
        ->type_name("N")
        ->check(CLI::Range(std::int64_t{0}, maximumFadeOutMilliseconds))
        ->capture_default_str();
    command
        .add_option("--normalize", arguments.normalize,
                    "Normalise: off, peak (to -1 dBFS) or loudness (matched across the export, peaks at most "
                    "-1 dBFS)")
        ->type_name("HOW")
        ->check(CLI::IsMember({"off", "peak", "loudness"}))
        ->capture_default_str();
}

struct ScanArguments {
    std::string mode = "drums";
    bool json = false;
    bool bySound = false;
    std::string source;
};

struct GenerateArguments {
    std::string mode = "drums";
    std::string seed;
    CLI::Option* seedOption = nullptr;
    MetadataArguments metadata;
    SoundArguments sound;
    std::string saveJSON;
    CLI::Option* saveJSONOption = nullptr;
    bool bySound = false;
    bool replaceForeign = false;
    std::string source;
    std::string output;
};

void addReplaceForeignFlag(CLI::App& command, bool& replaceForeign) {
    command.add_flag("--replace-foreign", replaceForeign,
                     "Replace an existing ALM022 folder even where it holds files Kelpforge did not write");
}

ForeignContent foreignContent(bool replace) {
    return replace ? ForeignContent::replace : ForeignContent::refuse;
}

// What the user can do about it, after the core's account of what was found.
[[noreturn]] void refuseForeign(const ForeignContentError& error) {
    const bool itself = error.items().empty();
    throw Error(error.errorDescription() + (itself ? " Move it away" : " Move them out") +
                ", or run again with --replace-foreign to replace " + (itself ? "it." : "them."));
}

void addBySoundFlag(CLI::App& command, bool& bySound) {
    command.add_flag("--by-sound", bySound,
                     "Drums mode: also sort the samples no name classifies by their sound");
}

struct ExportArguments {
    MetadataArguments metadata;
    SoundArguments sound;
    bool replaceForeign = false;
    std::string mappingJSON;
    std::string output;
};

struct RerollArguments {
    std::string seed;
    CLI::Option* seedOption = nullptr;
    std::string banks;
    CLI::Option* banksOption = nullptr;
    std::string channels;
    CLI::Option* channelsOption = nullptr;
    std::string locks;
    CLI::Option* locksOption = nullptr;
    bool bySound = false;
    std::string document;
    std::string output;
};

struct ApplyArguments {
    MetadataArguments metadata;
    std::string folder;
};

CLI::Option* addModeOption(CLI::App& command, std::string& mode) {
    return command.add_option("--mode", mode, "Generation mode: drums, loops or stabs")
        ->type_name("MODE")
        ->check(CLI::IsMember({"drums", "loops", "stabs"}))
        ->capture_default_str();
}

// File names are outside input: control characters in them could drive the
// terminal, so text output shows them as escapes.
std::string printable(std::string_view text) {
    std::u32string shown;
    for (char32_t scalar : platform::text::scalars(text)) {
        if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F)) {
            static constexpr char digits[] = "0123456789ABCDEF";
            for (char c : {'\\', 'x', digits[(scalar >> 4) & 0xF], digits[scalar & 0xF]}) {
                shown.push_back(static_cast<char32_t>(c));
            }
        } else {
            shown.push_back(scalar);
        }
    }
    return platform::text::utf8(shown);
}

std::string printablePath(const fs::path& path) {
    return printable(path.native());
}

class ProgressBar {
public:
    ProgressBar(std::ostream& err, bool enabled) : err_(err), enabled_(enabled) {}
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    ~ProgressBar() { finish(); }

    // Banks written, then the stage after them in place of a bank name.
    void show(const ProgressUpdate& update) {
        const std::lock_guard guard(lock_);
        if (!enabled_) {
            return;
        }
        constexpr std::int64_t width = 30;
        const std::int64_t total = std::max<std::int64_t>(update.totalBanks, 1);
        const std::int64_t filled = std::clamp<std::int64_t>(update.completedBanks * width / total, 0, width);
        const std::string label = update.stage == ExportStage::writingBanks
                                      ? printable(update.currentBankName)
                                      : std::string(displayName(update.stage));
        // Redrawn in place; the trailing spaces wipe a longer label drawn before.
        err_ << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
             << std::string(static_cast<std::size_t>(width - filled), '.') << "] " << update.completedBanks
             << "/" << update.totalBanks << " " << label << "    " << std::flush;
        drawn_ = true;
    }

    // A line of its own, also where no bar is drawn; the bar goes on below it.
    void say(std::string_view line) {
        const std::lock_guard guard(lock_);
        if (drawn_) {
            err_ << "\n";
            drawn_ = false;
        }
        err_ << line << "\n" << std::flush;
    }

    void finish() {
        const std::lock_guard guard(lock_);
        if (drawn_) {
            err_ << "\n" << std::flush;
            drawn_ = false;
        }
    }

private:
    std::ostream& err_;
    bool enabled_;
    bool drawn_ = false;
    // A signal's line comes from the thread that took the signal.
    std::mutex lock_;
};

void printSummary(std::ostream& out, const ExportSummary& summary, const Workflow& workflow) {
    out << "Export root: " << printablePath(summary.rootFolder) << "\n"
        << "Banks written: " << summary.banksWritten << "\n"
        << "Files copied: " << summary.copiedFiles << "\n"
        << "Files converted: " << summary.convertedFiles << "\n"
        << "Banks with reused samples: " << summary.reusedBankCount << "\n"
        << "Pool files written: " << summary.poolFilesWritten << "\n";
    if (const auto totals = workflow.measureExport(summary.rootFolder)) {
        out << "Files written: " << totals->files << "\n"
            << "Total size: " << totals->bytes << " bytes (" << byteCountText(totals->bytes) << ")\n";
    }
}

json::Value ignoredItemsArray(const std::vector<IgnoredItem>& items) {
    json::Value::Array array;
    for (const auto& item : items) {
        array.emplace_back(json::Value::Object{{"path", item.path}, {"reason", item.reason}});
    }
    return array;
}

// The buckets with, for each sample, how it got its role, and for one sorted by sound the
// classifier's confidence, to three decimals.
json::Value bucketsWithSortObject(const RoleBuckets& buckets) {
    json::Value::Object members;
    for (const ChannelRole role : allChannelRoles) {
        json::Value::Array samples;
        for (const auto& sample : buckets.samples(role)) {
            json::Value::Object object = std::get<json::Value::Object>(json::sampleObject(sample).storage());
            object.emplace("sortedBy", sample.sortedBySound() ? "sound" : "name");
            if (sample.soundConfidence) {
                object.emplace("confidence", std::round(*sample.soundConfidence * 1000.0) / 1000.0);
            }
            samples.emplace_back(std::move(object));
        }
        members.emplace(storedName(role), std::move(samples));
    }
    return members;
}

void printIgnoredItems(std::ostream& out, std::string_view title, const std::vector<IgnoredItem>& items) {
    out << title << ": " << items.size() << "\n";
    for (const auto& item : items) {
        out << "  " << printable(item.path) << " (" << item.reason << ")\n";
    }
}

// The window's warning beside OUTPUT, said as the run starts; the run goes on, as there.
constexpr std::string_view exportInsideSourceWarning =
    "Warning: the export lands inside the source folder, so its next scan will count the exported WAVs "
    "as samples. Choose an output folder elsewhere to keep them apart.";

void warnIfExportLandsInSource(std::ostream& err, const BankMappingDocument& document,
                               const std::filesystem::path& exportFolder) {
    const auto root = Workflow::exportRoot(exportFolder, document.naming.exportFolderName());
    if (root && Workflow::liesWithin(*root, document.sourceFolder)) {
        err << exportInsideSourceWarning << "\n" << std::flush;
    }
}

constexpr std::string_view tooLateToCancel =
    "Too late to cancel: the new export is replacing the previous one and will be finished.";

// Runs an export with its progress on `err`. A cancel that comes once the export can no longer
// stop is answered with a line saying so, whether it comes before the stage's update or after.
ExportSummary withProgressBar(std::ostream& err, Environment environment,
                              const std::function<ExportSummary(const BankExporter::ProgressCallback&)>& run) {
    ProgressBar bar(err, environment.progressBar);
    std::atomic<bool> tooLate = false;
    std::atomic<bool> said = false;
    const auto sayTooLate = [&] {
        if (tooLate.load() && environment.cancel.stop_requested() && !said.exchange(true)) {
            bar.say(tooLateToCancel);
        }
    };
    const std::stop_callback onCancel(environment.cancel, sayTooLate);
    ExportSummary summary = run([&](const ProgressUpdate& update) {
        bar.show(update);
        if (!canBeCancelled(update.stage) && update.stage != ExportStage::removingCancelled) {
            tooLate.store(true);
            sayTooLate();
        }
    });
    bar.finish();
    return summary;
}

int scanCommand(const Workflow& workflow, const ScanArguments& arguments, std::ostream& out,
                const Environment& environment) {
    const GenerationMode mode = *generationModeFromStoredName(arguments.mode);
    const ScanReport report =
        workflow.scan(arguments.source, mode, ScanOptions{.bySound = arguments.bySound}, environment.cancel);
    const auto counts = report.countsByRole();
    const auto bySound = report.soundSortedCountsByRole();

    if (arguments.json) {
        json::Value::Object countObject;
        for (ChannelRole role : allChannelRoles) {
            countObject.emplace(std::string(storedName(role)), counts.at(role));
        }
        const json::Value document(json::Value::Object{
            {"mode", storedName(report.mode)},
            {"sourceFolder", json::fileURLString(report.sourceFolder)},
            {"counts", std::move(countObject)},
            {"buckets", report.sortedBySound ? bucketsWithSortObject(report.buckets)
                                             : json::bucketsObject(report.buckets)},
            {"ignoredFiles", ignoredItemsArray(report.ignoredFiles)},
            {"ignoredFolders", ignoredItemsArray(report.ignoredFolders)},
        });
        out << json::prettyText(document) << "\n";
        return exitSuccess;
    }

    out << "Mode: " << storedName(report.mode) << "\n"
        << "Source folder: " << printablePath(report.sourceFolder) << "\n"
        << "Samples per role:\n";
    for (ChannelRole role : allChannelRoles) {
        out << "  " << displayName(role) << ": " << counts.at(role);
        if (report.sortedBySound && role != ChannelRole::loop && role != ChannelRole::stab) {
            out << " (" << bySound.at(role) << " by sound)";
        }
        out << "\n";
    }
    printIgnoredItems(out, "Ignored folders", report.ignoredFolders);
    printIgnoredItems(out, "Ignored files", report.ignoredFiles);
    return exitSuccess;
}

int generateCommand(const Workflow& workflow, const GenerateArguments& arguments, std::ostream& out,
                    std::ostream& err, Environment environment) {
    const GenerationMode mode = *generationModeFromStoredName(arguments.mode);
    const DeviceSettings options = arguments.metadata.options();
    const std::filesystem::path exportFolder = platform::standardized(arguments.output);
    const bool saveJSON = arguments.saveJSONOption->count() > 0;
    const std::filesystem::path jsonFile =
        saveJSON ? platform::standardized(arguments.saveJSON) : std::filesystem::path();
    // Found out now, not after 99 banks have been written.
    if (saveJSON) {
        workflow.checkDocumentCanBeSaved(jsonFile);
    }

    const ScanReport report =
        workflow.scan(arguments.source, mode, ScanOptions{.bySound = arguments.bySound}, environment.cancel);
    const std::uint64_t seed = arguments.seedOption->count() > 0 ? *parseDecimal<std::uint64_t>(arguments.seed)
                                                                 : Workflow::drawSeed();
    // Throws the generator's own message when the buckets cannot fill the template,
    // before anything is written.
    const BankMappingDocument document = workflow.makeDocument(report, seed);
    out << "Seed: " << seed << "\n" << std::flush;
    warnIfExportLandsInSource(err, document, exportFolder);

    try {
        printSummary(out,
                     withProgressBar(err, environment,
                                     [&](const BankExporter::ProgressCallback& progress) {
                                         return workflow.writeBanks(document, exportFolder, options, progress,
                                                                    environment.cancel, std::nullopt,
                                                                    arguments.sound.options(),
                                                                    foreignContent(arguments.replaceForeign));
                                     }),
                     workflow);
    } catch (const ForeignContentError& error) {
        refuseForeign(error);
    }

    if (saveJSON) {
        workflow.services().mappingStore.save(document, jsonFile);
        out << "Mapping document: " << printablePath(jsonFile) << "\n";
    }
    return exitSuccess;
}

int exportCommand(const Workflow& workflow, const ExportArguments& arguments, std::ostream& out,
                  std::ostream& err, Environment environment) {
    const DeviceSettings options = arguments.metadata.options();
    const std::filesystem::path exportFolder = platform::standardized(arguments.output);

    const BankMappingDocument document = workflow.importDocument(arguments.mappingJSON);
    out << "Seed: " << Workflow::makeExportJob(document, exportFolder, options).seed << "\n" << std::flush;
    warnIfExportLandsInSource(err, document, exportFolder);
    // The stored recipes go out unchanged; nothing is generated again.
    try {
        printSummary(out,
                     withProgressBar(err, environment,
                                     [&](const BankExporter::ProgressCallback& progress) {
                                         return workflow.writeBanks(
                                             document, exportFolder, options, progress, environment.cancel,
                                             fs::path(arguments.mappingJSON), arguments.sound.options(),
                                             foreignContent(arguments.replaceForeign));
                                     }),
                     workflow);
    } catch (const ForeignContentError& error) {
        refuseForeign(error);
    }
    return exitSuccess;
}

int rerollCommand(const Workflow& workflow, const RerollArguments& arguments, std::ostream& out,
                  const Environment& environment) {
    const std::filesystem::path outputFile = platform::standardized(arguments.output);
    // Only called after parsing, so every value given has passed its check.
    PlacementSelection selection;
    if (arguments.banksOption->count() > 0) {
        selection.banks = *parseBankList(arguments.banks);
    }
    if (arguments.channelsOption->count() > 0) {
        selection.channels = *parseChannelList(arguments.channels);
    }
    const std::vector<Placement> locks =
        arguments.locksOption->count() > 0 ? *parsePlacementList(arguments.locks) : std::vector<Placement>{};
    const std::optional<std::uint64_t> seed =
        arguments.seedOption->count() > 0 ? parseDecimal<std::uint64_t>(arguments.seed) : std::nullopt;

    BankMappingDocument document = workflow.importDocument(arguments.document);
    // From now on the document says so, and later re-rolls of it sort the same way.
    if (arguments.bySound && document.generationMode == GenerationMode::drums) {
        document.sortedBySound = true;
    }
    // Banks the document lacks are usage errors, reported before anything else is looked at.
    checkSelection(document, selection);
    for (const Placement& lock : locks) {
        checkSelection(document, PlacementSelection::placement(lock));
    }
    workflow.checkDocumentCanBeSaved(outputFile);

    const RerolledDocument rerolled =
        workflow.rerollDocument(document, selection, locks, seed, environment.cancel);
    workflow.services().mappingStore.save(rerolled.document, outputFile);
    out << "Seed: " << rerolled.seed << "\n"
        << "Placements re-rolled: " << rerolled.rolled.size() << "\n"
        << "Banks changed: " << rerolled.changedBanks.size() << "\n"
        << "Mapping document: " << printablePath(outputFile) << "\n";
    return exitSuccess;
}

int applyCommand(const Workflow& workflow, const ApplyArguments& arguments, std::ostream& out,
                 const Environment& environment) {
    const std::int64_t count =
        workflow.applyMetadata(arguments.metadata.options(), arguments.folder, environment.cancel);
    out << "Metadata applied to " << count << " WAVs\n";
    return exitSuccess;
}

} // namespace

int runCLI(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
           Environment environment) {
    CLI::App app("Turns a folder of audio samples into sample banks for the ALM022.", "kelpforge-cli");
    app.require_subcommand(1);

    ScanArguments scanArguments;
    CLI::App* scan = app.add_subcommand("scan", "Show the samples per role and what the scan passed over");
    addModeOption(*scan, scanArguments.mode);
    scan->add_flag("--json", scanArguments.json, "Print the report as one JSON object");
    addBySoundFlag(*scan, scanArguments.bySound);
    scan->add_option("SOURCE", scanArguments.source, "The source sample folder")
        ->type_name("PATH")
        ->required();

    GenerateArguments generateArguments;
    CLI::App* generate = app.add_subcommand("generate", "Generate 99 random banks and export them");
    addModeOption(*generate, generateArguments.mode);
    generateArguments.seedOption =
        generate->add_option("--seed", generateArguments.seed, "Seed of the run, for reproducible banks")
            ->type_name("N")
            ->check(parsingCheck(parseDecimal<std::uint64_t>, "an unsigned 64-bit integer"));
    addMetadataOptions(*generate, generateArguments.metadata);
    addSoundOptions(*generate, generateArguments.sound);
    addBySoundFlag(*generate, generateArguments.bySound);
    addReplaceForeignFlag(*generate, generateArguments.replaceForeign);
    generateArguments.saveJSONOption = generate
                                           ->add_option("--save-json", generateArguments.saveJSON,
                                                        "Also save the bank mapping document here")
                                           ->type_name("FILE");
    generate->add_option("SOURCE", generateArguments.source, "The source sample folder")
        ->type_name("PATH")
        ->required();
    generate->add_option("OUTPUT", generateArguments.output, "The folder the export is written under")
        ->type_name("PATH")
        ->required();

    ExportArguments exportArguments;
    CLI::App* exportCommandLine =
        app.add_subcommand("export", "Export the banks of a saved bank mapping document again");
    addMetadataOptions(*exportCommandLine, exportArguments.metadata);
    addSoundOptions(*exportCommandLine, exportArguments.sound);
    addReplaceForeignFlag(*exportCommandLine, exportArguments.replaceForeign);
    exportCommandLine
        ->add_option("MAPPING_JSON", exportArguments.mappingJSON, "A saved bank mapping document")
        ->type_name("PATH")
        ->required();
    exportCommandLine->add_option("OUTPUT", exportArguments.output, "The folder the export is written under")
        ->type_name("PATH")
        ->required();

    RerollArguments rerollArguments;
    CLI::App* reroll = app.add_subcommand(
        "reroll", "Re-roll placements of a saved bank mapping document and save the edited document");
    rerollArguments.seedOption =
        reroll
            ->add_option("--seed", rerollArguments.seed,
                         "Seed of the re-roll; without it one derived from the document is used and printed")
            ->type_name("N")
            ->check(parsingCheck(parseDecimal<std::uint64_t>, "an unsigned 64-bit integer"));
    rerollArguments.banksOption =
        reroll
            ->add_option("--bank", rerollArguments.banks,
                         "Banks to re-roll, such as 3,17: every channel of them, or those of --channel")
            ->type_name("LIST")
            ->check(parsingCheck(parseBankList, "a list of bank numbers such as 3,17"));
    rerollArguments.channelsOption =
        reroll
            ->add_option(
                "--channel", rerollArguments.channels,
                "Channels to re-roll, such as 6,7 (each 1 to 8): in every bank, or in those of --bank")
            ->type_name("LIST")
            ->check(parsingCheck(parseChannelList, "a list of channels 1 to 8 such as 6,7"));
    rerollArguments.locksOption =
        reroll
            ->add_option("--lock", rerollArguments.locks,
                         "Placements kept as they are, as BANK:CHANNEL pairs such as 3:1,17:6")
            ->type_name("LIST")
            ->check(parsingCheck(parsePlacementList, "a list of BANK:CHANNEL pairs such as 3:1,17:6"));
    reroll->add_flag("--by-sound", rerollArguments.bySound,
                     "Drums mode: also sort the samples no name classifies by their sound (a document "
                     "made with --by-sound always is)");
    reroll->add_option("DOCUMENT", rerollArguments.document, "A saved bank mapping document")
        ->type_name("PATH")
        ->required();
    reroll->add_option("OUTPUT_DOCUMENT", rerollArguments.output, "Where the edited document is saved")
        ->type_name("PATH")
        ->required();

    ApplyArguments applyArguments;
    CLI::App* apply =
        app.add_subcommand("apply", "Apply the device settings to every WAV of an ALM022 folder");
    addMetadataOptions(*apply, applyArguments.metadata);
    apply->add_option("FOLDER", applyArguments.folder, "The ALM022 folder of an earlier export")
        ->type_name("PATH")
        ->required();

    // Without this CLI11 answers an unknown command with "A subcommand is required".
    constexpr std::array commandNames{"scan", "generate", "export", "reroll", "apply"};
    if (!arguments.empty() && !arguments.front().starts_with('-') &&
        std::find(commandNames.begin(), commandNames.end(), arguments.front()) == commandNames.end()) {
        err << "Unknown command: " << printable(arguments.front())
            << "\nRun with --help for more information.\n";
        return exitUsage;
    }

    try {
        // CLI11 takes the arguments last first.
        app.parse(std::vector<std::string>(arguments.rbegin(), arguments.rend()));
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help, out, err);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help, out, err);
    } catch (const CLI::ParseError& error) {
        app.exit(error, out, err);
        return exitUsage;
    }

    try {
        // A signal that came before the command began stops it too, however little it has to do.
        throwIfCancelled(environment.cancel);
        const Workflow workflow(Services::makeDefault(environment.fileManager));
        if (scan->parsed()) {
            return scanCommand(workflow, scanArguments, out, environment);
        }
        if (generate->parsed()) {
            return generateCommand(workflow, generateArguments, out, err, environment);
        }
        if (exportCommandLine->parsed()) {
            return exportCommand(workflow, exportArguments, out, err, environment);
        }
        if (reroll->parsed()) {
            return rerollCommand(workflow, rerollArguments, out, environment);
        }
        return applyCommand(workflow, applyArguments, out, environment);
    } catch (const PlacementError& error) {
        out << std::flush;
        err << printable(error.what()) << "\n";
        return exitUsage;
    } catch (const CancelledError& cancelled) {
        out << std::flush;
        err << cancelled.what() << "\n";
        return exitCancelled;
    } catch (const std::exception& error) {
        out << std::flush;
        err << printable(userMessage(error)) << "\n";
        return exitFailure;
    }
}

} // namespace kelpforge::cli

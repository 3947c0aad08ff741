// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCLI/Command.hpp"
#include "KelpforgeCLI/Output.hpp"
#include "KelpforgeCLI/SharedOptions.hpp"
#include "KelpforgeCore/Document/JSONWriter.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace kelpforge::cli {
namespace {

// Scans a source folder and prints the report as text or as one JSON object. run turns the mode's
// name into its enum value, passes it with the folder and the by-sound choice to the workflow, and
// hands the finished report to one of two printers, so both forms describe the same result. For
// JSON the helpers build a complete value first, which is then written in one go. Details of
// sorting by sound appear only when the report itself says it was sorted that way.
json::Value ignoredItemsArray(const std::vector<IgnoredItem>& items) {
    json::Value::Array array;
    for (const auto& item : items) {
        // The path is stored as it is, because a program reading the JSON needs the real name; the
        // text form passes it through printable instead.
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
            // Starts from the members sampleObject gives every sample and adds to them, so this
            // form stays an extension of that one. std::get throws if the value is not an object.
            json::Value::Object object = std::get<json::Value::Object>(json::sampleObject(sample).storage());
            object.emplace("sortedBy", sample.sortedBySound() ? "sound" : "name");
            // The confidence is optional, and without one the key is left out rather than written
            // as null. Rounding works on thousandths: 0.87654 becomes 876.54, then 877, then
            // 0.877.
            if (sample.soundConfidence) {
                object.emplace("confidence", std::round(*sample.soundConfidence * 1000.0) / 1000.0);
            }
            samples.emplace_back(std::move(object));
        }
        // A role without samples still gets its key, with an empty array, so readers can rely on
        // each role being there.
        members.emplace(storedName(role), std::move(samples));
    }
    return members;
}

// scan: the samples per role and what the scan passed over, as text or as one JSON object.
class ScanCommand final : public Command {
public:
    ScanCommand() : Command("scan", "Show the samples per role and what the scan passed over") {}

    void declare(CLI::App& command) override {
        addModeOption(command, mode_);
        command.add_flag("--json", json_, "Print the report as one JSON object");
        addBySoundFlag(command, bySound_);
        addPathArgument(command, "SOURCE", source_, "The source sample folder");
    }

    int run(const Workflow& workflow, std::ostream& out, std::ostream&,
            const Environment& environment) const override {
        // The dereference relies on the check addModeOption puts on --mode. A mode name added
        // there must also be known to generationModeFromStoredName, and so must the default below.
        const GenerationMode mode = *generationModeFromStoredName(mode_);
        const ScanReport report =
            workflow.scan(source_, mode, ScanOptions{.bySound = bySound_}, environment.cancel);
        if (json_) {
            printJSON(out, report);
        } else {
            printText(out, report);
        }
        return exitSuccess;
    }

private:
    static void printJSON(std::ostream& out, const ScanReport& report) {
        const auto counts = report.countsByRole();
        json::Value::Object countObject;
        for (ChannelRole role : allChannelRoles) {
            countObject.emplace(std::string(storedName(role)), counts.at(role));
        }
        // The form of the buckets follows report.sortedBySound, not the command's own flag, so it
        // reflects what the scan did rather than what was asked for.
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
    }

    static void printText(std::ostream& out, const ScanReport& report) {
        const auto counts = report.countsByRole();
        // Used only for a report sorted by sound, where it gives the part of each total that the
        // classifier placed.
        const auto bySound = report.soundSortedCountsByRole();
        out << "Mode: " << storedName(report.mode) << "\n"
            << "Source folder: " << printablePath(report.sourceFolder) << "\n"
            << "Samples per role:\n";
        for (ChannelRole role : allChannelRoles) {
            out << "  " << displayName(role) << ": " << counts.at(role);
            // The share follows the total, as in "12 (3 by sound)". The loop and stab roles show
            // their total alone even in a report sorted by sound.
            if (report.sortedBySound && role != ChannelRole::loop && role != ChannelRole::stab) {
                out << " (" << bySound.at(role) << " by sound)";
            }
            out << "\n";
        }
        printIgnoredItems(out, "Ignored folders", report.ignoredFolders);
        printIgnoredItems(out, "Ignored files", report.ignoredFiles);
    }

    // Used when --mode is absent. addModeOption captures it for the help text, so it has to be set
    // before declare runs.
    std::string mode_ = "drums";
    bool json_ = false;
    bool bySound_ = false;
    std::string source_;
};

} // namespace

std::unique_ptr<Command> makeScanCommand() {
    return std::make_unique<ScanCommand>();
}

} // namespace kelpforge::cli

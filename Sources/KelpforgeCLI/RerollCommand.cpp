// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCLI/Command.hpp"
#include "KelpforgeCLI/OptionValues.hpp"
#include "KelpforgeCLI/Output.hpp"
#include "KelpforgeCLI/SharedOptions.hpp"
#include "KelpforgeCore/Banks/BankEditing.hpp"
#include "Platform/FileManager.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelpforge::cli {
namespace {

// reroll: draws placements of a saved document again and saves the edited document.
class RerollCommand final : public Command {
public:
    RerollCommand()
        : Command("reroll",
                  "Re-roll placements of a saved bank mapping document and save the edited document") {}

    // CLI11 writes the parsed text through references into these members, so the command object
    // must stay in place until parsing is over. The option pointers are kept so that run can tell
    // an option that was given from one left out.
    void declare(CLI::App& command) override {
        addSeedOption(command, seed_,
                      "Seed of the re-roll; without it one derived from the document is used and printed");
        banksOption_ =
            addListOption(command, "--bank", banks_,
                          "Banks to re-roll, such as 3,17: every channel of them, or those of --channel",
                          parseBankList, "a list of bank numbers such as 3,17");
        channelsOption_ = addListOption(
            command, "--channel", channels_,
            "Channels to re-roll, such as 6,7 (each 1 to 8): in every bank, or in those of --bank",
            parseChannelList, "a list of channels 1 to 8 such as 6,7");
        locksOption_ = addListOption(command, "--lock", locks_,
                                     "Placements kept as they are, as BANK:CHANNEL pairs such as 3:1,17:6",
                                     parsePlacementList, "a list of BANK:CHANNEL pairs such as 3:1,17:6");
        command.add_flag("--by-sound", bySound_,
                         "Drums mode: also sort the samples no name classifies by their sound (a document "
                         "made with --by-sound always is)");
        addPathArgument(command, "DOCUMENT", document_, "A saved bank mapping document");
        addPathArgument(command, "OUTPUT_DOCUMENT", output_, "Where the edited document is saved");
    }

    // Reads the selection, imports and checks the document, re-rolls it and only then saves. The
    // account comes last, so it is printed only after the save has returned.
    int run(const Workflow& workflow, std::ostream& out, std::ostream&,
            const Environment& environment) const override {
        // The check, the save and the printed line all use this one path, so they speak of the
        // same file.
        const std::filesystem::path outputFile = platform::standardized(output_);
        PlacementSelection selection;
        // The count decides, not the text: an empty banks_ would not parse. Dereferencing is
        // allowed because declare made parseBankList the option's check, so text that reaches this
        // point has already parsed.
        if (banksOption_->count() > 0) {
            selection.banks = *parseBankList(banks_);
        }
        if (channelsOption_->count() > 0) {
            selection.channels = *parseChannelList(channels_);
        }
        // Without --lock the list is empty and no placement is held back.
        const std::vector<Placement> locks =
            locksOption_->count() > 0 ? *parsePlacementList(locks_) : std::vector<Placement>{};

        BankMappingDocument document = workflow.importDocument(document_);
        // From now on the document says so, and later re-rolls of it sort the same way.
        if (bySound_ && document.generationMode == GenerationMode::drums) {
            document.sortedBySound = true;
        }
        // Banks the document lacks are usage errors, reported before anything else is looked at.
        checkSelection(document, selection);
        for (const Placement& lock : locks) {
            // Each lock is put as a selection of its single placement, so it meets the same check
            // as --bank and --channel.
            checkSelection(document, PlacementSelection::placement(lock));
        }
        // Asked before the re-roll, so that the drawing is not done first for a file that cannot
        // be written.
        workflow.checkDocumentCanBeSaved(outputFile);

        // given() is empty without --seed. The result carries the seed actually used, and printing
        // that one lets the same re-roll be asked for again with --seed.
        const RerolledDocument rerolled =
            workflow.rerollDocument(document, selection, locks, seed_.given(), environment.cancel);
        workflow.services().mappingStore.save(rerolled.document, outputFile);
        out << "Seed: " << rerolled.seed << "\n"
            << "Placements re-rolled: " << rerolled.rolled.size() << "\n"
            << "Banks changed: " << rerolled.changedBanks.size() << "\n"
            << "Mapping document: " << printablePath(outputFile) << "\n";
        return exitSuccess;
    }

private:
    SeedArgument seed_;
    std::string banks_;
    // Null until declare has run, so run must not be called before it; the same holds for the
    // other two option pointers.
    CLI::Option* banksOption_ = nullptr;
    std::string channels_;
    CLI::Option* channelsOption_ = nullptr;
    std::string locks_;
    CLI::Option* locksOption_ = nullptr;
    bool bySound_ = false;
    std::string document_;
    std::string output_;
};

} // namespace

std::unique_ptr<Command> makeRerollCommand() {
    return std::make_unique<RerollCommand>();
}

} // namespace kelpforge::cli

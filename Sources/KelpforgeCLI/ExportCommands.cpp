// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCLI/Command.hpp"
#include "KelpforgeCLI/Output.hpp"
#include "KelpforgeCLI/SharedOptions.hpp"
#include "Platform/FileManager.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// The two commands that write banks: generate draws them from a source folder, export writes
// those of a saved document again.
namespace kelpforge::cli {
namespace {

// What the user can do about it, after the core's account of what was found.
[[noreturn]] void refuseForeign(const ForeignContentError& error) {
    // No items means the folder itself is what stands in the way. An empty list gives "Move it
    // away, or run again with --replace-foreign to replace it."; a list of one or more gives "Move
    // them out" and "replace them."
    const bool itself = error.items().empty();
    throw Error(error.message() + (itself ? " Move it away" : " Move them out") +
                ", or run again with --replace-foreign to replace " + (itself ? "it." : "them."));
}

// The settings both commands write the banks with.
struct WriteArguments {
    MetadataArguments metadata;
    SoundArguments sound;
    // `declare` does not add the flag for this one: each command has to call
    // `addReplaceForeignFlag` itself, or the value stays false and foreign content is refused.
    // That lets generate put its by-sound flag in between.
    bool replaceForeign = false;

    void declare(CLI::App& command) {
        addMetadataOptions(command, metadata);
        addSoundOptions(command, sound);
    }

    // Writes the document's banks under `exportFolder` with `options` and the progress on `err`,
    // then prints what was written. `documentFile` is the saved document they came from, if any.
    void write(const Workflow& workflow, const BankMappingDocument& document,
               const std::filesystem::path& exportFolder, const DeviceSettings& options,
               const std::optional<std::filesystem::path>& documentFile, std::ostream& out, std::ostream& err,
               const Environment& environment) const {
        try {
            // The banks are written while the arguments of `printSummary` are evaluated, so the
            // summary appears only after `writeBanks` has returned; if it throws, no summary is
            // printed.
            printSummary(out,
                         withProgressBar(err, environment,
                                         [&](const BankExporter::ProgressCallback& progress) {
                                             return workflow.writeBanks(
                                                 document, exportFolder, options, progress,
                                                 environment.cancel, documentFile, sound.options(),
                                                 replaceForeign ? ForeignContent::replace
                                                                : ForeignContent::refuse);
                                         }),
                         workflow);
        } catch (const ForeignContentError& error) {
            // Only this error is reworded, because the advice names an option of the command line.
            // Others, a cancellation among them, pass through to the caller unchanged.
            refuseForeign(error);
        }
    }
};

class GenerateCommand final : public Command {
public:
    GenerateCommand() : Command("generate", "Generate 99 random banks and export them") {}

    void declare(CLI::App& command) override {
        addModeOption(command, mode_);
        addSeedOption(command, seed_, "Seed of the run, for reproducible banks");
        write_.declare(command);
        addBySoundFlag(command, bySound_);
        addReplaceForeignFlag(command, write_.replaceForeign);
        // The option is kept because the string alone cannot tell an option left out from one
        // given an empty value. The CLI11 app owns it, so the app has to live until `run` is done.
        saveJSONOption_ =
            command.add_option("--save-json", saveJSON_, "Also save the bank mapping document here")
                ->type_name("FILE");
        // CLI11 fills positional arguments in the order they are added: exchanging these two calls
        // would read the output folder as the source.
        addPathArgument(command, "SOURCE", source_, "The source sample folder");
        addPathArgument(command, "OUTPUT", output_, "The folder the export is written under");
    }

    int run(const Workflow& workflow, std::ostream& out, std::ostream& err,
            const Environment& environment) const override {
        // Dereferenced without a test, so `mode_` must hold a name this function knows. A value
        // from the command line has passed its check by now; the default "drums" has to remain a
        // known name too.
        const GenerationMode mode = *generationModeFromStoredName(mode_);
        const DeviceSettings options = write_.metadata.options();
        const std::filesystem::path exportFolder = platform::standardized(output_);
        const bool saveJSON = saveJSONOption_->count() > 0;
        const std::filesystem::path jsonFile =
            saveJSON ? platform::standardized(saveJSON_) : std::filesystem::path();
        // Found out now, not after 99 banks have been written.
        if (saveJSON) {
            workflow.checkDocumentCanBeSaved(jsonFile);
        }

        const ScanReport report =
            workflow.scan(source_, mode, ScanOptions{.bySound = bySound_}, environment.cancel);
        const std::optional<std::uint64_t> given = seed_.given();
        // Tests whether a seed was given, not its value: a given 0 is used as 0, and only a
        // missing one is drawn.
        const std::uint64_t seed = given ? *given : Workflow::drawSeed();
        // Throws the generator's own message when the buckets cannot fill the template,
        // before anything is written.
        const BankMappingDocument document = workflow.makeDocument(report, seed);
        // Flushed so the seed is out before the warning and progress that go to `err`, and remains
        // known if the write then fails.
        out << "Seed: " << seed << "\n" << std::flush;
        warnIfExportLandsInSource(err, document, exportFolder);
        write_.write(workflow, document, exportFolder, options, std::nullopt, out, err, environment);

        if (saveJSON) {
            // Reached only when the banks are written: a failed or cancelled write leaves no new
            // document, while a failure here leaves the banks in place.
            workflow.services().mappingStore.save(document, jsonFile);
            out << "Mapping document: " << printablePath(jsonFile) << "\n";
        }
        return exitSuccess;
    }

private:
    std::string mode_ = "drums";
    SeedArgument seed_;
    WriteArguments write_;
    std::string saveJSON_;
    // Null until `declare` has run; `run` dereferences it, so the order matters.
    CLI::Option* saveJSONOption_ = nullptr;
    bool bySound_ = false;
    std::string source_;
    std::string output_;
};

class ExportCommand final : public Command {
public:
    ExportCommand() : Command("export", "Export the banks of a saved bank mapping document again") {}

    void declare(CLI::App& command) override {
        write_.declare(command);
        addReplaceForeignFlag(command, write_.replaceForeign);
        addPathArgument(command, "MAPPING_JSON", mappingJSON_, "A saved bank mapping document");
        addPathArgument(command, "OUTPUT", output_, "The folder the export is written under");
    }

    int run(const Workflow& workflow, std::ostream& out, std::ostream& err,
            const Environment& environment) const override {
        const DeviceSettings options = write_.metadata.options();
        const std::filesystem::path exportFolder = platform::standardized(output_);

        const BankMappingDocument document = workflow.importDocument(mappingJSON_);
        // The job is built only to read its seed and then dropped; `writeBanks` receives the
        // document itself. A document that cannot be imported throws above, before anything is
        // printed.
        out << "Seed: " << Workflow::makeExportJob(document, exportFolder, options).seed << "\n"
            << std::flush;
        warnIfExportLandsInSource(err, document, exportFolder);
        // The stored recipes go out unchanged; nothing is generated again.
        write_.write(workflow, document, exportFolder, options, std::filesystem::path(mappingJSON_), out, err,
                     environment);
        return exitSuccess;
    }

private:
    WriteArguments write_;
    std::string mappingJSON_;
    std::string output_;
};

} // namespace

std::unique_ptr<Command> makeGenerateCommand() {
    return std::make_unique<GenerateCommand>();
}

std::unique_ptr<Command> makeExportCommand() {
    return std::make_unique<ExportCommand>();
}

} // namespace kelpforge::cli

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCLI/Commands.hpp"

#include "KelpforgeCLI/Command.hpp"
#include "KelpforgeCLI/Output.hpp"
#include "KelpforgeCore/Banks/BankEditing.hpp"
#include "KelpforgeCore/UserMessages.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kelpforge::cli {
namespace {

// The whole command line: the program and its subcommands declared once, then the one given run,
// its failures turned into a message and an exit status.
class CommandLine {
public:
    CommandLine()
        : app_("Turns a folder of audio samples into sample banks for the ALM022.", "kelpforge-cli") {
        app_.require_subcommand(1);
        commands_.push_back(makeScanCommand());
        commands_.push_back(makeGenerateCommand());
        commands_.push_back(makeExportCommand());
        commands_.push_back(makeRerollCommand());
        commands_.push_back(makeApplyCommand());
        for (const auto& command : commands_) {
            command->declare(*app_.add_subcommand(command->name(), command->description()));
        }
    }

    int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
            const Environment& environment) {
        if (const auto status = parse(arguments, out, err)) {
            return *status;
        }
        try {
            // A signal that came before the command began stops it too, however little it has to do.
            throwIfCancelled(environment.cancel);
            const Workflow workflow(Services::makeDefault(environment.fileManager));
            return chosen().run(workflow, out, err, environment);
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

private:
    // Reads the arguments into the commands; the exit status when that ends the run (help, or a
    // usage error), none when the chosen command is to run.
    std::optional<int> parse(const std::vector<std::string>& arguments, std::ostream& out,
                             std::ostream& err) {
        // Without this CLI11 answers an unknown command with "A subcommand is required".
        if (!arguments.empty() && !arguments.front().starts_with('-') &&
            std::none_of(commands_.begin(), commands_.end(),
                         [&](const auto& command) { return command->name() == arguments.front(); })) {
            err << "Unknown command: " << printable(arguments.front())
                << "\nRun with --help for more information.\n";
            return exitUsage;
        }
        try {
            // CLI11 takes the arguments last first.
            app_.parse(std::vector<std::string>(arguments.rbegin(), arguments.rend()));
        } catch (const CLI::CallForHelp& help) {
            return app_.exit(help, out, err);
        } catch (const CLI::CallForAllHelp& help) {
            return app_.exit(help, out, err);
        } catch (const CLI::ParseError& error) {
            app_.exit(error, out, err);
            return exitUsage;
        }
        return std::nullopt;
    }

    // The one subcommand parsed; require_subcommand(1) makes sure there is one.
    const Command& chosen() const {
        for (const auto& command : commands_) {
            if (app_.get_subcommand(command->name())->parsed()) {
                return *command;
            }
        }
        return *commands_.back();
    }

    CLI::App app_;
    std::vector<std::unique_ptr<Command>> commands_;
};

} // namespace

int runCLI(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
           Environment environment) {
    return CommandLine().run(arguments, out, err, environment);
}

} // namespace kelpforge::cli

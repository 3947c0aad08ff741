// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCLI/Commands.hpp"
#include "KelpforgeCore/Workflow.hpp"

#include <CLI/CLI.hpp>

#include <memory>
#include <ostream>
#include <string>

// One subcommand of kelpforge-cli: its name and one-line description, its options, and what it
// does once they have been read.
namespace kelpforge::cli {

class Command {
public:
    Command(std::string name, std::string description)
        : name_(std::move(name)), description_(std::move(description)) {}
    virtual ~Command() = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    const std::string& name() const { return name_; }
    const std::string& description() const { return description_; }

    // Adds the options and positional arguments to `command`, the subcommand made for it; they
    // are read into this object.
    virtual void declare(CLI::App& command) = 0;
    // Runs with the values read, each of which has passed its check. Results go to `out`,
    // warnings and progress to `err`; failures are thrown.
    virtual int run(const Workflow& workflow, std::ostream& out, std::ostream& err,
                    const Environment& environment) const = 0;

private:
    std::string name_;
    std::string description_;
};

// A new command is a class of its own in the file of its family, made by a function here and
// listed, in the order help shows it, where the command line is put together (Commands.cpp).
std::unique_ptr<Command> makeScanCommand();
std::unique_ptr<Command> makeGenerateCommand();
std::unique_ptr<Command> makeExportCommand();
std::unique_ptr<Command> makeRerollCommand();
std::unique_ptr<Command> makeApplyCommand();

} // namespace kelpforge::cli

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCLI/Command.hpp"
#include "KelpforgeCLI/SharedOptions.hpp"

#include <cstdint>
#include <string>

namespace kelpforge::cli {
namespace {

// apply: the device settings written into every WAV of an earlier export's ALM022 folder.
class ApplyCommand final : public Command {
public:
    ApplyCommand() : Command("apply", "Apply the device settings to every WAV of an ALM022 folder") {}

    void declare(CLI::App& command) override {
        // The values land in `metadata_` and `folder_` when the command line is parsed, after this
        // returns, so this object must outlive the parse.
        addMetadataOptions(command, metadata_);
        addPathArgument(command, "FOLDER", folder_, "The ALM022 folder of an earlier export");
    }

    int run(const Workflow& workflow, std::ostream& out, std::ostream&,
            const Environment& environment) const override {
        // A failure is thrown, so the count is printed only once the call has returned.
        const std::int64_t count = workflow.applyMetadata(metadata_.options(), folder_, environment.cancel);
        out << "Metadata applied to " << count << " WAVs\n";
        return exitSuccess;
    }

private:
    MetadataArguments metadata_;
    std::string folder_;
};

} // namespace

// The class sits in the unnamed namespace, so other files can obtain the command only through this
// function, as a `Command`.
std::unique_ptr<Command> makeApplyCommand() {
    return std::make_unique<ApplyCommand>();
}

} // namespace kelpforge::cli

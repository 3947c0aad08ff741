// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCLI/OptionValues.hpp"
#include "KelpforgeCore/Audio/SoundProcessing.hpp"
#include "KelpforgeCore/Device/DeviceSettings.hpp"
#include "KelpforgeCore/Models.hpp"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>

// The options more than one command takes, declared once so their names and help texts agree.
namespace kelpforge::cli {

// --bits, --rate, --filter and --cv: the device settings written into the samples.
struct MetadataArguments {
    std::string bits = "16";
    std::string rate = "44";
    std::string filter = "off";
    std::string cvChannels;
    CLI::Option* cvOption = nullptr;

    // Only called after parsing, so every value has passed its check.
    DeviceSettings options() const;
};
void addMetadataOptions(CLI::App& command, MetadataArguments& arguments);

// --mono, --trim, --fade-ms and --normalize: how each sample is shaped on its way out.
struct SoundArguments {
    std::string mono = "sum";
    bool trim = false;
    std::int64_t fadeMilliseconds = 0;
    std::string normalize = "off";

    // Only called after parsing, so every value has passed its check.
    SoundOptions options() const;
};
void addSoundOptions(CLI::App& command, SoundArguments& arguments);

CLI::Option* addModeOption(CLI::App& command, std::string& mode);
void addBySoundFlag(CLI::App& command, bool& bySound);
void addReplaceForeignFlag(CLI::App& command, bool& replaceForeign);

// --seed, an unsigned 64-bit number; `description` says what it seeds.
struct SeedArgument {
    std::string seed;
    CLI::Option* option = nullptr;

    // The seed given; none without one. Only called after parsing.
    std::optional<std::uint64_t> given() const;
};
void addSeedOption(CLI::App& command, SeedArgument& argument, const std::string& description);

// An option that takes a comma-separated LIST, accepted exactly when `parse` reads it; `expected`
// says what it takes.
template <typename Parse>
CLI::Option* addListOption(CLI::App& command, const std::string& name, std::string& list,
                           const std::string& description, Parse parse, const std::string& expected) {
    return command.add_option(name, list, description)
        ->type_name("LIST")
        ->check(parsingCheck(parse, expected));
}

// A path the command cannot run without.
void addPathArgument(CLI::App& command, const std::string& name, std::string& path,
                     const std::string& description);

} // namespace kelpforge::cli

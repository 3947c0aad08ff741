// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCLI/SharedOptions.hpp"

#include "KelpforgeCLI/OptionValues.hpp"

#include <set>

namespace kelpforge::cli {

// Declares the options that several commands share and turns their parsed text into settings. The
// add functions bind each option to a field that CLI11 fills during parsing, so the argument
// structs must stay in place until then; options() and given() read the fields afterwards. Values
// from the command line have passed a check by that time, which is why the parsers' results are
// dereferenced without a test. The defaults in the structs do not go through those checks, so they
// must be valid themselves.
DeviceSettings MetadataArguments::options() const {
    // A null pointer means --cv was never declared for this command, which counts as not given.
    const bool cvGiven = cvOption != nullptr && cvOption->count() > 0;
    // The channel text is parsed only when --cv was given: left empty it would be one empty entry,
    // which parseChannelList refuses, and there would be nothing to dereference.
    return DeviceSettings(*parseBits(bits), *parseRate(rate), *parseFilter(filter), cvGiven,
                          cvGiven ? *parseChannelList(cvChannels) : std::set<std::int64_t>{});
}

void addMetadataOptions(CLI::App& command, MetadataArguments& arguments) {
    // capture_default_str records the field's value at this moment for the help text, so a command
    // that wants another default must set it before this call.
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
    // The option itself is kept because its presence is a setting: giving --cv is what enables the
    // assignments.
    arguments.cvOption =
        addListOption(command, "--cv", arguments.cvChannels,
                      "Channels that get the CV assignments, such as 2,5 (each 1 to 8); enables them",
                      parseChannelList, "a list of channels 1 to 8 such as 2,5");
}

SoundOptions SoundArguments::options() const {
    // The names in the IsMember checks below must all be known to these two lookups; one added
    // only there would pass parsing and leave an empty optional here.
    return SoundOptions{*monoSourceFromStoredName(mono), trim, fadeMilliseconds,
                        *normalizationFromStoredName(normalize)};
}

void addSoundOptions(CLI::App& command, SoundArguments& arguments) {
    command.add_option("--mono", arguments.mono, "Mono from the sum of the channels, the left or the right")
        ->type_name("FROM")
        ->check(CLI::IsMember({"sum", "left", "right"}))
        ->capture_default_str();
    command.add_flag("--trim", arguments.trim, "Trim leading and trailing silence (below -60 dBFS)");
    // Both ends of the range are accepted. The help text spells out the upper limit while the
    // check takes it from maximumFadeOutMilliseconds, so a change to one needs the other.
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

CLI::Option* addModeOption(CLI::App& command, std::string& mode) {
    return command.add_option("--mode", mode, "Generation mode: drums, loops or stabs")
        ->type_name("MODE")
        ->check(CLI::IsMember({"drums", "loops", "stabs"}))
        ->capture_default_str();
}

void addBySoundFlag(CLI::App& command, bool& bySound) {
    command.add_flag("--by-sound", bySound,
                     "Drums mode: also sort the samples no name classifies by their sound");
}

void addReplaceForeignFlag(CLI::App& command, bool& replaceForeign) {
    command.add_flag("--replace-foreign", replaceForeign,
                     "Replace an existing ALM022 folder even where it holds files Kelpforge did not write");
}

std::optional<std::uint64_t> SeedArgument::given() const {
    // Zero is a seed like any other: "--seed 0" gives 0, and only a missing option gives nullopt.
    return option->count() > 0 ? parseDecimal<std::uint64_t>(seed) : std::nullopt;
}

void addSeedOption(CLI::App& command, SeedArgument& argument, const std::string& description) {
    // The digits-only parser refuses "-1", which could otherwise wrap round to a huge number, and
    // anything above 18446744073709551615.
    argument.option = command.add_option("--seed", argument.seed, description)
                          ->type_name("N")
                          ->check(parsingCheck(parseDecimal<std::uint64_t>, "an unsigned 64-bit integer"));
}

void addPathArgument(CLI::App& command, const std::string& name, std::string& path,
                     const std::string& description) {
    // A name without dashes makes a positional argument, so the order of these calls is the order
    // on the command line. Only the text is stored; whether the path exists is not looked at here.
    command.add_option(name, path, description)->type_name("PATH")->required();
}

} // namespace kelpforge::cli

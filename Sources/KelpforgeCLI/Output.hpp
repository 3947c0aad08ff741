// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCLI/Commands.hpp"
#include "KelpforgeCore/Models.hpp"
#include "KelpforgeCore/Workflow.hpp"

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// What the commands print: outside text made safe for a terminal, the progress of an export and
// the accounts of its results.
namespace kelpforge::cli {

// File names are outside input: control characters in them could drive the terminal, so text
// output shows them as escapes.
std::string printable(std::string_view text);
std::string printablePath(const std::filesystem::path& path);

// Runs an export with its progress on `err`. A cancel that comes once the export can no longer
// stop is answered with a line saying so, whether it comes before the stage's update or after.
ExportSummary withProgressBar(std::ostream& err, const Environment& environment,
                              const std::function<ExportSummary(const BankExporter::ProgressCallback&)>& run);

void printSummary(std::ostream& out, const ExportSummary& summary, const Workflow& workflow);
void printIgnoredItems(std::ostream& out, std::string_view title, const std::vector<IgnoredItem>& items);

// The window's warning beside OUTPUT, said as the run starts; the run goes on, as there.
void warnIfExportLandsInSource(std::ostream& err, const BankMappingDocument& document,
                               const std::filesystem::path& exportFolder);

} // namespace kelpforge::cli

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Workflow.hpp"

#include <filesystem>
#include <string>
#include <vector>

// How soon a cancel ends an export while another program keeps the disk busy.
namespace kelpforge::bench {

// One cancel at one moment of an export.
struct CancelRun {
    bool honoured = false;       // false: the export had begun its swap and finished
    double untilRemoval = 0;     // from the cancel to the start of the removal of the new tree
    double removal = 0;          // from then until the export call returned
    double syncStageSeconds = 0; // for a run that finished: from writing to disk to the swap
};

struct CancelMoment {
    std::string name;
    std::vector<CancelRun> runs;
};

struct CancelLatencyResult {
    std::vector<CancelMoment> moments;
    std::vector<double> exportSyncSeconds; // the sync stage of exports left to finish
    std::vector<double> syncfsSeconds;     // syncfs after the same files were written by plain copies
    std::uintmax_t exportBytes = 0;
    std::uintmax_t competitorBytes = 0; // written by the competing writer over the whole measurement
    int competitorMebibytesPerSecond = 0;
};

// Exports `document` into `outFolder` `runs` times at each moment, cancelling it there, while a
// child process writes a large file in `outFolder` at the given rate without ever syncing it.
CancelLatencyResult measureCancelLatency(const Workflow& workflow, const BankMappingDocument& document,
                                         const std::filesystem::path& outFolder, int runs,
                                         int competitorMebibytesPerSecond);

} // namespace kelpforge::bench

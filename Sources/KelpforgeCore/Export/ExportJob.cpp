// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Export/ExportJob.hpp"

namespace kelpforge {

// Turns an export stage into fixed progress text through a switch; the views refer to string
// literals, so callers may keep them for the program's lifetime.
std::string_view displayName(ExportStage stage) {
    switch (stage) {
    case ExportStage::writingBanks:
        return "Writing banks…";
    case ExportStage::writingToDisk:
        return "Writing to disk…";
    case ExportStage::puttingInPlace:
        return "Putting the export in place…";
    case ExportStage::removingCancelled:
        return "Removing the cancelled export…";
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // when a new stage has no text.
    return "";
}

} // namespace kelpforge

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCLI/Output.hpp"

#include "KelpforgeCore/UserMessages.hpp"
#include "Platform/FileManager.hpp"
#include "Platform/Text.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace kelpforge::cli {
namespace {

// Writes what a user sees of an export: a progress bar while it runs, then the account of its
// results, with control characters in outside text turned into escapes. withProgressBar keeps one
// ProgressBar for the length of a run; the export's updates redraw it, and the line about a late
// cancel goes through the same object. Updates and a cancel can come from different threads, so
// the bar's mutex keeps their output apart, and atomic flags settle who prints that line.
class ProgressBar {
public:
    ProgressBar(std::ostream& err, bool enabled) : err_(err), enabled_(enabled) {}
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    // If the export throws, this still ends the open bar line, so later output starts on a fresh
    // one. After a normal finish() nothing is drawn and it writes nothing.
    ~ProgressBar() { finish(); }

    // Banks written, then the stage after them in place of a bank name.
    void show(const ProgressUpdate& update) {
        const std::lock_guard guard(lock_);
        if (!enabled_) {
            return;
        }
        constexpr std::int64_t width = 30;
        // At least 1, so an export without banks does not divide by zero.
        const std::int64_t total = std::max<std::int64_t>(update.totalBanks, 1);
        // Integer division rounds down: 5 of 20 banks fill 5 * 30 / 20 = 7 cells. The clamp keeps
        // both lengths below from going negative, which the casts to size_t would turn into huge
        // strings.
        const std::int64_t filled = std::clamp<std::int64_t>(update.completedBanks * width / total, 0, width);
        // The bank name is escaped because a newline or carriage return in it would break the
        // redrawing in place.
        const std::string label = update.stage == ExportStage::writingBanks
                                      ? printable(update.currentBankName)
                                      : std::string(displayName(update.stage));
        // Redrawn in place; the trailing spaces wipe a longer label drawn before.
        err_ << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
             << std::string(static_cast<std::size_t>(width - filled), '.') << "] " << update.completedBanks
             << "/" << update.totalBanks << " " << label << "    " << std::flush;
        drawn_ = true;
    }

    // A line of its own, also where no bar is drawn; the bar goes on below it.
    void say(std::string_view line) {
        const std::lock_guard guard(lock_);
        // An open bar line is ended first. Clearing drawn_ also keeps finish() from adding a
        // second newline if no further update follows.
        if (drawn_) {
            err_ << "\n";
            drawn_ = false;
        }
        err_ << line << "\n" << std::flush;
    }

    void finish() {
        const std::lock_guard guard(lock_);
        if (drawn_) {
            err_ << "\n" << std::flush;
            drawn_ = false;
        }
    }

private:
    std::ostream& err_;
    bool enabled_;
    // True while the last thing written is a bar without its newline; read and changed only under
    // lock_.
    bool drawn_ = false;
    // A signal's line comes from the thread that took the signal.
    std::mutex lock_;
};

constexpr std::string_view tooLateToCancel =
    "Too late to cancel: the new export is replacing the previous one and will be finished.";

constexpr std::string_view exportInsideSourceWarning =
    "Warning: the export lands inside the source folder, so its next scan will count the exported WAVs "
    "as samples. Choose an output folder elsewhere to keep them apart.";

} // namespace

std::string printable(std::string_view text) {
    std::u32string shown;
    // Goes by scalars, not bytes: the values 0x80 to 0x9F also occur as continuation bytes inside
    // ordinary UTF-8 characters, which must stay whole.
    for (char32_t scalar : platform::text::scalars(text)) {
        if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F)) {
            static constexpr char digits[] = "0123456789ABCDEF";
            // Scalars that get here are at most 0x9F, so two hex digits are enough: 0x1B becomes
            // \x1B, from 0x1B >> 4 = 1 and 0x1B & 0xF = B.
            for (char c : {'\\', 'x', digits[(scalar >> 4) & 0xF], digits[scalar & 0xF]}) {
                shown.push_back(static_cast<char32_t>(c));
            }
        } else {
            shown.push_back(scalar);
        }
    }
    return platform::text::utf8(shown);
}

std::string printablePath(const std::filesystem::path& path) {
    return printable(path.native());
}

ExportSummary
withProgressBar(std::ostream& err, const Environment& environment,
                const std::function<ExportSummary(const BankExporter::ProgressCallback&)>& run) {
    ProgressBar bar(err, environment.progressBar);
    std::atomic<bool> tooLate = false;
    std::atomic<bool> said = false;
    const auto sayTooLate = [&] {
        // Called from both sides, the stage update and the cancel, so whichever comes second finds
        // both conditions true. The exchange stands last, so a call that comes too early does not
        // use up the one message, and two calls at once print it once.
        if (tooLate.load() && environment.cancel.stop_requested() && !said.exchange(true)) {
            bar.say(tooLateToCancel);
        }
    };
    // Runs sayTooLate on the thread that requests the stop, or right here if the stop was
    // requested before. It is declared after the bar and the flags so that it is destroyed first;
    // its destructor waits for a call still running on another thread, which uses them.
    const std::stop_callback onCancel(environment.cancel, sayTooLate);
    ExportSummary summary = run([&](const ProgressUpdate& update) {
        bar.show(update);
        // The line promises that the new export will be finished, which does not fit the stage
        // that removes a cancelled one.
        if (!canBeCancelled(update.stage) && update.stage != ExportStage::removingCancelled) {
            tooLate.store(true);
            sayTooLate();
        }
    });
    bar.finish();
    return summary;
}

void printSummary(std::ostream& out, const ExportSummary& summary, const Workflow& workflow) {
    out << "Export root: " << printablePath(summary.rootFolder) << "\n"
        << "Banks written: " << summary.banksWritten << "\n"
        << "Files copied: " << summary.copiedFiles << "\n"
        << "Files converted: " << summary.convertedFiles << "\n"
        << "Banks with reused samples: " << summary.reusedBankCount << "\n"
        << "Pool files written: " << summary.poolFilesWritten << "\n";
    // Without a measurement the two lines of totals are left out and the rest of the summary
    // stands.
    if (const auto totals = workflow.measureExport(summary.rootFolder)) {
        out << "Files written: " << totals->files << "\n"
            << "Total size: " << totals->bytes << " bytes (" << byteCountText(totals->bytes) << ")\n";
    }
}

void printIgnoredItems(std::ostream& out, std::string_view title, const std::vector<IgnoredItem>& items) {
    out << title << ": " << items.size() << "\n";
    for (const auto& item : items) {
        out << "  " << printable(item.path) << " (" << item.reason << ")\n";
    }
}

void warnIfExportLandsInSource(std::ostream& err, const BankMappingDocument& document,
                               const std::filesystem::path& exportFolder) {
    // The folder tested is the export root, made from the chosen folder and the document's naming,
    // not the chosen folder itself. If no root can be formed, no warning is given.
    const auto root = Workflow::exportRoot(exportFolder, document.naming.exportFolderName());
    if (root && platform::liesWithin(*platform::FileManager::system(), *root, document.sourceFolder,
                                     platform::Spellings::resolved)) {
        err << exportInsideSourceWarning << "\n" << std::flush;
    }
}

} // namespace kelpforge::cli

// SPDX-License-Identifier: GPL-3.0-or-later
#include "CancelLatency.hpp"

#include "Checks.hpp"
#include "Floors.hpp"

#include "Platform/FileManager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

namespace kelpforge::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Measures how long a cancelled export takes to stop while a child process keeps writing in the
// same output folder. measureCancelLatency writes one whole export, starts the competing writer,
// then calls cancelledRun several times for each Moment. cancelledRun follows the export's
// progress stages, requests the stop from the progress callback or from a timer thread, and turns
// the recorded time points into durations. The last loop times exports left to finish beside
// syncfs after plain copies, under the same load. The writer has to outlive these loops, because
// its byte count is read from the running child.
double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// A child that writes `file` over and over in 8 MiB pieces at `mebibytesPerSecond`, up to 4 GiB and
// then from the start again, and never syncs: the dirty data and the steady write-back of a busy
// disk. Killed when this ends, or when this process dies.
class CompetingWriter {
public:
    static constexpr std::size_t pieceBytes = std::size_t{8} << 20;

    CompetingWriter(fs::path file, int mebibytesPerSecond) : file_(std::move(file)) {
        // One piece is 8 MiB, so the pause is 8 s divided by the rate: 100 MiB/s gives 80,000 µs
        // between pieces. The rate must be above zero.
        const auto piecePause = std::chrono::microseconds(8'000'000 / mebibytesPerSecond);
        std::vector<char> piece(pieceBytes, 'k');
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(), "open " + file_.string());
        }
        child_ = ::fork();
        if (child_ < 0) {
            throw std::system_error(errno, std::generic_category(), "fork");
        }
        // The child never leaves this block: it loops until it is killed or a write fails, so the
        // code below the block runs in the parent alone.
        if (child_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // 4 GiB is exactly 512 pieces, so the offset returns to 0 after the 512th and the file
            // grows no further.
            constexpr off_t wrap = off_t{4} << 30;
            auto next = Clock::now();
            for (off_t offset = 0;; offset = (offset + static_cast<off_t>(piece.size())) % wrap) {
                if (::pwrite(fd, piece.data(), piece.size(), offset) < 0) {
                    // _exit skips the exit handlers and the stdio buffers copied from the parent,
                    // which exit would run and flush a second time.
                    _exit(1);
                }
                // The deadline moves by a fixed step instead of being counted from the end of the
                // write, so time spent in pwrite does not lower the rate. After a stall the sleeps
                // return at once until the writer has caught up.
                next += piecePause;
                std::this_thread::sleep_until(next);
            }
        }
        ::close(fd);
        // Long enough for the write-back of its dirty data to be under way, as on a disk busy for a while.
        std::this_thread::sleep_for(std::chrono::seconds(10));
    }
    // A copy would kill and wait for the same child a second time, and remove the same file.
    CompetingWriter(const CompetingWriter&) = delete;
    CompetingWriter& operator=(const CompetingWriter&) = delete;
    // The child is killed and reaped before the file is removed, so it can no longer be writing to
    // it.
    ~CompetingWriter() {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
        // A destructor must not throw, so a failed removal is dropped.
        std::error_code ignored;
        fs::remove(file_, ignored);
    }

    // What the writer has handed to the kernel so far.
    std::uintmax_t written() const {
        // Each line of this file is a key with its colon and a number, which is why the loop reads
        // pairs. wchar counts the bytes passed to write calls, so pieces written again after the
        // wrap count again and the total can exceed 4 GiB. The result is 0 when the file cannot be
        // read.
        std::ifstream io("/proc/" + std::to_string(child_) + "/io");
        std::string key;
        std::uintmax_t value = 0;
        while (io >> key >> value) {
            if (key == "wchar:") {
                return value;
            }
        }
        return 0;
    }

private:
    fs::path file_;
    // The destructor runs only if the constructor finished, and a failed fork throws there, so
    // kill never gets -1, which would signal every process it may reach.
    pid_t child_ = -1;
};

// When to cancel: after a bank, or some time after the sync began.
struct Moment {
    std::string name;
    // When both this and intoSync are empty, the cancel comes as the sync begins.
    std::optional<std::int64_t> afterBank;
    std::optional<std::chrono::milliseconds> intoSync;
};

// Runs one export and cancels it at the given moment. A stop that comes too late, or never, lets
// writeBanks return normally, and the run then counts as not honoured.
CancelRun cancelledRun(const Workflow& workflow, const BankMappingDocument& document,
                       const fs::path& outFolder, const Moment& moment) {
    std::stop_source stop;
    std::mutex lock;
    std::condition_variable changed;
    std::optional<Clock::time_point> cancelled;
    std::optional<Clock::time_point> syncBegan;
    std::optional<Clock::time_point> swapBegan;
    std::optional<Clock::time_point> removalBegan;
    bool ended = false;
    // Takes the lock itself, so callers must not hold it: the mutex is not recursive. Only the
    // first call sets the time, just before the stop is requested, so the delay includes the
    // request.
    const auto cancelNow = [&] {
        const std::lock_guard guard(lock);
        if (!cancelled) {
            cancelled = Clock::now();
            stop.request_stop();
        }
    };

    std::jthread timer;
    if (moment.intoSync) {
        timer = std::jthread([&] {
            std::unique_lock guard(lock);
            // Waits for the sync to begin, or for the export to end without reaching it, so that
            // the join below cannot hang.
            changed.wait(guard, [&] { return syncBegan.has_value() || ended; });
            // wait_until returns true only if the export ended before the deadline, and then there
            // is nothing left to cancel. For 50 ms, false means that 50 ms have passed since
            // syncBegan.
            if (ended || changed.wait_until(guard, *syncBegan + *moment.intoSync, [&] { return ended; })) {
                return;
            }
            guard.unlock();
            cancelNow();
        });
    }
    const auto progress = [&](const ProgressUpdate& update) {
        const auto now = Clock::now();
        switch (update.stage) {
        case ExportStage::writingBanks:
            if (moment.afterBank && update.completedBanks == *moment.afterBank) {
                cancelNow();
            }
            break;
        case ExportStage::writingToDisk: {
            {
                // The inner block releases the lock before cancelNow takes it again.
                const std::lock_guard guard(lock);
                syncBegan = now;
            }
            changed.notify_all();
            // Only a moment with neither field set cancels here. The timer handles intoSync, and
            // afterBank has had its turn while the banks were written.
            if (!moment.afterBank && !moment.intoSync) {
                cancelNow();
            }
            break;
        }
        case ExportStage::puttingInPlace:
            swapBegan = now;
            break;
        case ExportStage::removingCancelled:
            removalBegan = now;
            break;
        }
    };

    CancelRun run;
    try {
        workflow.writeBanks(document, outFolder, DeviceSettings(), progress, stop.get_token());
    } catch (const CancelledError&) {
        run.honoured = true;
    }
    const auto end = Clock::now();
    {
        // Set under the lock so that the timer cannot miss it between testing its condition and
        // going to sleep.
        const std::lock_guard guard(lock);
        ended = true;
    }
    changed.notify_all();
    if (timer.joinable()) {
        // After the join no other thread touches the time points, so they are read below without
        // the lock.
        timer.join();
    }
    if (run.honoured) {
        require(cancelled && removalBegan, "a cancelled export did not report its removal");
        run.untilRemoval = secondsBetween(*cancelled, *removalBegan);
        run.removal = secondsBetween(*removalBegan, end);
    } else if (syncBegan && swapBegan) {
        // Both stages must have been reported; otherwise the duration stays 0.
        run.syncStageSeconds = secondsBetween(*syncBegan, *swapBegan);
    }
    return run;
}

} // namespace

CancelLatencyResult measureCancelLatency(const Workflow& workflow, const BankMappingDocument& document,
                                         const fs::path& outFolder, int runs,
                                         int competitorMebibytesPerSecond) {
    const fs::path exportFolder = outFolder / "cancel";
    const fs::path floorRoot = outFolder / "cancel-floor";
    const auto total = static_cast<std::int64_t>(document.recipes.size());
    // The second moment uses integer division: with 96 banks, 96 * 9 / 10 gives bank 86.
    const std::vector<Moment> moments{
        {"after bank 10 of " + std::to_string(total), 10, std::nullopt},
        {"after bank " + std::to_string(total * 9 / 10) + " of " + std::to_string(total), total * 9 / 10,
         std::nullopt},
        {"as the sync begins", std::nullopt, std::nullopt},
        {"50 ms into the sync", std::nullopt, std::chrono::milliseconds(50)},
        {"200 ms into the sync", std::nullopt, std::chrono::milliseconds(200)},
    };

    CancelLatencyResult result;
    fs::remove_all(exportFolder);
    // A previous export, as a cancelled one must leave it.
    const fs::path root = workflow.writeBanks(document, exportFolder, DeviceSettings()).rootFolder;
    result.exportBytes = workflow.measureExport(root).value_or(ExportTotals{}).bytes;

    // Created after the first export, so that one runs without competition. Its constructor
    // returns after ten seconds, and its destructor stops the child and removes the file on every
    // way out of this function.
    const CompetingWriter writer(outFolder / "competing-writer.bin", competitorMebibytesPerSecond);
    result.competitorMebibytesPerSecond = competitorMebibytesPerSecond;
    for (const Moment& moment : moments) {
        CancelMoment measured{moment.name, {}};
        std::fprintf(stderr, "  cancel %s ", moment.name.c_str());
        for (int run = 0; run < runs; ++run) {
            measured.runs.push_back(cancelledRun(workflow, document, exportFolder, moment));
            // A dot marks a cancel that was honoured, an f an export that finished anyway.
            std::fputc(measured.runs.back().honoured ? '.' : 'f', stderr);
        }
        std::fputc('\n', stderr);
        result.moments.push_back(std::move(measured));
    }
    std::fprintf(stderr, "  sync stage of whole exports, and syncfs after plain copies ");
    for (int run = 0; run < runs; ++run) {
        // Bank -1 matches no completed count, and because it is set, the cancel at the start of
        // the sync is skipped too. This export therefore runs to its end.
        const CancelRun finished =
            cancelledRun(workflow, document, exportFolder, {"never", -1, std::nullopt});
        require(!finished.honoured, "an export that was never cancelled stopped");
        result.exportSyncSeconds.push_back(finished.syncStageSeconds);

        // copy_file refuses to replace an existing file, so the copies need an empty tree.
        fs::remove_all(floorRoot);
        copyPlacements(document.recipes, floorRoot);
        // The clock starts after the copies, so only the sync itself is timed.
        const auto start = Clock::now();
        platform::FileManager::system()->syncFilesystem(floorRoot);
        result.syncfsSeconds.push_back(secondsBetween(start, Clock::now()));
        fs::remove_all(floorRoot);
        std::fputc('.', stderr);
    }
    std::fputc('\n', stderr);
    // Read while the child still runs, since its /proc entry is gone once the destructor has
    // reaped it.
    result.competitorBytes = writer.written();
    fs::remove_all(exportFolder);
    return result;
}

} // namespace kelpforge::bench

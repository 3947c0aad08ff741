// SPDX-License-Identifier: GPL-3.0-or-later
// `make bench`: times the core on synthetic sample libraries against floors measured in the same run.

#include "CancelLatency.hpp"
#include "Checks.hpp"
#include "Floors.hpp"
#include "SampleLibraries.hpp"

#include "KelpforgeCore/Audio/SampleConverter.hpp"
#include "KelpforgeCore/Library/SampleScanner.hpp"
#include "KelpforgeCore/Workflow.hpp"
#include "Platform/FileManager.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace kelpforge::bench {
namespace {

// Each document and edit session built here takes this fixed seed, so repeated runs ask the
// generator for the same work and their times can be compared.
constexpr std::uint64_t generationSeed = 0x5EEDBA4C;

// Expected counts in the checks are multiples of this number. With 99 banks, 8 placements a bank
// make 792 and 16 files a bank make 1,584, the figures that the row titles spell out.
constexpr std::int64_t bankCount = Workflow::targetBankCount;

// The workflow the window and the CLI run, on the process-wide file manager.
struct Core {
    Workflow workflow{Services::makeDefault()};
    // Rows labelled "one worker" run on this instance, while those on all cores use `workflow`.
    // Both exist side by side, so a row switches by picking a reference and the setup stays out of
    // its timing.
    Workflow oneWorker{Services::makeDefault(nullptr, 1)};
    // The floor converts with the same preparer the export uses.
    SampleConverter preparer{workflow.services().fileManager};

    // Generation happens in this call, so a timed step that calls it measures generation. Export
    // rows call it before their steps are built and so keep it out of the figures.
    BankMappingDocument document(const ScanReport& report) const {
        return workflow.makeDocument(report, generationSeed);
    }
};

// The checks and the metadata row need the folder that the banks land in, which lies below the
// chosen export folder. The result is dereferenced unchecked, so the document's folder name must
// be one that yields a root.
fs::path exportRoot(const BankMappingDocument& document, const fs::path& exportFolder) {
    return *Workflow::exportRoot(exportFolder, document.naming.exportFolderName());
}

// One side of a measurement, run by timeStep as reset, run, check. The callables here capture
// locals by reference, so a Step must not outlive the scope that built it.
struct Step {
    std::function<void()> reset; // untimed, before each run
    // Called without a test, unlike the other two, so it must be set.
    std::function<void()> run;
    std::function<void()> check; // untimed, after each run
};

struct Row {
    std::string name;
    // Must begin with a short code followed by a space, such as "3s export": printRows cuts the
    // text at the first space to label the legend.
    std::string title;
    std::string floor; // what the floor does, for the legend
    std::vector<double> samples;
    // Empty when the row has no floor. The table and the JSON lines test this before they form a
    // ratio, as the median of nothing is undefined.
    std::vector<double> floorSamples;
    // The largest accepted ratio of the measured median to the floor median, not a time. Without
    // it the ratio is shown but not judged.
    std::optional<double> target;
};

// Takes a copy because it sorts, which leaves the caller's samples in the order they were
// measured. The values must not be empty, or the even case would index before the start.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    // Sorted {1, 2, 3} has middle 1 and gives 2. Sorted {1, 2, 3, 4} has middle 2 and gives (2 +
    // 3) / 2 = 2.5.
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double timeStep(const Step& step) {
    // An empty std::function converts to false, so a step written with `{}` in this place simply
    // has no preparation.
    if (step.reset) {
        step.reset();
    }
    // Write-back of the previous run's files must not land inside this one.
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    step.run();
    const auto end = std::chrono::steady_clock::now();
    // The end time is already taken, so a slow check, such as a walk over an export tree, costs
    // nothing in the figures. An exception from it passes through measure and ends the whole
    // benchmark.
    if (step.check) {
        step.check();
    }
    return std::chrono::duration<double>(end - start).count();
}

// One untimed warm-up each, then the measurement and its floor alternate, each going first
// in every other round, so drift of the machine falls on both alike.
Row measure(std::string name, std::string title, int runs, const Step& measured,
            const std::optional<Step>& floor, std::string floorText, std::optional<double> target) {
    Row row{std::move(name), std::move(title), std::move(floorText), {}, {}, target};
    std::fprintf(stderr, "  %s ", row.title.c_str());
    // The time is dropped, but reset and check run as in a timed round. Rows that work on
    // leftovers rely on this run to create them.
    timeStep(measured);
    if (floor) {
        timeStep(*floor);
    }
    for (int round = 0; round < runs; ++round) {
        // With five runs the floor goes first in rounds 1 and 3 and second in rounds 0, 2 and 4.
        // Exactly one of the two floor branches fires in a round, so both sample lists end up with
        // the same length.
        if (floor && round % 2 == 1) {
            row.floorSamples.push_back(timeStep(*floor));
        }
        row.samples.push_back(timeStep(measured));
        if (floor && round % 2 == 0) {
            row.floorSamples.push_back(timeStep(*floor));
        }
        std::fputc('.', stderr);
    }
    // Needs at least one run. The command line guarantees it by accepting only positive numbers
    // for --runs.
    std::fprintf(stderr, " %.3f s\n", median(row.samples));
    return row;
}

// A Drums scan of 30,000 samples, 5,000 a role, held in memory: re-rolls read no files.
ScanReport largeDrumsReport() {
    ScanReport report;
    report.mode = GenerationMode::drums;
    // Nothing is opened below this path during re-rolls. It serves to give the candidates
    // distinct, plausible source paths.
    report.sourceFolder = "/home/user/Samples/Large Library";
    for (ChannelRole role : {ChannelRole::kick, ChannelRole::clap, ChannelRole::closedHat,
                             ChannelRole::openHat, ChannelRole::snare, ChannelRole::perc}) {
        const std::string name(displayName(role));
        for (int i = 1; i <= 5000; ++i) {
            // The number makes each file name, and with it each source path, unique within its
            // role: the role's display name followed by " 1" up to " 5000".
            const std::string file = name + " " + std::to_string(i);
            report.buckets.samples(role).push_back(SampleCandidate{
                report.sourceFolder / name / (file + ".wav"), role, file,
                SampleCompatibility::compatibleWav(), AudioFormatDetails{"wav", 44100, 1, 16, true}});
        }
    }
    return report;
}

// One roll of a channel in all 99 banks, and one of every placement, as the window's buttons make
// them: the session is made once, each timed run is the next roll.
std::vector<Row> measureRolls(const Core& core, int runs) {
    const ScanReport report = largeDrumsReport();
    // Both rows start from this one document, so the roll of a single channel and the roll of
    // everything work on the same banks and samples.
    const BankMappingDocument document = core.document(report);
    std::vector<Row> rows;
    for (const bool everything : {false, true}) {
        // A new session for each row, so the rolls of the first row do not carry over into the
        // second. Within a row the session keeps its state from the warm-up through the last run.
        BankEditSession session = core.workflow.editBanks(document, report, generationSeed);
        std::vector<Placement> rolled;
        // One placement a bank for a single channel, eight a bank for everything: with 99 banks
        // that is 99 or 792.
        const std::size_t expected = everything ? 8 * bankCount : bankCount;
        rows.push_back(measure(everything ? "reroll-all-30000" : "reroll-channel-30000",
                               everything ? "7b re-roll of all 792 placements, 30,000 samples"
                                          : "7 re-roll of one channel in 99 banks, 30,000 samples",
                               runs,
                               {{},
                                [&] {
                                    rolled = session.roll(everything ? PlacementSelection::everything()
                                                                     : PlacementSelection::channel(2));
                                },
                                [&] {
                                    require(rolled.size() == expected,
                                            "the roll drew " + std::to_string(rolled.size()) + " placements");
                                }},
                               std::nullopt, "", std::nullopt));
    }
    return rows;
}

struct ChildExport {
    long peakKilobytes = 0;
    // Wall time of the whole child, from before the fork until it is reaped. It therefore includes
    // start-up, the scan, generation and the child's own check as well as the export.
    double seconds = 0;
};

// Runs this same binary again in its export-child mode. A new process image is used because peak
// memory never falls within a process, so earlier work here would hide what one export needs.
ChildExport runChildExport(const fs::path& library, const fs::path& out,
                           const std::optional<fs::path>& place) {
    // The first element is the program name, as argv expects. The subcommand and option names must
    // match those registered in main, or the child fails to parse and the check below reports a
    // failed export.
    std::vector<std::string> arguments{"kelpforge-bench", "export-child", "--library",
                                       library.string(),  "--out",        out.string()};
    if (place) {
        arguments.insert(arguments.end(), {"--place", place->string()});
    }
    // The pointers are taken after the last argument has been added. Growing the vector later
    // could move the strings and leave these pointers dangling.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    // execv finds the end of the list by this null pointer.
    argv.push_back(nullptr);

    // Text still buffered here would otherwise come out after whatever the child prints.
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (child == 0) {
        ::execv("/proc/self/exe", argv.data());
        // Reached only when execv fails. The nonzero status makes the parent's check fail, and
        // _exit leaves without running the exit handlers and stream flushes that were copied from
        // the parent.
        _exit(127);
    }
    int status = 0;
    // wait4 fills this in for the one child it reaps, whereas getrusage for children would mix in
    // the library writer and earlier exports.
    struct rusage usage {};
    if (::wait4(child, &status, 0, &usage) != child) {
        throw std::system_error(errno, std::generic_category(), "wait4");
    }
    const auto end = std::chrono::steady_clock::now();
    // A child killed by a signal, for instance for want of memory, fails the WIFEXITED part, and
    // its status is not read as an exit code.
    require(WIFEXITED(status) && WEXITSTATUS(status) == 0,
            "the export of " + library.string() + " in a child failed");
    // On Linux ru_maxrss is in kilobytes. measureMemory multiplies it by 1024.
    return {usage.ru_maxrss, std::chrono::duration<double>(end - start).count()};
}

// The helper mode: one export as the window runs it, nothing else, so its peak memory is the export's.
int exportChild(const fs::path& library, const fs::path& out, const std::optional<fs::path>& place) {
    const Core core;
    const ScanReport report = core.workflow.scan(library, GenerationMode::drums);
    BankMappingDocument document = core.document(report);
    std::vector<BankRecipe>& recipes = document.recipes;
    if (place) {
        // The generator may leave the long take out; put it into bank 1 so the export must handle it.
        const fs::path wanted = platform::resolvingSymlinks(*place);
        // Scan results are matched by exact path, so the wanted file has to be resolved to the
        // same form as the candidates' sources. It is looked for among the kicks alone and must
        // have been sorted there.
        const auto& kicks = report.buckets.kick;
        auto found =
            std::find_if(kicks.begin(), kicks.end(), [&](const auto& c) { return c.source == wanted; });
        require(found != kicks.end(), "the scan did not find " + wanted.string());
        // Looks through every channel of every bank, since a long take that was placed anywhere
        // already makes the export handle it.
        const bool placed = std::any_of(recipes.begin(), recipes.end(), [&](const BankRecipe& recipe) {
            return std::any_of(recipe.channels.begin(), recipe.channels.end(),
                               [&](const auto& entry) { return entry.second.source == wanted; });
        });
        if (!placed) {
            // Replaces whatever channel 1 of the first bank held, so the number of placements does
            // not grow when that channel was filled.
            recipes.front().channels[1] = *found;
        }
    }
    // An earlier export in this folder would add the work of replacing it to the peak being
    // measured.
    fs::remove_all(out);
    const ExportSummary summary = core.workflow.writeBanks(document, out, DeviceSettings());
    // The summary is compared here because it exists only in the child. The parent later checks
    // the files on disk by itself.
    checkSummary(summary, document.recipes, exportRoot(document, out));
    return 0;
}

// The cores this process may run on, as nproc counts them.
int coreCount() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    // The affinity mask follows limits set by taskset or a cpuset, which the machine's total does
    // not show. If the call fails, hardware_concurrency stands in, and that may return 0 when it
    // cannot tell.
    if (::sched_getaffinity(0, sizeof cores, &cores) != 0) {
        return static_cast<int>(std::thread::hardware_concurrency());
    }
    return CPU_COUNT(&cores);
}

std::string formatSeconds(double seconds) {
    char text[32];
    // 0.0123 becomes "12.3 ms" and 1.5 becomes "1.500 s". Negative differences also take the
    // millisecond form, so -0.0004 becomes "-0.4 ms".
    if (seconds < 1) {
        std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
    } else {
        std::snprintf(text, sizeof text, "%.3f s", seconds);
    }
    return text;
}

std::string formatMegabytes(double bytes) {
    char text[32];
    // Divides by 1,048,576, so 16,777,216 bytes print as "16.0 MiB".
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1 << 20));
    return text;
}

struct MemoryResult {
    std::int64_t drumsPeakBytes = 0;
    std::int64_t longPeakBytes = 0;
    // Anonymous memory of this process just before the two children are forked. measureMemory uses
    // it to make sure that the children's peaks are their own.
    std::int64_t parentResidentBytes = 0;
    std::uintmax_t largestExportFileBytes = 0;
    std::uintmax_t longSourceBytes = 0;
    double drumsSeconds = 0;
    double longSeconds = 0;

    // Signed, so a Long export that peaks below the Drums one gives a negative value, which meets
    // the target.
    std::int64_t difference() const { return longPeakBytes - drumsPeakBytes; }
    // The Long export may hold no more than a few blocks beyond the Drums one, whatever its largest file.
    std::int64_t limit() const { return std::int64_t{16} << 20; }
    // The converted ten-minute take is about 50.5 MiB, roughly three times the limit. An export
    // that held it whole on top of the Drums peak would therefore miss the target.
    bool meetsTarget() const { return difference() < limit(); }
};

void printRows(const std::vector<Row>& rows, int runs) {
    std::printf("\nKelpforge benchmarks: %d cores, median of %d runs, floors measured in the same run\n\n",
                coreCount(), runs);
    std::printf("%-52s %11s %11s %7s %7s\n", "measurement", "median", "floor", "ratio", "target");
    for (const Row& row : rows) {
        const double time = median(row.samples);
        // Without floor samples there is nothing to divide by, so the row shows its time and
        // dashes.
        if (row.floorSamples.empty()) {
            std::printf("%-52s %11s %11s %7s %7s\n", row.title.c_str(), formatSeconds(time).c_str(), "-", "-",
                        "-");
            continue;
        }
        const double floor = median(row.floorSamples);
        // Below 1 means faster than the floor: 0.3 s against a floor of 1.0 s gives 0.30. The
        // medians are taken separately, not round by round.
        const double ratio = time / floor;
        std::string target = "-";
        if (row.target) {
            char text[16];
            std::snprintf(text, sizeof text, "<= %.2f", *row.target);
            target = text;
        }
        // The ratio is compared unrounded but printed with two decimals, so 0.604 against a target
        // of 0.6 shows as 0.60 and is still marked MISSED. The mark is for the reader and leaves
        // the exit status alone.
        std::printf("%-52s %11s %11s %7.2f %7s%s\n", row.title.c_str(), formatSeconds(time).c_str(),
                    formatSeconds(floor).c_str(), ratio, target.c_str(),
                    row.target && ratio > *row.target ? "  MISSED" : "");
    }
    std::printf("\nfloors:\n");
    for (const Row& row : rows) {
        if (!row.floor.empty()) {
            // Prints the code at the start of the title, such as "3s" or "6b". Rows that share a
            // code each get their own legend line.
            std::printf("  %s: %s\n", row.title.substr(0, row.title.find(' ')).c_str(), row.floor.c_str());
        }
    }
}

void printReport(const std::vector<Row>& rows, const MemoryResult& memory, int runs) {
    printRows(rows, runs);
    std::printf("\npeak resident memory of one export, each in a fresh process\n");
    std::printf("  %-44s %11s\n", "Drums library",
                formatMegabytes(static_cast<double>(memory.drumsPeakBytes)).c_str());
    std::printf("  %-44s %11s\n", "Long library (Drums + ten-minute source)",
                formatMegabytes(static_cast<double>(memory.longPeakBytes)).c_str());
    // The limit applies to this difference and not to either peak, so memory that both exports
    // need cancels out.
    std::printf("  %-44s %11s   limit %s (largest exported file %s)%s\n", "difference",
                formatMegabytes(static_cast<double>(memory.difference())).c_str(),
                formatMegabytes(static_cast<double>(memory.limit())).c_str(),
                formatMegabytes(static_cast<double>(memory.largestExportFileBytes)).c_str(),
                memory.meetsTarget() ? "" : "  MISSED");
    std::printf("  %-44s %11s\n", "ten-minute source file",
                formatMegabytes(static_cast<double>(memory.longSourceBytes)).c_str());
}

// What the sound pass adds to a scan, per file of the unnamed library.
struct SoundPassCost {
    std::int64_t files = 0;
    // Median of the same scan without the sound pass, taken away from both totals below to leave
    // the cost of the pass.
    double plainSeconds = 0;
    double oneWorkerSeconds = 0;
    double allCoresSeconds = 0;
};

void printSoundPassCost(const SoundPassCost& cost) {
    // With a plain scan of 0.1 s, a sorted scan of 3.3 s and 320 files this gives 3.2 / 320 = 0.01
    // s, printed as "10.0 ms". The file count must not be zero.
    const auto perFile = [&](double seconds) {
        return formatSeconds((seconds - cost.plainSeconds) / static_cast<double>(cost.files));
    };
    std::printf("\nsound pass, cost per file over the plain scan: %s on one worker, %s on %d cores\n",
                perFile(cost.oneWorkerSeconds).c_str(), perFile(cost.allCoresSeconds).c_str(), coreCount());
}

void writeJSONLines(const fs::path& file, const std::vector<Row>& rows, const MemoryResult& memory, int runs,
                    const SampleLibraries& libraries) {
    std::ofstream out(file, std::ios::trunc);
    // Describes the run for whoever compares result files. The libraries' common folder is found
    // as the parent of the Drums library.
    nlohmann::json environment{{"type", "environment"},
                               {"cores", coreCount()},
                               {"runs", runs},
                               {"libraries", libraries.drums.folder.parent_path().string()},
                               {"librariesWritten", libraries.written}};
    out << environment.dump() << "\n";
    for (const Row& row : rows) {
        nlohmann::json line{{"type", "timing"},
                            {"name", row.name},
                            {"title", row.title},
                            {"medianSeconds", median(row.samples)},
                            {"samplesSeconds", row.samples}};
        // Floor fields exist only for rows with a floor, and target fields only where a target was
        // set as well. Readers of the lines must treat both groups as optional.
        if (!row.floorSamples.empty()) {
            const double ratio = median(row.samples) / median(row.floorSamples);
            line["floor"] = row.floor;
            line["floorMedianSeconds"] = median(row.floorSamples);
            line["floorSamplesSeconds"] = row.floorSamples;
            line["ratio"] = ratio;
            if (row.target) {
                line["target"] = *row.target;
                // The same inclusive rule as in the printed table: a ratio equal to the target
                // meets it.
                line["meetsTarget"] = ratio <= *row.target;
            }
        }
        out << line.dump() << "\n";
    }
    // Here `meetsTarget` is judged on the byte difference against the limit, unlike in the timing
    // lines, where it is judged on a ratio.
    nlohmann::json line{{"type", "memory"},
                        {"name", "export-peak-rss-long-minus-drums"},
                        {"drumsPeakBytes", memory.drumsPeakBytes},
                        {"longPeakBytes", memory.longPeakBytes},
                        {"differenceBytes", memory.difference()},
                        {"largestExportFileBytes", memory.largestExportFileBytes},
                        {"longSourceBytes", memory.longSourceBytes},
                        {"limitBytes", memory.limit()},
                        {"meetsTarget", memory.meetsTarget()},
                        {"parentResidentBytesAtFork", memory.parentResidentBytes},
                        {"drumsExportSeconds", memory.drumsSeconds},
                        {"longExportSeconds", memory.longSeconds}};
    out << line.dump() << "\n";
    // A stream that could not be opened stays in a failed state, so this check at the end also
    // catches a missing or read-only folder.
    require(out.good(), "cannot write " + file.string());
}

void printCancelLatency(const CancelLatencyResult& result, int runs) {
    // The empty case needs its own answer, because max_element would return the end iterator and
    // reading that is undefined.
    const auto largest = [](std::vector<double> values) {
        return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
    };
    std::printf("\ncancel latency, %d cores, %d runs per moment, an export of %s while a competing writer "
                "wrote %s at %d MiB/s without syncing\n",
                coreCount(), runs, formatMegabytes(static_cast<double>(result.exportBytes)).c_str(),
                formatMegabytes(static_cast<double>(result.competitorBytes)).c_str(),
                result.competitorMebibytesPerSecond);
    std::printf("  %-26s %9s %11s %11s %13s %9s\n", "cancelled", "honoured", "median", "largest",
                "removal (med)", "target");
    for (const CancelMoment& moment : result.moments) {
        std::vector<double> untilRemoval;
        std::vector<double> removal;
        for (const CancelRun& run : moment.runs) {
            // A cancel that was not honoured lets the export finish, so there was no removal to
            // time. Its figures would distort the median and the maximum.
            if (run.honoured) {
                untilRemoval.push_back(run.untilRemoval);
                removal.push_back(run.removal);
            }
        }
        // Four honoured cancels out of five runs print as "4/5".
        const std::string honoured =
            std::to_string(untilRemoval.size()) + "/" + std::to_string(moment.runs.size());
        // Guards the medians below, which need at least one value.
        if (untilRemoval.empty()) {
            std::printf("  %-26s %9s %11s %11s %13s %9s\n", moment.name.c_str(), honoured.c_str(), "-", "-",
                        "-", "<= 1 s");
            continue;
        }
        // The one-second target is held against the slowest run, not the median. Times of 0.4, 0.5
        // and 1.2 s show a median of 500.0 ms and are marked MISSED.
        std::printf("  %-26s %9s %11s %11s %13s %9s%s\n", moment.name.c_str(), honoured.c_str(),
                    formatSeconds(median(untilRemoval)).c_str(), formatSeconds(largest(untilRemoval)).c_str(),
                    formatSeconds(median(removal)).c_str(), "<= 1 s",
                    largest(untilRemoval) > 1.0 ? "  MISSED" : "");
    }
    std::printf("  (a cancel not honoured came once the swap had begun; the export then finished)\n");
    // Sets the export's own sync stage beside a bare syncfs after plain copies, which shows how
    // much of the wait comes from the disk under load. Both lists must hold at least one value for
    // the medians.
    std::printf("  sync stage of whole exports: median %s, largest %s; syncfs after plain copies of the "
                "same files: median %s, largest %s\n",
                formatSeconds(median(result.exportSyncSeconds)).c_str(),
                formatSeconds(largest(result.exportSyncSeconds)).c_str(),
                formatSeconds(median(result.syncfsSeconds)).c_str(),
                formatSeconds(largest(result.syncfsSeconds)).c_str());
}

void appendCancelLatencyJSON(const fs::path& file, const CancelLatencyResult& result) {
    // Opened for appending, so a --cancel-only run adds its lines to the results already in the
    // file.
    std::ofstream out(file, std::ios::app);
    for (const CancelMoment& moment : result.moments) {
        // Holds the runs that were not honoured too, marked by their flag, whereas the printed
        // table leaves their times out.
        nlohmann::json runs = nlohmann::json::array();
        for (const CancelRun& run : moment.runs) {
            runs.push_back({{"honoured", run.honoured},
                            {"untilRemovalSeconds", run.untilRemoval},
                            {"removalSeconds", run.removal}});
        }
        out << nlohmann::json{{"type", "cancelLatency"},
                              {"moment", moment.name},
                              {"runs", runs},
                              {"targetSeconds", 1.0},
                              {"exportBytes", result.exportBytes},
                              {"competitorBytes", result.competitorBytes},
                              {"competitorMebibytesPerSecond", result.competitorMebibytesPerSecond},
                              {"cores", coreCount()}}
                   .dump()
            << "\n";
    }
    out << nlohmann::json{{"type", "syncUnderLoad"},
                          {"exportSyncStageSeconds", result.exportSyncSeconds},
                          {"syncfsAfterCopiesSeconds", result.syncfsSeconds},
                          {"cores", coreCount()}}
               .dump()
        << "\n";
    require(out.good(), "cannot write " + file.string());
}

// Anonymous resident memory: what a forked child starts with before exec replaces it.
std::int64_t anonymousResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    // Reads the first word of a line as the key. For any other key the rest of the line is
    // skipped, so the next read starts at the next key.
    while (status >> key) {
        if (key == "RssAnon:") {
            std::int64_t kilobytes = 0;
            status >> kilobytes;
            // The kernel reports this value in kB, meaning units of 1024 bytes.
            return kilobytes * 1024;
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    // Reached when the file cannot be opened or has no such line. Returning 0 instead would let
    // the comparison with the children's peaks pass without meaning anything.
    throw CheckFailure("cannot read RssAnon from /proc/self/status");
}

// Exports the two libraries in separate children and compares their peaks. Both go through the
// same steps, so the difference comes down to what the long source adds. The parent checks both
// trees on disk and then removes them.
MemoryResult measureMemory(const SampleLibraries& libraries, const fs::path& outFolder) {
    std::fprintf(stderr, "  peak memory of the Drums and Long exports, each in a child process\n");
    MemoryResult memory;
    ::malloc_trim(0); // the library plans are gone; hand their heap back before forking
    memory.parentResidentBytes = anonymousResidentBytes();

    const fs::path drumsOut = outFolder / "memory-drums";
    const ChildExport drums = runChildExport(libraries.drums.folder, drumsOut, std::nullopt);
    // No document exists in this process to derive the root from, so the path is spelled out. It
    // has to match the names that the child's document produces, here and for the Long export
    // below.
    checkExportTree(drumsOut / "Drums" / "ALM022", bankCount);
    const fs::path longOut = outFolder / "memory-long";
    // Passing the long source makes the child put it into a bank if the generator left it out. The
    // Drums child gets no such request.
    const ChildExport longer = runChildExport(libraries.longer.folder, longOut, libraries.longSource);
    // The largest file proves that the take was really exported: 600 s × 44,100 samples × 2 bytes
    // is 52,920,000 bytes, and the file must be at least that large.
    const ExportFacts facts = checkExportTree(longOut / "Long" / "ALM022", bankCount);
    // The converted ten-minute take: 44100 Hz, 16-bit mono.
    require(facts.largestFileBytes >= 600ULL * 44100 * 2, "the ten-minute source is not in the Long export");

    // Peaks arrive in kilobytes and are kept in bytes, the unit of the other fields.
    memory.drumsPeakBytes = drums.peakKilobytes * 1024;
    memory.longPeakBytes = longer.peakKilobytes * 1024;
    // A forked child's peak is at least the parent's anonymous memory at the fork; only a peak
    // clearly above that is the export's own.
    require(memory.parentResidentBytes + (1 << 20) < memory.drumsPeakBytes,
            "the parent was about as large as an export when it forked");
    memory.largestExportFileBytes = facts.largestFileBytes;
    memory.longSourceBytes = libraries.longSourceBytes;
    memory.drumsSeconds = drums.seconds;
    memory.longSeconds = longer.seconds;
    fs::remove_all(drumsOut);
    fs::remove_all(longOut);
    return memory;
}

// How the child that prepares the sample libraries says it wrote them.
constexpr int librariesWrittenStatus = 3;

// The order matters: libraries are prepared first, peak memory is measured while the process is
// small, and the timed rows follow. The metadata rows then reuse an export made earlier, and the
// scans of unnamed files come last. cancelOnly is tested first and so wins if both flags are set.
int runBenchmarks(const fs::path& work, int runs, bool cancelOnly, bool exportsOnly, int competitorRate) {
#ifndef NDEBUG
    std::fprintf(stderr, "warning: not a Release build; the figures are not representative\n");
#endif
    // Removed when a run completes. After a failed check it stays on disk, and the next run clears
    // it before starting.
    const fs::path outFolder = work / "out";
    std::fprintf(stderr, "sample libraries under %s\n", (work / "libraries").c_str());
    const auto start = std::chrono::steady_clock::now();
    // Written by a child, so this process stays as small as after a run that reuses them: a
    // forked child's peak memory counts the parent's at the fork.
    std::fflush(nullptr);
    const pid_t writer = ::fork();
    if (writer < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (writer == 0) {
        // An exception must not leave this block in the child, or it would unwind into the copied
        // main and end through the parent's exit handlers.
        try {
            const bool written = prepareSampleLibraries(work / "libraries").written;
            std::fprintf(stderr, "  %s in %.1f s\n", written ? "written" : "reused",
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            // _exit does not flush stdio, so this has to happen first.
            std::fflush(nullptr);
            // The exit status is the only thing the parent reads back from this child: 3 for
            // written, 0 for reused, 1 for failure.
            _exit(written ? librariesWrittenStatus : 0);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "\nerror: %s\n", error.what());
            std::fflush(nullptr);
            _exit(1);
        }
    }
    int writerStatus = 0;
    if (::waitpid(writer, &writerStatus, 0) != writer) {
        throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    require(WIFEXITED(writerStatus) &&
                (WEXITSTATUS(writerStatus) == 0 || WEXITSTATUS(writerStatus) == librariesWrittenStatus),
            "the sample libraries could not be written");
    // The child's result died with it, so the call is repeated here to get the folders and
    // expected counts into this process.
    SampleLibraries libraries = prepareSampleLibraries(work / "libraries");
    // The flag from the second call would describe that call, which follows the child's work. The
    // child's status tells whether this run wrote the libraries.
    libraries.written = WEXITSTATUS(writerStatus) == librariesWrittenStatus;
    fs::remove_all(outFolder);
    fs::create_directories(outFolder);

    if (cancelOnly) {
        const Core core;
        // The document comes from the device-ready library, as in the full run, so the latency
        // figures of both modes describe the same kind of export.
        const BankMappingDocument document =
            core.document(core.workflow.scan(libraries.deviceReady.folder, libraries.deviceReady.mode));
        std::fprintf(stderr, "cancel latency with a competing writer\n");
        const CancelLatencyResult cancelLatency =
            measureCancelLatency(core.workflow, document, outFolder, runs, competitorRate);
        fs::remove_all(outFolder);
        printCancelLatency(cancelLatency, runs);
        appendCancelLatencyJSON(work / "bench-results.jsonl", cancelLatency);
        return 0;
    }

    // First, while this process is still small: a forked child inherits its peak.
    const MemoryResult memory = exportsOnly ? MemoryResult{} : measureMemory(libraries, outFolder);

    const Core core;
    // Confirms that a scan found what the library was built to contain before anything is timed on
    // it. A mismatch gets a hint on how to have the libraries rebuilt, as edits by hand lead to
    // the same failure.
    auto scanChecked = [&](const Library& library) {
        ScanReport report = core.workflow.scan(library.folder, library.mode);
        try {
            checkScan(report, library);
        } catch (const CheckFailure& failure) {
            throw CheckFailure(std::string(failure.what()) +
                               " (if the libraries were changed by hand, remove " +
                               library.folder.parent_path().string() + " to write them again)");
        }
        return report;
    };
    const ScanReport drums = scanChecked(libraries.drums);
    const ScanReport deviceReady = scanChecked(libraries.deviceReady);
    const ScanReport loops = scanChecked(libraries.loops);

    std::vector<Row> rows;
    std::fprintf(stderr, "timing, %d runs each after one warm-up\n", runs);

    // Declared outside the steps because the run fills it and the untimed check reads it
    // afterwards.
    ScanReport largeTreeReport;
    std::int64_t headsRead = 0;
    // A count of 1 means one worker and 0 means all cores, here and in the loops below. An empty
    // list skips the scan rows when only exports are wanted.
    for (unsigned workers : exportsOnly ? std::vector<unsigned>{} : std::vector<unsigned>{1u, 0u}) {
        // The floor takes no worker count and is the same work for both rows. That is why one
        // worker may take up to 1.5 times the floor, while all cores must stay within 0.6 of it.
        rows.push_back(measure(
            workers == 1 ? "scan-large-tree-one-worker" : "scan-large-tree-all-cores",
            std::string("1 scan, large tree (20,000 files, 500 folders), ") +
                (workers == 1 ? "one worker" : "all cores"),
            runs,
            {{},
             [&] {
                 largeTreeReport = core.workflow.scan(libraries.largeTree.folder, GenerationMode::drums,
                                                      ScanOptions{.workers = workers});
             },
             [&] { checkScan(largeTreeReport, libraries.largeTree); }},
            Step{{},
                 [&] { headsRead = readFileHeads(libraries.largeTree.folder); },
                 [&] {
                     require(headsRead == 20000, "the floor read " + std::to_string(headsRead) + " files");
                 }},
            "the same walk, opening each file and reading its first 64 bytes", workers == 1 ? 1.5 : 0.6));
    }

    std::vector<BankRecipe> recipes;
    if (!exportsOnly) {
        // Each run generates anew from the same scan and seed. The recipes are kept outside the
        // step so that the check can look at them after the clock has stopped.
        rows.push_back(measure(
            "generate-drums", "2 generation, 99 banks from the Drums scan", runs,
            {{}, [&] { recipes = core.document(drums).recipes; }, [&] { checkRecipes(recipes, bankCount); }},
            std::nullopt, "", std::nullopt));
        rows.push_back(measure(
            "generate-loops", "2b generation, 99 banks from the Loops scan", runs,
            {{}, [&] { recipes = core.document(loops).recipes; }, [&] { checkRecipes(recipes, bankCount); }},
            std::nullopt, "", std::nullopt));

        for (Row& row : measureRolls(core, runs)) {
            rows.push_back(std::move(row));
        }
    }

    // Export measurements: the job's output folder is emptied before every run, the floor's too.
    // The export ends with a sync of the file system; `synced` makes the floor end with one too.
    auto exportRow = [&](std::string name, std::string title, const ScanReport& report, bool convert,
                         unsigned workers, bool synced, std::string floorText, std::optional<double> target) {
        // A value of 1 selects the single-worker instance and any other value the default one.
        // Callers pass 0 for all cores.
        const Workflow& workflow = workers == 1 ? core.oneWorker : core.workflow;
        const BankMappingDocument document = core.document(report);
        // Both folders are built from the name here, before it is moved into the row further down.
        // Unique names keep the rows' trees apart.
        const fs::path exportFolder = outFolder / name;
        const fs::path root = exportRoot(document, exportFolder);
        const fs::path floorRoot = outFolder / (name + "-floor");
        ExportSummary summary;
        std::vector<fs::path> floorFiles;
        // Emptying the folder is part of the untimed reset, so each run writes a fresh tree. After
        // the last run the export stays on disk, as nothing here removes it.
        Step measured{[&] { fs::remove_all(exportFolder); },
                      [&] { summary = workflow.writeBanks(document, exportFolder, DeviceSettings()); },
                      [&] {
                          // Checks the same export twice over, once through the summary the
                          // workflow returned and once through the files found on disk.
                          checkSummary(summary, document.recipes, root);
                          const ExportFacts facts = checkExportTree(root, bankCount);
                          // The flag states what the library is meant to provoke. A device-ready
                          // library must convert nothing, or its row would time conversion against
                          // a floor that merely copies.
                          require(convert ? summary.convertedFiles > 0 : summary.convertedFiles == 0,
                                  "the export converted " + std::to_string(summary.convertedFiles) +
                                      " files");
                          require(facts.monoPCM16Files >= summary.convertedFiles,
                                  "converted files are not 44100 Hz 16-bit mono");
                      }};
        // Does the plain file work that the export cannot avoid, so the ratio shows how the export
        // compares with it.
        Step floor{[&] { fs::remove_all(floorRoot); },
                   [&] {
                       // Both variants return the paths they wrote. The rewrite that follows uses
                       // that list, and the check counts it.
                       floorFiles = convert
                                        ? convertDistinctThenCopy(document.recipes, floorRoot, core.preparer)
                                        : copyPlacements(document.recipes, floorRoot);
                       rewriteEach(floorFiles);
                       // With the flag unset, the export still pays for its closing sync while the
                       // floor does not, which makes that ratio the stricter one.
                       if (synced) {
                           platform::FileManager::system()->syncFilesystem(floorRoot);
                       }
                   },
                   [&] {
                       // Sixteen files a bank, so 1,584 with 99 banks. A floor that wrote fewer
                       // would be too fast and make the export look worse.
                       require(static_cast<std::int64_t>(floorFiles.size()) == 16 * bankCount,
                               "the floor wrote " + std::to_string(floorFiles.size()) + " files");
                       fs::remove_all(floorRoot);
                   }};
        rows.push_back(
            measure(std::move(name), std::move(title), runs, measured, floor, std::move(floorText), target));
        // The root is handed back for the one caller that goes on working with the finished
        // export.
        return root;
    };
    const std::string readyFloor =
        "copying the 1,584 placed source files into a fresh tree, then reading and rewriting each";
    const std::string mixedFloor =
        "converting each distinct sample once with the same preparer, copying the other "
        "placements, then reading and rewriting each of the 1,584 files";
    // Row 3 converts nothing, so its floor is copying and rewriting. The targets differ by worker
    // count: 0.6 of the floor on one worker and 0.15 on all cores.
    exportRow("export-device-ready-one-worker", "3 export, 99 banks, device-ready library, one worker",
              deviceReady, false, 1, false, readyFloor, 0.6);
    // The metadata rows work on this tree later. No row in between may use the same name, because
    // its reset would delete the tree.
    const fs::path readyRoot =
        exportRow("export-device-ready-all-cores", "3 export, 99 banks, device-ready library, all cores",
                  deviceReady, false, 0, false, readyFloor, 0.15);
    // The synced rows carry no target. They show the ratio once both sides pay for the sync, and
    // are there for information.
    exportRow("export-device-ready-one-worker-synced",
              "3s export, device-ready, one worker, floor synced too", deviceReady, false, 1, true,
              readyFloor + ", then syncing the file system", std::nullopt);
    exportRow("export-device-ready-all-cores-synced", "3s export, device-ready, all cores, floor synced too",
              deviceReady, false, 0, true, readyFloor + ", then syncing the file system", std::nullopt);
    // In the mixed rows the floor converts each distinct sample once and copies the repeats, so an
    // export that converted a sample again for each placement would compare badly.
    exportRow("export-mixed-one-worker", "4 export, 99 banks, mixed Drums library, one worker", drums, true,
              1, false, mixedFloor, 0.9);
    exportRow("export-mixed-all-cores", "4 export, 99 banks, mixed Drums library, all cores", drums, true, 0,
              false, mixedFloor, 0.3);
    exportRow("export-mixed-one-worker-synced", "4s export, mixed Drums, one worker, floor synced too", drums,
              true, 1, true, mixedFloor + ", then syncing the file system", std::nullopt);
    exportRow("export-mixed-all-cores-synced", "4s export, mixed Drums, all cores, floor synced too", drums,
              true, 0, true, mixedFloor + ", then syncing the file system", std::nullopt);

    // Over the export the run before left in place, against a fresh export of the same document
    // into an emptied folder, in alternation: what putting the old tree out of the way costs.
    for (unsigned workers : {1u, 0u}) {
        // Measured side and floor share this workflow and document, which leaves the state of the
        // target folder as the difference between them.
        const Workflow& workflow = workers == 1 ? core.oneWorker : core.workflow;
        const BankMappingDocument document = core.document(drums);
        const std::string where = workers == 1 ? "one worker" : "all cores";
        const fs::path replacing = outFolder / ("over-existing-" + where);
        const fs::path fresh = outFolder / ("fresh-" + where);
        // Shared by both steps. This works because each check runs straight after its own run,
        // before the other step can overwrite the summary.
        ExportSummary summary;
        const auto checked = [&](const fs::path& exportFolder) {
            const fs::path root = exportRoot(document, exportFolder);
            checkSummary(summary, document.recipes, root);
            checkExportTree(root, bankCount);
        };
        // The measured step has no reset on purpose: its warm-up creates the first export, so each
        // timed run finds one to replace. The target lets replacing take at most 1.2 times as long
        // as a fresh export.
        rows.push_back(
            measure("export-mixed-over-existing-" + std::string(workers == 1 ? "one-worker" : "all-cores"),
                    "4r export over an existing one, mixed Drums, " + where, runs,
                    {{},
                     [&] { summary = workflow.writeBanks(document, replacing, DeviceSettings()); },
                     [&] { checked(replacing); }},
                    Step{[&] { fs::remove_all(fresh); },
                         [&] { summary = workflow.writeBanks(document, fresh, DeviceSettings()); },
                         [&] { checked(fresh); }},
                    "the same export into an emptied folder", 1.2));
        fs::remove_all(replacing);
        fs::remove_all(fresh);
    }
    // This mode ends with the printed table and writes no JSON lines. The memory result is still
    // at its zero defaults here and is not shown.
    if (exportsOnly) {
        printRows(rows, runs);
        fs::remove_all(outFolder);
        return 0;
    }

    // Metadata onto the last device-ready export, which is left in place for it.
    const DeviceSettings options(12, PlaybackRate::rate22, FilterType::lowPass, true, {2, 5});
    for (unsigned workers : {1u, 0u}) {
        const Workflow& workflow = workers == 1 ? core.oneWorker : core.workflow;
        std::int64_t updated = 0;
        std::vector<fs::path> rewritten;
        // Nothing is reset between runs, so from the warm-up on, the same options are written over
        // files that already hold them. The floor rewrites the same tree and counts its files too,
        // so a floor that skipped some would be noticed.
        rows.push_back(measure(workers == 1 ? "apply-metadata-one-worker" : "apply-metadata-all-cores",
                               std::string("5 metadata onto every WAV of an export (1,584), ") +
                                   (workers == 1 ? "one worker" : "all cores"),
                               runs,
                               {{},
                                [&] { updated = workflow.applyMetadata(options, readyRoot); },
                                [&] {
                                    require(updated == 16 * bankCount,
                                            "metadata went into " + std::to_string(updated) + " files");
                                    checkMetadata(readyRoot, options, 16 * bankCount);
                                }},
                               Step{{},
                                    [&] { rewriteEach(rewritten = wavFilesByWalk(readyRoot)); },
                                    [&] {
                                        require(static_cast<std::int64_t>(rewritten.size()) == 16 * bankCount,
                                                "the floor missed files");
                                    }},
                               "the same walk, then reading and rewriting each WAV",
                               workers == 1 ? 1.5 : 0.5));
    }
    // A cancel at several moments of the device-ready export, while another program fills the disk.
    std::fprintf(stderr, "cancel latency with a competing writer\n");
    // Runs after the timed export and metadata rows, so the competing writer's load on the disk
    // cannot reach their figures.
    const CancelLatencyResult cancelLatency =
        measureCancelLatency(core.workflow, core.document(deviceReady), outFolder, runs, competitorRate);
    fs::remove_all(outFolder);

    // Sorting unnamed one-shots by sound: the plain scan of them, then the pass on one worker
    // and on all cores, each against decoding the same openings on as many threads.
    const Library& unnamed = libraries.unnamed;
    // In this library the plain scan is expected to ignore every file, so the expected number of
    // ignored files is also the number of files there.
    const auto unnamedCount = static_cast<std::size_t>(unnamed.expected.ignoredFiles);
    const ScanReport plainUnnamed = scanChecked(unnamed);
    std::vector<fs::path> unnamedFiles;
    for (const auto& entry : fs::directory_iterator(unnamed.folder)) {
        unnamedFiles.push_back(entry.path());
    }
    // A directory iterator promises no order. Sorting gives the floor the same sequence in each
    // run.
    std::sort(unnamedFiles.begin(), unnamedFiles.end());
    ScanReport sorted;
    rows.push_back(measure("scan-unnamed", "6 scan, 320 unnamed one-shots, sound pass off", runs,
                           {{},
                            [&] { sorted = core.workflow.scan(unnamed.folder, GenerationMode::drums); },
                            [&] { checkScan(sorted, unnamed); }},
                           std::nullopt, "", std::nullopt));
    // Set by the first sorted scan and kept outside the loop. Later runs are compared with it, and
    // so are those on all cores with those on one worker.
    std::optional<std::vector<SampleCandidate>> firstPlaced;
    // Takes the plain scan's median from the row that was just added, so this has to stay ahead of
    // the next push_back.
    SoundPassCost cost{static_cast<std::int64_t>(unnamedCount), median(rows.back().samples), {}, {}};
    for (unsigned workers : {1u, 0u}) {
        const std::string where = workers == 1 ? "one worker" : "all cores";
        std::int64_t decoded = 0;
        rows.push_back(measure(
            workers == 1 ? "sort-by-sound-one-worker" : "sort-by-sound-all-cores",
            "6b sort by sound, 320 unnamed one-shots, " + where, runs,
            {{},
             [&] {
                 sorted = core.workflow.scan(unnamed.folder, GenerationMode::drums,
                                             ScanOptions{.bySound = true, .soundWorkers = workers});
             },
             [&] {
                 // Gathers the samples role by role in a fixed order. The comparison below
                 // therefore notices a file that changed its role, and also one that changed its
                 // position.
                 std::vector<SampleCandidate> placed;
                 for (ChannelRole role : allChannelRoles) {
                     const auto& samples = sorted.buckets.samples(role);
                     placed.insert(placed.end(), samples.begin(), samples.end());
                 }
                 // A file is either placed or ignored. With 320 files, 200 placed leaves exactly
                 // 120 ignored, and any other sum means that some were dropped or counted twice.
                 require(placed.size() + sorted.ignoredFiles.size() == unnamedCount,
                         "the sound pass lost files");
                 // Without this, a pass that ignored everything would satisfy both the sum and the
                 // comparison between runs.
                 require(!placed.empty(), "the sound pass placed nothing");
                 if (!firstPlaced) {
                     firstPlaced = placed;
                 }
                 require(placed == *firstPlaced, "the sound pass placed other files on another run");
             }},
            Step{{},
                 [&] { decoded = decodeOpenings(unnamedFiles, workers); },
                 [&] {
                     // A file that failed to decode would make the floor look faster than it is.
                     require(decoded == static_cast<std::int64_t>(unnamedCount), "the floor decoded too few");
                 }},
            "decoding the first two seconds of each file on as many threads, no features, no model",
            std::nullopt));
        (workers == 1 ? cost.oneWorkerSeconds : cost.allCoresSeconds) = median(rows.back().samples);
    }
    // Confirms that names alone classify nothing here, so what the sorted scans placed was placed
    // by the sound pass.
    require(plainUnnamed.unclassifiedCount() == static_cast<std::int64_t>(unnamedCount),
            "the plain scan of the unnamed library classified files");

    const fs::path results = work / "bench-results.jsonl";
    printReport(rows, memory, runs);
    printSoundPassCost(cost);
    {
        std::ofstream out(results, std::ios::app);
        out << nlohmann::json{{"type", "soundPass"},
                              {"name", "sort-by-sound-cost-per-file"},
                              {"files", cost.files},
                              {"plainScanSeconds", cost.plainSeconds},
                              {"oneWorkerSecondsPerFile",
                               (cost.oneWorkerSeconds - cost.plainSeconds) / static_cast<double>(cost.files)},
                              {"allCoresSecondsPerFile",
                               (cost.allCoresSeconds - cost.plainSeconds) / static_cast<double>(cost.files)},
                              {"cores", coreCount()}}
                   .dump()
            << "\n";
    }
    writeJSONLines(results, rows, memory, runs, libraries);
    printCancelLatency(cancelLatency, runs);
    appendCancelLatencyJSON(results, cancelLatency);
    std::printf("\nJSON lines: %s\n", results.c_str());
    return 0;
}

// Times the rolls on the report built in memory. It touches neither the work folder nor the
// results file, so it runs without the sample libraries.
int runRolls(int runs) {
    const Core core;
    std::fprintf(stderr, "timing, %d runs each after one warm-up\n", runs);
    const std::vector<Row> rows = measureRolls(core, runs);
    std::printf("\nKelpforge re-roll benchmarks: %d cores, median of %d runs\n\n", coreCount(), runs);
    for (const Row& row : rows) {
        std::printf("%-52s %11s\n", row.title.c_str(), formatSeconds(median(row.samples)).c_str());
    }
    return 0;
}

} // namespace
} // namespace kelpforge::bench

int main(int argc, char** argv) {
    CLI::App app{"Kelpforge benchmarks"};
    fs::path work = "build/bench";
    int runs = 5;
    app.add_option("--work", work, "folder for the sample libraries, the exports and the results");
    // Zero is refused because each printed figure is a median and needs at least one sample.
    app.add_option("--runs", runs, "timed runs of each measurement")->check(CLI::PositiveNumber);

    fs::path library;
    fs::path out;
    std::optional<fs::path> place;
    // Started by runChildExport, which spells these names out in its argument list. A change here
    // must be made there as well.
    CLI::App* child =
        app.add_subcommand("export-child", "one export in this process (for the memory figures)");
    // CLI11 leaves a subcommand with an empty group name out of the help text.
    child->group(""); // internal
    child->add_option("--library", library)->required();
    child->add_option("--out", out)->required();
    child->add_option("--place", place);
    CLI::App* rolls = app.add_subcommand("rolls", "only the re-roll rows, which need no sample libraries");
    bool cancelOnly = false;
    app.add_flag("--cancel-only", cancelOnly, "only the cancel latency, with a competing writer");
    bool exportsOnly = false;
    app.add_flag("--exports-only", exportsOnly, "only the export rows, without the memory figures");
    // About half of what the disks here take: a busy disk whose write-back keeps up.
    int competitorRate = 160;
    // Read only where cancel latency is measured, so it has no effect together with --exports-only
    // or the rolls subcommand.
    app.add_option("--competitor-mibps", competitorRate, "the competing writer's rate in MiB/s")
        ->check(CLI::PositiveNumber);
    // The macro returns from main by itself on a parse error and after printing the help.
    CLI11_PARSE(app, argc, argv);

    try {
        // Tested first, so a child process does its one export and none of the benchmark's other
        // work.
        if (child->parsed()) {
            return kelpforge::bench::exportChild(library, out, place);
        }
        if (rolls->parsed()) {
            return kelpforge::bench::runRolls(runs);
        }
        // An absolute folder keeps the printed and recorded paths meaningful outside the current
        // directory.
        return kelpforge::bench::runBenchmarks(fs::absolute(work), runs, cancelOnly, exportsOnly,
                                               competitorRate);
    } catch (const kelpforge::bench::CheckFailure& failure) {
        // A failed check exits with 1 and other standard exceptions with 2, so a caller can tell a
        // wrong result from a failed system call. The parent of an export child asks only whether
        // the status is 0.
        std::fprintf(stderr, "\ncheck failed: %s\n", failure.what());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "\nerror: %s\n", error.what());
        return 2;
    }
}

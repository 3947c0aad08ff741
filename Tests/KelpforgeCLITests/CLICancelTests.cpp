// SPDX-License-Identifier: GPL-3.0-or-later
#include "CLITestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kelpforge::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs `program` (kelpforge-cli as users run it, unless told otherwise) with its output in files and
// the stop signals unblocked and at their default action, whatever this process has; returns its
// process id once the child runs the program, not a copy of this one.
pid_t start(const std::vector<std::string>& arguments, const Path& out, const Path& err,
            const char* program = KELPFORGE_CLI) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t stopSignals = none;
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &stopSignals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv{const_cast<char*>(program)};
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    // glibc's posix_spawn returns only once the child has replaced itself with the program.
    if (posix_spawn(&child, program, &files, &attributes, argv.data(), environ) != 0) {
        child = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    return child;
}

// The exit status, or -1 when the process is still running after `limit` (it is then killed).
int waitFor(pid_t child, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < deadline) {
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

TEST(CLICancelTests, ASignalDuringAnExportStopsItWithinTwoSeconds) {
    TemporaryFolder folder;
    writeConvertingLoopLibrary(folder / "Loops", 2);

    struct Case {
        int signal;
        int status;
    };
    for (const auto& [signal, expected] : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
        SCOPED_TRACE(strsignal(signal));
        const Path output = folder / ("Out" + std::to_string(signal));
        const pid_t child = start({"generate", "--mode", "loops", "--seed", "3", folder / "Loops", output},
                                  folder / "out.txt", folder / "err.txt");
        ASSERT_GT(child, 0);
        // Under way once the second bank has begun in the folder the export is built in.
        const auto secondBankBegun = [&] {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(output / "Loops", error)) {
                if (entry.path().filename().string().starts_with(".ALM022.staging-") &&
                    fs::exists(entry.path() / "Bank 2")) {
                    return true;
                }
            }
            return false;
        };
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (!secondBankBegun() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(secondBankBegun());

        kill(child, signal);
        EXPECT_EQ(waitFor(child, std::chrono::seconds(2)), expected);
        EXPECT_EQ(readText(folder / "err.txt"), "Cancelled.\n");
        EXPECT_EQ(readText(folder / "out.txt"), "Seed: 3\n");
        // Nothing of the cancelled export is left: no ALM022, no folder it was built in.
        EXPECT_TRUE(fs::is_empty(output / "Loops"));
    }
}

// Whether the process blocks SIGINT and SIGTERM, from its status in /proc.
bool blocksStopSignals(pid_t child) {
    std::ifstream status("/proc/" + std::to_string(child) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:")) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (SIGINT - 1) & 1) != 0 && (mask >> (SIGTERM - 1) & 1) != 0;
        }
    }
    return false;
}

// The child ends as a cancel by `signal` does: its status, "Cancelled." and nothing else.
void expectCancelled(pid_t child, int signal, const Path& folder) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    EXPECT_EQ(readText(folder / "err.txt"), "Cancelled.\n");
    EXPECT_EQ(readText(folder / "out.txt"), "");
}

// A signal as soon as the program can take one, or a moment later, stops even a command with
// nothing to do, and says so; never does the signal end the process unannounced.
TEST(CLICancelTests, ASignalAsTheProgramStartsCancelsItWithTheUsualStatus) {
    TemporaryFolder folder;
    fs::create_directories(folder / "Empty");
    for (int attempt = 0; attempt < 6; ++attempt) {
        const int signal = attempt % 2 == 0 ? SIGINT : SIGTERM;
        SCOPED_TRACE(std::string(strsignal(signal)) + " after " + std::to_string(attempt) + " ms");
        const pid_t child =
            start({"scan", "--mode", "loops", folder / "Empty"}, folder / "out.txt", folder / "err.txt");
        ASSERT_GT(child, 0);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!blocksStopSignals(child) && Clock::now() < deadline) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt));
        kill(child, signal);
        expectCancelled(child, signal, folder.path());
    }
}

// Whether the process has begun to run code of its own: it blocks the stop signals, or its dynamic
// loader maps libraries (the kernel maps the program and the loader alone). Before that a signal
// ends any program by its default action.
bool runsItsOwnCode(pid_t child) {
    if (blocksStopSignals(child)) {
        return true;
    }
    std::ifstream maps("/proc/" + std::to_string(child) + "/maps");
    std::set<std::string> sharedObjects;
    for (std::string line; std::getline(maps, line);) {
        const auto path = line.find('/');
        if (path != std::string::npos && line.find(".so", line.rfind('/')) != std::string::npos) {
            sharedObjects.insert(line.substr(path));
        }
    }
    return sharedObjects.size() > 1;
}

// A signal the moment the program runs, while the dynamic loader may still be mapping its
// libraries, is a cancel like any other.
TEST(CLICancelTests, ASignalTheMomentTheProgramRunsCancelsIt) {
    TemporaryFolder folder;
    fs::create_directories(folder / "Empty");
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int signal = attempt % 2 == 0 ? SIGINT : SIGTERM;
        SCOPED_TRACE(std::string(strsignal(signal)) + ", attempt " + std::to_string(attempt));
        const pid_t child =
            start({"scan", "--mode", "loops", folder / "Empty"}, folder / "out.txt", folder / "err.txt");
        ASSERT_GT(child, 0);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!runsItsOwnCode(child) && Clock::now() < deadline) {
            std::this_thread::yield();
        }
        kill(child, signal);
        expectCancelled(child, signal, folder.path());
    }
}

// kelpforge-cli runs the real program in its place: what it prints and its status are the real
// program's, which runs as well on its own; without it, one line says where it was looked for.
TEST(CLICancelTests, TheLauncherRunsTheRealProgramOrSaysWhereItLooked) {
    TemporaryFolder folder;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, {"scan", "--help"}, {"scan"}, {"scan", folder / "Missing"}}) {
        SCOPED_TRACE(arguments.front() + " " + (arguments.size() > 1 ? arguments[1] : ""));
        const pid_t launched = start(arguments, folder / "out.txt", folder / "err.txt");
        ASSERT_GT(launched, 0);
        const int launchedStatus = waitFor(launched, std::chrono::seconds(30));
        const std::string launchedOut = readText(folder / "out.txt");
        const std::string launchedErr = readText(folder / "err.txt");
        const pid_t direct = start(arguments, folder / "out.txt", folder / "err.txt", KELPFORGE_CLI_PROGRAM);
        ASSERT_GT(direct, 0);
        EXPECT_EQ(launchedStatus, waitFor(direct, std::chrono::seconds(30)));
        EXPECT_EQ(launchedOut, readText(folder / "out.txt"));
        EXPECT_EQ(launchedErr, readText(folder / "err.txt"));
        EXPECT_NE(launchedOut + launchedErr, "");
    }

    // A copy of the launcher with no real program where it looks.
    const Path alone = folder / "bin" / "kelpforge-cli";
    fs::create_directories(alone.parent_path());
    fs::copy_file(KELPFORGE_CLI, alone);
    const pid_t child = start({"--help"}, folder / "out.txt", folder / "err.txt", alone.c_str());
    ASSERT_GT(child, 0);
    EXPECT_EQ(waitFor(child, std::chrono::seconds(30)), 127);
    EXPECT_EQ(readText(folder / "out.txt"), "");
    const std::string expected = (fs::canonical(folder / "bin") / KELPFORGE_CLI_FROM_LAUNCHER).string();
    EXPECT_EQ(readText(folder / "err.txt"),
              "kelpforge-cli: cannot run " + expected + ": No such file or directory\n");
}

// A cancel while the export is written to the disk still stops it; once the new export has begun
// to replace the previous one, a line says it is too late, and the export finishes and succeeds.
TEST(CLICancelTests, ACancelOnceTheExportIsBeingPutInPlaceSaysItIsTooLateAndFinishes) {
    TemporaryFolder folder;
    for (int i = 1; i <= 8; ++i) {
        writeAudioFile(folder / "Loops" / ("loop " + std::to_string(i) + ".wav"),
                       {.frames = 64, .frequency = 100.0 * i});
    }
    struct Case {
        FileOperation cancelAt;
        bool previousExport; // the swap is then an exchange, else a rename
        int status;
        std::string err;
    };
    const std::string tooLate =
        "Too late to cancel: the new export is replacing the previous one and will be finished.\n";
    for (const auto& c :
         {Case{FileOperation::syncToDisk, true, 130, "Cancelled.\n"},
          Case{FileOperation::exchange, true, 0, tooLate}, Case{FileOperation::rename, false, 0, tooLate}}) {
        SCOPED_TRACE(storedName(c.cancelAt));
        const Path output = folder / "Out";
        fs::remove_all(output);
        const std::vector<std::string> generate{"generate", "--mode",         "loops", "--seed",
                                                "3",        folder / "Loops", output};
        if (c.previousExport) {
            ASSERT_EQ(run(generate).status, 0);
        }
        const auto files = std::make_shared<FaultyFileManager>();
        std::stop_source stop;
        files->observe([&](const FileCall& call) {
            const bool ofTheNewTree = call.operation != FileOperation::rename ||
                                      call.from.filename().string().starts_with(".ALM022.staging-");
            if (call.operation == c.cancelAt && ofTheNewTree) {
                stop.request_stop();
            }
        });
        const Outcome outcome =
            run(generate, {.progressBar = false, .cancel = stop.get_token(), .fileManager = files});
        EXPECT_TRUE(stop.stop_requested());
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.err, c.err);
        if (c.status == 0) {
            EXPECT_EQ(fields(outcome.out).at("Banks written"), "99");
        }
        EXPECT_EQ(fs::exists(output / "Loops" / "ALM022"), c.previousExport || c.status == 0);
    }
}

} // namespace
} // namespace kelpforge::testing

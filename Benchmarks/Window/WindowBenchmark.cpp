// SPDX-License-Identifier: GPL-3.0-or-later
// `make window-bench`: how long the window's thread stops answering while it works on a large
// library. A 5 ms heartbeat timer runs on the window's thread; the longest gap between two beats
// during an action is that action's stall. The window is the real one (model, content, menus),
// shown offscreen, and each action is started from the event loop as a click would start it.

#include "KelpforgeApp/Model/AppModel.hpp"
#include "KelpforgeApp/Model/Dialogs.hpp"
#include "KelpforgeApp/Window/BanksCard.hpp"
#include "KelpforgeApp/Window/KelpforgeApp.hpp"
#include "KelpforgeApp/Window/MainWindow.hpp"
#include "KelpforgeApp/Window/ReefTheme.hpp"
#include "KelpforgeApp/Window/RememberedSettings.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMainWindow>
#include <QSettings>
#include <QTimer>

#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace kelpforge::bench {
namespace {

constexpr int samplesPerRole = 5000; // six drum roles: 30,000 samples
constexpr int heartbeatMs = 5;
constexpr double targetMs = 50;

int coreCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

// A 44.1 kHz 16-bit mono WAV of `frames` frames of a quiet ramp: device-ready, so an export copies it.
std::string wavBytes(int frames, int seed) {
    const auto dataBytes = static_cast<std::uint32_t>(frames * 2);
    std::string bytes;
    const auto put32 = [&bytes](std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
        }
    };
    const auto put16 = [&bytes](std::uint16_t value) {
        bytes.push_back(static_cast<char>(value & 0xFF));
        bytes.push_back(static_cast<char>(value >> 8));
    };
    bytes += "RIFF";
    put32(36 + dataBytes);
    bytes += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(1);
    put32(44100);
    put32(44100 * 2);
    put16(2);
    put16(16);
    bytes += "data";
    put32(dataBytes);
    for (int frame = 0; frame < frames; ++frame) {
        put16(static_cast<std::uint16_t>((frame * 37 + seed) % 2000));
    }
    return bytes;
}

// 5,000 samples in each of six role folders (100 subfolders of 50), written once and reused.
fs::path prepareLibrary(const fs::path& work) {
    const fs::path library = work / "window-bench-library" / "Kit";
    const fs::path complete = work / "window-bench-library" / "complete";
    if (fs::exists(complete)) {
        return library;
    }
    std::printf("writing %d samples under %s…\n", 6 * samplesPerRole, library.c_str());
    std::fflush(stdout);
    fs::remove_all(library);
    const std::array<std::string_view, 6> roles{"Kick", "Clap", "Closed Hat", "Open Hat", "Snare", "Percussion"};
    int written = 0;
    for (const std::string_view role : roles) {
        for (int index = 0; index < samplesPerRole; ++index) {
            const fs::path folder = library / role / ("Pack " + std::to_string(index / 50 + 1));
            if (index % 50 == 0) {
                fs::create_directories(folder);
            }
            std::ofstream(folder / (std::string(role) + " " + std::to_string(index + 1) + ".wav"),
                          std::ios::binary)
                << wavBytes(64 + index % 64, written++);
        }
    }
    std::ofstream(complete) << "done\n";
    return library;
}

// Answers every dialog at once: saves go to a fixed file, questions are agreed to.
class BenchDialogs final : public Dialogs {
public:
    explicit BenchDialogs(fs::path saveTo) : saveTo_(std::move(saveTo)) {}

    std::optional<fs::path> pickFolder(const QString&, const std::optional<fs::path>&) override {
        return std::nullopt;
    }
    std::optional<fs::path> pickJSONFile(const QString&, const std::optional<fs::path>&) override {
        return std::nullopt;
    }
    std::optional<fs::path> saveJSONFile(const QString&, const QString&,
                                         const std::optional<fs::path>&) override {
        return saveTo_;
    }
    bool confirmStopRunningJob(const QString&) override { return true; }
    bool confirmDiscardUnwrittenChanges(const QString&, std::int64_t) override { return true; }
    bool confirmReplaceForeignContent(const QString&) override { return true; }

private:
    fs::path saveTo_;
};

// The longest time between two beats of a timer on the window's thread since the last reset.
class Heartbeat {
public:
    Heartbeat() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(heartbeatMs);
        QObject::connect(&timer_, &QTimer::timeout, [this] { beat(); });
        clock_.start();
        timer_.start();
    }

    void reset() {
        last_ = clock_.nsecsElapsed();
        longest_ = 0;
    }
    // Milliseconds, the last stretch up to now included.
    double longestGapMs() {
        beat();
        return static_cast<double>(longest_) / 1e6;
    }

private:
    void beat() {
        const qint64 now = clock_.nsecsElapsed();
        longest_ = std::max(longest_, now - last_);
        last_ = now;
    }

    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

// Runs the event loop until `done` holds, checked every millisecond, then `tailMs` more so work
// the action posted afterwards is counted too. False when `timeoutMs` passes first.
bool spinUntil(const std::function<bool()>& done, int timeoutMs, int tailMs = 150) {
    QEventLoop loop;
    QTimer poll;
    QElapsedTimer elapsed;
    elapsed.start();
    bool met = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!met && done()) {
            met = true;
            QTimer::singleShot(tailMs, &loop, &QEventLoop::quit);
        } else if (!met && elapsed.elapsed() > timeoutMs) {
            loop.quit();
        }
    });
    poll.start(1);
    loop.exec();
    return met;
}

// Times every event the window's thread dispatches from its loop, so a stall can be traced to the
// event that caused it (with --trace).
class TimedApplication final : public QApplication {
public:
    using QApplication::QApplication;

    struct Longest {
        double ms = 0;
        std::string what;
    };

    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0) {
            const bool handled = QApplication::notify(receiver, event);
            --depth_;
            return handled;
        }
        QElapsedTimer timer;
        timer.start();
        const int type = event->type();
        const std::string name = receiver->metaObject()->className();
        const bool handled = QApplication::notify(receiver, event);
        --depth_;
        const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        if (ms > longest.ms) {
            longest = {ms, name + " event " + std::to_string(type)};
        }
        return handled;
    }

    Longest longest;

private:
    int depth_ = 0;
};

struct Action {
    std::string name;
    std::function<void()> start;    // called from the event loop
    std::function<bool()> finished; // the action's result is on show
};

} // namespace
} // namespace kelpforge::bench

int main(int argc, char** argv) {
    using namespace kelpforge;
    using namespace kelpforge::bench;

    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    TimedApplication application(argc, argv);
    applyApplicationLook();
    const QStringList arguments = QApplication::arguments();
    const auto option = [&arguments](const QString& name, const QString& fallback) {
        const auto at = arguments.indexOf(name);
        return at >= 0 && at + 1 < arguments.size() ? arguments[at + 1] : fallback;
    };
    const fs::path work =
        fs::absolute(option(QStringLiteral("--work"), QStringLiteral("build/bench")).toStdString()).lexically_normal();
    const int rounds = option(QStringLiteral("--rounds"), QStringLiteral("3")).toInt();
    const bool trace = arguments.contains(QStringLiteral("--trace"));
    fs::create_directories(work);
    const fs::path library = prepareLibrary(work);
    const fs::path output = work / "window-bench-output";
    fs::remove_all(output);
    fs::create_directories(output);
    const fs::path jsonFile = output / "banks.json";

    auto dialogs = std::make_shared<BenchDialogs>(jsonFile);
    auto model = AppModel::makeDefault(dialogs);
    auto window = makeShellWindow(*model, dialogs);
    // As in the application, the settings follow every change; here into a file of the run's own.
    fs::remove(work / "window-bench.conf");
    auto* remembered = new RememberedSettings(
        std::make_unique<QSettings>(QString::fromStdString((work / "window-bench.conf").string()),
                                    QSettings::IniFormat),
        *model, window->findChild<MainWindow*>()->auditionPlayer(), *window);
    remembered->restore();
    window->resize(1280, 900);
    window->show();
    model->setExportFolder(output);

    const auto button = [&window](const char* name) {
        auto* found = window->findChild<QAbstractButton*>(QString::fromUtf8(name));
        if (!found) {
            std::fprintf(stderr, "no button %s\n", name);
            std::exit(2);
        }
        return found;
    };
    const auto banksReady = [&model] {
        return model->runState().kind() == AppModel::RunState::Kind::finished && model->canEditBanks();
    };
    std::optional<fs::file_time_type> savedAt;
    const auto jsonTime = [&jsonFile] {
        std::error_code error;
        const auto time = fs::last_write_time(jsonFile, error);
        return error ? std::optional<fs::file_time_type>() : std::optional(time);
    };

    const std::vector<Action> actions{
        {"scan",
         [&] {
             // Choosing the same folder again scans it again.
             model->setSourceFolder(library);
         },
         [&] { return model->scanState().kind() == AppModel::ScanState::Kind::ready; }},
        {"generate", [&] { button("primaryButton")->click(); }, banksReady},
        {"re-roll all", [&] { button("rerollAllButton")->click(); }, [] { return true; }},
        {"re-roll channel", [&] { button("rerollPlacementButton")->click(); }, [] { return true; }},
        {"Export JSON",
         [&] {
             savedAt = jsonTime();
             model->exportJSON();
         },
         [&] {
             const auto now = jsonTime();
             return !model->isJobRunning() && model->lastJSONPath() == jsonFile && now && now != savedAt;
         }},
    };

    Heartbeat heartbeat;
    spinUntil([] { return true; }, 1000, 300); // the window settles
    std::map<std::string, std::vector<double>> gaps;
    for (int round = 0; round < rounds; ++round) {
        for (const Action& action : actions) {
            heartbeat.reset();
            application.longest = {};
            QTimer::singleShot(0, [&action] { action.start(); });
            if (!spinUntil(action.finished, 300000)) {
                std::fprintf(stderr, "%s did not finish\n", action.name.c_str());
                return 1;
            }
            gaps[action.name].push_back(heartbeat.longestGapMs());
            if (trace) {
                std::printf("round %d, %-16s longest gap %6.1f ms; longest event %6.1f ms: %s\n", round + 1,
                            action.name.c_str(), gaps[action.name].back(), application.longest.ms,
                            application.longest.what.c_str());
            }
        }
    }
    if (const std::string* failure = model->runState().message()) {
        std::fprintf(stderr, "the last job ended with: %s\n", failure->c_str());
    }

    std::printf("\nLongest stall of the window's thread (heartbeat every %d ms), %d samples, %d cores, "
                "%d rounds\n\n",
                heartbeatMs, 6 * samplesPerRole, coreCount(), rounds);
    std::printf("%-18s %10s %10s   target\n", "action", "median ms", "worst ms");
    bool met = true;
    for (const Action& action : actions) {
        std::vector<double> values = gaps[action.name];
        std::sort(values.begin(), values.end());
        const double median = values[values.size() / 2];
        const double worst = values.back();
        met = met && worst <= targetMs;
        std::printf("%-18s %10.1f %10.1f   ≤ %.0f ms %s\n", action.name.c_str(), median, worst, targetMs,
                    worst <= targetMs ? "met" : "missed");
    }
    std::printf("\n(%d cores)\n", coreCount());
    model->cancelJob();
    model->waitForBackgroundTasks();
    return met ? 0 : 3;
}

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A PulseAudio server of a test's own, with a null sink whose monitor can be recorded, shared by
// the player's tests and the screenshot tool; and, for the tests of playing without sound, a
// server address where none answers.

#include "AppTestSupport.hpp"

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace kelpforge::testing {

inline const QString sinkName = QStringLiteral("kelpforge_test");

// A test process that is killed takes its server and recorder with it.
inline void endWithParent(QProcess& process) {
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

inline std::string tail(const Path& log) {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A PulseAudio server in its own runtime folder, with a null sink to record from. Stopped by its
// process id when the object goes.
class PulseAudioServer {
public:
    // Why the server cannot run here at all (no binary); empty when it can.
    static std::string unavailableReason() {
        for (const char* tool : {"pulseaudio", "parec", "pactl"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
                return std::string(tool) + " is not installed (scripts/bootstrap installs it)";
            }
        }
        QProcess version;
        version.start(QStringLiteral("pulseaudio"), {QStringLiteral("--version")});
        if (!version.waitForFinished(10000) || version.exitStatus() != QProcess::NormalExit ||
            version.exitCode() != 0) {
            return "pulseaudio --version does not run: " + version.readAllStandardError().toStdString();
        }
        return {};
    }

    // Starts the server and points this process's clients at it; false, with `failure()`, when it
    // does not come up within ten seconds.
    bool start() {
        std::filesystem::create_directories(runtime_);
        std::filesystem::create_directories(folder_ / "home");
        ::chmod(runtime_.c_str(), 0700);

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), qs(folder_ / "home"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), qs(runtime_));
        // Nothing of the user's desktop session: no bus to register on, no display to ask.
        for (const char* name : {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) {
            environment.remove(QString::fromLatin1(name));
        }
        server_.setProcessEnvironment(environment);
        endWithParent(server_);
        server_.setStandardOutputFile(QProcess::nullDevice());
        server_.setStandardErrorFile(qs(folder_ / "server.log"));
        // -n: no default configuration, only these modules. Anonymous clients, so neither side
        // needs a cookie under the user's home.
        server_.start(
            QStringLiteral("pulseaudio"),
            {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
             QStringLiteral("--realtime=no"), QStringLiteral("--high-priority=no"),
             QStringLiteral("--log-target=stderr"),
             QStringLiteral("--load=module-null-sink sink_name=") + sinkName,
             QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 socket=") + qs(socket())});
        if (!server_.waitForStarted(10000)) {
            failure_ = "pulseaudio did not start: " + server_.errorString().toStdString();
            return false;
        }
        qputenv("PULSE_SERVER", ("unix:" + socket().string()).c_str());
        qputenv("PULSE_COOKIE", (folder_ / "cookie").string().c_str());

        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 10000) {
            if (server_.state() != QProcess::Running) {
                failure_ = "pulseaudio exited: " + tail(folder_ / "server.log");
                return false;
            }
            if (std::filesystem::exists(socket()) && pactl({QStringLiteral("info")})) {
                return true;
            }
            QTest::qWait(50);
        }
        failure_ = "pulseaudio did not answer within 10 s: " + tail(folder_ / "server.log");
        return false;
    }

    ~PulseAudioServer() {
        if (server_.state() != QProcess::NotRunning) {
            server_.terminate(); // SIGTERM to its pid
            if (!server_.waitForFinished(5000)) {
                server_.kill();
                server_.waitForFinished(5000);
            }
        }
    }

    const std::string& failure() const { return failure_; }

    // Runs pactl against the server; its standard output when it succeeds.
    std::optional<QByteArray> pactl(const QStringList& arguments) const {
        QProcess tool;
        tool.start(QStringLiteral("pactl"), arguments);
        if (!tool.waitForFinished(5000) || tool.exitStatus() != QProcess::NormalExit ||
            tool.exitCode() != 0) {
            return std::nullopt;
        }
        return tool.readAllStandardOutput();
    }

private:
    Path socket() const { return runtime_ / "native"; }

    TemporaryFolder folder_;
    Path runtime_ = folder_ / "runtime";
    QProcess server_;
    std::string failure_;
};

// A fixture whose tests share one server: Qt connects to the sound server once, at its first
// use. Without PulseAudio the tests skip, saying why; a server that did not start fails them.
class SoundServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skipReason_ = new std::string(PulseAudioServer::unavailableReason());
        if (skipReason_->empty()) {
            server_ = new PulseAudioServer;
            server_->start();
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete skipReason_;
        skipReason_ = nullptr;
    }

    // A fixture's own SetUp calls this first and returns when the test is skipped or failed.
    void SetUp() override {
        if (!skipReason_->empty()) {
            GTEST_SKIP() << "no PulseAudio to test with: " << *skipReason_;
        }
        ASSERT_TRUE(server_->failure().empty()) << server_->failure();
    }
    bool cannotRun() const { return IsSkipped() || HasFatalFailure(); }

    static const PulseAudioServer& server() { return *server_; }

private:
    inline static PulseAudioServer* server_ = nullptr;
    inline static std::string* skipReason_ = nullptr;
};

// Points libpulse at a server address where nothing listens; it starts no server of its own for
// one. Made at namespace scope with ::testing::AddGlobalTestEnvironment, so that it is set before
// the main makes the application.
class NoSoundServer final : public ::testing::Environment {
public:
    NoSoundServer() { qputenv("PULSE_SERVER", ("unix:" + (nowhere_ / "no-server").string()).c_str()); }

private:
    TemporaryFolder nowhere_;
};

} // namespace kelpforge::testing

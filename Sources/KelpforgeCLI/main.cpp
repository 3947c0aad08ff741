// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCLI/Commands.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

void addStopSignals(sigset_t& signals) {
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
}

// Run before any library's constructor, while no other thread exists: a signal that comes while
// the program starts then waits for the canceller instead of ending the process without a word.
// Only the dynamic loader comes before it.
void blockStopSignals(int, char**, char**) {
    sigset_t signals;
    addStopSignals(signals);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const blockStopSignalsFirst)(int, char**,
                                                                                  char**) = blockStopSignals;

// Turns SIGINT and SIGTERM into a stop request. The signals are blocked in every thread and
// taken by one waiting thread, so the request is made outside a signal handler.
class SignalCanceller {
public:
    SignalCanceller() {
        addStopSignals(signals_);
        // Blocked already, before any other thread existed, so all of them inherit the mask.
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        // One that came while the program started stops the command before it begins.
        const timespec now{0, 0};
        if (const int pending = sigtimedwait(&signals_, nullptr, &now); pending > 0) {
            signal_ = pending;
            source_.request_stop();
        }
        waiter_ = std::jthread([this](std::stop_token finished) {
            const timespec tick{0, 50'000'000};
            while (!finished.stop_requested()) {
                const int received = sigtimedwait(&signals_, nullptr, &tick);
                if (received <= 0) {
                    continue;
                }
                // A second signal means the user will not wait for the next file.
                if (signal_.exchange(received) != 0) {
                    std::_Exit(128 + received);
                }
                source_.request_stop();
            }
        });
    }
    ~SignalCanceller() { waiter_.request_stop(); }
    SignalCanceller(const SignalCanceller&) = delete;
    SignalCanceller& operator=(const SignalCanceller&) = delete;

    std::stop_token token() const { return source_.get_token(); }
    // The signal that asked for the stop; 0 when none came.
    int signal() const { return signal_.load(); }

private:
    sigset_t signals_{};
    std::stop_source source_;
    std::atomic<int> signal_ = 0;
    std::jthread waiter_;
};

} // namespace

int main(int argc, char** argv) {
    SignalCanceller canceller;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    kelpforge::cli::Environment environment;
    environment.progressBar = isatty(STDERR_FILENO) == 1;
    environment.cancel = canceller.token();
    const int status = kelpforge::cli::runCLI(arguments, std::cout, std::cerr, environment);
    // 128 + the signal, as a shell reports a process the signal ended.
    if (status == kelpforge::cli::exitCancelled && canceller.signal() != 0) {
        return 128 + canceller.signal();
    }
    return status;
}

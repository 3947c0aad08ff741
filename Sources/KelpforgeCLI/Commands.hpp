// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <iosfwd>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

// The command logic of kelpforge-cli, kept apart from main() so tests can drive it in-process.
namespace kelpforge::platform {
class FileManager;
}

namespace kelpforge::cli {

inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;
// As a shell reports a run ended by SIGINT; main() answers SIGTERM with 143.
inline constexpr int exitCancelled = 130;

struct Environment {
    // Draw a progress bar on `err` while banks are written; main() sets it when
    // standard error is a terminal, so logs and pipes get no carriage returns.
    bool progressBar = false;
    // Stops the running command at its next file; main() requests it on SIGINT and SIGTERM. Once
    // an export has begun to replace the previous one it finishes, after a line saying so.
    std::stop_token cancel;
    // The file manager the commands run on; the process-wide one when none (tests give others).
    std::shared_ptr<const platform::FileManager> fileManager = nullptr;
};

// Runs one command line, `arguments` without the program name. Results go to
// `out`; failures, usage errors and progress to `err`. Returns the exit status:
// 0 success, 1 a failed operation, 2 a usage error (nothing is then touched),
// `exitCancelled` after printing "Cancelled." when `environment.cancel` stopped it.
int runCLI(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
           Environment environment = {});

} // namespace kelpforge::cli

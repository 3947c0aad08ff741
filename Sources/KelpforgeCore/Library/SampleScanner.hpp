// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Audio/AudioProber.hpp"
#include "KelpforgeCore/Cancellation.hpp"
#include "KelpforgeCore/Models.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelpforge::platform {
class FileManager;
}

namespace kelpforge {

class SoundClassifier;

struct ScanOptions {
    // Drums mode: also sort the files the names leave unclassified by their sound. Files that a
    // name or folder sorted are never moved.
    bool bySound = false;
    // Threads of the sound pass; 0 uses every core. Results do not depend on it.
    unsigned soundWorkers = 0;
    // The built-in model when none.
    const SoundClassifier* classifier = nullptr;
    // Threads that open and probe the files while the walk goes on; 0 uses every core. The
    // report, and the error when the scan fails, do not depend on it.
    unsigned workers = 0;
};

// Walks a source folder and sorts its usable samples into role buckets.
class SampleScanner {
public:
    SampleScanner(std::shared_ptr<const AudioProber> prober, AudioCompatibilityEvaluator evaluator,
                  std::shared_ptr<const platform::FileManager> fileManager);

    // Throws Error("Unable to read <path>.") when the folder cannot be walked,
    // and CancelledError between two files once `cancel` asks for it.
    ScanReport scan(const std::filesystem::path& sourceFolder, GenerationMode mode,
                    const CancelToken& cancel = {}) const;
    // The same with a second pass when `options.bySound` is set: every unclassified file the
    // prober can read is classified by its sound on all cores, and goes into the bucket of
    // its role, at its place in the walk, when the classifier is confident. The pass stops
    // with CancelledError too.
    ScanReport scan(const std::filesystem::path& sourceFolder, GenerationMode mode,
                    const ScanOptions& options, const CancelToken& cancel = {}) const;

    // The drum role a file or folder name points to, if any. Any bytes are accepted.
    static std::optional<ChannelRole> classifyRole(std::string_view text);

private:
    std::shared_ptr<const AudioProber> prober_;
    AudioCompatibilityEvaluator evaluator_;
    std::shared_ptr<const platform::FileManager> fileManager_;
};

} // namespace kelpforge

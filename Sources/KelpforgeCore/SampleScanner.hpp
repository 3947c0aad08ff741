#pragma once

#include "KelpforgeCore/AudioSupport.hpp"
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

// Walks a source folder and sorts its usable samples into role buckets.
class SampleScanner {
public:
    SampleScanner(std::shared_ptr<const AudioFileInspecting> inspector, AudioCompatibilityEvaluator evaluator,
                  std::shared_ptr<const platform::FileManager> fileManager);

    // Throws GenerationError::exportFailed("Unable to read <path>.") when the folder cannot be walked,
    // and CancelledError between two files once `cancel` asks for it.
    ScanReport scan(const std::filesystem::path& sourceFolder, GenerationMode mode,
                    const CancelToken& cancel = {}) const;

    // The drum role a file or folder name points to, if any. Any bytes are accepted.
    static std::optional<ChannelRole> classifyRole(std::string_view text);

private:
    std::shared_ptr<const AudioFileInspecting> inspector_;
    AudioCompatibilityEvaluator evaluator_;
    std::shared_ptr<const platform::FileManager> fileManager_;
};

} // namespace kelpforge

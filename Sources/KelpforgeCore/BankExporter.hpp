#pragma once

#include "KelpforgeCore/AudioSupport.hpp"
#include "KelpforgeCore/Models.hpp"
#include "KelpforgeCore/SquidMetadata.hpp"

#include <functional>
#include <memory>

namespace kelpforge::platform {
class FileManager;
}

namespace kelpforge {

// Writes an export folder laid out for the device: bank folders, channel folders, info files, the pool.
class BankExporter {
public:
    using ProgressCallback = std::function<void(const ProgressUpdate&)>;

    BankExporter(std::shared_ptr<const platform::FileManager> fileManager,
                 std::shared_ptr<const AudioFilePreparing> preparer, SquidWAVMetadataWriter metadataWriter);

    // Recreates exportFolder/<source name>/ALM022 and writes every bank into it, reporting
    // progress after each bank on the calling thread. Stops at the first error.
    ExportSummary exportJob(const ExportJob& job, const ProgressCallback& progress = {}) const;

    // The device file name stem for a display name: ASCII letters and digits, single hyphens.
    static std::string sanitizedFileName(std::string_view displayName);

private:
    std::shared_ptr<const platform::FileManager> fileManager_;
    std::shared_ptr<const AudioFilePreparing> preparer_;
    SquidWAVMetadataWriter metadataWriter_;
};

} // namespace kelpforge

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Internal to BankExporter: the writing of one tree, which the exporter stages, syncs and swaps.

#include "KelpforgeCore/Audio/SampleConverter.hpp"
#include "KelpforgeCore/Cancellation.hpp"
#include "KelpforgeCore/Device/BusyChunkWriter.hpp"
#include "KelpforgeCore/Export/BankExporter.hpp"
#include "KelpforgeCore/Export/ExportJob.hpp"
#include "KelpforgeCore/Models.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelpforge::platform {
class FileManager;
class ReadableFile;
} // namespace kelpforge::platform

namespace kelpforge::detail {

// The banks and the pool of an export, written into a new folder: the sources' levels measured when
// loudness is matched, every file's place planned in bank order, then the banks written on the
// workers and reported in bank order.
class TreeWriter {
public:
    // With `onlyBanks`, only those banks are written; levels are still matched across every bank.
    TreeWriter(const platform::FileManager& files, const SamplePreparer& preparer,
               const BusyChunkWriter& chunkWriter, unsigned workers, const ExportJob& job,
               std::filesystem::path tree, const std::set<std::int64_t>* onlyBanks,
               const CancelToken& cancel);

    ExportSummary write(const BankExporter::ProgressCallback& progress);

private:
    struct Placement {
        const SampleCandidate* sample = nullptr;
        std::int64_t channel = 0;
        std::filesystem::path destination;
        std::optional<std::filesystem::path> replaces; // an earlier bank file of another letter case
        std::filesystem::path poolDestination;
    };
    struct BankPlan {
        std::filesystem::path bankFolder;
        std::filesystem::path poolBankFolder;
        std::vector<Placement> placements;
        std::optional<std::int64_t> missingChannel;
        // The latest earlier recipe with the same bank number: it writes into the same folders.
        std::optional<std::size_t> sharesFoldersWith;
    };
    // A source converted once, straight into the pool file of its first placement: the other files
    // of the source are spliced from that one, their settings all that differs.
    struct Conversion {
        enum class State { making, ready, failed };
        std::filesystem::path file;
        SamplePreparationMode mode = SamplePreparationMode::converted;
        State state = State::making;
        bool madeNow = false; // by this call, so its file is that placement's pool file already
    };

    // The steps, in their order.
    void measureSounds();
    void planBanks();
    template <typename WaitFor> void writeBank(std::size_t position, const WaitFor& waitFor);
    void writePlacement(const Placement& placement, ExportSummary& counts);

    // Paths as a message shows them: inside the tree as they will stand under the root, sources
    // relative to the library.
    std::string inExport(const std::filesystem::path& path) const;
    std::string inLibrary(const std::filesystem::path& source) const;

    // One file operation each; a failure says which sample, where it was going, and on which side
    // it failed.
    void createFolder(const std::filesystem::path& folder) const;
    [[noreturn]] void couldNotBeRead(const SampleCandidate& sample, const std::string& reason) const;
    [[noreturn]] void couldNotBeWritten(const SampleCandidate& sample,
                                        const std::filesystem::path& destination,
                                        const std::string& reason) const;
    SamplePreparationMode prepared(const SampleCandidate& sample, const std::filesystem::path& destination,
                                   const std::filesystem::path& shownAs) const;
    void copiedFrom(const SampleCandidate& sample, const std::filesystem::path& from,
                    const std::filesystem::path& destination) const;
    void givenSettings(const SampleCandidate& sample, const std::filesystem::path& destination,
                       std::optional<std::int64_t> channel) const;
    void givenSettingsInPlace(const SampleCandidate& sample, const std::filesystem::path& file,
                              std::optional<std::int64_t> channel) const;
    void withSettings(const SampleCandidate& sample, const platform::ReadableFile& from,
                      const std::filesystem::path& destination, std::optional<std::int64_t> channel) const;
    void startWritingToDisk(const std::filesystem::path& file) const;
    Conversion conversionOf(const SampleCandidate& sample, const Placement& placement);
    std::unique_ptr<platform::ReadableFile> openedConversion(const SampleCandidate& sample,
                                                             const std::filesystem::path& file,
                                                             const std::filesystem::path& shownAs) const;

    const platform::FileManager& files_;
    const SamplePreparer& preparer_;
    const BusyChunkWriter& chunkWriter_;
    unsigned workers_;
    const CancelToken& cancel_;
    const ExportJob& wholeJob_;
    ExportJob subset_;
    const ExportJob& job_;
    const std::filesystem::path tree_;
    const std::filesystem::path library_;
    const std::filesystem::path poolFolder_;

    std::map<std::filesystem::path, SampleSound> sounds_;
    std::vector<BankPlan> plans_;
    std::vector<ExportSummary> written_;

    // A placement whose conversion another worker is making waits for it.
    std::mutex conversionsLock_;
    std::condition_variable conversionsChanged_;
    std::map<std::filesystem::path, Conversion> conversions_;
};

} // namespace kelpforge::detail

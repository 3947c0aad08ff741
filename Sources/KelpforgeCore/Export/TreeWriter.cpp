// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Export/TreeWriter.hpp"

#include "KelpforgeCore/Audio/LoudnessAnalysis.hpp"
#include "KelpforgeCore/Export/ExportNames.hpp"
#include "KelpforgeCore/ParallelFor.hpp"
#include "Platform/FileManager.hpp"
#include "Platform/Text.hpp"

#include <span>
#include <string_view>
#include <system_error>
#include <utility>

namespace kelpforge::detail {

namespace fs = std::filesystem;

namespace {

// Lossy ASCII: one "?" for every scalar outside ASCII, however many bytes it takes.
std::vector<std::uint8_t> asciiBytes(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    for (char32_t scalar : platform::text::scalars(text)) {
        bytes.push_back(scalar <= 0x7F ? static_cast<std::uint8_t>(scalar) : std::uint8_t{'?'});
    }
    return bytes;
}

// `stem` + `suffix` + ".wav", the stem cut short where the whole would not fit in one file name
// (a display name of up to 255 bytes gives a longer one), so no export fails on a name of its own
// making. Sanitized stems are ASCII, so a cut never splits a character.
std::string wavFileName(std::string stem, std::string_view suffix = {}) {
    const std::size_t room = longestFileName - suffix.size() - 4;
    if (stem.size() > room) {
        stem.resize(room);
        // Like every sanitized name, no hyphen at the end.
        while (stem.size() > 1 && stem.back() == '-') {
            stem.pop_back();
        }
    }
    return stem + std::string(suffix) + ".wav";
}

// The card is FAT, which ignores letter case, so a name is taken when any spelling of it is:
// `taken` holds the folded names this export has put into the folder.
fs::path nextAvailablePoolDestination(const platform::FileManager& fileManager, const SampleCandidate& sample,
                                      const fs::path& poolBankFolder, const std::set<std::string>& taken) {
    const std::string base = BankExporter::sanitizedFileName(sample.displayName);
    fs::path candidate = poolBankFolder / wavFileName(base);
    for (std::int64_t n = 2;
         taken.contains(foldedCase(candidate.filename().string())) || fileManager.exists(candidate); ++n) {
        // GCC 12 at -O2 and above sees an overlapping memcpy in "-" + std::string: a false -Wrestrict.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        candidate = poolBankFolder / wavFileName(base, "-" + zeroPadded(n, 3));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }
    return candidate;
}

// A message part that may end a sentence already.
std::string sentenceEnd(std::string text) {
    if (text.empty() || text.back() != '.') {
        text += '.';
    }
    return text;
}

// The job's recipes of those banks, in their order; nothing without banks.
ExportJob banksOf(const ExportJob& job, const std::set<std::int64_t>* onlyBanks) {
    ExportJob subset;
    if (onlyBanks) {
        subset = job;
        subset.recipes.clear();
        for (const BankRecipe& recipe : job.recipes) {
            if (onlyBanks->contains(recipe.bankIndex)) {
                subset.recipes.push_back(recipe);
            }
        }
    }
    return subset;
}

} // namespace

TreeWriter::TreeWriter(const platform::FileManager& files, const SamplePreparer& preparer,
                       const BusyChunkWriter& chunkWriter, unsigned workers, const ExportJob& job,
                       fs::path tree, const std::set<std::int64_t>* onlyBanks, const CancelToken& cancel)
    : files_(files), preparer_(preparer), chunkWriter_(chunkWriter), workers_(workers), cancel_(cancel),
      wholeJob_(job), subset_(banksOf(job, onlyBanks)), job_(onlyBanks ? subset_ : wholeJob_),
      tree_(std::move(tree)), library_(platform::standardized(job_.sourceFolder)),
      poolFolder_(tree_ / "Pool") {}

ExportSummary TreeWriter::write(const BankExporter::ProgressCallback& progress) {
    measureSounds();
    createFolder(poolFolder_);
    planBanks();
    written_.resize(plans_.size());

    const auto totalBanks = static_cast<std::int64_t>(job_.recipes.size());
    ExportSummary summary;
    orderedParallelFor(
        plans_.size(), workers_, cancel_,
        [this](std::size_t position, const auto& waitFor) { writeBank(position, waitFor); },
        [&](std::size_t position) {
            const BankRecipe& recipe = job_.recipes[position];
            summary.copiedFiles += written_[position].copiedFiles;
            summary.convertedFiles += written_[position].convertedFiles;
            summary.poolFilesWritten += written_[position].poolFilesWritten;
            if (recipe.reusedSamples) {
                ++summary.reusedBankCount;
            }
            ++summary.banksWritten;
            if (progress) {
                progress(
                    ProgressUpdate{static_cast<std::int64_t>(position) + 1, totalBanks, recipe.shortName});
            }
        });
    return summary;
}

void TreeWriter::measureSounds() {
    if (wholeJob_.soundOptions.normalization != Normalization::loudness) {
        return;
    }
    // Every distinct source is measured once, in path order, before anything is written: a level
    // only means something beside the others. Only the analyses are kept, so memory stays small.
    std::map<fs::path, const SampleCandidate*> sources;
    for (const BankRecipe& recipe : wholeJob_.recipes) {
        for (const auto& [channel, sample] : recipe.channels) {
            sources.emplace(sample.source, &sample);
        }
    }
    std::vector<SoundAnalysis> analyses;
    analyses.reserve(sources.size());
    for (const auto& [source, sample] : sources) {
        throwIfCancelled(cancel_);
        try {
            analyses.push_back(analyseSound(*sample, wholeJob_.soundOptions, cancel_));
        } catch (const SamplePreparationError& error) {
            fail("The sample " + inLibrary(source) + " could not be read: " + sentenceEnd(error.reason()));
        }
    }
    const std::vector<std::optional<double>> gains = matchedLoudnessGains(analyses);
    std::size_t index = 0;
    for (const auto& [source, sample] : sources) {
        sounds_.emplace(source, SampleSound{wholeJob_.soundOptions, gains[index++]});
    }
}

// Where every file goes is decided here, in bank order, so names do not depend on which worker
// finishes first.
void TreeWriter::planBanks() {
    plans_.resize(job_.recipes.size());
    std::map<fs::path, std::set<std::string>> takenPoolNames;
    std::map<fs::path, std::map<std::string, fs::path>> bankFiles;
    std::map<std::int64_t, std::size_t> lastWithIndex;
    for (std::size_t position = 0; position < plans_.size(); ++position) {
        const BankRecipe& recipe = job_.recipes[position];
        BankPlan& plan = plans_[position];
        if (auto earlier = lastWithIndex.find(recipe.bankIndex); earlier != lastWithIndex.end()) {
            plan.sharesFoldersWith = earlier->second;
        }
        lastWithIndex[recipe.bankIndex] = position;
        plan.bankFolder = tree_ / bankFolderName(recipe.bankIndex);
        plan.poolBankFolder = poolFolder_ / poolBankFolderName(recipe.bankIndex);
        // Folded names already placed, per folder: two recipes with one bank number write into
        // the same folders, and a later bank file replaces an earlier one whatever the letter case.
        std::set<std::string>& taken = takenPoolNames[plan.poolBankFolder];
        for (std::int64_t channel = 1; channel <= channelsPerBank; ++channel) {
            auto entry = recipe.channels.find(channel);
            if (entry == recipe.channels.end()) {
                plan.missingChannel = channel;
                break;
            }
            Placement placement;
            placement.sample = &entry->second;
            placement.channel = channel;
            const fs::path channelFolder = plan.bankFolder / std::to_string(channel);
            placement.destination =
                channelFolder / wavFileName(BankExporter::sanitizedFileName(entry->second.displayName));
            auto& placed = bankFiles[channelFolder];
            const std::string folded = foldedCase(placement.destination.filename().string());
            if (auto earlier = placed.find(folded);
                earlier != placed.end() && earlier->second != placement.destination) {
                placement.replaces = earlier->second;
            }
            placed[folded] = placement.destination;
            // The staging folder is new, so only names this export takes can be there.
            placement.poolDestination =
                nextAvailablePoolDestination(files_, entry->second, plan.poolBankFolder, taken);
            taken.insert(foldedCase(placement.poolDestination.filename().string()));
            plan.placements.push_back(std::move(placement));
        }
    }
}

template <typename WaitFor> void TreeWriter::writeBank(std::size_t position, const WaitFor& waitFor) {
    const BankPlan& plan = plans_[position];
    if (plan.sharesFoldersWith && !waitFor(*plan.sharesFoldersWith)) {
        return; // the export fails with the earlier bank's error
    }
    const BankRecipe& recipe = job_.recipes[position];
    ExportSummary& counts = written_[position];

    createFolder(plan.bankFolder);
    const auto info = asciiBytes(recipe.shortName);
    if (!info.empty()) {
        try {
            files_.writeInPlace(plan.bankFolder / "info.txt", info);
        } catch (const fs::filesystem_error& error) {
            fail("The export could not write " + inExport(plan.bankFolder / "info.txt") + ": " +
                 platform::failureReason(error.code()) + ".");
        }
    }
    createFolder(plan.poolBankFolder);

    for (const Placement& placement : plan.placements) {
        writePlacement(placement, counts);
    }
    // The disk can take the bank while the next ones are written, so the sync at the end waits less.
    for (const Placement& placement : plan.placements) {
        startWritingToDisk(placement.destination);
        startWritingToDisk(placement.poolDestination);
    }
    if (!info.empty()) {
        startWritingToDisk(plan.bankFolder / "info.txt");
    }
    if (plan.missingChannel) {
        throw Error("Missing channel " + std::to_string(*plan.missingChannel) + " for bank " +
                    std::to_string(recipe.bankIndex) + ".");
    }
}

// The bank file and the pool file of one placement, with their device settings.
void TreeWriter::writePlacement(const Placement& placement, ExportSummary& counts) {
    const auto count = [&counts](SamplePreparationMode mode) {
        if (mode == SamplePreparationMode::converted) {
            ++counts.convertedFiles;
        } else {
            ++counts.copiedFiles;
        }
    };
    throwIfCancelled(cancel_);
    createFolder(placement.destination.parent_path());
    if (placement.replaces) {
        removeQuietly(files_, *placement.replaces);
    }
    const SampleCandidate& sample = *placement.sample;
    // Sound options convert device-ready samples too, so only without them is a copy possible.
    std::unique_ptr<platform::ReadableFile> source;
    if (job_.soundOptions.isDefault()) {
        source = preparer_.copiedSource(sample);
    }
    if (source) {
        // Read once and written once per file with the settings already in place: the same
        // bytes as a copy that is then updated.
        withSettings(sample, *source, placement.destination, placement.channel);
        throwIfCancelled(cancel_);
        withSettings(sample, *source, placement.poolDestination, std::nullopt);
        counts.copiedFiles += 2;
        ++counts.poolFilesWritten;
        return;
    }
    // Only a sample that needs converting, or any sample shaped by sound options, is
    // converted whatever its bytes.
    if (!sample.compatibility.isCompatibleWav() || !job_.soundOptions.isDefault()) {
        const Conversion conversion = conversionOf(sample, placement);
        const auto kept = openedConversion(sample, conversion.file, placement.destination);
        withSettings(sample, *kept, placement.destination, placement.channel);
        if (!conversion.madeNow) {
            throwIfCancelled(cancel_);
            withSettings(sample, *kept, placement.poolDestination, std::nullopt);
        }
        count(conversion.mode);
        count(conversion.mode);
        ++counts.poolFilesWritten;
        return;
    }
    // A preparer that cannot hand out the source, or a source it would not copy as it is.
    const SamplePreparationMode mode = prepared(sample, placement.destination, placement.destination);
    count(mode);
    if (mode == SamplePreparationMode::converted) {
        // A conversion gives the same bytes every time, so the pool file is a copy of the bank
        // file's, taken before the bank file gets its channel's settings.
        throwIfCancelled(cancel_);
        copiedFrom(sample, placement.destination, placement.poolDestination);
        count(mode);
        givenSettings(sample, placement.destination, placement.channel);
    } else {
        givenSettings(sample, placement.destination, placement.channel);
        throwIfCancelled(cancel_);
        count(prepared(sample, placement.poolDestination, placement.poolDestination));
    }
    givenSettings(sample, placement.poolDestination, std::nullopt);
    ++counts.poolFilesWritten;
}

std::string TreeWriter::inExport(const fs::path& path) const {
    return shown(path.lexically_relative(tree_));
}

std::string TreeWriter::inLibrary(const fs::path& source) const {
    const fs::path file = platform::standardized(source);
    return library_.has_relative_path() && file != library_ && platform::isWithin(file, library_)
               ? shown(file.lexically_relative(library_))
               : shown(file);
}

void TreeWriter::createFolder(const fs::path& folder) const {
    try {
        files_.createDirectories(folder);
    } catch (const fs::filesystem_error& error) {
        fail("The export could not create the folder " + inExport(folder) + ": " +
             platform::failureReason(error.code()) + ".");
    }
}

void TreeWriter::couldNotBeRead(const SampleCandidate& sample, const std::string& reason) const {
    fail("The sample " + inLibrary(sample.source) + " could not be read: " + sentenceEnd(reason));
}

void TreeWriter::couldNotBeWritten(const SampleCandidate& sample, const fs::path& destination,
                                   const std::string& reason) const {
    fail("The sample " + inLibrary(sample.source) + " could not be written to " + inExport(destination) +
         ": " + sentenceEnd(reason));
}

// One sample put in place, without the device settings yet; a failure to write names `shownAs`,
// the placement the file is made for.
SamplePreparationMode TreeWriter::prepared(const SampleCandidate& sample, const fs::path& destination,
                                           const fs::path& shownAs) const {
    const auto found = sounds_.find(sample.source);
    const SampleSound sound =
        found != sounds_.end() ? found->second : SampleSound{job_.soundOptions, std::nullopt};
    SamplePreparationMode mode = SamplePreparationMode::copied;
    try {
        mode = preparer_.prepare(sample, destination, sound, cancel_);
    } catch (const SamplePreparationError& error) {
        if (error.side() == SamplePreparationError::Side::source) {
            couldNotBeRead(sample, error.reason());
        }
        couldNotBeWritten(sample, shownAs, error.reason());
    } catch (const fs::filesystem_error& error) {
        // A copy names first the path that failed, and refuses a source that is no regular file.
        if (error.path1() == sample.source) {
            couldNotBeRead(sample, error.code() == std::errc::not_supported
                                       ? "it is not a regular file"
                                       : platform::failureReason(error.code()));
        }
        couldNotBeWritten(sample, shownAs, platform::failureReason(error.code()));
    } catch (const Error& error) {
        couldNotBeWritten(sample, shownAs, error.message());
    }
    return mode;
}

// A file this export prepared, copied to a second place before either has the device settings.
void TreeWriter::copiedFrom(const SampleCandidate& sample, const fs::path& from,
                            const fs::path& destination) const {
    try {
        files_.copy(from, destination);
    } catch (const fs::filesystem_error& error) {
        couldNotBeWritten(sample, destination, platform::failureReason(error.code()));
    }
}

void TreeWriter::givenSettings(const SampleCandidate& sample, const fs::path& destination,
                               std::optional<std::int64_t> channel) const {
    try {
        chunkWriter_.apply(job_.deviceSettings, destination, channel);
    } catch (const fs::filesystem_error& error) {
        couldNotBeWritten(sample, destination, platform::failureReason(error.code()));
    } catch (const Error& error) {
        fail("The device settings could not be written into " + inExport(destination) + " (the sample " +
             inLibrary(sample.source) + "): " + sentenceEnd(error.message()));
    }
}

// The settings written into a file this export has just made, over its own bytes where the splice
// leaves every byte of it where it is and only adds or overwrites some (a fresh conversion gains its
// chunk at its end): no second file, and no blocks freed. Any other layout gets a new file.
void TreeWriter::givenSettingsInPlace(const SampleCandidate& sample, const fs::path& file,
                                      std::optional<std::int64_t> channel) const {
    bool inPlace = true;
    try {
        std::vector<SplicePiece> pieces;
        std::uint64_t length = 0;
        {
            const std::unique_ptr<platform::ReadableFile> made = files_.openForReading(file);
            length = made->size();
            pieces = BusyChunkWriter::busyChunkSplice(
                [&](std::uint64_t offset, std::span<std::uint8_t> bytes) {
                    if (made->readAt(bytes, offset) != bytes.size()) {
                        throw fs::filesystem_error("Unable to read the file", file,
                                                   std::make_error_code(std::errc::io_error));
                    }
                },
                length, job_.deviceSettings, channel);
        }
        std::uint64_t end = 0;
        for (const SplicePiece& piece : pieces) {
            inPlace = inPlace && (!piece.bytes.empty() || piece.sourceOffset == end);
            end += piece.bytes.empty() ? piece.length : piece.bytes.size();
        }
        inPlace = inPlace && end >= length;
        if (inPlace) {
            const std::unique_ptr<platform::WritableFile> updated = files_.openForUpdating(file);
            std::uint64_t offset = 0;
            for (const SplicePiece& piece : pieces) {
                if (!piece.bytes.empty()) {
                    updated->writeAt(piece.bytes, offset);
                }
                offset += piece.bytes.empty() ? piece.length : piece.bytes.size();
            }
            updated->close();
        }
    } catch (const fs::filesystem_error& error) {
        couldNotBeWritten(sample, file, platform::failureReason(error.code()));
    } catch (const Error& error) {
        fail("The device settings could not be written into " + inExport(file) + " (the sample " +
             inLibrary(sample.source) + "): " + sentenceEnd(error.message()));
    }
    if (!inPlace) {
        givenSettings(sample, file, channel);
    }
}

// An opened file (the device-ready source, or the file its conversion was made in) written as a new
// file with the device settings in place, in one pass.
void TreeWriter::withSettings(const SampleCandidate& sample, const platform::ReadableFile& from,
                              const fs::path& destination, std::optional<std::int64_t> channel) const {
    try {
        chunkWriter_.writeUpdatedCopy(job_.deviceSettings, from, destination, channel);
    } catch (const fs::filesystem_error& error) {
        if (error.path1() == sample.source) {
            couldNotBeRead(sample, platform::failureReason(error.code()));
        }
        couldNotBeWritten(sample, destination, platform::failureReason(error.code()));
    } catch (const Error& error) {
        fail("The device settings could not be written into " + inExport(destination) + " (the sample " +
             inLibrary(sample.source) + "): " + sentenceEnd(error.message()));
    }
}

void TreeWriter::startWritingToDisk(const fs::path& file) const {
    try {
        files_.startWritingToDisk(file);
    } catch (const std::exception&) {
        // Only a head start: the sync before the swap writes the file all the same.
    }
}

// Each source that needs it is converted once, into the pool file of the placement that comes to
// it first, which then gets its settings in place: a conversion gives the same bytes every time and
// a pool file has no channel, so every other file of the source is a splice of that one. The
// conversion of the sample, made now when no worker has made it.
TreeWriter::Conversion TreeWriter::conversionOf(const SampleCandidate& sample, const Placement& placement) {
    const fs::path& file = placement.poolDestination;
    {
        std::unique_lock guard(conversionsLock_);
        auto known = conversions_.find(sample.source);
        conversionsChanged_.wait(guard, [&] {
            return known == conversions_.end() || known->second.state != Conversion::State::making;
        });
        if (known != conversions_.end() && known->second.state == Conversion::State::ready) {
            return known->second;
        }
        conversions_[sample.source] = Conversion{file};
    }
    const auto settle = [&](Conversion::State state, SamplePreparationMode mode) {
        {
            const std::lock_guard guard(conversionsLock_);
            Conversion& conversion = conversions_[sample.source];
            conversion.state = state;
            conversion.mode = mode;
        }
        conversionsChanged_.notify_all();
    };
    SamplePreparationMode mode = SamplePreparationMode::converted;
    try {
        mode = prepared(sample, file, file);
        throwIfCancelled(cancel_);
        givenSettingsInPlace(sample, file, std::nullopt);
    } catch (...) {
        settle(Conversion::State::failed, mode);
        throw;
    }
    settle(Conversion::State::ready, mode);
    return Conversion{file, mode, Conversion::State::ready, true};
}

std::unique_ptr<platform::ReadableFile> TreeWriter::openedConversion(const SampleCandidate& sample,
                                                                     const fs::path& file,
                                                                     const fs::path& shownAs) const {
    std::unique_ptr<platform::ReadableFile> opened;
    try {
        opened = files_.openForReading(file);
    } catch (const fs::filesystem_error& error) {
        couldNotBeWritten(sample, shownAs, platform::failureReason(error.code()));
    }
    return opened;
}

} // namespace kelpforge::detail

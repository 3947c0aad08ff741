// SPDX-License-Identifier: GPL-3.0-or-later
#include "Floors.hpp"

#include "KelpforgeCore/Library/SoundFeatures.hpp"
#include "KelpforgeCore/ParallelFor.hpp"
#include "Platform/FileManager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <system_error>

namespace kelpforge::bench {

namespace fs = std::filesystem;

namespace {

// Does the file work of a scan or an export with plain system and library calls: reading file
// heads, placing samples, rewriting files, listing WAVs and decoding their openings. Both
// placement functions go through forEachPlacement, which makes the folders, calls them for each
// destination and returns the paths written. Such a list, or one from wavFilesByWalk, can then be
// passed to rewriteEach or decodeOpenings. Failed system calls are thrown as system_error with the
// errno value and the path.
[[noreturn]] void failSystem(const std::string& what, const fs::path& file) {
    throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

// One read may return less than was asked for, so the loop goes on with the rest: if 4,096 of
// 10,000 bytes arrive, 5,904 remain. A signal only causes a retry, and a file that ends early
// counts as a failure. A count of 0 reads nothing.
void readExactly(int fd, std::uint8_t* into, std::size_t count, const fs::path& file) {
    while (count > 0) {
        ssize_t got = ::read(fd, into, count);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            failSystem("cannot read", file);
        }
        into += got;
        count -= static_cast<std::size_t>(got);
    }
}

// The counterpart of readExactly: short writes continue from where they stopped, and a write that
// makes no progress is a failure.
void writeExactly(int fd, const std::uint8_t* from, std::size_t count, const fs::path& file) {
    while (count > 0) {
        ssize_t put = ::write(fd, from, count);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            failSystem("cannot write", file);
        }
        from += put;
        count -= static_cast<std::size_t>(put);
    }
}

struct PlacementFolders {
    fs::path bank;
    fs::path pool;
};

// The same folders an export makes: a bank folder with eight channel folders, and a pool bank folder.
PlacementFolders makeFolders(const fs::path& root, std::int64_t bankIndex) {
    char pool[32];
    // Two digits at least, for the pool folder only: bank 7 gets "Bank 7" and "Pool/Bank 07".
    std::snprintf(pool, sizeof pool, "Bank %02lld", static_cast<long long>(bankIndex));
    PlacementFolders folders{root / ("Bank " + std::to_string(bankIndex)), root / "Pool" / pool};
    fs::create_directories(folders.pool);
    for (int channel = 1; channel <= 8; ++channel) {
        // This creates the bank folder too, as the parent of the first channel folder. Folders
        // that already exist are accepted.
        fs::create_directories(folders.bank / std::to_string(channel));
    }
    return folders;
}

// Calls place one destination at a time, the bank file before the pool file, and returns 16 paths
// per recipe. Every recipe must have channels 1 to 8. convertDistinctThenCopy relies on this
// order, since it copies from files placed earlier.
template <typename Place>
std::vector<fs::path> forEachPlacement(const std::vector<BankRecipe>& recipes, const fs::path& root,
                                       Place place) {
    std::vector<fs::path> written;
    for (const BankRecipe& recipe : recipes) {
        const PlacementFolders folders = makeFolders(root, recipe.bankIndex);
        for (std::int64_t channel = 1; channel <= 8; ++channel) {
            const SampleCandidate& sample = recipe.channels.at(channel);
            const std::string name = std::to_string(channel) + ".wav";
            for (const fs::path& destination :
                 {folders.bank / std::to_string(channel) / name, folders.pool / name}) {
                place(sample, destination);
                written.push_back(destination);
            }
        }
    }
    return written;
}

} // namespace

std::int64_t readFileHeads(const fs::path& root) {
    std::int64_t files = 0;
    std::uint8_t head[64];
    platform::FileManager::system()->walk(root, {}, [&](const platform::WalkEntry& entry) {
        if (entry.kind != platform::FileKind::regularFile) {
            return;
        }
        int fd = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            failSystem("cannot open", entry.path);
        }
        // The bytes are not used. A file shorter than 64 bytes, even an empty one, still counts,
        // because only a negative result is a failure.
        ssize_t got = ::read(fd, head, sizeof head);
        ::close(fd);
        if (got < 0) {
            failSystem("cannot read", entry.path);
        }
        files += 1;
    });
    return files;
}

std::vector<fs::path> copyPlacements(const std::vector<BankRecipe>& recipes, const fs::path& root) {
    return forEachPlacement(recipes, root, [](const SampleCandidate& sample, const fs::path& destination) {
        // Throws if the destination exists, so the root must hold no earlier placements.
        fs::copy_file(sample.source, destination);
    });
}

std::vector<fs::path> convertDistinctThenCopy(const std::vector<BankRecipe>& recipes, const fs::path& root,
                                              const SamplePreparer& preparer) {
    // Maps each converted source to the first file made from it. A source that needs conversion on
    // 3 channels has 6 destinations: one conversion and five copies.
    std::map<fs::path, fs::path> converted;
    return forEachPlacement(recipes, root, [&](const SampleCandidate& sample, const fs::path& destination) {
        if (sample.compatibility.isCompatibleWav()) {
            fs::copy_file(sample.source, destination);
        } else if (auto done = converted.find(sample.source); done != converted.end()) {
            fs::copy_file(done->second, destination);
        } else {
            preparer.prepare(sample, destination);
            // Recorded after prepare has returned, so a later copy never reads an unfinished file.
            converted.emplace(sample.source, destination);
        }
    });
}

// Replaces each file with a copy of itself: read whole, written under a temporary name, then
// renamed over the original. Nothing is synced.
void rewriteEach(const std::vector<fs::path>& files) {
    // Shared by all files, so its memory is reused and grows only when a larger file comes.
    std::vector<std::uint8_t> buffer;
    for (const fs::path& file : files) {
        int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            failSystem("cannot open", file);
        }
        struct stat info {};
        if (::fstat(in, &info) != 0) {
            ::close(in);
            failSystem("cannot stat", file);
        }
        buffer.resize(static_cast<std::size_t>(info.st_size));
        readExactly(in, buffer.data(), buffer.size(), file);
        ::close(in);

        fs::path temporary = file;
        // The temporary file stays in the same folder, because rename cannot cross filesystems:
        // "1.wav" becomes ".floor-1.wav". One left by an earlier run is truncated and used again.
        temporary.replace_filename(".floor-" + file.filename().string());
        int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) {
            failSystem("cannot create", temporary);
        }
        writeExactly(out, buffer.data(), buffer.size(), temporary);
        // close can report a delayed write error, so it is checked first. If it fails, rename is
        // not called and the original stays in place.
        if (::close(out) != 0 || ::rename(temporary.c_str(), file.c_str()) != 0) {
            failSystem("cannot replace", file);
        }
    }
}

std::vector<fs::path> wavFilesByWalk(const fs::path& root) {
    std::vector<fs::path> files;
    platform::FileManager::system()->walk(root, {.skipHidden = true}, [&](const platform::WalkEntry& entry) {
        if (entry.kind == platform::FileKind::regularFile && entry.path.extension() == ".wav") {
            files.push_back(entry.path);
        }
    });
    return files;
}

std::int64_t decodeOpenings(const std::vector<fs::path>& files, unsigned workers) {
    // Atomic because the loop body may run on several workers at once.
    std::atomic<std::int64_t> decoded{0};
    parallelFor(files.size(), workers, {}, [&](std::size_t i) {
        // Files whose opening does not decode are left out of the count, so the result can be
        // lower than the number of files.
        if (SoundClip::decodeOpening(files[i])) {
            ++decoded;
        }
    });
    return decoded.load();
}

} // namespace kelpforge::bench

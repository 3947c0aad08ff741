// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Models.hpp"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelpforge::platform {
class FileManager;
}

namespace kelpforge {

// A mapping document that cannot be read; `what()` names the offending key path.
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Builds, writes and reads bank mapping documents (JSON).
class BankMappingStore {
public:
    // Uses the process-wide file manager when none is given.
    explicit BankMappingStore(std::shared_ptr<const platform::FileManager> fileManager = nullptr);

    // A document of the current version, made now.
    BankMappingDocument document(std::filesystem::path sourceFolder, GenerationMode generationMode,
                                 BankNameScheme naming, GenerationTemplate generationTemplate,
                                 std::vector<BankRecipe> recipes) const;

    // Writes the JSON text atomically and durably, at `saveTarget(file)`; a failure leaves the old
    // file whole.
    void save(const BankMappingDocument& document, const std::filesystem::path& file) const;

    // Where a save at `file` writes: `file` itself, or the file its symbolic links lead to, so the
    // link stays and its file gets the document (a dangling link: the file it names, which the save
    // makes). A folder, device, pipe or socket there, or links in a loop, are refused with a message
    // naming `file`: a save only ever replaces a regular file.
    std::filesystem::path saveTarget(const std::filesystem::path& file) const;

    // Throws DecodingError for malformed content, filesystem_error when unreadable.
    BankMappingDocument importDocument(const std::filesystem::path& file) const;

    // The exact written text, and its reader.
    static std::string encode(const BankMappingDocument& document);
    static BankMappingDocument decode(std::string_view text);

private:
    std::shared_ptr<const platform::FileManager> fileManager_;
};

} // namespace kelpforge

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/UserMessages.hpp"

#include "Platform/Text.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <string_view>
#include <system_error>

namespace kelpforge {

namespace fs = std::filesystem;

namespace {

// Turns failures and raw numbers into text a person can act on. File-system errors take the longer
// path: the failed operation is cut out of the library's what() string and reworded as the start
// of a sentence, the paths are added, and a reason with advice chosen from the error code closes
// it. Other exceptions keep their own wording. The number formatters work on integers and digit
// strings only, so no locale or float rounding enters. No state is kept between calls.
struct Explanation {
    std::string reason;
    std::string advice;
};

// The reason continues a sentence after a colon, so it starts in lower case and has no full stop;
// the advice is a full sentence of its own. New cases must keep that form, because
// describeFilesystemError adds the punctuation between them.
Explanation explain(const std::error_code& code) {
    // Linux reports file-system failures as errno values in either category.
    const bool isErrno =
        code.category() == std::generic_category() || code.category() == std::system_category();
    // A code from a foreign category may reuse an errno number with another meaning, so it is
    // mapped to 0, which matches no case and falls through to the system's own message.
    switch (isErrno ? code.value() : 0) {
    case ENOTDIR:
        return {"a file is in the way where a folder is needed",
                "Move or rename that file, or choose another folder."};
    case EISDIR:
        return {"a folder is in the way where a file is needed",
                "Move or rename that folder, or choose another place."};
    case EEXIST:
        return {"something of that name is already there", "Move or rename it, or choose another folder."};
    case ENOTEMPTY:
        return {"the folder is not empty", "Empty or remove it, or choose another folder."};
    case ENOENT:
        return {"it does not exist",
                "Check that it is still there (a drive may have been removed), then try again."};
    case EACCES:
    case EPERM:
        return {"permission was denied",
                "Choose a folder you may use, or change the permissions of this one."};
    case EROFS:
        return {"the drive is read-only", "Choose a folder on a drive that can be written to."};
    case ENOSPC:
    case EDQUOT:
        return {"the drive is full", "Free some space on it, or choose another drive."};
    case EFBIG:
        return {"the file is too large for the drive or the system's limit",
                "Choose a drive that takes larger files, or raise the limit."};
    case ENAMETOOLONG:
        return {"the path is too long", "Choose a folder with a shorter path, or shorten the names in it."};
    case ELOOP:
        return {"it leads through a loop of symbolic links", "Fix the links, or choose another folder."};
    case EIO:
        return {"the drive reported a read or write error",
                "Check the drive and its connection, then try again."};
    case EBUSY:
    case ETXTBSY:
        return {"it is in use", "Close what uses it, then try again."};
    case EMFILE:
    case ENFILE:
        return {"too many files are open", "Close other programs, then try again."};
    case EXDEV:
        return {"it lies on another drive", "Choose a folder on the same drive."};
    default:
        break;
    }
    std::string reason = platform::text::validUTF8(code.message());
    // Lowers the first letter so the message fits after a colon, but leaves it when the second
    // character sorts at or below 'Z', as in an acronym: "Invalid argument" becomes "invalid
    // argument", while "RFS specific error" stays as it is.
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && (reason.size() < 2 || reason[1] > 'Z')) {
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    }
    return {reason.empty() ? "the system gave no reason" : reason, "Check the location, then try again."};
}

// The failed operation as the start of a sentence. Our file manager's texts already read
// "Unable to …"; the C++ library's read "cannot …".
std::string operationText(std::string_view operation) {
    struct Known {
        std::string_view library;
        std::string_view sentence;
    };
    // These are matched whole and before the general "cannot " rule, because swapping only the
    // prefix would read badly once a path follows: "cannot remove all" would give "Unable to
    // remove all /x/Kit".
    static constexpr std::array known{
        Known{"cannot copy file", "Unable to copy the file"},
        Known{"cannot remove all", "Unable to remove"},
        Known{"cannot create directories", "Unable to create the folder"},
        Known{"cannot create directory", "Unable to create the folder"},
        Known{"cannot get file status", "Unable to read the properties of"},
        Known{"status", "Unable to read the properties of"},
        Known{"directory iterator cannot open directory", "Unable to open the folder"},
        Known{"recursive directory iterator cannot open directory", "Unable to open the folder"},
    };
    for (const auto& entry : known) {
        if (operation == entry.library) {
            return std::string(entry.sentence);
        }
    }
    constexpr std::string_view cannot = "cannot ";
    // Covers library texts that need no entry in the table: "cannot rename" becomes "Unable to
    // rename".
    if (operation.starts_with(cannot)) {
        return std::string("Unable to ").append(operation.substr(cannot.size()));
    }
    // Also reached when describeFilesystemError could not find where the operation ends in what().
    if (operation.empty()) {
        return "A file operation failed on";
    }
    std::string sentence(operation);
    if (sentence[0] >= 'a' && sentence[0] <= 'z') {
        sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
    }
    return sentence;
}

} // namespace

// The dynamic type decides, so a filesystem_error caught as a plain std::exception still gets the
// full sentence.
std::string userMessage(const std::exception& error) {
    if (const auto* filesystemError = dynamic_cast<const fs::filesystem_error*>(&error)) {
        return describeFilesystemError(*filesystemError);
    }
    return error.what();
}

// Traced for "filesystem error: cannot rename: Permission denied [/a] [/b]": the prefix goes, the
// text before ": Permission denied" is the operation, and the result is "Unable to rename /a to
// /b: permission was denied." followed by the advice.
std::string describeFilesystemError(const fs::filesystem_error& error) {
    // libstdc++ builds what() as "filesystem error: " + operation + ": " + reason + " [path]…".
    std::string_view text = error.what();
    constexpr std::string_view prefix = "filesystem error: ";
    if (text.starts_with(prefix)) {
        text.remove_prefix(prefix.size());
    }
    // The code's own message marks the end of the operation, which keeps an operation that
    // contains a colon whole. When it is not found, the operation is left empty instead of showing
    // the library's raw text.
    const auto end = text.find(std::string(": ").append(error.code().message()));
    const std::string operation =
        platform::text::validUTF8(text.substr(0, end == std::string_view::npos ? 0 : end));

    // Appended piece by piece: GCC 12 sees a false overlap in "literal" + std::string at -O2.
    std::string sentence = operationText(operation);
    if (!error.path1().empty()) {
        sentence.append(" ").append(platform::text::validUTF8(error.path1().string()));
    }
    if (!error.path2().empty()) {
        // Looks at the library's wording, not the reworded sentence. Copies and renames have a
        // direction, so their second path follows "to"; for other operations the two paths are
        // simply joined.
        const bool moves =
            operation.find("copy") != std::string::npos || operation.find("rename") != std::string::npos;
        sentence.append(moves ? " to " : " and ").append(platform::text::validUTF8(error.path2().string()));
    }
    const Explanation explanation = explain(error.code());
    return sentence.append(": ").append(explanation.reason).append(". ").append(explanation.advice);
}

std::string byteCountText(std::uintmax_t bytes) {
    if (bytes < 1000) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    static constexpr std::array<const char*, 6> units{"kB", "MB", "GB", "TB", "PB", "EB"};
    // Tenths of a unit, rounded half up, in integers so the text never depends on float printing.
    const auto tenthsOf = [bytes](std::uintmax_t unitBytes) {
        const std::uintmax_t tenth = unitBytes / 10;
        // Rounds by comparing the remainder, since adding half a tenth to bytes first could
        // overflow near the top of the range. For 7250 bytes in kB a tenth is 100: 72 with 50 left
        // over rounds up to 73, shown as "7.3 kB".
        return bytes / tenth + (bytes % tenth >= tenth / 2 ? 1 : 0);
    };
    std::uintmax_t unitBytes = 1000;
    std::size_t unit = 0;
    // 999.95 kB would read 1000.0 kB: the next unit says 1.0 MB.
    while (unit + 1 < units.size() && tenthsOf(unitBytes) >= 10000) {
        // unitBytes stays 1000 to the power of unit + 1. It ends at 10^18 for EB, which fits 64
        // bits, and the bound on unit stops a further step that would overflow.
        unitBytes *= 1000;
        ++unit;
    }
    const std::uintmax_t tenths = tenthsOf(unitBytes);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[unit];
}

std::string groupedCount(std::uintmax_t count) {
    const std::string digits = std::to_string(count);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits still to come are a multiple of three: in "1584" that
        // is before the 5, with three left. The test on i keeps "584" from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            grouped.push_back(',');
        }
        grouped.push_back(digits[i]);
    }
    return grouped;
}

} // namespace kelpforge

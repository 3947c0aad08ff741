// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeCore/Models.hpp"
#include "KelpforgeCore/UserMessages.hpp"
#include "Platform/FileManager.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

namespace kelpforge::testing {
namespace {

namespace fs = std::filesystem;

// Pins the exact wording shown to users for filesystem errors, byte counts and grouped counts. The
// helper here builds a filesystem error with no path, one or two, so each sentence form can be
// reached without touching the disk; one further test provokes a real error through the platform's
// file manager. Expected texts are compared whole, so a change of wording in the message functions
// has to be made here too.
fs::filesystem_error fault(const char* operation, int error, const Path& first = {},
                           const Path& second = {}) {
    const std::error_code code(error, std::generic_category());
    // The second path is looked at first, since an error with two paths also has a first one and
    // would otherwise lose its second.
    if (!second.empty()) {
        return fs::filesystem_error(operation, first, second, code);
    }
    if (!first.empty()) {
        return fs::filesystem_error(operation, first, code);
    }
    return fs::filesystem_error(operation, code);
}

TEST(UserMessagesTests, FileSystemErrorsSayWhatFailedWhereAndWhatToDo) {
    struct Case {
        fs::filesystem_error error;
        std::string expected;
    };
    // Both "Unable to ..." and the standard library's "cannot ..." openings must come out as
    // "Unable to ...". A copy joins its two paths with "to", while an operation without wording of
    // its own, such as making a symlink, joins them with "and".
    const Case cases[] = {
        {fault("Unable to create the folder", ENOTDIR, "/x/Blocked/Reef Drums"),
         "Unable to create the folder /x/Blocked/Reef Drums: a file is in the way where a folder is needed. "
         "Move or rename that file, or choose another folder."},
        {fault("cannot copy file", ENOENT, "/x/Kit/Kicks/kick 1.wav",
               "/x/Out/Kit/ALM022/Bank 1/1/kick-1.wav"),
         "Unable to copy the file /x/Kit/Kicks/kick 1.wav to /x/Out/Kit/ALM022/Bank 1/1/kick-1.wav: it does "
         "not exist. Check that it is still there (a drive may have been removed), then try again."},
        {fault("cannot remove all", EBUSY, "/x/Out/Kit/ALM022"),
         "Unable to remove /x/Out/Kit/ALM022: it is in use. Close what uses it, then try again."},
        {fault("Unable to write the file", ENOSPC, "/x/Out/a.wav"),
         "Unable to write the file /x/Out/a.wav: the drive is full. Free some space on it, or choose another "
         "drive."},
        {fault("cannot make symlink", EROFS, "/x/a", "/x/b"),
         "Unable to make symlink /x/a and /x/b: the drive is read-only. Choose a folder on a drive that can "
         "be "
         "written to."},
        // A reason without words of our own keeps the system's, in the sentence's case.
        {fault("", ENOEXEC),
         "A file operation failed on: exec format error. Check the location, then try again."},
    };
    // The general entry point must recognise a filesystem error and give the same sentence as the
    // specific function.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.what());
        EXPECT_EQ(describeFilesystemError(c.error), c.expected);
        EXPECT_EQ(userMessage(c.error), c.expected);
    }
}

TEST(UserMessagesTests, ARealFaultReadsAsASentenceAndOtherErrorsKeepTheirText) {
    TemporaryFolder temporary;
    writeBytes(temporary / "Blocked" / "Kit", "in the way");
    try {
        // Kit is a regular file, so no folder can be made below it. The error may name Kit itself
        // or the ALM022 folder under it, and both are accepted below.
        platform::FileManager::system()->createDirectories(temporary / "Blocked" / "Kit" / "ALM022");
        FAIL() << "the folder was created";
    } catch (const std::exception& error) {
        const std::string message = userMessage(error);
        EXPECT_TRUE(
            message.starts_with("Unable to create the folder " + (temporary / "Blocked" / "Kit").string()) ||
            message.starts_with("Unable to create the folder " +
                                (temporary / "Blocked" / "Kit" / "ALM022").string()))
            << message;
        EXPECT_NE(message.find("a file is in the way where a folder is needed"), std::string::npos)
            << message;
        // The standard library's own text starts with "filesystem error" and puts paths in square
        // brackets; neither may leak into the sentence.
        EXPECT_EQ(message.find("filesystem error"), std::string::npos) << message;
        EXPECT_EQ(message.find('['), std::string::npos) << message;
    }

    const auto generation = GenerationError::requiredRoleMissing(ChannelRole::kick);
    EXPECT_EQ(userMessage(generation), generation.what());
}

TEST(UserMessagesTests, ByteCountsUseDecimalUnitsWithOneDecimal) {
    struct Case {
        std::uintmax_t bytes;
        const char* text;
    };
    // Values round to one decimal, and the unit is chosen after rounding: 1049 is 1.049 kB and
    // gives 1.0, 1050 gives 1.1, and 999,950 would round to 1000.0 kB, so it moves up to 1.0 MB.
    // The largest 64-bit value must still find a unit.
    const Case cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1.0 kB"},
        {1049, "1.0 kB"},
        {1050, "1.1 kB"},
        {999'949, "999.9 kB"},
        {999'950, "1.0 MB"},
        {7'300'000, "7.3 MB"},
        {502'349'999, "502.3 MB"},
        {1'584'000'000'000, "1.6 TB"},
        {std::numeric_limits<std::uintmax_t>::max(), "18.4 EB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(byteCountText(c.bytes), c.text) << c.bytes;
    }
}

TEST(UserMessagesTests, CountsGroupThousandsWithCommas) {
    // The comma first appears at four digits; 999 and 1000 stand on either side of that edge.
    EXPECT_EQ(groupedCount(0), "0");
    EXPECT_EQ(groupedCount(999), "999");
    EXPECT_EQ(groupedCount(1000), "1,000");
    EXPECT_EQ(groupedCount(1584), "1,584");
    EXPECT_EQ(groupedCount(12'345'678), "12,345,678");
}

} // namespace
} // namespace kelpforge::testing

// SPDX-License-Identifier: GPL-3.0-or-later
// What an export does with an existing ALM022 that holds more than an export wrote: a file in its
// place, a link, a mapping document spelt in another letter case.
#include "KelpforgeCore/Workflow.hpp"

#include "Platform/FileManager.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelpforge::testing {
namespace {

namespace fs = std::filesystem;

std::string folded(std::string name) {
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return name;
}

// Plays a file system that ignores letter case (FAT, exFAT) for the identity of items: a name
// reaches the item whose name differs from it in case only.
class CaseFoldingFileManager final : public platform::FileManager {
public:
    std::optional<platform::FileIdentity> identity(const fs::path& path) const override {
        fs::path real = "/";
        for (const fs::path& part : platform::standardized(path).relative_path()) {
            if (part == "." || part == ".." || FileManager::exists(real / part)) {
                real /= part;
                continue;
            }
            fs::path match = real / part;
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(real, error)) {
                if (folded(entry.path().filename().string()) == folded(part.string())) {
                    match = entry.path();
                }
            }
            real = match;
        }
        return FileManager::identity(real);
    }
};

// Two banks of device-ready loops; the reference export is the tree every export here must leave.
class ForeignContentTests : public ::testing::Test {
public:
    void SetUp() override {
        for (int i = 0; i < 8; ++i) {
            writeAudioFile(library / ("loop " + std::to_string(i) + ".wav"),
                           {.frames = 64, .frequency = 110.0 * (i + 1)});
        }
        const Workflow workflow(Services::makeDefault());
        document = workflow.makeDocument(workflow.scan(library, GenerationMode::loops), 7);
        document.recipes.resize(2);
        workflow.writeBanks(document, folder / "Reference", options);
        reference = filesBelow(folder / "Reference" / "Loops" / "ALM022");
        ASSERT_FALSE(reference.empty());
    }

    fs::path root() const { return card / "Loops" / "ALM022"; }

    // An export of other settings at `at`, as an earlier run left it.
    void earlierExport(const fs::path& at) const {
        const fs::path out = folder / "Earlier";
        Workflow(Services::makeDefault()).writeBanks(document, out, DeviceSettings());
        fs::create_directories(at.parent_path());
        fs::rename(out / "Loops" / "ALM022", at);
        fs::remove_all(out);
    }

    ExportSummary export_(ForeignContent foreign, const std::optional<fs::path>& documentFile = std::nullopt,
                          const Services& services = Services::makeDefault()) const {
        return Workflow(services).writeBanks(document, card, options, {}, {}, documentFile, {}, foreign);
    }

    TemporaryFolder folder;
    fs::path library = folder / "Loops";
    fs::path card = folder / "Card";
    // Where a link in the root's place leads, as to a folder on the card.
    fs::path target = card / "SD" / "Banks";
    BankMappingDocument document;
    DeviceSettings options{8, PlaybackRate::rate22, FilterType::lowPass, true, {2}};
    std::map<std::string, std::vector<std::uint8_t>> reference;
};

struct ForeignCase {
    std::string name;
    std::function<void(const ForeignContentTests&)> arrange;
    // The message, with {root} and {parent} for the root and the folder that holds it, {target} for
    // the folder a link in its place leads to.
    std::string message;
    std::vector<std::string> items;
    // Where the replacing export leaves its tree, relative to the card.
    fs::path replacedAt = "Loops/ALM022";
};

std::string filledIn(std::string text, const fs::path& root, const fs::path& target) {
    for (const auto& [key, value] : {std::pair{std::string("{root}"), root.string()},
                                     std::pair{std::string("{parent}"), root.parent_path().string()},
                                     std::pair{std::string("{target}"), target.string()}}) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

// Whatever is found, nothing on the card changes, not even a lock beside the root, and the message
// names what was found; replaced anyway, the root (or the folder its link leads to) holds exactly
// the export's tree.
TEST_F(ForeignContentTests, AnythingAnExportDidNotWriteStopsTheRunBeforeAnythingIsTouched) {
    const std::string holds = "ALM022 holds ";
    const std::string wouldReplace = ". The export would replace {root} whole; nothing was changed.";
    const std::vector<ForeignCase> cases{
        {"files at the top",
         [](const ForeignContentTests& test) {
             test.earlierExport(test.root());
             writeBytes(test.root() / "notes.txt", "mine");
             writeBytes(test.root() / "Backup" / "only-copy.wav", "RIFF");
         },
         holds + "2 files Kelpforge did not write: notes.txt, Backup/only-copy.wav" + wouldReplace,
         {"notes.txt", "Backup/only-copy.wav"}},
        {"files inside bank folders, a link and an empty folder",
         [](const ForeignContentTests& test) {
             test.earlierExport(test.root());
             writeBytes(test.root() / "Bank 1" / "notes.txt", "mine");
             writeBytes(test.root() / "Bank 1" / "3" / "my take.wav", "RIFF");
             fs::create_symlink(test.library / "loop 1.wav", test.root() / "Bank 1" / "4" / "linked.wav");
             fs::create_directories(test.root() / "Bank 2" / "9");
             writeBytes(test.root() / "Pool" / "Bank 01" / "take.aiff", "FORM");
             writeBytes(test.root() / "Pool" / "Bank 1" / "take.wav", "RIFF");
         },
         holds +
             "6 items Kelpforge did not write: Bank 1/notes.txt, Bank 1/3/my take.wav, Bank 1/4/linked.wav, "
             "Bank 2/9/, Pool/Bank 01/take.aiff, Pool/Bank 1/take.wav" +
             wouldReplace,
         {"Bank 1/notes.txt", "Bank 1/3/my take.wav", "Bank 1/4/linked.wav", "Bank 2/9/",
          "Pool/Bank 01/take.aiff", "Pool/Bank 1/take.wav"}},
        {"a long list, cut after ten",
         [](const ForeignContentTests& test) {
             for (char c = 'a'; c <= 'l'; ++c) {
                 writeBytes(test.root() / (std::string(1, c) + ".txt"), "mine");
             }
         },
         holds +
             "12 files Kelpforge did not write: a.txt, b.txt, c.txt, d.txt, e.txt, f.txt, g.txt, h.txt, "
             "i.txt, "
             "j.txt and 2 more" +
             wouldReplace,
         {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt", "g.txt", "h.txt", "i.txt", "j.txt", "k.txt",
          "l.txt"}},
        {"a file named ALM022",
         [](const ForeignContentTests& test) { writeBytes(test.root(), "mine"); },
         "ALM022 in {parent} is a file Kelpforge did not write; the export would replace it, so nothing was "
         "changed.",
         {}},
        {"a dangling link",
         [](const ForeignContentTests& test) {
             fs::create_directories(test.root().parent_path());
             fs::create_symlink(test.card / "gone", test.root());
         },
         "ALM022 in {parent} is a link that leads to no folder; the export would replace it, so nothing was "
         "changed.",
         {}},
        {"a link to a folder that holds a file of its own",
         [](const ForeignContentTests& test) {
             test.earlierExport(test.target);
             writeBytes(test.target / "Bank 2" / "info.txt.bak", "mine");
             fs::create_directories(test.root().parent_path());
             fs::create_symlink(test.target, test.root());
         },
         holds +
             "1 file Kelpforge did not write: Bank 2/info.txt.bak. The export would replace {target} whole; "
             "nothing was changed.",
         {"Bank 2/info.txt.bak"},
         "SD/Banks"},
    };
    for (const ForeignCase& foreign : cases) {
        SCOPED_TRACE(foreign.name);
        fs::remove_all(card);
        foreign.arrange(*this);
        const Tree before = treeBelow(card);

        try {
            export_(ForeignContent::refuse);
            ADD_FAILURE() << "the export replaced it";
        } catch (const ForeignContentError& error) {
            EXPECT_EQ(error.message(), filledIn(foreign.message, root(), target));
            EXPECT_EQ(error.items(), foreign.items);
            EXPECT_EQ(error.root(), root());
        }
        EXPECT_EQ(treeBelow(card), before);

        export_(ForeignContent::replace);
        EXPECT_EQ(filesBelow(card / foreign.replacedAt), reference);
        EXPECT_TRUE(fs::is_directory(root()));
    }
}

// An export's own tree is replaced unasked: its bank and pool folders, info files and WAVs, and
// what a killed write of edited banks left inside it. A link to a folder that holds an export is
// followed: the banks go where it leads, staged and locked beside that folder, and the link stays.
TEST_F(ForeignContentTests, AnExportsOwnTreeIsReplacedAndALinkedOneWhereTheLinkLeads) {
    earlierExport(root());
    ASSERT_TRUE(fs::exists(root() / "Bank 1" / "info.txt"));
    fs::copy(root() / "Bank 2", root() / ".replaced-Xy12ab", fs::copy_options::recursive);
    fs::copy(root() / "Pool" / "Bank 02", root() / "Pool" / ".replaced-Qr34cd", fs::copy_options::recursive);
    EXPECT_EQ(export_(ForeignContent::refuse).rootFolder, root());
    EXPECT_EQ(filesBelow(root()), reference);

    fs::remove_all(card);
    earlierExport(target);
    fs::create_directories(root().parent_path());
    fs::create_symlink(target, root());
    EXPECT_EQ(export_(ForeignContent::refuse).rootFolder, root());
    EXPECT_TRUE(fs::is_symlink(root()));
    EXPECT_EQ(filesBelow(target), reference);
    EXPECT_EQ(treeBelow(root().parent_path()).size(), 1U) << "something was left beside the link";
    EXPECT_EQ(BankExporter::lockFile(root()), target.parent_path() / ".ALM022.lock");
}

// A mapping document kept inside the export root is never replaced with it, also when its path
// spells the folder in another letter case on a file system that ignores case; asked to replace
// foreign items, the export still refuses to take the document with them, or a sample of its own.
TEST_F(ForeignContentTests, ADocumentInsideTheRootInAnotherLetterCaseStopsTheExport) {
    earlierExport(root());
    writeBytes(root() / "banks.json", "{}");
    const Tree before = treeBelow(card);
    const fs::path spelt = card / "Loops" / "alm022" / "banks.json";
    ASSERT_FALSE(fs::exists(spelt)) << "this file system ignores case itself";
    const std::string message =
        "The mapping document banks.json is stored inside " + root().string() +
        ", the folder this export replaces; move it out of that folder and export again.";
    for (const ForeignContent foreign : {ForeignContent::refuse, ForeignContent::replace}) {
        try {
            export_(foreign, spelt, Services::makeDefault(std::make_shared<CaseFoldingFileManager>()));
            ADD_FAILURE() << "the export replaced the document";
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), message);
        }
        EXPECT_EQ(treeBelow(card), before);
    }

    // So is a sample drawn from inside the root, spelt so.
    const auto inBank = filesBelow(root() / "Bank 1" / "1");
    ASSERT_EQ(inBank.size(), 1U);
    document.recipes[1].channels.at(3).source =
        card / "Loops" / "alm022" / "Bank 1" / "1" / inBank.begin()->first;
    try {
        export_(ForeignContent::replace, std::nullopt,
                Services::makeDefault(std::make_shared<CaseFoldingFileManager>()));
        ADD_FAILURE() << "the export replaced its own sample";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(),
                  "The samples of this export are inside the folder it would replace: " + root().string() +
                      ".");
    }
    EXPECT_EQ(treeBelow(card), before);
}

} // namespace
} // namespace kelpforge::testing

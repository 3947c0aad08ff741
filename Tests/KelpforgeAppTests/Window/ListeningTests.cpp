// SPDX-License-Identifier: GPL-3.0-or-later
// Previews in the window, heard through a PulseAudio server of the test's own: what stops them,
// what the BANKS card plays, and where a sample that cannot be played is reported.

#include "AppTestSupport.hpp"
#include "PulseAudioServer.hpp"

#include "KelpforgeApp/Audition/AuditionPlayer.hpp"
#include "KelpforgeApp/Window/BanksCard.hpp"
#include "KelpforgeApp/Window/KelpforgeApp.hpp"
#include "KelpforgeApp/Window/MainWindow.hpp"
#include "KelpforgeApp/Window/ReefTheme.hpp"
#include "KelpforgeApp/Window/SampleAuditionLists.hpp"
#include "KelpforgeCore/Audio/PreparedAudio.hpp"
#include "KelpforgeCore/Cancellation.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelpforge::testing {
namespace {

using RunKind = AppModel::RunState::Kind;

// Two kicks long enough to be stopped while they play; every other role short.
void writeKit(const Path& root) {
    for (const char* name : {"long1", "long2"}) {
        writeAudioFile(root / "Kick" / (std::string(name) + ".wav"),
                       AudioFixture{SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 44100 * 5 / 2, 220, 0.1});
    }
    for (const auto& [folder, count] : std::vector<std::pair<std::string, int>>{
             {"Clap", 2}, {"Closed Hat", 2}, {"Open Hat", 2}, {"Snare", 2}, {"Percussion", 4}}) {
        for (int i = 1; i <= count; ++i) {
            writeSample(root / folder / (folder + " " + std::to_string(i) + ".wav"));
        }
    }
}

class ListeningTests : public SoundServerTest {
protected:
    void SetUp() override {
        SoundServerTest::SetUp();
        if (cannotRun()) {
            return;
        }
        writeKit(kit);
        window->resize(1100, 900);
        window->show();
        content = window->findChild<MainWindow*>();
        card = window->findChild<BanksCard*>(QStringLiteral("banksCard"));
        lists = window->findChild<SampleAuditionLists*>(QStringLiteral("auditionLists"));
        ASSERT_TRUE(content && card && lists);
        ASSERT_TRUE(player().checkOutput()) << "the player finds no output on the test's server";
        model.setExportFolder(temporary / "Out");
    }

    AuditionPlayer& player() const { return content->auditionPlayer(); }

    void scan(const Path& folder) {
        model.setSourceFolder(folder);
        ASSERT_TRUE(
            waitUntil([this] { return model.scanState().kind() == AppModel::ScanState::Kind::ready; }));
        QCoreApplication::processEvents();
    }

    void generate() {
        scan(kit);
        button("primaryButton")->click();
        ASSERT_TRUE(waitUntil([this] { return !model.isJobRunning(); }));
        ASSERT_EQ(model.runState().kind(), RunKind::finished);
        QCoreApplication::processEvents();
    }

    QListView* kicks() const { return lists->findChild<QListView*>(QStringLiteral("auditionList_kick")); }

    // Clicks a row of a sample list.
    static void clickRow(QListView* list, int row) {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualRect(list->model()->index(row, 0)).center());
    }

    // Clicks the first kick and waits until the player is at it for the lists.
    void playFirstKick() {
        QListView* list = kicks();
        ASSERT_NE(list, nullptr);
        clickRow(list, 0);
        ASSERT_TRUE(player().isActive());
        EXPECT_EQ(player().requester(), lists);
        ASSERT_TRUE(waitUntil([this] { return player().isSounding(); }, 10000));
    }

    void click(const Placement& placement) const {
        card->select(placement);
        QTest::mouseClick(card->grid(), Qt::LeftButton, {}, card->cellRect(placement).center());
    }

    QAbstractButton* button(const char* name) const {
        auto* found = window->findChild<QAbstractButton*>(QString::fromUtf8(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QLabel* label(const char* name) const { return window->findChild<QLabel*>(QString::fromUtf8(name)); }

    const SampleCandidate* sampleOf(const Placement& placement) const {
        for (const auto& recipe : model.currentDocument()->recipes) {
            if (recipe.bankIndex == placement.bank) {
                return &recipe.channels.at(placement.channel);
            }
        }
        return nullptr;
    }

    Path exportedFolder(const Placement& placement) const {
        return model.runState().completedExport()->summary.rootFolder /
               ("Bank " + std::to_string(placement.bank)) / std::to_string(placement.channel);
    }

    TemporaryFolder temporary;
    const Path kit = temporary / "Kit";
    ModelHarness harness;
    AppModel& model = *harness.model;
    FakeDialogs& dialogs = *harness.dialogs;
    std::unique_ptr<QMainWindow> window = makeShellWindow(model, harness.dialogs);
    MainWindow* content = nullptr;
    BanksCard* card = nullptr;
    SampleAuditionLists* lists = nullptr;
};

TEST_F(ListeningTests, EveryWayToStopASamplePreviewStopsIt) {
    const Path other = temporary / "Other";
    writeKit(other);
    struct Case {
        const char* what;
        std::function<void()> stop;
    };
    const std::vector<Case> cases{
        {"STOP", [&] { button("auditionStopButton")->click(); }},
        {"Esc", [&] { QTest::keyClick(kicks(), Qt::Key_Escape); }},
        {"Esc on the page", [&] { QTest::keyClick(content, Qt::Key_Escape); }},
        {"Space on the playing row",
         [&] {
             kicks()->setFocus();
             QTest::keyClick(kicks(), Qt::Key_Space);
         }},
        {"CLEAR", [&] { button("clearSourceButton")->click(); }},
        {"another source",
         [&] {
             dialogs.folderAnswers.push_back(other);
             button("chooseSourceButton")->click();
         }},
        {"another mode", [&] { button("modeSegment_loops")->click(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model.setGenerationMode(GenerationMode::drums);
        scan(kit);
        playFirstKick();
        EXPECT_TRUE(button("auditionStopButton")->isEnabled());
        c.stop();
        QCoreApplication::processEvents();
        EXPECT_FALSE(player().isActive());
        EXPECT_FALSE(player().isSounding());
        EXPECT_FALSE(button("auditionStopButton")->isEnabled());
    }

    // Space on a row that is not playing plays it instead.
    model.setGenerationMode(GenerationMode::drums);
    scan(kit);
    playFirstKick();
    kicks()->setFocus();
    kicks()->setCurrentIndex(kicks()->model()->index(1, 0));
    QTest::keyClick(kicks(), Qt::Key_Space);
    ASSERT_TRUE(player().isActive());
    EXPECT_EQ(player().current()->displayName, "long2");
    player().stop();
}

TEST_F(ListeningTests, TheBanksCardPlaysWhatTheExportHoldsAndStopsWhenThatChanges) {
    generate();
    const Placement kick{3, 1};
    click(kick);
    ASSERT_TRUE(player().isActive());
    EXPECT_EQ(player().requester(), card);
    // The export's own file, played as it is.
    EXPECT_EQ(player().current()->source.parent_path(), exportedFolder(kick));
    EXPECT_EQ(player().currentSound(), SampleSound{});
    EXPECT_FALSE(label("banksSettingsLabel")->isVisible());

    // Other SOUND settings shown: the export is what the card still plays, and the card says so.
    model.setSoundOptions({MonoSource::sum, true, 0, Normalization::peak});
    EXPECT_TRUE(label("banksSettingsLabel")->isVisible());
    EXPECT_TRUE(label("banksSettingsLabel")->text().contains(QStringLiteral("SOUND")));
    EXPECT_FALSE(label("banksSettingsLabel")->text().contains(QStringLiteral("METADATA")));
    click(kick);
    EXPECT_EQ(player().current()->source.parent_path(), exportedFolder(kick));
    EXPECT_EQ(player().currentSound(), SampleSound{});
    model.setMetadataBits(8);
    EXPECT_TRUE(label("banksSettingsLabel")->text().contains(QStringLiteral("SOUND and METADATA")));

    // Space on the channel playing stops it; STOP stops PLAY BANK.
    card->grid()->setFocus();
    QTest::keyClick(card->grid(), Qt::Key_Space);
    EXPECT_FALSE(player().isActive());
    button("playBankButton")->click();
    ASSERT_TRUE(player().isActive());
    EXPECT_EQ(player().currentIndex(), 0u);
    EXPECT_TRUE(button("stopPreviewButton")->isEnabled());
    button("stopPreviewButton")->click();
    EXPECT_FALSE(player().isActive());
    EXPECT_FALSE(button("stopPreviewButton")->isEnabled());

    // A re-roll of the channel playing stops it; the new sample is not on the card yet, so it plays
    // from its source, shaped as the export was written (not as the SOUND row now says).
    click(kick);
    ASSERT_TRUE(player().isActive());
    const SampleCandidate before = *sampleOf(kick);
    ASSERT_FALSE(model.reroll(PlacementSelection::placement(kick)).empty());
    ASSERT_NE(sampleOf(kick)->source, before.source);
    QCoreApplication::processEvents();
    EXPECT_FALSE(player().isActive());
    click(kick);
    ASSERT_TRUE(player().isActive());
    EXPECT_EQ(player().current()->source, sampleOf(kick)->source);
    EXPECT_EQ(player().currentSound(), (SampleSound{SoundOptions{}, std::nullopt}));

    // The document going stops the card's play.
    dialogs.discardChangesAnswers.push_back(true);
    button("clearSourceButton")->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(player().isActive());
}

TEST_F(ListeningTests, AnExportWrittenNormalisedPlaysNormalisedAfterTheSoundRowIsTurnedOff) {
    // The kicks are a sine at -20 dBFS; written peak-normalised they reach -1 dBFS.
    model.setSoundOptions({MonoSource::sum, false, 0, Normalization::peak});
    generate();
    model.setSoundOptions({});
    const Placement kick{9, 1};
    click(kick);
    ASSERT_TRUE(player().isActive());
    const auto peakOf = [](const PreparedAudio& audio) {
        int peak = 0;
        for (const std::int16_t frame : audio.frames) {
            peak = std::max(peak, std::abs(static_cast<int>(frame)));
        }
        return peak / 32768.0;
    };
    // What the player decodes for it, decoded the same way here.
    const PreparedAudio heard = preparedAudio(*player().current(), *player().currentSound(), CancelToken{});
    EXPECT_NEAR(peakOf(heard), std::pow(10.0, -1.0 / 20), 0.01);
    const PreparedAudio source = preparedAudio(*sampleOf(kick), SampleSound{}, CancelToken{});
    EXPECT_NEAR(peakOf(source), 0.1, 0.01);
    player().stop();
}

TEST_F(ListeningTests, ASampleThatCannotBePlayedIsReportedWhereTheOutputMessageGoes) {
    generate();
    // Gone from the source and from the export: nothing is left to play.
    const Placement placement{5, 1};
    const Path source = sampleOf(placement)->source;
    std::filesystem::remove_all(exportedFolder(placement));
    std::filesystem::remove(source);
    click(placement);
    auto* banksMessage = label("banksAuditionMessageLabel");
    ASSERT_TRUE(waitUntil([&] { return banksMessage->isVisible(); }, 10000));
    EXPECT_TRUE(banksMessage->text().startsWith(QStringLiteral("Unable to open source audio file")))
        << banksMessage->text().toStdString();
    EXPECT_TRUE(banksMessage->text().contains(QString::fromStdString(source.filename().string())));
    EXPECT_EQ(banksMessage->palette().color(QPalette::WindowText), ReefTheme::danger);
    auto* listsMessage = label("auditionMessageLabel");
    EXPECT_FALSE(listsMessage->isVisible()); // it was not the lists that asked

    // The lists say it for a sample of theirs; the next play that works clears it.
    QListView* list = kicks();
    int gone = -1;
    for (int row = 0; row < list->model()->rowCount(); ++row) {
        if (list->model()->index(row, 0).data().toString().toStdString() ==
            sampleOf(placement)->displayName) {
            gone = row;
        }
    }
    ASSERT_GE(gone, 0);
    clickRow(list, gone);
    ASSERT_TRUE(waitUntil([&] { return listsMessage->isVisible(); }, 10000));
    EXPECT_TRUE(listsMessage->text().startsWith(QStringLiteral("Unable to open source audio file")));
    const int other = gone == 0 ? 1 : 0;
    clickRow(list, other);
    EXPECT_FALSE(listsMessage->isVisible());
    player().stop();
}

} // namespace
} // namespace kelpforge::testing

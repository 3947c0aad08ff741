// SPDX-License-Identifier: GPL-3.0-or-later
#include "AppTestSupport.hpp"
#include "DrumFixtures.hpp"
#include "WindowTestSupport.hpp"

#include "KelpforgeApp/Audition/AuditionPlayer.hpp"
#include "KelpforgeApp/Window/KelpforgeApp.hpp"
#include "KelpforgeApp/Window/MainWindow.hpp"
#include "KelpforgeApp/Window/MainWindowWidgets.hpp"
#include "KelpforgeApp/Window/ReefTheme.hpp"
#include "KelpforgeCore/UserMessages.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelpforge::testing {
namespace {

using RunKind = AppModel::RunState::Kind;
using ScanKind = AppModel::ScanState::Kind;
using mainwindow_detail::WrappingText;

// The text of a label or of wrapping text.
QString textOf(const QWidget* widget) {
    // The first cast needs Qt's meta-object data, the second works from the C++ type alone. A null
    // widget passes through both casts as null, so it ends at the failure below instead of being
    // dereferenced.
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        return label->text();
    }
    if (const auto* wrapping = dynamic_cast<const WrappingText*>(widget)) {
        return wrapping->text();
    }
    // This failure does not stop the test: the caller gets an empty string and carries on. The
    // message gives the widget's object name, or "no widget" for null, so a wrong type can be told
    // from a missing one.
    ADD_FAILURE() << (widget ? widget->objectName().toStdString() : "no widget") << " shows no text";
    return {};
}

// One sample per folder role: 1 kick, 2 claps, 3 closed hats, 4 open hats, 5 snares, 6 percs,
// plus an ignored folder and a file that is no audio.
void writeCountedDrumKit(const Path& root) {
    // Files are named s1.wav, s2.wav and so on in each folder, so the name of a file says nothing
    // about its role and the folder name has to decide it.
    const auto write = [&root](const std::string& folder, int count) {
        for (int i = 1; i <= count; ++i) {
            writeSample(root / folder / ("s" + std::to_string(i) + ".wav"));
        }
    };
    // The counts rise from 1 to 6 in channel order. Since no two are equal, a counter showing
    // another role's number fails, and the report test can expect i + 1 for the counter at index
    // i.
    write("Kick", 1);
    write("Clap", 2);
    write("Closed Hat", 3);
    write("Open Hat", 4);
    write("Snare", 5);
    write("Percussion", 6);
    // Crash is the one folder that lands in the ignored folders, and notes.txt the one ignored
    // file. Tests assert exactly one of each, so another entry of either sort here changes their
    // expected counts.
    write("Crash", 1);
    writeBytes(root / "notes.txt", "not audio");
}

// The object has no parent, so the caller owns it; the tests hand it to a unique_ptr. Qt's drag
// events keep a bare pointer to it, so it must outlive the events built on it. The order of the
// paths is kept, which matters because a drop takes the first folder among them.
QMimeData* urlData(const std::vector<Path>& paths) {
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const auto& path : paths) {
        urls.push_back(QUrl::fromLocalFile(qs(path)));
    }
    data->setUrls(urls);
    return data;
}

// GoogleTest builds a new fixture for each test, so each starts with its own folder, model and
// window. Tests drive the window by clicks and keys or the model directly, then read the result
// back from widgets found by object name. Anything that starts a scan or job has to be waited for
// before its outcome is checked.
class MainWindowTests : public ::testing::Test {
protected:
    void SetUp() override {
        // No logo image is passed, so the logo falls back to its text, which the logo test relies
        // on. The window also has to be shown: isVisible() is false for each child of a hidden
        // window, and the visibility checks would then mean nothing.
        view = std::make_unique<MainWindow>(model, std::nullopt);
        view->show();
    }

    // Searches all descendants for both the object name and the type, so a widget of that name but
    // another type counts as missing. A miss is recorded with the name and null is returned, as
    // EXPECT does not end the test.
    template <typename T = QWidget> T* find(const char* name) const {
        auto* widget = view->findChild<T*>(QString::fromUtf8(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // Looked up as a plain QWidget so that textOf can sort out which kind of text widget it is.
    QString text(const char* name) const { return textOf(find(name)); }
    // This is effective visibility: a widget inside a hidden row or closed section counts as not
    // shown, even if it was not hidden itself.
    bool shown(const char* name) const { return find(name)->isVisible(); }
    QAbstractButton* button(const char* name) const { return find<QAbstractButton>(name); }
    QWidget* dropZone() const { return find("dropZone"); }

    // Waits for the scan to end, not for it to succeed: a missing folder also gets through. Tests
    // that read the report assert the ready state themselves. The ASSERT leaves just this helper,
    // so a timeout is recorded but the calling test goes on.
    void scan(const Path& folder) {
        model.setSourceFolder(folder);
        ASSERT_TRUE(waitUntil([this] { return noScanRunning(model); }));
    }

    // Texts of the bottom message, each time one of its parts changed.
    struct BottomMessage {
        // The kind comes from the model and all the other fields from the widgets, so an entry
        // also shows whether the window kept step with the model.
        RunKind kind;
        bool spinner;
        bool progress;
        // Read even while the bar is hidden, so these two numbers count when progress is true. A
        // maximum of 0 together with a minimum of 0 is Qt's busy bar, which shows activity without
        // an amount.
        int value;
        int maximum;
        // Empty when the label is hidden, so text left over from an earlier message does not pass
        // for a current one.
        QString text;
        QColor colour;
        // The defaulted comparison covers each field, so a change of colour alone makes a new
        // entry, and a field added later takes part without further work.
        bool operator==(const BottomMessage&) const = default;
    };
    // Takes a snapshot of the message area as it stands now. The colour is read from the palette's
    // Text role, while the scan failure label is checked through WindowText.
    BottomMessage bottomMessage() const {
        auto* bar = find<QProgressBar>("exportProgressBar");
        auto* label = find("bottomMessageLabel");
        return {model.runState().kind(),
                shown("runSpinner"),
                bar->isVisible(),
                bar->value(),
                bar->maximum(),
                label->isVisible() ? textOf(label) : QString(),
                label->palette().color(QPalette::Text)};
    }
    // Call this before the action to be observed, as earlier messages are not caught up on. The
    // list is shared between the fixture and the lambda, so it lives as long as either. Passing
    // the view as context makes Qt drop the connection with the window, so the lambda cannot read
    // destroyed widgets. Qt runs slots in the order they were connected, which puts this one after
    // those made while the window was built.
    void recordBottomMessages() {
        auto messages = std::make_shared<std::vector<BottomMessage>>();
        recorded = messages;
        QObject::connect(&model, &AppModel::changed, view.get(), [this, messages] {
            const auto now = bottomMessage();
            // Compares with the last entry alone: repeated signals that change nothing visible are
            // dropped, while a message that comes back later is recorded again. The generation
            // test needs this to match one entry to one bank.
            if (messages->empty() || !(messages->back() == now)) {
                messages->push_back(now);
            }
        });
    }

    // Members are destroyed in reverse order, so the window goes first, then the harness with its
    // model, and the folder on disk last. Keep the declarations in this order.
    TemporaryFolder temporary;
    ModelHarness harness;
    // A shorthand for the model inside the harness, so it has to be declared after it.
    AppModel& model = *harness.model;
    std::unique_ptr<MainWindow> view;
    // Null until recordBottomMessages() is called.
    std::shared_ptr<std::vector<BottomMessage>> recorded;
};

// Pins the window's first look, before a folder is chosen or a scan started.
TEST_F(MainWindowTests, WithoutASourceFolderEverythingAsksForOne) {
    EXPECT_EQ(text("sourceTitleLabel"), QStringLiteral("DROP SOURCE FOLDER"));
    EXPECT_EQ(text("sourcePathLabel"),
              QStringLiteral("Drop a folder here from your file manager, or use CHOOSE FOLDER."));
    EXPECT_EQ(text("sourceHintLabel"),
              QStringLiteral("Drag a raw sample library with samples separated in folders by drum type.\n"
                             "The samples will be jumbled at random until 99 banks are created."));
    EXPECT_FALSE(button("clearSourceButton")->isEnabled());
    EXPECT_TRUE(button("chooseSourceButton")->isEnabled());
    EXPECT_EQ(text("channelsMessageLabel"), QStringLiteral("Choose or drop a source folder to scan."));
    EXPECT_FALSE(shown("scanningRow"));
    EXPECT_FALSE(shown("roleCountsRow"));
    EXPECT_FALSE(shown("uniformCount"));
    EXPECT_FALSE(shown("ignoredFilesSection"));
    EXPECT_EQ(text("exportCardTitle"), QStringLiteral("OUTPUT"));
    EXPECT_TRUE(shown("chooseOutputButton"));
    EXPECT_EQ(text("exportPathLabel"), QStringLiteral("Choose output folder."));
    auto* primary = button("primaryButton");
    EXPECT_EQ(primary->text(), QStringLiteral("GENERATE"));
    EXPECT_FALSE(primary->isEnabled());
    // The output folder is missing as well, but the source is what the button asks for first.
    EXPECT_EQ(primary->toolTip(), QStringLiteral("Choose or drop a source folder first."));
    EXPECT_TRUE(shown("generateReasonLabel"));
    // The reason is given twice, as a tooltip and as a line under the button, and the two must
    // agree.
    EXPECT_EQ(text("generateReasonLabel"), primary->toolTip());
    EXPECT_FALSE(shown("exportWarningLabel"));
    EXPECT_FALSE(shown("bottomMessageLabel"));
    EXPECT_FALSE(shown("resultDetailsLabel"));
    EXPECT_FALSE(shown("openFolderButton"));
    // The message area keeps its height while all its parts are hidden, so there is room for a
    // message before there is one.
    EXPECT_GE(find("bottomMessage")->height(), 22);
    EXPECT_EQ(text("modeDescriptionLabel"), MainWindow::modeDescription(GenerationMode::drums));
    EXPECT_EQ(text("titleLabel"), QStringLiteral("KELPFORGE"));
}

TEST_F(MainWindowTests, ADrumsReportShowsTheSixCountersAndTheIgnoredItems) {
    const Path kit = temporary / "Kit";
    writeCountedDrumKit(kit);
    scan(kit);
    ASSERT_EQ(model.scanState().kind(), ScanKind::ready);

    // The title is the folder's own name in capitals, Kit becoming KIT; the path below it keeps
    // its spelling.
    EXPECT_EQ(text("sourceTitleLabel"), QStringLiteral("KIT"));
    EXPECT_EQ(text("sourcePathLabel"), qs(kit));
    EXPECT_TRUE(button("clearSourceButton")->isEnabled());
    EXPECT_FALSE(shown("channelsMessageLabel"));
    EXPECT_TRUE(shown("roleCountsRow"));
    EXPECT_FALSE(shown("uniformCount"));
    // Six counters stand for eight channels because channels 6 to 8 draw on the same percussion
    // samples. The order here is the expected order on screen and also the order of the counts in
    // the kit.
    const std::vector<std::pair<const char*, const char*>> counters{{"roleCount_kick", "CH1 KICK"},
                                                                    {"roleCount_clap", "CH2 CLAP"},
                                                                    {"roleCount_closedHat", "CH3 CLOSED HAT"},
                                                                    {"roleCount_openHat", "CH4 OPEN HAT"},
                                                                    {"roleCount_snare", "CH5 SNARE"},
                                                                    {"roleCount_perc", "CH6-8 PERC"}};
    // Starting at -1 lets a first cell at x = 0 pass. After that each cell must lie strictly to
    // the right of the one before, which checks the order from left to right.
    int previousX = -1;
    for (std::size_t i = 0; i < counters.size(); ++i) {
        auto* cell = find(counters[i].first);
        EXPECT_EQ(cell->findChild<QLabel*>(QStringLiteral("countTitle"))->text(),
                  QString(counters[i].second));
        // Traced through the kit: index 0 is the kick with 1 sample, index 5 the percussion with
        // 6.
        EXPECT_EQ(cell->findChild<QLabel*>(QStringLiteral("countValue"))->text(), QString::number(i + 1));
        // At least 124 wide: the six share the card's width.
        EXPECT_GE(cell->width(), 124);
        EXPECT_EQ(cell->height(), 86);
        EXPECT_GT(cell->x(), previousX);
        previousX = cell->x();
    }

    // Both sections start closed and carry their counts.
    const ScanReport& report = *model.scanState().report();
    ASSERT_EQ(report.ignoredFolders.size(), 1u);
    ASSERT_EQ(report.ignoredFiles.size(), 1u);
    EXPECT_EQ(text("ignoredFoldersTitle"), QStringLiteral("IGNORED FOLDERS"));
    EXPECT_EQ(text("ignoredFoldersCount"), QStringLiteral("1"));
    EXPECT_EQ(text("ignoredFilesTitle"), QStringLiteral("IGNORED FILES"));
    EXPECT_EQ(text("ignoredFilesCount"), QStringLiteral("1"));
    EXPECT_FALSE(shown("ignoredFilesList"));

    // Open, a section lists path over reason.
    QTest::mouseClick(button("ignoredFilesHeader"), Qt::LeftButton);
    // Opening one section must leave the other closed; each has its own state.
    EXPECT_TRUE(view->ignoredFilesExpanded());
    EXPECT_FALSE(view->ignoredFoldersExpanded());
    auto* list = find<QListWidget>("ignoredFilesList");
    ASSERT_TRUE(list->isVisible());
    ASSERT_EQ(list->count(), 1);
    // The path is the item's text and the reason sits in the role after Qt::UserRole, so both can
    // be checked without looking at what is painted.
    EXPECT_EQ(list->item(0)->text(), QString::fromStdString(report.ignoredFiles[0].path));
    EXPECT_EQ(list->item(0)->data(Qt::UserRole + 1).toString(),
              QString::fromStdString(report.ignoredFiles[0].reason));
    // One item shows whole, with nothing to scroll.
    EXPECT_GE(list->viewport()->height(), list->sizeHintForRow(0));
    EXPECT_FALSE(shown("ignoredFilesNone"));
    EXPECT_FALSE(shown("ignoredFoldersList"));
}

TEST_F(MainWindowTests, IgnoredSectionsShowNoneStayAtMost180HighAndKeepTheirStateAcrossRescans) {
    const Path library = temporary / "Cluttered";
    // Two loops and thirty text files: no folder is ignored, which gives the NONE case, and there
    // are enough ignored files to outgrow the list's height limit.
    writeLoopLibrary(library, 2);
    for (int i = 0; i < 30; ++i) {
        writeBytes(library / ("readme" + std::to_string(i) + ".txt"), "text");
    }
    model.setGenerationMode(GenerationMode::loops);
    scan(library);

    QTest::mouseClick(button("ignoredFoldersHeader"), Qt::LeftButton);
    QTest::mouseClick(button("ignoredFilesHeader"), Qt::LeftButton);
    EXPECT_TRUE(shown("ignoredFoldersNone"));
    EXPECT_EQ(text("ignoredFoldersNone"), QStringLiteral("NONE"));
    EXPECT_EQ(text("ignoredFoldersCount"), QStringLiteral("0"));
    auto* list = find<QListWidget>("ignoredFilesList");
    EXPECT_EQ(list->count(), 30);
    // Two bounds are needed: the upper one is the limit, and the lower one shows that a list with
    // 30 rows really opens up instead of staying a sliver.
    EXPECT_LE(list->height(), 180);
    EXPECT_GT(list->height(), 100);

    // Close the folders again, rescan: each section comes back as the user left it.
    QTest::mouseClick(button("ignoredFoldersHeader"), Qt::LeftButton);
    model.scanSourceFolder();
    // Checked straight after the rescan starts. The section is hidden while the scan runs, so its
    // open state has to be kept apart from its visibility to come back afterwards.
    EXPECT_FALSE(shown("ignoredFilesSection"));
    ASSERT_TRUE(waitUntil([this] { return noScanRunning(model); }));
    EXPECT_TRUE(view->ignoredFilesExpanded());
    EXPECT_FALSE(view->ignoredFoldersExpanded());
    EXPECT_TRUE(find<QListWidget>("ignoredFilesList")->isVisible());
    EXPECT_FALSE(shown("ignoredFoldersNone"));
}

TEST_F(MainWindowTests, LoopsAndStabsReportsShowOneWideCellOfTheirOwnRole) {
    struct Case {
        GenerationMode mode;
        int samples;
        QString title;
    };
    // The case with 0 loops matters: a library without usable samples is still a finished scan and
    // shows a zero, not a failure.
    const Case cases[] = {{GenerationMode::loops, 0, QStringLiteral("LOOPS")},
                          {GenerationMode::stabs, 3, QStringLiteral("STABS")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        // Each case gets its own folder, so that the samples of one are not counted in the next.
        const Path library = temporary / ("Library" + c.title.toStdString());
        writeLoopLibrary(library, c.samples);
        writeBytes(library / "info.txt", "no audio");
        // Set before the folder, so that the scan which is waited for runs in the mode of this
        // case.
        model.setGenerationMode(c.mode);
        scan(library);
        ASSERT_EQ(model.scanState().kind(), ScanKind::ready);
        EXPECT_TRUE(shown("uniformCount"));
        EXPECT_FALSE(shown("roleCountsRow"));
        auto* cell = find("uniformCount");
        EXPECT_EQ(cell->findChild<QLabel*>(QStringLiteral("countTitle"))->text(), c.title);
        EXPECT_EQ(cell->findChild<QLabel*>(QStringLiteral("countValue"))->text(), QString::number(c.samples));
    }
}

TEST_F(MainWindowTests, SwitchingTheModeChangesDescriptionAndHintBeforeTheRescanEnds) {
    const Path kit = temporary / "Kit";
    writeCountedDrumKit(kit);
    scan(kit);
    // Set after the first scan, so that just the rescan caused by the mode switch is held. Without
    // the hold it could be over before the checks below, and the scanning row would be gone.
    harness.prober->heldFolder = kit;

    // The click changes the model at once. The texts that depend on the mode alone must follow
    // without waiting for the scan, while the counters disappear because they belonged to the old
    // mode.
    QTest::mouseClick(button("modeSegment_loops"), Qt::LeftButton);
    EXPECT_EQ(model.generationMode(), GenerationMode::loops);
    EXPECT_EQ(
        text("modeDescriptionLabel"),
        QStringLiteral("Drop in a folder of loops. It scatters everything into playable random banks and "
                       "outputs ALM022-ready sets."));
    EXPECT_EQ(text("sourceHintLabel"),
              QStringLiteral("Drag a raw loop library.\nThe samples will be jumbled at "
                             "random until 99 banks are created."));
    EXPECT_TRUE(shown("scanningRow"));
    EXPECT_EQ(text("scanningLabel"), QStringLiteral("SCANNING FILES…"));
    EXPECT_FALSE(shown("roleCountsRow"));
    EXPECT_FALSE(button("primaryButton")->isEnabled());

    // Lets the held scan go on; its end replaces the scanning row with the single counter for
    // loops.
    harness.prober->gate.open();
    ASSERT_TRUE(waitUntil([this] { return noScanRunning(model); }));
    EXPECT_FALSE(shown("scanningRow"));
    EXPECT_TRUE(shown("uniformCount"));
    EXPECT_EQ(find("uniformCount")->findChild<QLabel*>(QStringLiteral("countTitle"))->text(),
              QStringLiteral("LOOPS"));

    // The toggle follows the model too.
    model.setGenerationMode(GenerationMode::stabs);
    // Here the model was changed without a click, so the toggle is tested as a display. The rescan
    // this starts is not waited for, since the texts checked below do not depend on it.
    auto* toggle = find<ThreeWayModeToggle>("modeToggle");
    EXPECT_EQ(toggle->selection(), GenerationMode::stabs);
    EXPECT_EQ(
        text("modeDescriptionLabel"),
        QStringLiteral("Drop in a folder of one-shots. It scatters everything into playable random banks "
                       "and outputs ALM022-ready sets."));
    EXPECT_EQ(text("sourceHintLabel"),
              QStringLiteral("Drag a raw stab library.\nThe samples will be jumbled at "
                             "random until 99 banks are created."));
}

TEST_F(MainWindowTests, AFailedScanShowsItsMessageInTheChannelsCard) {
    // The folder is not created. Setting it is accepted, and the problem turns up as the outcome
    // of the scan.
    model.setSourceFolder(temporary / "Missing");
    ASSERT_TRUE(waitUntil([this] { return noScanRunning(model); }));
    ASSERT_EQ(model.scanState().kind(), ScanKind::failed);
    EXPECT_TRUE(shown("scanFailureLabel"));
    // The window must show the model's message word for word rather than one of its own.
    EXPECT_EQ(text("scanFailureLabel"), QString::fromStdString(*model.scanState().failureMessage()));
    EXPECT_EQ(find("scanFailureLabel")->palette().color(QPalette::WindowText), ReefTheme::danger);
    EXPECT_FALSE(shown("channelsMessageLabel"));
}

TEST_F(MainWindowTests, AnALM022FolderOffersApplyOnItsOwnPath) {
    // The last part of this path is what makes the window treat it as an existing bank. Its single
    // sample is why the headline further down speaks of 1 WAV.
    const Path bank = temporary / "Out" / "Kit" / "ALM022";
    writeSample(bank / "Bank001" / "1" / "kick.wav");
    // An output folder is set on purpose: applying works in place, so the path shown as the target
    // must be the bank itself and not something below this folder.
    model.setExportFolder(temporary / "Out");
    // The fake dialogs hand out queued answers, so an answer has to be queued before the click
    // that opens the chooser.
    harness.dialogs->folderAnswers.push_back(bank);
    QTest::mouseClick(button("chooseSourceButton"), Qt::LeftButton);
    ASSERT_EQ(harness.dialogs->folderTitles,
              std::vector<QString>{QStringLiteral("Choose a source sample folder")});

    EXPECT_EQ(text("sourceTitleLabel"), QStringLiteral("ALM022"));
    EXPECT_EQ(text("sourceHintLabel"),
              QStringLiteral("Set metadata below, then apply it to the selected ALM022 folder."));
    EXPECT_EQ(text("channelsMessageLabel"), QStringLiteral("Existing ALM022 folder selected."));
    EXPECT_EQ(text("exportCardTitle"), QStringLiteral("TARGET"));
    EXPECT_FALSE(shown("chooseOutputButton"));
    EXPECT_EQ(text("exportPathLabel"), qs(bank));
    auto* primary = button("primaryButton");
    EXPECT_EQ(primary->text(), QStringLiteral("APPLY"));
    EXPECT_TRUE(primary->isEnabled());
    EXPECT_TRUE(primary->toolTip().isEmpty());

    // Recording starts before the click, or the first message, the one with the spinner, could be
    // missed.
    recordBottomMessages();
    QTest::mouseClick(primary, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([this] { return jobHasOutcome(model); }));
    // At least the running message and the result. There may be others between them, which is why
    // just the front and the back are looked at.
    ASSERT_GE(recorded->size(), 2u);
    EXPECT_EQ(recorded->front().text, QStringLiteral("Applying selections.."));
    EXPECT_TRUE(recorded->front().spinner);
    EXPECT_EQ(recorded->back().text, QStringLiteral("Metadata applied to 1 WAVs"));
    EXPECT_EQ(recorded->back().colour, ReefTheme::success);
    EXPECT_EQ(text("resultDetailsLabel"), QStringLiteral("in ") + qs(bank));
    std::vector<QUrl> opened;
    // Replaces the window's way of opening links, so the test can read the address and no file
    // manager is started on the machine running it.
    view->setURLOpener([&opened](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    QTest::mouseClick(button("openFolderButton"), Qt::LeftButton);
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl::fromLocalFile(qs(bank))});

    // Without anything on disk there is nothing to apply to: disabled, and no tooltip.
    model.setSourceFolder(temporary / "Gone" / "alm022");
    EXPECT_FALSE(primary->isEnabled());
    EXPECT_TRUE(primary->toolTip().isEmpty());
}

TEST_F(MainWindowTests, DropsTakeTheFirstFolderAsACopyAndRefuseFilesOnly) {
    const Path file = temporary / "loose.wav";
    writeSample(file);
    const Path first = temporary / "First";
    const Path second = temporary / "Second";
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    // What a file manager offers; a source that honours Move would delete the originals.
    const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;

    // Files alone light nothing up and are refused.
    std::unique_ptr<QMimeData> filesOnly(urlData({file}));
    // Events are sent straight to the drop zone and handled before sendEvent returns, so the state
    // can be checked on the next line without waiting.
    QDragEnterEvent enter(QPoint(10, 10), offered, filesOnly.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(dropZone(), &enter);
    EXPECT_FALSE(enter.isAccepted());
    EXPECT_FALSE(view->isTargeted());
    // Sent although the entry was refused, so the drop handler has to turn files away by its own
    // check too.
    QDropEvent refused(QPointF(10, 10), offered, filesOnly.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(dropZone(), &refused);
    EXPECT_FALSE(refused.isAccepted());
    EXPECT_FALSE(model.sourceFolder().has_value());
    // A refused drop must not start a scan either.
    EXPECT_EQ(model.scanState().kind(), ScanKind::idle);
    EXPECT_EQ(text("sourceTitleLabel"), QStringLiteral("DROP SOURCE FOLDER"));

    // A drag holding a folder lights up and is taken as a copy, or a link when that is all.
    std::unique_ptr<QMimeData> mixed(urlData({file, first, second}));
    // Copy is taken when it is offered. With Move and Link the zone chooses Link. With Move alone
    // it has nothing it may take, so the drag is refused and the zone does not light up, which is
    // the case without a value.
    struct Case {
        Qt::DropActions offered;
        std::optional<Qt::DropAction> taken;
    };
    for (const auto& c :
         {Case{offered, Qt::CopyAction}, Case{Qt::MoveAction | Qt::LinkAction, Qt::LinkAction},
          Case{Qt::MoveAction, std::nullopt}}) {
        SCOPED_TRACE(static_cast<int>(c.offered));
        QDragEnterEvent enterMixed(QPoint(10, 10), c.offered, mixed.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(dropZone(), &enterMixed);
        EXPECT_EQ(enterMixed.isAccepted(), c.taken.has_value());
        EXPECT_EQ(view->isTargeted(), c.taken.has_value());
        if (c.taken) {
            EXPECT_EQ(enterMixed.dropAction(), *c.taken);
        }
        // Leaving puts the highlight out, so the next case starts from an unlit zone and its check
        // cannot pass on an old state.
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(dropZone(), &leave);
        EXPECT_FALSE(view->isTargeted());
    }
    // Dragging a folder over the zone and away again must not choose it; that is left to the drop.
    EXPECT_FALSE(model.sourceFolder().has_value());

    // Shift makes the platform propose a move; the zone still takes a copy. (A drop reaches the
    // widget that accepted the drag's entry.)
    QDragEnterEvent enterAgain(QPoint(10, 10), offered, mixed.get(), Qt::LeftButton, Qt::ShiftModifier);
    // The zone has accepted this entry, so the drop below arrives the way a real one would.
    QCoreApplication::sendEvent(dropZone(), &enterAgain);
    QDropEvent accepted(QPointF(10, 10), offered, mixed.get(), Qt::LeftButton, Qt::ShiftModifier);
    // Guards the premise: if Shift did not make Qt propose a move here, the check for a copy below
    // would prove nothing.
    ASSERT_EQ(accepted.proposedAction(), Qt::MoveAction);
    QCoreApplication::sendEvent(dropZone(), &accepted);
    EXPECT_TRUE(accepted.isAccepted());
    // This is the action the drag's source reads back, and after a move it may remove its files.
    // Reporting a copy is what keeps the user's library where it is.
    EXPECT_EQ(accepted.dropAction(), Qt::CopyAction);
    EXPECT_FALSE(view->isTargeted());
    // The list held a loose file, then First, then Second. The file is passed over and the first
    // folder wins, not the first entry.
    EXPECT_EQ(model.sourceFolder(), std::optional<Path>(first));
    EXPECT_EQ(text("sourceTitleLabel"), QStringLiteral("FIRST"));
    // The drop started a scan of its own, which is allowed to end before the test goes on.
    ASSERT_TRUE(waitUntil([this] { return noScanRunning(model); }));

    // A drag without file locations is not taken at all.
    QMimeData plainText;
    // Text without URLs: the zone must look for file locations and not simply accept a drag that
    // carries data.
    plainText.setText(QStringLiteral("hello"));
    QDragEnterEvent enterText(QPoint(10, 10), offered, &plainText, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(dropZone(), &enterText);
    EXPECT_FALSE(enterText.isAccepted());
    EXPECT_FALSE(view->isTargeted());
}

TEST_F(MainWindowTests, ChoosingClearingAndCancellingTheFolderChoosers) {
    const Path kit = temporary / "Kit";
    writeCountedDrumKit(kit);
    const Path out = temporary / "Out";
    std::filesystem::create_directories(out);

    harness.dialogs->folderAnswers.push_back(kit);
    QTest::mouseClick(button("chooseSourceButton"), Qt::LeftButton);
    EXPECT_EQ(model.sourceFolder(), std::optional<Path>(kit));
    ASSERT_TRUE(waitUntil([this] { return noScanRunning(model); }));

    // Cancelling the source chooser keeps the source.
    QTest::mouseClick(button("chooseSourceButton"), Qt::LeftButton);
    // No answer was queued for that second click, which the fake dialogs treat as a cancel. The
    // source stays, and so does the finished scan.
    EXPECT_EQ(model.sourceFolder(), std::optional<Path>(kit));
    EXPECT_EQ(model.scanState().kind(), ScanKind::ready);

    harness.dialogs->folderAnswers.push_back(out);
    QTest::mouseClick(button("chooseOutputButton"), Qt::LeftButton);
    EXPECT_EQ(harness.dialogs->folderTitles.back(), QStringLiteral("Choose an export destination folder"));
    EXPECT_EQ(model.exportFolder(), std::optional<Path>(out));
    // The target is put together from the chosen folder, the name of the source and a fixed last
    // part. With Out and Kit this gives a folder of the kit's own, so kits exported to the same
    // place do not mix.
    EXPECT_EQ(text("exportPathLabel"), qs(out / "Kit" / "ALM022"));
    auto* primary = button("primaryButton");
    // Source scanned, output chosen and samples for each role: the button has no reason left to
    // refuse, hence the empty tooltip.
    EXPECT_TRUE(primary->isEnabled());
    EXPECT_TRUE(primary->toolTip().isEmpty());

    // Clearing goes back to the same idle state and the same prompts as a window that has just
    // been opened.
    QTest::mouseClick(button("clearSourceButton"), Qt::LeftButton);
    EXPECT_FALSE(model.sourceFolder().has_value());
    EXPECT_EQ(model.scanState().kind(), ScanKind::idle);
    EXPECT_EQ(text("sourceTitleLabel"), QStringLiteral("DROP SOURCE FOLDER"));
    EXPECT_EQ(text("channelsMessageLabel"), QStringLiteral("Choose or drop a source folder to scan."));
    EXPECT_FALSE(button("clearSourceButton")->isEnabled());
}

TEST_F(MainWindowTests, CancellingTheOutputChooserKeepsTheFolderAndAConfirmedChoiceReplacesIt) {
    const Path kit = temporary / "Kit";
    writeCountedDrumKit(kit);
    scan(kit);
    // Neither of these two is created on disk. Choosing them is enough for the path label and for
    // GENERATE to be enabled.
    const Path first = temporary / "First";
    const Path second = temporary / "Second";
    harness.dialogs->folderAnswers.push_back(first);
    QTest::mouseClick(button("chooseOutputButton"), Qt::LeftButton);
    ASSERT_EQ(model.exportFolder(), std::optional<Path>(first));

    // An empty answer queue cancels; the chooser must still have been shown.
    QTest::mouseClick(button("chooseOutputButton"), Qt::LeftButton);
    // Two titles prove that the chooser was opened a second time. Without this check a button that
    // does nothing would pass as a cancelled choice.
    EXPECT_EQ(harness.dialogs->folderTitles.size(), 2u);
    EXPECT_EQ(model.exportFolder(), std::optional<Path>(first));
    EXPECT_EQ(text("exportPathLabel"), qs(first / "Kit" / "ALM022"));
    EXPECT_TRUE(button("primaryButton")->isEnabled());

    harness.dialogs->folderAnswers.push_back(second);
    QTest::mouseClick(button("chooseOutputButton"), Qt::LeftButton);
    EXPECT_EQ(model.exportFolder(), std::optional<Path>(second));
    EXPECT_EQ(text("exportPathLabel"), qs(second / "Kit" / "ALM022"));
    EXPECT_TRUE(button("primaryButton")->isEnabled());
}

TEST_F(MainWindowTests, ChannelButtonsKeepTheirSelectionWhileCVIsOff) {
    std::vector<ChannelToggleButton*> channels;
    for (int channel = 1; channel <= 8; ++channel) {
        const std::string name = "cvChannelButton" + std::to_string(channel);
        channels.push_back(find<ChannelToggleButton>(name.c_str()));
        EXPECT_EQ(channels.back()->text(), QStringLiteral("CH") + QString::number(channel));
        EXPECT_FALSE(channels.back()->isEnabled());
    }
    // Four columns 72 wide, 8 apart, in two rows.
    EXPECT_EQ(channels[1]->x() - channels[0]->x(), 80);
    // Index 4 is channel 5, the first of the second row: the same x as channel 1 and 36 further
    // down.
    EXPECT_EQ(channels[4]->x(), channels[0]->x());
    EXPECT_EQ(channels[4]->y() - channels[0]->y(), 36);

    auto* checkBox = find<QCheckBox>("cvEnabledCheckBox");
    EXPECT_EQ(checkBox->text(), QStringLiteral("ENABLE CV ASSIGNMENTS"));
    const QPoint box(6, checkBox->height() / 2); // on the indicator; the row is wider than the label
    QTest::mouseClick(checkBox, Qt::LeftButton, {}, box);
    ASSERT_TRUE(model.deviceSettings().cvAssignmentsEnabled);
    // The vector counts from 0 and the model from 1, so clicking indexes 1 and 4 selects channels
    // 2 and 5.
    QTest::mouseClick(channels[1], Qt::LeftButton);
    QTest::mouseClick(channels[4], Qt::LeftButton);
    EXPECT_EQ(model.deviceSettings().cvAssignedChannels, (std::set<std::int64_t>{2, 5}));
    EXPECT_TRUE(channels[1]->isSelected());

    QTest::mouseClick(checkBox, Qt::LeftButton, {}, box);
    EXPECT_FALSE(model.deviceSettings().cvAssignmentsEnabled);
    // Switching the assignments off must not empty the set. The choice stays in the model and on
    // the greyed buttons, ready for when they are switched on again.
    EXPECT_EQ(model.deviceSettings().cvAssignedChannels, (std::set<std::int64_t>{2, 5}));
    for (std::size_t i = 0; i < channels.size(); ++i) {
        EXPECT_FALSE(channels[i]->isEnabled());
        EXPECT_EQ(channels[i]->isSelected(), i == 1 || i == 4) << i;
    }
    // Qt gives no mouse clicks to a disabled button, so channel 3 must not join the set.
    QTest::mouseClick(channels[2], Qt::LeftButton);
    EXPECT_EQ(model.deviceSettings().cvAssignedChannels, (std::set<std::int64_t>{2, 5}));

    // Enabled again, a selected channel toggles off.
    QTest::mouseClick(checkBox, Qt::LeftButton, {}, box);
    QTest::mouseClick(channels[1], Qt::LeftButton);
    EXPECT_EQ(model.deviceSettings().cvAssignedChannels, (std::set<std::int64_t>{5}));
    EXPECT_FALSE(channels[1]->isSelected());
}

TEST_F(MainWindowTests, PickersListTheDeviceSettingsAndWriteTheModel) {
    const auto items = [](QComboBox* picker) {
        QStringList texts;
        for (int i = 0; i < picker->count(); ++i) {
            texts << picker->itemText(i);
        }
        return texts;
    };
    auto* bits = find<QComboBox>("bitsPicker");
    auto* rate = find<QComboBox>("ratePicker");
    auto* filter = find<QComboBox>("filterPicker");
    EXPECT_EQ(bits->accessibleName(), QStringLiteral("Bits"));
    EXPECT_EQ(rate->accessibleName(), QStringLiteral("Rate"));
    EXPECT_EQ(filter->accessibleName(), QStringLiteral("Filter"));
    QStringList oneToSixteen;
    for (int i = 1; i <= 16; ++i) {
        oneToSixteen << QString::number(i);
    }
    EXPECT_EQ(items(bits), oneToSixteen);
    // These are the short labels the user sees, in list order. The order matters below, where a
    // key press moves to the neighbouring entry.
    EXPECT_EQ(items(rate), (QStringList{"4", "6", "7", "9", "11", "14", "22", "44"}));
    EXPECT_EQ(items(filter), (QStringList{"Off", "LP", "BP", "NT", "HP"}));
    EXPECT_EQ(bits->currentText(), QStringLiteral("16"));
    EXPECT_EQ(rate->currentText(), QStringLiteral("44"));
    EXPECT_EQ(filter->currentText(), QStringLiteral("Off"));
    EXPECT_EQ(bits->width(), 88);

    // A key press moves a picker by one entry. Bits and rate start at their last entry, so they go
    // up, from 16 to 15 and from 44 to 22. The filter starts at its first, so it goes down, from
    // Off to LP.
    QTest::keyClick(bits, Qt::Key_Up);
    QTest::keyClick(rate, Qt::Key_Up);
    QTest::keyClick(filter, Qt::Key_Down);
    EXPECT_EQ(model.deviceSettings().bits, 15);
    EXPECT_EQ(model.deviceSettings().rate, PlaybackRate::rate22);
    EXPECT_EQ(model.deviceSettings().filterType, FilterType::lowPass);

    // And they show what the model holds.
    model.setMetadataBits(3);
    // The other direction: the model is changed and the pickers must follow.
    model.setMetadataFilterType(FilterType::highPass);
    EXPECT_EQ(bits->currentText(), QStringLiteral("3"));
    EXPECT_EQ(filter->currentText(), QStringLiteral("HP"));
}

TEST_F(MainWindowTests, TheSoundRowWritesTheModelShowsItAndShapesWhatIsHeardAndWritten) {
    auto* mono = find<QComboBox>("monoPicker");
    auto* fade = find<QComboBox>("fadePicker");
    auto* normalize = find<QComboBox>("normalizePicker");
    auto* trim = find<QCheckBox>("trimCheckBox");
    EXPECT_EQ(mono->currentText(), QStringLiteral("Sum"));
    EXPECT_EQ(fade->currentText(), QStringLiteral("Off"));
    EXPECT_EQ(normalize->currentText(), QStringLiteral("Off"));
    EXPECT_FALSE(trim->isChecked());

    // One step down in each picker: Sum to Left, Off to a fade of 5 ms, Off to Peak. Together with
    // the trim box, that is the set of options expected below.
    QTest::keyClick(mono, Qt::Key_Down);
    QTest::keyClick(fade, Qt::Key_Down);
    QTest::keyClick(normalize, Qt::Key_Down);
    // Clicks near the left edge, where the box itself is, instead of the middle of a widget that
    // may be wider than its label.
    QTest::mouseClick(trim, Qt::LeftButton, {}, QPoint(8, trim->height() / 2));
    const SoundOptions chosen{MonoSource::left, true, 5, Normalization::peak};
    EXPECT_EQ(model.soundOptions(), chosen);
    // The player must hold the same options, so that a preview sounds like what an export would
    // write.
    EXPECT_EQ(view->auditionPlayer().sound(), (SampleSound{chosen, std::nullopt}));

    // Each of the four values differs from the one before, so a control that failed to follow the
    // model would be noticed.
    model.setSoundOptions({MonoSource::right, false, 250, Normalization::loudness});
    EXPECT_EQ(mono->currentText(), QStringLiteral("Right"));
    EXPECT_EQ(fade->currentText(), QStringLiteral("250 ms"));
    EXPECT_EQ(normalize->currentText(), QStringLiteral("Loudness"));
    EXPECT_FALSE(trim->isChecked());

    // A generation writes with them: peak-normalised files are all converted, device-ready ones too.
    const Path library = temporary / "tide";
    writeLoopLibrary(library, 8);
    model.setGenerationMode(GenerationMode::loops);
    scan(library);
    model.setExportFolder(temporary / "Out");
    // Mono, trim and fade go back to their plain values, so normalisation is the one option left
    // that can cause the conversions counted below.
    model.setSoundOptions({MonoSource::sum, false, 0, Normalization::peak});
    QTest::mouseClick(button("primaryButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([this] { return jobHasOutcome(model); }));
    ASSERT_EQ(model.runState().kind(), RunKind::finished);
    ASSERT_NE(model.runState().completedExport(), nullptr);
    // No file may be copied as it is, since normalisation has to rewrite the samples even where
    // the format already fits.
    EXPECT_EQ(model.runState().completedExport()->summary.copiedFiles, 0);
    EXPECT_GT(model.runState().completedExport()->summary.convertedFiles, 0);
}

TEST_F(MainWindowTests, InAnALM022FolderTheSoundRowIsOffForAPPLYLeavesTheSoundAsItIs) {
    // The folder is empty. Its name alone is enough for the model to take it as an existing bank.
    const Path existing = temporary / "Old" / "ALM022";
    std::filesystem::create_directories(existing);
    const std::vector<const char*> soundControls{"monoPicker", "fadePicker", "normalizePicker",
                                                 "trimCheckBox"};
    // Checked first as a baseline, so that the disabled state later can be put down to the folder.
    for (const char* name : soundControls) {
        EXPECT_TRUE(find(name)->isEnabled()) << name;
    }
    EXPECT_FALSE(shown("soundRowNote"));
    model.setSourceFolder(existing);
    ASSERT_TRUE(model.isUpdatingExistingBank());
    for (const char* name : soundControls) {
        EXPECT_FALSE(find(name)->isEnabled()) << name;
    }
    EXPECT_TRUE(shown("soundRowNote"));
    EXPECT_TRUE(find("bitsPicker")->isEnabled()); // what APPLY does write
    // A disabled look is part of the check: the label's own colour has to turn muted along with
    // the box.
    EXPECT_EQ(find("trimCheckBox")->palette().color(QPalette::WindowText), ReefTheme::muted);

    // Leaving the existing bank must hand the controls back, and the note that explains them goes
    // away.
    model.clearSourceFolder();
    for (const char* name : soundControls) {
        EXPECT_TRUE(find(name)->isEnabled()) << name;
    }
    EXPECT_FALSE(shown("soundRowNote"));
}

TEST_F(MainWindowTests, ProgressNamesTheExportsStageAndCancelSaysWhenItIsTooLate) {
    const Path library = temporary / "tide";
    writeLoopLibrary(library, 8);
    model.setGenerationMode(GenerationMode::loops);
    scan(library);
    model.setExportFolder(temporary / "Out");
    // Holds the export inside its first step, so a job is running while the test feeds in progress
    // of its own.
    harness.preparer->hold = true;
    QTest::mouseClick(button("primaryButton"), Qt::LeftButton);
    // The checks start once the job stands at the gate. Before that, its own messages could still
    // arrive and overwrite those sent below.
    ASSERT_TRUE(waitUntil([this] { return harness.preparer->gate.reached(); }));
    auto* cancel = button("cancelButton");

    struct Case {
        ProgressUpdate update;
        QString text;
        bool determinate; // the bar counts banks; otherwise it only shows the disk at work
        bool cancellable;
        QString cancelText;
    };
    // The four stages in the order an export can meet them. While banks are written the name is
    // put in capitals and followed by the count, so bank 7 reads TIDE 07 and 7/99. The disk stage
    // has no count but can still be cancelled; the last two cannot, each with its own wording on
    // the button.
    const std::vector<Case> cases{
        {{7, 99, "Tide 07", ExportStage::writingBanks},
         QStringLiteral("WRITING TIDE 07  7/99"),
         true,
         true,
         QStringLiteral("CANCEL")},
        {{99, 99, "Tide 99", ExportStage::writingToDisk},
         QStringLiteral("Writing to disk…"),
         false,
         true,
         QStringLiteral("CANCEL")},
        {{99, 99, "Tide 99", ExportStage::puttingInPlace},
         QStringLiteral("Putting the export in place…"),
         false,
         false,
         QStringLiteral("Too late to cancel")},
        {{40, 99, "Tide 40", ExportStage::removingCancelled},
         QStringLiteral("Removing the cancelled export…"),
         false,
         false,
         QStringLiteral("CANCELLING…")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // Shown at once, so no wait is needed before reading the widgets. CANCEL is not clicked in
        // this test; its text and state follow from the stage alone.
        model.showProgress(c.update);
        const auto message = bottomMessage();
        EXPECT_EQ(message.text, c.text);
        EXPECT_TRUE(message.progress);
        // A maximum of 0 marks the busy bar, so anything else means that the bar is counting.
        EXPECT_EQ(message.maximum != 0, c.determinate);
        EXPECT_TRUE(cancel->isVisible());
        EXPECT_EQ(cancel->isEnabled(), c.cancellable);
        EXPECT_EQ(cancel->text(), c.cancelText);
    }

    // The real job goes on and ends; its own reports take over.
    harness.preparer->hold = false;
    // The hold was lifted before the gate opens, so no later step of the job can find it still set
    // and stop again.
    harness.preparer->gate.open();
    ASSERT_TRUE(waitUntil([this] { return jobHasOutcome(model); }));
    EXPECT_EQ(model.runState().kind(), RunKind::finished);
    EXPECT_FALSE(shown("cancelButton"));
    model.showProgress({1, 99, "Tide 01", ExportStage::writingBanks}); // no job: nothing to show
    EXPECT_EQ(model.runState().kind(), RunKind::finished);
}

TEST_F(MainWindowTests, AGenerationShowsPreparingThenEachWrittenBankThenTheHeadline) {
    const Path library = temporary / "tide";
    writeLoopLibrary(library, 8);
    model.setGenerationMode(GenerationMode::loops);
    scan(library);
    model.setExportFolder(temporary / "Out");
    auto* primary = button("primaryButton");
    ASSERT_TRUE(primary->isEnabled());

    // Has to come before the click, because the message expected at the front appears as soon as
    // the job starts.
    recordBottomMessages();
    QTest::mouseClick(primary, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([this] { return jobHasOutcome(model); }));
    ASSERT_EQ(model.runState().kind(), RunKind::finished);

    const auto& messages = *recorded;
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front().kind, RunKind::running);
    EXPECT_EQ(messages.front().text, QStringLiteral("PREPARING EXPORT…"));
    EXPECT_TRUE(messages.front().spinner);
    EXPECT_FALSE(messages.front().progress);
    EXPECT_EQ(messages.front().colour, ReefTheme::accent);

    // Bank names derive from the name of the source folder, so the expected names are built with
    // the same scheme instead of being written out here.
    const BankNameScheme naming(library.filename().string());
    int expectedBank = 1;
    // The banks; the stages after them follow.
    for (std::size_t i = 1; i + 1 < messages.size() && expectedBank <= 99; ++i) {
        // Entry 0 is the preparing message, so bank 1 is expected at entry 1, bank 2 at entry 2
        // and so on up to 99. The loop also stops short of the last entry, the headline. A bank
        // that was skipped, repeated or out of order makes the numbers differ from there on.
        const auto& m = messages[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(m.kind, RunKind::running);
        EXPECT_TRUE(m.progress);
        EXPECT_FALSE(m.spinner);
        EXPECT_EQ(m.value, expectedBank);
        EXPECT_EQ(m.maximum, 99);
        EXPECT_EQ(m.text, QStringLiteral("WRITING ") +
                              QString::fromStdString(naming.bankName(expectedBank)).toUpper() +
                              QStringLiteral("  ") + QString::number(expectedBank) + QStringLiteral("/99"));
        ++expectedBank;
    }
    // The counter goes up after each bank, so 100 means all 99 were seen. If the messages had run
    // out early, the loop would have ended without a complaint and this line would catch it.
    EXPECT_EQ(expectedBank, 100);
    EXPECT_LE(find("exportProgressBar")->maximumWidth(), 280);

    EXPECT_EQ(messages.back().text, QStringLiteral("Random banks created"));
    EXPECT_EQ(messages.back().colour, ReefTheme::success);
    EXPECT_FALSE(messages.back().spinner);
    EXPECT_FALSE(messages.back().progress);

    // Below the headline: banks, files, size and seed, then the root, which OPEN FOLDER shows.
    const auto& completed = *model.runState().completedExport();
    const Path root = completed.summary.rootFolder;
    // Count and size are taken from the files on disk, not from the export's summary, so the line
    // under the headline is checked against what was really written.
    const auto files = filesBelow(root);
    std::uintmax_t bytes = 0;
    for (const auto& [name, content] : files) {
        bytes += content.size();
    }
    // The seed of the first recipe stands for the whole run, and this is the number the user needs
    // to see.
    const QString seed = QString::number(completed.document.recipes.front().seed);
    EXPECT_EQ(text("resultDetailsLabel"),
              QStringLiteral("99 banks · ") + QString::fromStdString(groupedCount(files.size())) +
                  QStringLiteral(" files · ") + QString::fromStdString(byteCountText(bytes)) +
                  QStringLiteral(" · seed ") + seed + QStringLiteral("\n") + qs(root));
    // 99 banks of 17 files each make 1683.
    EXPECT_EQ(files.size(), 99u * 17u);
    std::vector<QUrl> opened;
    view->setURLOpener([&opened](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    auto* open = button("openFolderButton");
    ASSERT_TRUE(open->isVisible());
    QTest::mouseClick(open, Qt::LeftButton);
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl::fromLocalFile(qs(root))});

    // The seed can be selected and copied exactly.
    auto* details = find<WrappingText>("resultDetailsLabel");
    EXPECT_TRUE(details->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    // Emptied first, so that text left from earlier cannot make the comparison pass.
    QApplication::clipboard()->clear();
    details->selectAll();
    // Goes through the real shortcut, so it also shows that the text accepts the keyboard and not
    // just the mouse. The copy must match in full, line break and path included.
    QTest::keyClick(details, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), text("resultDetailsLabel"));
}

TEST_F(MainWindowTests, AFailedJobShowsItsMessageInDanger) {
    const Path library = temporary / "Few";
    // Three loops are too few for a generation, while the eight used in other tests are enough.
    // The number comes back in the message.
    writeLoopLibrary(library, 3);
    model.setGenerationMode(GenerationMode::loops);
    scan(library);
    model.setExportFolder(temporary / "Out");
    // With an output folder chosen, the tooltip and the line under GENERATE name what is short.
    const QString shortOfLoops =
        QString::fromStdString(GenerationError::insufficientLoops(3).message());
    // Source and output are both set, so the reason left is the shortage itself, known from the
    // scan before a job is started.
    EXPECT_FALSE(button("primaryButton")->isEnabled());
    EXPECT_EQ(button("primaryButton")->toolTip(), shortOfLoops);
    EXPECT_TRUE(shown("generateReasonLabel"));
    EXPECT_EQ(text("generateReasonLabel"), shortOfLoops);

    // A Drums kit without kicks names the kick.
    const Path noKicks = temporary / "No Kicks";
    // The 0 leaves the kit without kicks, so a role that a bank cannot do without is missing.
    writeDrumLibrary(noKicks, 0, 5);
    model.setGenerationMode(GenerationMode::drums);
    scan(noKicks);
    EXPECT_EQ(
        button("primaryButton")->toolTip(),
        QString::fromStdString(GenerationError::requiredRoleMissing(ChannelRole::kick).message()));
    EXPECT_TRUE(button("primaryButton")->toolTip().contains(QStringLiteral("Kick")));
    model.setGenerationMode(GenerationMode::loops);
    scan(library);

    // The button is disabled, so the model is called directly. The job must find the shortage by
    // itself and end as failed, with the same message the tooltip gave.
    model.generateBanks();
    ASSERT_TRUE(waitUntil([this] { return jobHasOutcome(model); }));
    ASSERT_EQ(model.runState().kind(), RunKind::failed);
    const auto message = bottomMessage();
    EXPECT_EQ(message.text, QString::fromStdString(GenerationError::insufficientLoops(3).message()));
    EXPECT_EQ(message.colour, ReefTheme::danger);
    EXPECT_FALSE(message.spinner);
    EXPECT_FALSE(message.progress);
}

TEST_F(MainWindowTests, WhileAJobRunsItsInputsAreDisabledAndCancelEndsIt) {
    const Path library = temporary / "tide";
    writeLoopLibrary(library, 8);
    const Path other = temporary / "Other";
    std::filesystem::create_directories(other);
    model.setGenerationMode(GenerationMode::loops);
    scan(library);
    model.setExportFolder(temporary / "Out");
    model.setCVAssignmentsEnabled(true); // so the channel buttons start enabled

    // Everything that could change the input of a running job. A new control of that kind belongs
    // in this list, or nothing here checks that it is locked.
    std::vector<std::string> inputs{
        "dropZone",   "chooseSourceButton", "clearSourceButton", "modeToggle",        "chooseOutputButton",
        "bitsPicker", "ratePicker",         "filterPicker",      "cvEnabledCheckBox", "monoPicker",
        "fadePicker", "normalizePicker",    "trimCheckBox"};
    for (int channel = 1; channel <= 8; ++channel) {
        inputs.push_back("cvChannelButton" + std::to_string(channel));
    }
    // Returns the names that are enabled, in the order of the list. Comparing with the full list
    // or an empty one then makes a failure print which control is wrong, instead of a bare false.
    const auto enabledInputs = [&] {
        std::vector<std::string> enabled;
        for (const auto& name : inputs) {
            auto* widget = view->findChild<QWidget*>(QString::fromStdString(name));
            EXPECT_NE(widget, nullptr) << name;
            if (widget && widget->isEnabled()) {
                enabled.push_back(name);
            }
        }
        return enabled;
    };
    // The starting point: all of them are enabled, so the empty list further down is due to the
    // job.
    EXPECT_EQ(enabledInputs(), inputs);
    EXPECT_FALSE(shown("cancelButton"));

    // Keeps the job from finishing while the locked controls, the refused drop and the cancel
    // button are looked at.
    harness.preparer->hold = true;
    QTest::mouseClick(button("primaryButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([this] { return harness.preparer->gate.reached(); }));
    EXPECT_EQ(enabledInputs(), std::vector<std::string>{});
    EXPECT_FALSE(button("primaryButton")->isEnabled());
    auto* cancel = button("cancelButton");
    EXPECT_TRUE(cancel->isVisible());
    EXPECT_TRUE(cancel->isEnabled());
    EXPECT_EQ(cancel->text(), QStringLiteral("CANCEL"));

    // A folder dropped meanwhile is refused, not taken over when the job ends.
    std::unique_ptr<QMimeData> folder(urlData({other}));
    // A copy is offered here, which the zone takes at other times, so the running job is the
    // reason for the refusal.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, folder.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(dropZone(), &enter);
    EXPECT_FALSE(enter.isAccepted());
    EXPECT_FALSE(view->isTargeted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, folder.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(dropZone(), &drop);
    EXPECT_FALSE(drop.isAccepted());
    EXPECT_EQ(model.sourceFolder(), std::optional<Path>(library));

    // The held conversion sees the request as soon as it goes on; until then CANCEL says so.
    QTest::mouseClick(cancel, Qt::LeftButton);
    // Cancelling is a request. The job is still held at its gate, so this state in between lasts
    // long enough to be checked, and the button is disabled because a second request would add
    // nothing.
    EXPECT_EQ(cancel->text(), QStringLiteral("CANCELLING…"));
    EXPECT_FALSE(cancel->isEnabled());
    EXPECT_FALSE(shown("generateReasonLabel"));
    harness.preparer->hold = false;
    harness.preparer->gate.open();
    ASSERT_TRUE(waitUntil([this] { return jobHasOutcome(model); }));
    // Cancelled is an outcome of its own, neither finished nor failed, and is shown in the muted
    // colour rather than as an error.
    EXPECT_EQ(model.runState().kind(), RunKind::cancelled);
    const auto message = bottomMessage();
    EXPECT_EQ(message.text, QStringLiteral("Export cancelled."));
    EXPECT_EQ(message.colour, ReefTheme::muted);
    EXPECT_FALSE(message.progress);
    EXPECT_FALSE(message.spinner);

    // The same list as before the job, channel buttons included, since the setting that enables
    // them was not touched.
    EXPECT_EQ(enabledInputs(), inputs);
    EXPECT_FALSE(shown("cancelButton"));
    EXPECT_TRUE(button("primaryButton")->isEnabled());
    // The folder dropped during the job was not put aside for later either.
    EXPECT_EQ(model.sourceFolder(), std::optional<Path>(library));
}

TEST_F(MainWindowTests, EnterAndReturnPressAFocusedGenerate) {
    const Path library = temporary / "tide";
    writeLoopLibrary(library, 8);
    model.setGenerationMode(GenerationMode::loops);
    scan(library);
    model.setExportFolder(temporary / "Out");
    auto* primary = button("primaryButton");
    // Qt has two codes for this key, Return on the main keyboard and Enter on the keypad. The
    // second round also shows that a generation can be started again over the finished one.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(primary->isEnabled());
        primary->setFocus();
        QTest::keyClick(primary, key);
        // The job must be running as soon as the key has been handled. Otherwise the wait below
        // could be satisfied by the outcome of the round before.
        ASSERT_TRUE(model.isJobRunning());
        ASSERT_TRUE(waitUntil([this] { return jobHasOutcome(model); }));
        EXPECT_EQ(model.runState().kind(), RunKind::finished);
    }
}

TEST_F(MainWindowTests, AnExportLandingInTheSourceIsWarnedAboutAndStillPossible) {
    const Path kit = temporary / "Kit";
    writeCountedDrumKit(kit);
    scan(kit);
    // Beside the kit, the export goes to Kit/ALM022: inside the kit.
    model.setExportFolder(temporary.path());
    // The export goes to the chosen folder plus Kit, and that is the source itself. It is a
    // warning and not a refusal, so GENERATE stays enabled.
    EXPECT_TRUE(shown("exportWarningLabel"));
    EXPECT_TRUE(text("exportWarningLabel").contains(QStringLiteral("inside the source folder")));
    EXPECT_TRUE(button("primaryButton")->isEnabled());
    model.setExportFolder(temporary / "Out");
    EXPECT_FALSE(shown("exportWarningLabel"));
}

// A page scrolled with the wheel keeps scrolling when the ignored files pass under the pointer.
TEST_F(MainWindowTests, TheIgnoredListsLeaveThePageTheWheelWhileItScrolls) {
    const Path library = temporary / "Cluttered";
    writeLoopLibrary(library, 1);
    for (int i = 0; i < 30; ++i) {
        writeBytes(library / ("readme" + std::to_string(i) + ".txt"), "text");
    }
    model.setGenerationMode(GenerationMode::loops);
    scan(library);
    QTest::mouseClick(button("ignoredFilesHeader"), Qt::LeftButton);
    // Made small enough for the page to need scrolling. Together with the thirty files there are
    // then two nested things that could take the wheel.
    view->resize(900, 640);
    QCoreApplication::processEvents();

    auto* page = find<QScrollArea>("contentScrollArea");
    auto* list = find<QListWidget>("ignoredFilesList");
    ASSERT_EQ(list->count(), 30);
    // Both must have room to move. If one could not scroll at all, a position that stays the same
    // would prove nothing.
    ASSERT_GT(page->verticalScrollBar()->maximum(), 0);
    ASSERT_GT(list->verticalScrollBar()->maximum(), 0);
    const auto turn = [](QWidget* target) {
        // One notch of an ordinary mouse wheel, turned down: Qt counts 120 to a notch, and a
        // negative value moves the content up. There is no pixel distance and no scroll phase, as
        // there would be with a touchpad. The target is the viewport, where scroll areas receive
        // their wheel events.
        QWheelEvent wheel(QPointF(20, 20), target->mapToGlobal(QPointF(20, 20)), QPoint(), QPoint(0, -120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(target, &wheel);
    };
    // The first notch lands on the page and makes it the one being scrolled.
    turn(page->viewport());
    const int scrolled = page->verticalScrollBar()->value();
    EXPECT_GT(scrolled, 0);
    // The pointer is now over the list, but the page still has the gesture: the list stays at 0
    // although it could move, and the page goes on from where it was.
    turn(list->viewport());
    EXPECT_EQ(list->verticalScrollBar()->value(), 0);
    EXPECT_GT(page->verticalScrollBar()->value(), scrolled);

    // Once the page's gesture is over, the list takes the wheel.
    QTest::qWait(mainwindow_detail::WheelLatch::holdMilliseconds + 100);
    // The wait outlasted the hold time by 100 ms, so the next notch counts as a new gesture.
    const int pageAt = page->verticalScrollBar()->value();
    turn(list->viewport());
    EXPECT_GT(list->verticalScrollBar()->value(), 0);
    // The list used up the notch, so it must not reach the page as well.
    EXPECT_EQ(page->verticalScrollBar()->value(), pageAt);
}

// Header

TEST(MainWindowLogoTests, LooksInTheResourcesThenTheDevelopmentCopiesBelowTheWorkingDirectory) {
    TemporaryFolder temporary;
    // An existing folder with nothing in it, so that a logo can come from the resources alone.
    const Path empty = temporary / "empty";
    std::filesystem::create_directories(empty);
    EXPECT_FALSE(MainWindow::loadPebblewickLogoImage(QStringLiteral(":/missing.png"), empty).has_value());
    EXPECT_FALSE(MainWindow::loadPebblewickLogoImage(QStringLiteral(":/missing.png"), Path()).has_value());

    // The compiled-in image, wherever the process runs.
    MainWindow::loadPebblewickLogoImage(); // registers the resources
    // The folder given is the empty one, so the image found can have come from the resource path
    // alone.
    const auto packaged = MainWindow::loadPebblewickLogoImage(MainWindow::logoResourcePath, empty);
    ASSERT_TRUE(packaged.has_value());
    EXPECT_FALSE(packaged->isNull());

    const Path relative = "Sources/KelpforgeApp/Resources/PBWK_dude_hips.png";
    struct Case {
        Path root;
        Path file;
        int size;
    };
    // The two layouts that are searched below the root: the sources directly in it, or one level
    // down in a folder named remote. Images of 5 and 7 pixels tell by their width which file was
    // loaded.
    const Case cases[] = {{temporary / "tree", temporary / "tree" / relative, 5},
                          {temporary / "checkout", temporary / "checkout" / "remote" / relative, 7}};
    for (const auto& c : cases) {
        std::filesystem::create_directories(c.file.parent_path());
        // Written at run time as a real PNG, since the lookup has to decode the file and not just
        // find it.
        QImage image(c.size, c.size, QImage::Format_ARGB32);
        image.fill(Qt::red);
        ASSERT_TRUE(image.save(qs(c.file), "PNG"));
        const auto found = MainWindow::loadPebblewickLogoImage(QStringLiteral(":/missing.png"), c.root);
        ASSERT_TRUE(found.has_value()) << c.file;
        EXPECT_EQ(found->width(), c.size);
    }
    // A file that is no image does not count.
    writeBytes(temporary / "broken" / relative, "not a png");
    // The file is in the right place but cannot be decoded, and the result is the same as if there
    // were none.
    EXPECT_FALSE(MainWindow::loadPebblewickLogoImage(QStringLiteral(":/missing.png"), temporary / "broken"));
}

TEST_F(MainWindowTests, WithoutAnImageTheLogoReadsPBWKAndLinksToPebblewick) {
    auto* logo = button("pebblewickLogo");
    EXPECT_FALSE(view->showsLogoImage());
    EXPECT_EQ(logo->text(), QStringLiteral("PBWK"));
    EXPECT_EQ(logo->size(), QSize(70, 70));
    EXPECT_EQ(logo->toolTip(), QStringLiteral("Pebblewick Online"));
    EXPECT_EQ(logo->accessibleName(), QStringLiteral("Pebblewick Online"));

    std::vector<QUrl> opened;
    // Takes the place of the browser, so the click can be checked by the address it asks for.
    view->setURLOpener([&opened](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    QTest::mouseClick(logo, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://pebblewick.example/")));

    // A second window on the same model, this time with an image. Its size and content do not
    // matter; having one is enough for the text to go away.
    MainWindow withImage(model, QImage(4, 4, QImage::Format_ARGB32));
    EXPECT_TRUE(withImage.showsLogoImage());
    EXPECT_TRUE(withImage.findChild<QAbstractButton*>(QStringLiteral("pebblewickLogo"))->text().isEmpty());
}

TEST_F(MainWindowTests, TheChannelsCardOffersToSortUnnamedSamplesAndMarksWhatCameBySound) {
    const Path kit = temporary / "Kit";
    writeCountedDrumKit(kit);
    // Both files lie directly in the kit, so no folder gives them a role. That the offer counts
    // 808Kick.wav as well shows that the word inside its name was not enough to sort it.
    writeDrumFixture(kit / "808Kick.wav", DrumFixture::kick);
    writeDrumFixture(kit / "hit7.wav", DrumFixture::closedHat);
    scan(kit);
    // notes.txt is no sample: the offer counts the two WAVs no name sorts.
    EXPECT_TRUE(shown("sortBySoundButton"));
    // Crash holds a WAV too, but it is not in this count, which covers the two loose files.
    EXPECT_EQ(button("sortBySoundButton")->text(), QStringLiteral("Sort 2 unnamed samples by sound"));
    EXPECT_FALSE(shown("bySoundRow"));
    EXPECT_FALSE(shown("soundSortedSection"));

    // Accepting the offer changes a setting of the model and scans again, so the results have to
    // be waited for.
    QTest::mouseClick(button("sortBySoundButton"), Qt::LeftButton);
    EXPECT_TRUE(model.sortsBySound());
    ASSERT_TRUE(waitUntil([this] { return noScanRunning(model); }));
    EXPECT_FALSE(shown("sortBySoundButton"));
    EXPECT_TRUE(shown("bySoundRow"));
    // One kick from the Kick folder and one sorted by sound make 2. The line below the counter
    // names just the part that came by sound.
    EXPECT_EQ(find("roleCount_kick")->findChild<QLabel*>(QStringLiteral("countValue"))->text(),
              QStringLiteral("2"));
    EXPECT_EQ(text("bySound_kick"), QStringLiteral("1 by sound"));
    EXPECT_EQ(text("bySound_closedHat"), QStringLiteral("1 by sound"));
    // A role that gained nothing still says 0, so the row has an entry under it too.
    EXPECT_EQ(text("bySound_snare"), QStringLiteral("0 by sound"));

    // The samples that came by sound are listed with their role and the classifier's confidence.
    EXPECT_EQ(text("soundSortedTitle"), QStringLiteral("SORTED BY SOUND"));
    // Sorted by sound are the two loose files; the samples from the role folders are not listed
    // here.
    EXPECT_EQ(text("soundSortedCount"), QStringLiteral("2"));
    QTest::mouseClick(button("soundSortedHeader"), Qt::LeftButton);
    EXPECT_TRUE(view->soundSortedExpanded());
    auto* list = find<QListWidget>("soundSortedList");
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("808Kick.wav"));
    // Just the beginning is compared, because what follows is the classifier's confidence, a
    // number this test does not want to depend on.
    EXPECT_TRUE(
        list->item(0)->data(Qt::UserRole + 1).toString().startsWith(QStringLiteral("Kick, by sound (")));
    EXPECT_EQ(list->item(1)->text(), QStringLiteral("hit7.wav"));
    EXPECT_TRUE(list->item(1)
                    ->data(Qt::UserRole + 1)
                    .toString()
                    .startsWith(QStringLiteral("Closed Hat, by sound (")));

    // Loops have no offer.
    model.setGenerationMode(GenerationMode::loops);
    // The mode switch starts a new scan. Once it is over, the row and the list from the drum kit
    // must be gone along with the offer.
    ASSERT_TRUE(waitUntil([this] { return noScanRunning(model); }));
    EXPECT_FALSE(shown("sortBySoundButton"));
    EXPECT_FALSE(shown("bySoundRow"));
    EXPECT_FALSE(shown("soundSortedSection"));
}

} // namespace
} // namespace kelpforge::testing

// SPDX-License-Identifier: GPL-3.0-or-later
// The window on real screens and under real hands: the wheel, small and wide windows, controls
// that keep their places, and the smaller texts and messages around them.
#include "AppTestSupport.hpp"
#include "WindowTestSupport.hpp"

#include "KelpforgeApp/Window/BanksCard.hpp"
#include "KelpforgeApp/Window/KelpforgeApp.hpp"
#include "KelpforgeApp/Window/MainWindow.hpp"
#include "KelpforgeApp/Window/MainWindowWidgets.hpp"
#include "KelpforgeApp/Window/ReefTheme.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QMenuBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QToolTip>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelpforge::testing {
namespace {

using RunKind = AppModel::RunState::Kind;

// One notch of a mouse wheel over the middle of `target`, delivered as the window system delivers
// it: what the target leaves unaccepted goes on to its parents.
void turnWheel(QWidget* target, int notches = -1) {
    // The point is worked out anew on each call, so a widget that an earlier notch scrolled
    // elsewhere is still hit in its middle.
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    // Qt counts 120 units of angle to a notch, and a negative turn scrolls down: the default -1
    // gives -120, one step towards the end of the page. The pixel delta stays empty, as for a
    // plain mouse wheel.
    QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // QEvent has no public setter for this flag; QtTest's helper class is what can reach it.
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    // sendEvent would mark it as the application's own, which Qt never hands on.
    QCoreApplication::instance()->notify(target, &wheel);
}

// Where `widget` is in the window, once every pending layout has been applied.
QRect placeIn(const QWidget& window, const QWidget* widget) {
    // Applying one layout can call for another in a parent or a child, hence the repeated passes.
    // Only layout requests are delivered: one caller measures from inside AppModel::changed, where
    // handling other queued events could move the run on before its places are recorded.
    for (int pass = 0; pass < 10; ++pass) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
    // `window` has to be an ancestor of `widget`, which mapTo requires; a card inside the window
    // serves as well as the window itself.
    return {widget->mapTo(&window, QPoint()), widget->size()};
}

// The main window over a model with recording services, shown at a given size.
class WindowLayoutTests : public ::testing::Test {
protected:
    // Each test starts from a window already shown at 1024×600, because visibility and layout mean
    // little before the first show.
    void SetUp() override {
        window = makeShellWindow(model, harness.dialogs);
        window->show();
        resize(QSize(1024, 600));
    }

    // The events are processed before returning, so callers can measure at once.
    void resize(const QSize& size) {
        window->resize(size);
        QCoreApplication::processEvents();
    }

    // A missing widget is reported by name and null is returned. The check cannot be an ASSERT,
    // which works only in functions returning void. With the default type any widget of that name
    // is found.
    template <typename T = QWidget> T* find(const char* name) const {
        auto* widget = window->findChild<T*>(QString::fromUtf8(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QScrollBar* pageBar() const { return find<QScrollArea>("contentScrollArea")->verticalScrollBar(); }

    // A failed wait ends this helper but not the test that called it. The last step lets the
    // window catch up with what the scan changed in the model.
    void scan(const Path& folder) {
        model.setSourceFolder(folder);
        ASSERT_TRUE(waitUntil([this] { return noScanRunning(model); }));
        QCoreApplication::processEvents();
    }

    TemporaryFolder temporary;
    ModelHarness harness;
    // Bound to the harness's model, so `harness` has to be declared before it.
    AppModel& model = *harness.model;
    // Declared last and so destroyed first: the window goes while the model and dialogs it was
    // built over still exist.
    std::unique_ptr<QMainWindow> window;
};

// The wheel

TEST_F(WindowLayoutTests, TheWheelOverAnUnfocusedDropDownOrSliderScrollsThePageAndChangesNothing) {
    const Path library = temporary / "Loops";
    writeLoopLibrary(library, 8);
    model.setGenerationMode(GenerationMode::loops);
    scan(library);
    model.setExportFolder(temporary / "Out");
    model.generateBanks();
    ASSERT_TRUE(waitUntil([this] { return jobHasOutcome(model); }));
    ASSERT_EQ(model.runState().kind(), RunKind::finished);
    QCoreApplication::processEvents();
    // The model's values are kept as well as each picker's index, so a setting changed behind an
    // unchanged picker would still show.
    const DeviceSettings metadata = model.deviceSettings();
    const SoundOptions sound = model.soundOptions();

    for (const char* name :
         {"bitsPicker", "ratePicker", "filterPicker", "monoPicker", "fadePicker", "normalizePicker"}) {
        SCOPED_TRACE(name);
        auto* picker = find<QComboBox>(name);
        const int index = picker->currentIndex();
        // Back to the top for every picker, so that a scrolled page below can only come from this
        // picker's own notches.
        pageBar()->setValue(0);
        // Down, up and down again tries both directions on the picker and leaves the page one
        // notch below the top, where the check for a value above 0 can see it.
        turnWheel(picker);
        turnWheel(picker, 1);
        turnWheel(picker);
        EXPECT_EQ(picker->currentIndex(), index);
        EXPECT_FALSE(picker->hasFocus());
        EXPECT_GT(pageBar()->value(), 0);
    }
    auto* volume = find<QSlider>("previewVolumeSlider");
    const int level = volume->value();
    pageBar()->setValue(0);
    turnWheel(volume);
    EXPECT_EQ(volume->value(), level);
    EXPECT_GT(pageBar()->value(), 0);
    EXPECT_EQ(model.deviceSettings(), metadata);
    EXPECT_EQ(model.soundOptions(), sound);

    // Chosen (focused), a drop-down takes the wheel and the page stays where it is.
    auto* bits = find<QComboBox>("bitsPicker");
    bits->setFocus();
    // Read after the focus is given, so a scroll caused by focusing would not be mistaken for one
    // caused by the wheel.
    const int page = pageBar()->value();
    turnWheel(bits, 1);
    // The entry is looked up by its data, 16, so the check does not depend on where it stands in
    // the list.
    EXPECT_NE(bits->currentIndex(), bits->findData(16));
    EXPECT_EQ(pageBar()->value(), page);
}

TEST_F(WindowLayoutTests, TheWheelOverAListAtItsEndScrollsThePage) {
    const Path library = temporary / "Loops";
    writeLoopLibrary(library, 12);
    model.setGenerationMode(GenerationMode::loops);
    scan(library);
    auto* list = window->findChild<QListView*>(QStringLiteral("auditionList_loop"));
    ASSERT_NE(list, nullptr);
    QScrollBar* listBar = list->verticalScrollBar();
    // Without anything to scroll in the list, the first notch would go straight to the page and
    // the test would prove nothing about the order.
    ASSERT_GT(listBar->maximum(), 0);

    // Down: the list first, to its end, then the page.
    pageBar()->setValue(0);
    // The limit of 20 notches keeps a list that never moves from looping forever; the assertion
    // after the loop then reports it.
    for (int notch = 0; notch < 20 && listBar->value() < listBar->maximum(); ++notch) {
        // The viewport is the part of a list that lies under the mouse, so the wheel is sent there
        // and not to the list itself.
        turnWheel(list->viewport());
        // This covers the notch that reaches the end too: what is left over of it must not spill
        // onto the page.
        ASSERT_EQ(pageBar()->value(), 0) << "notch " << notch;
    }
    ASSERT_EQ(listBar->value(), listBar->maximum());
    turnWheel(list->viewport());
    EXPECT_GT(pageBar()->value(), 0);

    // Up at its top, likewise.
    listBar->setValue(0);
    // The page was scrolled down by the last notch of the first half, so it has room to move up
    // here.
    const int page = pageBar()->value();
    turnWheel(list->viewport(), 1);
    EXPECT_LT(pageBar()->value(), page);
}

// Sizes

TEST_F(WindowLayoutTests, FitsA1024By600ScreenWithOutputAndGenerateInReach) {
    // The screen less a title bar and a panel: what a 1024×600 laptop leaves for the window.
    const QSize screen(1024, 600 - 48);
    // A window can be held back by its layout's hint or by an explicit minimum, so the larger of
    // the two counts in each direction.
    const QSize smallest = window->minimumSizeHint().expandedTo(window->minimumSize());
    EXPECT_LE(smallest.width(), screen.width());
    EXPECT_LE(smallest.height(), screen.height());
    const auto* content = find<MainWindow>("mainWindow");
    // The menu bar lies outside the content, so its height is added to the content's sizes to get
    // the window's.
    const QSize menuBar(0, window->menuBar()->sizeHint().height());
    // The expected size is the smaller of the two in each direction. Content and menu bar wanting
    // 894×1000 would open at 894×552: the width as wanted, and the height the 600 available less
    // the 48 kept for a title bar and a panel.
    EXPECT_EQ(openingWindowSize(content->sizeHint() + menuBar, content->minimumSize() + menuBar,
                                QRect(QPoint(), QSize(1024, 600))),
              screen.boundedTo(content->sizeHint() + menuBar));

    const Path kit = temporary / "Kit";
    writeDrumLibrary(kit, 3, 5);
    scan(kit);
    model.setExportFolder(temporary / "Out");
    resize(screen);
    // A window does not shrink below its minimum, so getting exactly the size asked for shows that
    // it fits.
    EXPECT_EQ(window->size(), screen);
    for (const char* name : {"exportCardTitle", "chooseOutputButton", "primaryButton", "exportPathLabel"}) {
        EXPECT_TRUE(shownWhole(*window, name));
    }
    // The cards above scroll; at the end of the page the metadata's last row is in view.
    ASSERT_GT(pageBar()->maximum(), 0);
    // The bar's maximum was checked first: at 0 there would be no scrolling, and the last row
    // would prove nothing about reaching it.
    pageBar()->setValue(pageBar()->maximum());
    EXPECT_TRUE(shownWhole(*window, "trimCheckBox"));

    model.generateBanks();
    ASSERT_TRUE(waitUntil([this] { return jobHasOutcome(model); }));
    ASSERT_EQ(model.runState().kind(), RunKind::finished);
    QCoreApplication::processEvents();
    for (const char* name :
         {"primaryButton", "bottomMessageLabel", "openFolderButton", "resultDetailsLabel"}) {
        EXPECT_TRUE(shownWhole(*window, name));
    }
}

TEST_F(WindowLayoutTests, AWideWindowWidensTheColumnTheCountersAndTheBanksAndACutNameShowsWholeInATooltip) {
    const Path kit = temporary / "Kit";
    // With 0 as the first count the library brings no kick of its own, so the long-named file
    // added below is the one the banks have to use.
    writeDrumLibrary(kit, 0, 4);
    const std::string longName = "mehackit_robot_kick3";
    writeSample(kit / "Kick" / (longName + ".wav"));
    scan(kit);
    model.setExportFolder(temporary / "Out");
    model.generateBanks();
    ASSERT_TRUE(waitUntil([this] { return jobHasOutcome(model); }));
    ASSERT_EQ(model.runState().kind(), RunKind::finished);
    auto* card = window->findChild<BanksCard*>();
    ASSERT_NE(card, nullptr);
    const Placement kick{1, 1};
    ASSERT_EQ(card->sampleShown(kick), QString::fromStdString(longName));
    // The yardstick for both window sizes: a cell narrower than this has to cut the name, a wider
    // one can show all of it.
    const int nameWidth = QFontMetrics(ReefTheme::font(ReefTheme::FontWeight::regular, 12))
                              .horizontalAdvance(card->sampleShown(kick));

    struct Width {
        int column;
        int counter;
        int cell;
    };
    // Each call leaves the window at the size it measured, so the order of the calls decides the
    // size the checks after them see.
    const auto measure = [&](const QSize& size) {
        resize(size);
        const QWidget* counter = find("roleCount_kick");
        const QWidget* list = find("auditionList_kick");
        // Each counter stands over its list, as wide as it.
        EXPECT_EQ(placeIn(*window, counter).left(), placeIn(*window, list).left());
        EXPECT_EQ(counter->width(), list->width());
        return Width{find("column")->width(), counter->width(), card->cellRect(kick).width()};
    };
    const Width narrow = measure(window->minimumSizeHint());
    const Width wide = measure(QSize(1920, 1080));
    EXPECT_EQ(narrow.column, MainWindow::columnWidth);
    // At most 39 of the 1920 pixels may go to the scroll bar and margins, so the column has to be
    // wider than 1880.
    EXPECT_GT(wide.column, 1920 - 40);
    // The footer's cards line up with the page's, beside its scroll bar.
    ASSERT_GT(pageBar()->maximum(), 0);
    EXPECT_EQ(find("footerColumn")->width(), wide.column);
    EXPECT_GT(wide.counter, 2 * narrow.counter);
    EXPECT_GT(wide.cell, 2 * narrow.cell);
    // Cut in a narrow window, whole in a wide one.
    EXPECT_LT(narrow.cell, nameWidth);
    // Seven pixels on each side of the cell are not counted as room for the name: a name 130 wide
    // needs a cell wider than 144.
    EXPECT_GT(wide.cell - 2 * 7, nameWidth);

    // Cut or not, a channel's tooltip names its whole sample.
    resize(window->minimumSizeHint());
    // The cell's rectangle is in the grid's own coordinates, which is why the event goes to the
    // grid and the global point is mapped from it.
    const QPoint at = card->cellRect(kick).center();
    QHelpEvent help(QEvent::ToolTip, at, card->grid()->mapToGlobal(at));
    // Sent directly, the event shows the tooltip without waiting for the mouse to rest over the
    // cell.
    QCoreApplication::sendEvent(card->grid(), &help);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_TRUE(QToolTip::text().endsWith(QString::fromStdString(longName)))
        << QToolTip::text().toStdString();
    EXPECT_TRUE(QToolTip::text().contains(QStringLiteral("CH1 KICK"))) << QToolTip::text().toStdString();
    // Tooltips belong to the whole application, so one left open could be seen by a later test.
    QToolTip::hideText();
}

// Controls that keep their places

TEST_F(WindowLayoutTests, OutputGenerateAndCancelKeepTheirPlacesThroughARun) {
    const Path library = temporary / "Loops";
    writeLoopLibrary(library, 8);
    model.setGenerationMode(GenerationMode::loops);
    scan(library);
    model.setExportFolder(temporary / "Out");
    // A first run leaves its result line; the second starts over it.
    model.generateBanks();
    ASSERT_TRUE(waitUntil([this] { return jobHasOutcome(model); }));
    QCoreApplication::processEvents();

    const std::vector<const char*> names{"exportCardTitle", "chooseOutputButton", "primaryButton"};
    // The widgets are looked up by name every time, so the places stay right even if one of them
    // is replaced during the run.
    const auto places = [&] {
        std::vector<QRect> found;
        for (const char* name : names) {
            found.push_back(placeIn(*window, find(name)));
        }
        return found;
    };
    // The baseline is the window at rest with a finished run's result showing, which is the state
    // the second run starts from.
    const std::vector<QRect> before = places();
    std::vector<std::pair<std::string, std::vector<QRect>>> seen;
    std::optional<QRect> cancelAt;
    // Every change of the model is sampled as it is signalled, so a shift that lasts for one stage
    // only is caught too. Qt calls slots in the order they were connected, so those the window
    // connected when it was built have run by then.
    const auto connection = QObject::connect(&model, &AppModel::changed, window.get(), [&] {
        const auto& state = model.runState();
        // A run counts as preparing until it first has progress to report, and as after once it is
        // no longer running.
        const std::string stage = state.kind() != RunKind::running ? "after"
                                  : state.progress()               ? "progress"
                                                                   : "preparing";
        seen.emplace_back(stage, places());
        if (state.isRunning()) {
            // Its text may grow to the left once it is too late to cancel; its right edge stays.
            const QRect cancel = placeIn(*window, find("cancelButton"));
            // The first sample has nothing to compare with and passes. A button at x 700 and 100
            // wide ends at 799; grown to 120 wide it has to start at 680 to end there still.
            EXPECT_TRUE(!cancelAt ||
                        (cancelAt->right() == cancel.right() && cancelAt->top() == cancel.top() &&
                         cancelAt->height() == cancel.height()))
                << stage << " " << cancel.x() << "," << cancel.y() << " " << cancel.width() << "x"
                << cancel.height();
            // Each sample is compared with the one before it, and the last one is kept for the
            // check against the other controls.
            cancelAt = cancel;
        }
    });
    model.generateBanks();
    ASSERT_TRUE(waitUntil([this] { return jobHasOutcome(model); }));
    // The lambda refers to locals of this test, so it has to be cut off before they go, and before
    // `seen` is walked.
    QObject::disconnect(connection);
    ASSERT_EQ(model.runState().kind(), RunKind::finished);

    std::set<std::string> stages;
    for (const auto& [stage, at] : seen) {
        stages.insert(stage);
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(at[i], before[i]) << names[i] << " while " << stage;
        }
    }
    // Without this check a run that skipped a stage would pass unnoticed, with no places compared
    // for it.
    EXPECT_EQ(stages, (std::set<std::string>{"preparing", "progress", "after"}));
    ASSERT_TRUE(cancelAt);
    // CANCEL stands clear of them.
    for (const QRect& place : before) {
        EXPECT_FALSE(cancelAt->intersects(place));
    }
}

TEST_F(WindowLayoutTests, TheFirstReRollKeepsTheBanksButtonsInPlace) {
    const Path library = temporary / "Loops";
    writeLoopLibrary(library, 12);
    model.setGenerationMode(GenerationMode::loops);
    scan(library);
    model.setExportFolder(temporary / "Out");
    model.generateBanks();
    ASSERT_TRUE(waitUntil([this] { return jobHasOutcome(model); }));
    // The outcome alone does not say that the banks can be edited, so that is waited for
    // separately.
    ASSERT_TRUE(waitUntil([this] { return model.canEditBanks(); }));
    QCoreApplication::processEvents();
    auto* card = window->findChild<BanksCard*>();
    ASSERT_NE(card, nullptr);

    const std::vector<const char*> names{"undoBankEditButton",    "redoBankEditButton",  "bankGrid",
                                         "playBankButton",        "lockPlacementButton", "lockBankButton",
                                         "rerollPlacementButton", "rerollBankButton",    "rerollAllButton"};
    const auto places = [&] {
        std::vector<QRect> found;
        for (const char* name : names) {
            // The places are taken within the card and not the window, because a finished run may
            // scroll the page and move the whole card with it.
            found.push_back(placeIn(*card, find(name)));
        }
        return found;
    };
    const std::vector<QRect> before = places();
    QTest::mouseClick(find<QAbstractButton>("rerollAllButton"), Qt::LeftButton);
    ASSERT_TRUE(model.hasUnwrittenChanges());
    QCoreApplication::processEvents();
    // The status and the write button have to be showing when the places are taken again, since
    // making room for them is what could push the other controls aside.
    ASSERT_TRUE(find("banksStatusLabel")->isVisible());
    ASSERT_TRUE(find("writeChangesButton")->isVisible());
    // A lock toggled changes its button's text, not the places beside it.
    QTest::mouseClick(find<QAbstractButton>("lockPlacementButton"), Qt::LeftButton);
    QTest::mouseClick(find<QAbstractButton>("lockBankButton"), Qt::LeftButton);
    // This confirms that the clicks reached the model; otherwise the buttons' texts might not have
    // changed at all.
    ASSERT_TRUE(model.bankLocks() && !model.bankLocks()->banks.empty());
    const std::vector<QRect> after = places();
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(after[i], before[i]) << names[i];
    }
}

// Messages, texts and the keyboard

TEST_F(WindowLayoutTests, AnALM022ExportChosenAsOutputIsWarnedAbout) {
    const Path kit = temporary / "Kit";
    writeDrumLibrary(kit, 2, 4);
    scan(kit);
    auto* warning = find<QLabel>("exportWarningLabel");
    struct Case {
        Path output;
        bool warned;
    };
    // No folder is created for these cases, so the path alone has to decide. It counts when a
    // whole part of it is ALM022, in either case, at its end or higher up; a parent folder or a
    // longer name such as "ALM022 copies" does not.
    const Case cases[] = {{temporary / "Out" / "Kit" / "ALM022", true},
                          {temporary / "Out" / "Kit" / "alm022" / "Bank 1", true},
                          {temporary / "Out", false},
                          {temporary / "ALM022 copies", false}};
    // The cases share one window, so the third also shows that a warning already up is taken down
    // again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output.string());
        model.setExportFolder(c.output);
        EXPECT_EQ(warning->isVisible(), c.warned);
        if (c.warned) {
            EXPECT_TRUE(warning->text().contains(QStringLiteral("ALM022 export")))
                << warning->text().toStdString();
        }
    }
}

TEST_F(WindowLayoutTests, AFailureAtTheOldOutputGoesWhenAnotherIsChosen) {
    const Path kit = temporary / "Kit";
    writeDrumLibrary(kit, 2, 4);
    scan(kit);
    // A plain file sits where the export needs its folder, which is named after the source, so the
    // run has to fail.
    writeBytes(temporary / "Blocked" / "Kit", "in the way");
    model.setExportFolder(temporary / "Blocked");
    model.generateBanks();
    ASSERT_TRUE(waitUntil([this] { return jobHasOutcome(model); }));
    ASSERT_EQ(model.runState().kind(), RunKind::failed);
    EXPECT_TRUE(find("bottomMessageLabel")->isVisible());
    // The same folder again changes nothing; another one drops the failure.
    model.setExportFolder(temporary / "Blocked");
    EXPECT_EQ(model.runState().kind(), RunKind::failed);
    model.setExportFolder(temporary / "Out");
    EXPECT_EQ(model.runState().kind(), RunKind::idle);
    EXPECT_FALSE(find("bottomMessageLabel")->isVisible());
}

TEST_F(WindowLayoutTests, ExportJSONIsConfirmedAndAfterAnImportTheChannelsCardSaysTheSourceIsNotScanned) {
    const Path kit = temporary / "Kit";
    writeDrumLibrary(kit, 2, 4);
    scan(kit);
    model.setExportFolder(temporary / "Out");
    model.generateBanks();
    ASSERT_TRUE(waitUntil([this] { return jobHasOutcome(model); }));
    const Path document = temporary / "banks.json";
    // The answer is queued before the save, which asks the dialogs for a path.
    harness.dialogs->saveAnswers = {document};
    ASSERT_TRUE(saveJSON(model));
    ASSERT_TRUE(std::filesystem::exists(document));
    // The save is confirmed with the file's path, until the next action.
    const auto shownText = [this](const char* name) {
        return window->findChild<mainwindow_detail::WrappingText*>(QString::fromUtf8(name))->text();
    };
    EXPECT_EQ(shownText("bottomMessageLabel"), QStringLiteral("Bank mapping saved"));
    EXPECT_EQ(shownText("resultDetailsLabel"), qStringFromPath(document));
    // The save's message replaces the export's result as a whole, so the button for the exported
    // folder goes with it.
    EXPECT_FALSE(find("openFolderButton")->isVisible());

    model.clearSourceFolder();
    EXPECT_NE(shownText("bottomMessageLabel"), QStringLiteral("Bank mapping saved"));
    model.resetLoadedSourceState();
    harness.dialogs->jsonFileAnswers = {document};
    model.importJSON();
    ASSERT_TRUE(waitUntil([this] { return jobHasOutcome(model); }));
    ASSERT_EQ(model.runState().kind(), RunKind::finished);
    // The source folder was cleared before the import, so this path can only have come back
    // through the document.
    ASSERT_EQ(model.sourceFolder(), kit);
    const QString message = find<QLabel>("channelsMessageLabel")->text();
    EXPECT_TRUE(message.contains(QStringLiteral("imported mapping document"))) << message.toStdString();
    EXPECT_FALSE(message.contains(QStringLiteral("Choose or drop a source folder to scan.")));
}

TEST_F(WindowLayoutTests, TheDrumsShortfallNamesEveryMissingRole) {
    const Path kit = temporary / "Kit";
    // No kicks, and two percussion samples where three are needed: two shortages at once, and both
    // must be named in the one text.
    writeDrumLibrary(kit, 0, 2);
    scan(kit);
    const QString reason = find<QLabel>("generateReasonLabel")->text();
    EXPECT_TRUE(reason.contains(QStringLiteral("No usable samples were found for Kick.")))
        << reason.toStdString();
    EXPECT_TRUE(reason.contains(QStringLiteral("At least 3 percussion samples"))) << reason.toStdString();
}

TEST_F(WindowLayoutTests, OpenFolderWithoutAFileManagerSaysSo) {
    const Path kit = temporary / "Kit";
    writeDrumLibrary(kit, 2, 4);
    scan(kit);
    model.setExportFolder(temporary / "Out");
    model.generateBanks();
    ASSERT_TRUE(waitUntil([this] { return jobHasOutcome(model); }));
    QCoreApplication::processEvents();
    auto* content = find<MainWindow>("mainWindow");
    // The opener below reads this by reference, so the same function can refuse the first click
    // and accept the second.
    bool opens = false;
    std::vector<QUrl> asked;
    // Standing in for the desktop's own opener, it records each address asked for and keeps the
    // test from launching a real file manager.
    content->setURLOpener([&](const QUrl& url) {
        asked.push_back(url);
        return opens;
    });
    QTest::mouseClick(find<QAbstractButton>("openFolderButton"), Qt::LeftButton);
    ASSERT_EQ(asked.size(), 1u);
    const auto shownDetails = [this] {
        return window->findChild<mainwindow_detail::WrappingText*>(QStringLiteral("resultDetailsLabel"))
            ->text();
    };
    EXPECT_TRUE(shownDetails().contains(QStringLiteral("No file manager could open the folder")))
        << shownDetails().toStdString();
    opens = true;
    QTest::mouseClick(find<QAbstractButton>("openFolderButton"), Qt::LeftButton);
    EXPECT_EQ(asked.size(), 2u);
    // A later success has to clear the earlier complaint, not just leave out a new one.
    EXPECT_FALSE(shownDetails().contains(QStringLiteral("No file manager")));
}

TEST_F(WindowLayoutTests, AFinishedRunBringsTheBanksIntoView) {
    const Path kit = temporary / "Kit";
    writeDrumLibrary(kit, 2, 4);
    scan(kit);
    model.setExportFolder(temporary / "Out");
    // Starting from the top, the page has to move by itself if the banks lie below the view.
    pageBar()->setValue(0);
    model.generateBanks();
    ASSERT_TRUE(waitUntil([this] { return jobHasOutcome(model); }));
    const auto* viewport = find<QScrollArea>("contentScrollArea")->viewport();
    const auto* card = find("banksCard");
    // The card's top, with its title and first banks, is in the page's view.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // Only the top 120 pixels are asked for, as the whole card may be taller than the
            // view. The place is measured again on every poll, since the scroll may follow the
            // outcome by some time.
            const QRect inView(card->mapTo(viewport, QPoint()), QSize(card->width(), 120));
            return viewport->rect().contains(inView);
        },
        5000));
}

TEST_F(WindowLayoutTests, AnALM022FolderBringsTheSettingsIntoViewOnASmallScreen) {
    const Path bank = temporary / "Out" / "Kit" / "ALM022";
    writeSample(bank / "Bank 1" / "1" / "kick.wav");
    resize(QSize(1024, 552));
    pageBar()->setValue(0);
    // The folder is set without waiting for its scan; the polling below allows up to five seconds
    // for the scan and the scroll together.
    model.setSourceFolder(bank);
    const auto* viewport = find<QScrollArea>("contentScrollArea")->viewport();
    // The card's title and the device settings below it.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // Both ends are checked, the title at the top and the rate picker further down, so a
            // page scrolled too far fails as well as one scrolled too little.
            const QWidget* rate = find("ratePicker");
            return viewport->rect().contains(QRect(rate->mapTo(viewport, QPoint()), rate->size())) &&
                   viewport->rect().contains(find("metadataCardTitle")->mapTo(viewport, QPoint()));
        },
        5000));
}

TEST_F(WindowLayoutTests, TheSettingsSayTheirUnitsAndMeanings) {
    EXPECT_EQ(find<QComboBox>("ratePicker")->itemText(7), QStringLiteral("44"));
    bool rateCaption = false;
    // The caption is searched for by its text among all labels, so the test does not rely on an
    // object name for it.
    for (const QLabel* label : window->findChildren<QLabel*>()) {
        rateCaption = rateCaption || label->text() == QStringLiteral("RATE (kHz)");
    }
    EXPECT_TRUE(rateCaption);
    for (const char* name : {"bitsPicker", "ratePicker", "filterPicker", "cvEnabledCheckBox"}) {
        EXPECT_FALSE(find(name)->toolTip().isEmpty()) << name;
    }
    auto* filter = find<QComboBox>("filterPicker");
    // The list shows the short code; the full word is found in the entry's own tooltip and again
    // in the picker's.
    EXPECT_EQ(filter->itemText(3), QStringLiteral("NT"));
    EXPECT_EQ(filter->itemData(3, Qt::ToolTipRole).toString(), QStringLiteral("Notch"));
    EXPECT_TRUE(filter->toolTip().contains(QStringLiteral("NT notch")));
}

TEST_F(WindowLayoutTests, TheKeyboardReachesTheLogoLastNotFirst) {
    // The Tab order: the focus chain's shown, enabled widgets that take the Tab key.
    std::vector<QWidget*> order;
    auto* content = find<MainWindow>("mainWindow");
    // The focus chain is a ring, so following it from the content leads back to the content and
    // ends the loop.
    for (QWidget* next = content->nextInFocusChain(); next != content; next = next->nextInFocusChain()) {
        // The chain also holds widgets outside the content and ones that Tab skips. Testing the
        // TabFocus bit accepts the wider policies that include it, such as StrongFocus.
        if (content->isAncestorOf(next) && (next->focusPolicy() & Qt::TabFocus) && next->isVisible() &&
            next->isEnabled()) {
            order.push_back(next);
        }
    }
    // front() and back() need at least one element. The two checks after this together require at
    // least two, the logo and something before it.
    ASSERT_FALSE(order.empty());
    auto* logo = find("pebblewickLogo");
    EXPECT_NE(order.front(), logo);
    EXPECT_EQ(order.back(), logo);
}

} // namespace
} // namespace kelpforge::testing

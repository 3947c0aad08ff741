// SPDX-License-Identifier: GPL-3.0-or-later
// Renders the main window offscreen in seven states, each at the minimum size, at 1024×600, at
// 1280×800 and at 1920×1080, and the BANKS card in three, into PNG files: kelpforge-screenshots OUTDIR. Every
// state comes from the real model over a sample library written to a temporary folder; the playing channel
// sounds into a PulseAudio null sink of the tool's own.

#include "AppTestSupport.hpp"
#include "PulseAudioServer.hpp"

#include "KelpforgeApp/Audition/AuditionPlayer.hpp"
#include "KelpforgeApp/Window/BanksCard.hpp"
#include "KelpforgeApp/Window/KelpforgeApp.hpp"
#include "KelpforgeApp/Window/MainWindow.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QMainWindow>
#include <QPixmap>
#include <QSize>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kelpforge::testing {
namespace {

void writeDrumKit(const Path& root) {
    const auto many = [&root](const std::string& folder, const std::string& stem, int count) {
        for (int i = 1; i <= count; ++i) {
            writeSample(root / folder / (stem + " " + std::to_string(i) + ".wav"));
        }
    };
    many("Kicks", "Kick", 14);
    many("Claps", "Clap", 6);
    many("Closed Hats", "CH", 11);
    many("Open Hats", "OH", 5);
    many("Snares", "Snare", 9);
    many("Percussion", "Perc", 17);
    many("Crash", "Crash", 2);
    many("Ride", "Ride", 2);
    writeSample(root / "Misc" / "vocal chop.wav");
    writeSample(root / "Misc" / "riser.wav");
    writeBytes(root / "Percussion" / "._Perc 1.wav", "sidecar");
    writeBytes(root / "Kicks" / "notes.txt", "not audio");
}

class Shooter {
public:
    Shooter(AppModel& model, std::shared_ptr<Dialogs> dialogs, Path outputFolder)
        : model_(model), output_(std::move(outputFolder)) {
        window_ = makeShellWindow(model_, std::move(dialogs));
        window_->show();
        QCoreApplication::processEvents();
    }

    MainWindow& content() { return *window_->findChild<MainWindow*>(); }

    // The window as a user sees it: at its minimum size, filling a small laptop's 1024×600
    // screen, at 1280×800 and across a 1920×1080 one. Lays out without running other events, so a
    // state caught inside `changed()` stays as it is.
    void shoot(const std::string& name) {
        const std::pair<const char*, QSize> sizes[] = {{"minimum", window_->minimumSizeHint()},
                                                       {"1024x600", QSize(1024, 600)},
                                                       {"1280x800", QSize(1280, 800)},
                                                       {"1920x1080", QSize(1920, 1080)}};
        for (const auto& [label, size] : sizes) {
            window_->resize(size);
            settleLayout();
            save(window_->grab(), name + "-" + label);
        }
    }

    // The BANKS card alone, as the window lays it out.
    void shootBanksCard(const std::string& name) {
        settleLayout();
        save(content().findChild<BanksCard*>()->grab(), name);
    }

    bool failed() const { return failed_; }

    // Each pass lays out one more level of nested widgets; the footer's card sits six deep.
    static void settleLayout() {
        for (int pass = 0; pass < 10; ++pass) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        }
    }

private:
    void save(const QPixmap& image, const std::string& name) {
        const Path file = output_ / (name + ".png");
        if (!image.save(QString::fromStdString(file.string()))) {
            std::fprintf(stderr, "could not write %s\n", file.c_str());
            failed_ = true;
        } else {
            std::printf("%s\n", file.c_str());
        }
    }

    AppModel& model_;
    Path output_;
    std::unique_ptr<QMainWindow> window_;
    bool failed_ = false;
};

bool waitForScan(AppModel& model) {
    return waitUntil([&model] { return model.scanState().kind() != AppModel::ScanState::Kind::scanning; });
}

bool waitForJob(AppModel& model) {
    return waitUntil([&model] {
        const auto kind = model.runState().kind();
        return kind != AppModel::RunState::Kind::running && kind != AppModel::RunState::Kind::idle;
    });
}

// The card's three states: idle at the first channel, a channel playing, and locks with unwritten
// re-rolls. Without a sound server the playing state is left out, with a note.
bool shootBanksCard(AppModel& model, Shooter& shooter, bool canSound) {
    auto& card = *shooter.content().findChild<BanksCard*>();
    card.grid()->setFocus();
    card.select({3, 2});
    shooter.shootBanksCard("8-banks-idle");

    bool playing = !canSound;
    if (canSound) {
        AuditionPlayer& player = shooter.content().auditionPlayer();
        // Caught as the sample starts to sound, rendered there and then.
        const auto connection = QObject::connect(&player, &AuditionPlayer::playbackChanged, [&] {
            if (!playing && player.isSounding() && card.playingPlacement()) {
                playing = true;
                shooter.shootBanksCard("9-banks-playing");
            }
        });
        card.select({4, 5});
        QTest::keyClick(card.grid(), Qt::Key_Space);
        waitUntil([&] { return playing; }, 10000);
        QObject::disconnect(connection);
        player.stop();
        if (!playing) {
            std::fprintf(stderr, "the channel did not start playing\n");
        }
    }

    model.setChannelLocked(1, true);
    model.setBankLocked(2, true);
    model.setPlacementLocked({5, 6}, true);
    model.reroll(PlacementSelection::bank(3));
    model.reroll(PlacementSelection::placement({6, 4}));
    card.select({5, 6});
    shooter.shootBanksCard("10-banks-locks-and-changes");
    return playing;
}

int run(const Path& outputFolder) {
    std::filesystem::create_directories(outputFolder);
    // Started before anything plays: the output is looked for once per process.
    PulseAudioServer sound;
    const std::string soundUnavailable = PulseAudioServer::unavailableReason();
    const bool canSound = soundUnavailable.empty() && sound.start();
    if (!canSound) {
        std::fprintf(stderr, "no channel playing: %s\n",
                     soundUnavailable.empty() ? sound.failure().c_str() : soundUnavailable.c_str());
    }
    TemporaryFolder temporary;
    const Path kit = temporary / "Reef Drums";
    writeDrumKit(kit);
    const Path output = temporary / "Exports";
    std::filesystem::create_directories(output);

    ModelHarness harness;
    AppModel& model = *harness.model;
    Shooter shooter(model, harness.dialogs, outputFolder);

    shooter.shoot("1-empty");

    model.setSourceFolder(kit);
    if (!waitForScan(model)) {
        return 1;
    }
    model.setExportFolder(output);
    auto* filesHeader = shooter.content().findChild<QAbstractButton*>(QStringLiteral("ignoredFilesHeader"));
    filesHeader->click();
    shooter.shoot("2-drums-scanned");

    // A running export with CANCEL: caught at one progress report, rendered there and then.
    bool caught = false;
    const auto connection = QObject::connect(&model, &AppModel::changed, [&] {
        const ProgressUpdate* update = model.runState().progress();
        if (!caught && update && update->completedBanks == 42) {
            caught = true;
            shooter.shoot("4-export-running");
        }
    });
    model.generateBanks();
    if (!waitForJob(model)) {
        return 1;
    }
    QObject::disconnect(connection);
    shooter.shoot("5-finished");
    const bool banksShot = shootBanksCard(model, shooter, canSound);
    // The runs below ask before they drop the re-rolls; the answer is to go on.
    harness.dialogs->discardChangesAnswers = {true, true, true};

    // A sample gone since the scan: the export stops at it and names it.
    std::filesystem::remove(kit / "Kicks" / "Kick 3.wav");
    model.setExportFolder(temporary / "More Exports");
    model.generateBanks();
    if (!waitForJob(model)) {
        return 1;
    }
    shooter.shoot("6-failed-sample");
    writeSample(kit / "Kicks" / "Kick 3.wav");

    // A file stands where the export's folder has to go.
    const Path blocked = temporary / "Blocked";
    writeBytes(blocked / kit.filename(), "in the way");
    model.setExportFolder(blocked);
    model.generateBanks();
    if (!waitForJob(model)) {
        return 1;
    }
    shooter.shoot("7-failed-folder");

    const Path existing = output / kit.filename() / "ALM022";
    model.setSourceFolder(existing);
    model.setCVAssignmentsEnabled(true);
    model.setCVChannel(1, true);
    model.setCVChannel(3, true);
    model.setMetadataRate(PlaybackRate::rate22);
    // The window scrolls the metadata into view once it has laid out.
    QCoreApplication::processEvents();
    shooter.shoot("3-alm022-selected");

    return caught && banksShot && !shooter.failed() ? 0 : 1;
}

} // namespace
} // namespace kelpforge::testing

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kelpforge-screenshots OUTDIR\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    kelpforge::applyApplicationLook();
    return kelpforge::testing::run(argv[1]);
}

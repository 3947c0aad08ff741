// SPDX-License-Identifier: GPL-3.0-or-later
// What the window remembers between launches. Every settings file here lives in the test's own
// temporary folder; XDG_CONFIG_HOME points there too, so nothing reaches the user's settings.

#include "AppTestSupport.hpp"

#include "KelpforgeApp/Audition/AuditionPlayer.hpp"
#include "KelpforgeApp/Window/KelpforgeApp.hpp"
#include "KelpforgeApp/Window/MainWindow.hpp"
#include "KelpforgeApp/Window/RememberedSettings.hpp"

#include <QApplication>
#include <QMainWindow>
#include <QSettings>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace kelpforge::testing {
namespace {

// Should anything ask for the user's settings, they are in a folder of this run, set before the
// main makes the application; nothing may have been written there by the tests that inject no
// settings.
class OwnConfigHome final : public ::testing::Environment {
public:
    OwnConfigHome() { qputenv("XDG_CONFIG_HOME", (config_ / "xdg").string().c_str()); }
    void TearDown() override {
        EXPECT_FALSE(std::filesystem::exists(config_ / "xdg" / "Kelpforge"))
            << "settings were written under XDG_CONFIG_HOME";
    }

private:
    TemporaryFolder config_;
};

[[maybe_unused]] const auto* const configHome = ::testing::AddGlobalTestEnvironment(new OwnConfigHome);

// One launch: a model, its window and the remembered settings from `file`.
struct Launch {
    explicit Launch(const Path& file) {
        window = makeShellWindow(model, harness.dialogs);
        remembered =
            new RememberedSettings(std::make_unique<QSettings>(qStringFromPath(file), QSettings::IniFormat),
                                   model, window->findChild<MainWindow*>()->auditionPlayer(), *window);
        remembered->restore();
        window->show();
    }
    ~Launch() { settle(model); }

    AuditionPlayer& player() const { return window->findChild<MainWindow*>()->auditionPlayer(); }

    ModelHarness harness;
    AppModel& model = *harness.model;
    std::unique_ptr<QMainWindow> window;
    RememberedSettings* remembered = nullptr; // owned by the window
};

class RememberedSettingsTests : public ::testing::Test {
protected:
    TemporaryFolder temporary;
    const Path file = temporary / "config" / "Kelpforge.conf";
};

TEST_F(RememberedSettingsTests, TheNextLaunchStartsWithTheFoldersModeSettingsSoundVolumeAndGeometry) {
    const Path kit = temporary / "Kit";
    writeLoopLibrary(kit, 8);
    const Path out = temporary / "Out";
    std::filesystem::create_directories(out);
    const DeviceSettings options(12, PlaybackRate::rate22, FilterType::bandPass, true, {2, 7});
    const SoundOptions sound{MonoSource::left, true, 20, Normalization::peak};
    QRect geometry;
    {
        Launch first(file);
        EXPECT_EQ(first.model.sourceFolder(), std::nullopt); // nothing remembered yet
        first.model.setGenerationMode(GenerationMode::loops);
        first.model.setSourceFolder(kit);
        first.model.setExportFolder(out);
        first.model.setDeviceSettings(options);
        first.model.setSoundOptions(sound);
        first.player().setVolume(0.35);
        first.window->setGeometry(40, 50, 1100, 700);
        geometry = first.window->geometry();
    }

    Launch second(file);
    EXPECT_EQ(second.model.generationMode(), GenerationMode::loops);
    EXPECT_EQ(second.model.sourceFolder(), kit);
    EXPECT_EQ(second.model.exportFolder(), out);
    EXPECT_EQ(second.model.deviceSettings(), options);
    EXPECT_EQ(second.model.soundOptions(), sound);
    EXPECT_DOUBLE_EQ(second.player().volume(), 0.35);
    EXPECT_EQ(second.window->size(), geometry.size());
    // The source is scanned again, in the remembered mode, and can be generated from.
    ASSERT_TRUE(waitUntil([&] { return second.model.scanState().report() != nullptr; }));
    EXPECT_EQ(second.model.scanState().report()->mode, GenerationMode::loops);
    EXPECT_TRUE(second.model.canGenerate());
}

TEST_F(RememberedSettingsTests, ARememberedFolderThatIsGoneIsForgottenAndClearingForgetsTheSource) {
    const Path kit = temporary / "Kit";
    writeLoopLibrary(kit, 8);
    {
        QSettings written(qStringFromPath(file), QSettings::IniFormat);
        written.setValue(QStringLiteral("folders/source"), qStringFromPath(temporary / "Gone"));
        written.setValue(QStringLiteral("folders/output"),
                         QStringLiteral(".")); // relative: wherever it starts
        written.setValue(QStringLiteral("mode"), QStringLiteral("no such mode"));
        written.setValue(QStringLiteral("metadata/bits"), 99);
    }
    {
        Launch launch(file);
        EXPECT_EQ(launch.model.sourceFolder(), std::nullopt);
        EXPECT_EQ(launch.model.exportFolder(), std::nullopt);
        EXPECT_EQ(launch.model.scanState().kind(), AppModel::ScanState::Kind::idle);
        EXPECT_EQ(launch.model.generationMode(), GenerationMode::drums); // unknown text: the default
        EXPECT_EQ(launch.model.deviceSettings().bits, 16);               // clamped as the picker would
        EXPECT_FALSE(launch.remembered->settings().contains(QStringLiteral("folders/source")));
        EXPECT_FALSE(launch.remembered->settings().contains(QStringLiteral("folders/output")));

        launch.model.setSourceFolder(kit);
        EXPECT_EQ(launch.remembered->settings().value(QStringLiteral("folders/source")).toString(),
                  qStringFromPath(kit));
        launch.model.clearSourceFolder();
        launch.model.resetLoadedSourceState();
    }
    Launch again(file);
    EXPECT_EQ(again.model.sourceFolder(), std::nullopt);
}

TEST_F(RememberedSettingsTests, WithoutSettingsTheApplicationStartsFromTheDefaultsAndKeepsNothing) {
    {
        KelpforgeApp app;
        app.model().setMetadataBits(5);
        app.window().close();
    }
    KelpforgeApp app;
    app.window();
    EXPECT_EQ(app.model().deviceSettings().bits, 16);
}

} // namespace
} // namespace kelpforge::testing

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeApp/Model/AppModel.hpp"
#include "KelpforgeCore/Models.hpp"

#include <QImage>
#include <QList>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QScrollArea;

namespace kelpforge {

class AuditionPlayer;
class BanksCard;
class ChannelToggleButton;
class ReefButton;
class SampleAuditionLists;
class ThreeWayModeToggle;

namespace mainwindow_detail {
class CountCell;
class DisclosureSection;
class DropZone;
class Spinner;
class WheelLatch;
class WrappingText;
} // namespace mainwindow_detail

// The window's content: one column of cards over the model. The header, mode, source, channels
// and metadata scroll; the OUTPUT card and the result line below it form a footer that stays in
// view at every window size. It keeps no state but the drag hover, the two ignored-items
// sections' open flags and whether it last showed an ALM022 folder; everything else is read from
// the model in `refresh()`, which runs on every `changed()`, and every control calls the model.
// While a job runs, the controls of its inputs (source, mode, output, metadata) are disabled and
// CANCEL shows beside the primary button.
//
// Widgets tests look up carry an objectName (see the constructor).
class MainWindow final : public QWidget {
    Q_OBJECT

public:
    // Opens a web address or a folder in the file manager, false when nothing could;
    // QDesktopServices::openUrl unless replaced.
    using URLOpener = std::function<bool(const QUrl&)>;

    // The logo comes from `loadPebblewickLogoImage()`.
    explicit MainWindow(AppModel& model, QWidget* parent = nullptr);
    // With the given logo; none shows the text "PBWK".
    MainWindow(AppModel& model, std::optional<QImage> logo, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The maker's site, behind the header logo.
    inline static const QUrl pebblewickURL{QStringLiteral("https://pebblewick.example/")};
    static constexpr int columnWidth = 880;
    static constexpr int columnMargin = 16;

    // The drum counters, in display order.
    static const std::array<std::pair<ChannelRole, const char*>, 6>& orderedRoles();

    // The packaged logo, else the development copies below the working directory, else none.
    static std::optional<QImage> loadPebblewickLogoImage();
    // The same lookup from a given resource path and working directory.
    static std::optional<QImage> loadPebblewickLogoImage(const QString& resourcePath,
                                                         const std::filesystem::path& workingDirectory);
    inline static const QString logoResourcePath = QStringLiteral(":/PBWK_dude_hips.png");

    // The header's description of a mode.
    static QString modeDescription(GenerationMode mode);

    bool isTargeted() const { return isTargeted_; }
    bool ignoredFoldersExpanded() const { return ignoredFoldersExpanded_; }
    bool ignoredFilesExpanded() const { return ignoredFilesExpanded_; }
    bool soundSortedExpanded() const { return soundSortedExpanded_; }
    bool showsLogoImage() const { return logo_.has_value(); }

    void setURLOpener(URLOpener opener) { openURL_ = std::move(opener); }

    // The one player of the window, for every card that plays samples.
    AuditionPlayer& auditionPlayer() const { return *auditionPlayer_; }

    // Brings every text, enabling and visibility in line with the model. What the scan report
    // shows (counts, sample lists, ignored items) is built again only when the model's
    // `scanRevision` moved.
    void refresh();
    // How often the CHANNELS card was built from a scan report (or its absence).
    std::int64_t reportBuildCount() const { return reportBuildCount_; }

    // The size at which nothing scrolls: the whole column and the footer, with room for a
    // vertical scroll bar.
    QSize sizeHint() const override;

    // The running line of a job's progress: "WRITING KIT 07  7/99" while banks are written, then
    // the stage the export is at ("Writing to disk…").
    static QString progressText(const ProgressUpdate& update);

    // "99 banks · 1,683 files · 502.3 MB · seed 42", then the export root on its own line.
    static QString exportResultText(const AppModel::CompletedExport& completed);

private:
    void build();
    QWidget* buildHeader();
    QWidget* buildSourceCard();
    QWidget* buildStatsCard();
    QWidget* buildMetadataCard();
    // The SOUND row at the foot of the METADATA card: how every sample is shaped.
    QLayout* buildSoundRow();
    QWidget* buildExportCard();
    QWidget* buildBottomMessage();
    QWidget* buildFooter();

    void refreshSource();
    void refreshStats();
    void refreshMetadata();
    void refreshSound();
    void refreshExport();
    void refreshBottomMessage();
    void keepLogoLastInTabOrder();
    // Scrolls the page to show a card, from its top when it is taller than the page's view.
    void bringIntoView(QWidget* card);

    QString sourceHint() const;
    QString exportText() const;

    void chooseSource();
    void clearSource();
    void chooseOutput();
    void runPrimaryAction();
    void openResultFolder();
    // The folder OPEN FOLDER shows: the root of a finished export or the updated ALM022 folder.
    std::optional<std::filesystem::path> resultFolder() const;
    void setTargeted(bool targeted);
    // The first directory among `urls` becomes the source; false when there is none or a job runs.
    bool acceptDrop(const QList<QUrl>& urls);

    AppModel& model_;
    std::optional<QImage> logo_;
    URLOpener openURL_;
    AuditionPlayer* auditionPlayer_;

    bool isTargeted_ = false;
    bool ignoredFoldersExpanded_ = false;
    bool ignoredFilesExpanded_ = false;
    bool soundSortedExpanded_ = false;

    QScrollArea* scrollArea_ = nullptr;
    QWidget* column_ = nullptr;
    QWidget* metadataCard_ = nullptr;
    // Whether the last refresh showed an ALM022 folder; entering that state brings the metadata,
    // the only thing left to set, into view.
    bool showedExistingBank_ = false;
    // Whether the last refresh showed a running job; its end brings the banks into view.
    bool wasRunning_ = false;
    // The result folder OPEN FOLDER last failed to open; the window says so while it is shown.
    std::optional<std::filesystem::path> unopenedFolder_;
    QWidget* logoLink_ = nullptr;
    // The scan revision the CHANNELS card shows, and whether it showed a report.
    std::optional<std::pair<std::uint64_t, bool>> shownScan_;
    std::int64_t reportBuildCount_ = 0;
    QWidget* footer_ = nullptr;
    mainwindow_detail::WheelLatch* wheelLatch_ = nullptr;

    // Header and mode
    QLabel* descriptionLabel_ = nullptr;
    ThreeWayModeToggle* modeToggle_ = nullptr;

    // Source card
    ReefButton* clearButton_ = nullptr;
    ReefButton* chooseSourceButton_ = nullptr;
    mainwindow_detail::DropZone* dropZone_ = nullptr;
    QLabel* sourceTitleLabel_ = nullptr;
    QLabel* sourcePathLabel_ = nullptr;
    QLabel* sourceHintLabel_ = nullptr;

    // Stats card
    QLabel* channelsMessageLabel_ = nullptr;
    QWidget* scanningRow_ = nullptr;
    mainwindow_detail::WrappingText* scanFailureLabel_ = nullptr;
    QWidget* roleCountsRow_ = nullptr;
    std::vector<mainwindow_detail::CountCell*> roleCells_;
    mainwindow_detail::CountCell* uniformCell_ = nullptr;
    SampleAuditionLists* auditionLists_ = nullptr;
    mainwindow_detail::DisclosureSection* ignoredFoldersSection_ = nullptr;
    mainwindow_detail::DisclosureSection* ignoredFilesSection_ = nullptr;
    // Sorting by sound: the offer, each count's share that came by sound, and those samples.
    QWidget* sortBySoundRow_ = nullptr;
    ReefButton* sortBySoundButton_ = nullptr;
    QWidget* bySoundRow_ = nullptr;
    std::vector<QLabel*> bySoundLabels_;
    mainwindow_detail::DisclosureSection* soundSortedSection_ = nullptr;

    // Metadata card
    QComboBox* bitsPicker_ = nullptr;
    QComboBox* ratePicker_ = nullptr;
    QComboBox* filterPicker_ = nullptr;
    QCheckBox* cvEnabledCheckBox_ = nullptr;
    QComboBox* monoPicker_ = nullptr;
    QCheckBox* trimCheckBox_ = nullptr;
    QComboBox* fadePicker_ = nullptr;
    QComboBox* normalizePicker_ = nullptr;
    QLabel* soundRowNote_ = nullptr;
    std::vector<ChannelToggleButton*> channelButtons_;

    // Export card
    QLabel* exportTitleLabel_ = nullptr;
    ReefButton* chooseOutputButton_ = nullptr;
    ReefButton* cancelButton_ = nullptr;
    ReefButton* primaryButton_ = nullptr;
    QLabel* exportPathLabel_ = nullptr;
    QLabel* exportWarningLabel_ = nullptr;
    QLabel* generateReasonLabel_ = nullptr;

    // Bottom message: the progress or the outcome of the last job
    mainwindow_detail::Spinner* runSpinner_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    mainwindow_detail::WrappingText* bottomMessageLabel_ = nullptr;
    mainwindow_detail::WrappingText* resultDetailsLabel_ = nullptr;
    ReefButton* openFolderButton_ = nullptr;

    BanksCard* banksCard_ = nullptr;
};

} // namespace kelpforge

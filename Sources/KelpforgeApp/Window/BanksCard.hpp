// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeApp/Audition/AutoPreview.hpp"
#include "KelpforgeCore/Audio/SoundProcessing.hpp"
#include "KelpforgeCore/Banks/BankEditing.hpp"
#include "KelpforgeCore/Models.hpp"

#include <QRect>
#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QMenu;
class QMenuBar;
class QScrollArea;
class QSlider;

namespace kelpforge {

class AppModel;
class AuditionPlayer;
class ReefButton;

// The BANKS card, shown while the model has a current document (a finished generation or
// import): every bank with its name and its channels, each channel's role and sample. The arrow
// keys move the selection between channels and banks; a click, Return or Space plays the selected
// channel through the window's player (Space on the channel playing stops it), PLAY BANK plays the
// bank's channels in turn, STOP stops, and AUTO-PREVIEW (off at first) plays where the arrows come
// to rest. A bank as the export holds it plays the export's own file; a changed one plays its new
// sample shaped with the settings the export was written with, as WRITE CHANGES would write it. When
// the settings shown above differ from the export's, the card says so. A play of this card stops
// when its document changes or goes, or when the channel playing gets another sample. Below the banks the
// selected channel is locked alone, with its bank or in every bank, and re-rolled alone, with its bank's
// unlocked channels, or with every unlocked channel; UNDO, REDO and WRITE CHANGES head the card. While the
// model refuses edits (a job runs, the source is still being read) they are disabled and the card says why;
// listening always works.
class BanksCard final : public QWidget {
    Q_OBJECT

public:
    BanksCard(AppModel& model, AuditionPlayer& player, QWidget* parent = nullptr);
    ~BanksCard() override;

    // Brings banks, selection, enabling and texts in line with the model. The banks' rows are
    // built again only when the model's `banksRevision` moved.
    void refresh();
    // How often the banks' rows were built.
    std::int64_t buildCount() const { return buildCount_; }

    // The selected channel; none without banks.
    std::optional<Placement> selection() const { return selection_; }
    // Selects a channel of the shown banks (ignored otherwise) and scrolls it into view.
    void select(const Placement& placement);
    // The channel the player is sounding for this card; none when it plays nothing of it.
    std::optional<Placement> playingPlacement() const;
    // What a channel's cell shows: its role's label and its sample's name; empty when not shown.
    QString roleShown(const Placement& placement) const;
    QString sampleShown(const Placement& placement) const;
    // Where a channel's cell is, in the coordinates of `grid()`.
    QRect cellRect(const Placement& placement) const;
    // The painted banks; it takes the keyboard focus.
    QWidget* grid() const;
    AutoPreview& autoPreview() { return autoPreview_; }
    // Sets AUTO-PREVIEW without emitting `autoPreviewToggled`.
    void setAutoPreviewEnabled(bool enabled);

    // What a preview of the channel plays, and shaped how; none without a sample there.
    std::optional<std::pair<SampleCandidate, SampleSound>> previewOf(const Placement& placement) const;

signals:
    // The player has been told to play these samples in turn (one for a channel, a bank's for
    // PLAY BANK).
    void playRequested(const std::vector<SampleCandidate>& samples);
    // The user turned AUTO-PREVIEW on or off here.
    void autoPreviewToggled(bool enabled);

private:
    class BankGrid;

    void build();
    QHBoxLayout* buildHeader();
    QLabel* buildStatusLine();
    QLabel* buildSettingsLine();
    QScrollArea* buildGrid();
    QLabel* buildSelectionLine();
    QHBoxLayout* buildListeningRow();
    QHBoxLayout* buildLockRow();
    QHBoxLayout* buildRerollRow();
    QLabel* buildOutputMessageLine();
    void buildRows();
    void refreshButtons();
    void refreshStatus();
    void moveSelection(const Placement& placement, bool fromKeyboard);
    void play(const Placement& placement);
    // Space: stops the channel when it is the one playing, else plays it.
    void toggle(const Placement& placement);
    void playBank();
    void playPreviews(std::vector<std::pair<Placement, std::pair<SampleCandidate, SampleSound>>> previews);
    // Stops what this card plays.
    void stopOwnPlay();
    void rerollSelected(const PlacementSelection& selection);
    void markPlaying();
    // The player's volume on the slider and beside it.
    void showVolume();
    void showOutputMessage();
    const SampleCandidate* sampleAt(const Placement& placement) const;

    AppModel& model_;
    AuditionPlayer& player_;
    AutoPreview autoPreview_;

    std::optional<Placement> selection_;
    // The document the selection belongs to, by its source folder and time of export (edits
    // keep both).
    std::optional<std::pair<std::filesystem::path, std::chrono::system_clock::time_point>> shownDocument_;
    // The model's banks revision the rows show.
    std::optional<std::uint64_t> shownRevision_;
    std::int64_t buildCount_ = 0;
    // What this card last asked the player to play, in order.
    std::vector<std::pair<Placement, SampleCandidate>> playing_;
    // The document's sample of each placement asked for, to notice a re-roll of one playing.
    std::vector<std::pair<Placement, SampleCandidate>> playingFromDocument_;
    // Why the last sample this card asked for could not be played; cleared by the next request.
    QString failure_;

    QLabel* statusLabel_ = nullptr;
    QLabel* settingsLabel_ = nullptr;
    QLabel* selectionLabel_ = nullptr;
    QLabel* outputMessageLabel_ = nullptr;
    QLabel* volumeValueLabel_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    BankGrid* grid_ = nullptr;
    ReefButton* undoButton_ = nullptr;
    ReefButton* redoButton_ = nullptr;
    ReefButton* writeChangesButton_ = nullptr;
    ReefButton* playBankButton_ = nullptr;
    ReefButton* stopButton_ = nullptr;
    ReefButton* lockPlacementButton_ = nullptr;
    ReefButton* lockBankButton_ = nullptr;
    ReefButton* lockChannelButton_ = nullptr;
    ReefButton* rerollPlacementButton_ = nullptr;
    ReefButton* rerollBankButton_ = nullptr;
    ReefButton* rerollAllButton_ = nullptr;
    QCheckBox* autoPreviewCheckBox_ = nullptr;
    QSlider* volumeSlider_ = nullptr;
};

// The Edit menu: "Undo" (Ctrl+Z) and "Redo" (Ctrl+Shift+Z) of the bank edits, enabled while the
// model can undo or redo, checked again on every `changed()`.
QMenu* addBankEditMenu(QMenuBar& bar, AppModel& model);

} // namespace kelpforge

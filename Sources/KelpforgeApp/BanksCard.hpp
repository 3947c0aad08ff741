// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeApp/AutoPreview.hpp"
#include "KelpforgeCore/BankEditing.hpp"
#include "KelpforgeCore/Models.hpp"

#include <QRect>
#include <QString>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

class QCheckBox;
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
// keys move the selection between channels and banks; a click or Space plays the selected channel
// through the window's player, PLAY BANK plays the bank's channels in turn, and AUTO-PREVIEW (off
// at first) plays where the arrows come to rest. Below the banks the selected channel is locked
// alone, with its bank or in every bank, and re-rolled alone, with its bank's unlocked channels,
// or with every unlocked channel; UNDO, REDO and WRITE CHANGES head the card. While the model
// refuses edits (a job runs, the source is still being read) they are disabled and the card says
// why; listening always works.
class BanksCard final : public QWidget {
    Q_OBJECT

public:
    BanksCard(AppModel& model, AuditionPlayer& player, QWidget* parent = nullptr);
    ~BanksCard() override;

    // Brings banks, selection, enabling and texts in line with the model.
    void refresh();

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

signals:
    // The player has been told to play these samples in turn (one for a channel, a bank's for
    // PLAY BANK).
    void playRequested(const std::vector<SampleCandidate>& samples);

private:
    class BankGrid;

    void build();
    void refreshButtons();
    void refreshStatus();
    void moveSelection(const Placement& placement, bool fromKeyboard);
    void play(const Placement& placement);
    void playBank();
    void rerollSelected(const PlacementSelection& selection);
    void markPlaying();
    void showOutputMessage();
    const SampleCandidate* sampleAt(const Placement& placement) const;

    AppModel& model_;
    AuditionPlayer& player_;
    AutoPreview autoPreview_;

    std::optional<Placement> selection_;
    // The document the selection belongs to, by its source folder and time of export (edits
    // keep both).
    std::optional<std::pair<std::filesystem::path, std::chrono::system_clock::time_point>> shownDocument_;
    // What this card last asked the player to play, in order.
    std::vector<std::pair<Placement, SampleCandidate>> playing_;

    QLabel* statusLabel_ = nullptr;
    QLabel* selectionLabel_ = nullptr;
    QLabel* outputMessageLabel_ = nullptr;
    QLabel* volumeValueLabel_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    BankGrid* grid_ = nullptr;
    ReefButton* undoButton_ = nullptr;
    ReefButton* redoButton_ = nullptr;
    ReefButton* writeChangesButton_ = nullptr;
    ReefButton* playBankButton_ = nullptr;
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

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeApp/Audition/AutoPreview.hpp"
#include "KelpforgeCore/Models.hpp"

#include <QListView>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QHBoxLayout;
class QLabel;

namespace kelpforge {

class AuditionPlayer;
class ListeningRow;

// The scanned samples of each role, listed under the CHANNELS card's counts so they can be heard
// before generating: a click, or Return on the selected row, plays a sample through the player;
// Space plays it too, or stops it while it plays; the one playing is marked. The arrow keys move
// within a list (and Left and Right to the next list), playing where they rest with AUTO-PREVIEW.
// Drums show one narrow list under each of the six counters, loops and stabs one list across the
// card. Below them STOP, AUTO-PREVIEW and VOLUME, then the player's "no audio output" message or
// why a sample could not be played. What these lists play stops when they are rebuilt or hidden.
class SampleAuditionLists final : public QWidget {
    Q_OBJECT

public:
    // Matches the counters above: cells at least this wide, this far apart.
    static constexpr int drumColumnWidth = 124;
    static constexpr int columnSpacing = 8;
    static constexpr int visibleRows = 5;

    // `drumRoles` are the counters' roles in display order.
    SampleAuditionLists(AuditionPlayer& player, std::vector<ChannelRole> drumRoles,
                        QWidget* parent = nullptr);

    // Lists the buckets of the report's mode; hidden without a report. The report is shared, not
    // copied: the one already shown costs nothing, and a new one rebuilds the lists only when its
    // buckets differ, so a selection survives the window's refreshes and a rescan that finds the
    // same samples.
    void setReport(std::shared_ptr<const ScanReport> report);
    // How often the lists were built; each build lists every sample again.
    std::int64_t buildCount() const { return buildCount_; }

    // The list of a role, or nullptr when the shown mode has none.
    QListView* list(ChannelRole role) const;

    AutoPreview& autoPreview() { return autoPreview_; }
    // Sets AUTO-PREVIEW without emitting `autoPreviewToggled`.
    void setAutoPreviewEnabled(bool enabled);

signals:
    // A sample was asked for; the player has been told to play it.
    void playRequested(const SampleCandidate& sample);
    // The user turned AUTO-PREVIEW on or off here.
    void autoPreviewToggled(bool enabled);

private:
    class SampleList;

    // The roles listed for a report, in display order.
    std::vector<ChannelRole> shownRoles(const ScanReport& report) const;
    void rebuild();
    void request(const SampleCandidate& sample);
    // Space: stops the sample when it is the one this card plays, else plays it.
    void toggle(const SampleCandidate& sample);
    // Left or Right from `list`: the neighbouring list takes the focus at the same row.
    void stepAside(const SampleList* list, int direction, int row);
    // Stops what this card plays.
    void stopOwnPlay();
    void markPlaying();
    void showOutputMessage();

    AuditionPlayer& player_;
    std::vector<ChannelRole> drumRoles_;
    AutoPreview autoPreview_;
    ListeningRow* listening_ = nullptr;
    // Why the last sample this card asked for could not be played; cleared by the next request.
    QString failure_;
    QWidget* columns_;
    QHBoxLayout* columnsLayout_;
    QLabel* message_;
    std::vector<std::pair<ChannelRole, SampleList*>> lists_;
    // The lists show this report's buckets.
    std::shared_ptr<const ScanReport> shown_;
    std::int64_t buildCount_ = 0;
};

} // namespace kelpforge

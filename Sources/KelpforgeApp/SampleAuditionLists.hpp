// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KelpforgeCore/Models.hpp"

#include <QListWidget>
#include <QString>
#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

class QHBoxLayout;
class QLabel;

namespace kelpforge {

class AuditionPlayer;

// The scanned samples of each role, listed under the CHANNELS card's counts so they can be heard
// before generating: a click, or Space or Return on the selected row, plays a sample through the
// player; the one playing is marked. Drums show one narrow list under each of the six counters,
// loops and stabs one list across the card. The player's "no audio output" message shows below.
class SampleAuditionLists final : public QWidget {
    Q_OBJECT

public:
    // Matches the counters above: cells this wide, this far apart.
    static constexpr int drumColumnWidth = 124;
    static constexpr int columnSpacing = 8;
    static constexpr int visibleRows = 5;

    // `drumRoles` are the counters' roles in display order.
    SampleAuditionLists(AuditionPlayer& player, std::vector<ChannelRole> drumRoles,
                        QWidget* parent = nullptr);

    // Lists the buckets of the report's mode; hidden without a report. The lists are rebuilt only
    // when the buckets change, so a selection survives the window's refreshes.
    void setReport(const ScanReport* report);

    // The list of a role, or nullptr when the shown mode has none.
    QListWidget* list(ChannelRole role) const;

signals:
    // A sample was asked for; the player has been told to play it.
    void playRequested(const SampleCandidate& sample);

private:
    class SampleList;

    void rebuild(GenerationMode mode,
                 const std::vector<std::pair<ChannelRole, std::vector<SampleCandidate>>>& buckets);
    void request(const SampleCandidate& sample);
    void markPlaying();
    void showOutputMessage();

    AuditionPlayer& player_;
    std::vector<ChannelRole> drumRoles_;
    QWidget* columns_;
    QHBoxLayout* columnsLayout_;
    QLabel* message_;
    std::vector<std::pair<ChannelRole, SampleList*>> lists_;
    std::optional<
        std::pair<GenerationMode, std::vector<std::pair<ChannelRole, std::vector<SampleCandidate>>>>>
        shown_;
};

} // namespace kelpforge

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeApp/Window/SampleAuditionLists.hpp"

#include "KelpforgeApp/Audition/AuditionPlayer.hpp"
#include "KelpforgeApp/Model/Dialogs.hpp"
#include "KelpforgeApp/Window/ListeningRow.hpp"
#include "KelpforgeApp/Window/MainWindowWidgets.hpp"
#include "KelpforgeApp/Window/ReefTheme.hpp"

#include <QAbstractListModel>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string_view>

namespace kelpforge {

using ReefTheme::FontWeight;

namespace {

// Shows a report's samples as one list per channel role and plays them on a click, a key or an
// automatic preview. The lists know nothing of the player: they call the callbacks set in
// rebuild(), which lead through request() to the player, and its playbackChanged signal comes back
// to mark the playing rows. The list models only point into the report that shown_ keeps alive, so
// a new report means rebinding them or rebuilding the lists. The player may serve others too, so
// requester() is compared with this widget before a play is stopped or a failure shown.
constexpr int playingRole = Qt::UserRole + 2;
constexpr int rowHeight = 22;
constexpr int cornerRadius = 10;

// Used both to draw and to measure the text, so that names are cut at the width they really take.
QFont rowFont() {
    return ReefTheme::font(FontWeight::regular, 12);
}

// One sample name per row; the selected row on a faint accent, the playing one in accent with a
// play mark.
class SampleRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The fixed height must agree with setUniformItemSizes() and with the list height computed in
    // the SampleList constructor.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return {option.rect.width(), rowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The view uses one painter for its rows, so the pen, font and render hint set here must
        // be undone before the next one.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // The inset leaves a gap between neighbouring rows: a 22 point row is drawn 20 high.
        const QRectF row = QRectF(option.rect).adjusted(3, 1, -3, -1);
        if (option.state & QStyle::State_Selected) {
            QPainterPath shape;
            ReefTheme::addRoundedRect(shape, row, 6);
            painter->fillPath(shape, ReefTheme::withOpacity(ReefTheme::accent, 0.28));
        }
        const bool playing = index.data(playingRole).toBool();
        constexpr qreal markWidth = 12;
        if (playing) {
            // The mark is a triangle 7 wide and 8 high, pointing right and centred on the row.
            const qreal middle = row.center().y();
            QPainterPath mark;
            mark.moveTo(row.left() + 5, middle - 4);
            mark.lineTo(row.left() + 5 + 7, middle);
            mark.lineTo(row.left() + 5, middle + 4);
            mark.closeSubpath();
            painter->fillPath(mark, ReefTheme::accent);
        }
        painter->setFont(rowFont());
        painter->setPen(playing ? ReefTheme::accent : ReefTheme::ink);
        // The play mark ends 12 from the row's left edge and the name then starts at 17 (5 + 12),
        // leaving a gap of 5; without a mark it starts at 6.
        const QRectF text = row.adjusted(playing ? 5 + markWidth : 6, 0, -4, 0);
        painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                          QFontMetrics(rowFont()).elidedText(index.data(Qt::DisplayRole).toString(),
                                                             Qt::ElideRight, static_cast<int>(text.width())));
        painter->restore();
    }
};

} // namespace

// The samples of one bucket, read from the report as rows are drawn: a list of thousands costs
// no more to show than a list of five.
class SampleListModel final : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    // `samples` must outlive the model, or be replaced by equal ones with `rebind`.
    void setSamples(const std::vector<SampleCandidate>& samples) {
        // The reset makes the view drop its selection. The marked rows are cleared because their
        // numbers belong to the old samples, so the caller has to mark the playing sample again.
        beginResetModel();
        samples_ = &samples;
        playingRows_.clear();
        endResetModel();
    }
    // No reset is signalled, so selection, scroll position and marks stay. This holds only if the
    // new vector has the same rows in the same order.
    void rebind(const std::vector<SampleCandidate>& samples) { samples_ = &samples; }

    // Gives null for an invalid index, for a model without samples and for a row past the end;
    // data() and SampleList::act() rely on this instead of checking themselves.
    const SampleCandidate* sample(const QModelIndex& index) const {
        return index.isValid() && samples_ && static_cast<std::size_t>(index.row()) < samples_->size()
                   ? &(*samples_)[static_cast<std::size_t>(index.row())]
                   : nullptr;
    }

    int rowCount(const QModelIndex& parent) const override {
        // A flat list has no children, so a valid parent has no rows.
        return parent.isValid() || !samples_ ? 0 : static_cast<int>(samples_->size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        const SampleCandidate* shown = sample(index);
        if (!shown) {
            return {};
        }
        switch (role) {
        case Qt::DisplayRole:
            return qString(shown->displayName);
        case Qt::ToolTipRole:
            return qStringFromPath(shown->source);
        case playingRole:
            return std::find(playingRows_.begin(), playingRows_.end(), index.row()) != playingRows_.end();
        default:
            return {};
        }
    }

    // Marks the rows of the sample at `playing` (none: no row).
    void markPlaying(const std::filesystem::path* playing) {
        // One file can stand in several rows, and then they are marked together.
        std::vector<int> rows;
        if (playing && samples_) {
            for (std::size_t row = 0; row < samples_->size(); ++row) {
                if ((*samples_)[row].source == *playing) {
                    rows.push_back(static_cast<int>(row));
                }
            }
        }
        // Nothing to repaint when the marks stay where they are, as when playbackChanged arrives
        // again for the same sample.
        if (rows == playingRows_) {
            return;
        }
        // The swap comes before the signals because data() answers from playingRows_. When play
        // moves from row 2 to row 5, rows now holds 2 and playingRows_ holds 5, and both are
        // repainted: one loses the mark, the other gains it.
        std::swap(rows, playingRows_);
        for (const std::vector<int>* changed : {&rows, &playingRows_}) {
            for (const int row : *changed) {
                emit dataChanged(index(row), index(row), {playingRole});
            }
        }
    }

private:
    // Not owned; it points into the report held by SampleAuditionLists::shown_.
    const std::vector<SampleCandidate>* samples_ = nullptr;
    std::vector<int> playingRows_;
};

// A raised, outlined list like the counters; plays on a click and on Return, plays or stops on
// Space, and says where the arrow keys bring the selection.
class SampleAuditionLists::SampleList final : public QListView {
public:
    using SampleAction = std::function<void(const SampleCandidate&)>;

    SampleAction onPlay;
    SampleAction onToggle;
    // The keyboard moved the selection onto a sample.
    SampleAction onMoved;
    // Left (-1) or Right (+1) at a row.
    std::function<void(int direction, int row)> onStepAside;

    explicit SampleList(ChannelRole role, QWidget* parent)
        : QListView(parent), samples_(new SampleListModel(this)) {
        setObjectName(QStringLiteral("auditionList_") + qString(storedName(role)));
        setAccessibleName(qString(displayName(role)) + QStringLiteral(" samples"));
        setToolTip(QStringLiteral("Click, or press Space, to hear a sample"));
        setModel(samples_);
        setItemDelegate(new SampleRowDelegate(this));
        // Lets the view measure one row instead of asking the delegate about thousands.
        setUniformItemSizes(true);
        setSelectionMode(QAbstractItemView::SingleSelection);
        setFocusPolicy(Qt::StrongFocus);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        setCursor(Qt::PointingHandCursor);
        // The viewport must stay unfilled, or it would cover the rounded panel's corners with a
        // plain rectangle.
        viewport()->setAutoFillBackground(false);
        setStyleSheet(QStringLiteral(
            "QListView { background: transparent; padding: 4px 0; }"
            "QScrollBar:vertical { background: transparent; width: 6px; margin: 4px 2px 4px 0; }"
            "QScrollBar::handle:vertical { background: rgba(248, 248, 242, 56); border-radius: 3px;"
            " min-height: 20px; }"
            "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
            "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
        // The extra 8 is the style sheet's padding, 4 above and 4 below; five visible rows would
        // make 5 × 22 + 8 = 118.
        setFixedHeight(visibleRows * rowHeight + 8);
        connect(this, &QListView::clicked, this, [this](const QModelIndex& index) { act(onPlay, index); });
    }

    SampleListModel& samples() const { return *samples_; }
    int count() const { return samples_->rowCount({}); }

    // Selects a row as the arrow keys would.
    void moveTo(int row) {
        // Reports the row even if it was current already, unlike keyPressEvent(), so stepping back
        // to a list announces its sample again. A row out of range gives an invalid index and
        // reports nothing.
        setCurrentIndex(samples_->index(row));
        if (currentIndex().isValid()) {
            act(onMoved, currentIndex());
        }
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        // Without a current row these keys fall through to the view's own handling.
        if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) &&
            currentIndex().isValid()) {
            act(key == Qt::Key_Space ? onToggle : onPlay, currentIndex());
            event->accept();
            return;
        }
        if ((key == Qt::Key_Left || key == Qt::Key_Right) && onStepAside) {
            // With no current row, row() is -1 and is raised to 0, so the neighbour starts at its
            // first sample. The key is consumed even when there is no list to step to.
            onStepAside(key == Qt::Key_Left ? -1 : 1, std::max(currentIndex().row(), 0));
            event->accept();
            return;
        }
        // The view moves the selection itself, and comparing before and after finds out whether it
        // did. Up on the first row changes nothing and so reports nothing.
        const QPersistentModelIndex before = currentIndex();
        QListView::keyPressEvent(event);
        if (currentIndex().isValid() && currentIndex() != before) {
            act(onMoved, currentIndex());
        }
    }

    void paintEvent(QPaintEvent* event) override {
        {
            // The inner block ends this painter before the base class opens its own on the same
            // viewport, as a widget takes only one active painter at a time.
            QPainter painter(viewport());
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath shape;
            // Half a point of inset puts the 1 point outline fully inside the viewport instead of
            // cutting it at the edge.
            ReefTheme::addRoundedRect(shape, QRectF(viewport()->rect()).adjusted(0.5, 0.5, -0.5, -0.5),
                                      cornerRadius);
            painter.fillPath(shape, ReefTheme::panelRaised);
            painter.setPen(QPen(ReefTheme::line, 1));
            painter.drawPath(shape);
        }
        QListView::paintEvent(event);
    }

private:
    // Indexes without a sample and callbacks that were not set are ignored here, so the callers
    // need no checks.
    void act(const SampleAction& action, const QModelIndex& index) const {
        if (const SampleCandidate* sample = samples_->sample(index); sample && action) {
            action(*sample);
        }
    }

    SampleListModel* samples_;
};

SampleAuditionLists::SampleAuditionLists(AuditionPlayer& player, std::vector<ChannelRole> drumRoles,
                                         QWidget* parent)
    : QWidget(parent), player_(player), drumRoles_(std::move(drumRoles)),
      autoPreview_([this](const SampleCandidate& sample) { request(sample); }) {
    setObjectName(QStringLiteral("auditionLists"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    columns_ = new QWidget(this);
    columnsLayout_ = new QHBoxLayout(columns_);
    columnsLayout_->setContentsMargins(0, 0, 0, 0);
    columnsLayout_->setSpacing(columnSpacing);
    layout->addWidget(columns_);

    listening_ = new ListeningRow(player_, QStringLiteral("audition"), this);
    connect(listening_, &ListeningRow::autoPreviewToggled, this, [this](bool enabled) {
        autoPreview_.setEnabled(enabled);
        emit autoPreviewToggled(enabled);
    });
    layout->addWidget(listening_);

    message_ = mainwindow_detail::makeLabel({}, FontWeight::regular, 13, ReefTheme::muted,
                                            QStringLiteral("auditionMessageLabel"), this);
    message_->setWordWrap(true);
    layout->addWidget(message_);
    showOutputMessage();

    // Runs for plays started by others as well, so a row is marked whenever its file is the one
    // playing.
    connect(&player_, &AuditionPlayer::playbackChanged, this, [this] {
        markPlaying();
        showOutputMessage();
    });
    connect(&player_, &AuditionPlayer::outputUnavailable, this, &SampleAuditionLists::showOutputMessage);
    connect(&player_, &AuditionPlayer::playbackFailed, this, [this](const QString& message) {
        // A failure is shown only where its play was requested.
        if (player_.requester() == this) {
            failure_ = message;
            showOutputMessage();
        }
    });
    // Stays hidden until setReport() brings a report.
    hide();
}

void SampleAuditionLists::setAutoPreviewEnabled(bool enabled) {
    listening_->setAutoPreviewEnabled(enabled);
    autoPreview_.setEnabled(enabled);
}

// Leaves a play requested by someone else running.
void SampleAuditionLists::stopOwnPlay() {
    autoPreview_.cancel();
    if (player_.requester() == this) {
        player_.stop();
    }
}

// Gives null for a role that is not shown. The pointer is good only until the next rebuild(),
// which deletes the lists.
QListView* SampleAuditionLists::list(ChannelRole role) const {
    for (const auto& [listRole, list] : lists_) {
        if (listRole == role) {
            return list;
        }
    }
    return nullptr;
}

std::vector<ChannelRole> SampleAuditionLists::shownRoles(const ScanReport& report) const {
    if (report.mode == GenerationMode::drums) {
        return drumRoles_;
    }
    return {report.mode == GenerationMode::loops ? ChannelRole::loop : ChannelRole::stab};
}

void SampleAuditionLists::setReport(std::shared_ptr<const ScanReport> report) {
    // A null report only hides the widget: shown_ and the lists remain, so the same report coming
    // back needs no rebuild.
    setVisible(report != nullptr);
    if (!report) {
        // Nothing of a report that is gone keeps playing.
        stopOwnPlay();
        return;
    }
    if (report == shown_) {
        return;
    }
    // The rows show names and paths; the samples behind them are the new report's either way.
    const auto sameRows = [](const std::vector<SampleCandidate>& left,
                             const std::vector<SampleCandidate>& right) {
        // The form with both ends also returns false when the lengths differ, so neither range is
        // read past its end.
        return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                          [](const SampleCandidate& one, const SampleCandidate& other) {
                              // native() compares the text exactly as written: "a/b" and "a//b"
                              // differ here, though path's own == treats them as equal.
                              return one.source.native() == other.source.native() &&
                                     one.displayName == other.displayName;
                          });
    };
    const std::vector<ChannelRole> roles = shownRoles(*report);
    // With nothing shown yet this is false and the lists are built for the first time.
    const bool sameSamples =
        shown_ && shown_->mode == report->mode &&
        std::all_of(roles.begin(), roles.end(), [&](ChannelRole role) {
            return sameRows(shown_->buckets.samples(role), report->buckets.samples(role));
        });
    // This can free the old report that the models point into, which is why even unchanged rows
    // are bound to the new one below.
    shown_ = std::move(report);
    if (sameSamples) {
        // Keeping the lists preserves selection, scroll position and a running play when a new
        // scan finds the same samples.
        for (const auto& [role, list] : lists_) {
            list->samples().rebind(shown_->buckets.samples(role));
        }
        return;
    }
    rebuild();
}

void SampleAuditionLists::rebuild() {
    ++buildCount_;
    stopOwnPlay();
    failure_.clear();
    // A layout item does not own its widget, so the list and its item are deleted separately. The
    // pointers in lists_ are stale from here until it is cleared.
    while (QLayoutItem* item = columnsLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    lists_.clear();
    const GenerationMode mode = shown_->mode;
    for (const ChannelRole role : shownRoles(*shown_)) {
        auto* list = new SampleList(role, columns_);
        // An explicit play first drops a preview that the arrow keys asked for, so that it does
        // not follow the chosen sample.
        list->onPlay = [this](const SampleCandidate& sample) {
            autoPreview_.cancel();
            request(sample);
        };
        list->onToggle = [this](const SampleCandidate& sample) { toggle(sample); };
        list->onMoved = [this](const SampleCandidate& sample) { autoPreview_.select(sample); };
        // Capturing the raw pointer works because the callback is a member of that same list and
        // goes with it.
        list->onStepAside = [this, list](int direction, int row) { stepAside(list, direction, row); };
        if (mode == GenerationMode::drums) {
            // Under its counter, which widens with the card alike.
            list->setMinimumWidth(drumColumnWidth);
        }
        list->samples().setSamples(shown_->buckets.samples(role));
        // Equal stretch shares the width evenly between the columns.
        columnsLayout_->addWidget(list, 1);
        // A child added to a shown widget stays hidden until told otherwise.
        list->show();
        lists_.emplace_back(role, list);
    }
    // The new models start without marks, while the player may be playing a file they contain.
    markPlaying();
}

void SampleAuditionLists::request(const SampleCandidate& sample) {
    // Cleared before play(), since a failure signalled from inside that call sets failure_ again
    // and must survive. Passing this widget as requester is what the later ownership checks
    // compare with.
    failure_.clear();
    player_.play(sample, this);
    showOutputMessage();
    emit playRequested(sample);
}

void SampleAuditionLists::toggle(const SampleCandidate& sample) {
    autoPreview_.cancel();
    const SampleCandidate* playing = player_.current();
    // Only this widget's own play of the same file is stopped; if another requester is playing
    // that file, it is requested again from here. Comparing the source means a second row with the
    // same file stops it too.
    if (player_.requester() == this && playing && playing->source == sample.source) {
        player_.stop();
        return;
    }
    request(sample);
}

void SampleAuditionLists::stepAside(const SampleList* list, int direction, int row) {
    std::size_t index = 0;
    // Finds the position of the list the key was pressed in, from which the search goes left or
    // right.
    while (index < lists_.size() && lists_[index].second != list) {
        ++index;
    }
    // Past the empty lists (a kit without closed hats) to the next one holding samples.
    for (auto next = static_cast<std::ptrdiff_t>(index) + direction;
         next >= 0 && next < static_cast<std::ptrdiff_t>(lists_.size()); next += direction) {
        SampleList* target = lists_[static_cast<std::size_t>(next)].second;
        if (target->count() == 0) {
            continue;
        }
        // Focus moves along with the selection, so the next arrow key is handled by the new list.
        target->setFocus(Qt::TabFocusReason);
        // Keeps the same row where it can: from row 9 into a list of 4 samples it lands on row 3.
        // moveTo() then reports the sample through onMoved, as an up or down key would. At the
        // outermost list the loop ends without a move, so there is no wrapping round.
        target->moveTo(std::min(row, target->count() - 1));
        return;
    }
}

void SampleAuditionLists::showOutputMessage() {
    ListeningRow::showPlayerMessage(message_, player_, failure_);
}

void SampleAuditionLists::markPlaying() {
    // Null when nothing is playing, which clears the marks in the lists. The path goes to each
    // list, so a file present under two roles is marked in both.
    const SampleCandidate* playing = player_.current();
    for (const auto& entry : lists_) {
        entry.second->samples().markPlaying(playing ? &playing->source : nullptr);
    }
}

} // namespace kelpforge

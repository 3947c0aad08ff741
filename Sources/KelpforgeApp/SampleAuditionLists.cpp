// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeApp/SampleAuditionLists.hpp"

#include "KelpforgeApp/AuditionPlayer.hpp"
#include "KelpforgeApp/ContentViewWidgets.hpp"
#include "KelpforgeApp/ListeningRow.hpp"
#include "KelpforgeApp/Panels.hpp"
#include "KelpforgeApp/ReefTheme.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <filesystem>
#include <functional>
#include <string_view>

namespace kelpforge {

using ReefTheme::FontWeight;

namespace {

// Shows the samples of a scan report as side-by-side lists and plays them through a player that
// other requesters can share. setReport picks the roles for the report's mode and calls rebuild,
// which creates one list per role and wires its callbacks. Clicks and Return go straight to
// request, Space goes through toggle, and keyboard moves go to autoPreview_, which was given
// request as its callback. The player's signals come back through markPlaying and
// showOutputMessage, so play marks and messages follow its state. Play is stopped from here only
// when this widget is the player's requester.
constexpr int sampleRole = Qt::UserRole + 1; // the row's index into its list's samples
// A new row has no value under this role, and an unset value reads as false, so rows start
// unmarked.
constexpr int playingRole = Qt::UserRole + 2;
// Used both for the delegate's size hint and for the list's fixed height, so the two stay in step.
constexpr int rowHeight = 22;
constexpr int cornerRadius = 10;

QFont rowFont() {
    return ReefTheme::font(FontWeight::regular, 12);
}

// One sample name per row; the selected row on a faint accent, the playing one in accent with a
// play mark.
class SampleRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return {option.rect.width(), rowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // The inset turns a 22 pixel row into a 20 pixel highlight, which leaves a 2 pixel gap
        // between neighbouring rows.
        const QRectF row = QRectF(option.rect).adjusted(3, 1, -3, -1);
        if (option.state & QStyle::State_Selected) {
            QPainterPath shape;
            ReefTheme::addRoundedRect(shape, row, 6);
            painter->fillPath(shape, ReefTheme::withOpacity(ReefTheme::accent, 0.28));
        }
        const bool playing = index.data(playingRole).toBool();
        constexpr qreal markWidth = 12;
        if (playing) {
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
        // The name starts 5 + 12 = 17 pixels into a playing row, clear of the mark that ends at
        // 12, and 6 pixels into the others. The elision below uses this narrowed width, so a
        // playing name may be cut shorter.
        const QRectF text = row.adjusted(playing ? 5 + markWidth : 6, 0, -4, 0);
        painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                          QFontMetrics(rowFont()).elidedText(index.data(Qt::DisplayRole).toString(),
                                                             Qt::ElideRight, static_cast<int>(text.width())));
        painter->restore();
    }
};

} // namespace

// A raised, outlined list like the counters; plays on a click and on Return, plays or stops on
// Space, and says where the arrow keys bring the selection.
class SampleAuditionLists::SampleList final : public QListWidget {
public:
    using SampleAction = std::function<void(const SampleCandidate&)>;

    // These callbacks are set by rebuild after construction. An empty one is allowed: act and
    // keyPressEvent test them before calling.
    SampleAction onPlay;
    SampleAction onToggle;
    // The keyboard moved the selection onto a sample.
    SampleAction onMoved;
    // Left (-1) or Right (+1) at a row.
    std::function<void(int direction, int row)> onStepAside;

    explicit SampleList(ChannelRole role, QWidget* parent) : QListWidget(parent) {
        setObjectName(QStringLiteral("auditionList_") + qString(rawValue(role)));
        setAccessibleName(qString(displayName(role)) + QStringLiteral(" samples"));
        setToolTip(QStringLiteral("Click, or press Space, to hear a sample"));
        setItemDelegate(new SampleRowDelegate(this));
        setUniformItemSizes(true);
        setSelectionMode(QAbstractItemView::SingleSelection);
        setFocusPolicy(Qt::StrongFocus);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        setCursor(Qt::PointingHandCursor);
        // The viewport must not fill itself, or the rounded panel drawn in paintEvent would lose
        // its transparent corners.
        viewport()->setAutoFillBackground(false);
        setStyleSheet(QStringLiteral(
            "QListWidget { background: transparent; padding: 4px 0; }"
            "QScrollBar:vertical { background: transparent; width: 6px; margin: 4px 2px 4px 0; }"
            "QScrollBar::handle:vertical { background: rgba(248, 248, 242, 56); border-radius: 3px;"
            " min-height: 20px; }"
            "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
            "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
        // The extra 8 pixels match the style sheet's 4 pixel padding above and below; five rows,
        // for example, would need 5 * 22 + 8 = 118.
        setFixedHeight(visibleRows * rowHeight + 8);
        connect(this, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { act(onPlay, item); });
    }

    // Replaces the rows and the samples behind them together, because each row stores an index
    // into samples_. Each item is owned by the list through its parent argument, and clear deletes
    // the old ones. Selection changes made here don't reach onMoved, which only moveTo and
    // keyPressEvent call.
    void setSamples(const std::vector<SampleCandidate>& samples) {
        samples_ = samples;
        clear();
        for (std::size_t i = 0; i < samples_.size(); ++i) {
            auto* item = new QListWidgetItem(QString::fromStdString(samples_[i].displayName), this);
            item->setData(sampleRole, static_cast<qulonglong>(i));
            item->setToolTip(QString::fromStdString(samples_[i].sourceURL.string()));
        }
    }

    // Selects a row as the arrow keys would.
    void moveTo(int row) {
        // A row out of range leaves no current item, and nothing is reported. A valid row is
        // reported even if it was already current, unlike in keyPressEvent.
        setCurrentRow(row);
        if (currentItem() != nullptr) {
            act(onMoved, currentItem());
        }
    }

    // Marks the rows of the sample at `playing` (none: no row).
    void markPlaying(const std::filesystem::path* playing) {
        // Rows are matched by file path, so a file listed twice is marked twice.
        for (int row = 0; row < count(); ++row) {
            QListWidgetItem* entry = item(row);
            const bool isPlaying =
                playing != nullptr && samples_[entry->data(sampleRole).toULongLong()].sourceURL == *playing;
            // Writing only on a change spares the unchanged rows a data change notice and a
            // repaint.
            if (entry->data(playingRole).toBool() != isPlaying) {
                entry->setData(playingRole, isPlaying);
            }
        }
    }

protected:
    // Takes the play and sideways keys before the base class can apply its own handling to them.
    // With no current item, Space and Return fall through to the base class.
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) &&
            currentItem() != nullptr) {
            act(key == Qt::Key_Space ? onToggle : onPlay, currentItem());
            event->accept();
            return;
        }
        if ((key == Qt::Key_Left || key == Qt::Key_Right) && onStepAside) {
            // currentRow is -1 when nothing is current; the neighbour is then entered at row 0.
            onStepAside(key == Qt::Key_Left ? -1 : 1, std::max(currentRow(), 0));
            event->accept();
            return;
        }
        // Comparing the current item before and after the base class handles the key means that
        // Down on the last row, which moves nothing, starts no preview. Other keys that move the
        // current item, such as Page Down or type-ahead search, count as moves too.
        QListWidgetItem* before = currentItem();
        QListWidget::keyPressEvent(event);
        if (currentItem() != nullptr && currentItem() != before) {
            act(onMoved, currentItem());
        }
    }

    void paintEvent(QPaintEvent* event) override {
        {
            // This painter lives in its own scope because it must be finished before the base
            // class opens another on the same viewport. The rows are then drawn over the panel.
            QPainter painter(viewport());
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath shape;
            // The half pixel inset centres the 1 pixel outline on whole pixels and keeps it inside
            // the viewport.
            ReefTheme::addRoundedRect(shape, QRectF(viewport()->rect()).adjusted(0.5, 0.5, -0.5, -0.5),
                                      cornerRadius);
            painter.fillPath(shape, ReefTheme::panelRaised);
            painter.setPen(QPen(ReefTheme::line, 1));
            painter.drawPath(shape);
        }
        QListWidget::paintEvent(event);
    }

private:
    // Resolves a row to its sample through the stored index. The item must not be null; an index
    // past the samples or an unset callback does nothing.
    void act(const SampleAction& action, QListWidgetItem* item) const {
        const auto index = item->data(sampleRole).toULongLong();
        if (index < samples_.size() && action) {
            action(samples_[index]);
        }
    }

    std::vector<SampleCandidate> samples_;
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
    // The user's switch in the row is applied to autoPreview_ first and then passed on to the
    // owner of this widget.
    connect(listening_, &ListeningRow::autoPreviewToggled, this, [this](bool enabled) {
        autoPreview_.setEnabled(enabled);
        emit autoPreviewToggled(enabled);
    });
    layout->addWidget(listening_);

    message_ = contentview_detail::makeLabel({}, FontWeight::regular, 13, ReefTheme::muted,
                                             QStringLiteral("auditionMessageLabel"), this);
    message_->setWordWrap(true);
    layout->addWidget(message_);
    showOutputMessage();

    connect(&player_, &AuditionPlayer::playbackChanged, this, [this] {
        markPlaying();
        showOutputMessage();
    });
    connect(&player_, &AuditionPlayer::outputUnavailable, this, &SampleAuditionLists::showOutputMessage);
    connect(&player_, &AuditionPlayer::playbackFailed, this, [this](const QString& message) {
        // The player also reports failures of plays that others asked for; those are not shown
        // here.
        if (player_.requester() == this) {
            failure_ = message;
            showOutputMessage();
        }
    });
    // Stays hidden until setReport receives a report.
    hide();
}

void SampleAuditionLists::setAutoPreviewEnabled(bool enabled) {
    listening_->setAutoPreviewEnabled(enabled);
    autoPreview_.setEnabled(enabled);
}

// Cancels autoPreview_ as well as the player, and leaves sound requested elsewhere running.
void SampleAuditionLists::stopOwnPlay() {
    autoPreview_.cancel();
    if (player_.requester() == this) {
        player_.stop();
    }
}

// Returns null for a role without a column. The pointer is good only until the next rebuild, which
// deletes the lists.
QListWidget* SampleAuditionLists::list(ChannelRole role) const {
    for (const auto& [listRole, list] : lists_) {
        if (listRole == role) {
            return list;
        }
    }
    return nullptr;
}

// Without a report the widget is hidden, but its lists and shown_ are kept, so an equal report
// arriving later needs no rebuild.
void SampleAuditionLists::setReport(const ScanReport* report) {
    setVisible(report != nullptr);
    if (!report) {
        // Nothing of a report that is gone keeps playing.
        stopOwnPlay();
        return;
    }
    std::vector<std::pair<ChannelRole, std::vector<SampleCandidate>>> buckets;
    if (report->mode == GenerationMode::drums) {
        // Each drum role gets a column even when its bucket is empty, so columns keep their
        // places; stepAside skips the empty ones.
        for (const ChannelRole role : drumRoles_) {
            buckets.emplace_back(role, report->buckets.samples(role));
        }
    } else {
        const ChannelRole role =
            report->mode == GenerationMode::loops ? ChannelRole::loop : ChannelRole::stab;
        buckets.emplace_back(role, report->buckets.samples(role));
    }
    // An equal mode and equal samples leave the lists alone, which preserves selection, scroll
    // position and current play.
    if (shown_ && shown_->first == report->mode && shown_->second == buckets) {
        return;
    }
    rebuild(report->mode, buckets);
    shown_.emplace(report->mode, std::move(buckets));
}

void SampleAuditionLists::rebuild(
    GenerationMode mode, const std::vector<std::pair<ChannelRole, std::vector<SampleCandidate>>>& buckets) {
    // Stopping comes before the lists are deleted, since a playbackChanged signal leads to
    // markPlaying, which walks lists_.
    stopOwnPlay();
    failure_.clear();
    while (QLayoutItem* item = columnsLayout_->takeAt(0)) {
        // Deleting a layout item does not delete its widget, so both go. Until lists_ is cleared
        // below, its pointers dangle and must not be used.
        delete item->widget();
        delete item;
    }
    lists_.clear();
    for (const auto& [role, samples] : buckets) {
        auto* list = new SampleList(role, columns_);
        list->onPlay = [this](const SampleCandidate& sample) {
            autoPreview_.cancel();
            request(sample);
        };
        list->onToggle = [this](const SampleCandidate& sample) { toggle(sample); };
        list->onMoved = [this](const SampleCandidate& sample) { autoPreview_.select(sample); };
        list->onStepAside = [this, list](int direction, int row) { stepAside(list, direction, row); };
        if (mode == GenerationMode::drums) {
            // Under its counter, which widens with the card alike.
            list->setMinimumWidth(drumColumnWidth);
        }
        list->setSamples(samples);
        columnsLayout_->addWidget(list, 1);
        // A child added to a shown widget stays hidden until told otherwise.
        list->show();
        lists_.emplace_back(role, list);
    }
    // The new rows carry no marks, and a play started by another requester may still be running.
    markPlaying();
}

void SampleAuditionLists::request(const SampleCandidate& sample) {
    // Cleared before play, so that a failure reported during the call is kept and shown instead of
    // being wiped.
    failure_.clear();
    player_.play(sample, this);
    showOutputMessage();
    emit playRequested(sample);
}

void SampleAuditionLists::toggle(const SampleCandidate& sample) {
    autoPreview_.cancel();
    const SampleCandidate* playing = player_.current();
    // Space stops only a play that this widget requested and whose file matches the row. If
    // another requester is playing the same file, Space requests it again from here.
    if (player_.requester() == this && playing && playing->sourceURL == sample.sourceURL) {
        player_.stop();
        return;
    }
    request(sample);
}

void SampleAuditionLists::stepAside(const SampleList* list, int direction, int row) {
    std::size_t index = 0;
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
        target->setFocus(Qt::TabFocusReason);
        // The row is kept where possible: from row 7 into a list of 3 samples gives min(7, 2) = 2.
        // moveTo reports the move, so the sample reached goes to autoPreview_ as with the vertical
        // arrows.
        target->moveTo(std::min(row, target->count() - 1));
        return;
    }
}

void SampleAuditionLists::showOutputMessage() {
    // No output at all says more than one sample that failed.
    const bool noOutput = !player_.outputMessage().isEmpty();
    contentview_detail::styleText(message_, FontWeight::regular, 13,
                                  noOutput ? ReefTheme::muted : ReefTheme::danger);
    // The player's message wins over a stored failure, which reappears once that message is empty.
    // With neither, the label is hidden and takes no room.
    message_->setText(noOutput ? player_.outputMessage() : failure_);
    message_->setVisible(!message_->text().isEmpty());
}

void SampleAuditionLists::markPlaying() {
    // Marks follow whatever the player has current, whoever requested it, so a sample started
    // elsewhere is marked here too.
    const SampleCandidate* playing = player_.current();
    for (const auto& entry : lists_) {
        entry.second->markPlaying(playing ? &playing->sourceURL : nullptr);
    }
}

} // namespace kelpforge

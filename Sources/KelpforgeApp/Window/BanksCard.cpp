// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeApp/Window/BanksCard.hpp"

#include "KelpforgeApp/Audition/AuditionPlayer.hpp"
#include "KelpforgeApp/Model/AppModel.hpp"
#include "KelpforgeApp/Model/Dialogs.hpp"
#include "KelpforgeApp/Window/ListeningRow.hpp"
#include "KelpforgeApp/Window/MainWindowWidgets.hpp"
#include "KelpforgeApp/Window/ReefTheme.hpp"
#include "KelpforgeCore/Export/BankExporter.hpp"

#include <QAction>
#include <QCheckBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <utility>

namespace kelpforge {

using mainwindow_detail::makeLabel;
using mainwindow_detail::styleText;
using ReefTheme::FontWeight;

namespace {

constexpr int bankColumnWidth = 96;
constexpr int cellSpacing = 4;
constexpr int rowHeight = 42;
constexpr int rowSpacing = 4;
// Row i starts at i * 46, and painting, hit testing and the content height all rely on that. A
// click at y = 100 lands in row 2 at offset 8. One at y = 90 gives row 1 at offset 44, which is
// past the 42 pixels of the row and so lies in the gap.
constexpr int rowPitch = rowHeight + rowSpacing;
constexpr int visibleRows = 7;
constexpr int cellPadding = 7;
constexpr qreal cellRadius = 8;

QFont nameFont() {
    return ReefTheme::font(FontWeight::semiBold, 13);
}
QFont smallCapsFont() {
    return ReefTheme::font(FontWeight::semiBold, 10);
}
QFont sampleFont() {
    return ReefTheme::font(FontWeight::regular, 12);
}

// A padlock filling `box`: a shackle over a solid body.
void paintLock(QPainter& painter, const QRectF& box, const QColor& colour) {
    // Pen and brush are changed below, so the caller's painter state is put back at the end.
    painter.save();
    const qreal bodyTop = box.top() + box.height() * 0.45;
    const qreal shackleWidth = box.width() * 0.64;
    const qreal shackleLeft = box.center().x() - shackleWidth / 2;
    QPainterPath shackle;
    shackle.moveTo(shackleLeft, bodyTop);
    shackle.lineTo(shackleLeft, box.top() + shackleWidth / 2);
    // The arc starts at the left (180 degrees) and sweeps -180, which Qt draws clockwise, so it
    // passes over the top. A positive sweep would hang the shackle into the body.
    shackle.arcTo(QRectF(shackleLeft, box.top(), shackleWidth, shackleWidth), 180, -180);
    shackle.lineTo(shackleLeft + shackleWidth, bodyTop);
    painter.setPen(QPen(colour, 1.4));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shackle);
    QPainterPath body;
    ReefTheme::addRoundedRect(body, QRectF(box.left(), bodyTop, box.width(), box.bottom() - bodyTop), 1.5);
    painter.fillPath(body, colour);
    painter.restore();
}

// Upper-cased slot labels by channel; the later of two slots on one channel feeds it, as in a
// generation. `slots` is a Qt keyword macro, so it is set aside for the field of that name.
#pragma push_macro("slots")
#undef slots
// The map also orders the columns: its keys ascend, so slots listed as channels 3, 1, 2 are shown
// as 1, 2, 3 in each row that buildRows() makes.
std::map<std::int64_t, QString> channelLabels(const GenerationTemplate& generationTemplate) {
    std::map<std::int64_t, QString> labels;
    for (const TemplateSlot& slot : generationTemplate.slots) {
        labels.insert_or_assign(slot.channel, QString::fromStdString(slot.label).toUpper());
    }
    return labels;
}
#pragma pop_macro("slots")

// The button is created without a parent. It gets one when the layout it is added to becomes part
// of a widget's layout, so every caller must place it in such a layout.
ReefButton* makeButton(const QString& text, const QString& objectName, const QString& toolTip) {
    auto* button = new ReefButton(text);
    button->setObjectName(objectName);
    button->setToolTip(toolTip);
    return button;
}

QHBoxLayout* makeRow(int spacing) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

} // namespace

// The grid of banks

// Every bank as one row: its name (with a lock when the whole bank is locked, and CHANGED while
// it differs from the export), then one cell per channel with the role over the sample. Painted
// row by row, only where asked, so 99 banks cost nothing to scroll.
class BanksCard::BankGrid final : public QWidget {
public:
    struct Cell {
        std::int64_t channel = 0;
        QString role;
        QString sample; // empty when the bank has no sample on the channel
        bool locked = false;

        // setRows() uses this comparison to decide whether to repaint, so a field that affects the
        // painting has to be part of it. Being defaulted, it picks up new members by itself.
        bool operator==(const Cell&) const = default;
    };
    // One painted line. The order of the fields matters to buildRows(), which fills a Row by
    // position and not by name.
    struct Row {
        std::int64_t bank = 0;
        QString name;
        bool bankLocked = false;
        bool unwritten = false;
        std::vector<Cell> cells;

        bool operator==(const Row&) const = default;
    };

    // The grid changes no selection and plays nothing itself. It reports through these callbacks,
    // and the card answers with setSelection() and setPlaying(). Each may be left empty and is
    // tested before it is called. The flag is true for the arrow keys and false for the mouse.
    std::function<void(const Placement&, bool fromKeyboard)> onSelect;
    std::function<void(const Placement&)> onPlay;
    std::function<void(const Placement&)> onToggle;

    explicit BankGrid(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("bankGrid"));
        setAccessibleName(QStringLiteral("Banks"));
        setToolTip(QStringLiteral("Click, or press Space, to hear a channel; the arrow keys move between "
                                  "channels and banks"));
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
    }

    // The reference and its elements are good until setRows() next replaces the rows, so don't
    // keep a pointer to a cell across a refresh.
    const std::vector<Row>& rows() const { return rows_; }

    // Equal rows end here without a repaint. The selection and the playing mark are left as they
    // are even if their placement has gone from the new rows. positionOf() then finds nothing for
    // them, and refresh() picks a new selection.
    void setRows(std::vector<Row> rows) {
        if (rows == rows_) {
            return;
        }
        rows_ = std::move(rows);
        // The scroll area resizes the grid to its viewport but respects the minimum height, and
        // that is what makes the banks scroll. Without it the grid would be squeezed to the seven
        // visible rows.
        setMinimumHeight(contentHeight());
        update();
    }

    void setSelection(std::optional<Placement> selection) {
        if (selection != selection_) {
            selection_ = selection;
            update();
        }
    }

    void setPlaying(std::optional<Placement> playing) {
        if (playing != playing_) {
            playing_ = playing;
            update();
        }
    }
    std::optional<Placement> playing() const { return playing_; }

    // The row and column of a placement; none when it is not shown.
    std::optional<std::pair<std::size_t, std::size_t>> positionOf(const Placement& placement) const {
        // A linear search by bank and then channel, so a placement is looked up by its numbers and
        // not by its position. Bank and channel numbers need not start at zero or be without gaps.
        for (std::size_t row = 0; row < rows_.size(); ++row) {
            if (rows_[row].bank != placement.bank) {
                continue;
            }
            for (std::size_t column = 0; column < rows_[row].cells.size(); ++column) {
                if (rows_[row].cells[column].channel == placement.channel) {
                    return std::pair{row, column};
                }
            }
        }
        return std::nullopt;
    }

    // Points into rows_, or is null when the placement is not shown. The next setRows() may leave
    // it dangling.
    const Cell* cellAt(const Placement& placement) const {
        const auto position = positionOf(placement);
        return position ? &rows_[position->first].cells[position->second] : nullptr;
    }

    // In the grid's own coordinates, as QScrollArea::ensureVisible() expects them. It is a null
    // rectangle when the placement is not shown.
    QRect cellRect(const Placement& placement) const {
        const auto position = positionOf(placement);
        return position ? cellRectAt(position->first, position->second) : QRect();
    }

    // Room for eight columns: 96 + 8 * 90 = 816 pixels, which cellWidth() turns into cells of (816
    // - 96 - 32) / 8 = 86 plus a gap of 4 each.
    QSize sizeHint() const override { return {bankColumnWidth + 8 * 90, contentHeight()}; }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRect dirty = event->rect();
        // Only rows touching the dirty rectangle are painted. For y from 100 to 200, first is 100
        // / 46 = 2 and end is 200 / 46 + 1 = 5, so rows 2 to 4 are drawn. The clamp to 0 comes
        // before the cast, since a negative number would become a huge std::size_t.
        const auto first = static_cast<std::size_t>(std::max(0, dirty.top() / rowPitch));
        const auto end =
            std::min(rows_.size(), static_cast<std::size_t>(std::max(0, dirty.bottom() / rowPitch + 1)));
        for (std::size_t row = first; row < end; ++row) {
            paintRow(painter, row);
        }
    }

    void keyPressEvent(QKeyEvent* event) override {
        // Without a selection that is shown there is nothing to move from, so the key goes to the
        // base class. Past this check the selection and its row are known to exist, and the row
        // has at least one cell, so the "size() - 1" below cannot wrap around.
        const auto position = selection_ ? positionOf(*selection_) : std::nullopt;
        if (!position) {
            QWidget::keyPressEvent(event);
            return;
        }
        auto [row, column] = *position;
        switch (event->key()) {
        case Qt::Key_Left:
            column = column > 0 ? column - 1 : column;
            break;
        case Qt::Key_Right:
            column = std::min(column + 1, rows_[row].cells.size() - 1);
            break;
        case Qt::Key_Up:
            row = row > 0 ? row - 1 : row;
            break;
        case Qt::Key_Down:
            row = std::min(row + 1, rows_.size() - 1);
            break;
        case Qt::Key_Space:
            if (onToggle) {
                onToggle(*selection_);
            }
            event->accept();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (onPlay) {
                onPlay(*selection_);
            }
            event->accept();
            return;
        default:
            QWidget::keyPressEvent(event);
            return;
        }
        // Banks of a document all have the template's channels; keep within the row anyway.
        column = std::min(column, rows_[row].cells.size() - 1);
        const Placement next{rows_[row].bank, rows_[row].cells[column].channel};
        // At an edge the arrow leads back to the same placement, and no selection is reported.
        // This keeps a held key from starting the auto-preview delay again on a cell that was
        // already selected.
        if (next != *selection_ && onSelect) {
            onSelect(next, true);
        }
        // Accepted even when nothing moved. Otherwise the arrow would travel on to the scroll
        // area, which scrolls on arrow keys itself.
        event->accept();
    }

    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) {
            QWidget::mousePressEvent(event);
            return;
        }
        setFocus(Qt::MouseFocusReason);
        const QPoint at = event->position().toPoint();
        const int row = at.y() / rowPitch;
        // The negative test is needed as well as the row test, because integer division rounds
        // towards zero: y = -10 gives row 0. The last condition drops clicks in the gap under a
        // row.
        if (at.y() < 0 || row >= static_cast<int>(rows_.size()) || at.y() % rowPitch >= rowHeight) {
            return;
        }
        const Row& shown = rows_[static_cast<std::size_t>(row)];
        if (at.x() < bankColumnWidth) {
            // The bank's name selects the bank, on the channel selected now.
            const std::int64_t channel = selection_ ? selection_->channel : shown.cells.front().channel;
            // A channel that this bank does not show leaves the selection alone. Unlike a click on
            // a cell, a click on the name plays nothing.
            if (onSelect && positionOf({shown.bank, channel})) {
                onSelect({shown.bank, channel}, false);
            }
            return;
        }
        for (std::size_t column = 0; column < shown.cells.size(); ++column) {
            // Hit testing uses the rectangles that paintRow() draws, so both follow a change of
            // width together. A click between two cells matches none and does nothing.
            if (cellRectAt(static_cast<std::size_t>(row), column).contains(at)) {
                const Placement placement{shown.bank, shown.cells[column].channel};
                if (onSelect) {
                    // Selecting comes before playing, so the card's selection and status line
                    // already name this channel when its sample starts.
                    onSelect(placement, false);
                }
                if (onPlay) {
                    onPlay(placement);
                }
                return;
            }
        }
    }

    // Over a channel, its role and whole sample name (the cell may cut it); elsewhere how to use
    // the grid.
    bool event(QEvent* event) override {
        if (event->type() != QEvent::ToolTip) {
            return QWidget::event(event);
        }
        // A QEvent of type ToolTip is a QHelpEvent, which makes the cast valid after the test
        // above.
        const auto* help = static_cast<QHelpEvent*>(event);
        const int row = help->pos().y() / rowPitch;
        // As with the mouse, y is tested for being negative because the division would turn a
        // small negative value into row 0. No test for the gap is needed here, since the cell
        // rectangles leave it out.
        if (help->pos().y() >= 0 && row < static_cast<int>(rows_.size())) {
            const Row& shown = rows_[static_cast<std::size_t>(row)];
            for (std::size_t column = 0; column < shown.cells.size(); ++column) {
                const QRect cell = cellRectAt(static_cast<std::size_t>(row), column);
                if (cell.contains(help->pos()) && !shown.cells[column].sample.isEmpty()) {
                    // Passing the cell as the last argument makes Qt hide the tip as soon as the
                    // pointer leaves it, so a neighbouring cell gets a tip of its own instead of
                    // keeping this text.
                    QToolTip::showText(help->globalPos(),
                                       shown.name + QStringLiteral(" · CH") +
                                           QString::number(shown.cells[column].channel) +
                                           QStringLiteral(" ") + shown.cells[column].role +
                                           QStringLiteral("\n") + shown.cells[column].sample,
                                       this, cell);
                    return true;
                }
            }
        }
        // Reached for names, gaps and cells without a sample. The base class then shows the tool
        // tip set in the constructor.
        return QWidget::event(event);
    }

    void focusInEvent(QFocusEvent* event) override {
        QWidget::focusInEvent(event);
        // The outline of the selected cell is thicker and stronger while the grid has the focus,
        // so a change of focus needs a repaint.
        update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QWidget::focusOutEvent(event);
        update();
    }

private:
    int contentHeight() const {
        // There is no gap after the last row: 7 rows need 7 * 46 - 4 = 318 pixels, exactly the
        // fixed height of the scroll area. No rows must be handled apart, as the formula would
        // give -4.
        return rows_.empty() ? 0 : static_cast<int>(rows_.size()) * rowPitch - rowSpacing;
    }

    // All rows share the column width worked out from the first row. The lower bound of 1 on the
    // column count prevents a division by zero when that row has no cells, and 8 stands in while
    // there are no rows at all.
    int cellWidth() const {
        const int columns =
            rows_.empty() ? 8 : std::max<int>(1, static_cast<int>(rows_.front().cells.size()));
        return std::max(24, (width() - bankColumnWidth - columns * cellSpacing) / columns);
    }

    // The one place that turns row and column into pixels, for painting, clicks, tool tips and
    // scrolling. With cells 86 wide, row 3 and column 2 start at x = 96 + 2 * 90 = 276 and y = 3 *
    // 46 = 138.
    QRect cellRectAt(std::size_t row, std::size_t column) const {
        const int width = cellWidth();
        return {bankColumnWidth + static_cast<int>(column) * (width + cellSpacing),
                static_cast<int>(row) * rowPitch, width, rowHeight};
    }

    void paintRow(QPainter& painter, std::size_t index) const {
        const Row& row = rows_[index];
        const int top = static_cast<int>(index) * rowPitch;
        const QFontMetrics names(nameFont());
        const QFontMetrics smallCaps(smallCapsFont());
        const QFontMetrics samples(sampleFont());

        const QRect nameRect(2, top + cellPadding - 1, bankColumnWidth - 12, names.height());
        painter.setFont(nameFont());
        painter.setPen(ReefTheme::ink);
        painter.drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                         names.elidedText(row.name, Qt::ElideRight, nameRect.width()));
        // The two flags share one line under the name. With the lock shown, CHANGED moves from x =
        // 2 to x = 15: 8 pixels of lock and 5 of space. Its width shrinks by the same amount, so
        // it stays within the bank column.
        int flagX = 2;
        const int flagTop = top + rowHeight - cellPadding - smallCaps.height() + 2;
        if (row.bankLocked) {
            paintLock(painter, QRectF(flagX, flagTop + 1, 8, smallCaps.height() - 3), ReefTheme::accent);
            flagX += 13;
        }
        if (row.unwritten) {
            painter.setFont(smallCapsFont());
            painter.setPen(ReefTheme::accent);
            painter.drawText(QRect(flagX, flagTop, bankColumnWidth - flagX - 10, smallCaps.height()),
                             Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("CHANGED"));
        }

        for (std::size_t column = 0; column < row.cells.size(); ++column) {
            const Cell& cell = row.cells[column];
            const Placement placement{row.bank, cell.channel};
            // An empty optional never equals a placement, so nothing is marked when there is no
            // selection or no playing sample.
            const bool selected = selection_ == placement;
            const bool playing = playing_ == placement;
            // The half-pixel inset puts the one-pixel outline on pixel centres. On whole
            // coordinates antialiasing would smear it over two pixels.
            const QRectF box = QRectF(cellRectAt(index, column)).adjusted(0.5, 0.5, -0.5, -0.5);
            QPainterPath shape;
            ReefTheme::addRoundedRect(shape, box, cellRadius);
            painter.fillPath(shape, ReefTheme::panelRaised);
            if (selected) {
                // The tint is translucent and needs the opaque panel fill beneath it, so the two
                // fills cannot change places.
                painter.fillPath(shape, ReefTheme::withOpacity(ReefTheme::accent, 0.26));
            }
            const qreal outlineWidth = selected && hasFocus() ? 1.5 : 1.0;
            painter.setPen(QPen(selected ? ReefTheme::withOpacity(ReefTheme::accent, hasFocus() ? 1.0 : 0.6)
                                         : ReefTheme::line,
                                outlineWidth));
            painter.drawPath(shape);

            const QRectF inner = box.adjusted(cellPadding, cellPadding - 2, -cellPadding, -(cellPadding - 2));
            constexpr qreal lockWidth = 8;
            if (cell.locked) {
                paintLock(
                    painter,
                    QRectF(inner.right() - lockWidth, inner.top() + 1, lockWidth, smallCaps.height() - 3),
                    ReefTheme::accent);
            }
            // The role gives up 12 pixels to a lock, 8 for the padlock and 4 of space, so that a
            // long role is elided before it runs under it.
            const QRectF roleRect(inner.left(), inner.top(),
                                  inner.width() - (cell.locked ? lockWidth + 4 : 0), smallCaps.height());
            painter.setFont(smallCapsFont());
            painter.setPen(ReefTheme::accent);
            painter.drawText(
                roleRect, Qt::AlignLeft | Qt::AlignVCenter,
                smallCaps.elidedText(cell.role, Qt::ElideRight, static_cast<int>(roleRect.width())));

            QRectF sampleRect(inner.left(), inner.bottom() - samples.height(), inner.width(),
                              samples.height());
            if (playing) {
                const qreal middle = sampleRect.center().y();
                QPainterPath mark;
                mark.moveTo(sampleRect.left(), middle - 4);
                mark.lineTo(sampleRect.left() + 7, middle);
                mark.lineTo(sampleRect.left(), middle + 4);
                mark.closeSubpath();
                painter.fillPath(mark, selected ? ReefTheme::ink : ReefTheme::accent);
                // setLeft() keeps the right edge and so narrows the rectangle. The elision below
                // uses the reduced width, and the text still ends inside the cell: 7 pixels of
                // triangle, 4 of space, then the name.
                sampleRect.setLeft(sampleRect.left() + 11);
            }
            painter.setFont(sampleFont());
            // Accent marks the playing sample, except on the selection's accent tint.
            painter.setPen(cell.sample.isEmpty()  ? ReefTheme::muted
                           : playing && !selected ? ReefTheme::accent
                                                  : ReefTheme::ink);
            const QString sample = cell.sample.isEmpty() ? QStringLiteral("—") : cell.sample;
            painter.drawText(
                sampleRect, Qt::AlignLeft | Qt::AlignVCenter,
                samples.elidedText(sample, Qt::ElideRight, static_cast<int>(sampleRect.width())));
        }
    }

    std::vector<Row> rows_;
    // Set by the card alone. It can name a placement that rows_ does not hold, so it is looked up
    // with positionOf() before it is used as a position.
    std::optional<Placement> selection_;
    // The cell sounding now, not all that were asked for: while a bank plays, the mark moves from
    // channel to channel.
    std::optional<Placement> playing_;
};

// The card

BanksCard::BanksCard(AppModel& model, AuditionPlayer& player, QWidget* parent)
    : QWidget(parent), model_(model), player_(player),
      // What waited out the delay is what is selected then (a re-roll may have changed its sample).
      autoPreview_([this](const SampleCandidate&) {
          if (selection_) {
              play(*selection_);
          }
      }) {
    // Must come first, since the handlers connected below and refresh() use the widgets that it
    // creates.
    build();
    connect(&player_, &AuditionPlayer::playbackChanged, this, [this] {
        markPlaying();
        showOutputMessage();
    });
    connect(&player_, &AuditionPlayer::outputUnavailable, this, &BanksCard::showOutputMessage);
    connect(&player_, &AuditionPlayer::playbackFailed, this, [this](const QString& message) {
        // The player can serve other requesters too. A failure of one of their samples is not this
        // card's to report.
        if (player_.requester() == this) {
            failure_ = message;
            showOutputMessage();
        }
    });
    connect(&player_, &AuditionPlayer::volumeChanged, this, &BanksCard::showVolume);
    // Shows the model's present state once. The constructor does not connect to the model's
    // changes, so refresh() has to be called from outside when they happen.
    refresh();
}

BanksCard::~BanksCard() = default;

// The card is built top to bottom: the header, two status lines, the banks, the selected channel,
// then the rows of listening, locks and re-rolls, and last what the player had to say.
void BanksCard::build() {
    setObjectName(QStringLiteral("banksCard"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new mainwindow_detail::Card(QStringLiteral("banksCardPanel"), 12, this);
    outer->addWidget(card);
    QVBoxLayout* rows = card->rows();
    rows->addLayout(buildHeader());
    rows->addWidget(buildStatusLine());
    rows->addWidget(buildSettingsLine());
    rows->addWidget(buildGrid());
    rows->addWidget(buildSelectionLine());
    rows->addLayout(buildListeningRow());
    rows->addLayout(buildLockRow());
    rows->addLayout(buildRerollRow());
    rows->addWidget(buildOutputMessageLine());
    // Needs both the message label and the STOP button, so it has to follow all the rows above.
    showOutputMessage();
}

// BANKS, then WRITE CHANGES, UNDO and REDO at the right.
QHBoxLayout* BanksCard::buildHeader() {
    auto* header = makeRow(10);
    header->addWidget(makeLabel(QStringLiteral("BANKS"), FontWeight::semiBold, 15, ReefTheme::ink,
                                QStringLiteral("banksCardTitle")));
    header->addStretch(1);
    undoButton_ = makeButton(QStringLiteral("UNDO"), QStringLiteral("undoBankEditButton"),
                             QStringLiteral("Undo the last lock or re-roll (Ctrl+Z)"));
    redoButton_ = makeButton(QStringLiteral("REDO"), QStringLiteral("redoBankEditButton"),
                             QStringLiteral("Redo what was undone (Ctrl+Shift+Z)"));
    writeChangesButton_ = makeButton(QStringLiteral("WRITE CHANGES"), QStringLiteral("writeChangesButton"),
                                     QStringLiteral("Write the changed banks into the export"));
    // WRITE CHANGES comes and goes to the left, so UNDO and REDO never move.
    for (auto* button : {writeChangesButton_, undoButton_, redoButton_}) {
        header->addWidget(button);
    }
    // The handlers only ask the model for the change. What the card shows follows when refresh()
    // runs, and not from here.
    connect(undoButton_, &QAbstractButton::clicked, this, [this] { model_.undoBankEdit(); });
    connect(redoButton_, &QAbstractButton::clicked, this, [this] { model_.redoBankEdit(); });
    connect(writeChangesButton_, &QAbstractButton::clicked, this, [this] { model_.writeChanges(); });
    return header;
}

// Why edits are refused, or how many banks changed since the export.
QLabel* BanksCard::buildStatusLine() {
    statusLabel_ =
        makeLabel({}, FontWeight::regular, 14, ReefTheme::accent, QStringLiteral("banksStatusLabel"));
    statusLabel_->setWordWrap(true);
    // Its line stays, shown or not, so the first re-roll's status does not push the grid and the
    // buttons down.
    statusLabel_->setMinimumHeight(statusLabel_->fontMetrics().height());
    QSizePolicy keepLine = statusLabel_->sizePolicy();
    keepLine.setRetainSizeWhenHidden(true);
    statusLabel_->setSizePolicy(keepLine);
    return statusLabel_;
}

// Whether the export was written with other settings than those shown.
QLabel* BanksCard::buildSettingsLine() {
    settingsLabel_ =
        makeLabel({}, FontWeight::regular, 13, ReefTheme::muted, QStringLiteral("banksSettingsLabel"));
    settingsLabel_->setWordWrap(true);
    return settingsLabel_;
}

// The banks, seven rows high, in a scroll area of their own.
QScrollArea* BanksCard::buildGrid() {
    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("banksScrollArea"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Seven rows without the gap under the last one: 7 * 46 - 4 = 318 pixels. Fewer banks leave
    // the space empty, so the controls below don't move with the number of banks.
    scroll_->setFixedHeight(visibleRows * rowPitch - rowSpacing);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setStyleSheet(QStringLiteral(
        "QScrollArea { background: transparent; }"
        "QScrollBar:vertical { background: transparent; width: 6px; margin: 0 0 0 4px; }"
        "QScrollBar::handle:vertical { background: rgba(248, 248, 242, 56); border-radius: 3px;"
        " min-height: 20px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
    grid_ = new BankGrid(scroll_);
    scroll_->setWidget(grid_);
    // setWidget turns the background on; the card's own fill shows between the cells.
    grid_->setAutoFillBackground(false);
    grid_->onSelect = [this](const Placement& placement, bool fromKeyboard) {
        moveSelection(placement, fromKeyboard);
    };
    grid_->onPlay = [this](const Placement& placement) {
        // An arrow key may have left a preview waiting. If it were not cancelled, Return would
        // play the sample and the end of the delay would start it over again. The toggle handler
        // needs no such line, since toggle() cancels by itself.
        autoPreview_.cancel();
        play(placement);
    };
    grid_->onToggle = [this](const Placement& placement) { toggle(placement); };
    return scroll_;
}

// The selected channel's bank, role and sample, selectable to copy.
QLabel* BanksCard::buildSelectionLine() {
    selectionLabel_ =
        makeLabel({}, FontWeight::regular, 13, ReefTheme::muted, QStringLiteral("banksSelectionLabel"));
    selectionLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return selectionLabel_;
}

// PLAY BANK, STOP, AUTO-PREVIEW and VOLUME.
QHBoxLayout* BanksCard::buildListeningRow() {
    auto* listen = makeRow(14);
    playBankButton_ = makeButton(QStringLiteral("PLAY BANK"), QStringLiteral("playBankButton"),
                                 QStringLiteral("Play the selected bank's channels one after another"));
    connect(playBankButton_, &QAbstractButton::clicked, this, &BanksCard::playBank);
    listen->addWidget(playBankButton_);
    stopButton_ = makeButton(QStringLiteral("STOP"), QStringLiteral("stopPreviewButton"),
                             QStringLiteral("Stop the preview (Esc)"));
    connect(stopButton_, &QAbstractButton::clicked, this, [this] {
        // STOP has to cover the waiting preview too, or a sample could start just after the press.
        autoPreview_.cancel();
        player_.stop();
    });
    listen->addWidget(stopButton_);
    autoPreviewCheckBox_ = ListeningRow::makeAutoPreviewCheckBox(
        QStringLiteral("autoPreviewCheckBox"),
        QStringLiteral("Play a channel when the arrow keys rest on it"));
    // Runs for a change by the user. setAutoPreviewEnabled() blocks the signal, so a value set
    // from code is not announced through autoPreviewToggled.
    connect(autoPreviewCheckBox_, &QCheckBox::toggled, this, [this](bool on) {
        autoPreview_.setEnabled(on);
        emit autoPreviewToggled(on);
    });
    listen->addWidget(autoPreviewCheckBox_);
    listen->addSpacing(6);
    listen->addWidget(ListeningRow::makeVolumeTitle());
    volumeSlider_ = ListeningRow::makeVolumeSlider(QStringLiteral("previewVolumeSlider"));
    listen->addWidget(volumeSlider_);
    volumeValueLabel_ =
        makeLabel({}, FontWeight::regular, 13, ReefTheme::muted, QStringLiteral("previewVolumeLabel"));
    // Fills in slider and label, and so has to wait until both exist.
    showVolume();
    // The slider counts in percent and the player in fractions: 80 becomes 0.8. A change made
    // elsewhere comes back through volumeChanged and showVolume(), which blocks this handler, so
    // the two cannot chase each other.
    connect(volumeSlider_, &QSlider::valueChanged, this, [this](int value) {
        volumeValueLabel_->setText(ListeningRow::volumeText(value));
        player_.setVolume(value / 100.0);
    });
    listen->addWidget(volumeValueLabel_);
    listen->addStretch(1);
    return listen;
}

// LOCK CHANNEL, LOCK BANK and LOCK CHn IN ALL BANKS, each turning to UNLOCK while locked.
QHBoxLayout* BanksCard::buildLockRow() {
    auto* locks = makeRow(10);
    lockPlacementButton_ =
        makeButton({}, QStringLiteral("lockPlacementButton"),
                   QStringLiteral("Keep the selected channel of this bank through re-rolls"));
    lockBankButton_ = makeButton({}, QStringLiteral("lockBankButton"),
                                 QStringLiteral("Keep every channel of the selected bank through re-rolls"));
    lockChannelButton_ =
        makeButton({}, QStringLiteral("lockChannelButton"),
                   QStringLiteral("Keep the selected channel in every bank through re-rolls"));
    connect(lockPlacementButton_, &QAbstractButton::clicked, this, [this] {
        // The present state is read at the click and inverted, from the same set that
        // refreshButtons() takes the button's text from. Without a selection or locks the click
        // does nothing.
        if (selection_ && model_.bankLocks()) {
            model_.setPlacementLocked(*selection_, !model_.bankLocks()->placements.contains(*selection_));
        }
    });
    connect(lockBankButton_, &QAbstractButton::clicked, this, [this] {
        if (selection_ && model_.bankLocks()) {
            model_.setBankLocked(selection_->bank, !model_.bankLocks()->banks.contains(selection_->bank));
        }
    });
    connect(lockChannelButton_, &QAbstractButton::clicked, this, [this] {
        if (selection_ && model_.bankLocks()) {
            model_.setChannelLocked(selection_->channel,
                                    !model_.bankLocks()->channels.contains(selection_->channel));
        }
    });
    // Each as wide as its UNLOCK text, so toggling a lock leaves the buttons beside it in place.
    const std::pair<ReefButton*, QString> widest[] = {
        {lockPlacementButton_, QStringLiteral("UNLOCK CHANNEL")},
        {lockBankButton_, QStringLiteral("UNLOCK BANK")},
        {lockChannelButton_, QStringLiteral("UNLOCK CH8 IN ALL BANKS")}};
    for (const auto& [button, text] : widest) {
        // This text is there only to be measured. refreshButtons() replaces it once a document is
        // shown, and until then the card is hidden.
        button->setText(text);
        button->setMinimumWidth(button->sizeHint().width());
        locks->addWidget(button);
    }
    locks->addStretch(1);
    return locks;
}

// RE-ROLL CHANNEL, RE-ROLL BANK and RE-ROLL ALL.
QHBoxLayout* BanksCard::buildRerollRow() {
    auto* rerolls = makeRow(10);
    rerollPlacementButton_ =
        makeButton(QStringLiteral("RE-ROLL CHANNEL"), QStringLiteral("rerollPlacementButton"),
                   QStringLiteral("Draw another sample for the selected channel"));
    rerollBankButton_ =
        makeButton(QStringLiteral("RE-ROLL BANK"), QStringLiteral("rerollBankButton"),
                   QStringLiteral("Draw other samples for the selected bank's unlocked channels"));
    rerollAllButton_ =
        makeButton(QStringLiteral("RE-ROLL ALL"), QStringLiteral("rerollAllButton"),
                   QStringLiteral("Draw other samples for every unlocked channel of every bank"));
    connect(rerollPlacementButton_, &QAbstractButton::clicked, this, [this] {
        if (selection_) {
            rerollSelected(PlacementSelection::placement(*selection_));
        }
    });
    connect(rerollBankButton_, &QAbstractButton::clicked, this, [this] {
        if (selection_) {
            rerollSelected(PlacementSelection::bank(selection_->bank));
        }
    });
    // The only one of the three that needs no selection.
    connect(rerollAllButton_, &QAbstractButton::clicked, this,
            [this] { rerollSelected(PlacementSelection::everything()); });
    for (auto* button : {rerollPlacementButton_, rerollBankButton_, rerollAllButton_}) {
        rerolls->addWidget(button);
    }
    rerolls->addStretch(1);
    return rerolls;
}

// No sound output, or why the last sample asked for could not be played.
QLabel* BanksCard::buildOutputMessageLine() {
    outputMessageLabel_ =
        makeLabel({}, FontWeight::regular, 13, ReefTheme::muted, QStringLiteral("banksAuditionMessageLabel"));
    outputMessageLabel_->setWordWrap(true);
    return outputMessageLabel_;
}

QWidget* BanksCard::grid() const {
    return grid_;
}

void BanksCard::refresh() {
    const auto& document = model_.currentDocument();
    setVisible(document.has_value());
    // Without a document everything tied to the old one is dropped. Resetting the revision matters
    // as well: a later document with the same revision number would otherwise not have its rows
    // built.
    if (!document) {
        stopOwnPlay();
        shownDocument_.reset();
        shownRevision_.reset();
        selection_.reset();
        playing_.clear();
        grid_->setRows({});
        grid_->setSelection(std::nullopt);
        grid_->setPlaying(std::nullopt);
        return;
    }
    // Progress and other fields change far more often than the banks.
    if (shownRevision_ != model_.banksRevision()) {
        // The rows must be up to date before the selection is looked at below, because
        // positionOf() searches the rows that the grid holds.
        shownRevision_ = model_.banksRevision();
        buildRows();
    }

    // A new document starts at its first channel; edits of the same one keep the selection.
    const std::pair identity{document->sourceFolder, document->exportedAt};
    // A new selection is needed in three cases: another document, none selected yet, or a selected
    // placement that is no longer shown. Only the first stops the card's own playback here.
    if (shownDocument_ != identity || !selection_ || !grid_->positionOf(*selection_)) {
        if (shownDocument_ != identity) {
            stopOwnPlay();
        }
        shownDocument_ = identity;
        selection_.reset();
        playing_.clear();
        const auto& rows = grid_->rows();
        // A document without banks or channels leaves the selection empty, which the status line
        // and the buttons allow for.
        if (!rows.empty() && !rows.front().cells.empty()) {
            selection_ = Placement{rows.front().bank, rows.front().cells.front().channel};
        }
    }
    grid_->setSelection(selection_);
    // A channel playing that has another sample now is no longer what the card shows.
    if (player_.requester() == this &&
        std::any_of(playingFromDocument_.begin(), playingFromDocument_.end(), [this](const auto& entry) {
            // Compared with the sample the document held when play began, not with the one handed
            // to the player, whose source may be the exported file. If CH3 began with sample A and
            // a re-roll or undo has put B there, the play stops.
            const SampleCandidate* now = sampleAt(entry.first);
            return now == nullptr || *now != entry.second;
        })) {
        stopOwnPlay();
    }
    markPlaying();
    showVolume();
    refreshStatus();
    refreshButtons();
}

// Requires a document, since the optional is dereferenced without a test. refresh() calls it only
// after checking that there is one.
void BanksCard::buildRows() {
    // Counts every rebuild, including one whose rows turn out equal and are dropped by setRows().
    ++buildCount_;
    const BankMappingDocument& document = *model_.currentDocument();
    const std::map<std::int64_t, QString> roles = channelLabels(document.generationTemplate);
    const BankLocks* locks = model_.bankLocks();
    const std::vector<std::int64_t> unwritten = model_.unwrittenBanks();
    std::vector<BankGrid::Row> shown;
    shown.reserve(document.recipes.size());
    for (const BankRecipe& recipe : document.recipes) {
        // Filled by position: bank, name, whole-bank lock, changed since the export, and cells
        // still to come. Changing the order of Row's fields means changing this too.
        BankGrid::Row row{recipe.bankIndex,
                          QString::fromStdString(recipe.shortName),
                          locks && locks->banks.contains(recipe.bankIndex),
                          std::find(unwritten.begin(), unwritten.end(), recipe.bankIndex) != unwritten.end(),
                          {}};
        // The template decides the columns, not the recipe. With slots on channels 1 and 2 and a
        // recipe holding only channel 1, the second cell is still made, with an empty sample that
        // is painted as a dash. A recipe channel without a slot is not shown.
        for (const auto& [channel, role] : roles) {
            const auto sample = recipe.channels.find(channel);
            row.cells.push_back({channel, role,
                                 sample == recipe.channels.end()
                                     ? QString()
                                     : QString::fromStdString(sample->second.displayName),
                                 locks && locks->isLocked({recipe.bankIndex, channel})});
        }
        shown.push_back(std::move(row));
    }
    grid_->setRows(std::move(shown));
}

void BanksCard::refreshStatus() {
    QString status;
    QColor colour = ReefTheme::accent;
    // A reason why edits are refused takes the line before the count of changed banks. It is muted
    // while the edits are being prepared or a job is running, and in the danger colour for other
    // reasons.
    if (const auto reason = model_.bankEditsUnavailableReason()) {
        status = QString::fromStdString(*reason);
        colour =
            model_.isPreparingBankEdits() || model_.isJobRunning() ? ReefTheme::muted : ReefTheme::danger;
    } else if (const auto changed = static_cast<std::int64_t>(model_.unwrittenBanks().size()); changed > 0) {
        // One changed bank gives "1 bank has changed since the export was written.", three give "3
        // banks have changed since the export was written."
        status = (changed == 1 ? QStringLiteral("1 bank has")
                               : QString::number(changed) + QStringLiteral(" banks have")) +
                 QStringLiteral(" changed since the export was written.");
    }
    styleText(statusLabel_, FontWeight::regular, 14, colour);
    statusLabel_->setText(status);
    statusLabel_->setVisible(!status.isEmpty());

    QString settings;
    if (const auto& written = model_.writtenExport()) {
        QStringList differing;
        // Compares what the export was written with and what the model holds now. If both differ,
        // the names are joined to "SOUND and METADATA". With no difference, or no written export,
        // the line is hidden.
        if (written->sound != model_.soundOptions()) {
            differing << QStringLiteral("SOUND");
        }
        if (written->options != model_.deviceSettings()) {
            differing << QStringLiteral("METADATA");
        }
        if (!differing.isEmpty()) {
            settings = QStringLiteral("The export was written with other ") +
                       differing.join(QStringLiteral(" and ")) +
                       QStringLiteral(" settings than those shown above. Previews play what the export "
                                      "holds; WRITE CHANGES writes with its settings, GENERATE with those "
                                      "shown.");
        }
    }
    settingsLabel_->setText(settings);
    settingsLabel_->setVisible(!settings.isEmpty());

    const SampleCandidate* sample = selection_ ? sampleAt(*selection_) : nullptr;
    const BankGrid::Cell* cell = selection_ ? grid_->cellAt(*selection_) : nullptr;
    QString selected;
    if (selection_ && cell) {
        // Certain to be found, because cellAt() above has just located the same placement in the
        // same rows.
        const auto position = grid_->positionOf(*selection_);
        // The line gives the file name of the document's sample, while the cell shows its display
        // name. It reads bank, CH3 with its role, file name, and "locked" at the end if that
        // applies.
        selected = grid_->rows()[position->first].name + QStringLiteral("  ·  CH") +
                   QString::number(selection_->channel) + QStringLiteral(" ") + cell->role +
                   QStringLiteral("  ·  ") +
                   (sample ? qString(sample->source.filename().string()) : QStringLiteral("no sample"));
        if (cell->locked) {
            selected += QStringLiteral("  ·  locked");
        }
    }
    selectionLabel_->setText(selected);
    selectionLabel_->setVisible(!selected.isEmpty());
}

void BanksCard::refreshButtons() {
    const bool editable = model_.canEditBanks();
    const BankLocks* locks = model_.bankLocks();
    undoButton_->setEnabled(model_.canUndoBankEdit());
    redoButton_->setEnabled(model_.canRedoBankEdit());
    writeChangesButton_->setVisible(model_.hasUnwrittenChanges());
    writeChangesButton_->setEnabled(model_.canWriteChanges());

    const bool selected = selection_.has_value() && grid_->positionOf(*selection_).has_value();
    playBankButton_->setEnabled(selected);
    // Asks for any active playback, not only the card's own, in keeping with the STOP handler,
    // which stops the player whoever started it.
    stopButton_->setEnabled(player_.isActive());
    // These three look at the separate sets and not at isLocked(). A channel that is locked only
    // through its bank still offers LOCK CHANNEL, because its own lock is not set and the button
    // would set it.
    const bool placementLocked = selected && locks && locks->placements.contains(*selection_);
    const bool bankLocked = selected && locks && locks->banks.contains(selection_->bank);
    const bool channelLocked = selected && locks && locks->channels.contains(selection_->channel);
    const QString channel =
        selected ? QStringLiteral("CH") + QString::number(selection_->channel) : QStringLiteral("CHANNEL");
    lockPlacementButton_->setText(placementLocked ? QStringLiteral("UNLOCK CHANNEL")
                                                  : QStringLiteral("LOCK CHANNEL"));
    lockBankButton_->setText(bankLocked ? QStringLiteral("UNLOCK BANK") : QStringLiteral("LOCK BANK"));
    lockChannelButton_->setText((channelLocked ? QStringLiteral("UNLOCK ") : QStringLiteral("LOCK ")) +
                                channel + QStringLiteral(" IN ALL BANKS"));
    for (auto* button : {lockPlacementButton_, lockBankButton_, lockChannelButton_}) {
        button->setEnabled(editable && selected);
    }

    // One pass over the cells answers both questions. RE-ROLL BANK stays enabled while the
    // selected bank has at least one unlocked cell: with 7 of 8 locked it is available, with all 8
    // locked it is not. RE-ROLL ALL asks the same of the whole grid.
    bool bankHasUnlocked = false;
    bool anyUnlocked = false;
    if (editable && locks) {
        for (const auto& row : grid_->rows()) {
            for (const auto& cell : row.cells) {
                if (!cell.locked) {
                    anyUnlocked = true;
                    bankHasUnlocked = bankHasUnlocked || (selected && row.bank == selection_->bank);
                }
            }
        }
    }
    rerollPlacementButton_->setEnabled(editable && selected && !locks->isLocked(*selection_));
    rerollBankButton_->setEnabled(editable && bankHasUnlocked);
    rerollAllButton_->setEnabled(editable && anyUnlocked);
}

// Selects from code. A placement that is not shown is ignored, and no preview is scheduled, as the
// move does not count as coming from the keyboard.
void BanksCard::select(const Placement& placement) {
    if (grid_->positionOf(placement)) {
        moveSelection(placement, false);
    }
}

// Expects a placement that the grid shows. Both ways in see to that: the grid reports only its own
// cells, and select() checks first.
void BanksCard::moveSelection(const Placement& placement, bool fromKeyboard) {
    selection_ = placement;
    grid_->setSelection(placement);
    const QRect cell = grid_->cellRect(placement);
    // ensureVisible() takes a point and margins, so the centre with half the cell plus 4 brings
    // the whole cell into view. A cell of 86 by 42 gives margins of 47 and 25.
    scroll_->ensureVisible(cell.center().x(), cell.center().y(), cell.width() / 2 + 4, cell.height() / 2 + 4);
    refreshStatus();
    refreshButtons();
    // Only arrow keys schedule a preview. A click on a cell plays at once through onPlay, so
    // scheduling here as well would play the sample twice.
    if (fromKeyboard) {
        if (const SampleCandidate* sample = sampleAt(placement)) {
            autoPreview_.select(*sample);
        }
    }
}

// The pointer leads into the model's document, so use it at once and don't keep it across an edit.
// It is null without a document, for an unknown bank and for a channel without a sample.
const SampleCandidate* BanksCard::sampleAt(const Placement& placement) const {
    const auto& document = model_.currentDocument();
    if (!document) {
        return nullptr;
    }
    for (const BankRecipe& recipe : document->recipes) {
        if (recipe.bankIndex == placement.bank) {
            const auto sample = recipe.channels.find(placement.channel);
            return sample == recipe.channels.end() ? nullptr : &sample->second;
        }
    }
    return nullptr;
}

// Picks the file and the sound for a preview. Without a written export it is the document's sample
// with the player's current sound. For a bank unchanged since the export it is the exported file
// with no further shaping. Otherwise it is the document's sample with the sound of the export.
std::optional<std::pair<SampleCandidate, SampleSound>>
BanksCard::previewOf(const Placement& placement) const {
    const SampleCandidate* sample = sampleAt(placement);
    if (!sample) {
        return std::nullopt;
    }
    const auto& written = model_.writtenExport();
    if (!written) {
        return std::pair{*sample, player_.sound()};
    }
    const std::vector<std::int64_t> unwritten = model_.unwrittenBanks();
    // Only an unchanged bank is looked up on disk. For a changed one the export still holds the
    // old samples, so its files would not match what the grid shows.
    if (written->root && std::find(unwritten.begin(), unwritten.end(), placement.bank) == unwritten.end()) {
        // The bank as the export holds it: its channel folder has the one file the device plays.
        const std::filesystem::path folder = *written->root /
                                             BankExporter::bankFolders(placement.bank).front() /
                                             std::to_string(placement.channel);
        // With the error code a folder that is missing or unreadable does not throw. The loop is
        // then skipped, wavs stays 0, and the document's sample is used. For the same reason the
        // loop advances with increment(error) and not with ++, which may throw.
        std::error_code error;
        std::optional<std::filesystem::path> file;
        int wavs = 0;
        for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error)) {
            const std::filesystem::path& path = entry->path();
            // Names with a leading dot are passed over, so a hidden companion such as "._kick.wav"
            // does not count as a second file. The comparison of the extension is exact, so
            // "KICK.WAV" is not counted.
            if (path.extension() == ".wav" && path.filename().string().front() != '.' &&
                entry->is_regular_file(error)) {
                file = path;
                ++wavs;
            }
        }
        // None or several files leave open which one to play, so only a single match is taken.
        if (wavs == 1) {
            // A copy of the document's sample in which only the source is changed, so its other
            // fields stay the same. markPlaying() later compares this source with the player's
            // current one.
            SampleCandidate exported = *sample;
            exported.source = *file;
            // Shaped already: played as it is.
            return std::pair{exported, SampleSound{}};
        }
    }
    // Not on the card (changed since, or its file gone): as WRITE CHANGES would write it.
    return std::pair{*sample, SampleSound{written->sound, std::nullopt}};
}

void BanksCard::playPreviews(
    std::vector<std::pair<Placement, std::pair<SampleCandidate, SampleSound>>> previews) {
    // The first entry is read below for the sound, so an empty list has to end here. What is
    // playing already goes on.
    if (previews.empty()) {
        return;
    }
    std::vector<SampleCandidate> samples;
    for (const auto& entry : previews) {
        samples.push_back(entry.second.first);
    }
    // Cleared before the player is asked, so that an old message goes away while a failure of this
    // new play is kept.
    failure_.clear();
    // One sound serves the play: a bank is either as the export holds it or changed as a whole.
    // Stopping what played before clears what this card plays, so that is noted after.
    player_.playSequence(samples, previews.front().second.second, this);
    playing_.clear();
    playingFromDocument_.clear();
    for (const auto& [placement, preview] : previews) {
        // Two lists in step with the sequence: entry i of each belongs to sample i in the player.
        // playing_ holds what is really played, perhaps the exported file. playingFromDocument_
        // holds the document's sample, by which refresh() notices that a channel has changed.
        playing_.emplace_back(placement, preview.first);
        // The dereference relies on the callers: a preview exists only where sampleAt() has just
        // found a sample.
        playingFromDocument_.emplace_back(placement, *sampleAt(placement));
    }
    // Called here because a playbackChanged sent from within playSequence() would have been
    // handled before the lists were filled, leaving no cell marked.
    markPlaying();
    showOutputMessage();
    emit playRequested(samples);
}

void BanksCard::play(const Placement& placement) {
    // A channel without a sample does nothing, and what is playing goes on.
    if (auto preview = previewOf(placement)) {
        playPreviews({{placement, std::move(*preview)}});
    }
}

void BanksCard::toggle(const Placement& placement) {
    autoPreview_.cancel();
    // Stops only if this very cell is sounding for this card. While a bank plays, Space on another
    // of its channels starts that channel alone.
    if (player_.requester() == this && grid_->playing() == placement) {
        player_.stop();
        return;
    }
    play(placement);
}

// Drops the waiting preview and stops the player only if this card asked for the sound, so a play
// started elsewhere goes on. The lists are cleared in either case.
void BanksCard::stopOwnPlay() {
    autoPreview_.cancel();
    if (player_.requester() == this) {
        player_.stop();
    }
    playing_.clear();
    playingFromDocument_.clear();
}

void BanksCard::setAutoPreviewEnabled(bool enabled) {
    // Without the blocker the box would emit toggled, and the card would announce the value it has
    // just been given. The blocked handler also switches autoPreview_, so that is done by hand
    // below.
    const QSignalBlocker block(autoPreviewCheckBox_);
    autoPreviewCheckBox_->setChecked(enabled);
    autoPreview_.setEnabled(enabled);
}

void BanksCard::playBank() {
    autoPreview_.cancel();
    const auto position = selection_ ? grid_->positionOf(*selection_) : std::nullopt;
    if (!position) {
        return;
    }
    const auto& row = grid_->rows()[position->first];
    std::vector<std::pair<Placement, std::pair<SampleCandidate, SampleSound>>> previews;
    // Plays from the bank's first channel, wherever the selection is within it. Channels without a
    // sample are left out, so sequence positions are not columns: with samples on channels 1, 3
    // and 4, position 1 is channel 3. That is why each preview carries its placement.
    for (const auto& cell : row.cells) {
        const Placement placement{row.bank, cell.channel};
        if (auto preview = previewOf(placement)) {
            previews.emplace_back(placement, std::move(*preview));
        }
    }
    playPreviews(std::move(previews));
}

void BanksCard::rerollSelected(const PlacementSelection& selection) {
    const std::vector<Placement> rolled = model_.reroll(selection);
    // Hear the new draw of the selected channel when previews are on.
    if (selection_ && std::find(rolled.begin(), rolled.end(), *selection_) != rolled.end()) {
        if (const SampleCandidate* sample = sampleAt(*selection_)) {
            // Scheduled after reroll() has returned. A refresh() during that call may cancel the
            // waiting preview through stopOwnPlay(), so scheduling earlier could lose it.
            autoPreview_.select(*sample);
        }
    }
}

std::optional<Placement> BanksCard::playingPlacement() const {
    return grid_->playing();
}

void BanksCard::markPlaying() {
    // Once someone else has the player, its index refers to their samples, so the card's lists
    // must not be used with it.
    if (player_.requester() != this) {
        playing_.clear();
        playingFromDocument_.clear();
    }
    std::optional<Placement> sounding;
    const auto index = player_.currentIndex();
    const SampleCandidate* current = player_.current();
    // The index alone is not enough: while a new sequence is starting, the lists may still
    // describe the previous one. The bounds test guards the access and the source test guards
    // against marking the wrong cell. If either fails, the mark is removed.
    if (index && current && *index < playing_.size() && playing_[*index].second.source == current->source) {
        sounding = playing_[*index].first;
    }
    grid_->setPlaying(sounding);
}

void BanksCard::showVolume() {
    // The blocker keeps setValue() from reaching the slider's handler, which would write the
    // whole-percent value back to the player. The label is normally set by that handler, so it is
    // set here as well.
    const QSignalBlocker block(volumeSlider_);
    volumeSlider_->setValue(ListeningRow::volumePercent(player_));
    volumeValueLabel_->setText(ListeningRow::volumeText(volumeSlider_->value()));
}

void BanksCard::showOutputMessage() {
    ListeningRow::showPlayerMessage(outputMessageLabel_, player_, failure_);
    // Repeated from refreshButtons() because playback starts and ends without a refresh().
    stopButton_->setEnabled(player_.isActive());
}

QString BanksCard::roleShown(const Placement& placement) const {
    const BankGrid::Cell* cell = grid_->cellAt(placement);
    return cell ? cell->role : QString();
}

// Reads the grid and not the model, so it gives what is on show. An empty string can mean a
// channel without a sample or a placement that is not shown.
QString BanksCard::sampleShown(const Placement& placement) const {
    const BankGrid::Cell* cell = grid_->cellAt(placement);
    return cell ? cell->sample : QString();
}

QRect BanksCard::cellRect(const Placement& placement) const {
    return grid_->cellRect(placement);
}

// The Edit menu

QMenu* addBankEditMenu(QMenuBar& bar, AppModel& model) {
    // The menu bar owns the menu and the menu owns its actions, so the returned pointer lives as
    // long as the bar keeps the menu.
    QMenu* edit = bar.addMenu(QStringLiteral("&Edit"));
    edit->setObjectName(QStringLiteral("editMenu"));
    QAction* undo = edit->addAction(QStringLiteral("&Undo"));
    undo->setObjectName(QStringLiteral("undoAction"));
    undo->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    QObject::connect(undo, &QAction::triggered, &model, [&model] { model.undoBankEdit(); });
    QAction* redo = edit->addAction(QStringLiteral("&Redo"));
    redo->setObjectName(QStringLiteral("redoAction"));
    redo->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    QObject::connect(redo, &QAction::triggered, &model, [&model] { model.redoBankEdit(); });
    // The action pointers are captured by value because the lambda outlives this function. The
    // model is captured by reference and has to stay alive as long as its signals can arrive.
    const auto updateEnabling = [undo, redo, &model] {
        undo->setEnabled(model.canUndoBankEdit());
        redo->setEnabled(model.canRedoBankEdit());
    };
    // With the undo action as context, Qt drops the connection when the action is destroyed along
    // with its menu, so the lambda is not called after that.
    QObject::connect(&model, &AppModel::changed, undo, updateEnabling);
    // Sets the first state, as no change may have been signalled yet. A disabled action does not
    // react to its shortcut either.
    updateEnabling();
    return edit;
}

} // namespace kelpforge

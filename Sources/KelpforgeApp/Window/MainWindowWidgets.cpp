// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeApp/Window/MainWindowWidgets.hpp"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPen>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <memory>

namespace kelpforge::mainwindow_detail {

using ReefTheme::FontWeight;

namespace {

// Sets the colour for the disabled group too, so a disabled widget keeps the given colour instead
// of the style's greyed one. Both roles are needed: labels draw with WindowText, text edits with
// Text.
void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::WindowText, color);
        palette.setColor(group, QPalette::Text, color);
    }
    widget->setPalette(palette);
}

// A rounded shape filling the widget, its outline kept inside the bounds.
void paintOutlinedShape(QWidget& widget, qreal radius, const QColor& fill, const QColor& outline,
                        qreal width) {
    QPainter painter(&widget);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // A pen is centred on its path, so half of the stroke would fall outside the widget and be cut
    // off. With a width of 1.5 the path moves in by 0.75 and the stroke covers 0 to 1.5.
    const qreal inset = width / 2;
    ReefTheme::addRoundedRect(shape, QRectF(widget.rect()).adjusted(inset, inset, -inset, -inset), radius);
    painter.fillPath(shape, fill);
    painter.setPen(QPen(outline, width));
    painter.drawPath(shape);
    painter.restore();
}

// Two lines per ignored item: its path over its reason.
class IgnoredItemDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static constexpr int reasonRole = Qt::UserRole + 1;
    // Counted inside the row's height, below the reason, since the list itself sets no spacing.
    static constexpr int itemGap = 8;
    static constexpr int margin = 3;

    static QFont pathFont() { return ReefTheme::font(FontWeight::medium, 14); }
    static QFont reasonFont() { return ReefTheme::font(FontWeight::regular, 13); }
    // Must add up the same steps that `paint()` takes. With font heights of 17 and 16 it gives 3 +
    // 17 + 2 + 16 + 3 + 8 = 49. It is static so that `DisclosureSection::setItems()` can size the
    // list without asking the view.
    static int rowHeight() {
        return margin + QFontMetrics(pathFont()).height() + 2 + QFontMetrics(reasonFont()).height() + margin +
               itemGap;
    }

    // The height ignores the index: the list is told that its items are uniform, which holds only
    // while every row is equally high.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return {option.rect.width(), rowHeight()};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect area = option.rect.adjusted(0, margin, -4, 0);
        const QFontMetrics pathMetrics(pathFont());
        const QFontMetrics reasonMetrics(reasonFont());

        painter->setFont(pathFont());
        painter->setPen(ReefTheme::ink);
        const QRect pathRect(area.left(), area.top(), area.width(), pathMetrics.height());
        // Elided in the middle, so both the start of a long path and the name at its end stay
        // readable.
        painter->drawText(pathRect, Qt::AlignLeft | Qt::AlignVCenter,
                          pathMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle,
                                                 pathRect.width()));

        painter->setFont(reasonFont());
        painter->setPen(ReefTheme::muted);
        // `QRect::bottom()` is the last row inside the rectangle, hence the + 1 before the gap of
        // 2. A path line at top 3 with height 17 has its bottom at 19, and the reason starts at
        // 22.
        const QRect reasonRect(area.left(), pathRect.bottom() + 1 + 2, area.width(), reasonMetrics.height());
        painter->drawText(
            reasonRect, Qt::AlignLeft | Qt::AlignVCenter,
            reasonMetrics.elidedText(index.data(reasonRole).toString(), Qt::ElideRight, reasonRect.width()));
        painter->restore();
    }
};

} // namespace

// Sets the font before the colour. On a WrappingText a changed font also arrives in
// `changeEvent()`, which drops the measured height.
void styleText(QWidget* widget, FontWeight weight, qreal size, const QColor& color) {
    widget->setFont(ReefTheme::font(weight, size));
    setTextColor(widget, color);
}

QLabel* makeLabel(const QString& text, FontWeight weight, qreal size, const QColor& color,
                  const QString& objectName, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    styleText(label, weight, size, color);
    if (!objectName.isEmpty()) {
        label->setObjectName(objectName);
    }
    return label;
}

// The smallest size is rounded up to a whole step: size 14 with a scale of 0.75 gives 10.5, so the
// text never goes below 11.
FittedLabel::FittedLabel(const QString& text, FontWeight weight, int size, qreal minimumScale,
                         const QColor& color, QWidget* parent)
    : QLabel(text, parent), weight_(weight), size_(size),
      minimumSize_(static_cast<int>(std::ceil(size * minimumScale))) {
    styleText(this, weight, size, color);
    // Ignored lets the layout make the label narrower than its text. Otherwise the text would hold
    // its width and `fit()` would have nothing to do.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

// Measured with the full-size font, not the one `fit()` chose, so the label keeps its height while
// the text shrinks and the rows around it do not move.
QSize FittedLabel::sizeHint() const {
    const QFontMetrics metrics(ReefTheme::font(weight_, size_));
    return {metrics.horizontalAdvance(text()), metrics.height()};
}

// Texts that change later must come through here: `QLabel::setText()` alone does not fit the new
// text to the current width.
void FittedLabel::setFittedText(const QString& text) {
    if (text != this->text()) {
        setText(text);
        fit();
    }
}

void FittedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    fit();
}

// Starts from the full size each time, so the text grows back when the label widens. With size 14
// and a minimum of 11 it tries 14, 13 and 12, then settles on 11 even if that is still too wide.
void FittedLabel::fit() {
    int size = size_;
    QFont font = ReefTheme::font(weight_, size);
    while (size > minimumSize_ && QFontMetrics(font).horizontalAdvance(text()) > width()) {
        font = ReefTheme::font(weight_, --size);
    }
    // Setting a font triggers new layout work, so it is skipped when the size stays the same.
    if (font != this->font()) {
        setFont(font);
    }
}

WrappingText::WrappingText(const QString& objectName, Qt::Alignment alignment, QWidget* parent)
    : QTextEdit(parent) {
    setObjectName(objectName);
    setReadOnly(true);
    // Mouse selection only: keyboard selection would show a text cursor. Ctrl+C still copies.
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A click gives the focus that Ctrl+C needs, while the Tab key passes the text by.
    setFocusPolicy(Qt::ClickFocus);
    setFrameShape(QFrame::NoFrame);
    // Neither scroll bar is ever shown; the widget relies on the layout giving it the height from
    // `heightForWidth()`.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    document()->setDocumentMargin(0);
    QTextOption option(alignment);
    // Long paths have few places to break, so a word that does not fit may be split anywhere.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document()->setDefaultTextOption(option);
    // Drawn on whatever is behind it, like a label.
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    QPalette clear = palette();
    // A text edit fills its viewport with the Base colour, which would show as a box on the card
    // behind it.
    clear.setColor(QPalette::Base, Qt::transparent);
    setPalette(clear);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Without this flag layouts would not ask `heightForWidth()` and wrapped lines would be cut
    // off.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Takes plain text, so markup characters show as they are. Returning early on the same text keeps
// the user's selection through repeated refreshes, because setting the text again would clear it.
void WrappingText::setText(const QString& text) {
    if (text == toPlainText()) {
        return;
    }
    setPlainText(text);
    measured_.reset();
    updateGeometry();
}

// An empty text takes no height at all. The last answer is kept for one width only, and must be
// dropped whenever the text or the font changes.
int WrappingText::heightForWidth(int width) const {
    if (toPlainText().isEmpty()) {
        return 0;
    }
    if (measured_ && measured_->first == width) {
        return measured_->second;
    }
    // Laid out on a copy, so asking never disturbs the text on show.
    const std::unique_ptr<QTextDocument> copy(document()->clone());
    copy->setDocumentMargin(document()->documentMargin());
    // A negative text width would turn wrapping off, so the width is held at 1 or more even when
    // the layout offers nothing.
    copy->setTextWidth(std::max(1, width - 2 * frameWidth()));
    // Rounded up, since a height of 33.4 cut to 33 could clip the last line.
    const int height = static_cast<int>(std::ceil(copy->size().height())) + 2 * frameWidth();
    measured_ = {width, height};
    return height;
}

QSize WrappingText::sizeHint() const {
    // As wide as the text on one line; a layout with less room gets the wrapped height.
    const std::unique_ptr<QTextDocument> copy(document()->clone());
    copy->setDocumentMargin(document()->documentMargin());
    // A width of -1 switches wrapping off, so the ideal width is that of the longest line in the
    // text.
    copy->setTextWidth(-1);
    const int width = static_cast<int>(std::ceil(copy->idealWidth())) + 2 * frameWidth();
    return {width, heightForWidth(width)};
}

// Lets the layout shrink the text freely; a scroll area's own minimum would reserve room even for
// an empty message.
QSize WrappingText::minimumSizeHint() const {
    return {0, 0};
}

void WrappingText::changeEvent(QEvent* event) {
    QTextEdit::changeEvent(event);
    // A new font changes the line breaks and heights although the text is the same, so the kept
    // measurement no longer holds.
    if (event->type() == QEvent::FontChange) {
        measured_.reset();
        updateGeometry();
    }
}

void WrappingText::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    // Another width can need another height. Asking the layout again only when the two differ lets
    // the exchange end once they agree.
    if (heightForWidth(width()) != height()) {
        updateGeometry();
    }
}

// Ignoring the event passes it to the parents, so the page scrolls while the pointer is over the
// text.
void WrappingText::wheelEvent(QWheelEvent* event) {
    event->ignore();
}

Footer::Footer(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("footer"));
    // The footer needs a filled background of its own, because `paintEvent()` draws only the
    // one-pixel line along its top edge.
    setAutoFillBackground(true);
}

void Footer::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.save();
    painter.fillRect(QRect(0, 0, width(), 1), ReefTheme::line);
    painter.restore();
}

// Keeps a running scroll with the page when an inner list slides under the pointer. The filter
// notes the time of each wheel event on the page and takes over those that reach a guarded list
// too soon after it. The page is the parent and so owns the latch.
WheelLatch::WheelLatch(QAbstractScrollArea* page) : QObject(page), page_(page) {
    page_->viewport()->installEventFilter(this);
}

void WheelLatch::guard(QAbstractScrollArea* inner) {
    // Wheel events go to the viewport of a scroll area, not to its frame, so the filter has to sit
    // there.
    inner->viewport()->installEventFilter(this);
}

bool WheelLatch::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Wheel) {
        return false;
    }
    // Only the time is noted; the page then scrolls as usual.
    if (watched == page_->viewport()) {
        lastPageWheel_.start();
        return false;
    }
    // The timer is invalid until the page has been scrolled once, so until then a list handles its
    // own wheel events.
    if (lastPageWheel_.isValid() && lastPageWheel_.elapsed() < holdMilliseconds) {
        QCoreApplication::sendEvent(page_->verticalScrollBar(), event);
        // Restarting the time extends the hold for as long as the wheel keeps turning. After a
        // pause of `holdMilliseconds` the list gets the wheel again.
        lastPageWheel_.start();
        return true;
    }
    return false;
}

void FocusedWheelOnly::guard(QWidget* control) {
    // StrongFocus leaves out focus by wheel, which combo boxes accept by default. With that,
    // scrolling over one would focus it and the next wheel step would change its value.
    control->setFocusPolicy(Qt::StrongFocus);
    control->installEventFilter(this);
}

// Lets a control use the wheel only while it has the focus, so scrolling the page past it cannot
// alter a setting.
bool FocusedWheelOnly::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Wheel) {
        return false;
    }
    const auto* control = qobject_cast<QWidget*>(watched);
    if (control == nullptr || control->hasFocus()) {
        return false;
    }
    // Handled here but not accepted: the application hands it on to the parents, up to the page.
    event->ignore();
    // Returning true keeps the control's own wheel handler from running.
    return true;
}

Card::Card(const QString& objectName, int rowSpacing, QWidget* parent) : QFrame(parent) {
    setObjectName(objectName);
    rows_ = new QVBoxLayout(this);
    rows_->setContentsMargins(18, 18, 18, 18);
    rows_->setSpacing(rowSpacing);
}

void Card::paintEvent(QPaintEvent*) {
    paintOutlinedShape(*this, 22, ReefTheme::panel, ReefTheme::line, 1);
}

DropZone::DropZone(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("dropZone"));
    setAcceptDrops(true);
    setMinimumHeight(132);
}

// Changes only the outline. The drag handlers report through `onHover` and do not call this
// themselves, so the owner decides what the zone shows.
void DropZone::setTargeted(bool targeted) {
    if (targeted_ != targeted) {
        targeted_ = targeted;
        update();
    }
}

void DropZone::dragEnterEvent(QDragEnterEvent* event) {
    const auto action = dropActionFor(event->possibleActions());
    // Looking for a folder reads the file system, so the answer is kept for the many move events
    // that follow. It is stored before the checks, so a refused drag leaves the right value as
    // well.
    dragCarriesFolder_ = carriesFolder(event->mimeData());
    if (!isEnabled() || !action || !dragCarriesFolder_) {
        event->ignore();
        return;
    }
    // The action is set explicitly because the source may propose a move, which the zone does not
    // take.
    event->setDropAction(*action);
    event->accept();
    onHover(true);
}

void DropZone::dragMoveEvent(QDragMoveEvent* event) {
    const auto action = dropActionFor(event->possibleActions());
    // Checked again on each move, since the zone can be disabled while a drag is over it.
    if (isEnabled() && action && dragCarriesFolder_) {
        event->setDropAction(*action);
        event->accept();
    } else {
        event->ignore();
    }
}

void DropZone::dragLeaveEvent(QDragLeaveEvent*) {
    onHover(false);
}

void DropZone::dropEvent(QDropEvent* event) {
    // A drop is not followed by a leave event, so the hover has to end here, whether or not the
    // drop is accepted.
    onHover(false);
    const auto action = dropActionFor(event->possibleActions());
    // The order matters: `onDrop` has effects and runs only once the zone is enabled, an action
    // fits and data is present. Its result decides whether the source is told that the drop
    // succeeded.
    if (isEnabled() && action && event->mimeData() && onDrop(event->mimeData()->urls())) {
        event->setDropAction(*action);
        event->accept();
    } else {
        event->ignore();
    }
}

void DropZone::paintEvent(QPaintEvent*) {
    paintOutlinedShape(*this, 18, ReefTheme::panelRaised, targeted_ ? ReefTheme::accent : ReefTheme::line,
                       1.5);
}

// One local folder is enough: two files and a folder pass, while plain files or web addresses
// alone do not.
bool DropZone::carriesFolder(const QMimeData* data) {
    if (!data || !data->hasUrls()) {
        return false;
    }
    const auto urls = data->urls();
    return std::any_of(urls.begin(), urls.end(), [](const QUrl& url) {
        return url.isLocalFile() && QFileInfo(url.toLocalFile()).isDir();
    });
}

// Copy comes before link, and a move is never chosen, as the source might then delete the user's
// folder. Move with link gives link; move alone gives nothing and the drag is refused.
std::optional<Qt::DropAction> DropZone::dropActionFor(Qt::DropActions possible) {
    if (possible.testFlag(Qt::CopyAction)) {
        return Qt::CopyAction;
    }
    if (possible.testFlag(Qt::LinkAction)) {
        return Qt::LinkAction;
    }
    return std::nullopt;
}

CountCell::CountCell(const QString& title, int titleSize, int countSize, const QMargins& margins,
                     qreal titleMinimumScale, QWidget* parent)
    : QFrame(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margins);
    layout->setSpacing(8);
    title_ = new FittedLabel(title, FontWeight::semiBold, titleSize, titleMinimumScale, ReefTheme::accent);
    title_->setObjectName(QStringLiteral("countTitle"));
    count_ = makeLabel(QStringLiteral("0"), FontWeight::bold, countSize, ReefTheme::ink,
                       QStringLiteral("countValue"));
    layout->addWidget(title_);
    layout->addWidget(count_);
    // Takes up spare height, so title and count stay at the top when the cell is stretched.
    layout->addStretch(1);
}

void CountCell::paintEvent(QPaintEvent*) {
    paintOutlinedShape(*this, 14, ReefTheme::panelRaised, ReefTheme::line, 1);
}

DisclosureHeader::DisclosureHeader(const QString& title, const QString& prefix, QWidget* parent)
    : QAbstractButton(parent) {
    setObjectName(prefix + QStringLiteral("Header"));
    setCheckable(true);
    // `paintEvent()` does not draw this text; the visible title is the child label made below.
    setText(title);
    setAccessibleName(title);
    // Clicks do not give focus, so the outline drawn in `paintEvent()` appears for keyboard users
    // and not after a mouse click.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    // The left margin keeps the labels clear of the chevron, which is painted directly on the
    // button.
    row->setContentsMargins(chevronWidth, 2, 0, 2);
    row->setSpacing(8);
    auto* titleLabel =
        makeLabel(title, FontWeight::semiBold, 14, ReefTheme::ink, prefix + QStringLiteral("Title"));
    count_ = makeLabel(QStringLiteral("0"), FontWeight::semiBold, 13, ReefTheme::accent,
                       prefix + QStringLiteral("Count"));
    for (auto* label : {titleLabel, count_}) {
        // Lets clicks on the labels reach the button underneath, so the whole row toggles.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    row->addWidget(titleLabel);
    row->addStretch(1);
    row->addWidget(count_);
}

void DisclosureHeader::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(7, height() / 2.0);
    QPainterPath chevron;
    // Points down when open and right when closed. With a height of 24 the centre is (7, 12), and
    // the open shape runs from (3, 10) through (7, 14.5) to (11, 10).
    if (isChecked()) {
        chevron.moveTo(centre + QPointF(-4, -2));
        chevron.lineTo(centre + QPointF(0, 2.5));
        chevron.lineTo(centre + QPointF(4, -2));
    } else {
        chevron.moveTo(centre + QPointF(-2, -4));
        chevron.lineTo(centre + QPointF(2.5, 0));
        chevron.lineTo(centre + QPointF(-2, 4));
    }
    painter.setPen(QPen(ReefTheme::accent, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(chevron);
    if (hasFocus()) {
        painter.setPen(QPen(ReefTheme::withOpacity(ReefTheme::accent, 0.8), 1));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
    painter.restore();
}

DisclosureSection::DisclosureSection(const QString& title, const QString& prefix, QWidget* parent)
    : QWidget(parent) {
    setObjectName(prefix + QStringLiteral("Section"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    header_ = new DisclosureHeader(title, prefix, this);
    // `clicked` comes from the user and not from `setChecked()`, so `setExpanded()` can be called
    // during a refresh without reporting back. A click flips only the header; the body follows
    // when the owner calls `setExpanded()`.
    connect(header_, &QAbstractButton::clicked, this, [this](bool open) {
        if (onToggle) {
            onToggle(open);
        }
    });
    layout->addWidget(header_);

    body_ = new QWidget(this);
    auto* bodyLayout = new QVBoxLayout(body_);
    bodyLayout->setContentsMargins(0, 8, 0, 0);
    bodyLayout->setSpacing(0);
    none_ = makeLabel(QStringLiteral("NONE"), FontWeight::regular, 14, ReefTheme::muted,
                      prefix + QStringLiteral("None"));
    list_ = new QListWidget(body_);
    list_->setObjectName(prefix + QStringLiteral("List"));
    // A view does not own its delegate, so the list is made its parent to have it deleted with the
    // list.
    list_->setItemDelegate(new IgnoredItemDelegate(list_));
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setFocusPolicy(Qt::NoFocus);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->viewport()->setAutoFillBackground(false);
    list_->setStyleSheet(QStringLiteral(
        "QListWidget { background: transparent; }"
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(248, 248, 242, 56); border-radius: 4px;"
        " min-height: 24px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
    bodyLayout->addWidget(none_);
    bodyLayout->addWidget(list_);
    layout->addWidget(body_);
    // Starts closed, matching the unchecked header.
    body_->hide();
}

// Header and body are set together, so the chevron cannot disagree with what is shown.
void DisclosureSection::setExpanded(bool expanded) {
    header_->setChecked(expanded);
    body_->setVisible(expanded);
}

void DisclosureSection::setItems(const std::vector<IgnoredItem>& items) {
    header_->setCount(static_cast<std::int64_t>(items.size()));
    // Every `changed()` refreshes the window; rebuild the list only for a new report's items.
    if (shown_ && *shown_ == items) {
        return;
    }
    shown_ = items;
    list_->clear();
    for (const auto& item : items) {
        // Constructing the entry with the list adds it and hands over ownership; `clear()` deletes
        // the earlier ones.
        auto* entry = new QListWidgetItem(QString::fromStdString(item.path), list_);
        entry->setData(IgnoredItemDelegate::reasonRole, QString::fromStdString(item.reason));
        entry->setToolTip(QString::fromStdString(item.path) + QStringLiteral("\n") +
                          QString::fromStdString(item.reason));
    }
    // Every row, the gap after the last one included, so a short list needs no scroll bar.
    const int rows = static_cast<int>(items.size());
    const int contentHeight = rows * IgnoredItemDelegate::rowHeight() + 2 * list_->frameWidth();
    // With rows of 49 and no frame, three items need 147. Once the content exceeds
    // `maximumListHeight`, the list stays at that height and scrolls inside.
    list_->setFixedHeight(std::clamp(contentHeight, 0, maximumListHeight));
    none_->setVisible(items.empty());
    list_->setVisible(!items.empty());
}

Spinner::Spinner(const QString& objectName, QWidget* parent) : QWidget(parent) {
    setObjectName(objectName);
    setFixedSize(20, 20);
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // Wraps around, so `lead_` stays between 0 and `spokes` - 1 as the fading in
        // `paintEvent()` expects.
        lead_ = (lead_ + 1) % spokes;
        update();
    });
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    const qreal radius = std::min(width(), height()) / 2.0;
    for (int i = 0; i < spokes; ++i) {
        // How many steps ago the lead stood on this spoke. Adding `spokes` keeps the remainder
        // from going negative: lead 2 and spoke 5 give `spokes` - 3. The lead is drawn at full
        // opacity, the one behind it at 0.93, and so on down.
        const int age = (lead_ - i + spokes) % spokes;
        painter.setPen(QPen(ReefTheme::withOpacity(ReefTheme::accent, 1.0 - age * 0.07), 2, Qt::SolidLine,
                            Qt::RoundCap));
        painter.drawLine(QPointF(0, -radius * 0.45), QPointF(0, -radius * 0.9));
        // Turning the painter lets the same upright line serve for each spoke, going clockwise.
        painter.rotate(360.0 / spokes);
    }
    painter.restore();
}

LogoLink::LogoLink(std::optional<QImage> image, QWidget* parent)
    : QAbstractButton(parent), image_(std::move(image)) {
    setObjectName(QStringLiteral("pebblewickLogo"));
    setFixedSize(70, 70);
    setToolTip(QStringLiteral("Pebblewick Online"));
    setAccessibleName(QStringLiteral("Pebblewick Online"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // The text is set only without an image, as `paintEvent()` draws one or the other.
    if (!image_) {
        setText(QStringLiteral("PBWK"));
    }
}

void LogoLink::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (image_) {
        // Fits the image inside the button without distorting it, then centres it. An image of 140
        // by 70 becomes 70 by 35 and starts 17.5 from the top.
        QSizeF fitted = QSizeF(image_->size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
        const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                            fitted);
        painter.drawImage(target, *image_);
    } else {
        painter.setFont(ReefTheme::font(FontWeight::bold, 15));
        painter.setPen(ReefTheme::accent);
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
    if (hasFocus()) {
        painter.setPen(QPen(ReefTheme::withOpacity(ReefTheme::accent, 0.8), 1.5));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }
    painter.restore();
}

} // namespace kelpforge::mainwindow_detail

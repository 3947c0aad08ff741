// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeApp/Window/MainWindow.hpp"

#include "KelpforgeApp/Audition/AuditionPlayer.hpp"
#include "KelpforgeApp/Model/Dialogs.hpp"
#include "KelpforgeApp/Window/BanksCard.hpp"
#include "KelpforgeApp/Window/MainWindowWidgets.hpp"
#include "KelpforgeApp/Window/ReefTheme.hpp"
#include "KelpforgeApp/Window/SampleAuditionLists.hpp"
#include "KelpforgeCore/Device/BusyChunkWriter.hpp"
#include "KelpforgeCore/UserMessages.hpp"
#include "Platform/FileManager.hpp"
#include "Platform/Text.hpp"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSlider>
#include <QStringList>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>

// Outside any namespace, as Q_INIT_RESOURCE requires; the logo lives in a static library.
static void initKelpforgeResources() {
    // A linker may drop an object file of a static library that nothing refers to, and the
    // registration of the embedded files with it. This call is that reference; without it the
    // logo's resource path could find nothing.
    Q_INIT_RESOURCE(resources);
}

namespace kelpforge {

using ReefTheme::FontWeight;

namespace {

// std::filesystem gives an empty `filename()` for a path that ends in a separator, which is why
// the path is standardized before its last component is taken.
QString lastComponent(const std::filesystem::path& path) {
    return qStringFromPath(platform::standardized(path).filename());
}

// Wraps at spaces and after "/", and never asks for more width than its column gives.
void makeWrapping(QLabel* label) {
    // The policy below replaces the label's whole size policy, and a fresh QSizePolicy has no
    // height-for-width flag, so the flag is set on it explicitly. Without it the layout would not
    // ask how tall the text is at the width it really gets, and wrapped lines could be cut off.
    label->setWordWrap(true);
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
}

void makeSelectable(QLabel* label) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setCursor(Qt::IBeamCursor);
}

QString filterToolTip(FilterType filter) {
    switch (filter) {
    case FilterType::off:
        return QStringLiteral("No filter");
    case FilterType::lowPass:
        return QStringLiteral("Low-pass");
    case FilterType::bandPass:
        return QStringLiteral("Band-pass");
    case FilterType::notch:
        return QStringLiteral("Notch");
    case FilterType::highPass:
        return QStringLiteral("High-pass");
    }
    // Reached only by a value outside the named cases, since each of them returns. An empty
    // tooltip shows nothing.
    return {};
}

// The unclassified files that may be samples: those of an audio file's extension, not a kit's
// notes or its XML, which no sound pass could sort.
std::int64_t unnamedSampleCount(const ScanReport& report) {
    // Built once, on the first call. The entries are in lower case because the extension is
    // lowercased before the lookup; an entry with a capital would match no file.
    static const std::set<std::string> audio{
        "aac", "ac3", "aif", "aifc", "aiff", "alac", "ape", "au",  "caf", "flac", "m4a", "mka", "mp2",
        "mp3", "mp4", "oga", "ogg",  "opus", "rf64", "snd", "w64", "wav", "wave", "wma", "wv"};
    return std::count_if(report.ignoredFiles.begin(), report.ignoredFiles.end(), [](const IgnoredItem& item) {
        // The reason is tested first, so a file ignored for some other reason is not counted even
        // when its extension is in the set.
        return item.reason == IgnoredItem::unclassifiedReason &&
               audio.contains(platform::text::lowercased(platform::pathExtension(item.path)));
    });
}

// Whether `folder` is an ALM022 export or lies inside one.
bool liesInExistingBank(const std::filesystem::path& folder) {
    // Goes through the path's components from the root down and asks about each one by itself, not
    // about the path up to it. One match anywhere is enough, so a folder several levels inside an
    // export is recognised as well as the export's own folder.
    for (const auto& part : platform::standardized(folder)) {
        if (Workflow::isExistingBankFolder(part)) {
            return true;
        }
    }
    return false;
}

// A card's title row: the title, a flexible space, then the buttons.
QHBoxLayout* makeHeaderRow(QLabel* title) {
    // The layout has no parent yet; the caller adds it to a card, which takes it over. Widgets the
    // caller adds later land after the stretch and so sit at the right edge, in the order they are
    // added.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(title);
    row->addStretch(1);
    return row;
}

} // namespace

using namespace mainwindow_detail;

// Constants and lookups

const std::array<std::pair<ChannelRole, const char*>, 6>& MainWindow::orderedRoles() {
    // The order is relied on by position: the count cells, the "by sound" labels and the sample
    // lists are built by walking this array, and `refreshStats` pairs cell i with role i. Six
    // entries cover eight channels, because the last one stands for channels 6 to 8. The titles
    // are UTF-8 string literals, so handing out the pointers is fine for the life of the process.
    static const std::array<std::pair<ChannelRole, const char*>, 6> roles{{
        {ChannelRole::kick, "CH1 KICK"},
        {ChannelRole::clap, "CH2 CLAP"},
        {ChannelRole::closedHat, "CH3 CLOSED HAT"},
        {ChannelRole::openHat, "CH4 OPEN HAT"},
        {ChannelRole::snare, "CH5 SNARE"},
        {ChannelRole::perc, "CH6-8 PERC"},
    }};
    return roles;
}

std::optional<QImage> MainWindow::loadPebblewickLogoImage() {
    static std::once_flag registered;
    // The resources must be registered before the first load from a resource path, and `call_once`
    // does that a single time even if several threads ask for the logo together.
    std::call_once(registered, initKelpforgeResources);
    std::error_code error;
    auto workingDirectory = std::filesystem::current_path(error);
    // `current_path` reports failure through `error` instead of throwing, for example when the
    // working directory has been deleted. An empty path then tells the overload to try the
    // resource alone.
    return loadPebblewickLogoImage(logoResourcePath, error ? std::filesystem::path() : workingDirectory);
}

// Tries the embedded resource first, then the image under the working directory, then the same
// relative path under its "remote" subfolder. The first that decodes wins. With none, the result
// is empty, and the window is still built, with the empty logo handed on to LogoLink.
std::optional<QImage> MainWindow::loadPebblewickLogoImage(const QString& resourcePath,
                                                           const std::filesystem::path& workingDirectory) {
    const auto load = [](const QString& path) -> std::optional<QImage> {
        QImage image;
        if (!path.isEmpty() && image.load(path) && !image.isNull()) {
            return image;
        }
        return std::nullopt;
    };
    if (auto image = load(resourcePath)) {
        return image;
    }
    // Joining an empty directory with `relative` would give a relative path, which the system
    // resolves against the current directory after all, so the search has to stop here.
    if (workingDirectory.empty()) {
        return std::nullopt;
    }
    // Running from the source tree, unpackaged.
    const std::filesystem::path relative = "Sources/KelpforgeApp/Resources/PBWK_dude_hips.png";
    if (auto image = load(qStringFromPath(workingDirectory / relative))) {
        return image;
    }
    return load(qStringFromPath(workingDirectory / "remote" / relative));
}

QString MainWindow::modeDescription(GenerationMode mode) {
    switch (mode) {
    case GenerationMode::drums:
        return QStringLiteral(
            "Drop in a folder of drum chaos. It finds the drums, jumbles them into playable "
            "random banks, and outputs ALM022-ready sets.");
    case GenerationMode::loops:
        return QStringLiteral(
            "Drop in a folder of loops. It scatters everything into playable random banks and "
            "outputs ALM022-ready sets.");
    case GenerationMode::stabs:
        return QStringLiteral(
            "Drop in a folder of one-shots. It scatters everything into playable random banks "
            "and outputs ALM022-ready sets.");
    }
    return {};
}

// An existing export as the source takes precedence over the generation mode, because the primary
// button then applies metadata and no banks are drawn from the folder.
QString MainWindow::sourceHint() const {
    if (model_.isUpdatingExistingBank()) {
        return QStringLiteral("Set metadata below, then apply it to the selected ALM022 folder.");
    }
    switch (model_.generationMode()) {
    case GenerationMode::drums:
        return QStringLiteral("Drag a raw sample library with samples separated in folders by drum type.\n"
                              "The samples will be jumbled at random until 99 banks are created.");
    case GenerationMode::loops:
        return QStringLiteral("Drag a raw loop library.\n"
                              "The samples will be jumbled at random until 99 banks are created.");
    case GenerationMode::stabs:
        return QStringLiteral("Drag a raw stab library.\n"
                              "The samples will be jumbled at random until 99 banks are created.");
    }
    return {};
}

// The first of these that exists is shown: the ALM022 folder being updated, the folder the model
// expects the export to create, the chosen output folder, and last a prompt. The expected root
// comes before the chosen folder so that the path on screen is where the files will land and not
// merely its parent.
QString MainWindow::exportText() const {
    if (model_.isUpdatingExistingBank() && model_.sourceFolder()) {
        return qStringFromPath(*model_.sourceFolder());
    }
    if (const auto root = model_.expectedExportRoot()) {
        return qStringFromPath(*root);
    }
    if (model_.exportFolder()) {
        return qStringFromPath(*model_.exportFolder());
    }
    return QStringLiteral("Choose output folder.");
}

// Building

MainWindow::MainWindow(AppModel& model, QWidget* parent)
    : MainWindow(model, loadPebblewickLogoImage(), parent) {}

// The order matters here. The audition player must exist before `build`, which passes it by
// reference to the sample lists and the banks card. `changed` is connected after `build`, because
// `refresh` dereferences widgets that `build` makes. The closing `refresh` fills the labels, which
// were built empty. The model is held by reference and must outlive the window. `openURL_` starts
// as the desktop's opener and is called through the member, so it can be replaced.
MainWindow::MainWindow(AppModel& model, std::optional<QImage> logo, QWidget* parent)
    : QWidget(parent), model_(model), logo_(std::move(logo)),
      openURL_([](const QUrl& url) { return QDesktopServices::openUrl(url); }),
      auditionPlayer_(new AuditionPlayer(this)) {
    setObjectName(QStringLiteral("mainWindow"));
    setPalette(ReefTheme::palette());
    setAutoFillBackground(true);
    build();
    connect(&model_, &AppModel::changed, this, &MainWindow::refresh);
    refresh();
}

MainWindow::~MainWindow() = default;

// Builds the widget tree once; later changes go through `refresh`, which shows, hides and fills
// what is made here. The cards sit in a scrolling page and the footer below it, outside the scroll
// area, so OUTPUT and GENERATE stay in sight while the page scrolls. The wiring at the end needs
// the cards to exist already, so a new card belongs before it.
void MainWindow::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    scrollArea_ = new QScrollArea(this);
    scrollArea_->setObjectName(QStringLiteral("contentScrollArea"));
    scrollArea_->setFrameShape(QFrame::NoFrame);
    // Lets the page follow the viewport's width. Without it the page would stay at its own
    // preferred size, and the column's stretch would have no extra width to use.
    scrollArea_->setWidgetResizable(true);
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("page"));
    page->setAutoFillBackground(true);
    auto* pageRow = new QHBoxLayout(page);
    pageRow->setContentsMargins(0, 0, 0, 0);
    pageRow->setSpacing(0);
    auto* column = new QWidget(page);
    column_ = column;
    column->setObjectName(QStringLiteral("column"));
    // At least `columnWidth`, and all the width a wider window gives.
    column->setMinimumWidth(columnWidth);
    pageRow->addWidget(column, 1, Qt::AlignTop);
    outer->addWidget(scrollArea_, 1);

    auto* parts = new QVBoxLayout(column);
    parts->setContentsMargins(columnMargin, columnMargin, columnMargin, columnMargin);
    parts->setSpacing(16);
    parts->addWidget(buildHeader());

    modeToggle_ = new ThreeWayModeToggle(
        model_.generationMode(), {GenerationMode::loops, GenerationMode::drums, GenerationMode::stabs}, 82,
        34, column);
    modeToggle_->setObjectName(QStringLiteral("modeToggle"));
    connect(modeToggle_, &ThreeWayModeToggle::selectionChanged, this,
            [this](GenerationMode mode) { model_.setGenerationMode(mode); });
    parts->addWidget(modeToggle_, 0, Qt::AlignHCenter);

    parts->addWidget(buildSourceCard());
    parts->addWidget(buildStatsCard());
    metadataCard_ = buildMetadataCard();
    parts->addWidget(metadataCard_);
    banksCard_ = new BanksCard(model_, *auditionPlayer_, column);
    parts->addWidget(banksCard_);
    parts->addStretch(1);
    scrollArea_->setWidget(page);

    outer->addWidget(buildFooter());

    // One AUTO-PREVIEW for every list of samples.
    connect(auditionLists_, &SampleAuditionLists::autoPreviewToggled, banksCard_,
            &BanksCard::setAutoPreviewEnabled);
    connect(banksCard_, &BanksCard::autoPreviewToggled, auditionLists_,
            &SampleAuditionLists::setAutoPreviewEnabled);
    // Esc stops any preview, wherever the focus is in the window.
    auto* stopPreview = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    stopPreview->setObjectName(QStringLiteral("stopPreviewShortcut"));
    stopPreview->setContext(Qt::WidgetWithChildrenShortcut);
    connect(stopPreview, &QShortcut::activated, this, [this] {
        // Both cards' auto-previews are cancelled before the player is stopped, so Esc drops a
        // preview that is still waiting as well as the one being heard.
        auditionLists_->autoPreview().cancel();
        banksCard_->autoPreview().cancel();
        auditionPlayer_->stop();
    });

    // A wheel turned to scroll the page keeps scrolling it when the ignored items pass under
    // the pointer.
    wheelLatch_ = new WheelLatch(scrollArea_);
    wheelLatch_->guard(ignoredFoldersSection_->list());
    wheelLatch_->guard(ignoredFilesSection_->list());

    // Scrolling the page past a drop-down or a slider leaves its setting alone.
    auto* focusedWheel = new FocusedWheelOnly(this);
    // `findChildren` searches the whole subtree, so the pickers are found however deep in the
    // cards they are. It sees just what exists at this moment: a drop-down or slider added to the
    // column later has to be guarded separately. The footer is not under `column_` and is not
    // searched.
    for (QComboBox* picker : column_->findChildren<QComboBox*>()) {
        focusedWheel->guard(picker);
    }
    for (QSlider* slider : column_->findChildren<QSlider*>()) {
        focusedWheel->guard(slider);
    }
}

QWidget* MainWindow::buildFooter() {
    auto* footer = new Footer(this);
    footer_ = footer;
    auto* row = new QHBoxLayout(footer);
    // Clear of the page's scroll bar, so the footer's card lines up with the cards above.
    row->setContentsMargins(0, 0, style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this), 0);
    row->setSpacing(0);
    auto* column = new QWidget(footer);
    column->setObjectName(QStringLiteral("footerColumn"));
    // The same minimum width, side margins and stretch as the page's column, which together with
    // the scroll bar's margin above keeps both columns the same width at any window size.
    column->setMinimumWidth(columnWidth);
    auto* parts = new QVBoxLayout(column);
    parts->setContentsMargins(columnMargin, 12, columnMargin, 12);
    parts->setSpacing(10);
    parts->addWidget(buildExportCard());
    parts->addWidget(buildBottomMessage());
    row->addWidget(column, 1, Qt::AlignTop);
    return footer;
}

// The wrapped labels make the height depend on the width, so both parts are measured at the fixed
// `columnWidth`. Measuring at the current width would make the answer change as the window is
// resized. The scroll bar's width is added so that a visible bar does not push the column below
// its minimum. Needs `build` to have run, since it reads `scrollArea_`, `column_` and `footer_`.
QSize MainWindow::sizeHint() const {
    // Both columns at their narrowest, whatever the window's width is now.
    const auto heightOf = [](const QWidget* widget) {
        const QLayout* layout = widget->layout();
        // A layout without height-for-width has no useful answer for a given width, so its
        // widget's ordinary size hint is taken instead.
        return layout && layout->hasHeightForWidth() ? layout->totalHeightForWidth(columnWidth)
                                                     : widget->sizeHint().height();
    };
    const int scrollBar = scrollArea_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scrollArea_);
    return {columnWidth + scrollBar, heightOf(column_) + heightOf(footer_)};
}

QWidget* MainWindow::buildHeader() {
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("header"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(10);
    auto* title = new FittedLabel(QStringLiteral("KELPFORGE"), FontWeight::bold, 30, 0.62, ReefTheme::ink);
    title->setObjectName(QStringLiteral("titleLabel"));
    texts->addWidget(title);
    descriptionLabel_ =
        makeLabel({}, FontWeight::regular, 15, ReefTheme::muted, QStringLiteral("modeDescriptionLabel"));
    makeWrapping(descriptionLabel_);
    texts->addWidget(descriptionLabel_);
    row->addLayout(texts, 1);

    auto* logo = new LogoLink(logo_, header);
    logoLink_ = logo;
    // `openURL_` is tested first because calling an empty std::function throws. The same function
    // opens the result folder, so replacing it redirects both.
    connect(logo, &QAbstractButton::clicked, this, [this] {
        if (openURL_) {
            openURL_(pebblewickURL);
        }
    });
    row->addWidget(logo, 0, Qt::AlignTop);
    return header;
}

QWidget* MainWindow::buildSourceCard() {
    auto* card = new Card(QStringLiteral("sourceCard"), 14);
    auto* header = makeHeaderRow(makeLabel(QStringLiteral("SOURCE"), FontWeight::semiBold, 15, ReefTheme::ink,
                                           QStringLiteral("sourceCardTitle")));
    clearButton_ = new ReefButton(QStringLiteral("CLEAR"));
    clearButton_->setObjectName(QStringLiteral("clearSourceButton"));
    connect(clearButton_, &QAbstractButton::clicked, this, &MainWindow::clearSource);
    chooseSourceButton_ = new ReefButton(QStringLiteral("CHOOSE FOLDER"));
    chooseSourceButton_->setObjectName(QStringLiteral("chooseSourceButton"));
    connect(chooseSourceButton_, &QAbstractButton::clicked, this, &MainWindow::chooseSource);
    header->addWidget(clearButton_);
    header->addWidget(chooseSourceButton_);
    card->rows()->addLayout(header);

    dropZone_ = new DropZone(card);
    dropZone_->onHover = [this](bool hovering) { setTargeted(hovering); };
    // The result of `acceptDrop` goes back to the drop zone, which thereby learns whether a usable
    // folder was among the dropped items.
    dropZone_->onDrop = [this](const QList<QUrl>& urls) { return acceptDrop(urls); };
    // The three labels are laid out inside the drop zone itself, so the whole framed area, text
    // included, belongs to the target.
    auto* lines = new QVBoxLayout(dropZone_);
    lines->setContentsMargins(14, 14, 14, 14);
    lines->setSpacing(10);
    sourceTitleLabel_ =
        makeLabel({}, FontWeight::bold, 20, ReefTheme::ink, QStringLiteral("sourceTitleLabel"));
    makeWrapping(sourceTitleLabel_);
    sourcePathLabel_ =
        makeLabel({}, FontWeight::regular, 14, ReefTheme::muted, QStringLiteral("sourcePathLabel"));
    makeWrapping(sourcePathLabel_);
    makeSelectable(sourcePathLabel_);
    sourceHintLabel_ =
        makeLabel({}, FontWeight::medium, 14, ReefTheme::accent, QStringLiteral("sourceHintLabel"));
    makeWrapping(sourceHintLabel_);
    lines->addWidget(sourceTitleLabel_);
    lines->addWidget(sourcePathLabel_);
    lines->addWidget(sourceHintLabel_);
    lines->addStretch(1);
    card->rows()->addWidget(dropZone_);
    return card;
}

// Makes the rows for all states of a scan at once: the message, the spinner, the failure, the drum
// counts, the single loop or stab count and the ignored items. `refreshStats` then chooses which
// are visible, so no row is created or destroyed as scans come and go.
QWidget* MainWindow::buildStatsCard() {
    auto* card = new Card(QStringLiteral("statsCard"), 14);
    card->rows()->addWidget(makeLabel(QStringLiteral("CHANNELS"), FontWeight::semiBold, 15, ReefTheme::ink,
                                      QStringLiteral("statsCardTitle")));

    channelsMessageLabel_ =
        makeLabel({}, FontWeight::regular, 14, ReefTheme::muted, QStringLiteral("channelsMessageLabel"));
    makeWrapping(channelsMessageLabel_);
    card->rows()->addWidget(channelsMessageLabel_);

    scanningRow_ = new QWidget(card);
    scanningRow_->setObjectName(QStringLiteral("scanningRow"));
    auto* scanning = new QHBoxLayout(scanningRow_);
    scanning->setContentsMargins(0, 0, 0, 0);
    scanning->setSpacing(8);
    scanning->addWidget(new Spinner(QStringLiteral("scanSpinner")));
    scanning->addWidget(makeLabel(QStringLiteral("SCANNING FILES…"), FontWeight::regular, 14,
                                  ReefTheme::accent, QStringLiteral("scanningLabel")));
    scanning->addStretch(1);
    card->rows()->addWidget(scanningRow_);

    scanFailureLabel_ = new WrappingText(QStringLiteral("scanFailureLabel"));
    styleText(scanFailureLabel_, FontWeight::regular, 14, ReefTheme::danger);
    card->rows()->addWidget(scanFailureLabel_);

    roleCountsRow_ = new QWidget(card);
    roleCountsRow_->setObjectName(QStringLiteral("roleCountsRow"));
    auto* cells = new QHBoxLayout(roleCountsRow_);
    cells->setContentsMargins(0, 0, 0, 0);
    cells->setSpacing(8);
    for (const auto& [role, title] : orderedRoles()) {
        auto* cell = new CountCell(QString::fromUtf8(title), 12, 30, QMargins(12, 11, 12, 11), 0.86);
        cell->setObjectName(QStringLiteral("roleCount_") + qString(storedName(role)));
        // As wide as the sample list below it: they share the card's width alike.
        cell->setMinimumWidth(SampleAuditionLists::drumColumnWidth);
        cell->setFixedHeight(86);
        cells->addWidget(cell, 1);
        // Filled in the order of `orderedRoles`; `refreshStats` finds a cell's role from its index
        // alone.
        roleCells_.push_back(cell);
    }
    card->rows()->addWidget(roleCountsRow_);

    // Under each count, how many of its samples came by sound.
    bySoundRow_ = new QWidget(card);
    bySoundRow_->setObjectName(QStringLiteral("bySoundRow"));
    auto* bySound = new QHBoxLayout(bySoundRow_);
    bySound->setContentsMargins(0, 0, 0, 0);
    bySound->setSpacing(8);
    for (const auto& entry : orderedRoles()) {
        auto* label = makeLabel({}, FontWeight::medium, 12, ReefTheme::accent,
                                QStringLiteral("bySound_") + qString(storedName(entry.first)));
        // The same minimum width, spacing and stretch as the count cells, so each label stays
        // under its own count as the card widens.
        label->setMinimumWidth(SampleAuditionLists::drumColumnWidth);
        bySound->addWidget(label, 1);
        bySoundLabels_.push_back(label);
    }
    card->rows()->addWidget(bySoundRow_);

    sortBySoundRow_ = new QWidget(card);
    sortBySoundRow_->setObjectName(QStringLiteral("sortBySoundRow"));
    auto* offer = new QHBoxLayout(sortBySoundRow_);
    offer->setContentsMargins(0, 0, 0, 0);
    // Made without text because the wording depends on how many unnamed samples a report has;
    // `refreshStats` sets it together with the row's visibility.
    sortBySoundButton_ = new ReefButton(QString());
    sortBySoundButton_->setObjectName(QStringLiteral("sortBySoundButton"));
    connect(sortBySoundButton_, &QAbstractButton::clicked, this, [this] { model_.setSortsBySound(true); });
    offer->addWidget(sortBySoundButton_);
    offer->addStretch(1);
    card->rows()->addWidget(sortBySoundRow_);

    uniformCell_ = new CountCell(QStringLiteral("LOOPS"), 13, 32, QMargins(14, 14, 14, 14), 1.0, card);
    uniformCell_->setObjectName(QStringLiteral("uniformCount"));
    card->rows()->addWidget(uniformCell_);

    std::vector<ChannelRole> drumRoles;
    for (const auto& entry : orderedRoles()) {
        drumRoles.push_back(entry.first);
    }
    // Given the roles in the order of the count cells, so the sample lists line up with the counts
    // above them. `build` connects to this object, so it has to be made before those connections.
    auditionLists_ = new SampleAuditionLists(*auditionPlayer_, std::move(drumRoles), card);
    card->rows()->addWidget(auditionLists_);

    ignoredFoldersSection_ =
        new DisclosureSection(QStringLiteral("IGNORED FOLDERS"), QStringLiteral("ignoredFolders"));
    // Whether a section is open is kept in the window and not in the section: the click records
    // it, and `refresh` hands it back through `setExpanded`. The choice therefore outlasts a new
    // report. `refreshStats` sets it before its early return, so opening a section works although
    // the report is the same.
    ignoredFoldersSection_->onToggle = [this](bool open) {
        ignoredFoldersExpanded_ = open;
        refresh();
    };
    ignoredFilesSection_ =
        new DisclosureSection(QStringLiteral("IGNORED FILES"), QStringLiteral("ignoredFiles"));
    ignoredFilesSection_->onToggle = [this](bool open) {
        ignoredFilesExpanded_ = open;
        refresh();
    };
    soundSortedSection_ =
        new DisclosureSection(QStringLiteral("SORTED BY SOUND"), QStringLiteral("soundSorted"));
    soundSortedSection_->onToggle = [this](bool open) {
        soundSortedExpanded_ = open;
        refresh();
    };
    card->rows()->addWidget(ignoredFoldersSection_);
    card->rows()->addWidget(ignoredFilesSection_);
    card->rows()->addWidget(soundSortedSection_);
    return card;
}

QWidget* MainWindow::buildMetadataCard() {
    auto* card = new Card(QStringLiteral("metadataCard"), 14);
    card->rows()->addWidget(makeLabel(QStringLiteral("METADATA"), FontWeight::semiBold, 15, ReefTheme::ink,
                                      QStringLiteral("metadataCardTitle")));
    card->rows()->addSpacing(6); // 20 points below the title in all

    auto* columns = new QHBoxLayout;
    columns->setSpacing(20);

    // Left: the settings every WAV gets.
    auto* global = new QVBoxLayout;
    global->setSpacing(14);
    global->addWidget(
        makeLabel(QStringLiteral("Globally Applied Metadata"), FontWeight::regular, 14, ReefTheme::ink));
    auto* pickers = new QHBoxLayout;
    pickers->setSpacing(18);
    // Captures by reference, so it may be used only while this function runs. The picker it
    // returns has no explicit parent; it joins the card's widget tree when the layouts that hold
    // it are added to the card.
    const auto addPicker = [&](const QString& caption, const QString& objectName,
                               const QString& accessibleName, const QString& toolTip) {
        auto* pickerColumn = new QWidget;
        pickerColumn->setFixedWidth(110);
        auto* stack = new QVBoxLayout(pickerColumn);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(8);
        stack->addWidget(makeLabel(caption, FontWeight::semiBold, 13, ReefTheme::accent));
        auto* picker = new QComboBox;
        picker->setObjectName(objectName);
        picker->setAccessibleName(accessibleName);
        picker->setToolTip(toolTip);
        picker->setFixedWidth(88);
        picker->setFont(ReefTheme::font(FontWeight::regular, 14));
        picker->setCursor(Qt::PointingHandCursor);
        stack->addWidget(picker);
        pickers->addWidget(pickerColumn);
        return picker;
    };
    bitsPicker_ = addPicker(QStringLiteral("BITS"), QStringLiteral("bitsPicker"), QStringLiteral("Bits"),
                            QStringLiteral("The bit depth the device plays each sample at"));
    for (int bits = 1; bits <= 16; ++bits) {
        // The number is stored as the item's data as well as its text, so reading and selecting a
        // bit depth do not depend on the row's position.
        bitsPicker_->addItem(QString::number(bits), bits);
    }
    // `activated` is emitted when the user picks an entry and not when code sets the index, so
    // showing the model's value in `refreshMetadata` does not come back here as a change.
    connect(bitsPicker_, &QComboBox::activated, this,
            [this](int index) { model_.setMetadataBits(bitsPicker_->itemData(index).toLongLong()); });

    ratePicker_ =
        addPicker(QStringLiteral("RATE (kHz)"), QStringLiteral("ratePicker"), QStringLiteral("Rate"),
                  QStringLiteral("The sample rate the device plays each sample at, in kHz"));
    // No item data here: row i stands for `allPlaybackRates[i]`, both when a choice is read below
    // and when `refreshMetadata` selects the row. The rows must therefore keep the array's order.
    for (const auto rate : allPlaybackRates) {
        ratePicker_->addItem(qString(displayName(rate)));
    }
    connect(ratePicker_, &QComboBox::activated, this, [this](int index) {
        // Checked before the cast, since a negative index converted to `std::size_t` would become
        // a huge one and read far outside the array.
        if (index >= 0 && index < static_cast<int>(allPlaybackRates.size())) {
            model_.setMetadataRate(allPlaybackRates[static_cast<std::size_t>(index)]);
        }
    });

    filterPicker_ = addPicker(
        QStringLiteral("FILTER"), QStringLiteral("filterPicker"), QStringLiteral("Filter"),
        QStringLiteral("The device's filter on each sample: Off, LP low-pass, BP band-pass, NT notch "
                       "or HP high-pass"));
    for (const auto filter : allFilterTypes) {
        filterPicker_->addItem(qString(displayName(filter)));
        // The item just added is the last one, hence `count() - 1`. The tooltip belongs to the
        // entry in the open list; the one set on the picker itself explains the control as a
        // whole.
        filterPicker_->setItemData(filterPicker_->count() - 1, filterToolTip(filter), Qt::ToolTipRole);
    }
    connect(filterPicker_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(allFilterTypes.size())) {
            model_.setMetadataFilterType(allFilterTypes[static_cast<std::size_t>(index)]);
        }
    });
    pickers->addStretch(1);
    global->addLayout(pickers);
    global->addStretch(1);
    columns->addLayout(global, 1);

    // Middle: the divider.
    auto* divider = new QWidget;
    divider->setObjectName(QStringLiteral("metadataDivider"));
    divider->setFixedSize(2, 160);
    divider->setAutoFillBackground(true);
    QPalette dividerPalette = divider->palette();
    dividerPalette.setColor(QPalette::Window, ReefTheme::accent);
    divider->setPalette(dividerPalette);
    auto* dividerColumn = new QVBoxLayout;
    dividerColumn->setContentsMargins(0, 20, 0, 0);
    dividerColumn->addWidget(divider);
    dividerColumn->addStretch(1);
    columns->addLayout(dividerColumn);

    // Right: the CV assignments per channel.
    auto* perChannel = new QVBoxLayout;
    perChannel->setSpacing(14);
    perChannel->addWidget(
        makeLabel(QStringLiteral("Per-Channel Metadata"), FontWeight::regular, 14, ReefTheme::ink));
    auto* cv = new QVBoxLayout;
    cv->setSpacing(10);
    cvEnabledCheckBox_ = new QCheckBox(QStringLiteral("ENABLE CV ASSIGNMENTS"));
    cvEnabledCheckBox_->setObjectName(QStringLiteral("cvEnabledCheckBox"));
    cvEnabledCheckBox_->setToolTip(QStringLiteral(
        "Let the device's CV inputs steer the filter and the speed of the channels chosen below"));
    styleText(cvEnabledCheckBox_, FontWeight::semiBold, 13, ReefTheme::ink);
    cvEnabledCheckBox_->setCursor(Qt::PointingHandCursor);
    // `clicked` comes from the user alone, whereas `toggled` would also fire when
    // `refreshMetadata` ticks the box to match the model.
    connect(cvEnabledCheckBox_, &QCheckBox::clicked, this,
            [this](bool enabled) { model_.setCVAssignmentsEnabled(enabled); });
    cv->addWidget(cvEnabledCheckBox_);
    auto* note = new FittedLabel(QStringLiteral("CV1: Filter Cutoff, CV2: Filter Resonance, CV3: Speed"),
                                 FontWeight::regular, 13, 0.8, ReefTheme::muted);
    note->setObjectName(QStringLiteral("cvNoteLabel"));
    cv->addWidget(note);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    for (int channel = 1; channel <= 8; ++channel) {
        auto* button = new ChannelToggleButton(QStringLiteral("CH") + QString::number(channel));
        button->setObjectName(QStringLiteral("cvChannelButton") + QString::number(channel));
        connect(button, &QAbstractButton::clicked, this, [this, channel] {
            // Asks the model for the opposite of what it holds now, not of what the button shows.
            // The button's look is not touched here; it changes when the model's `changed` brings
            // `refreshMetadata` round.
            const auto& channels = model_.deviceSettings().cvAssignedChannels;
            model_.setCVChannel(channel, channels.count(channel) == 0);
        });
        // Two rows of four: channel 4 goes to row 0, column 3, and channel 6 to row (6 - 1) / 4 =
        // 1, column (6 - 1) % 4 = 1.
        grid->addWidget(button, (channel - 1) / 4, (channel - 1) % 4);
        // Position i holds channel i + 1, which is how `refreshMetadata` finds a button's channel.
        channelButtons_.push_back(button);
    }
    // Column 4 holds no button. Giving it the stretch makes it take the spare width, so the four
    // real columns stay packed to the left.
    grid->setColumnStretch(4, 1);
    cv->addLayout(grid);
    perChannel->addLayout(cv);
    perChannel->addStretch(1);
    columns->addLayout(perChannel, 1);

    card->rows()->addLayout(columns);
    card->rows()->addLayout(buildSoundRow());
    return card;
}

namespace {

// The fades the picker offers, in milliseconds; 0 is off.
constexpr std::array<std::int64_t, 6> fadeChoices{0, 5, 10, 20, 50, 100};

// These captions are looked up by value and not by row, so the order of the entries comes from
// `allMonoSources` alone.
QString soundText(MonoSource source) {
    switch (source) {
    case MonoSource::sum:
        return QStringLiteral("Sum");
    case MonoSource::left:
        return QStringLiteral("Left");
    case MonoSource::right:
        return QStringLiteral("Right");
    }
    return {};
}

QString soundText(Normalization normalization) {
    switch (normalization) {
    case Normalization::off:
        return QStringLiteral("Off");
    case Normalization::peak:
        return QStringLiteral("Peak");
    case Normalization::loudness:
        return QStringLiteral("Loudness");
    }
    return {};
}

} // namespace

// Returns a layout that has no parent; `buildMetadataCard` adds it to the card, and that is when
// its widgets get one. The controls edit `SoundOptions`, which are separate from the device
// settings in the pickers above and are shown by `refreshSound`.
QLayout* MainWindow::buildSoundRow() {
    auto* row = new QVBoxLayout;
    row->setContentsMargins(0, 10, 0, 0);
    row->setSpacing(14);
    row->addWidget(makeLabel(QStringLiteral("Sound of Every Sample"), FontWeight::regular, 14, ReefTheme::ink,
                             QStringLiteral("soundRowTitle")));
    soundRowNote_ = makeLabel(QStringLiteral("APPLY changes only the settings above; the sound of the "
                                             "files in the ALM022 folder stays as it is."),
                              FontWeight::regular, 13, ReefTheme::muted, QStringLiteral("soundRowNote"));
    makeWrapping(soundRowNote_);
    row->addWidget(soundRowNote_);
    auto* pickers = new QHBoxLayout;
    pickers->setSpacing(18);
    const auto addColumn = [&](const QString& caption, QWidget* control) {
        auto* column = new QWidget;
        column->setMinimumWidth(110);
        auto* stack = new QVBoxLayout(column);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(8);
        stack->addWidget(makeLabel(caption, FontWeight::semiBold, 13, ReefTheme::accent));
        stack->addWidget(control);
        pickers->addWidget(column);
    };
    const auto makePicker = [](const QString& objectName, const QString& accessibleName, int width) {
        auto* picker = new QComboBox;
        picker->setObjectName(objectName);
        picker->setAccessibleName(accessibleName);
        picker->setFixedWidth(width);
        picker->setFont(ReefTheme::font(FontWeight::regular, 14));
        picker->setCursor(Qt::PointingHandCursor);
        return picker;
    };
    // Changes one field and keeps the others: it copies the model's options, lets `apply` edit the
    // copy and hands the whole set back, so the change goes through the model's setter. The slots
    // below capture `change` by value because they run long after this function has returned. The
    // small lambdas given to it may capture by reference, as they are run at once.
    const auto change = [this](auto apply) {
        SoundOptions options = model_.soundOptions();
        apply(options);
        model_.setSoundOptions(options);
    };

    monoPicker_ = makePicker(QStringLiteral("monoPicker"), QStringLiteral("Mono from"), 88);
    for (const MonoSource source : allMonoSources) {
        monoPicker_->addItem(soundText(source));
    }
    connect(monoPicker_, &QComboBox::activated, this, [change](int index) {
        if (index >= 0 && index < static_cast<int>(allMonoSources.size())) {
            change([&](SoundOptions& options) {
                options.mono = allMonoSources[static_cast<std::size_t>(index)];
            });
        }
    });
    addColumn(QStringLiteral("MONO"), monoPicker_);

    fadePicker_ = makePicker(QStringLiteral("fadePicker"), QStringLiteral("Fade out"), 88);
    for (const std::int64_t fade : fadeChoices) {
        // The milliseconds go in as item data, so a choice is read back without parsing "20 ms".
        // The cast is needed because `std::int64_t` can be `long`, for which QVariant has no
        // constructor of its own.
        fadePicker_->addItem(fade == 0 ? QStringLiteral("Off")
                                       : QString::number(fade) + QStringLiteral(" ms"),
                             static_cast<qlonglong>(fade));
    }
    connect(fadePicker_, &QComboBox::activated, this, [this, change](int index) {
        // Reads the item's data and not `fadeChoices[index]`, because `refreshSound` may append a
        // value that is not in that array.
        const qlonglong fade = fadePicker_->itemData(index).toLongLong();
        change([&](SoundOptions& options) { options.fadeOutMilliseconds = fade; });
    });
    addColumn(QStringLiteral("FADE OUT"), fadePicker_);

    normalizePicker_ = makePicker(QStringLiteral("normalizePicker"), QStringLiteral("Normalise"), 110);
    for (const Normalization normalization : allNormalizations) {
        normalizePicker_->addItem(soundText(normalization));
    }
    normalizePicker_->setToolTip(QStringLiteral(
        "Peak: each sample to -1 dBFS. Loudness: matched across the export (EBU R128 from 0.4 s, "
        "RMS below), never above -1 dBFS."));
    connect(normalizePicker_, &QComboBox::activated, this, [change](int index) {
        if (index >= 0 && index < static_cast<int>(allNormalizations.size())) {
            change([&](SoundOptions& options) {
                options.normalization = allNormalizations[static_cast<std::size_t>(index)];
            });
        }
    });
    addColumn(QStringLiteral("NORMALISE"), normalizePicker_);

    trimCheckBox_ = new QCheckBox(QStringLiteral("TRIM SILENCE"));
    trimCheckBox_->setObjectName(QStringLiteral("trimCheckBox"));
    trimCheckBox_->setToolTip(
        QStringLiteral("Cut leading and trailing silence below -60 dBFS, keeping 5 ms."));
    styleText(trimCheckBox_, FontWeight::semiBold, 13, ReefTheme::ink);
    trimCheckBox_->setCursor(Qt::PointingHandCursor);
    connect(trimCheckBox_, &QCheckBox::clicked, this, [change](bool enabled) {
        change([&](SoundOptions& options) { options.trimSilence = enabled; });
    });
    addColumn(QStringLiteral("TRIM"), trimCheckBox_);
    pickers->addStretch(1);
    row->addLayout(pickers);
    return row;
}

// Brings the player and the four sound controls in line with the model. The player is updated even
// while the controls are locked, so previews follow the options in force.
void MainWindow::refreshSound() {
    const SoundOptions& options = model_.soundOptions();
    // What is heard is what an export with these options writes.
    auditionPlayer_->setSound(SampleSound{options, std::nullopt});
    // APPLY rewrites the settings chunk only; the sound of the files stays as it is.
    const bool locked = model_.isJobRunning() || model_.isUpdatingExistingBank();
    for (QWidget* control :
         std::initializer_list<QWidget*>{monoPicker_, fadePicker_, normalizePicker_, trimCheckBox_}) {
        control->setEnabled(!locked);
    }
    soundRowNote_->setVisible(model_.isUpdatingExistingBank());
    // The box's label keeps its colour in every state; dimmed, it reads as off like the pickers.
    styleText(trimCheckBox_, FontWeight::semiBold, 13, locked ? ReefTheme::muted : ReefTheme::ink);
    // Turns a value into its row, which works because the pickers were filled in the arrays'
    // order. A value that is not found gives the array's size, one past the last row; the combo
    // box then shows no selection.
    const auto indexOf = [](const auto& all, auto value) {
        return static_cast<int>(std::find(all.begin(), all.end(), value) - all.begin());
    };
    // Each blocker lasts to the end of the function and keeps its control from announcing a value
    // set by code. The slots in this file listen to `activated` and `clicked`, which such changes
    // do not emit; the blockers cover the signals that they do.
    const QSignalBlocker blockMono(monoPicker_);
    monoPicker_->setCurrentIndex(indexOf(allMonoSources, options.mono));
    const QSignalBlocker blockFade(fadePicker_);
    int fade = fadePicker_->findData(static_cast<qlonglong>(options.fadeOutMilliseconds));
    // `findData` gives -1 when no item holds the value. A fade of 30 ms, for instance, is not
    // among the six choices, so "30 ms" is appended as row 6 and selected. The item stays in the
    // list, so the next refresh finds it and does not add it twice.
    if (fade < 0) {
        // A fade set outside the picker's choices (by a test or a later front end) is still shown.
        fadePicker_->addItem(QString::number(options.fadeOutMilliseconds) + QStringLiteral(" ms"),
                             static_cast<qlonglong>(options.fadeOutMilliseconds));
        fade = fadePicker_->count() - 1;
    }
    fadePicker_->setCurrentIndex(fade);
    const QSignalBlocker blockNormalize(normalizePicker_);
    normalizePicker_->setCurrentIndex(indexOf(allNormalizations, options.normalization));
    const QSignalBlocker blockTrim(trimCheckBox_);
    trimCheckBox_->setChecked(options.trimSilence);
}

// The title, the button texts and the labels below are placeholders or empty until `refreshExport`
// sets them, since this one card serves both as the output of a new export and as the target of a
// metadata update.
QWidget* MainWindow::buildExportCard() {
    auto* card = new Card(QStringLiteral("exportCard"), 12);
    exportTitleLabel_ =
        makeLabel({}, FontWeight::semiBold, 15, ReefTheme::ink, QStringLiteral("exportCardTitle"));
    auto* header = makeHeaderRow(exportTitleLabel_);
    chooseOutputButton_ = new ReefButton(QStringLiteral("CHOOSE FOLDER"));
    chooseOutputButton_->setObjectName(QStringLiteral("chooseOutputButton"));
    connect(chooseOutputButton_, &QAbstractButton::clicked, this, &MainWindow::chooseOutput);
    cancelButton_ = new ReefButton(QStringLiteral("CANCEL"));
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    connect(cancelButton_, &QAbstractButton::clicked, this, [this] { model_.cancelJob(); });
    primaryButton_ = new ReefButton(QStringLiteral("GENERATE"), true);
    primaryButton_->setObjectName(QStringLiteral("primaryButton"));
    connect(primaryButton_, &QAbstractButton::clicked, this, &MainWindow::runPrimaryAction);
    // CANCEL comes and goes to the left, so CHOOSE FOLDER and GENERATE never move.
    header->addWidget(cancelButton_);
    header->addWidget(chooseOutputButton_);
    header->addWidget(primaryButton_);
    card->rows()->addLayout(header);

    exportPathLabel_ =
        makeLabel({}, FontWeight::regular, 14, ReefTheme::muted, QStringLiteral("exportPathLabel"));
    makeWrapping(exportPathLabel_);
    makeSelectable(exportPathLabel_);
    card->rows()->addWidget(exportPathLabel_);

    exportWarningLabel_ =
        makeLabel({}, FontWeight::medium, 13, ReefTheme::danger, QStringLiteral("exportWarningLabel"));
    makeWrapping(exportWarningLabel_);
    card->rows()->addWidget(exportWarningLabel_);

    generateReasonLabel_ =
        makeLabel({}, FontWeight::medium, 13, ReefTheme::accent, QStringLiteral("generateReasonLabel"));
    makeWrapping(generateReasonLabel_);
    card->rows()->addWidget(generateReasonLabel_);
    return card;
}

QWidget* MainWindow::buildBottomMessage() {
    auto* message = new QWidget;
    message->setObjectName(QStringLiteral("bottomMessage"));
    auto* stack = new QVBoxLayout(message);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    runSpinner_ = new Spinner(QStringLiteral("runSpinner"));
    stack->addWidget(runSpinner_, 0, Qt::AlignHCenter);
    progressBar_ = new QProgressBar;
    progressBar_->setObjectName(QStringLiteral("exportProgressBar"));
    progressBar_->setTextVisible(false);
    progressBar_->setFixedWidth(280);
    progressBar_->setFixedHeight(6);
    progressBar_->setStyleSheet(
        QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                       "QProgressBar::chunk { background: %2; border-radius: 3px; }")
            .arg(ReefTheme::panelRaised.name(), ReefTheme::accent.name()));
    stack->addWidget(progressBar_);
    // The bar has a fixed width, so without the alignment it would sit at the left of a wider
    // footer.
    stack->setAlignment(progressBar_, Qt::AlignHCenter);
    // The outcome, with OPEN FOLDER beside it after a run; both centred.
    auto* outcome = new QHBoxLayout;
    outcome->setSpacing(14);
    outcome->addStretch(1);
    bottomMessageLabel_ = new WrappingText(QStringLiteral("bottomMessageLabel"), Qt::AlignHCenter);
    styleText(bottomMessageLabel_, FontWeight::medium, 14, ReefTheme::accent);
    outcome->addWidget(bottomMessageLabel_, 0, Qt::AlignVCenter);
    openFolderButton_ = new ReefButton(QStringLiteral("OPEN FOLDER"));
    openFolderButton_->setObjectName(QStringLiteral("openFolderButton"));
    openFolderButton_->setToolTip(QStringLiteral("Show the exported folder in your file manager"));
    connect(openFolderButton_, &QAbstractButton::clicked, this, &MainWindow::openResultFolder);
    outcome->addWidget(openFolderButton_, 0, Qt::AlignVCenter);
    outcome->addStretch(1);
    stack->addLayout(outcome);
    // After a run: what was written and where.
    resultDetailsLabel_ = new WrappingText(QStringLiteral("resultDetailsLabel"), Qt::AlignHCenter);
    styleText(resultDetailsLabel_, FontWeight::regular, 14, ReefTheme::muted);
    stack->addWidget(resultDetailsLabel_);
    stack->addStretch(1);

    // Room for each state of a run (the spinner, the progress, the result with OPEN FOLDER over
    // two lines of details), so the footer keeps its height, and OUTPUT and GENERATE their places,
    // as a run starts and ends.
    const auto textHeight = [](WrappingText* text, FontWeight weight, qreal size, const QString& sample) {
        styleText(text, weight, size, ReefTheme::accent);
        text->setText(sample);
        const int height = text->heightForWidth(columnWidth);
        text->setText({});
        return height;
    };
    const int runningLine = textHeight(bottomMessageLabel_, FontWeight::medium, 14, QStringLiteral("W"));
    // The button stands beside the headline, so the taller of the two decides the height of that
    // row.
    const int headline =
        std::max(textHeight(bottomMessageLabel_, FontWeight::semiBold, 15, QStringLiteral("R")),
                 openFolderButton_->sizeHint().height());
    // The sample holds a line break because the details of a finished export are two lines: the
    // facts, then the folder's path.
    const int details = textHeight(resultDetailsLabel_, FontWeight::regular, 14, QStringLiteral("9\n/"));
    styleText(bottomMessageLabel_, FontWeight::medium, 14, ReefTheme::accent);
    styleText(resultDetailsLabel_, FontWeight::regular, 14, ReefTheme::muted);
    const int spinner = runSpinner_->sizeHint().height();
    // The tallest of the run's states, with 22 as a floor. If a text line were 20 high, the
    // progress state would need 6 for the bar, 6 of spacing and 20 for the text, 32 in all. This
    // is a minimum and not a limit: a message that wraps onto more lines still makes the footer
    // grow.
    message->setMinimumHeight(std::max({22, spinner + stack->spacing() + runningLine,
                                        progressBar_->height() + stack->spacing() + runningLine,
                                        headline + stack->spacing() + details}));
    return message;
}

// Refreshing

void MainWindow::refresh() {
    // Runs on each `changed` of the model and rewrites the whole window from the model's state, so
    // it may be called at any time and repeated without harm. The two blocks at the top compare
    // the state with what the previous call saw and act on the transition alone; without that, the
    // page would jump at every change while the state lasted.
    const bool existingBank = model_.isUpdatingExistingBank();
    if (existingBank && !showedExistingBank_) {
        // Once the cards have their new sizes.
        QTimer::singleShot(0, this, [this] { bringIntoView(metadataCard_); });
    }
    showedExistingBank_ = existingBank;
    // A run that ends with banks brings them into view, once the card has its new size.
    const bool running = model_.runState().isRunning();
    // `wasRunning_` still holds the previous call's value here, so it must be updated after this
    // test. Without a current document there are no banks to show and the page stays where it is.
    if (wasRunning_ && !running && model_.currentDocument()) {
        QTimer::singleShot(0, this, [this] {
            // Asked when the timer fires and not when it is set, because the refresh of the banks
            // card further down may change whether it is shown.
            if (banksCard_->isVisible()) {
                bringIntoView(banksCard_);
            }
        });
    }
    wasRunning_ = running;
    descriptionLabel_->setText(modeDescription(model_.generationMode()));
    modeToggle_->setSelection(model_.generationMode());
    modeToggle_->setEnabled(!model_.isJobRunning());
    refreshSource();
    refreshStats();
    refreshMetadata();
    refreshSound();
    refreshExport();
    refreshBottomMessage();
    banksCard_->refresh();
    // Comes last because the refreshes before it may add widgets, and a new widget joins the end
    // of the focus chain, behind the logo.
    keepLogoLastInTabOrder();
}

void MainWindow::bringIntoView(QWidget* card) {
    // A card taller than a small window's page shows from its top, where its title and first
    // rows are.
    if (card->height() + 2 * columnMargin > scrollArea_->viewport()->height()) {
        // `mapTo` gives the card's position within the page, whatever the page is scrolled to now,
        // which is the unit the scroll bar counts in. The scroll bar clamps the value, so a card
        // near the end of the page does not scroll beyond it.
        scrollArea_->verticalScrollBar()->setValue(card->mapTo(scrollArea_->widget(), QPoint()).y() -
                                                   columnMargin);
    } else {
        scrollArea_->ensureWidgetVisible(card, 0, columnMargin);
    }
}

void MainWindow::keepLogoLastInTabOrder() {
    // The logo is a link away from the work: the keyboard reaches it after everything else, also
    // after the sample lists a new report adds.
    QWidget* last = nullptr;
    // The focus chain is a ring through the whole top-level window, so the walk starts after this
    // widget and ends on coming back to it. Widgets outside this one are passed over by
    // `isAncestorOf`. Hidden and disabled widgets are counted too, so the order still holds when
    // they appear later.
    for (QWidget* next = nextInFocusChain(); next != this; next = next->nextInFocusChain()) {
        if ((next->focusPolicy() & Qt::TabFocus) && isAncestorOf(next)) {
            last = next;
        }
    }
    // When the logo is already last there is nothing to move. The test also covers the case where
    // nothing takes Tab focus, in which `last` stays null.
    if (last && last != logoLink_) {
        QWidget::setTabOrder(last, logoLink_);
    }
}

void MainWindow::refreshSource() {
    const auto& source = model_.sourceFolder();
    const bool locked = model_.isJobRunning();
    clearButton_->setEnabled(model_.canClearSource());
    chooseSourceButton_->setEnabled(!locked);
    dropZone_->setEnabled(!locked);
    if (source) {
        // Passes through UTF-8 because the project's `uppercased` works on std::string. The
        // heading is the folder's name alone; the full path, in its own case, is on the line
        // below.
        const std::string name = lastComponent(*source).toStdString();
        sourceTitleLabel_->setText(QString::fromStdString(platform::text::uppercased(name)));
        sourcePathLabel_->setText(qStringFromPath(*source));
    } else {
        sourceTitleLabel_->setText(QStringLiteral("DROP SOURCE FOLDER"));
        sourcePathLabel_->setText(
            QStringLiteral("Drop a folder here from your file manager, or use CHOOSE FOLDER."));
    }
    sourceHintLabel_->setText(sourceHint());
    // The hover state belongs to the window, so it is handed to the drop zone again here and a
    // refresh during a drag does not lose the highlight.
    dropZone_->setTargeted(isTargeted_);
}

// Works in two parts. The first sets messages, visibility and open sections and runs on each call.
// The second walks the samples and ignored files and runs only when another report is to be shown,
// because the model's `changed` also arrives for matters that have nothing to do with the scan.
void MainWindow::refreshStats() {
    using ScanKind = AppModel::ScanState::Kind;
    const auto& state = model_.scanState();
    // While an existing export is being updated, the report counts as absent even if the scan
    // state still has one. The rows below test this pointer, so that one choice hides the counts
    // and the ignored sections together.
    const ScanReport* report = model_.isUpdatingExistingBank() ? nullptr : state.report();

    QString message;
    if (model_.isUpdatingExistingBank()) {
        message = QStringLiteral("Existing ALM022 folder selected.");
    } else if (state.kind() == ScanKind::idle && model_.sourceFolder()) {
        // After Import JSON…: the banks came from the document, and the folder is not read.
        message =
            model_.currentDocument()
                ? QStringLiteral("The banks below come from the imported mapping document; the source "
                                 "folder has not been scanned. Choose or drop it to scan it.")
                : QStringLiteral("The source folder has not been scanned. Choose or drop it to scan it.");
    } else if (state.kind() == ScanKind::idle) {
        message = QStringLiteral("Choose or drop a source folder to scan.");
    }
    channelsMessageLabel_->setText(message);
    channelsMessageLabel_->setVisible(!message.isEmpty());

    const bool updating = model_.isUpdatingExistingBank();
    scanningRow_->setVisible(!updating && state.kind() == ScanKind::scanning);
    // A failure from a scan is left out as well while an existing export is selected, for it would
    // concern some other folder.
    const std::string* failure = updating ? nullptr : state.failureMessage();
    scanFailureLabel_->setVisible(failure != nullptr);
    if (failure) {
        scanFailureLabel_->setText(QString::fromStdString(*failure));
    }

    roleCountsRow_->setVisible(report && report->mode == GenerationMode::drums);
    uniformCell_->setVisible(report && report->mode != GenerationMode::drums);
    ignoredFoldersSection_->setVisible(report != nullptr);
    ignoredFilesSection_->setVisible(report != nullptr);
    const bool sortedBySound = report && report->mode == GenerationMode::drums && report->sortedBySound;
    sortBySoundButton_->setEnabled(!model_.isJobRunning());
    bySoundRow_->setVisible(sortedBySound);
    soundSortedSection_->setVisible(sortedBySound);
    ignoredFoldersSection_->setExpanded(ignoredFoldersExpanded_);
    ignoredFilesSection_->setExpanded(ignoredFilesExpanded_);
    soundSortedSection_->setExpanded(soundSortedExpanded_);
    // The rest goes over every sample and ignored file: only for another report.
    const std::pair shown{model_.scanRevision(), report != nullptr};
    if (shownScan_ == shown) {
        return;
    }
    shownScan_ = shown;
    ++reportBuildCount_;
    // The lists receive the shared pointer and not the raw one, so they can keep the report alive
    // for themselves. Null tells them that there is nothing to show.
    auditionLists_->setReport(report ? state.sharedReport() : nullptr);
    // Sorting by sound is offered for a drum scan that has not been sorted that way yet. In the
    // other cases the count is forced to 0, which hides the offer and saves going through the
    // ignored files.
    const std::int64_t unnamed =
        report && report->mode == GenerationMode::drums && !sortedBySound ? unnamedSampleCount(*report) : 0;
    sortBySoundRow_->setVisible(unnamed > 0);
    sortBySoundButton_->setText(unnamed == 1
                                    ? QStringLiteral("Sort 1 unnamed sample by sound")
                                    : QStringLiteral("Sort %1 unnamed samples by sound").arg(unnamed));
    // The counts and lists keep their old contents here, which does no harm: their rows were
    // hidden above, and a later report has another key and fills them anew.
    if (!report) {
        return;
    }
    if (sortedBySound) {
        const auto bySound = report->soundSortedCountsByRole();
        std::vector<IgnoredItem> marked;
        for (std::size_t i = 0; i < bySoundLabels_.size(); ++i) {
            const ChannelRole role = orderedRoles()[i].first;
            // `at` has no fallback, so `soundSortedCountsByRole` must have an entry for each of
            // the six drum roles, also for those with no sample sorted by sound. The `count`
            // helper below is the lenient one.
            bySoundLabels_[i]->setText(QStringLiteral("%1 by sound").arg(bySound.at(role)));
            for (const SampleCandidate& sample : report->buckets.samples(role)) {
                // A confidence is present on the samples that were placed by their sound; those
                // without one are left out of the list.
                if (sample.soundConfidence) {
                    // A confidence of 0.874 is shown as 87%. Rounding keeps a value such as 0.29,
                    // which comes out just under 29 when multiplied, from being shown as 28%.
                    const auto percent = static_cast<int>(std::lround(*sample.soundConfidence * 100));
                    // Reuses IgnoredItem as a plain pair of path and remark, since that is what
                    // the disclosure sections list. The path is taken relative to the source
                    // folder to keep it short, and is made valid UTF-8 because file names on Linux
                    // may hold any bytes.
                    marked.push_back(
                        {platform::text::validUTF8(
                             sample.source.lexically_relative(report->sourceFolder).string()),
                         std::string(displayName(role)) + ", by sound (" + std::to_string(percent) + "%)"});
                }
            }
        }
        soundSortedSection_->setItems(marked);
    }

    const auto counts = report->countsByRole();
    const auto count = [&counts](ChannelRole role) {
        const auto found = counts.find(role);
        // A role without a sample may be missing from the map, and then counts as 0.
        return found == counts.end() ? std::int64_t{0} : found->second;
    };
    if (report->mode == GenerationMode::drums) {
        for (std::size_t i = 0; i < roleCells_.size(); ++i) {
            roleCells_[i]->setCount(count(orderedRoles()[i].first));
        }
    } else {
        const bool loops = report->mode == GenerationMode::loops;
        uniformCell_->setTitle(loops ? QStringLiteral("LOOPS") : QStringLiteral("STABS"));
        uniformCell_->setCount(count(loops ? ChannelRole::loop : ChannelRole::stab));
    }
    ignoredFoldersSection_->setItems(report->ignoredFolders);
    ignoredFilesSection_->setItems(report->ignoredFiles);
}

// Shows the model's device settings in the controls. The data goes one way here: the slots set in
// `buildMetadataCard` send the user's choices to the model, and the model's `changed` leads back
// to this function.
void MainWindow::refreshMetadata() {
    const auto& options = model_.deviceSettings();
    // The running job writes the settings it started with; they stay as they are until it ends.
    const bool locked = model_.isJobRunning();
    for (QWidget* control :
         std::initializer_list<QWidget*>{bitsPicker_, ratePicker_, filterPicker_, cvEnabledCheckBox_}) {
        control->setEnabled(!locked);
    }
    {
        const QSignalBlocker blockBits(bitsPicker_);
        // The items hold `int` and the value sought is `qlonglong`; QVariant compares integers by
        // value, so they still match. A depth outside 1 to 16 gives -1, which leaves the picker
        // without a selection.
        bitsPicker_->setCurrentIndex(bitsPicker_->findData(static_cast<qlonglong>(options.bits)));
    }
    {
        const QSignalBlocker blockRate(ratePicker_);
        const auto rate = std::find(allPlaybackRates.begin(), allPlaybackRates.end(), options.rate);
        // The distance from the start is the row, as the picker was filled from the same array in
        // the same order. A rate that is not in the array gives the position after the last row
        // and so no selection.
        ratePicker_->setCurrentIndex(static_cast<int>(rate - allPlaybackRates.begin()));
    }
    {
        const QSignalBlocker blockFilter(filterPicker_);
        const auto filter = std::find(allFilterTypes.begin(), allFilterTypes.end(), options.filterType);
        filterPicker_->setCurrentIndex(static_cast<int>(filter - allFilterTypes.begin()));
    }
    {
        const QSignalBlocker blockCheckBox(cvEnabledCheckBox_);
        cvEnabledCheckBox_->setChecked(options.cvAssignmentsEnabled);
    }
    for (std::size_t i = 0; i < channelButtons_.size(); ++i) {
        // Index 0 is channel 1, matching the numbers from 1 to 8 that the buttons send to the
        // model.
        const auto channel = static_cast<std::int64_t>(i) + 1;
        channelButtons_[i]->setSelected(options.cvAssignedChannels.count(channel) > 0);
        // The selection is shown whether or not CV assignments are on, so switching them off greys
        // the buttons but still tells which channels are chosen.
        channelButtons_[i]->setEnabled(options.cvAssignmentsEnabled && !locked);
    }
}

// One card in two roles: OUTPUT with GENERATE for a new export, TARGET with APPLY for an existing
// one. In the second role there is no folder to choose, because the files are changed where they
// are.
void MainWindow::refreshExport() {
    const bool updating = model_.isUpdatingExistingBank();
    exportTitleLabel_->setText(updating ? QStringLiteral("TARGET") : QStringLiteral("OUTPUT"));
    chooseOutputButton_->setVisible(!updating);
    chooseOutputButton_->setEnabled(!model_.isJobRunning());
    cancelButton_->setVisible(model_.isJobRunning());
    // Asked to stop, the job still finishes the file it is at. Once the new export replaces the
    // old one, a cancel would not be honoured: the button says so rather than pretend.
    const ProgressUpdate* update = model_.runState().progress();
    const bool tooLate = update && !canBeCancelled(update->stage);
    cancelButton_->setEnabled(model_.isJobRunning() && !model_.isCancellingJob() && !tooLate);
    // Tested before `tooLate`, so that a job that was asked to stop, or is clearing up after it,
    // reads "CANCELLING…" even in a stage that accepts no further cancel.
    if (model_.isCancellingJob() || (update && update->stage == ExportStage::removingCancelled)) {
        cancelButton_->setText(QStringLiteral("CANCELLING…"));
    } else if (tooLate) {
        cancelButton_->setText(QStringLiteral("Too late to cancel"));
    } else {
        cancelButton_->setText(QStringLiteral("CANCEL"));
    }
    primaryButton_->setText(updating ? QStringLiteral("APPLY") : QStringLiteral("GENERATE"));
    const bool enabled = updating ? model_.canApplyExistingBankMetadata() : model_.canGenerate();
    primaryButton_->setEnabled(enabled);
    const std::optional<std::string> reason = model_.generateBlockedReason();
    // The reason is on the disabled button as a tooltip and in the line below the path. The
    // tooltip stays while a job runs, when the line is hidden.
    primaryButton_->setToolTip(reason ? QString::fromStdString(*reason) : QString());
    // The progress says enough while a job runs.
    generateReasonLabel_->setVisible(reason.has_value() && !model_.isJobRunning());
    generateReasonLabel_->setText(reason ? QString::fromStdString(*reason) : QString());
    exportPathLabel_->setText(exportText());
    // An output inside an ALM022 export nests the new export in the old one.
    const bool intoExport = !updating && model_.exportFolder() && liesInExistingBank(*model_.exportFolder());
    // Both warnings share one label. When both apply, the one about nesting is shown, since
    // `intoExport` alone chooses the text. The text is set even when neither applies; the
    // visibility set below then hides it.
    exportWarningLabel_->setText(
        intoExport
            ? QStringLiteral(
                  "This folder is an ALM022 export or lies inside one: the new export would be nested "
                  "in it. To replace that export, choose the folder that holds its source-named folder.")
            : QStringLiteral(
                  "The export would land inside the source folder, so its next scan would count the "
                  "exported WAVs as samples. Choose an output folder elsewhere to keep them apart."));
    exportWarningLabel_->setVisible(intoExport || model_.exportsIntoSource());
}

// Builds the message in layers, a later one overwriting an earlier: first the run's own state,
// then a failed save of the mapping document, then a confirmed save. Text, details and style are
// settled before the widgets are shown or hidden, since a non-empty text is what makes its label
// visible.
void MainWindow::refreshBottomMessage() {
    using RunKind = AppModel::RunState::Kind;
    const auto& state = model_.runState();
    const ProgressUpdate* update = state.progress();
    const bool running = state.kind() == RunKind::running;

    // Before the first progress report there is nothing to measure, so the spinner stands in; from
    // then on the bar replaces it. At most one of the two is visible.
    runSpinner_->setVisible(running && !update);
    progressBar_->setVisible(running && update);
    if (running && update && update->stage == ExportStage::writingBanks) {
        // A new value would repaint the bar at once, on every progress report; the window's next
        // paint shows it soon enough.
        progressBar_->setUpdatesEnabled(false);
        // QProgressBar takes a range of 0 to 0 as "busy", so the maximum is held at 1 or more
        // here. With no banks to write, the bar is then empty and not animated.
        progressBar_->setRange(0, static_cast<int>(std::max<std::int64_t>(update->totalBanks, 1)));
        // Clamped because QProgressBar ignores a value outside its range, which would leave the
        // bar at its old position.
        progressBar_->setValue(
            static_cast<int>(std::clamp<std::int64_t>(update->completedBanks, 0, progressBar_->maximum())));
        progressBar_->setUpdatesEnabled(true);
    } else if (running && update) {
        // Every bank is written; how long the disk takes is not known, only that it is at work.
        progressBar_->setRange(0, 0);
    }

    QString text;
    QString details;
    switch (state.kind()) {
    case RunKind::idle:
        break;
    case RunKind::running:
        styleText(bottomMessageLabel_, FontWeight::medium, 14, ReefTheme::accent);
        if (update) {
            text = progressText(*update);
        } else {
            text = model_.isUpdatingExistingBank() ? QStringLiteral("Applying selections..")
                                                   : QStringLiteral("PREPARING EXPORT…");
        }
        break;
    case RunKind::finished:
        styleText(bottomMessageLabel_, FontWeight::semiBold, 15, ReefTheme::success);
        // `completedExport()` is dereferenced without a test: the `finished` state is what
        // guarantees it. The message states below rely on `message()` in the same way.
        text = QString::fromStdString(state.completedExport()->statusHeadline);
        details = exportResultText(*state.completedExport());
        break;
    case RunKind::finishedMessage:
        styleText(bottomMessageLabel_, FontWeight::semiBold, 15, ReefTheme::success);
        text = QString::fromStdString(*state.message());
        if (const auto folder = resultFolder()) {
            details = QStringLiteral("in ") + qStringFromPath(*folder);
        }
        break;
    case RunKind::failed:
        styleText(bottomMessageLabel_, FontWeight::medium, 14, ReefTheme::danger);
        text = QString::fromStdString(*state.message());
        break;
    case RunKind::cancelled:
        styleText(bottomMessageLabel_, FontWeight::medium, 14, ReefTheme::muted);
        text = QString::fromStdString(*state.message());
        break;
    }
    // A failed save of the mapping document stays in view, over a running job's progress text too,
    // until the user does something else.
    if (const auto& saveFailure = model_.jsonSaveFailure()) {
        styleText(bottomMessageLabel_, FontWeight::medium, 14, ReefTheme::danger);
        text = QString::fromStdString(*saveFailure);
        // Clearing the details also hides OPEN FOLDER, so the failure stands alone and is not
        // taken for a remark about the exported folder.
        details.clear();
    }
    // A saved mapping document is confirmed where the run's result was, until the user does
    // something else; a running job's progress comes first.
    const bool savedShown = model_.jsonSaved() && !running && !model_.jsonSaveFailure();
    if (savedShown) {
        styleText(bottomMessageLabel_, FontWeight::semiBold, 15, ReefTheme::success);
        text = QStringLiteral("Bank mapping saved");
        details = qStringFromPath(*model_.jsonSaved());
    }
    bottomMessageLabel_->setText(text);
    bottomMessageLabel_->setVisible(!text.isEmpty());
    // The note appears only for the very folder that could not be opened; a run that ends in
    // another folder no longer matches and drops it without a reset.
    if (const auto folder = resultFolder(); folder && folder == unopenedFolder_ && !details.isEmpty()) {
        details += QStringLiteral("\nNo file manager could open the folder; open it from its path above.");
    }
    resultDetailsLabel_->setText(details);
    resultDetailsLabel_->setVisible(!details.isEmpty());
    // After a saved mapping document the details give that document's path, not an export folder,
    // so the button would open something other than the path beside it.
    openFolderButton_->setVisible(!savedShown && !details.isEmpty() && resultFolder().has_value());
}

// Writing banks is the one stage with numbers to show: it leaves the switch for the line at the
// end. A bank named "Dusty" with 12 of 99 done gives "WRITING DUSTY  12/99". The later stages
// return a fixed text.
QString MainWindow::progressText(const ProgressUpdate& update) {
    switch (update.stage) {
    case ExportStage::writingBanks:
        break;
    case ExportStage::writingToDisk:
        return QStringLiteral("Writing to disk…");
    case ExportStage::puttingInPlace:
        return QStringLiteral("Putting the export in place…");
    case ExportStage::removingCancelled:
        return QStringLiteral("Removing the cancelled export…");
    }
    return QStringLiteral("WRITING ") + qString(platform::text::uppercased(update.currentBankName)) +
           QStringLiteral("  ") + QString::number(update.completedBanks) + QStringLiteral("/") +
           QString::number(update.totalBanks);
}

// The first line joins the facts with dots, the second is the folder. Without totals the file
// count and size are left out, so a single bank with seed 42 reads "1 bank · seed 42".
// `buildBottomMessage` reserves room for just these two lines.
QString MainWindow::exportResultText(const AppModel::CompletedExport& completed) {
    const ExportSummary& summary = completed.summary;
    QStringList facts{
        QString::fromStdString(groupedCount(static_cast<std::uintmax_t>(summary.banksWritten))) +
        (summary.banksWritten == 1 ? QStringLiteral(" bank") : QStringLiteral(" banks"))};
    if (completed.totals) {
        facts << QString::fromStdString(groupedCount(static_cast<std::uintmax_t>(completed.totals->files))) +
                     (completed.totals->files == 1 ? QStringLiteral(" file") : QStringLiteral(" files"));
        facts << QString::fromStdString(byteCountText(completed.totals->bytes));
    }
    facts << QStringLiteral("seed ") + QString::number(completed.seed());
    return facts.join(QStringLiteral(" · ")) + QStringLiteral("\n") + qStringFromPath(summary.rootFolder);
}

// Actions

void MainWindow::chooseSource() {
    if (const auto folder = model_.pickFolder(AppModel::sourceFolderDialogTitle)) {
        model_.setSourceFolder(*folder);
    }
}

void MainWindow::clearSource() {
    // Asked before anything is touched, so refusing leaves both the source and the banks as they
    // were.
    if (!model_.mayDiscardUnwrittenChanges(QStringLiteral("Clearing the source"))) {
        return;
    }
    model_.clearSourceFolder();
    model_.resetLoadedSourceState();
}

void MainWindow::chooseOutput() {
    // Cancelling keeps the folder already chosen; only a confirmed choice replaces it.
    if (const auto folder = model_.pickFolder(AppModel::exportFolderDialogTitle)) {
        model_.setExportFolder(*folder);
    }
}

// Chooses by the same test that `refreshExport` uses for the button's text, so APPLY updates the
// existing export and GENERATE makes banks.
void MainWindow::runPrimaryAction() {
    if (model_.isUpdatingExistingBank()) {
        model_.applyMetadataToExistingBank();
    } else {
        model_.generateBanks();
    }
}

// The folder that OPEN FOLDER opens, or nothing when the last run left none: while idle or
// running, after a failure or a cancel. `refreshBottomMessage` uses the same answer to show the
// button, so the button and its action agree.
std::optional<std::filesystem::path> MainWindow::resultFolder() const {
    const auto& state = model_.runState();
    if (const auto* completed = state.completedExport()) {
        return completed->summary.rootFolder;
    }
    // A metadata update ran on the ALM022 source, which cannot change until the state does.
    if (state.kind() == AppModel::RunState::Kind::finishedMessage && model_.isUpdatingExistingBank()) {
        return model_.sourceFolder();
    }
    return std::nullopt;
}

void MainWindow::openResultFolder() {
    // Asked afresh at the click, not remembered from when the button was shown, so the folder
    // always belongs to the model's present state.
    const auto folder = resultFolder();
    if (!folder || !openURL_) {
        return;
    }
    // `fromLocalFile` escapes characters such as "#" and "%", which in a plain URL string would
    // change the path's meaning.
    if (openURL_(QUrl::fromLocalFile(qStringFromPath(*folder)))) {
        unopenedFolder_.reset();
    } else {
        unopenedFolder_ = *folder;
    }
    // Nothing in the model has changed, so no `changed` will come; the note about the folder has
    // to be put up or taken away from here.
    refreshBottomMessage();
}

void MainWindow::setTargeted(bool targeted) {
    if (isTargeted_ != targeted) {
        isTargeted_ = targeted;
        dropZone_->setTargeted(targeted);
    }
}

bool MainWindow::acceptDrop(const QList<QUrl>& urls) {
    // The drop zone is disabled while a job runs, and the same rule is checked again here, so a
    // drop that still arrives cannot replace the source under the running job.
    if (model_.isJobRunning()) {
        return false;
    }
    // The first local folder wins and whatever follows it is ignored. With a WAV, a web link and
    // two folders dropped together, the first folder becomes the source. If no folder is among
    // them, the source stays as it is and the drop is reported as refused.
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) {
            continue;
        }
        const QString path = url.toLocalFile();
        // `isDir` follows symbolic links, so a link to a folder is accepted like the folder
        // itself.
        if (QFileInfo(path).isDir()) {
            model_.setSourceFolder(platform::standardized(pathFromQString(path)));
            return true;
        }
    }
    return false;
}

} // namespace kelpforge

/*
 * Lays out the main column of cards, shows the model's state in them and passes the user's choices
 * back to the model. The constructor builds the widgets once, then connects the model's changed()
 * to refresh(), which reads the model again and updates every section. build() has to come first,
 * because the refresh functions use the widget pointers it fills without checking them. Pickers,
 * toggles and buttons call the model and leave it to refresh() to show the outcome. The view
 * itself keeps only small display state, such as the drop highlight and which ignored lists are
 * open. One AuditionPlayer serves both the sample lists and the BANKS card.
 */
#include "KelpforgeApp/ContentView.hpp"

#include "KelpforgeApp/AuditionPlayer.hpp"
#include "KelpforgeApp/BanksCard.hpp"
#include "KelpforgeApp/ContentViewWidgets.hpp"
#include "KelpforgeApp/Panels.hpp"
#include "KelpforgeApp/ReefTheme.hpp"
#include "KelpforgeApp/SampleAuditionLists.hpp"
#include "KelpforgeCore/SquidMetadata.hpp"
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
#include <QProgressBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <initializer_list>
#include <mutex>

// Outside any namespace, as Q_INIT_RESOURCE requires; the logo lives in a static library.
static void initKelpforgeResources() {
    Q_INIT_RESOURCE(resources);
}

namespace kelpforge {

using ReefTheme::FontWeight;

namespace {

QString qString(std::string_view text) {
    // The length is passed along because a string_view need not end in a null character.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString lastComponent(const std::filesystem::path& path) {
    return qStringFromPath(platform::standardized(path).filename());
}

// Wraps at spaces and after "/", and never asks for more width than its column gives.
void makeWrapping(QLabel* label) {
    label->setWordWrap(true);
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // A newly made policy has height-for-width switched off. The layout needs it on to give the
    // label more height when a narrow column wraps its text onto more lines.
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
}

void makeSelectable(QLabel* label) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setCursor(Qt::IBeamCursor);
}

// A card's title row: the title, a flexible space, then the buttons.
QHBoxLayout* makeHeaderRow(QLabel* title) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(title);
    row->addStretch(1);
    return row;
}

} // namespace

using namespace contentview_detail;

// MARK: Constants and lookups

const std::array<std::pair<ChannelRole, const char*>, 6>& ContentView::orderedRoles() {
    // Six entries cover eight channels, since the last stands for channels 6 to 8. The order
    // matters: buildStatsCard() makes one cell per entry and refreshStats() finds the role of cell
    // i at index i here. The array is a function-local static, so the returned reference stays
    // valid.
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

std::optional<QImage> ContentView::loadPebblewickLogoImage() {
    static std::once_flag registered;
    // Resources compiled into a static library have to be registered before they can be loaded.
    // call_once does this a single time, however many views or threads ask for the logo.
    std::call_once(registered, initKelpforgeResources);
    std::error_code error;
    auto workingDirectory = std::filesystem::current_path(error);
    // If the working directory cannot be read, an empty path is passed on, which limits the search
    // to the built-in resource.
    return loadPebblewickLogoImage(logoResourcePath, error ? std::filesystem::path() : workingDirectory);
}

std::optional<QImage> ContentView::loadPebblewickLogoImage(const QString& resourcePath,
                                                           const std::filesystem::path& workingDirectory) {
    // Tries one place and gives nothing for an empty path or an image that does not load, so the
    // caller can go on to the next. With the working directory /w the order is the resource,
    // /w/Sources/KelpforgeApp/Resources/PBWK_dude_hips.png, then the same path below /w/remote.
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

QString ContentView::modeDescription(GenerationMode mode) {
    // The switch has no default, so a compiler can warn when a new mode lacks its text. The empty
    // string after it is reached only by a value that is none of the enumerators.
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

QString ContentView::sourceHint() const {
    // Updating an existing folder is checked first, because the generation mode has no bearing on
    // the hint then.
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

QString ContentView::exportText() const {
    // The most specific path wins. When a folder is updated in place, the target is the source
    // folder itself; otherwise it is the export root the model expects, then the plain chosen
    // folder, and last a prompt to choose one.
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

// MARK: Building

ContentView::ContentView(AppModel& model, QWidget* parent)
    : ContentView(model, loadPebblewickLogoImage(), parent) {}

ContentView::ContentView(AppModel& model, std::optional<QImage> logo, QWidget* parent)
    : QWidget(parent), model_(model), logo_(std::move(logo)),
      openURL_([](const QUrl& url) { QDesktopServices::openUrl(url); }),
      auditionPlayer_(new AuditionPlayer(this)) {
    // The player already exists here, and build() hands it by reference to the sample lists and
    // the BANKS card. The signal is connected only once the widgets exist, since refresh() touches
    // them all. changed() reports later changes only, so the direct call to refresh() fills in the
    // first texts and visibility.
    setObjectName(QStringLiteral("contentView"));
    setPalette(ReefTheme::palette());
    setAutoFillBackground(true);
    build();
    connect(&model_, &AppModel::changed, this, &ContentView::refresh);
    refresh();
}

ContentView::~ContentView() = default;

void ContentView::build() {
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* column = new QWidget(this);
    column->setObjectName(QStringLiteral("column"));
    // The column keeps its width while the stretch after it takes up the rest, so a wider window
    // adds empty space on the right and the cards do not grow.
    column->setFixedWidth(columnWidth);
    outer->addWidget(column, 0, Qt::AlignTop);
    outer->addStretch(1);

    auto* parts = new QVBoxLayout(column);
    parts->setContentsMargins(columnMargin, columnMargin, columnMargin, columnMargin);
    parts->setSpacing(16);
    parts->addWidget(buildHeader());

    modeToggle_ = new ThreeWayModeToggle(
        model_.generationMode(), {GenerationMode::loops, GenerationMode::drums, GenerationMode::stabs}, 82,
        34, column);
    modeToggle_->setObjectName(QStringLiteral("modeToggle"));
    // The toggle only reports the choice. refresh() sets its selection again from the model, so
    // what it shows afterwards is the mode the model holds.
    connect(modeToggle_, &ThreeWayModeToggle::selectionChanged, this,
            [this](GenerationMode mode) { model_.setGenerationMode(mode); });
    parts->addWidget(modeToggle_, 0, Qt::AlignHCenter);

    parts->addWidget(buildSourceCard());
    parts->addWidget(buildStatsCard());
    parts->addWidget(buildMetadataCard());
    parts->addWidget(buildExportCard());
    // The bottom message sits 2 points further down than the column's spacing.
    parts->addSpacing(2);
    parts->addWidget(buildBottomMessage());
    banksCard_ = new BanksCard(model_, *auditionPlayer_, column);
    parts->addWidget(banksCard_);
    parts->addStretch(1);
}

QWidget* ContentView::buildHeader() {
    // Made without a parent: when build() adds it to the column's layout, the column becomes its
    // parent and deletes it in the end. The card functions and buildBottomMessage() hand over
    // their widgets in the same way.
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
    connect(logo, &QAbstractButton::clicked, this, [this] {
        // openURL_ starts out as a call to QDesktopServices and is looked up at click time, so a
        // replacement takes effect on the next click. When it is empty, a click does nothing.
        if (openURL_) {
            openURL_(pebblewickURL);
        }
    });
    row->addWidget(logo, 0, Qt::AlignTop);
    return header;
}

QWidget* ContentView::buildSourceCard() {
    auto* card = new Card(QStringLiteral("sourceCard"), 14);
    auto* header = makeHeaderRow(makeLabel(QStringLiteral("SOURCE"), FontWeight::semiBold, 15, ReefTheme::ink,
                                           QStringLiteral("sourceCardTitle")));
    clearButton_ = new ReefButton(QStringLiteral("CLEAR"));
    clearButton_->setObjectName(QStringLiteral("clearSourceButton"));
    connect(clearButton_, &QAbstractButton::clicked, this, &ContentView::clearSource);
    chooseSourceButton_ = new ReefButton(QStringLiteral("CHOOSE FOLDER"));
    chooseSourceButton_->setObjectName(QStringLiteral("chooseSourceButton"));
    connect(chooseSourceButton_, &QAbstractButton::clicked, this, &ContentView::chooseSource);
    header->addWidget(clearButton_);
    header->addWidget(chooseSourceButton_);
    card->rows()->addLayout(header);

    dropZone_ = new DropZone(card);
    dropZone_->onHover = [this](bool hovering) { setTargeted(hovering); };
    // The result of acceptDrop() tells the drop zone whether a folder was taken from the drop.
    dropZone_->onDrop = [this](const QList<QUrl>& urls) { return acceptDrop(urls); };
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

QWidget* ContentView::buildStatsCard() {
    auto* card = new Card(QStringLiteral("statsCard"), 14);
    card->rows()->addWidget(makeLabel(QStringLiteral("CHANNELS"), FontWeight::semiBold, 15, ReefTheme::ink,
                                      QStringLiteral("statsCardTitle")));

    // The widgets for each scan state (message, scanning row, failure, counts and lists) are all
    // created here once. refreshStats() then shows the ones that fit the current state and hides
    // the others, so no widget is made or deleted during a scan.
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

    scanFailureLabel_ =
        makeLabel({}, FontWeight::regular, 14, ReefTheme::danger, QStringLiteral("scanFailureLabel"));
    makeWrapping(scanFailureLabel_);
    makeSelectable(scanFailureLabel_);
    card->rows()->addWidget(scanFailureLabel_);

    roleCountsRow_ = new QWidget(card);
    roleCountsRow_->setObjectName(QStringLiteral("roleCountsRow"));
    auto* cells = new QHBoxLayout(roleCountsRow_);
    cells->setContentsMargins(0, 0, 0, 0);
    cells->setSpacing(8);
    // Cells are stored in the order of orderedRoles(), which is how refreshStats() later matches a
    // count to its cell. Adding them in another order would put counts under the wrong titles.
    for (const auto& [role, title] : orderedRoles()) {
        auto* cell = new CountCell(QString::fromUtf8(title), 12, 30, QMargins(12, 11, 12, 11), 0.86);
        cell->setObjectName(QStringLiteral("roleCount_") + qString(rawValue(role)));
        cell->setFixedSize(124, 86);
        cells->addWidget(cell);
        roleCells_.push_back(cell);
    }
    cells->addStretch(1);
    card->rows()->addWidget(roleCountsRow_);

    // Loops and stabs need one total instead of a count per role, so they share this cell. The
    // title given here is only a start value; refreshStats() sets LOOPS or STABS with each report.
    uniformCell_ = new CountCell(QStringLiteral("LOOPS"), 13, 32, QMargins(14, 14, 14, 14), 1.0, card);
    uniformCell_->setObjectName(QStringLiteral("uniformCount"));
    card->rows()->addWidget(uniformCell_);

    std::vector<ChannelRole> drumRoles;
    for (const auto& entry : orderedRoles()) {
        drumRoles.push_back(entry.first);
    }
    auditionLists_ = new SampleAuditionLists(*auditionPlayer_, std::move(drumRoles), card);
    card->rows()->addWidget(auditionLists_);

    ignoredFoldersSection_ =
        new DisclosureSection(QStringLiteral("IGNORED FOLDERS"), QStringLiteral("ignoredFolders"));
    // The open flag is stored in the view and applied by refreshStats(), so a section keeps its
    // state when a new report arrives. The refresh() call is what carries the new flag to the
    // section.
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
    card->rows()->addWidget(ignoredFoldersSection_);
    card->rows()->addWidget(ignoredFilesSection_);
    return card;
}

QWidget* ContentView::buildMetadataCard() {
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
    // Builds one captioned combo box, adds it to the row and returns it so the caller can fill and
    // connect it. It captures the local row by reference, so it must not be kept beyond this
    // function.
    const auto addPicker = [&](const QString& caption, const QString& objectName,
                               const QString& accessibleName) {
        auto* pickerColumn = new QWidget;
        pickerColumn->setFixedWidth(110);
        auto* stack = new QVBoxLayout(pickerColumn);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(8);
        stack->addWidget(makeLabel(caption, FontWeight::semiBold, 13, ReefTheme::accent));
        auto* picker = new QComboBox;
        picker->setObjectName(objectName);
        picker->setAccessibleName(accessibleName);
        picker->setFixedWidth(88);
        picker->setFont(ReefTheme::font(FontWeight::regular, 14));
        picker->setCursor(Qt::PointingHandCursor);
        stack->addWidget(picker);
        pickers->addWidget(pickerColumn);
        return picker;
    };
    bitsPicker_ = addPicker(QStringLiteral("BITS"), QStringLiteral("bitsPicker"), QStringLiteral("Bits"));
    // Each item carries its bit count as data, because index and value differ by one: 12 bits sits
    // at index 11. Reading the data on a choice, and searching by it in refreshMetadata(), avoids
    // converting between the two.
    for (int bits = 1; bits <= 16; ++bits) {
        bitsPicker_->addItem(QString::number(bits), bits);
    }
    // Qt emits activated only when the user picks an item, not when code sets the index. Filling
    // the picker from the model in refreshMetadata() therefore does not write back to the model.
    connect(bitsPicker_, &QComboBox::activated, this,
            [this](int index) { model_.setMetadataBits(bitsPicker_->itemData(index).toLongLong()); });

    ratePicker_ = addPicker(QStringLiteral("RATE"), QStringLiteral("ratePicker"), QStringLiteral("Rate"));
    // Items follow the array's order, so an item's index is also its position in
    // allSquidPlaybackRates. Both the handler below and refreshMetadata() depend on that.
    for (const auto rate : allSquidPlaybackRates) {
        ratePicker_->addItem(qString(displayName(rate)));
    }
    connect(ratePicker_, &QComboBox::activated, this, [this](int index) {
        // The check keeps an index such as -1 from reaching the array, where the cast to size_t
        // would turn it into a huge position.
        if (index >= 0 && index < static_cast<int>(allSquidPlaybackRates.size())) {
            model_.setMetadataRate(allSquidPlaybackRates[static_cast<std::size_t>(index)]);
        }
    });

    filterPicker_ =
        addPicker(QStringLiteral("FILTER"), QStringLiteral("filterPicker"), QStringLiteral("Filter"));
    // As with the rates, the item index doubles as the array position, so nothing may be sorted or
    // inserted in the picker alone.
    for (const auto filter : allSquidFilterTypes) {
        filterPicker_->addItem(qString(displayName(filter)));
    }
    connect(filterPicker_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(allSquidFilterTypes.size())) {
            model_.setMetadataFilterType(allSquidFilterTypes[static_cast<std::size_t>(index)]);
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
    // The divider is a bare widget with no painting of its own. Filling its background with the
    // Window colour, set to the accent below, is what makes the line visible.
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
    styleText(cvEnabledCheckBox_, FontWeight::semiBold, 13, ReefTheme::ink);
    cvEnabledCheckBox_->setCursor(Qt::PointingHandCursor);
    // clicked comes from the user only, while toggled would also fire when refreshMetadata() sets
    // the check mark from the model.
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
        // The button keeps no choice of its own: the handler looks up the channel in the model and
        // asks for the opposite. If channel 3 is not assigned, count(3) is 0 and the call is
        // setCVChannel(3, true). The channel is captured by value, so each button keeps its own
        // number after the loop ends.
        connect(button, &QAbstractButton::clicked, this, [this, channel] {
            const auto& channels = model_.metadataOptions().cvAssignedChannels;
            model_.setCVChannel(channel, channels.count(channel) == 0);
        });
        // Channels count from 1 and grid cells from 0, four to a row: channel 4 lands in row 0,
        // column 3, and channel 5 in row 1, column 0.
        grid->addWidget(button, (channel - 1) / 4, (channel - 1) % 4);
        channelButtons_.push_back(button);
    }
    // The buttons use columns 0 to 3. The empty fifth column takes the spare width, which keeps
    // them together on the left.
    grid->setColumnStretch(4, 1);
    cv->addLayout(grid);
    perChannel->addLayout(cv);
    perChannel->addStretch(1);
    columns->addLayout(perChannel, 1);

    card->rows()->addLayout(columns);
    return card;
}

QWidget* ContentView::buildExportCard() {
    auto* card = new Card(QStringLiteral("exportCard"), 12);
    // The card serves both generating and updating, so its title starts empty and refreshExport()
    // fills it in. The same function decides which of the buttons are shown and what the primary
    // one says.
    exportTitleLabel_ =
        makeLabel({}, FontWeight::semiBold, 15, ReefTheme::ink, QStringLiteral("exportCardTitle"));
    auto* header = makeHeaderRow(exportTitleLabel_);
    chooseOutputButton_ = new ReefButton(QStringLiteral("CHOOSE FOLDER"));
    chooseOutputButton_->setObjectName(QStringLiteral("chooseOutputButton"));
    connect(chooseOutputButton_, &QAbstractButton::clicked, this, &ContentView::chooseOutput);
    cancelButton_ = new ReefButton(QStringLiteral("CANCEL"));
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    connect(cancelButton_, &QAbstractButton::clicked, this, [this] { model_.cancelJob(); });
    primaryButton_ = new ReefButton(QStringLiteral("GENERATE"), true);
    primaryButton_->setObjectName(QStringLiteral("primaryButton"));
    connect(primaryButton_, &QAbstractButton::clicked, this, &ContentView::runPrimaryAction);
    header->addWidget(chooseOutputButton_);
    header->addWidget(cancelButton_);
    header->addWidget(primaryButton_);
    card->rows()->addLayout(header);

    exportPathLabel_ =
        makeLabel({}, FontWeight::regular, 14, ReefTheme::muted, QStringLiteral("exportPathLabel"));
    makeWrapping(exportPathLabel_);
    makeSelectable(exportPathLabel_);
    card->rows()->addWidget(exportPathLabel_);
    return card;
}

QWidget* ContentView::buildBottomMessage() {
    auto* message = new QWidget;
    message->setObjectName(QStringLiteral("bottomMessage"));
    // When no job has run and nothing has failed, the spinner, bar and label are all hidden. The
    // minimum height still holds this space open, so a first short message moves the BANKS card
    // below less.
    message->setMinimumHeight(22);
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
    // The radius of 3 is half the bar's fixed height of 6, which gives fully rounded ends.
    progressBar_->setStyleSheet(
        QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                       "QProgressBar::chunk { background: %2; border-radius: 3px; }")
            .arg(ReefTheme::panelRaised.name(), ReefTheme::accent.name()));
    stack->addWidget(progressBar_);
    stack->setAlignment(progressBar_, Qt::AlignHCenter);
    bottomMessageLabel_ =
        makeLabel({}, FontWeight::medium, 14, ReefTheme::accent, QStringLiteral("bottomMessageLabel"));
    bottomMessageLabel_->setAlignment(Qt::AlignHCenter);
    makeWrapping(bottomMessageLabel_);
    makeSelectable(bottomMessageLabel_);
    stack->addWidget(bottomMessageLabel_);
    return message;
}

// MARK: Refreshing

void ContentView::refresh() {
    // Runs on every changed() of the model and when an ignored list is opened or closed. Each part
    // sets its widgets from the current state and not from what changed, so running it again with
    // the same state is harmless to the texts and enabling it sets.
    descriptionLabel_->setText(modeDescription(model_.generationMode()));
    modeToggle_->setSelection(model_.generationMode());
    modeToggle_->setEnabled(!model_.isJobRunning());
    refreshSource();
    refreshStats();
    refreshMetadata();
    refreshExport();
    refreshBottomMessage();
    banksCard_->refresh();
}

void ContentView::refreshSource() {
    const auto& source = model_.sourceFolder();
    const bool locked = model_.isJobRunning();
    clearButton_->setEnabled(model_.canClearSource());
    chooseSourceButton_->setEnabled(!locked);
    dropZone_->setEnabled(!locked);
    if (source) {
        // The name passes through std::string because uppercased() is given one; Qt converts to
        // and from UTF-8 at both ends, so names with accents or other scripts survive the trip.
        const std::string name = lastComponent(*source).toStdString();
        sourceTitleLabel_->setText(QString::fromStdString(platform::text::uppercased(name)));
        sourcePathLabel_->setText(qStringFromPath(*source));
    } else {
        sourceTitleLabel_->setText(QStringLiteral("DROP SOURCE FOLDER"));
        sourcePathLabel_->setText(QStringLiteral("Drop a folder here or choose one from Finder."));
    }
    sourceHintLabel_->setText(sourceHint());
    // The highlight comes from the view's own flag, so a model change in the middle of a drag does
    // not lose it.
    dropZone_->setTargeted(isTargeted_);
}

void ContentView::refreshStats() {
    using ScanKind = AppModel::ScanState::Kind;
    const auto& state = model_.scanState();
    // While an existing folder is being updated, the scan result counts as absent. The null report
    // then hides the counts and both ignored lists below without a separate check for each.
    const ScanReport* report = model_.isUpdatingExistingBank() ? nullptr : state.report();

    QString message;
    if (model_.isUpdatingExistingBank()) {
        message = QStringLiteral("Existing ALM022 folder selected.");
    } else if (state.kind() == ScanKind::idle) {
        message = QStringLiteral("Choose or drop a source folder to scan.");
    }
    channelsMessageLabel_->setText(message);
    channelsMessageLabel_->setVisible(!message.isEmpty());

    const bool updating = model_.isUpdatingExistingBank();
    scanningRow_->setVisible(!updating && state.kind() == ScanKind::scanning);
    // A failure is suppressed in the same way while updating. The pointer is null unless there is
    // a message, so it decides both visibility and text.
    const std::string* failure = updating ? nullptr : state.failureMessage();
    scanFailureLabel_->setVisible(failure != nullptr);
    if (failure) {
        scanFailureLabel_->setText(QString::fromStdString(*failure));
    }

    roleCountsRow_->setVisible(report && report->mode == GenerationMode::drums);
    uniformCell_->setVisible(report && report->mode != GenerationMode::drums);
    ignoredFoldersSection_->setVisible(report != nullptr);
    ignoredFilesSection_->setVisible(report != nullptr);
    // Called before the early return so that the lists are also told when there is no report. The
    // count cells need no such reset: they are hidden and get new values before they are shown
    // again.
    auditionLists_->setReport(report);
    if (!report) {
        return;
    }

    const auto counts = report->countsByRole();
    // A role with no samples may have no entry in the map. Looking it up with find() turns that
    // into a count of 0 and leaves the map as it is.
    const auto count = [&counts](ChannelRole role) {
        const auto found = counts.find(role);
        return found == counts.end() ? std::int64_t{0} : found->second;
    };
    if (report->mode == GenerationMode::drums) {
        for (std::size_t i = 0; i < roleCells_.size(); ++i) {
            roleCells_[i]->setCount(count(orderedRoles()[i].first));
        }
    } else {
        // Only loops and stabs are expected here, drums having been handled above. The title and
        // the role counted hang on the same flag, so they cannot disagree.
        const bool loops = report->mode == GenerationMode::loops;
        uniformCell_->setTitle(loops ? QStringLiteral("LOOPS") : QStringLiteral("STABS"));
        uniformCell_->setCount(count(loops ? ChannelRole::loop : ChannelRole::stab));
    }
    ignoredFoldersSection_->setItems(report->ignoredFolders);
    ignoredFoldersSection_->setExpanded(ignoredFoldersExpanded_);
    ignoredFilesSection_->setItems(report->ignoredFiles);
    ignoredFilesSection_->setExpanded(ignoredFilesExpanded_);
}

void ContentView::refreshMetadata() {
    const auto& options = model_.metadataOptions();
    // The running job writes the settings it started with; they stay as they are until it ends.
    const bool locked = model_.isJobRunning();
    for (QWidget* control :
         std::initializer_list<QWidget*>{bitsPicker_, ratePicker_, filterPicker_, cvEnabledCheckBox_}) {
        control->setEnabled(!locked);
    }
    {
        // Blocks the picker's signals while the model's value is copied into it. The blocker ends
        // with its braces, so the user's next choice is heard as usual; each control below gets a
        // block of its own for the same reason.
        const QSignalBlocker blockBits(bitsPicker_);
        // findData() returns -1 for a bit count outside 1 to 16, which leaves the picker showing
        // no choice.
        bitsPicker_->setCurrentIndex(bitsPicker_->findData(static_cast<qlonglong>(options.bits)));
    }
    {
        const QSignalBlocker blockRate(ratePicker_);
        const auto rate = std::find(allSquidPlaybackRates.begin(), allSquidPlaybackRates.end(), options.rate);
        // The distance from the start of the array is the item index, as both share one order: the
        // third rate gives index 2.
        ratePicker_->setCurrentIndex(static_cast<int>(rate - allSquidPlaybackRates.begin()));
    }
    {
        const QSignalBlocker blockFilter(filterPicker_);
        const auto filter =
            std::find(allSquidFilterTypes.begin(), allSquidFilterTypes.end(), options.filterType);
        filterPicker_->setCurrentIndex(static_cast<int>(filter - allSquidFilterTypes.begin()));
    }
    {
        const QSignalBlocker blockCheckBox(cvEnabledCheckBox_);
        cvEnabledCheckBox_->setChecked(options.cvAssignmentsEnabled);
    }
    for (std::size_t i = 0; i < channelButtons_.size(); ++i) {
        // Button i stands for channel i + 1, the order in which buildMetadataCard() stored them.
        const auto channel = static_cast<std::int64_t>(i) + 1;
        channelButtons_[i]->setSelected(options.cvAssignedChannels.count(channel) > 0);
        // Assigned channels stay marked while CV assignments are off. The buttons merely stop
        // reacting, so the user can see which channels come back when the box is checked again.
        channelButtons_[i]->setEnabled(options.cvAssignmentsEnabled && !locked);
    }
}

void ContentView::refreshExport() {
    const bool updating = model_.isUpdatingExistingBank();
    exportTitleLabel_->setText(updating ? QStringLiteral("TARGET") : QStringLiteral("OUTPUT"));
    chooseOutputButton_->setVisible(!updating);
    chooseOutputButton_->setEnabled(!model_.isJobRunning());
    // CANCEL appears only for the length of a job, and CHOOSE FOLDER is disabled for the same
    // time, so the output folder cannot be changed here while one runs.
    cancelButton_->setVisible(model_.isJobRunning());
    cancelButton_->setEnabled(model_.isJobRunning());
    primaryButton_->setText(updating ? QStringLiteral("APPLY") : QStringLiteral("GENERATE"));
    // Each task has its own condition in the model, and the button must follow the one that
    // runPrimaryAction() will start.
    const bool enabled = updating ? model_.canApplyExistingBankMetadata() : model_.canGenerate();
    primaryButton_->setEnabled(enabled);
    // Setting an empty tooltip removes an earlier one, so the hint is present only on a disabled
    // GENERATE.
    primaryButton_->setToolTip(updating || enabled ? QString()
                                                   : QStringLiteral("Choose an output folder above!"));
    exportPathLabel_->setText(exportText());
}

void ContentView::refreshBottomMessage() {
    using RunKind = AppModel::RunState::Kind;
    const auto& state = model_.runState();
    const ProgressUpdate* update = state.progress();
    const bool running = state.kind() == RunKind::running;

    // A running job shows either the spinner or the bar, never both: the spinner until the first
    // progress update exists, the bar from then on. With no job running both are hidden.
    runSpinner_->setVisible(running && !update);
    progressBar_->setVisible(running && update);
    if (running && update) {
        // A range of 0 to 0 would turn the bar into Qt's busy animation, so a total of 0 becomes
        // 1.
        progressBar_->setRange(0, static_cast<int>(std::max<std::int64_t>(update->totalBanks, 1)));
        // The range has to be set first, because the clamp reads the new maximum. With a total of
        // 99, a completed count of 120 is shown as 99; QProgressBar would ignore a value outside
        // its range and keep the old position.
        progressBar_->setValue(
            static_cast<int>(std::clamp<std::int64_t>(update->completedBanks, 0, progressBar_->maximum())));
    }

    // Stays empty when the state is idle, which hides the label at the end unless a failed save
    // supplies a text.
    QString text;
    switch (state.kind()) {
    case RunKind::idle:
        break;
    case RunKind::running:
        styleText(bottomMessageLabel_, FontWeight::medium, 14, ReefTheme::accent);
        if (update) {
            // For a bank named "kit a" with 3 of 99 written, the text is "WRITING KIT A  3/99". It
            // uses the counts as reported, not the clamped ones from the bar.
            text = QStringLiteral("WRITING ") +
                   QString::fromStdString(platform::text::uppercased(update->currentBankName)) +
                   QStringLiteral("  ") + QString::number(update->completedBanks) + QStringLiteral("/") +
                   QString::number(update->totalBanks);
        } else {
            text = model_.isUpdatingExistingBank() ? QStringLiteral("Applying selections..")
                                                   : QStringLiteral("PREPARING EXPORT…");
        }
        break;
    case RunKind::finished:
        styleText(bottomMessageLabel_, FontWeight::semiBold, 15, ReefTheme::success);
        // The pointers read in the finished, message, failed and cancelled cases are used without
        // a check. They rely on the state carrying its export or message for that kind, so a new
        // way of ending a job must supply one.
        text = QString::fromStdString(state.completedExport()->statusHeadline);
        break;
    case RunKind::finishedMessage:
        styleText(bottomMessageLabel_, FontWeight::semiBold, 15, ReefTheme::success);
        text = QString::fromStdString(*state.message());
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
        // Has to come after the switch, which would otherwise replace both the text and its
        // colour.
        styleText(bottomMessageLabel_, FontWeight::medium, 14, ReefTheme::danger);
        text = QString::fromStdString(*saveFailure);
    }
    bottomMessageLabel_->setText(text);
    bottomMessageLabel_->setVisible(!text.isEmpty());
}

// MARK: Actions

void ContentView::chooseSource() {
    if (const auto folder = model_.pickFolder(AppModel::sourceFolderPanelTitle)) {
        model_.setSourceFolder(*folder);
    }
}

void ContentView::clearSource() {
    // The model is asked before anything changes. If the answer is no, both the folder and the
    // state loaded from it stay as they were.
    if (!model_.mayDiscardUnwrittenChanges(QStringLiteral("Clearing the source"))) {
        return;
    }
    model_.clearSourceFolder();
    model_.resetLoadedSourceState();
}

void ContentView::chooseOutput() {
    // Cancelling keeps the folder already chosen; only a confirmed choice replaces it.
    if (const auto folder = model_.pickFolder(AppModel::exportFolderPanelTitle)) {
        model_.setExportFolder(*folder);
    }
}

void ContentView::runPrimaryAction() {
    // refreshExport() uses the same test to choose between APPLY and GENERATE, so a click does
    // what the button says. If one is changed, the other has to follow.
    if (model_.isUpdatingExistingBank()) {
        model_.applyMetadataToExistingBank();
    } else {
        model_.generateBanks();
    }
}

void ContentView::setTargeted(bool targeted) {
    // Hover reports that change nothing are dropped here, so the drop zone is updated only when
    // the highlight switches on or off.
    if (isTargeted_ != targeted) {
        isTargeted_ = targeted;
        dropZone_->setTargeted(targeted);
    }
}

bool ContentView::acceptDrop(const QList<QUrl>& urls) {
    // refreshSource() also disables the drop zone during a job. This check keeps the rule for any
    // other caller, so the source cannot be replaced by a drop while a job runs.
    if (model_.isJobRunning()) {
        return false;
    }
    // The first local folder wins and the rest of the drop is ignored. Dropping a.wav, folder A
    // and folder B together selects A; files and links that are not local are passed over, and a
    // drop without any folder returns false and leaves the source unchanged.
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) {
            continue;
        }
        const QString path = url.toLocalFile();
        if (QFileInfo(path).isDir()) {
            model_.setSourceFolder(platform::standardized(pathFromQString(path)));
            return true;
        }
    }
    return false;
}

} // namespace kelpforge

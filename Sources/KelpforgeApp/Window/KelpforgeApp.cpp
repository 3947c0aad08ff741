// SPDX-License-Identifier: GPL-3.0-or-later
#include "KelpforgeApp/Window/KelpforgeApp.hpp"

#include "KelpforgeApp/Model/Dialogs.hpp"
#include "KelpforgeApp/Window/BanksCard.hpp"
#include "KelpforgeApp/Window/MainWindow.hpp"
#include "KelpforgeApp/Window/QtDialogs.hpp"
#include "KelpforgeApp/Window/ReefTheme.hpp"
#include "KelpforgeApp/Window/RememberedSettings.hpp"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QStyleFactory>
#include <QtGlobal>

#include <memory>
#include <utility>

namespace kelpforge {

namespace {

// How long a close waits for a stopped job to return; it stops at its next conversion block,
// and should it take longer, the model's destructor waits for the rest.
constexpr int stopWaitMilliseconds = 2000;

// The window manager's title bar and frame, which the screen's available height must also hold.
constexpr int titleBarAllowance = 48;

// The one window, around a MainWindow. Every way out (the close button, Quit, QApplication::quit)
// closes it, so the question about a running job is asked here.
class ShellWindow final : public QMainWindow {
public:
    ShellWindow(AppModel& model, std::shared_ptr<Dialogs> dialogs)
        : model_(model), dialogs_(std::move(dialogs)) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        if (!model_.isJobRunning()) {
            event->setAccepted(mayDiscardUnwrittenChanges());
            return;
        }
        // A second close while the question is up (a quit from elsewhere) is refused; the answer
        // to the first decides.
        if (asking_) {
            event->ignore();
            return;
        }
        asking_ = true;
        const QString job = model_.isUpdatingExistingBank() ? QStringLiteral("The metadata update")
                                                            : QStringLiteral("The export");
        const bool stop = dialogs_->confirmStopRunningJob(job);
        asking_ = false;
        if (!stop) {
            event->ignore();
            return;
        }
        model_.cancelJob();
        model_.waitForBackgroundTasks(stopWaitMilliseconds);
        // Apply the job's last posts, so the model ends idle before the window goes.
        QCoreApplication::sendPostedEvents(&model_, QEvent::MetaCall);
        event->setAccepted(mayDiscardUnwrittenChanges());
    }

private:
    // Asked once no job runs; a close while it is up is refused.
    bool mayDiscardUnwrittenChanges() {
        if (asking_) {
            return false;
        }
        asking_ = true;
        const bool discard = model_.mayDiscardUnwrittenChanges(QStringLiteral("Quitting"));
        asking_ = false;
        return discard;
    }

    AppModel& model_;
    std::shared_ptr<Dialogs> dialogs_;
    bool asking_ = false;
};

} // namespace

void applyApplicationLook() {
    QApplication::setApplicationName(applicationName);
    QApplication::setApplicationVersion(applicationVersion);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(ReefTheme::palette());
}

void installMenus(QMainWindow& window, AppModel& model) {
    QMenuBar* bar = window.menuBar();

    // Mnemonics (Alt+F, then I) are not shortcuts: the commands themselves have none.
    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    file->setObjectName(QStringLiteral("fileMenu"));
    QAction* importJSON = file->addAction(QStringLiteral("&Import JSON…"));
    importJSON->setObjectName(QStringLiteral("importJSONAction"));
    QObject::connect(importJSON, &QAction::triggered, &model, [&model] { model.importJSON(); });
    QAction* exportJSON = file->addAction(QStringLiteral("&Export JSON…"));
    exportJSON->setObjectName(QStringLiteral("exportJSONAction"));
    QObject::connect(exportJSON, &QAction::triggered, &model, [&model] { model.exportJSON(); });
    file->addSeparator();
    QAction* quit = file->addAction(QStringLiteral("&Quit"));
    quit->setObjectName(QStringLiteral("quitAction"));
    quit->setMenuRole(QAction::QuitRole);
    quit->setShortcut(QKeySequence::Quit);
    QObject::connect(quit, &QAction::triggered, &window, [&window] { window.close(); });

    const auto updateEnabling = [importJSON, exportJSON, &model] {
        importJSON->setEnabled(!model.isJobRunning());
        exportJSON->setEnabled(model.savableDocument().has_value() && !model.isSavingJSON());
    };
    QObject::connect(&model, &AppModel::changed, exportJSON, updateEnabling);
    updateEnabling();

    addBankEditMenu(*bar, model);

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    help->setObjectName(QStringLiteral("helpMenu"));
    QAction* about = help->addAction(QStringLiteral("&About Kelpforge"));
    about->setObjectName(QStringLiteral("aboutAction"));
    about->setMenuRole(QAction::AboutRole);
    QObject::connect(about, &QAction::triggered, &window, [&window] { showAboutDialog(&window); });

    // F10 opens the first menu, as in the desktop's own applications.
    auto* openMenus = new QShortcut(QKeySequence(Qt::Key_F10), &window);
    openMenus->setObjectName(QStringLiteral("openMenusShortcut"));
    QObject::connect(openMenus, &QShortcut::activated, bar,
                     [bar, file] { bar->setActiveAction(file->menuAction()); });
}

QString aboutText() {
    return applicationName + QStringLiteral("\nVersion ") + applicationVersion +
           QStringLiteral("\n\nSample banks for the ALM022 sampler.\nLicence: ") + licenceText +
           QStringLiteral("\nBuilt with Qt ") + QString::fromLatin1(qVersion()) + QStringLiteral(".");
}

void showAboutDialog(QWidget* parent) {
    QMessageBox::about(parent, QStringLiteral("About Kelpforge"), aboutText());
}

QSize openingWindowSize(const QSize& wanted, const QSize& minimum, const QRect& available) {
    return wanted.boundedTo(QSize(available.width(), available.height() - titleBarAllowance))
        .expandedTo(minimum);
}

std::unique_ptr<QMainWindow> makeShellWindow(AppModel& model, std::shared_ptr<Dialogs> dialogs) {
    auto window = std::make_unique<ShellWindow>(model, std::move(dialogs));
    window->setObjectName(QStringLiteral("shellWindow"));
    window->setWindowTitle(applicationName);
    window->setPalette(ReefTheme::palette());

    auto* content = new MainWindow(model);
    // Room for the vertical scroll bar, so the column is never cut off at the minimum width.
    const int scrollBarWidth = content->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, content);
    content->setMinimumSize(minimumContentSize.width() + scrollBarWidth, minimumContentSize.height());
    window->setCentralWidget(content);
    installMenus(*window, model);

    // As large as the content wants, as far as the screen allows.
    const QSize menuBar(0, window->menuBar()->sizeHint().height());
    const QSize wanted = content->sizeHint() + menuBar;
    const QSize minimum = content->minimumSize() + menuBar;
    const QScreen* screen = QGuiApplication::primaryScreen();
    window->resize(screen ? openingWindowSize(wanted, minimum, screen->availableGeometry()) : minimum);
    return window;
}

KelpforgeApp::KelpforgeApp(std::unique_ptr<QSettings> settings)
    : dialogs_(std::make_shared<QtDialogs>()), settings_(std::move(settings)) {}

KelpforgeApp::~KelpforgeApp() = default;

AppModel& KelpforgeApp::model() {
    if (!model_) {
        model_ = AppModel::makeDefault(dialogs_);
    }
    return *model_;
}

QMainWindow& KelpforgeApp::window() {
    if (!window_) {
        window_ = makeShellWindow(model(), dialogs_);
        dialogs_->setParentWidget(window_.get());
        if (settings_) {
            // Owned by the window, so it writes the geometry before the window goes.
            auto* remembered =
                new RememberedSettings(std::move(settings_), model(),
                                       window_->findChild<MainWindow*>()->auditionPlayer(), *window_);
            remembered->restore();
        }
    }
    return *window_;
}

} // namespace kelpforge

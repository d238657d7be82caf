#include "ui/app/AppDelegate.h"

#include "core/Folders.h"
#include "ui/app/SheetLauncher.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QThread>

#include <unistd.h>

namespace uvo {

namespace {
constexpr int kConnectTimeoutMs = 1000;
// A start holds the lock only while it asks and, when nobody answers, starts listening: a few
// milliseconds. Waiting longer than this means the holder hangs; the start then goes on unguarded.
constexpr int kLockWaitMs = 10000;
// A lock older than this counts as left behind even when its process id is in use again.
constexpr int kStaleLockMs = 30000;
// QLockFile's own waiting doubles its pause after each miss (up to seconds), so a dozen starts at
// once would queue for many seconds; short pauses with a random part let them through in turn.
constexpr int kLockRetryMs = 5;
constexpr int kLockRetryJitterMs = 10;

// Takes the lock, waiting while other starts hold it; false when it cannot be had.
bool takeTurn(QLockFile& lock)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        // Also removes a lock whose process has gone, and then takes it.
        if (lock.tryLock(0)) return true;
        if (lock.error() != QLockFile::LockFailedError || waited.elapsed() > kLockWaitMs) return false;
        QThread::msleep(kLockRetryMs + QRandomGenerator::global()->bounded(kLockRetryJitterMs));
    }
}
const QByteArray kActivateMessage = QByteArrayLiteral("activate\n");

// Asks a running instance to come forward; false when none answers under this key.
bool askRunningInstance(const QString& key)
{
    QLocalSocket socket;
    socket.connectToServer(key);
    if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
    socket.write(kActivateMessage);
    socket.waitForBytesWritten(kConnectTimeoutMs);
    socket.disconnectFromServer();
    return true;
}
}  // namespace

QString AppDelegate::copyrightLine() { return QStringLiteral("Copyright © 2026 Qovanta. All rights reserved."); }

AppDelegate::AppDelegate(QString instanceKey, QObject* parent) : QObject(parent), m_instanceKey(std::move(instanceKey))
{
}

AppDelegate::~AppDelegate() = default;

QString AppDelegate::defaultInstanceKey()
{
    // The user's runtime folder when it is the private folder it should be, else the program's own
    // private temporary folder: either way only this user can make or take the name, and the user id
    // in it keeps users apart even where the two folders are shared by mistake.
    const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    const QString folder = !runtime.isEmpty() && QDir::isAbsolutePath(runtime) && isPrivateFolder(runtime)
                               ? runtime
                               : temporaryFolder();
    return QDir(folder).filePath(QStringLiteral("qovanta-uvo-instance-%1").arg(::geteuid()));
}

QString AppDelegate::lockFilePath(const QString& instanceKey)
{
    // Beside the socket: QLocalServer puts a bare name into the temporary folder.
    const QString socket =
        QDir::isAbsolutePath(instanceKey) ? instanceKey : QDir(QDir::tempPath()).filePath(instanceKey);
    return socket + QStringLiteral(".lock");
}

bool AppDelegate::applicationWillFinishLaunching()
{
    // Starts of the same moment take turns: each asks the running instance and, when none answers,
    // listens before the next one asks, so exactly one of them stays. A lock left by a killed start
    // is stale (its process is gone) and taken over.
    QLockFile lock(lockFilePath(m_instanceKey));
    lock.setStaleLockTime(kStaleLockMs);
    const bool locked = takeTurn(lock);

    if (askRunningInstance(m_instanceKey)) return false;
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (locked) {
        // Nobody answered while we hold the lock: whatever lies at the name is a socket left behind
        // by an instance that ended without closing it.
        QLocalServer::removeServer(m_instanceKey);
        m_server->listen(m_instanceKey);
    } else if (!m_server->listen(m_instanceKey)) {
        if (askRunningInstance(m_instanceKey)) return false;
        QLocalServer::removeServer(m_instanceKey);
        m_server->listen(m_instanceKey);
    }
    acceptActivationRequests();
    return true;
}

void AppDelegate::acceptActivationRequests()
{
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine()) return;
                const bool activate = socket->readLine() == kActivateMessage;
                socket->disconnectFromServer();
                if (!activate) return;
                if (m_mainWindow) bringToFront(m_mainWindow);
                emit activationRequested();
            });
        }
    });
}

void AppDelegate::applicationDidFinishLaunching(const QList<QWidget*>& windows)
{
    if (windows.isEmpty()) return;
    for (qsizetype i = 1; i < windows.size(); ++i) windows[i]->close();
    m_mainWindow = windows.first();
    bringToFront(m_mainWindow);
}

void AppDelegate::bringToFront(QWidget* window)
{
    if (!window) return;
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

void AppDelegate::installMenus(QMainWindow* window)
{
    QMenuBar* bar = window->menuBar();
    QMenu* appMenu = bar->addMenu(tr(kApplicationName));
    QAction* about = appMenu->addAction(tr("About Qovanta Uvo"));
    about->setObjectName(QStringLiteral("aboutAction"));
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, window, [this, window] { showAboutPanel(window); });
    // The keyboard way out that the desktop's own application menu would give. Closing the windows
    // one by one lets each clean up as on a click on its close button; the last one ends the program.
    QAction* quit = appMenu->addAction(tr("Quit Qovanta Uvo"));
    quit->setObjectName(QStringLiteral("quitAction"));
    quit->setMenuRole(QAction::QuitRole);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, qApp, &QApplication::closeAllWindows, Qt::QueuedConnection);

    QMenu* helpMenu = bar->addMenu(tr("ヘルプ"));
    QAction* help = helpMenu->addAction(tr("Qovanta Uvo ヘルプ"));
    help->setObjectName(QStringLiteral("helpAction"));
    help->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Question));
    // Also from the help window itself, which brings that same window forward again.
    help->setShortcutContext(Qt::ApplicationShortcut);
    connect(help, &QAction::triggered, this, &AppDelegate::showHelpWindow);
}

QMessageBox* AppDelegate::showAboutPanel(QWidget* parent)
{
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("aboutPanel"));
    box->setWindowTitle(tr("About Qovanta Uvo"));
    box->setIcon(QMessageBox::Information);
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromLatin1(kApplicationName));
    box->setInformativeText(tr("Version %1 (%2)").arg(QString::fromLatin1(kApplicationVersion),
                                                      QString::fromLatin1(kBuildVersion)) +
                            QLatin1Char('\n') + copyrightLine());
    box->setStandardButtons(QMessageBox::Ok);
    box->open();
    return box;
}

void AppDelegate::showHelpWindow() { uvo::showHelpWindow(); }

}  // namespace uvo

#include "ui/app/AppDelegate.h"

#include "ui/app/SheetLauncher.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QStandardPaths>


namespace uvo {

namespace {
constexpr int kConnectTimeoutMs = 1000;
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
    // A socket in the user's own runtime folder: other users cannot take the name, and every start
    // of this user finds it whatever its temporary folder.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation))
        .filePath(QStringLiteral("qovanta-uvo-instance"));
}

bool AppDelegate::applicationWillFinishLaunching()
{
    if (askRunningInstance(m_instanceKey)) return false;
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_instanceKey)) {
        // Another instance may have started listening in the meantime; otherwise the name is a
        // socket left behind by a process that ended without closing it.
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

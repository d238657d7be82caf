#pragma once
// The application shell: one running instance per user, the menus, the About box and the help item.
//
//   AppDelegate delegate;
//   if (!delegate.applicationWillFinishLaunching()) return 0;   // another instance came forward
//   ContentView window;
//   delegate.installMenus(&window);
//   window.show();
//   delegate.applicationDidFinishLaunching({&window});
//
// A second start connects to the first instance's local server, asks it to bring its window
// forward, and quits; the first instance answers by raising its window. Starts at the same moment
// take turns under a lock file beside the server's name, so exactly one of them stays; a name or
// lock left by a killed instance is taken over. GUI thread only.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QLocalServer;
class QMainWindow;
class QMessageBox;
class QWidget;

namespace uvo {

class AppDelegate final : public QObject {
    Q_OBJECT
public:
    // The About box's fixed texts.
    static constexpr const char* kApplicationName = "Qovanta Uvo";
    static constexpr const char* kApplicationVersion = "1.0";
    static constexpr const char* kBuildVersion = "1.0.0";
    static QString copyrightLine();

    // `instanceKey` names the local server that makes two processes one application; the default
    // is per application and user.
    explicit AppDelegate(QString instanceKey = defaultInstanceKey(), QObject* parent = nullptr);
    ~AppDelegate() override;

    // A socket named with the user id, in the user's runtime folder when that is private to the
    // user (0700, the user's own), else in the program's private temporary folder.
    static QString defaultInstanceKey();
    // The lock file that the starts under `instanceKey` take turns on.
    static QString lockFilePath(const QString& instanceKey);

    // The single-instance guard. False when another instance runs: it was asked to come forward
    // and this process should end now. True when this is the one instance (it now listens).
    bool applicationWillFinishLaunching();

    // Leaves one main window: closes all but the first, brings the first forward.
    void applicationDidFinishLaunching(const QList<QWidget*>& windows);

    // The menu bar of a main window: the About item, the Quit item (Ctrl+Q) and the help item.
    void installMenus(QMainWindow* window);

    // Brings the first main window back: shown, not minimised, raised and active.
    static void bringToFront(QWidget* window);

    QMessageBox* showAboutPanel(QWidget* parent);
    static void showHelpWindow();

signals:
    // Another start of the program asked this instance to come forward.
    void activationRequested();

private:
    void acceptActivationRequests();

    QString m_instanceKey;
    QLocalServer* m_server = nullptr;
    QPointer<QWidget> m_mainWindow;
};

}  // namespace uvo

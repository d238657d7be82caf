/*
 * Shows the help pages in a window that one controller builds once and then only shows or hides.
 * Loading the start page picks a language folder, turns the page's path into a URL and passes it
 * to the browser, which checks each resource against the help folder before reading it. The
 * browser's history signals drive the back and forward buttons, while the window itself writes its
 * frame to the settings for the next process to restore.
 */
#include "ui/help/HelpWindowController.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QMoveEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSettings>
#include <QSizePolicy>
#include <QStyle>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolBar>

#include <algorithm>

namespace uvo {

namespace {

// Written by HelpWindow and read by the controller's constructor; with a different key, frames
// remembered so far are no longer found.
const QString kFrameKey = QStringLiteral("HelpWindow");
const QString kFallbackLanguage = QStringLiteral("en");
const QString kStartPageName = QStringLiteral("index.html");

// A browser that reads only inside the help folder, so a page cannot reach other files.
class HelpBrowser : public QTextBrowser {
public:
    HelpBrowser(QString helpFolder, QWidget* parent) : QTextBrowser(parent), m_root(std::move(helpFolder)) {}

    QVariant loadResource(int type, const QUrl& name) override
    {
        if (!isInsideHelpFolder(name)) return {};
        return QTextBrowser::loadResource(type, name);
    }

private:
    // Turns the URL into a path and compares it as text with the folder. "qrc:/Help/ja/index.html"
    // becomes ":/Help/ja/index.html" and passes; a scheme other than qrc or file is refused.
    bool isInsideHelpFolder(const QUrl& url) const
    {
        QString path;
        if (url.scheme() == QLatin1String("qrc"))
            path = QLatin1Char(':') + url.path();
        else if (url.isLocalFile())
            path = url.toLocalFile();
        else
            return false;
        // Cleaning resolves ".." before the comparison: ":/Help/ja/../../x" becomes ":/x" and
        // fails the prefix test.
        const QString clean = QDir::cleanPath(path);
        const QString root = QDir::cleanPath(m_root);
        // The added slash keeps out a sibling whose name merely starts the same, such as
        // ":/Help2/a.html" for the root ":/Help".
        return clean.startsWith(root + QLatin1Char('/'));
    }
    QString m_root;
};

// Remembers the window's frame whenever the user moves or resizes it.
class HelpWindow : public QMainWindow {
public:
    using QMainWindow::QMainWindow;

protected:
    void moveEvent(QMoveEvent* event) override
    {
        QMainWindow::moveEvent(event);
        remember();
    }
    void resizeEvent(QResizeEvent* event) override
    {
        QMainWindow::resizeEvent(event);
        remember();
    }

private:
    void remember()
    {
        // The constructor sizes, centres and restores the window while it is hidden; without this
        // test those steps could overwrite the frame the user left.
        if (isVisible()) QSettings().setValue(kFrameKey, saveGeometry());
    }
};

// The home item's symbol: a house outline, drawn so it looks the same under every style.
QIcon houseIcon(const QColor& color)
{
    QIcon icon;
    for (int size : {16, 24, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // The line grows with the icon but stays at least 1.5 pixels wide: size 16 would give 1.33
        // and gets 1.5, size 48 gets 4.
        QPen pen(color, std::max(1.5, size / 12.0));
        pen.setJoinStyle(Qt::RoundJoin);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        // All points are fractions of the side, so each size is drawn afresh rather than scaled:
        // the roof's tip lies at (8, 2.24) for 16 and at (24, 6.72) for 48.
        const double s = size;
        QPolygonF roof({QPointF(s * 0.12, s * 0.5), QPointF(s * 0.5, s * 0.14), QPointF(s * 0.88, s * 0.5)});
        p.drawPolyline(roof);
        p.drawPolyline(QPolygonF({QPointF(s * 0.24, s * 0.4), QPointF(s * 0.24, s * 0.86), QPointF(s * 0.76, s * 0.86),
                                  QPointF(s * 0.76, s * 0.4)}));
        p.drawRect(QRectF(s * 0.42, s * 0.6, s * 0.16, s * 0.26));
        // Painting must be finished before the pixmap is copied into the icon.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// The counterpart of the browser's folder check: ":/Help/en/index.html" becomes
// "qrc:/Help/en/index.html", and any other path becomes a file URL.
QUrl urlFor(const QString& path)
{
    if (path.startsWith(QLatin1Char(':'))) return QUrl(QStringLiteral("qrc") + path);
    return QUrl::fromLocalFile(path);
}

}  // namespace

HelpWindowController& HelpWindowController::shared()
{
    // Created on first use and never released: the window keeps its page and history for the
    // whole process.
    static HelpWindowController* controller =
        new HelpWindowController(QStringLiteral(":/Help"), [] { return QLocale::system().uiLanguages(); });
    return *controller;
}

HelpWindowController::HelpWindowController(QString helpFolder, std::function<QStringList()> preferredLanguages,
                                           QObject* parent)
    : QObject(parent), m_helpFolder(std::move(helpFolder)), m_preferredLanguages(std::move(preferredLanguages))
{
    m_window = new HelpWindow;
    m_window->setObjectName(QStringLiteral("HelpWindow"));
    m_window->setWindowTitle(QStringLiteral("Qovanta Uvo Help"));
    // m_window is a plain pointer used again by showWindow(), so closing must not destroy the
    // window.
    m_window->setAttribute(Qt::WA_DeleteOnClose, false);
    m_window->resize(kWidth, kHeight);
    m_window->setMinimumSize(kMinWidth, kMinHeight);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = m_window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        m_window->move(frame.topLeft());
    }
    // A remembered frame wins over the centring.
    const QByteArray remembered = QSettings().value(kFrameKey).toByteArray();
    if (!remembered.isEmpty()) m_window->restoreGeometry(remembered);

    m_browser = new HelpBrowser(m_helpFolder, m_window);
    m_browser->setObjectName(QStringLiteral("helpBrowser"));
    m_browser->setOpenExternalLinks(false);
    m_browser->setFrameShape(QFrame::NoFrame);
    m_browser->document()->setDocumentMargin(18);
    m_window->setCentralWidget(m_browser);

    // The toolbar comes before the connections and the first load, because
    // updateNavigationButtons() uses the back and forward actions without a null check.
    buildToolbar();
    connect(m_browser, &QTextBrowser::backwardAvailable, this, &HelpWindowController::updateNavigationButtons);
    connect(m_browser, &QTextBrowser::forwardAvailable, this, &HelpWindowController::updateNavigationButtons);
    loadHelpHome();
}

// The window has no parent widget, so the controller owns it; the browser and the toolbar go with
// it as its children.
HelpWindowController::~HelpWindowController() { delete m_window; }

void HelpWindowController::buildToolbar()
{
    auto* toolbar = new QToolBar(m_window);
    toolbar->setObjectName(QStringLiteral("HelpToolbar"));
    toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    // Hiding this action keeps the main window's context menu from offering to switch the toolbar
    // off, which would take away the navigation buttons.
    toolbar->toggleViewAction()->setVisible(false);
    QStyle* style = m_window->style();

    auto makeItem = [&](const char* id, const QString& label, const QString& tip, const QIcon& icon, bool enabled) {
        auto* item = new QAction(icon, label, toolbar);
        item->setObjectName(QString::fromLatin1(id));
        item->setToolTip(tip);
        item->setEnabled(enabled);
        return item;
    };
    // Back and forward start disabled because there is no history yet; the browser's signals
    // enable them later.
    m_backButton = makeItem("helpBack", tr("戻る"), tr("戻る"), style->standardIcon(QStyle::SP_ArrowBack), false);
    m_forwardButton = makeItem("helpForward", tr("進む"), tr("進む"), style->standardIcon(QStyle::SP_ArrowForward),
                               false);
    m_homeButton = makeItem("helpHome", tr("ホーム"), tr("ヘルプトップへ"),
                            houseIcon(m_window->palette().color(QPalette::ButtonText)), true);
    connect(m_backButton, &QAction::triggered, this, &HelpWindowController::goBack);
    connect(m_forwardButton, &QAction::triggered, this, &HelpWindowController::goForward);
    connect(m_homeButton, &QAction::triggered, this, &HelpWindowController::goHome);

    toolbar->addAction(m_backButton);
    toolbar->addAction(m_forwardButton);
    // An expanding empty widget takes up the spare width and so pushes the home button to the far
    // end.
    auto* flexibleSpace = new QWidget(toolbar);
    flexibleSpace->setObjectName(QStringLiteral("flexibleSpace"));
    flexibleSpace->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(flexibleSpace);
    toolbar->addAction(m_homeButton);
    m_window->addToolBar(Qt::TopToolBarArea, toolbar);
}

void HelpWindowController::showWindow()
{
    m_window->show();
    // show() does nothing for a window that is already open behind others, so it is also raised
    // and asked to become active.
    m_window->raise();
    m_window->activateWindow();
}

// The user's order decides, not ours: "fr-FR", "ja-JP", "en-US" gives "ja", since French is passed
// over and Japanese comes before English. An empty list gives "en".
QString HelpWindowController::helpLanguage(const QStringList& preferredLanguages)
{
    for (const QString& identifier : preferredLanguages) {
        const QLocale locale(identifier);
        // An identifier Qt does not know gives the C locale, which has no language code of ours.
        if (locale.language() == QLocale::C) continue;
        const QString code = QLocale::languageToCode(locale.language());
        if (code == QLatin1String("ja") || code == QLatin1String("en")) return code;
    }
    return kFallbackLanguage;
}

// The languages are asked for at each call, so going home follows a changed preference. With
// "ja-JP" first and the help folder ":/Help", the page is ":/Help/ja/index.html" if it exists,
// else ":/Help/en/index.html", whose existence is not checked.
QUrl HelpWindowController::startPage() const
{
    const QDir help(m_helpFolder);
    QString page = help.filePath(helpLanguage(m_preferredLanguages()) + QLatin1Char('/') + kStartPageName);
    if (!QFileInfo::exists(page)) page = help.filePath(kFallbackLanguage + QLatin1Char('/') + kStartPageName);
    return urlFor(page);
}

void HelpWindowController::loadHelpHome()
{
    // A new load on top of the history, as following a link would be.
    m_browser->setSource(startPage());
}

void HelpWindowController::goBack() { m_browser->backward(); }

void HelpWindowController::goForward() { m_browser->forward(); }

void HelpWindowController::updateNavigationButtons()
{
    // Both states are read from the browser rather than from the signal's argument, so either
    // signal brings both buttons up to date.
    m_backButton->setEnabled(m_browser->isBackwardAvailable());
    m_forwardButton->setEnabled(m_browser->isForwardAvailable());
}

}  // namespace uvo

#pragma once
// The help window: the application's help pages in a window of their own, with back, forward and
// home in its toolbar. One controller for the whole process:
//
//   HelpWindowController::shared().showWindow();   // from the Help menu item
//
// The start page is "index.html" in the folder of the first preferred language that is Japanese or
// English (else English), under the help folder (the resources' ":/Help"); a missing page of that
// language falls back to the English one. The browser reads nothing outside the help folder. The
// window, its page and its history live until the process ends; closing only hides the window.
// Its frame is remembered under "HelpWindow" in the settings. GUI thread only.

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

class QAction;
class QTextBrowser;

namespace uvo {

class HelpWindowController : public QObject {
    Q_OBJECT
public:
    static constexpr int kWidth = 860;
    static constexpr int kHeight = 640;
    static constexpr int kMinWidth = 480;
    static constexpr int kMinHeight = 400;

    static HelpWindowController& shared();

    // `helpFolder` holds one folder per language; `preferredLanguages` answers the user's languages
    // in their order (identifiers such as "ja-JP") each time the start page is chosen.
    HelpWindowController(QString helpFolder, std::function<QStringList()> preferredLanguages,
                         QObject* parent = nullptr);
    ~HelpWindowController() override;

    // Shows the window and brings it to the front.
    void showWindow();

    QMainWindow* window() const { return m_window; }
    QTextBrowser* browser() const { return m_browser; }
    QAction* backButton() const { return m_backButton; }
    QAction* forwardButton() const { return m_forwardButton; }
    QAction* homeButton() const { return m_homeButton; }

    // The first of `preferredLanguages` whose language is "ja" or "en"; "en" when none is.
    static QString helpLanguage(const QStringList& preferredLanguages);
    QUrl startPage() const;

    void loadHelpHome();
    void goBack();
    void goForward();
    void goHome() { loadHelpHome(); }

private:
    void buildToolbar();
    void updateNavigationButtons();

    QString m_helpFolder;
    std::function<QStringList()> m_preferredLanguages;
    QMainWindow* m_window = nullptr;
    QTextBrowser* m_browser = nullptr;
    QAction* m_backButton = nullptr;
    QAction* m_forwardButton = nullptr;
    QAction* m_homeButton = nullptr;
};

}  // namespace uvo

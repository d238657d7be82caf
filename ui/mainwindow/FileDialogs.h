#pragma once
// The two file dialogs of the main window, behind an interface so that tests answer them without a
// modal dialog blocking the event loop.
//
//   auto files = dialogs.chooseMediaFiles(window);            // nullopt: closed without a choice
//   auto dest = dialogs.chooseSaveDestination(window, "meeting.srt", {"application/x-subrip"}, "srt");
//
// GUI thread only; both calls may run a nested event loop until the user answers.

#include <QList>
#include <QStringList>
#include <QUrl>

#include <optional>

class QWidget;

namespace uvo {

class FileDialogs {
public:
    virtual ~FileDialogs() = default;

    // One media file of the accepted types; nullopt when the dialog was closed without a choice.
    virtual std::optional<QList<QUrl>> chooseMediaFiles(QWidget* parent) = 0;

    // The confirmed destination of a save; nullopt when cancelled. `mimeTypes` are offered as filters
    // in order; `suffix` is appended to a typed name that has none.
    virtual std::optional<QUrl> chooseSaveDestination(QWidget* parent, const QString& proposedName,
                                                      const QStringList& mimeTypes, const QString& suffix) = 0;
};

// The real dialogs (QFileDialog). Both open in the folder of the file last chosen or saved through
// them, or in the user's home: never in the process's working folder.
class QtFileDialogs final : public FileDialogs {
public:
    std::optional<QList<QUrl>> chooseMediaFiles(QWidget* parent) override;
    std::optional<QUrl> chooseSaveDestination(QWidget* parent, const QString& proposedName,
                                              const QStringList& mimeTypes, const QString& suffix) override;

    // Where the next dialog opens: the last used folder while it still exists, else the home folder.
    QString startFolder() const;
    // Remembers the folder of a chosen or saved file.
    void remember(const QUrl& file);

private:
    QString m_lastFolder;
};

}  // namespace uvo

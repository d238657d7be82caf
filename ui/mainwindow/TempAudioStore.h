#pragma once
// The folder that holds the playback copies of the source audio, and the copy in use.
//
//   TempAudioStore store;                 // creates <temp>/QovantaTemp when missing
//   store.adopt(extractedFile);           // moves it into the folder and publishes it as url()
//   store.cleanup();                      // empties the whole folder; url() becomes nullopt
//
// Every store works in the same folder, so a clean-up of any store also removes the copies of the
// others (the window close relies on that with `shared()`). Nothing here fails: a file operation that
// does not succeed is skipped. GUI thread only.
//
// The folder lies in the user's private temporary folder and is itself made 0700 and checked to be
// a real folder of this user's; adopted copies are made 0600. Anything else at the folder's name (a
// link, say) is neither filled nor emptied: an adopted file then stays where it lies.

#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <optional>

namespace uvo {

class TempAudioStore : public QObject {
    Q_OBJECT
public:
    explicit TempAudioStore(QObject* parent = nullptr);

    // One store for the whole process, made on first use.
    static TempAudioStore& shared();

    std::optional<QUrl> url() const { return m_url; }
    QString tempDirectory() const { return m_tempDirectory; }
    const QSet<QString>& trackedFiles() const { return m_trackedFiles; }

    void createDirectoryIfNeeded();
    // Takes a playback file the program made itself (it may be moved or deleted).
    void adopt(const QUrl& file);
    void cleanup();

signals:
    void urlChanged();

private:
    void setUrl(std::optional<QUrl> url);

    std::optional<QUrl> m_url;
    const QString m_tempDirectory;
    QSet<QString> m_trackedFiles;  // local paths
};

}  // namespace uvo

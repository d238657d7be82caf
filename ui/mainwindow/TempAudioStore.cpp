#include "ui/mainwindow/TempAudioStore.h"

#include "core/Folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

namespace uvo {

namespace {
QString folderPath() { return QDir(temporaryFolder()).filePath(QStringLiteral("QovantaTemp")); }

void removeQuietly(const QString& path)
{
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}
}  // namespace

TempAudioStore::TempAudioStore(QObject* parent) : QObject(parent), m_tempDirectory(folderPath())
{
    createDirectoryIfNeeded();
}

TempAudioStore& TempAudioStore::shared()
{
    static TempAudioStore* store = new TempAudioStore;  // lives until the process ends
    return *store;
}

void TempAudioStore::createDirectoryIfNeeded() { ensurePrivateFolder(m_tempDirectory); }

void TempAudioStore::adopt(const QUrl& file)
{
    // Only into a real folder of this user's that nobody else can enter: a link or a folder of
    // someone else's at the name never receives a recording.
    const bool folderPrivate = ensurePrivateFolder(m_tempDirectory);
    const QString source = file.toLocalFile();
    QString final = source;
    // A plain prefix test on purpose: whatever already lies at or below this path text is kept in place.
    if (folderPrivate && !source.startsWith(m_tempDirectory)) {
        const QString suffix = QFileInfo(source).suffix();
        const QString destination = QDir(m_tempDirectory)
                                        .filePath(QStringLiteral("qovanta-") +
                                                  QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                                                  QLatin1Char('.') +
                                                  (suffix.isEmpty() ? QStringLiteral("m4a") : suffix));
        if (QFile::rename(source, destination)) {
            final = destination;
        } else if (QFile::copy(source, destination)) {
            QFile::remove(source);
            final = destination;
        }
        // A copy takes its source's modes; the recording is for this user only.
        if (final == destination) QFile::setPermissions(final, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    setUrl(QUrl::fromLocalFile(final));
    m_trackedFiles.insert(final);
}

void TempAudioStore::cleanup()
{
    if (m_url) QFile::remove(m_url->toLocalFile());
    for (const QString& path : std::as_const(m_trackedFiles)) QFile::remove(path);
    const QDir folder(m_tempDirectory);
    // Never through a link: emptying its target would delete files that are not ours to delete.
    if (isPrivateFolder(m_tempDirectory)) {
        const QStringList entries =
            folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& name : entries) removeQuietly(folder.filePath(name));
    }
    setUrl(std::nullopt);
    m_trackedFiles.clear();
}

void TempAudioStore::setUrl(std::optional<QUrl> url)
{
    m_url = std::move(url);
    emit urlChanged();
}

}  // namespace uvo

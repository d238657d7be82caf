/*
 * Runs the Qt open and save dialogs and reduces each answer to URLs or nullopt. Both dialogs start
 * in startFolder(), and a confirmed choice goes through remember(), so the folder used in one
 * dialog is where the other opens next.
 */
#include "ui/mainwindow/FileDialogs.h"

#include "ui/mainwindow/MediaTypes.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace uvo {

std::optional<QList<QUrl>> QtFileDialogs::chooseMediaFiles(QWidget* parent)
{
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(mediaFileNameFilter());
    dialog.setDirectory(startFolder());
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QList<QUrl> urls = dialog.selectedUrls();
    // A cancelled dialog has already returned, so only a confirmed choice moves the remembered
    // folder.
    if (!urls.isEmpty()) remember(urls.first());
    return urls;
}

std::optional<QUrl> QtFileDialogs::chooseSaveDestination(QWidget* parent, const QString& proposedName,
                                                         const QStringList& mimeTypes, const QString& suffix)
{
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setMimeTypeFilters(mimeTypes);
    dialog.setDefaultSuffix(suffix);
    dialog.setDirectory(startFolder());
    dialog.selectFile(proposedName);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QList<QUrl> urls = dialog.selectedUrls();
    if (urls.isEmpty()) return std::nullopt;
    remember(urls.first());
    return urls.first();
}

QString QtFileDialogs::startFolder() const
{
    if (!m_lastFolder.isEmpty() && QFileInfo(m_lastFolder).isDir()) return m_lastFolder;
    return QDir::homePath();
}

void QtFileDialogs::remember(const QUrl& file)
{
    // A URL that is not local has no folder to reopen and leaves the earlier one in place;
    // /a/b/c.srt stores /a/b.
    if (file.isLocalFile()) m_lastFolder = QFileInfo(file.toLocalFile()).absolutePath();
}

}  // namespace uvo

#include "ui/mainwindow/FileDialogs.h"

#include "ui/mainwindow/MediaTypes.h"

#include <QFileDialog>

namespace uvo {

std::optional<QList<QUrl>> QtFileDialogs::chooseMediaFiles(QWidget* parent)
{
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(mediaFileNameFilter());
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.selectedUrls();
}

std::optional<QUrl> QtFileDialogs::chooseSaveDestination(QWidget* parent, const QString& proposedName,
                                                         const QStringList& mimeTypes, const QString& suffix)
{
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setMimeTypeFilters(mimeTypes);
    dialog.setDefaultSuffix(suffix);
    dialog.selectFile(proposedName);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QList<QUrl> urls = dialog.selectedUrls();
    if (urls.isEmpty()) return std::nullopt;
    return urls.first();
}

}  // namespace uvo

#pragma once
// The media files the program accepts, shared by the file chooser and the drop check.
//
//   if (isAcceptedMediaFile(path)) viewModel->setSelectedURL(QUrl::fromLocalFile(path));
//
// A file's type is decided by its name and, where the name is ambiguous or unknown, by its content
// (QMimeDatabase). Thread-safe: the drop check runs off the GUI thread.

#include <QString>
#include <QStringList>

namespace uvo {

// One accepted kind of media: its MIME type, and the further MIME types that count as that kind
// although the system's MIME database does not derive them from it.
struct AcceptedMediaType {
    QString mimeType;
    QStringList alsoConforming;
};

// The eight accepted kinds, in order: MPEG-4 movie, QuickTime movie, MPEG, protected MPEG-4 video,
// MP3, WAV, AIFF, FLAC. Built once.
const QList<AcceptedMediaType>& acceptedMediaTypes();

// Whether the file's type is (or derives from) one of the accepted kinds. A folder never is.
bool isAcceptedMediaFile(const QString& path);

// A file-dialog filter with the name patterns of every accepted kind.
QString mediaFileNameFilter();

}  // namespace uvo

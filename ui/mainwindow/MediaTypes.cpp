/*
 * Keeps one table of accepted MIME types and derives two answers from it: whether a file on disk
 * matches, and which name patterns a file dialog offers. Both walk acceptedMediaTypes(), so a kind
 * added there reaches the check and the filter together.
 */
#include "ui/mainwindow/MediaTypes.h"

#include <QFileInfo>
#include <QMimeDatabase>

namespace uvo {

const QList<AcceptedMediaType>& acceptedMediaTypes()
{
    // MPEG-4 audio (.m4a) counts as an MPEG-4 movie, and AIFF-C as AIFF, as in the media type
    // hierarchy the accepted list was drawn up from; the freedesktop database keeps them apart.
    static const QList<AcceptedMediaType> types{
        {QStringLiteral("video/mp4"), {QStringLiteral("audio/mp4")}},
        {QStringLiteral("video/quicktime"), {}},
        {QStringLiteral("video/mpeg"), {}},
        {QStringLiteral("video/x-m4v"), {}},
        {QStringLiteral("audio/mpeg"), {}},
        {QStringLiteral("audio/vnd.wave"), {}},
        {QStringLiteral("audio/x-aiff"), {QStringLiteral("audio/x-aifc")}},
        {QStringLiteral("audio/flac"), {}},
    };
    return types;
}

bool isAcceptedMediaFile(const QString& path)
{
    const QFileInfo info(path);
    // False for a missing path as well as for a folder, so neither reaches type detection.
    if (!info.isFile()) return false;
    const QMimeType type = QMimeDatabase().mimeTypeForFile(info);
    if (!type.isValid()) return false;
    for (const AcceptedMediaType& accepted : acceptedMediaTypes()) {
        // inherits() also holds for the type itself.
        if (type.inherits(accepted.mimeType)) return true;
        for (const QString& other : accepted.alsoConforming)
            if (type.inherits(other)) return true;
    }
    return false;
}

QString mediaFileNameFilter()
{
    static const QString filter = [] {
        QMimeDatabase db;
        QStringList patterns;
        auto add = [&](const QString& name) {
            // A name unknown to the database yields no patterns and adds nothing; a pattern shared
            // by two types is listed once.
            for (const QString& glob : db.mimeTypeForName(name).globPatterns())
                if (!patterns.contains(glob)) patterns << glob;
        };
        for (const AcceptedMediaType& accepted : acceptedMediaTypes()) {
            add(accepted.mimeType);
            for (const QString& other : accepted.alsoConforming) add(other);
        }
        return patterns.join(QLatin1Char(' '));
    }();
    return filter;
}

}  // namespace uvo

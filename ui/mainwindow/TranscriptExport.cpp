/*
 * Turns an export kind into its file details and text: the view model makes the text, the kind's
 * extension completes the proposed name, and a coroutine encodes the text and hands the write to a
 * worker thread.
 */
#include "ui/mainwindow/TranscriptExport.h"

#include "core/TranscriptionViewModel.h"
#include "core/services/JsonFile.h"

#include <QCoroFuture>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QtConcurrent>

namespace uvo {

ExportKind exportKind(ExportType type)
{
    const QString plainText = QStringLiteral("text/plain");
    switch (type) {
    case ExportType::srt: {
        // The match goes by extension alone, so no file "x.srt" has to exist. A system without a
        // subrip type answers with the default type, and plain text is used instead.
        const QMimeType subrip = QMimeDatabase().mimeTypeForFile(QStringLiteral("x.srt"), QMimeDatabase::MatchExtension);
        const QString srtType = subrip.isValid() && !subrip.isDefault() ? subrip.name() : plainText;
        return {QStringLiteral("srt"), {srtType, plainText}};
    }
    case ExportType::txt:
        return {QStringLiteral("txt"), {plainText}};
    case ExportType::csv:
        return {QStringLiteral("csv"), {QStringLiteral("text/csv"), plainText}};
    }
    return {};
}

QString proposedExportName(const QUrl& source, ExportType type)
{
    const QString name = QFileInfo(source.path()).fileName();
    // Only the last extension goes; a leading dot is part of the name, not an extension.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // "a.b.mp4" gives "a.b"; ".hidden" (dot at 0) and "clip" (no dot, -1) stay whole.
    const QString stem = dot > 0 ? name.left(dot) : name;
    return stem + QLatin1Char('.') + exportKind(type).extension;
}

QString exportText(const TranscriptionViewModel& vm, ExportType type)
{
    switch (type) {
    case ExportType::srt: return vm.makeSRT();
    case ExportType::txt: return vm.makePlainText();
    case ExportType::csv: return vm.makeCSV();
    }
    return {};
}

QCoro::Task<Result<void>> writeExportFile(QString path, QString text)
{
    // The encoding happens here, before the worker starts; the worker gets its own copies of the
    // path and bytes.
    QFuture<Result<void>> write = QtConcurrent::run(jsonfile::writeAtomically, path, text.toUtf8());
    co_return co_await write;
}

}  // namespace uvo

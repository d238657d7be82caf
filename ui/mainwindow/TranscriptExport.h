#pragma once
// The pieces of the transcript export: which kinds exist, the name proposed for a source file,
// the text of each kind and the atomic UTF-8 write.
//
//   proposedExportName(QUrl::fromLocalFile("/x/interview.final.mp4"), ExportType::srt)  // "interview.final.srt"
//   auto written = co_await writeExportFile(path, vm.makeSRT());   // the write runs off the GUI thread
//
// Everything but writeExportFile's worker runs on the GUI thread.

#include "base/Error.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace uvo {

class TranscriptionViewModel;

enum class ExportType { srt, txt, csv };

struct ExportKind {
    QString extension;
    QStringList mimeTypes;  // offered in this order
};
ExportKind exportKind(ExportType type);

// The source's file name without its last extension, then "." and the kind's extension.
QString proposedExportName(const QUrl& source, ExportType type);

// The whole export text of the current rows.
QString exportText(const TranscriptionViewModel& vm, ExportType type);

// Writes `text` as UTF-8 without a byte-order mark; the destination changes only by a complete write.
QCoro::Task<Result<void>> writeExportFile(QString path, QString text);

}  // namespace uvo

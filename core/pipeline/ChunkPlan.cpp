/*
 * Plans the overlapping export ranges of a run and names, recognises and deletes its chunk files.
 * chunkRanges takes the nominal starts from chunkStarts, asks exportEnd for each end and rounds
 * both to media time. None of these applies the chunk limit, so a caller has to ask
 * exceedsChunkLimit before planning.
 */
#include "core/pipeline/ChunkPlan.h"

#include "core/Folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

namespace uvo::pipeline {

std::vector<double> chunkStarts(double duration, double chunkLength)
{
    std::vector<double> starts;
    // Negated comparisons, because every comparison with not-a-number is false and such a duration
    // must return here too.
    if (!(duration > 0.0) || !(chunkLength > 0.0)) return starts;
    double t = 0.0;
    do {
        starts.push_back(t);
        t += chunkLength;
    } while (t < duration);
    return starts;
}

bool exceedsChunkLimit(double duration, double chunkLength)
{
    // Compared as doubles, so a huge or infinite quotient is never converted to an integer.
    // Exactly 1,000,000 chunks still pass.
    return chunkLength > 0.0 && duration / chunkLength > kMaxChunkCount;
}

Error chunkLimitExceeded()
{
    // Code 2, next to viewModelGone's 1 under the same "pipeline" name.
    return Error::make(QStringLiteral("pipeline"), 2,
                       QCoreApplication::translate("TranscriptionViewModel", "音声の長さが扱える範囲を超えています"));
}

double exportEnd(const std::vector<double>& starts, size_t index, double chunkLength, double duration)
{
    double e = starts[index] + chunkLength;
    // With a duration of 2430 and a length of 1200, index 1 gives 2400 + 60 = 2460, which the next
    // line cuts to 2430.
    if (index + 1 < starts.size()) e += kChunkOverlapSeconds;
    if (duration < e) e = duration;
    return e;
}

std::vector<ChunkRange> chunkRanges(double duration, double chunkLength)
{
    const std::vector<double> starts = chunkStarts(duration, chunkLength);
    std::vector<ChunkRange> ranges;
    ranges.reserve(starts.size());
    for (size_t i = 0; i < starts.size(); ++i) {
        ChunkRange r{starts[i], MediaTime::fromSeconds(starts[i]),
                     MediaTime::fromSeconds(exportEnd(starts, i, chunkLength, duration))};
        // Only the last chunk can be this short: every other one runs a whole chunk length.
        if (r.to.value > r.from.value) ranges.push_back(r);
    }
    return ranges;
}

QString chunkFilePath(size_t index)
{
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return QDir(temporaryFolder()).filePath(QStringLiteral("chunk_%1_%2.m4a").arg(index).arg(uuid));
}

bool isChunkFileName(const QString& fileName)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^chunk_(0|[1-9][0-9]*)_[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.m4a$"));
    return pattern.match(fileName).hasMatch();
}

int removeLeftoverChunkFiles(const QString& folder)
{
    const QDir dir(folder.isEmpty() ? temporaryFolder() : folder);
    int removed = 0;
    // Links are not followed and folders are left alone: only the files a run wrote itself.
    for (const QFileInfo& info : dir.entryInfoList({QStringLiteral("chunk_*.m4a")}, QDir::Files | QDir::Hidden | QDir::System)) {
        // The wildcard above is only a rough filter. isFile is also true for a link to a file, so
        // links need their own test.
        if (!isChunkFileName(info.fileName()) || info.isSymLink() || !info.isFile()) continue;
        if (QFile::remove(info.filePath())) ++removed;
    }
    return removed;
}

}  // namespace uvo::pipeline

#include "core/pipeline/ChunkPlan.h"

#include "core/Folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QUuid>

namespace uvo::pipeline {

std::vector<double> chunkStarts(double duration, double chunkLength)
{
    std::vector<double> starts;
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
    return chunkLength > 0.0 && duration / chunkLength > kMaxChunkCount;
}

Error chunkLimitExceeded()
{
    return Error::make(QStringLiteral("pipeline"), 2,
                       QCoreApplication::translate("TranscriptionViewModel", "音声の長さが扱える範囲を超えています"));
}

double exportEnd(const std::vector<double>& starts, size_t index, double chunkLength, double duration)
{
    double e = starts[index] + chunkLength;
    if (index + 1 < starts.size()) e += kChunkOverlapSeconds;
    if (duration < e) e = duration;
    return e;
}

QString chunkFilePath(size_t index)
{
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return QDir(temporaryFolder()).filePath(QStringLiteral("chunk_%1_%2.m4a").arg(index).arg(uuid));
}

}  // namespace uvo::pipeline

/*
 * Derives the model paths from the application support and documents folders and checks that the
 * models are there. The entry paths are built on the folder functions, so a changed folder moves
 * everything below it.
 */
#include "core/pipeline/ModelLocations.h"

#include "core/Folders.h"

#include <QDir>
#include <QFileInfo>

namespace uvo::models {

QString diarizationModelFolder()
{
    return QDir(applicationSupportFolder()).filePath(QStringLiteral("OnDeviceDiarizer/Models/speaker-diarization"));
}

QString segmentationModelPath() { return QDir(diarizationModelFolder()).filePath(kSegmentationEntry); }
QString embeddingModelPath() { return QDir(diarizationModelFolder()).filePath(kEmbeddingEntry); }

QString speechRepositoryFolder()
{
    return QDir(documentsFolder()).filePath(QStringLiteral("huggingface/models/ggerganov/whisper.cpp"));
}

QString speechModelFolder(const QString& variant)
{
    return QDir(speechRepositoryFolder()).filePath(QStringLiteral("openai_whisper-") + variant);
}

bool modelsPresent()
{
    // Tests existence only, so an empty folder counts as present. The speech folder is that of the
    // default variant.
    return QFileInfo::exists(segmentationModelPath()) && QFileInfo::exists(embeddingModelPath()) &&
           QFileInfo::exists(speechModelFolder());
}

}  // namespace uvo::models

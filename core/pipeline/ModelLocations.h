#pragma once
// Where the two engines keep their models. The presence check at start-up, the engines' loading and
// the re-download all use these paths, so they agree by construction.
//
// Diarization: <Application Support>/OnDeviceDiarizer/Models/speaker-diarization/ holding the entries
//   "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc" (each a folder with our ONNX file).
// Speech: <Documents>/huggingface/models/ggerganov/whisper.cpp/openai_whisper-<variant>/ holding the
//   ggml model file.

#include <QString>

namespace uvo::models {

inline const QString kSpeechVariant = QStringLiteral("large-v3-v20240930_626MB");
inline const QString kSegmentationEntry = QStringLiteral("pyannote_segmentation.mlmodelc");
inline const QString kEmbeddingEntry = QStringLiteral("wespeaker_v2.mlmodelc");

QString diarizationModelFolder();
QString segmentationModelPath();  // the "pyannote_segmentation.mlmodelc" entry
QString embeddingModelPath();     // the "wespeaker_v2.mlmodelc" entry

QString speechRepositoryFolder();
QString speechModelFolder(const QString& variant = kSpeechVariant);

// Both diarization entries and the speech variant folder exist (the embedding entry is looked for
// only when the segmentation entry exists).
bool modelsPresent();

}  // namespace uvo::models

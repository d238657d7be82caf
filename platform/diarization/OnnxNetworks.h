#pragma once
// The segmentation and embedding networks as ONNX models run by our own runtime.
//
//   auto seg = OnnxSegmentationNetwork::load(segmentationEntryPath);
//   auto emb = OnnxEmbeddingNetwork::load(embeddingEntryPath);
//
// `threads` is the number of threads one call may use (0: all cores).
// A path may name a model entry folder (holding model.onnx) or the file itself. Loading checks that
// the graph has the inputs and outputs of its kind (segmentation: x [N,1,T] -> [N,frames,7];
// embedding: feats [B,T,80] -> [B,256]), so a wrong or damaged file is refused up front. A
// segmentation export without dynamic batch or time axes is accepted: it is called with groups of
// its batch size and must be given windows of its length.
// Thread-safe after loading.

#include "platform/diarization/DiarizerEngine.h"
#include "platform/diarization/Networks.h"
#include "platform/onnx/Onnx.h"

#include <QString>

#include <memory>
#include <string>

namespace uvo::diarization {

// The model file of an entry folder, or `path` itself when it is a file.
QString modelFileOf(const QString& path);

// Loads the two ONNX models (entry folders or files) and times it. Each network call runs on one
// thread: the engine runs many calls side by side, which uses the cores far better than spreading
// one small call over them.
Result<DiarizerModels> loadDiarizerModels(const QString& segmentationPath, const QString& embeddingPath);

class OnnxSegmentationNetwork final : public SegmentationNetwork {
public:
    static Result<std::unique_ptr<OnnxSegmentationNetwork>> load(const QString& path, int threads = 1);
    Result<std::vector<float>> score(const float* windows, int count, int samplesPerWindow,
                                     int& frames) const override;

private:
    explicit OnnxSegmentationNetwork(onnx::Model model);
    onnx::Model m_model;
    std::string m_input;
    int64_t m_fixedBatch;    // the batch size an export without a dynamic batch axis takes, else -1
    int64_t m_fixedSamples;  // likewise the window length in samples
};

class OnnxEmbeddingNetwork final : public EmbeddingNetwork {
public:
    static Result<std::unique_ptr<OnnxEmbeddingNetwork>> load(const QString& path, int threads = 1);
    Result<std::vector<float>> embed(const float* feats, int frames) const override;

private:
    explicit OnnxEmbeddingNetwork(onnx::Model model);
    onnx::Model m_model;
    std::string m_input;
};

}  // namespace uvo::diarization

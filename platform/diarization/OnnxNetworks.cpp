/*
 * Wraps two ONNX models as the segmentation and embedding networks, refusing files that do not
 * fit. Loading goes from the file to a signature check on the declared shapes, then to a trial run
 * that covers what the declaration leaves open. Only a network that passed both is handed out.
 * Later calls build one input tensor per run, check the output's type and size again and copy the
 * floats out.
 */
#include "platform/diarization/OnnxNetworks.h"

#include "platform/diarization/EngineErrors.h"
#include "platform/diarization/Fbank.h"
#include "platform/diarization/Powerset.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace uvo::diarization {

namespace {

// What the first run at load time feeds each network: one second of silence.
constexpr int kProbeSamples = 16000;
// The number of whole feature frames in the one-second probe: (16000 - 400) / 160 + 1, with the
// division rounded down to 97, gives 98.
constexpr int kProbeFrames = 98;
// A fixed batch size beyond this is no export of the segmentation network (each call would hold
// that many windows).
constexpr int64_t kLargestFixedBatch = 64;

// A dimension the file fixes (an export without that dynamic axis), or -1 when it may vary.
int64_t fixedDim(const onnx::ValueInfo& v, std::size_t i)
{
    // A missing shape, an index past the rank and a dimension that is not positive all count as
    // free.
    return v.hasShape && i < v.shape.size() && v.shape[i] > 0 ? v.shape[i] : -1;
}

bool dimIs(const onnx::ValueInfo& v, std::size_t i, int64_t expected)
{
    // Indexes without a range check, so the caller must have compared the ranks first, as
    // checkSignature does.
    return !v.hasShape || v.shape[i] < 0 || v.shape[i] == expected;
}

// One float input and a first float output, each of the given rank with the given fixed dimensions
// (-1: any).
Result<void> checkSignature(const onnx::Model& model, const QString& path, const char* kind,
                            std::vector<int64_t> input, std::vector<int64_t> output)
{
    auto refuse = [&](const QString& why) {
        return engineError(EngineErrorCode::ModelRefused,
                           QStringLiteral("Processing failed: %1 is not a %2 model (%3)").arg(path, QLatin1String(kind), why));
    };
    if (model.inputs().size() != 1) return refuse(QStringLiteral("expected one input"));
    if (model.outputs().empty()) return refuse(QStringLiteral("no output"));
    const auto check = [&](const onnx::ValueInfo& v, const std::vector<int64_t>& dims, const char* what) -> Result<void> {
        if (v.type != onnx::ElementType::Float) return refuse(QStringLiteral("%1 is not float").arg(QLatin1String(what)));
        // A file may leave out a shape. That is accepted here, since the trial run in load
        // examines the actual output.
        if (!v.hasShape) return {};
        if (v.shape.size() != dims.size()) return refuse(QStringLiteral("%1 has rank %2").arg(QLatin1String(what)).arg(v.shape.size()));
        for (std::size_t i = 0; i < dims.size(); ++i)
            if (dims[i] >= 0 && !dimIs(v, i, dims[i]))
                return refuse(QStringLiteral("%1 dimension %2 is %3").arg(QLatin1String(what)).arg(i).arg(v.shape[i]));
        return {};
    };
    if (auto r = check(model.inputs()[0], input, "input"); !r) return r;
    return check(model.outputs()[0], output, "output");
}

Result<onnx::Model> loadModel(const QString& path, int threads)
{
    auto model = onnx::Model::load(modelFileOf(path));
    if (!model) return engineError(EngineErrorCode::ModelRefused, QStringLiteral("Processing failed: ") + model.error().description);
    // Set while this function still owns the model alone, before it is moved into a network that
    // several threads may call.
    model->setThreadCount(threads);
    return model;
}

}  // namespace

// Accepts either an entry folder or the model file itself. A path that does not exist is returned
// unchanged, so the error comes from loading it.
QString modelFileOf(const QString& path)
{
    return QFileInfo(path).isDir() ? QDir(path).filePath(QStringLiteral("model.onnx")) : path;
}

// The initialisers read m_model, not the parameter, which has been moved from by then; m_model
// must therefore stay declared before the members derived from it. Taking inputs()[0] relies on
// checkSignature having found exactly one input.
OnnxSegmentationNetwork::OnnxSegmentationNetwork(onnx::Model model)
    : m_model(std::move(model)), m_input(m_model.inputs()[0].name), m_fixedBatch(fixedDim(m_model.inputs()[0], 0)),
      m_fixedSamples(fixedDim(m_model.inputs()[0], 2))
{
}

Result<std::unique_ptr<OnnxSegmentationNetwork>> OnnxSegmentationNetwork::load(const QString& path, int threads)
{
    auto model = loadModel(path, threads);
    if (!model) return model.error();
    // The input is batch, one channel, samples; the output is batch, frames, powerset classes. A
    // -1 leaves that dimension open.
    if (auto ok = checkSignature(*model, path, "segmentation", {-1, 1, -1}, {-1, -1, kPowersetClasses}); !ok)
        return ok.error();
    std::unique_ptr<OnnxSegmentationNetwork> net(new OnnxSegmentationNetwork(std::move(*model)));
    if (net->m_fixedBatch > kLargestFixedBatch)
        return engineError(EngineErrorCode::ModelRefused,
                           QStringLiteral("Processing failed: %1 is not a segmentation model (batch of %2)")
                               .arg(path)
                               .arg(net->m_fixedBatch));
    // A first run proves the graph works and has the frame step the engine's timing relies on; it
    // also prepares the runtime before calls run side by side. An export without a dynamic time
    // axis is probed at the length it was written for.
    const int probeSamples = net->m_fixedSamples > 0 ? static_cast<int>(net->m_fixedSamples) : kProbeSamples;
    // Bounds the length taken from the file before a buffer of that size is allocated: four
    // windows, or 640000 samples.
    if (probeSamples > SegmentationFrames::kWindowSamples * 4)
        return engineError(EngineErrorCode::ModelRefused,
                           QStringLiteral("Processing failed: %1 is not a segmentation model (input of %2 samples)")
                               .arg(path)
                               .arg(probeSamples));
    const std::vector<float> silence(static_cast<std::size_t>(probeSamples), 0.0f);
    int frames = 0;
    auto probe = net->score(silence.data(), 1, probeSamples, frames);
    if (!probe) return probe.error();
    // The timing of speech is computed from frame numbers, so a network with another step would
    // load but give wrong times. For 16000 samples, (16000 - 991) / 270 rounds down to 55, and
    // adding 1 gives the 56 frames required.
    if (frames != SegmentationFrames::countFor(probeSamples))
        return engineError(EngineErrorCode::ModelRefused,
                           QStringLiteral("Processing failed: %1 is not a segmentation model (%2 frames for %3 samples)")
                               .arg(path)
                               .arg(frames)
                               .arg(probeSamples));
    return net;
}

// Runs the windows in one batch or in groups and joins the scores in window order. With a count of
// zero nothing runs, the result is empty and frames is left as it was.
Result<std::vector<float>> OnnxSegmentationNetwork::score(const float* windows, int count, int samplesPerWindow,
                                                          int& frames) const
{
    if (m_fixedSamples > 0 && samplesPerWindow != m_fixedSamples)
        return engineError(EngineErrorCode::NetworkFailed,
                           QStringLiteral("Processing failed: the segmentation model takes windows of %1 samples only, not %2")
                               .arg(m_fixedSamples)
                               .arg(samplesPerWindow));
    // An export with a fixed batch size gets the windows in groups of that size, the last group
    // filled up with silence whose scores are dropped.
    const int group = m_fixedBatch > 0 ? static_cast<int>(m_fixedBatch) : count;
    const std::size_t window = static_cast<std::size_t>(samplesPerWindow);
    std::vector<float> scores;
    // With a fixed batch of 32 and 70 windows, the runs use 32, 32 and 6 windows, and the last one
    // is padded with 26 silent ones. With a free batch size the loop runs once.
    for (int first = 0; first < count; first += group) {
        const int used = std::min(group, count - first);
        std::vector<float> padded;
        const float* in = windows + static_cast<std::size_t>(first) * window;
        if (used < group) {
            padded.assign(static_cast<std::size_t>(group) * window, 0.0f);
            std::copy_n(in, static_cast<std::size_t>(used) * window, padded.begin());
            in = padded.data();
        }
        auto out = m_model.run({{m_input, onnx::Tensor::fromFloats({group, 1, samplesPerWindow}, {in, static_cast<std::size_t>(group) * window})}});
        if (!out)
            return engineError(EngineErrorCode::NetworkFailed, QStringLiteral("Processing failed: ") + out.error().description);
        const onnx::Tensor& y = out->front();
        // The frame count must also equal that of the earlier groups, because the caller reads the
        // joined scores as one block with a single value of frames.
        if (y.type() != onnx::ElementType::Float || y.rank() != 3 || y.dim(0) != group || y.dim(2) != kPowersetClasses ||
            y.dim(1) <= 0 || (first > 0 && y.dim(1) != frames))
            return engineError(EngineErrorCode::NetworkFailed,
                               QStringLiteral("Processing failed: the segmentation model gave an output of unexpected shape"));
        frames = static_cast<int>(y.dim(1));
        // Padding sits at the end of the batch, so keeping the leading part drops exactly its
        // scores. For 6 used windows of 589 frames and 7 classes, 24738 values are kept.
        const std::size_t kept = static_cast<std::size_t>(used) * static_cast<std::size_t>(frames) * kPowersetClasses;
        scores.insert(scores.end(), y.floats().begin(), y.floats().begin() + static_cast<std::ptrdiff_t>(kept));
    }
    return scores;
}

OnnxEmbeddingNetwork::OnnxEmbeddingNetwork(onnx::Model model)
    : m_model(std::move(model)), m_input(m_model.inputs()[0].name)
{
}

Result<std::unique_ptr<OnnxEmbeddingNetwork>> OnnxEmbeddingNetwork::load(const QString& path, int threads)
{
    auto model = loadModel(path, threads);
    if (!model) return model.error();
    // The feature and vector sizes are fixed to what Fbank produces and the engine expects; batch
    // and frame count stay open.
    if (auto ok = checkSignature(*model, path, "speaker embedding", {-1, -1, FbankSettings::kBins}, {-1, kEmbeddingSize});
        !ok)
        return ok.error();
    std::unique_ptr<OnnxEmbeddingNetwork> net(new OnnxEmbeddingNetwork(std::move(*model)));
    const std::vector<float> second(static_cast<std::size_t>(kProbeFrames) * FbankSettings::kBins, 0.0f);
    // The zeros stand in for feature values. An error from embed is reported as a refused model
    // here, since a failure at load time speaks against the file and not against a call.
    if (auto probe = net->embed(second.data(), kProbeFrames); !probe)
        return engineError(EngineErrorCode::ModelRefused, QStringLiteral("Processing failed: %1 is not a speaker embedding model (%2)")
                                                              .arg(path, probe.error().description));
    return net;
}

// Runs a single segment as a batch of one. The feats array must hold frames × 80 values, which is
// not checked.
Result<std::vector<float>> OnnxEmbeddingNetwork::embed(const float* feats, int frames) const
{
    const std::size_t n = static_cast<std::size_t>(frames) * FbankSettings::kBins;
    auto out = m_model.run({{m_input, onnx::Tensor::fromFloats({1, frames, FbankSettings::kBins}, {feats, n})}});
    // The runtime's own description is kept: the engine decides what its callers see.
    if (!out) return out.error();
    const onnx::Tensor& e = out->front();
    // Compares the number of elements, not the rank, so a vector of 256 passes with or without a
    // leading batch dimension of 1.
    if (e.type() != onnx::ElementType::Float || e.elementCount() != kEmbeddingSize)
        return engineError(EngineErrorCode::NetworkFailed, QStringLiteral("the embedding model gave an output of unexpected shape"));
    std::vector<float> v(e.floats().begin(), e.floats().end());
    // A NaN compares false with everything and spreads through sums, so it is stopped here before
    // it can enter a comparison of voices.
    for (float x : v)
        if (!std::isfinite(x)) return engineError(EngineErrorCode::NetworkFailed, QStringLiteral("the embedding model gave values that are not numbers"));
    return v;
}

// Loads one model after the other and stops at the first failure, so the embedding file is not
// opened when the segmentation model is refused. The measured time covers both loads with their
// trial runs, converted from nanoseconds to seconds.
Result<DiarizerModels> loadDiarizerModels(const QString& segmentationPath, const QString& embeddingPath)
{
    QElapsedTimer timer;
    timer.start();
    auto segmentation = OnnxSegmentationNetwork::load(segmentationPath);
    if (!segmentation) return segmentation.error();
    auto embedding = OnnxEmbeddingNetwork::load(embeddingPath);
    if (!embedding) return embedding.error();
    DiarizerModels models;
    models.segmentation = std::move(*segmentation);
    models.embedding = std::move(*embedding);
    models.preparationSeconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    return models;
}

}  // namespace uvo::diarization

#include "platform/diarization/OnnxNetworks.h"

#include "platform/diarization/EngineErrors.h"
#include "platform/diarization/Fbank.h"
#include "platform/diarization/Powerset.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cmath>

namespace uvo::diarization {

namespace {

// What the first run at load time feeds each network: one second of silence.
constexpr int kProbeSamples = 16000;
constexpr int kProbeFrames = 98;

bool dimIs(const onnx::ValueInfo& v, std::size_t i, int64_t expected)
{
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
    model->setThreadCount(threads);
    return model;
}

}  // namespace

QString modelFileOf(const QString& path)
{
    return QFileInfo(path).isDir() ? QDir(path).filePath(QStringLiteral("model.onnx")) : path;
}

OnnxSegmentationNetwork::OnnxSegmentationNetwork(onnx::Model model)
    : m_model(std::move(model)), m_input(m_model.inputs()[0].name)
{
}

Result<std::unique_ptr<OnnxSegmentationNetwork>> OnnxSegmentationNetwork::load(const QString& path, int threads)
{
    auto model = loadModel(path, threads);
    if (!model) return model.error();
    if (auto ok = checkSignature(*model, path, "segmentation", {-1, 1, -1}, {-1, -1, kPowersetClasses}); !ok)
        return ok.error();
    std::unique_ptr<OnnxSegmentationNetwork> net(new OnnxSegmentationNetwork(std::move(*model)));
    // A first run proves the graph works and has the frame step the engine's timing relies on; it
    // also prepares the runtime before calls run side by side.
    const std::vector<float> second(kProbeSamples, 0.0f);
    int frames = 0;
    auto probe = net->score(second.data(), 1, kProbeSamples, frames);
    if (!probe) return probe.error();
    if (frames != SegmentationFrames::countFor(kProbeSamples))
        return engineError(EngineErrorCode::ModelRefused,
                           QStringLiteral("Processing failed: %1 is not a segmentation model (%2 frames for one second)")
                               .arg(path)
                               .arg(frames));
    return net;
}

Result<std::vector<float>> OnnxSegmentationNetwork::score(const float* windows, int count, int samplesPerWindow,
                                                          int& frames) const
{
    const std::size_t n = static_cast<std::size_t>(count) * static_cast<std::size_t>(samplesPerWindow);
    auto out = m_model.run({{m_input, onnx::Tensor::fromFloats({count, 1, samplesPerWindow}, {windows, n})}});
    if (!out) return engineError(EngineErrorCode::NetworkFailed, QStringLiteral("Processing failed: ") + out.error().description);
    const onnx::Tensor& y = out->front();
    if (y.type() != onnx::ElementType::Float || y.rank() != 3 || y.dim(0) != count || y.dim(2) != kPowersetClasses ||
        y.dim(1) <= 0)
        return engineError(EngineErrorCode::NetworkFailed,
                           QStringLiteral("Processing failed: the segmentation model gave an output of unexpected shape"));
    frames = static_cast<int>(y.dim(1));
    return std::vector<float>(y.floats().begin(), y.floats().end());
}

OnnxEmbeddingNetwork::OnnxEmbeddingNetwork(onnx::Model model)
    : m_model(std::move(model)), m_input(m_model.inputs()[0].name)
{
}

Result<std::unique_ptr<OnnxEmbeddingNetwork>> OnnxEmbeddingNetwork::load(const QString& path, int threads)
{
    auto model = loadModel(path, threads);
    if (!model) return model.error();
    if (auto ok = checkSignature(*model, path, "speaker embedding", {-1, -1, FbankSettings::kBins}, {-1, kEmbeddingSize});
        !ok)
        return ok.error();
    std::unique_ptr<OnnxEmbeddingNetwork> net(new OnnxEmbeddingNetwork(std::move(*model)));
    const std::vector<float> second(static_cast<std::size_t>(kProbeFrames) * FbankSettings::kBins, 0.0f);
    if (auto probe = net->embed(second.data(), kProbeFrames); !probe)
        return engineError(EngineErrorCode::ModelRefused, QStringLiteral("Processing failed: %1 is not a speaker embedding model (%2)")
                                                              .arg(path, probe.error().description));
    return net;
}

Result<std::vector<float>> OnnxEmbeddingNetwork::embed(const float* feats, int frames) const
{
    const std::size_t n = static_cast<std::size_t>(frames) * FbankSettings::kBins;
    auto out = m_model.run({{m_input, onnx::Tensor::fromFloats({1, frames, FbankSettings::kBins}, {feats, n})}});
    // The runtime's own description is kept: the engine decides what its callers see.
    if (!out) return out.error();
    const onnx::Tensor& e = out->front();
    if (e.type() != onnx::ElementType::Float || e.elementCount() != kEmbeddingSize)
        return engineError(EngineErrorCode::NetworkFailed, QStringLiteral("the embedding model gave an output of unexpected shape"));
    std::vector<float> v(e.floats().begin(), e.floats().end());
    for (float x : v)
        if (!std::isfinite(x)) return engineError(EngineErrorCode::NetworkFailed, QStringLiteral("the embedding model gave values that are not numbers"));
    return v;
}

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

// The two networks as PyTorch's own ONNX exporter writes them (exported/export_models.py, random
// weights, small widths and one wider embedding network, opsets 11, 14 and 17, with and without
// constant folding): our runtime must run every export and agree with PyTorch's outputs, and the
// model check of a download must accept each of them while still refusing a model with an
// operator we lack.
#include "platform/diarization/Fbank.h"
#include "platform/diarization/OnDeviceDiarizationService.h"
#include "platform/diarization/OnnxNetworks.h"
#include "tests/platform/diarization/FakeNetworks.h"
#include "tests/platform/diarization/LoopbackServer.h"

#include "core/pipeline/ModelLocations.h"
#include "platform/diarization/ModelFetch.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace uvo::diarization {
namespace {

// UVO_EXPORTED_MODELS in the environment points the tests at other exports, e.g. the full-size ones
// of `export_models.py --real-size`.
const QString kExported = qEnvironmentVariable("UVO_EXPORTED_MODELS", QStringLiteral(UVO_EXPORTED_MODELS));
// The start of the runtime's message, matched word for word with the operator's name appended, so
// a change to that wording has to be made here too.
const QString kUnsupportedOperator = QStringLiteral("ONNX モデルが未対応の演算子を使っています: ");

// The tolerances PyTorch's results are held to: float32 LSTMs and convolutions summed in another
// order differ by this much at most.
constexpr float kSegmentationTolerance = 5e-4f;
constexpr float kEmbeddingTolerance = 1e-3f;
// Below this margin between the two best classes the per-frame decision is a coin toss.
constexpr float kDecisiveMargin = 1e-3f;

// One manifest entry with its tensors loaded. The values lie flat in row order with the batch
// first, so the second item of a batch of two starts at half the vector's length.
struct Export {
    QString kind;  // "segmentation" or "embedding"
    QString model;
    int opset = 0;
    // Segmentation takes its samples from inputShape[2], its frames from outputShape[1] and its
    // classes from the last output dimension; embedding takes its frames from inputShape[1].
    std::vector<int64_t> inputShape, outputShape;
    std::vector<float> input, output;  // PyTorch's own output for the input
};

// A file that can't be opened reads as empty, so a missing fixture shows up later as a wrong count
// instead of an error here.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Whole floats only: 10 bytes give 2 values and the last 2 bytes are dropped. A missing file gives
// an empty vector.
std::vector<float> littleEndianFloats(const QString& path)
{
    const QByteArray bytes = readAll(path);
    std::vector<float> v(static_cast<std::size_t>(bytes.size()) / sizeof(float));
    // The conversion swaps bytes on a big-endian host and needs no alignment of the source, which
    // a cast of the byte pointer to float would.
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = qFromLittleEndian<float>(bytes.constData() + k * sizeof(float));
    return v;
}

// A value that isn't an array gives an empty shape.
std::vector<int64_t> shapeOf(const QJsonValue& v)
{
    std::vector<int64_t> s;
    for (const QJsonValue& d : v.toArray()) s.push_back(d.toInteger());
    return s;
}

// The number of elements in a tensor: {2, 3, 4} gives 24. An empty shape gives 1, so an entry
// lacking both its shape and its data still fails the size check, 0 against 1.
int64_t product(const std::vector<int64_t>& shape)
{
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    return n;
}

// Reads the manifest and all its tensors on the first call and keeps them for the whole run, so
// references into the list stay valid. An unreadable manifest gives an empty list, over which the
// looping tests would pass without checking a thing; the test of the fixtures' coverage is the one
// that fails then.
const std::vector<Export>& exports()
{
    static const std::vector<Export> all = [] {
        std::vector<Export> v;
        const QJsonArray manifest = QJsonDocument::fromJson(readAll(kExported + QStringLiteral("/manifest.json"))).array();
        for (const QJsonValue& entry : manifest) {
            const QJsonObject o = entry.toObject();
            Export e;
            e.kind = o[QStringLiteral("kind")].toString();
            e.model = kExported + QLatin1Char('/') + o[QStringLiteral("model")].toString();
            e.opset = o[QStringLiteral("opset")].toInt();
            e.inputShape = shapeOf(o[QStringLiteral("input_shape")]);
            e.outputShape = shapeOf(o[QStringLiteral("output_shape")]);
            e.input = littleEndianFloats(kExported + QLatin1Char('/') + o[QStringLiteral("input")].toString());
            e.output = littleEndianFloats(kExported + QLatin1Char('/') + o[QStringLiteral("output")].toString());
            v.push_back(std::move(e));
        }
        return v;
    }();
    return all;
}

// Takes the first match in manifest order. Several exports can share a kind and an opset, so the
// order of the manifest decides which variant the callers get.
const Export& exportOf(const QString& kind, int opset)
{
    for (const Export& e : exports())
        if (e.kind == kind && e.opset == opset) return e;
    ADD_FAILURE() << "no " << kind.toStdString() << " export at opset " << opset;
    // ADD_FAILURE only records the failure and there is no export to return a reference to, so the
    // whole test process ends here.
    std::abort();
}

TEST(ExportedModels, the_fixtures_cover_both_networks_at_three_opsets)
{
    for (const char* kind : {"segmentation", "embedding"}) {
        std::vector<int> opsets;
        for (const Export& e : exports()) {
            if (e.kind != QLatin1String(kind)) continue;
            opsets.push_back(e.opset);
            // Later tests index these vectors by offsets worked out from the shapes, so data and
            // shape have to agree.
            ASSERT_EQ(static_cast<int64_t>(e.input.size()), product(e.inputShape)) << e.model.toStdString();
            ASSERT_EQ(static_cast<int64_t>(e.output.size()), product(e.outputShape)) << e.model.toStdString();
        }
        std::sort(opsets.begin(), opsets.end());
        // unique drops only neighbouring duplicates, hence the sort before it: 11, 17, 11, 14
        // becomes 11, 11, 14, 17 and then 11, 14, 17.
        opsets.erase(std::unique(opsets.begin(), opsets.end()), opsets.end());
        EXPECT_EQ(opsets, (std::vector<int>{11, 14, 17})) << kind;
    }
}

TEST(ExportedModels, every_export_runs_and_matches_pytorch)
{
    for (const Export& e : exports()) {
        SCOPED_TRACE(e.model.toStdString());
        auto model = onnx::Model::load(e.model);
        ASSERT_TRUE(model) << model.error().description.toStdString();
        model->setThreadCount(2);
        // The input is bound under the name the graph itself gives, so the test doesn't depend on
        // how the exporter named it.
        auto out = model->run({{model->inputs()[0].name, onnx::Tensor::fromFloats(e.inputShape, e.input)}});
        ASSERT_TRUE(out) << out.error().description.toStdString();
        const onnx::Tensor& y = out->front();
        // Must stop the test on a mismatch: the loops below index our output by the length of
        // PyTorch's.
        ASSERT_EQ(y.shape(), e.outputShape);
        const auto got = y.floats();
        float worst = 0.0f;
        for (std::size_t k = 0; k < e.output.size(); ++k) worst = std::max(worst, std::abs(got[k] - e.output[k]));
        const bool segmentation = e.kind == QLatin1String("segmentation");
        EXPECT_LE(worst, segmentation ? kSegmentationTolerance : kEmbeddingTolerance);
        std::printf("%s: largest difference from PyTorch %.3g\n", QDir(e.model).dirName().toStdString().c_str(), worst);
        if (!segmentation) continue;
        // Same powerset class in every frame where PyTorch's choice is clear.
        const int classes = static_cast<int>(e.outputShape.back());
        int decisive = 0;
        // f is the offset of a frame's first score, not the frame's number: with 7 classes, f = 14
        // is frame 2, which is why the failure message divides by the class count.
        for (std::size_t f = 0; f < e.output.size(); f += static_cast<std::size_t>(classes)) {
            const float* want = e.output.data() + f;
            std::vector<int> order(static_cast<std::size_t>(classes));
            for (int c = 0; c < classes; ++c) order[static_cast<std::size_t>(c)] = c;
            // Sorts class indices by PyTorch's score, highest first, so order[0] is its choice and
            // order[1] the runner-up.
            std::sort(order.begin(), order.end(), [&](int a, int b) { return want[a] > want[b]; });
            // The margin is twice the segmentation tolerance. If the best score falls by 5e-4 and
            // the runner-up rises by 5e-4, the gap shrinks by 1e-3, so a wider gap can't change
            // its winner within the tolerance. Raising the tolerance means raising the margin with
            // it.
            if (want[order[0]] - want[order[1]] <= kDecisiveMargin) continue;
            ++decisive;
            const int best = static_cast<int>(std::max_element(got.data() + f, got.data() + f + classes) - (got.data() + f));
            EXPECT_EQ(best, order[0]) << "frame " << f / static_cast<std::size_t>(classes);
        }
        // Without this, a fixture whose frames are all too close to call would pass with no class
        // compared.
        EXPECT_GT(decisive, 0);
    }
}

// Loads each export through the network wrappers the engine uses, not the bare runtime, and checks
// that each wrapper refuses the other kind of model.
TEST(ExportedModels, the_model_check_accepts_every_export_and_the_networks_give_the_engine_its_shapes)
{
    for (const Export& e : exports()) {
        SCOPED_TRACE(e.model.toStdString());
        if (e.kind == QLatin1String("segmentation")) {
            auto net = OnnxSegmentationNetwork::load(e.model, 2);
            ASSERT_TRUE(net) << net.error().description.toStdString();
            // The second item of the fixture's batch alone gives PyTorch's scores for it.
            const std::size_t samples = static_cast<std::size_t>(e.inputShape[2]);
            int itemFrames = 0;
            // Skipping one window's samples lands on the second item, as the fixture is a batch of
            // two with a single channel. Starting at the first item would not show an error in the
            // offset.
            auto item = (*net)->score(e.input.data() + samples, 1, static_cast<int>(samples), itemFrames);
            ASSERT_TRUE(item) << item.error().description.toStdString();
            ASSERT_EQ(itemFrames, static_cast<int>(e.outputShape[1]));
            const std::size_t perItem = e.output.size() / 2;
            ASSERT_EQ(item->size(), perItem);
            for (std::size_t k = 0; k < perItem; ++k) EXPECT_NEAR((*item)[k], e.output[perItem + k], kSegmentationTolerance) << k;
            std::vector<float> window;
            // Ten seconds at 16 kHz are the 160000 samples of a full window. The weights are
            // random, so only the frame count is checked, not the scores.
            test::appendTone(window, 10.0, 600.0);
            int frames = 0;
            auto scores = (*net)->score(window.data(), 1, SegmentationFrames::kWindowSamples, frames);
            ASSERT_TRUE(scores) << scores.error().description.toStdString();
            EXPECT_EQ(frames, 589);
            EXPECT_FALSE(OnnxEmbeddingNetwork::load(e.model));
        } else {
            auto net = OnnxEmbeddingNetwork::load(e.model, 2);
            ASSERT_TRUE(net) << net.error().description.toStdString();
            // The engine feeds one item at a time: the second item of the fixture's batch alone.
            const int frames = static_cast<int>(e.inputShape[1]);
            // One item holds frames times kBins features, so this offset skips the first item; its
            // expected vector likewise starts kEmbeddingSize values into the output.
            auto v = (*net)->embed(e.input.data() + static_cast<std::size_t>(frames) * FbankSettings::kBins, frames);
            ASSERT_TRUE(v) << v.error().description.toStdString();
            ASSERT_EQ(v->size(), static_cast<std::size_t>(kEmbeddingSize));
            for (std::size_t k = 0; k < v->size(); ++k)
                EXPECT_NEAR((*v)[k], e.output[static_cast<std::size_t>(kEmbeddingSize) + k], kEmbeddingTolerance) << k;
            EXPECT_FALSE(OnnxSegmentationNetwork::load(e.model));
        }
    }
}

// Runs the same three windows through a fixed-shape export and a dynamic one. Equal scores show
// that splitting the batch keeps the windows' order and loses none.
TEST(ExportedModels, an_export_without_dynamic_axes_is_accepted_and_called_one_window_at_a_time)
{
    auto fixed = OnnxSegmentationNetwork::load(kExported + QStringLiteral("/segmentation-opset17-fixed.onnx"), 2);
    ASSERT_TRUE(fixed) << fixed.error().description.toStdString();
    auto dynamic = OnnxSegmentationNetwork::load(exportOf(QStringLiteral("segmentation"), 17).model, 2);
    ASSERT_TRUE(dynamic);
    std::vector<float> windows;
    // The three windows lie end to end in one buffer of 480000 samples, and their different
    // pitches make a swapped or repeated window visible.
    for (double pitch : {300.0, 1200.0, 3500.0}) test::appendTone(windows, 10.0, pitch);
    int fixedFrames = 0, dynamicFrames = 0;
    auto a = (*fixed)->score(windows.data(), 3, SegmentationFrames::kWindowSamples, fixedFrames);
    ASSERT_TRUE(a) << a.error().description.toStdString();
    auto b = (*dynamic)->score(windows.data(), 3, SegmentationFrames::kWindowSamples, dynamicFrames);
    ASSERT_TRUE(b);
    EXPECT_EQ(fixedFrames, 589);
    EXPECT_EQ(dynamicFrames, 589);
    ASSERT_EQ(a->size(), b->size());
    // ASSERT stops at the first difference, where EXPECT could print a line for each score of
    // three windows.
    for (std::size_t k = 0; k < a->size(); ++k) ASSERT_NEAR((*a)[k], (*b)[k], kSegmentationTolerance) << k;

    int frames = 0;
    // One second in place of ten. The buffer holds far more, so the length passed in is the sole
    // reason to refuse, and the message has to name the length the model wants.
    auto shorter = (*fixed)->score(windows.data(), 1, 16000, frames);
    ASSERT_FALSE(shorter);
    EXPECT_TRUE(shorter.error().description.contains(QStringLiteral("160000"))) << shorter.error().description.toStdString();
}

// Points the service at the loopback server and a folder of the test's own, so its downloads
// neither leave the machine nor touch installed models.
OnDeviceDiarizationOptions servedBy(const test::LoopbackServer& server, const QString& folder)
{
    OnDeviceDiarizationOptions o;
    o.modelFolder = folder;
    o.repository = server.base();
    o.threads = 2;
    return o;
}

// Goes the whole way from download through the check to diarized turns, once per opset with a
// fresh folder and server, so no model of an earlier round can be picked up.
TEST(ExportedModels, downloads_of_each_opset_pass_the_check_and_the_engine_runs_on_them)
{
    std::vector<float> audio;
    for (int i = 0; i < 4; ++i) {
        // Four rounds of 2 s of tone and 0.5 s of silence make 10 s, or 160000 samples, with the
        // pitch alternating between 350 and 2500 Hz.
        test::appendTone(audio, 2.0, i % 2 ? 2500.0 : 350.0);
        test::appendTone(audio, 0.5, 0.0);
    }
    for (int opset : {11, 14, 17}) {
        SCOPED_TRACE(opset);
        QTemporaryDir dir;
        test::LoopbackServer server;
        server.answer(QLatin1Char('/') + segmentationRemoteModel().remotePath, {200, readAll(exportOf(QStringLiteral("segmentation"), opset).model)});
        server.answer(QLatin1Char('/') + embeddingRemoteModel().remotePath, {200, readAll(exportOf(QStringLiteral("embedding"), opset).model)});
        // waitFor runs an event loop until the coroutine ends, and the server in this thread
        // answers from that same loop.
        auto service = QCoro::waitFor(OnDeviceDiarizationService::create({}, servedBy(server, dir.path())));
        ASSERT_TRUE(service) << service.error().description.toStdString();
        EXPECT_TRUE(QFile::exists(dir.filePath(models::kEmbeddingEntry + QStringLiteral("/model.onnx"))));
        auto turns = (*service)->diarizeSamples(audio);
        ASSERT_TRUE(turns) << turns.error().description.toStdString();
        EXPECT_FALSE(turns->empty()) << "the exports mark most frames as speech";
        // Random weights can't tell the speakers apart, so only what holds for any weights is
        // checked: turns inside the audio, with 1 ms of slack for rounding at the end, and
        // embeddings of full size.
        for (const SpeakerTurn& t : *turns) {
            EXPECT_GE(t.timeRange.start.seconds(), 0.0);
            EXPECT_LE(t.timeRange.end().seconds(), static_cast<double>(audio.size()) / 16000.0 + 1e-3);
            EXPECT_EQ(t.embedding.size(), static_cast<std::size_t>(kEmbeddingSize));
        }
    }
}

// The same export with every "Sqrt" renamed to an operator this runtime lacks: a string of the same
// length, so the file stays well-formed.
QByteArray withOperatorRenamed(const QByteArray& model, const QByteArray& from, const QByteArray& to)
{
    // The copy shares its bytes until replace changes them, so the caller's model stays as it was.
    // Each occurrence is replaced, also inside node names; as both words have 4 letters, the
    // length fields in the file still hold.
    QByteArray b = model;
    b.replace(from, to);
    return b;
}

TEST(ExportedModels, an_export_using_an_operator_we_lack_is_refused_with_its_name)
{
    const QByteArray changed = withOperatorRenamed(readAll(exportOf(QStringLiteral("embedding"), 17).model), "Sqrt", "Gelu");
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("embedding.onnx"));
    {
        // The inner scope closes the file, which flushes its last bytes before the model is loaded
        // from it.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(changed);
    }
    auto loaded = OnnxEmbeddingNetwork::load(file);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().description.contains(kUnsupportedOperator + QStringLiteral("Gelu")))
        << loaded.error().description.toStdString();

    // Offered as a download, it is refused and never placed where a model is looked for.
    test::LoopbackServer server;
    // The segmentation model is a good one, so the failure can come only from the embedding model.
    server.answer(QLatin1Char('/') + segmentationRemoteModel().remotePath, {200, readAll(exportOf(QStringLiteral("segmentation"), 17).model)});
    server.answer(QLatin1Char('/') + embeddingRemoteModel().remotePath, {200, changed});
    QTemporaryDir folder;
    auto service = QCoro::waitFor(OnDeviceDiarizationService::create({}, servedBy(server, folder.path())));
    ASSERT_FALSE(service);
    EXPECT_TRUE(service.error().description.contains(kUnsupportedOperator + QStringLiteral("Gelu")))
        << service.error().description.toStdString();
    // The model that passed stays installed although the service as a whole could not be created;
    // only the refused one is absent.
    EXPECT_TRUE(QFile::exists(folder.filePath(models::kSegmentationEntry)));
    EXPECT_FALSE(QFile::exists(folder.filePath(models::kEmbeddingEntry)));
}

}  // namespace
}  // namespace uvo::diarization

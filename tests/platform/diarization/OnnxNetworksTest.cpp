// The engine on ONNX models of the real networks (random weights, small widths): the PyTorch exports
// of exported/, and a hand-built pair whose graph an independent numpy evaluator checks.
#include "platform/diarization/OnnxNetworks.h"
#include "tests/platform/diarization/FakeNetworks.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace uvo::diarization {
namespace {

// The macros have to expand to string literals, because QStringLiteral builds its data at compile
// time. The .f32 reference files are read from kModels, while the two file helpers below point
// into kExported.
const QString kModels = QStringLiteral(UVO_DIARIZATION_TEST_MODELS);
const QString kExported = QStringLiteral(UVO_EXPORTED_MODELS);
QString segmentationFile() { return kExported + QStringLiteral("/segmentation-opset17.onnx"); }
QString embeddingFile() { return kExported + QStringLiteral("/embedding-opset17.onnx"); }

// Scores two windows in one call. Seven log probabilities per frame means that the exponentials of
// a frame's seven values have to add up to 1, which is checked whatever the random weights
// produce.
TEST(OnnxNetworks, segmentation_gives_589_frames_of_seven_log_probabilities_per_window)
{
    auto net = OnnxSegmentationNetwork::load(segmentationFile(), 4);
    ASSERT_TRUE(net) << net.error().description.toStdString();
    // score takes a bare pointer, so the buffer must hold both windows back to back. Each tone
    // fills one window of 10 s, which gives the two windows different content.
    std::vector<float> audio;
    test::appendTone(audio, 10.0, 400.0);
    test::appendTone(audio, 10.0, 3000.0);
    int frames = 0;
    auto scores = (*net)->score(audio.data(), 2, SegmentationFrames::kWindowSamples, frames);
    ASSERT_TRUE(scores) << scores.error().description.toStdString();
    EXPECT_EQ(frames, 589);
    // 2 windows of 589 frames with 7 classes make 8246 values, laid out window after window, frame
    // after frame. The size is asserted first because the loop below indexes without bounds
    // checks.
    ASSERT_EQ(scores->size(), 2u * 589u * 7u);
    // The stride of 97 samples 13 of the 1178 frames: 0 to 582 lie in the first window and 679 to
    // 1164 in the second, so both parts of the batch are looked at.
    for (std::size_t f = 0; f < 2 * 589; f += 97) {
        double sum = 0.0;
        for (int c = 0; c < 7; ++c) sum += std::exp((*scores)[f * 7 + static_cast<std::size_t>(c)]);
        EXPECT_NEAR(sum, 1.0, 1e-4) << f;
    }
}

TEST(OnnxNetworks, segmentation_frames_follow_the_step_and_receptive_field)
{
    auto net = OnnxSegmentationNetwork::load(segmentationFile(), 2);
    ASSERT_TRUE(net);
    // 1261 is 991 + 270. With those two numbers as field and step, a 10 s window gives 1 + (160000
    // - 991) / 270 = 589 in integer division, the count expected in the test above.
    for (int samples : {991, 1261, 32000, 48271}) {
        std::vector<float> audio;
        test::appendTone(audio, samples / 16000.0, 700.0);
        // appendTone takes seconds, and the division can make its sample count differ from the one
        // intended. The resize fixes the buffer at exactly the length that score is told to read.
        audio.resize(static_cast<std::size_t>(samples));
        int frames = 0;
        auto scores = (*net)->score(audio.data(), 1, samples, frames);
        ASSERT_TRUE(scores) << samples;
        EXPECT_EQ(frames, SegmentationFrames::countFor(samples)) << samples;
    }
}

TEST(OnnxNetworks, embedding_gives_256_finite_values_for_any_length)
{
    auto net = OnnxEmbeddingNetwork::load(embeddingFile(), 4);
    ASSERT_TRUE(net) << net.error().description.toStdString();
    FbankExtractor fbank;
    std::vector<float> audio;
    test::appendTone(audio, 3.0, 500.0);
    // Each round takes a longer prefix of the same 3 s tone, so only the number of frames changes
    // while the output has to stay at 256 values.
    for (std::size_t seconds : {1u, 2u, 3u}) {
        auto feats = fbank.compute(audio.data(), seconds * 16000);
        // The features are a flat array with 80 values per frame. The mean is taken off in place
        // before embedding, and the frame count passed on is the array size divided by 80.
        subtractTimeMean(feats, 80);
        auto v = (*net)->embed(feats.data(), static_cast<int>(feats.size() / 80));
        ASSERT_TRUE(v) << seconds;
        ASSERT_EQ(v->size(), 256u);
        for (float x : *v) EXPECT_TRUE(std::isfinite(x));
    }
}

// Reads raw 32-bit floats in the byte order of the machine. A file that can't be opened gives an
// empty vector, which the size assertions of the caller then report. Bytes beyond the last whole
// float are dropped by the integer division.
std::vector<float> floatsOf(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = f.readAll();
    std::vector<float> v(static_cast<std::size_t>(bytes.size()) / sizeof(float));
    std::memcpy(v.data(), bytes.constData(), v.size() * sizeof(float));
    return v;
}

TEST(OnnxNetworks, both_networks_match_an_independent_evaluation_of_their_graphs)
{
    const auto segIn = floatsOf(kModels + QStringLiteral("/segmentation.input.f32"));
    const auto segOut = floatsOf(kModels + QStringLiteral("/segmentation.output.f32"));
    // Stops here if the input is absent or of another length, since score is told below to read
    // 32000 samples from the pointer.
    ASSERT_EQ(segIn.size(), 32000u);
    auto seg = OnnxSegmentationNetwork::load(kModels + QStringLiteral("/segmentation.onnx"));
    ASSERT_TRUE(seg);
    int frames = 0;
    auto scores = (*seg)->score(segIn.data(), 1, 32000, frames);
    ASSERT_TRUE(scores);
    ASSERT_EQ(scores->size(), segOut.size());
    // Log probabilities are compared with a fixed tolerance. ASSERT ends the test at the first
    // difference, so one mismatch doesn't print a message for each remaining value.
    for (std::size_t i = 0; i < segOut.size(); ++i) ASSERT_NEAR((*scores)[i], segOut[i], 2e-3) << i;

    const auto embIn = floatsOf(kModels + QStringLiteral("/embedding.input.f32"));
    const auto embOut = floatsOf(kModels + QStringLiteral("/embedding.output.f32"));
    ASSERT_EQ(embIn.size(), 150u * 80u);
    auto emb = OnnxEmbeddingNetwork::load(kModels + QStringLiteral("/embedding.onnx"));
    ASSERT_TRUE(emb);
    auto v = (*emb)->embed(embIn.data(), 150);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), embOut.size());
    // The tolerance grows with the expected value, because embedding values are not bounded like
    // probabilities: 0.002 around 0, but 0.02 for an expected value of 9.
    for (std::size_t i = 0; i < embOut.size(); ++i) ASSERT_NEAR((*v)[i], embOut[i], 2e-3 * (1.0 + std::abs(embOut[i]))) << i;
}

TEST(OnnxNetworks, wrong_damaged_or_foreign_files_are_refused)
{
    QTemporaryDir dir;
    QFile whole(segmentationFile());
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    // Uses EXPECT because the ASSERT macros need a function returning void, and this lambda
    // returns the path. The QFile is closed when the lambda ends, so the content is on disk before
    // a loader opens it.
    const auto write = [&](const QString& name, const QByteArray& content) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return f.fileName();
    };
    const QString truncated = write(QStringLiteral("truncated.onnx"), bytes.left(bytes.size() / 2));
    const QString text = write(QStringLiteral("text.onnx"), QByteArray("<html>rate limited</html>"));
    const QString empty = write(QStringLiteral("empty.onnx"), QByteArray());

    // Both loaders have to report an error for each of the four paths. The last one is never
    // created, which covers a file that is absent rather than unreadable as a model.
    for (const QString& bad : {truncated, text, empty, dir.filePath(QStringLiteral("missing.onnx"))}) {
        EXPECT_FALSE(OnnxSegmentationNetwork::load(bad)) << bad.toStdString();
        EXPECT_FALSE(OnnxEmbeddingNetwork::load(bad)) << bad.toStdString();
    }
    // A well-formed model of the other kind parses, so it must be refused for what it is. The
    // message is checked in this direction only.
    auto swapped = OnnxEmbeddingNetwork::load(segmentationFile());
    ASSERT_FALSE(swapped);
    EXPECT_TRUE(swapped.error().description.contains(QStringLiteral("not a speaker embedding model")));
    EXPECT_FALSE(OnnxSegmentationNetwork::load(embeddingFile()));
}

TEST(OnnxNetworks, an_entry_folder_is_read_through_its_model_file)
{
    QTemporaryDir dir;
    // The entry is a directory despite its suffix. It must exist before the copy, since
    // QFile::copy doesn't create folders, and load gets the folder path, not the path of the file
    // inside.
    const QString entry = dir.filePath(QStringLiteral("pyannote_segmentation.mlmodelc"));
    ASSERT_TRUE(QDir().mkpath(entry));
    ASSERT_TRUE(QFile::copy(segmentationFile(), entry + QStringLiteral("/model.onnx")));
    EXPECT_TRUE(OnnxSegmentationNetwork::load(entry));
}

TEST(OnnxNetworks, the_engine_runs_end_to_end_on_the_models)
{
    auto models = loadDiarizerModels(segmentationFile(), embeddingFile());
    ASSERT_TRUE(models) << models.error().description.toStdString();
    EXPECT_GT(models->preparationSeconds, 0.0);
    DiarizerEngine engine(DiarizerConfig{}, 4);
    engine.initialize(*models);
    std::vector<float> audio;
    // Five rounds of 3 s make 15 s, more than one 10 s window, with 400 Hz in rounds 0, 2 and 4
    // and 3000 Hz in rounds 1 and 3.
    for (int i = 0; i < 5; ++i) {
        test::appendTone(audio, 2.5, i % 2 ? 3000.0 : 400.0);
        test::appendTone(audio, 0.5, 0.0);
    }
    auto segments = engine.performCompleteDiarization(audio);
    ASSERT_TRUE(segments) << segments.error().description.toStdString();
    const float total = static_cast<float>(audio.size()) / 16000.0f;
    // Random weights make the segments themselves unpredictable, so only rules that hold for any
    // result are checked: inside the audio, long enough, and ordered by start. Equal starts are
    // allowed.
    for (std::size_t i = 0; i < segments->size(); ++i) {
        const EngineSegment& s = (*segments)[i];
        EXPECT_GE(s.start, 0.0f);
        EXPECT_LE(s.end, total);
        EXPECT_GE(s.end - s.start, 1.0f - 1e-4f) << "no segment below the minimum speech";
        if (i > 0) {
            EXPECT_LE((*segments)[i - 1].start, s.start);
        }
    }
    // The first second alone is enough for a vector. first(16000) requires at least that many
    // samples, and the audio has about 240000.
    auto v = engine.voiceVector(std::span<const float>(audio).first(16000));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 256u);
}

}  // namespace
}  // namespace uvo::diarization

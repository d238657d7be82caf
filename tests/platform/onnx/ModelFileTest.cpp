// Model files are untrusted: malformed, truncated or hostile bytes give a clear error, never a
// crash; what this runtime lacks is named in the error.
#include "platform/onnx/ModelFile.h"
#include "tests/platform/onnx/NetworkModels.h"
#include "tests/support/TestEnvironment.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace uvo::onnx {
namespace {

using test::GraphWriter;
using test::Proto;

Result<Model> loadBytes(const std::string& bytes) { return Model::loadFromBytes(QByteArray::fromStdString(bytes)); }

// A graph around one initializer tensor, so that the tensor's own encoding is what is tested.
std::string modelWithInitializer(const Proto& tensor)
{
    // The tensor must be named t, because the Add node reads its second operand under that name.
    GraphWriter g;
    g.input("x", 1, {1});
    g.initializer(tensor);
    g.node("Add", {"x", "t"}, {"y"});
    g.output("y", 1, {});
    return g.model();
}

struct BadFile {
    const char* name;
    std::string bytes;
    int code;
    const char* mentions;  // part of the error description, or ""
};

// Each row breaks one thing in an otherwise plausible file and states the error code and a piece
// of the description it must produce. kMalformedModel stands for files that contradict themselves
// or the format, while the kUnsupported codes stand for things this runtime declines.
std::vector<BadFile> badFiles()
{
    std::vector<BadFile> rows;
    rows.push_back({"empty file", "", kMalformedModel, "no graph"});
    rows.push_back({"length past the end", std::string("\x3a\xff\xff\xff\xff\x0f", 6), kMalformedModel, "past the end"});
    // A varint carries 7 bits per byte, so a 64-bit value needs at most ten bytes. Every 0xff byte
    // has its continuation bit set, so the reader has to stop by count and not wait for a final
    // byte.
    rows.push_back({"varint of eleven bytes", std::string("\x08") + std::string(11, '\xff'), kMalformedModel, "varint"});
    rows.push_back({"group wire type", std::string("\x0b\x0c", 2), kMalformedModel, "wire type"});
    {
        Proto t;
        // The tensor message is written by field number: 1 holds the dimensions, 2 the element
        // type (1 is float) and 8 the name.
        t.packedI64(1, {-2}).i64(2, 1).bytes(8, "t");
        rows.push_back({"negative dimension", modelWithInitializer(t), kMalformedModel, "negative dimension"});
    }
    // Four floats need 16 bytes and three values supply 12.
    rows.push_back({"raw data shorter than the shape", modelWithInitializer(test::tensorProto("t", {4}, {1, 2, 3})), kMalformedModel,
                    "raw data"});
    // The same three values in the typed field, where the shortfall is counted in values and not
    // in bytes.
    rows.push_back({"typed data shorter than the shape", modelWithInitializer(test::tensorProto("t", {4}, {1, 2, 3}, true)),
                    kMalformedModel, "holds 3 values"});
    {
        Proto t;
        // The product is 2^80, which wraps to 0 in 64 bits and would pass for an empty tensor. The
        // size limit therefore has to hold while the dimensions are being multiplied.
        t.packedI64(1, {int64_t{1} << 40, int64_t{1} << 40}).i64(2, 1).bytes(8, "t");
        rows.push_back({"dimensions multiplying past any memory", modelWithInitializer(t), kUnsupportedFeature, "2^28"});
    }
    {
        Proto loc;
        loc.bytes(1, "location").bytes(2, "weights.bin");
        Proto t;
        // Field 13 carries the key and value naming the other file, and field 14 set to 1 marks
        // the data as external. The tensor has no values of its own.
        t.packedI64(1, {1}).i64(2, 1).bytes(8, "t").msg(13, loc).i64(14, 1);
        rows.push_back({"external data", modelWithInitializer(t), kUnsupportedFeature, "external"});
    }
    {
        Proto t;
        // Two bytes are the right amount for one float16 element, so the element type is the sole
        // reason to refuse.
        t.packedI64(1, {1}).i64(2, 10).bytes(8, "t").bytes(9, std::string(2, '\0'));
        rows.push_back({"float16 initializer", modelWithInitializer(t), kUnsupportedFeature, "float16"});
    }
    {
        GraphWriter g;
        g.input("x", 1, {1});
        // Relu depends on the output of the unknown node. The error must name FancyOp, not the
        // value a that is missing as a consequence.
        g.node("FancyOp", {"x"}, {"a"});
        g.node("Relu", {"a"}, {"y"});
        g.output("y", 1, {});
        rows.push_back({"unknown operator", g.model(), kUnsupportedOperator, "FancyOp"});
    }
    {
        GraphWriter g;
        g.input("x", 1, {1});
        // Relu itself is supported, so the domain has to take part in the operator lookup.
        g.node("Relu", {"x"}, {"y"}, {}, "com.example");
        g.output("y", 1, {});
        rows.push_back({"operator of another domain", g.model(), kUnsupportedOperator, "com.example.Relu"});
    }
    {
        GraphWriter g;
        g.input("x", 1, {1});
        g.node("Relu", {"nowhere"}, {"y"});
        g.output("y", 1, {});
        rows.push_back({"value used before it is defined", g.model(), kMalformedModel, "nowhere"});
    }
    {
        GraphWriter g;
        g.input("x", 1, {1});
        g.node("Relu", {"x"}, {"y"});
        g.node("Neg", {"x"}, {"y"});
        g.output("y", 1, {});
        rows.push_back({"value defined twice", g.model(), kMalformedModel, "defined twice"});
    }
    {
        GraphWriter g;
        g.input("x", 1, {1});
        g.node("Relu", {"x"}, {"y"});
        g.output("z", 1, {});
        rows.push_back({"output never computed", g.model(), kMalformedModel, "never computed"});
    }
    {
        GraphWriter g;
        g.input("x", 1, {1, 1, 4});
        g.initializer("w", {1, 1, 2}, {1, 1});
        // Convolution strides are a list of integers, and here a single float is given. Input and
        // weights fit together, so the attribute is all that can be rejected.
        g.node("Conv", {"x", "w"}, {"y"}, {test::attrFloat("strides", 2.0f)});
        g.output("y", 1, {});
        rows.push_back({"attribute of the wrong type", g.model(), kUnsupportedFeature, "strides"});
    }
    {
        // Each node alone stays under the size limit of a tensor; together they would fill memory.
        GraphWriter g;
        g.input("x", 1, {1});
        // Each output has 4096 x 4096 = 2^24 floats, or 64 MiB, well below the 2^28 limit. Four of
        // them reach 256 MiB and the fifth goes beyond, so the total has to be tracked across
        // nodes.
        g.initializerInt64("shape", {2}, {4096, 4096});
        std::vector<std::string> parts;
        for (int k = 0; k < 24; ++k) {
            parts.push_back("big" + std::to_string(k));
            g.node("ConstantOfShape", {"shape"}, {parts.back()});
        }
        g.node("Concat", parts, {"all"}, {test::attrInt("axis", 0)});
        g.node("Add", {"x", "all"}, {"y"});
        g.output("y", 1, {});
        rows.push_back({"constants filling memory at load time", g.model(), kUnsupportedFeature, "256 MiB"});
    }
    {
        GraphWriter g;
        g.input("x", 1, {1, 2});
        // Type 10 is float16, as in the initializer row above, but here a node asks for it. The
        // refusal must come at load, before any input is supplied.
        g.node("Cast", {"x"}, {"y"}, {test::attrInt("to", 10)});
        g.output("y", 1, {});
        rows.push_back({"cast to float16", g.model(), kUnsupportedFeature, "cast"});
    }
    return rows;
}

TEST(OnnxModelFile, malformed_and_unsupported_files_give_a_clear_error)
{
    for (const BadFile& row : badFiles()) {
        auto m = loadBytes(row.bytes);
        // Leaves the test at the first row that loads, because the checks below read an error that
        // a loaded model does not have.
        ASSERT_FALSE(m) << row.name;
        EXPECT_EQ(m.error().domain, QStringLiteral("onnx")) << row.name;
        EXPECT_EQ(m.error().code, row.code) << row.name << ": " << m.error().description.toStdString();
        EXPECT_TRUE(m.error().description.contains(QString::fromLatin1(row.mentions)))
            << row.name << ": " << m.error().description.toStdString();
    }
}

TEST(OnnxModelFile, loads_from_a_file_and_reports_a_missing_one_with_its_path)
{
    GraphWriter g;
    g.input("x", 1, {2});
    g.node("Neg", {"x"}, {"y"});
    g.output("y", 1, {2});
    const QString path = QDir(uvo::test::root()).filePath(QStringLiteral("model.onnx"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(g.model()));
    // Closing flushes the buffered bytes to disk, so that Model::load reads the whole file.
    file.close();
    auto loaded = Model::load(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->outputNames(), std::vector<std::string>{"y"});

    const QString absent = QDir(uvo::test::root()).filePath(QStringLiteral("absent/model.onnx"));
    auto m = Model::load(absent);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code, kFileUnreadable);
    EXPECT_TRUE(m.error().description.contains(absent));
}

TEST(OnnxModelFile, typed_and_raw_initializers_load_the_same_values)
{
    for (bool typed : {false, true}) {
        GraphWriter g;
        g.input("x", 1, {3});
        g.initializer(test::tensorProto("t", {3}, {1.5f, -2.0f, 4.25f}, typed));
        g.node("Add", {"x", "t"}, {"y"});
        g.output("y", 1, {3});
        auto m = loadBytes(g.model());
        ASSERT_TRUE(m);
        auto out = m->run({{"x", Tensor::fromFloats({3}, std::vector<float>{1, 1, 1})}});
        ASSERT_TRUE(out);
        // Exact comparison works because these values and their sums, such as 1 + 1.5 = 2.5, are
        // exactly representable as floats.
        EXPECT_EQ(std::vector<float>((*out)[0].floats().begin(), (*out)[0].floats().end()), (std::vector<float>{2.5f, -1.0f, 5.25f}))
            << (typed ? "typed" : "raw");
    }
}

// Small models using most operator families, and inputs they run on.
std::string smallModel()
{
    return test::segmentationModel({.sincFilters = 3, .sincKernel = 9, .sincStride = 3, .convChannels = 2, .lstmHidden = 2,
                                    .lstmLayers = 1, .linear = 3});
}

// 400 samples are enough for one pass through the small network: the three convolution and pooling
// stages shorten them to 43, then 13, then 3 frames.
Tensor smallInput() { return Tensor::fromFloats({1, 1, 400}, std::vector<float>(400, 0.25f)); }

// One block per stage still keeps all four stages, and with them the strided blocks and the
// projected shortcuts.
std::string smallEmbeddingModel() { return test::embeddingModel({.base = 2, .blocks = {1, 1, 1, 1}, .dims = 4}); }

// 20 frames of 80 bands, the default mels of EmbeddingSizes, make the 1600 values.
Tensor smallFeatures() { return Tensor::fromFloats({1, 20, 80}, std::vector<float>(1600, 0.5f)); }

TEST(OnnxModelFile, every_truncation_of_a_model_fails_cleanly)
{
    const std::string bytes = smallModel();
    // The complete model must load, otherwise the failures of its prefixes would prove nothing.
    ASSERT_TRUE(loadBytes(bytes));
    int loaded = 0;
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        auto m = loadBytes(bytes.substr(0, n));
        if (m) {
            ++loaded;  // a cut at a message boundary can still be a (smaller) valid model
            (void)m->run({{"x", smallInput()}});
        }
    }
    // Cuts inside a message have to be rejected, so fewer than a tenth of the prefixes may load.
    EXPECT_LT(loaded, static_cast<int>(bytes.size()) / 10);
}

TEST(OnnxModelFile, randomly_damaged_models_load_and_run_without_crashing)
{
    struct Subject {
        std::string bytes;
        const char* input;
        Tensor value;
    };
    const Subject subjects[] = {{smallModel(), "x", smallInput()}, {smallEmbeddingModel(), "feats", smallFeatures()}};
    for (const Subject& subject : subjects) {
        // The fixed seed, set anew for each subject, repeats the same damage on every run, so a
        // failure can be reproduced.
        std::mt19937 rng(99);
        int loaded = 0;
        for (int k = 0; k < 1500; ++k) {
            std::string damaged = subject.bytes;
            // One to six bytes are overwritten. Two changes may hit the same place or write the
            // value already there, so a damaged model may still be valid.
            const int changes = 1 + static_cast<int>(rng() % 6);
            for (int c = 0; c < changes; ++c) damaged[rng() % damaged.size()] = static_cast<char>(rng());
            auto m = loadBytes(damaged);
            if (!m) {
                EXPECT_FALSE(m.error().description.isEmpty());
                continue;
            }
            ++loaded;
            m->setThreadCount(2);
            auto out = m->run({{subject.input, subject.value}});
            // A damaged model that loads may still fail when it runs, for instance on shapes that
            // no longer fit, but then it owes a description too.
            if (!out) {
                EXPECT_FALSE(out.error().description.isEmpty());
            }
        }
        // At least one damaged model must get through loading, or the run step would never have
        // been exercised.
        EXPECT_GT(loaded, 0) << subject.input;
    }
}

}  // namespace
}  // namespace uvo::onnx

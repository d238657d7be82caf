// Loading and running whole graphs: declared inputs and outputs, input checks, the Conv fusions,
// the bidirectional LSTM, threads, and the two diarization network shapes.
#include "platform/onnx/Onnx.h"
#include "tests/platform/onnx/NetworkModels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace uvo::onnx {
namespace {

using test::GraphWriter;

// Prints the load error and then aborts, because there is no Model to return. The ASSERT macros of
// gtest cannot be used in a function that returns a value.
Model load(const std::string& bytes)
{
    auto m = Model::loadFromBytes(QByteArray::fromStdString(bytes));
    EXPECT_TRUE(m) << (m ? std::string() : m.error().description.toStdString());
    if (!m) std::abort();
    return std::move(*m);
}

using test::randomValues;

float maxDifference(std::span<const float> a, std::span<const float> b)
{
    EXPECT_EQ(a.size(), b.size());
    float m = 0;
    // Stops at the shorter span, so that a size mismatch is reported above without reading past an
    // end.
    for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k) m = std::max(m, std::abs(a[k] - b[k]));
    return m;
}

// Large tensors reuse the blocks of freed ones: a tensor made zero-filled must still read zero,
// and a copy written through must leave the original alone.
TEST(OnnxTensor, large_tensors_start_zeroed_and_copies_detach_after_reusing_freed_blocks)
{
    const std::vector<int64_t> shape{3, 1 << 17};  // 1.5 MB
    // Each round leaves its blocks full of sevens when its tensors are destroyed. If the next
    // round is given one of them, the check for zeros sees whether it was cleared.
    for (int round = 0; round < 3; ++round) {
        Tensor t(ElementType::Float, shape);
        for (float v : t.floats()) ASSERT_EQ(v, 0.0f) << "round " << round;
        std::span<float> values = t.mutableFloats();
        std::fill(values.begin(), values.end(), 7.0f);
        // Both tensors may share one block until one is written. Element 5 then shows that the
        // original kept its value, and element 6 that the rest of the values came over to the
        // copy.
        Tensor copy = t;
        copy.mutableFloats()[5] = 1.0f;
        EXPECT_EQ(t.floats()[5], 7.0f);
        EXPECT_EQ(copy.floats()[6], 7.0f);
    }
}

// The outer message is built by hand, since GraphWriter::model() writes a fixed version and
// producer name and no metadata.
TEST(OnnxModel, reports_declared_inputs_outputs_opset_and_metadata)
{
    GraphWriter g;
    g.input("audio", 1, {-1, 1, 160000});
    g.initializer("w", {2}, {1.0f, 2.0f});
    g.input("w", 1, {2});  // an initializer listed as input is not something to feed
    g.node("Mul", {"audio", "w"}, {"y"});
    g.output("y", 1, {-1, 1, 2});
    test::Proto m;
    m.i64(1, 7).bytes(2, "exporter");
    test::Proto op;
    op.bytes(1, "").i64(2, 13);
    m.msg(8, op);
    // A metadata entry is a message with the key in field 1 and the value in field 2, repeated
    // under field 14 of the model.
    test::Proto meta;
    meta.bytes(1, "sample_rate").bytes(2, "16000");
    m.msg(14, meta);
    m.bytes(7, g.graph());
    Model model = load(m.str());
    EXPECT_EQ(model.irVersion(), 7);
    EXPECT_EQ(model.opsetVersion(), 13);
    EXPECT_EQ(model.producerName(), "exporter");
    EXPECT_EQ(model.metadata().at("sample_rate"), "16000");
    // Only "audio" remains, because "w" has an initializer.
    ASSERT_EQ(model.inputs().size(), 1u);
    EXPECT_EQ(model.inputNames(), std::vector<std::string>{"audio"});
    EXPECT_EQ(model.inputs()[0].type, ElementType::Float);
    EXPECT_EQ(model.inputs()[0].shape, (std::vector<int64_t>{-1, 1, 160000}));
    // The writer names a symbolic dimension after its index, so the -1 at position 0 reads back as
    // "d0".
    EXPECT_EQ(model.inputs()[0].dimNames[0], "d0");
    EXPECT_EQ(model.outputNames(), std::vector<std::string>{"y"});
}

TEST(OnnxModel, refuses_inputs_that_do_not_fit_the_declaration)
{
    GraphWriter g;
    // The first dimension takes any size and the second must be 3. The rows below break one rule
    // each; the int64 tensor, for instance, has a fitting shape and only its type is wrong.
    g.input("x", 1, {-1, 3});
    g.node("Relu", {"x"}, {"y"});
    g.output("y", 1, {-1, 3});
    Model model = load(g.model());
    const Tensor good = Tensor::fromFloats({2, 3}, std::vector<float>(6, -1.0f));
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, Tensor>> inputs;
    };
    const std::vector<Row> rows{
        {"missing", {}},
        {"unknown name", {{"x", good}, {"z", good}}},
        {"wrong type", {{"x", Tensor::fromInt64s({1, 3}, std::vector<int64_t>{1, 2, 3})}}},
        {"wrong fixed dim", {{"x", Tensor::fromFloats({1, 4}, std::vector<float>(4, 0.0f))}}},
        {"wrong rank", {{"x", Tensor::fromFloats({3}, std::vector<float>(3, 0.0f))}}},
    };
    for (const Row& row : rows) {
        // A refused run must return an error with this code and domain, so that a caller can tell
        // bad input from other failures.
        auto out = model.run(row.inputs);
        ASSERT_FALSE(out) << row.name;
        EXPECT_EQ(out.error().code, kBadInput) << row.name;
        EXPECT_EQ(out.error().domain, QStringLiteral("onnx"));
    }
    // The same model must still work after the refused runs. The inputs are all -1, so Relu gives
    // 0.
    auto out = model.run({{"x", good}});
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[0].floats()[0], 0.0f);
}

// Conv + BatchNormalization + Relu, and the residual Add + Relu or Abs after a Conv, are folded into
// oneDNN convolutions when the parameters are initializers and nothing else reads the Conv
// results; the same graph with the parameters fed at run time and every Conv result also a graph
// output is computed step by step.
TEST(OnnxModel, folded_convolutions_match_the_step_by_step_graph)
{
    const std::vector<float> w1 = randomValues(4 * 3 * 3 * 3, 1), w2 = randomValues(4 * 4 * 3 * 3, 2), w3 = randomValues(4 * 4, 3);
    // Holds scale, bias, mean and variance for the first normalization, then the same four for the
    // second, in the order of `names`.
    std::vector<std::vector<float>> bn;
    for (uint32_t k = 0; k < 8; ++k) bn.push_back(randomValues(4, 10 + k));
    // Entries 3 and 7 are the variances. The normalization divides by their square root, so they
    // are made at least 0.5.
    for (int k : {3, 7})
        for (float& v : bn[static_cast<std::size_t>(k)]) v = std::abs(v) + 0.5f;
    const char* names[8] = {"g1", "b1", "m1", "v1", "g2", "b2", "m2", "v2"};
    // Builds the same graph twice. With `fusable` false, the normalization parameters become
    // inputs and the Conv results become outputs, and either of these stops the folding it
    // touches.
    auto build = [&](bool fusable) {
        GraphWriter g;
        g.input("x", 1, {2, 3, 9, 11});
        // One value per channel, which broadcasts over the {2, 4, 9, 11} result of a Conv without
        // changing its shape.
        g.input("shift", 1, {4, 1, 1});
        // Has one dimension more than a Conv result, so adding it gives {3, 2, 4, 9, 11}. Such a
        // sum cannot be written into a buffer of the size of the Conv result.
        g.input("wide", 1, {3, 1, 4, 9, 11});
        g.initializer("w1", {4, 3, 3, 3}, w1);
        g.initializer("w2", {4, 4, 3, 3}, w2);
        g.initializer("w3", {4, 4, 1, 1}, w3);
        for (int k = 0; k < 8; ++k) {
            if (fusable) g.initializer(names[k], {4}, bn[static_cast<std::size_t>(k)]);
            else g.input(names[k], 1, {4});
        }
        const auto pads = test::attrInts("pads", {1, 1, 1, 1});
        g.node("Conv", {"x", "w1"}, {"c1"}, {pads});
        g.node("BatchNormalization", {"c1", "g1", "b1", "m1", "v1"}, {"n1"}, {test::attrFloat("epsilon", 1e-3f)});
        g.node("Relu", {"n1"}, {"r1"});
        g.node("Conv", {"r1", "w2"}, {"c2"}, {pads});
        g.node("BatchNormalization", {"c2", "g2", "b2", "m2", "v2"}, {"n2"});
        // r1 is also read by the second Conv and by the Add that makes s6, so this sum must not
        // overwrite it. r7 further down has a single reader, which is what allows the sum in
        // place.
        g.node("Add", {"n2", "r1"}, {"s"});
        g.node("Relu", {"s"}, {"y"});
        g.node("Conv", {"y", "w3"}, {"c3"});
        g.node("Add", {"shift", "c3"}, {"z"});  // a residual that broadcasts
        g.node("Conv", {"y", "w3"}, {"c4"});
        g.node("Add", {"c4", "wide"}, {"u"});  // a residual that widens the result
        g.node("Conv", {"y", "w3"}, {"c5"});
        g.node("Add", {"shift", "c5"}, {"s5"});
        g.node("Abs", {"s5"}, {"v"});  // a broadcast residual, then Abs
        g.node("Conv", {"y", "w3"}, {"c6"});
        g.node("Add", {"c6", "r1"}, {"s6"});
        g.node("Abs", {"s6"}, {"q"});  // a residual of the same shape, then Abs
        g.node("Conv", {"y", "w3"}, {"c7"});
        g.node("Relu", {"c7"}, {"r7"});
        g.node("Conv", {"y", "w3"}, {"c8"});
        g.node("Add", {"c8", "r7"}, {"p"});  // a residual read by nothing else: summed in place
        g.output("y", 1, {});
        g.output("z", 1, {});
        g.output("u", 1, {});
        g.output("v", 1, {});
        g.output("q", 1, {});
        g.output("p", 1, {});
        // These extra outputs come after the six shared ones, so the first six positions mean the
        // same in both models.
        if (!fusable)
            for (const char* c : {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8"}) g.output(c, 1, {});
        return g.model();
    };
    Model fused = load(build(true));
    Model plain = load(build(false));
    const Tensor x = Tensor::fromFloats({2, 3, 9, 11}, randomValues(2 * 3 * 9 * 11, 6));
    const Tensor shift = Tensor::fromFloats({4, 1, 1}, randomValues(4, 7));
    const Tensor wide = Tensor::fromFloats({3, 1, 4, 9, 11}, randomValues(3 * 4 * 9 * 11, 8));
    auto a = fused.run({{"x", x}, {"shift", shift}, {"wide", wide}});
    std::vector<std::pair<std::string, Tensor>> inputs{{"x", x}, {"shift", shift}, {"wide", wide}};
    // The plain model gets the very values that the fused one holds as initializers.
    for (int k = 0; k < 8; ++k) inputs.emplace_back(names[k], Tensor::fromFloats({4}, bn[static_cast<std::size_t>(k)]));
    auto b = plain.run(inputs);
    ASSERT_TRUE(a && b) << (a ? b.error() : a.error()).description.toStdString();
    // Output 2 is u, the one widened by its residual, so it alone has five dimensions.
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ((*a)[k].shape(), k != 2 ? (std::vector<int64_t>{2, 4, 9, 11}) : (std::vector<int64_t>{3, 2, 4, 9, 11}));
        EXPECT_LT(maxDifference((*a)[k].floats(), (*b)[k].floats()), 1e-4f) << "output " << k;
    }
    // Negative sums turn into exact zeros only if the Relu after the Add has run. Two graphs that
    // both left it out would still agree with each other.
    bool anyZero = false;
    for (float v : (*a)[0].floats()) anyZero = anyZero || v == 0.0f;
    EXPECT_TRUE(anyZero) << "the activation was applied";
}

// Inside a chain of convolutions the time axis is stored rounded up to a grid (zeros beyond the
// real frames); what leaves the chain, and the mean over time after it, must be exactly the
// values of the unpadded computation, for lengths on and off the grid.
TEST(OnnxModel, convolution_chain_on_a_width_grid_matches_the_unpadded_computation)
{
    const auto w1 = randomValues(4 * 1 * 9, 71), w2 = randomValues(4 * 4 * 9, 72), w3 = randomValues(8 * 4 * 9, 73),
               w4 = randomValues(8 * 4, 74), bias = randomValues(8, 75);
    // With `stepByStep` set, every Conv result is also a graph output. It has to be delivered in
    // its real shape, which gives the reference without the padded chain.
    auto build = [&](bool stepByStep) {
        GraphWriter g;
        g.input("x", 1, {1, 1, 6, -1});
        g.initializer("w1", {4, 1, 3, 3}, w1);
        g.initializer("w2", {4, 4, 3, 3}, w2);
        g.initializer("w3", {8, 4, 3, 3}, w3);
        g.initializer("w4", {8, 4, 1, 1}, w4);
        g.initializer("bias", {8}, bias);
        const auto pads = test::attrInts("pads", {1, 1, 1, 1});
        // Both strided convolutions turn T columns into (T + 1) / 2 and 6 rows into 3, so their
        // results can be added. For T = 5 that is 3 columns.
        const auto two = test::attrInts("strides", {2, 2});
        g.node("Conv", {"x", "w1"}, {"c1"}, {pads});
        g.node("Relu", {"c1"}, {"r1"});
        g.node("Conv", {"r1", "w2"}, {"c2"}, {pads});
        g.node("Add", {"c2", "r1"}, {"s2"});
        g.node("Relu", {"s2"}, {"r2"});
        g.node("Conv", {"r2", "w3", "bias"}, {"c3"}, {pads, two});
        g.node("Conv", {"r2", "w4"}, {"c4"}, {two});
        g.node("Add", {"c3", "c4"}, {"s3"});
        g.node("Relu", {"s3"}, {"r3"});
        // The mean has to divide by the real number of frames. Counting the stored zeros as frames
        // would make it too small.
        g.node("ReduceMean", {"r3"}, {"y"}, {test::attrInts("axes", {3}), test::attrInt("keepdims", 1)});
        // Flatten lays the rows one after another, so a padded column left in would shift each
        // value behind it and lengthen the output.
        g.node("Flatten", {"r3"}, {"f"}, {test::attrInt("axis", 1)});
        g.output("y", 1, {});
        g.output("f", 1, {});
        if (stepByStep)
            for (const char* c : {"c1", "c2", "c3", "c4"}) g.output(c, 1, {});
        return g.model();
    };
    Model chained = load(build(false));
    Model reference = load(build(true));
    // Even and odd lengths also exercise the rounding of the stride: 37 frames become 19 and 50
    // become 25.
    for (const int64_t T : {5, 16, 37, 50}) {
        const Tensor x = Tensor::fromFloats({1, 1, 6, T}, randomValues(static_cast<std::size_t>(6 * T), 76 + static_cast<uint32_t>(T)));
        auto a = chained.run({{"x", x}});
        auto b = reference.run({{"x", x}});
        ASSERT_TRUE(a && b) << (a ? b.error() : a.error()).description.toStdString();
        EXPECT_EQ((*a)[0].shape(), (std::vector<int64_t>{1, 8, 3, 1}));
        // For T = 50 this is 8 * 3 * 25 = 600 values.
        EXPECT_EQ((*a)[1].shape(), (std::vector<int64_t>{1, 8 * 3 * ((T + 1) / 2)}));
        EXPECT_LT(maxDifference((*a)[0].floats(), (*b)[0].floats()), 1e-5f) << "T=" << T;
        EXPECT_LT(maxDifference((*a)[1].floats(), (*b)[1].floats()), 1e-5f) << "T=" << T;
    }
}

// x [C][H][T] convolved with w [M][C][3][3] (pads of 1), in double: the sums the kernels must give.
std::vector<double> directConv3x3(const std::vector<double>& x, const std::vector<float>& w, int64_t C, int64_t M, int64_t H, int64_t T)
{
    // Starts at zero because the loops below add the share of one kernel element at a time to a
    // whole row of outputs.
    std::vector<double> y(static_cast<std::size_t>(M * H * T), 0.0);
    for (int64_t m = 0; m < M; ++m)
        for (int64_t c = 0; c < C; ++c)
            for (int64_t i = 0; i < 3; ++i)
                for (int64_t j = 0; j < 3; ++j) {
                    const double k = w[static_cast<std::size_t>(((m * C + c) * 3 + i) * 3 + j)];
                    // Keeps the input row oy + i - 1 inside the image, which has the effect of
                    // zero padding. For i = 0 the output rows start at 1, and for i = 2 they end
                    // at H - 2.
                    for (int64_t oy = std::max<int64_t>(0, 1 - i); oy < std::min(H, H + 1 - i); ++oy) {
                        const double* in = x.data() + (c * H + oy + i - 1) * T;
                        double* out = y.data() + (m * H + oy) * T;
                        // The same limits apply along time, so in[ox + j - 1] stays within its row
                        // of T values.
                        for (int64_t ox = std::max<int64_t>(0, 1 - j); ox < std::min(T, T + 1 - j); ++ox) out[ox] += k * in[ox + j - 1];
                    }
                }
    return y;
}

// A chain as the speaker-embedding network starts: one input channel made into 32, then 3x3
// convolutions of 32 channels (Winograd products) with a residual summed in place. Inside the
// chain the values are channels-last and the time axis is stored rounded up (1000 as 1024
// columns); on one thread and on eight, the result must be that of the direct sums.
TEST(OnnxModel, convolution_chain_of_many_channels_matches_the_direct_sums)
{
    // 32 channels satisfy the steps of the Winograd products, 16 for the input and 32 for the
    // output.
    constexpr int64_t C = 32, H = 24;
    const auto w0 = randomValues(C * 9, 83), w1 = randomValues(C * C * 9, 81, 0.2f), w2 = randomValues(C * C * 9, 82, 0.2f);
    const auto b0 = randomValues(C, 85);
    GraphWriter g;
    // Batch and time are symbolic, so the one set of model bytes serves all three lengths.
    g.input("x", 1, {-1, 1, H, -1});
    g.initializer("w0", {C, 1, 3, 3}, w0);
    g.initializer("b0", {C}, b0);
    g.initializer("w1", {C, C, 3, 3}, w1);
    g.initializer("w2", {C, C, 3, 3}, w2);
    const auto pads = test::attrInts("pads", {1, 1, 1, 1});
    g.node("Conv", {"x", "w0", "b0"}, {"c0"}, {pads});
    g.node("Relu", {"c0"}, {"r0"});
    g.node("Conv", {"r0", "w1"}, {"c1"}, {pads});
    g.node("Relu", {"c1"}, {"r1"});
    g.node("Conv", {"r1", "w2"}, {"c2"}, {pads});
    g.node("Add", {"c2", "r1"}, {"s"});  // r1 is read by nothing else: summed in place
    g.node("Relu", {"s"}, {"y"});
    g.output("y", 1, {});
    const std::string bytes = g.model();
    for (const int64_t T : {37, 300, 1000}) {
        const auto input = randomValues(static_cast<std::size_t>(H * T), 84 + static_cast<uint32_t>(T));
        const std::vector<double> x(input.begin(), input.end());
        auto relu = [](std::vector<double> v) {
            for (double& e : v) e = std::max(e, 0.0);
            return v;
        };
        std::vector<double> r0 = directConv3x3(x, w0, 1, C, H, T);
        // The bias belongs to the first convolution and has to be added before its Relu. Channel m
        // occupies the H * T values starting at m * H * T.
        for (int64_t m = 0; m < C; ++m)
            for (int64_t k = 0; k < H * T; ++k) r0[static_cast<std::size_t>(m * H * T + k)] += b0[static_cast<std::size_t>(m)];
        r0 = relu(std::move(r0));
        const std::vector<double> r1 = relu(directConv3x3(r0, w1, C, C, H, T));
        std::vector<double> want = directConv3x3(r1, w2, C, C, H, T);
        // Adds the residual before the activation, in the order of the Add and Relu nodes. r1 is
        // the value from before any sum in place.
        for (std::size_t k = 0; k < want.size(); ++k) want[k] = std::max(want[k] + r1[k], 0.0);
        // The error is measured against the largest expected value, so the bound does not depend
        // on how big the sums become.
        double scale = 0;
        for (double v : want) scale = std::max(scale, std::abs(v));
        for (const int threads : {1, 8}) {
            // Loads the model anew for each thread count, so the second run cannot profit from
            // anything the first one left in the model.
            Model model = load(bytes);
            model.setThreadCount(threads);
            auto y = model.run({{"x", Tensor::fromFloats({1, 1, H, T}, input)}});
            ASSERT_TRUE(y) << y.error().description.toStdString();
            ASSERT_EQ((*y)[0].shape(), (std::vector<int64_t>{1, C, H, T}));
            const auto got = (*y)[0].floats();
            double error = 0;
            for (std::size_t k = 0; k < want.size(); ++k) error = std::max(error, std::abs(want[k] - got[k]));
            EXPECT_LT(error, 1e-5 * scale) << "T=" << T << ", " << threads << " threads";
        }
    }
}

// A 1-D convolution read only by element-wise kernels, pooling and instance normalization keeps
// its result channels-last until a kernel needs the plain layout; the values are those of the
// plain computation.
TEST(OnnxModel, one_dimensional_convolution_chain_matches_the_plain_computation)
{
    const auto w = randomValues(5 * 2 * 7, 51);
    // With `convIsOutput` set, the Conv result is also read as a graph output, so it is no longer
    // read only by the kernels that accept channels-last.
    auto build = [&](bool convIsOutput) {
        GraphWriter g;
        g.input("x", 1, {2, 2, 300});
        g.initializer("w", {5, 2, 7}, w);
        // 300 samples with a kernel of 7 and a stride of 3 give (300 - 7) / 3 + 1 = 98 columns,
        // rounding down.
        g.node("Conv", {"x", "w"}, {"c"}, {test::attrInts("strides", {3})});
        g.node("Abs", {"c"}, {"a"});
        g.node("LeakyRelu", {"a"}, {"l"}, {test::attrFloat("alpha", 0.2f)});
        // The pooling turns 98 columns into (98 - 3) / 3 + 1 = 32, the length checked below.
        g.node("MaxPool", {"l"}, {"p"}, {test::attrInts("kernel_shape", {3}), test::attrInts("strides", {3})});
        g.initializer("scale", {5}, {1.0f, 0.5f, 2.0f, 1.5f, 0.8f});
        g.initializer("shift", {5}, {0.0f, 0.1f, -0.2f, 0.3f, 0.0f});
        // Normalizes each channel of each batch item over time, so reading the values in the wrong
        // layout would mix channels and change the result.
        g.node("InstanceNormalization", {"p", "scale", "shift"}, {"y"});
        g.output("y", 1, {});
        if (convIsOutput) g.output("c", 1, {});
        return g.model();
    };
    Model chained = load(build(false));
    Model plain = load(build(true));
    const Tensor x = Tensor::fromFloats({2, 2, 300}, randomValues(2 * 2 * 300, 52));
    auto a = chained.run({{"x", x}});
    auto b = plain.run({{"x", x}});
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)[0].shape(), (std::vector<int64_t>{2, 5, 32}));
    EXPECT_LT(maxDifference((*a)[0].floats(), (*b)[0].floats()), 1e-5f);
}

// The reverse direction of a bidirectional LSTM equals a forward LSTM over the reversed sequence.
TEST(OnnxModel, bidirectional_lstm_runs_the_second_direction_backwards_in_time)
{
    // The four sizes all differ, so a mix-up of two dimensions shows in the shapes or the values.
    const int64_t T = 7, N = 2, I = 3, H = 4;
    // The first dimension is the direction, and the 4 stands for the gates. B holds 8 * H values
    // per direction, 4 * H for the input weights and 4 * H for the recurrent ones.
    const auto W = randomValues(2 * 4 * H * I, 11, 0.5f);
    const auto R = randomValues(2 * 4 * H * H, 12, 0.5f);
    const auto B = randomValues(2 * 8 * H, 13, 0.5f);
    GraphWriter bi;
    bi.input("x", 1, {T, N, I});
    bi.initializer("W", {2, 4 * H, I}, W);
    bi.initializer("R", {2, 4 * H, H}, R);
    bi.initializer("B", {2, 8 * H}, B);
    bi.node("LSTM", {"x", "W", "R", "B"}, {"Y", "Yh"}, {test::attrInt("hidden_size", H), test::attrString("direction", "bidirectional")});
    bi.output("Y", 1, {T, 2, N, H});
    bi.output("Yh", 1, {2, N, H});
    GraphWriter fw;
    fw.input("x", 1, {T, N, I});
    // The second half of each tensor belongs to the reverse direction. W has 2 * 48 values, so the
    // forward model takes those from 48 on.
    fw.initializer("W", {1, 4 * H, I}, std::vector<float>(W.begin() + 4 * H * I, W.end()));
    fw.initializer("R", {1, 4 * H, H}, std::vector<float>(R.begin() + 4 * H * H, R.end()));
    fw.initializer("B", {1, 8 * H}, std::vector<float>(B.begin() + 8 * H, B.end()));
    fw.node("LSTM", {"x", "W", "R", "B"}, {"Y"}, {test::attrInt("hidden_size", H)});
    fw.output("Y", 1, {T, 1, N, H});
    Model both = load(bi.model());
    Model forward = load(fw.model());

    const auto x = randomValues(T * N * I, 14);
    std::vector<float> reversed(x.size());
    for (int64_t t = 0; t < T; ++t) std::copy_n(x.begin() + t * N * I, N * I, reversed.begin() + (T - 1 - t) * N * I);
    auto y = both.run({{"x", Tensor::fromFloats({T, N, I}, x)}});
    auto yr = forward.run({{"x", Tensor::fromFloats({T, N, I}, reversed)}});
    ASSERT_TRUE(y && yr);
    const float* Y = (*y)[0].floats().data();
    const float* Yr = (*yr)[0].floats().data();
    // Y is laid out [step][direction][row][unit], hence t * 2 + 1 for the second direction. The
    // outputs stay in the order of the input, so step 0 is compared with step 6 of the reversed
    // run.
    for (int64_t t = 0; t < T; ++t)
        for (int64_t k = 0; k < N * H; ++k)
            EXPECT_NEAR(Y[(t * 2 + 1) * N * H + k], Yr[(T - 1 - t) * N * H + k], 1e-5f) << "t=" << t;
    // The final state of the reverse direction is the one at the first time step.
    const float* Yh = (*y)[1].floats().data();
    // The reverse direction handles step 0 last. Its final state is therefore the output at step
    // 0, not at T - 1.
    for (int64_t k = 0; k < N * H; ++k) EXPECT_FLOAT_EQ(Yh[N * H + k], Y[(0 * 2 + 1) * N * H + k]);
}

// The recurrence runs blocks of batch rows on different threads, a chunk of steps at a time;
// every row must come out as it does alone (with and without sequence lengths, over several
// chunks, with a gate count that is not a multiple of the vector blocks).
TEST(OnnxModel, lstm_batch_split_across_threads_gives_each_row_as_alone)
{
    const int64_t T = 300, N = 13, I = 24, H = 20;
    const auto W = randomValues(2 * 4 * H * I, 61, 0.4f);
    const auto R = randomValues(2 * 4 * H * H, 62, 0.4f);
    const auto B = randomValues(2 * 8 * H, 63, 0.4f);
    const auto x = randomValues(T * N * I, 64);
    // Odd rows keep the full length. Even rows get lengths from 1 to 297: row 0 has 1 step, row 2
    // has 75 and row 10 has 71. Short and long rows therefore lie side by side in one block.
    std::vector<int64_t> lengths(N, T);
    for (int64_t b = 0; b < N; b += 2) lengths[static_cast<std::size_t>(b)] = 1 + (b * 37) % T;
    // Builds the same network for any batch size. The weights do not depend on it, so a model for
    // one row and the model for all 13 compute the same function.
    auto build = [&](int64_t batch, const std::vector<int64_t>* lens) {
        GraphWriter g;
        g.input("x", 1, {T, batch, I});
        g.initializer("W", {2, 4 * H, I}, W);
        g.initializer("R", {2, 4 * H, H}, R);
        g.initializer("B", {2, 8 * H}, B);
        std::vector<std::string> inputs{"x", "W", "R", "B"};
        if (lens) {
            // The lengths are part of the model as an initializer, so a new model is needed for
            // each row that runs alone.
            g.initializerInt64("lens", {batch}, *lens);
            inputs.push_back("lens");
        }
        g.node("LSTM", inputs, {"Y", "Yh", "Yc"}, {test::attrInt("hidden_size", H), test::attrString("direction", "bidirectional")});
        g.output("Y", 1, {T, 2, batch, H});
        g.output("Yh", 1, {2, batch, H});
        g.output("Yc", 1, {2, batch, H});
        return load(g.model());
    };
    for (const bool withLengths : {false, true}) {
        SCOPED_TRACE(withLengths ? "with sequence lengths" : "full length");
        Model batched = build(N, withLengths ? &lengths : nullptr);
        batched.setThreadCount(8);
        auto all = batched.run({{"x", Tensor::fromFloats({T, N, I}, x)}});
        ASSERT_TRUE(all) << all.error().description.toStdString();
        for (int64_t b = 0; b < N; ++b) {
            const std::vector<int64_t> one{lengths[static_cast<std::size_t>(b)]};
            Model alone = build(1, withLengths ? &one : nullptr);
            alone.setThreadCount(1);
            std::vector<float> xb(static_cast<std::size_t>(T * I));
            for (int64_t t = 0; t < T; ++t) std::copy_n(x.begin() + (t * N + b) * I, I, xb.begin() + t * I);
            auto single = alone.run({{"x", Tensor::fromFloats({T, 1, I}, xb)}});
            ASSERT_TRUE(single);
            // Without lengths this is T, so the check for zeros past the end never applies.
            const int64_t len = withLengths ? lengths[static_cast<std::size_t>(b)] : T;
            float worst = 0;
            for (int64_t t = 0; t < T; ++t)
                for (int64_t d = 0; d < 2; ++d)
                    for (int64_t k = 0; k < H; ++k) {
                        // The batched output has N rows within each direction. The run with a
                        // single row has the same index without the row term.
                        const float got = (*all)[0].floats()[static_cast<std::size_t>(((t * 2 + d) * N + b) * H + k)];
                        const float want = (*single)[0].floats()[static_cast<std::size_t>((t * 2 + d) * H + k)];
                        worst = std::max(worst, std::abs(got - want));
                        // Steps past the end of a short row must be exactly zero in both
                        // directions, whatever its longer neighbours compute there.
                        if (t >= len) ASSERT_EQ(got, 0.0f) << "past the end of row " << b;
                    }
            // Yh and Yc have no time axis. For a short row they must match the states of its run
            // alone, which rules out taking them from the last step of the batch.
            for (int out = 1; out <= 2; ++out)
                for (int64_t d = 0; d < 2; ++d)
                    for (int64_t k = 0; k < H; ++k)
                        worst = std::max(worst, std::abs((*all)[static_cast<std::size_t>(out)].floats()[static_cast<std::size_t>((d * N + b) * H + k)]
                                                         - (*single)[static_cast<std::size_t>(out)].floats()[static_cast<std::size_t>(d * H + k)]));
            // Only the input projection's product may round differently for another row count.
            EXPECT_LT(worst, 2e-6f) << "row " << b;
        }
    }
}

TEST(OnnxModel, segmentation_network_gives_589_frames_of_log_probabilities_for_ten_seconds)
{
    // Small layer sizes keep the run short. The checks look only at the frame count, the seven
    // classes and the sum of the probabilities, and not at values for particular weights.
    Model model = load(test::segmentationModel({.sincFilters = 8, .convChannels = 6, .lstmHidden = 8, .lstmLayers = 2, .linear = 8}));
    const Tensor x = Tensor::fromFloats({2, 1, 160000}, randomValues(2 * 160000, 21, 0.3f));
    auto out = model.run({{"x", x}});
    ASSERT_TRUE(out) << out.error().description.toStdString();
    const Tensor& y = (*out)[0];
    ASSERT_EQ(y.shape(), (std::vector<int64_t>{2, 589, 7}));
    // Walks through the frames of both batch items in one loop, since the items follow each other
    // in memory.
    for (int64_t f = 0; f < 2 * 589; ++f) {
        double sum = 0;
        // The outputs are logarithms, so their exponentials over the seven classes of a frame must
        // add up to 1.
        for (int c = 0; c < 7; ++c) sum += std::exp(y.floats()[static_cast<std::size_t>(f * 7 + c)]);
        ASSERT_NEAR(sum, 1.0, 1e-4) << "frame " << f;
    }
}

TEST(OnnxModel, embedding_network_gives_one_vector_per_batch_item_independent_of_the_batch)
{
    Model model = load(test::embeddingModel({.base = 4, .blocks = {1, 1, 1, 1}, .dims = 16}));
    const int64_t T = 50;
    const auto feats = randomValues(2 * T * 80, 31);
    auto both = model.run({{"feats", Tensor::fromFloats({2, T, 80}, feats)}});
    // Feeds the second item alone. Its features start after the T * 80 = 4000 values of the first.
    auto second = model.run({{"feats", Tensor::fromFloats({1, T, 80}, std::span<const float>(feats).subspan(T * 80))}});
    ASSERT_TRUE(both && second) << (both ? second.error() : both.error()).description.toStdString();
    ASSERT_EQ((*both)[0].shape(), (std::vector<int64_t>{2, 16}));
    // Each vector has 16 values, so skipping 16 leaves that of the second item. Any influence of
    // the first item on it would show as a difference.
    EXPECT_LT(maxDifference((*both)[0].floats().subspan(16), (*second)[0].floats()), 1e-4f);
}

TEST(OnnxModel, a_batch_spread_over_threads_gives_each_item_its_own_result)
{
    // Convolutions of a batch with at least one item per thread run item by item on the
    // threads; every item must come out as when it runs alone on one thread.
    Model model = load(test::embeddingModel({.base = 8, .blocks = {1, 1, 1, 1}, .dims = 32}));
    // Six items are more than the four threads set below, so a thread can have more than one item
    // to work through.
    constexpr int64_t kItems = 6, kFrames = 120;
    const std::vector<float> all = randomValues(kItems * kFrames * 80, 43);
    model.setThreadCount(4);
    auto batched = model.run({{"feats", Tensor::fromFloats({kItems, kFrames, 80}, all)}});
    ASSERT_TRUE(batched) << batched.error().description.toStdString();
    // Takes the vector length from the result, 32 with the `dims` chosen above.
    const int64_t dims = (*batched)[0].elementCount() / kItems;
    // The thread count can be changed between runs of one loaded model, so the weights are the
    // same in both parts.
    model.setThreadCount(1);
    for (int64_t item = 0; item < kItems; ++item) {
        const std::vector<float> one(all.begin() + item * kFrames * 80, all.begin() + (item + 1) * kFrames * 80);
        auto alone = model.run({{"feats", Tensor::fromFloats({1, kFrames, 80}, one)}});
        ASSERT_TRUE(alone);
        EXPECT_LT(maxDifference((*batched)[0].floats().subspan(static_cast<std::size_t>(item * dims), static_cast<std::size_t>(dims)),
                                (*alone)[0].floats()),
                  1e-4f)
            << "item " << item;
    }
}

TEST(OnnxModel, concurrent_runs_and_thread_counts_give_the_same_result)
{
    Model model = load(test::embeddingModel({.base = 8, .blocks = {1, 1, 1, 1}, .dims = 32}));
    const Tensor x = Tensor::fromFloats({1, 120, 80}, randomValues(120 * 80, 41));
    model.setThreadCount(1);
    // A run on one thread with nothing beside it gives the values that the concurrent runs must
    // reproduce.
    auto reference = model.run({{"feats", x}});
    ASSERT_TRUE(reference);
    model.setThreadCount(4);
    EXPECT_EQ(model.threadCount(), 4);
    // Each thread writes only its own element and the vector is never resized, so no lock is
    // needed. The values are read after the joins.
    std::vector<float> worst(4, 0.0f);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            for (int r = 0; r < 3; ++r) {
                auto out = model.run({{"feats", x}});
                // A failed run stores 1e9. The maximum keeps it even if later runs succeed, so the
                // failure shows in the final check on the main thread.
                worst[static_cast<std::size_t>(k)] = out ? std::max(worst[static_cast<std::size_t>(k)],
                                                                    maxDifference(out->at(0).floats(), (*reference)[0].floats()))
                                                         : 1e9f;
            }
        });
    for (auto& t : threads) t.join();
    for (float w : worst) EXPECT_LT(w, 1e-4f);
}

}  // namespace
}  // namespace uvo::onnx

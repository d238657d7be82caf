// The Reduce family beyond what the conformance data covers: axes given as an input (opset 18),
// reductions over nothing, the empty-axes switch, large values, and the int64 frame count that
// PyTorch's exporter computes for an unbiased variance (Shape -> Gather -> ReduceProd -> Cast).
#include "platform/onnx/Onnx.h"
#include "tests/platform/onnx/OnnxWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace uvo::onnx {
namespace {

using test::attrInt;
using test::attrInts;
using test::GraphWriter;

// The element type codes of ONNX, as the writer stores them and as the Cast attribute "to" expects
// them.
constexpr int32_t kFloat = 1;
constexpr int32_t kInt64 = 7;
const float kInf = std::numeric_limits<float>::infinity();

// y = <op>(x, axes) at opset 18, where the axes are an input; no axes input when `axes` is null.
Result<std::vector<Tensor>> reduceAt18(const std::string& op, const Tensor& x, const std::vector<int64_t>* axes,
                                       std::vector<test::Proto> attrs = {})
{
    GraphWriter g;
    // Declares only the rank of x and leaves every dimension symbolic, so a shape with a zero in
    // it can be fed too.
    g.input("x", kFloat, std::vector<int64_t>(static_cast<std::size_t>(x.rank()), -1));
    std::vector<std::string> inputs{"x"};
    // A null pointer leaves the second input out, while a pointer to an empty vector adds an axes
    // tensor of shape {0}. The empty-axes test depends on this difference.
    if (axes) {
        g.initializerInt64("axes", {static_cast<int64_t>(axes->size())}, *axes);
        inputs.push_back("axes");
    }
    g.node(op, inputs, {"y"}, attrs);
    g.output("y", kFloat, {});
    auto model = Model::loadFromBytes(QByteArray::fromStdString(g.model(18)));
    // A load failure comes back through the same Result as a run failure, so the callers check
    // only once.
    if (!model) return model.error();
    return model->run({{"x", x}});
}

// The reduction of a list of values, computed plainly.
double plainly(const std::string& op, const std::vector<double>& v)
{
    // Each operator starts from a value that its first element replaces or leaves unchanged. 1e300
    // lies outside the range of float, so any finite input wins against it.
    double r = op == "ReduceProd" ? 1.0 : op == "ReduceMax" ? -1e300 : op == "ReduceMin" ? 1e300 : 0.0;
    for (double x : v) {
        if (op == "ReduceProd") r *= x;
        else if (op == "ReduceMax") r = std::max(r, x);
        else if (op == "ReduceMin") r = std::min(r, x);
        else if (op == "ReduceL1") r += std::abs(x);
        else if (op == "ReduceL2" || op == "ReduceSumSquare") r += x * x;
        else if (op == "ReduceLogSumExp") r += std::exp(x);
        else r += x;
    }
    if (op == "ReduceL2") return std::sqrt(r);
    if (op == "ReduceLogSumExp" || op == "ReduceLogSum") return std::log(r);
    // Divides by the count, so a mean needs at least one value. The test over no elements compares
    // with fixed numbers and does not come through here.
    if (op == "ReduceMean") return r / static_cast<double>(v.size());
    return r;
}

// Checks ten operators with seven sets of axes against plainly(), which gets the inputs of each
// output element as a list.
TEST(OnnxReduce, axes_given_as_an_input_reduce_those_axes)
{
    const std::vector<int64_t> shape{2, 3, 4};
    std::vector<float> v(24);
    // Gives multiples of 0.25 from -1 to 1.5, which float holds exactly. They include negative
    // values and zeros: k = 1 gives 0.75 and k = 10 gives 0.
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<float>((k * 7) % 11) * 0.25f - 1.0f;
    std::vector<float> positive(v.size());
    // ReduceLogSum takes the logarithm of a plain sum, which must be positive. These values are
    // all at least 0.5.
    for (std::size_t k = 0; k < v.size(); ++k) positive[k] = std::abs(v[k]) + 0.5f;
    // Leading, middle and trailing axes, several at once, and all of them (the general loop and
    // each shortcut of the kernel).
    const std::vector<std::vector<int64_t>> axesSets{{-2}, {0}, {2}, {0, 1}, {1, 2}, {0, 2}, {0, 1, 2}};
    for (const char* op : {"ReduceSum", "ReduceMean", "ReduceProd", "ReduceMax", "ReduceMin", "ReduceL1", "ReduceL2",
                           "ReduceLogSum", "ReduceLogSumExp", "ReduceSumSquare"}) {
        const std::vector<float>& values = std::string(op) == "ReduceLogSum" ? positive : v;
        const Tensor x = Tensor::fromFloats(shape, values);
        for (const auto& axes : axesSets) {
            bool reduced[3] = {false, false, false};
            // A negative axis counts from the end, so -2 marks axis 1 of the three.
            for (int64_t a : axes) reduced[a < 0 ? a + 3 : a] = true;
            auto out = reduceAt18(op, x, &axes, {attrInt("keepdims", 0)});
            ASSERT_TRUE(out) << op << ": " << out.error().description.toStdString();
            const Tensor& y = (*out)[0];
            // With keepdims at 0 the reduced axes vanish from the shape. Reducing all three leaves
            // an empty shape, which still holds one element.
            std::vector<int64_t> kept;
            for (int j = 0; j < 3; ++j)
                if (!reduced[j]) kept.push_back(shape[static_cast<std::size_t>(j)]);
            ASSERT_EQ(y.shape(), kept) << op;
            // Output element o gathers every input whose kept coordinates spell o.
            std::vector<std::vector<double>> groups(static_cast<std::size_t>(y.elementCount()));
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 3; ++j)
                    for (int k = 0; k < 4; ++k) {
                        int64_t o = 0;
                        const int idx[3] = {i, j, k};
                        // Builds the row-major output index from the kept coordinates alone. With
                        // axis 1 reduced, input (1, 2, 3) goes to output 1 * 4 + 3 = 7 and is read
                        // from 12 + 8 + 3 = 23.
                        for (int d = 0; d < 3; ++d)
                            if (!reduced[d]) o = o * shape[static_cast<std::size_t>(d)] + idx[d];
                        groups[static_cast<std::size_t>(o)].push_back(values[static_cast<std::size_t>(i * 12 + j * 4 + k)]);
                    }
            for (std::size_t o = 0; o < groups.size(); ++o) {
                const double want = plainly(op, groups[o]);
                // The tolerance grows with the expected value and stays at 1e-5 or more, so
                // results near zero are not held to an impossible bound.
                EXPECT_NEAR(y.floats()[o], want, 1e-5 * (1.0 + std::abs(want))) << op << " axes " << axes.size() << " at " << o;
            }
        }
    }
}

TEST(OnnxReduce, a_reduction_over_no_elements_gives_its_identity)
{
    // The middle dimension is zero, so reducing it leaves 2 x 1 x 3 outputs, each of them taken
    // over no inputs at all. No keepdims attribute is passed, and its default keeps the 1.
    const Tensor x = Tensor::fromFloats({2, 0, 3}, {});
    const std::vector<int64_t> axes{1};
    // Each value is what the operator gives before it has seen an element. The two logarithms
    // start from a sum of zero, and log(0) is minus infinity.
    const std::pair<const char*, float> rows[] = {
        {"ReduceSum", 0.0f},     {"ReduceProd", 1.0f},  {"ReduceMax", -kInf},      {"ReduceMin", kInf},
        {"ReduceL1", 0.0f},      {"ReduceL2", 0.0f},    {"ReduceSumSquare", 0.0f}, {"ReduceLogSum", -kInf},
        {"ReduceLogSumExp", -kInf},
    };
    for (const auto& [op, identity] : rows) {
        auto out = reduceAt18(op, x, &axes);
        ASSERT_TRUE(out) << op << ": " << out.error().description.toStdString();
        const Tensor& y = (*out)[0];
        ASSERT_EQ(y.shape(), (std::vector<int64_t>{2, 1, 3})) << op;
        for (float f : y.floats()) EXPECT_EQ(f, identity) << op;
    }
    // The mean of nothing is 0 / 0. NaN is not equal to itself, so this cannot be a row of the
    // table.
    auto mean = reduceAt18("ReduceMean", x, &axes);
    ASSERT_TRUE(mean);
    EXPECT_TRUE(std::isnan((*mean)[0].floats()[0]));
}

TEST(OnnxReduce, empty_axes_reduce_everything_unless_told_to_pass_the_input_through)
{
    const Tensor x = Tensor::fromFloats({2, 2}, std::vector<float>{1.0f, -2.0f, 3.0f, 4.0f});
    const std::vector<int64_t> none;
    // Axes left out and axes given as an empty list must behave alike. The cast gives both list
    // entries the same type, which the braces need.
    for (const std::vector<int64_t>* axes : {static_cast<const std::vector<int64_t>*>(nullptr), &none}) {
        auto all = reduceAt18("ReduceMax", x, axes, {attrInt("keepdims", 0)});
        ASSERT_TRUE(all);
        EXPECT_EQ((*all)[0].shape(), std::vector<int64_t>{});
        EXPECT_EQ((*all)[0].floats()[0], 4.0f);
        // With the switch set, the same lack of axes means no reduction at all, so shape and
        // values both come back unchanged.
        auto same = reduceAt18("ReduceProd", x, axes, {attrInt("noop_with_empty_axes", 1)});
        ASSERT_TRUE(same);
        EXPECT_EQ((*same)[0].shape(), x.shape());
        EXPECT_EQ(std::vector<float>((*same)[0].floats().begin(), (*same)[0].floats().end()),
                  std::vector<float>(x.floats().begin(), x.floats().end()));
    }
}

TEST(OnnxReduce, log_sum_exp_of_large_values_does_not_overflow_and_nan_propagates_through_max)
{
    // exp(1000) overflows even double, so the kernel cannot sum plain exponentials. Taking out the
    // largest value gives 1000 + log(1 + 1 + 0), about 1000.693. The minus infinity adds exp(-inf)
    // = 0 and must not turn the result into NaN.
    const Tensor big = Tensor::fromFloats({3}, std::vector<float>{1000.0f, 1000.0f, -kInf});
    auto lse = reduceAt18("ReduceLogSumExp", big, nullptr, {attrInt("keepdims", 0)});
    ASSERT_TRUE(lse);
    // Neighbouring floats near 1000 are about 6e-5 apart, so the bound leaves room for several
    // rounding steps.
    EXPECT_NEAR((*lse)[0].floats()[0], 1000.0f + std::log(2.0f), 1e-3);

    // The NaN stands between two numbers. A maximum made of plain comparisons can lose it, since
    // any comparison with NaN is false.
    const Tensor withNan = Tensor::fromFloats({3}, std::vector<float>{1.0f, std::nanf(""), 2.0f});
    for (const char* op : {"ReduceMax", "ReduceMin"}) {
        auto out = reduceAt18(op, withNan, nullptr);
        ASSERT_TRUE(out);
        EXPECT_TRUE(std::isnan((*out)[0].floats()[0])) << op;
    }
}

// What torch.var(x, dim=-1, unbiased=True) exports to at opsets 11 and 17: the frame count is the
// int64 product of the reduced dimensions, from the axes attribute or input by opset.
TEST(OnnxReduce, frame_count_of_the_exported_unbiased_variance_is_an_exact_int64_product)
{
    for (int64_t opset : {11, 13, 17, 18}) {
        GraphWriter g;
        g.input("x", kFloat, {-1, -1, -1});
        // The values run through the graph as int64: Shape gives {2, 3, 37}, Gather at -1 picks
        // {37}, and ReduceProd over axis 0 makes a scalar 37 of it.
        g.node("Shape", {"x"}, {"shape"});
        g.initializerInt64("last", {1}, {-1});
        g.node("Gather", {"shape", "last"}, {"frames"}, {attrInt("axis", 0)});
        // From opset 18 on, ReduceProd takes its axes as an input. Before that they are an
        // attribute, so each form is written only for the opsets that define it.
        if (opset >= 18) {
            g.initializerInt64("axes", {1}, {0});
            g.node("ReduceProd", {"frames", "axes"}, {"count"}, {attrInt("keepdims", 0)});
        } else {
            g.node("ReduceProd", {"frames"}, {"count"}, {attrInts("axes", {0}), attrInt("keepdims", 0)});
        }
        g.node("Cast", {"count"}, {"y"}, {attrInt("to", kFloat)});
        // Exposes the product before the Cast as a second output, so its type and exact value can
        // be checked.
        g.node("Identity", {"count"}, {"n"});
        g.output("y", kFloat, {});
        g.output("n", kInt64, {});
        auto model = Model::loadFromBytes(QByteArray::fromStdString(g.model(opset)));
        ASSERT_TRUE(model) << opset << ": " << model.error().description.toStdString();
        auto out = model->run({{"x", Tensor::fromFloats({2, 3, 37}, std::vector<float>(2 * 3 * 37, 0.5f))}});
        ASSERT_TRUE(out) << opset << ": " << out.error().description.toStdString();
        EXPECT_EQ((*out)[0].shape(), std::vector<int64_t>{}) << opset;
        EXPECT_EQ((*out)[0].floats()[0], 37.0f) << opset;
        // Outputs come in the order they were declared, y and then n. Asserting the type first
        // keeps the typed read below from looking at other data.
        ASSERT_EQ((*out)[1].type(), ElementType::Int64);
        EXPECT_EQ((*out)[1].data<int64_t>()[0], 37) << opset;
    }
}

}  // namespace
}  // namespace uvo::onnx

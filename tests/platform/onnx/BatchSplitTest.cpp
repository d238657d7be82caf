// Which graphs keep the items of a batch apart, and the item-by-item run that this allows: it must
// give what the whole-batch run gives, for small graphs, both diarization networks as our own
// graphs and as PyTorch exports them.
#include "platform/onnx/Onnx.h"
#include "tests/platform/onnx/NetworkModels.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace uvo::onnx {
namespace {

using test::attrInt;
using test::attrInts;
using test::attrString;
using test::GraphWriter;

// An expected axis of kFree marks an output that is the same for any batch size, so it is returned
// once and not stacked; the other expected values are the axis along which the items are stacked.
constexpr int kFree = BatchSplit::kBatchFree;
// What the item-by-item run may differ from the whole batch by, relative to the output's scale:
// the same sums, at most taken in another order by a kernel made for one item.
constexpr float kRelativeTolerance = 1e-5f;

// Returns the model by value, so a failed load cannot go on: googletest's ASSERT macros need a
// void function, hence EXPECT to record the reason and then abort.
Model load(const std::string& bytes)
{
    // fromStdString takes the length from the string, so the zero bytes inside a serialized model
    // are kept.
    auto m = Model::loadFromBytes(QByteArray::fromStdString(bytes));
    EXPECT_TRUE(m) << (m ? std::string() : m.error().description.toStdString());
    if (!m) std::abort();
    return std::move(*m);
}

// Works like load, but puts the path in the message, since a test that goes through several files
// would otherwise not show which one failed.
Model loadFile(const QString& path)
{
    auto m = Model::load(path);
    EXPECT_TRUE(m) << path.toStdString() << ": " << (m ? std::string() : m.error().description.toStdString());
    if (!m) std::abort();
    return std::move(*m);
}

using test::randomValues;

// One small graph with its expected analysis. The same table serves the test of the analysis and
// the test that compares the two ways of running.
struct GraphCase {
    const char* name;
    // Adds nodes and outputs to a graph whose input "x" is [batch, 4, 6].
    std::function<void(GraphWriter&)> build;
    std::vector<int> axes;  // per output; empty: the graph mixes items
};

// Puts the case's nodes behind the common input. The default opset 17 matters to the node forms in
// the table: there ReduceSum, Squeeze and Unsqueeze take their axes as an input, while ReduceMean
// still takes them as an attribute.
std::string caseModel(const GraphCase& c, int64_t opset = 17)
{
    GraphWriter g;
    // Element type 1 is float, and -1 leaves the batch size open; a fixed size on axis 0 would
    // make a graph inseparable, as the two-input test shows.
    g.input("x", 1, {-1, 4, 6});
    c.build(g);
    return g.model(opset);
}

// The batch size as a one-element vector, from the shape of x: [N].
void batchSizeOf(GraphWriter& g, const std::string& out)
{
    // The intermediate names start with the output's name, so they stay unique as long as each
    // call in a graph gets its own name. For nine items Shape gives [9, 4, 6], the scalar index 0
    // picks the scalar 9, and Unsqueeze turns it into [9], which Concat can join to other
    // dimensions.
    g.node("Shape", {"x"}, {out + ".shape"});
    g.initializerInt64(out + ".zero", {}, {0});
    g.node("Gather", {out + ".shape", out + ".zero"}, {out + ".n"}, {attrInt("axis", 0)});
    g.initializerInt64(out + ".axis", {1}, {0});
    g.node("Unsqueeze", {out + ".n", out + ".axis"}, {out});
}

// Built on the first call and kept for the whole run, so the returned reference stays valid. A new
// case needs one axis for each output, in the order of the output calls, or an empty list if any
// output mixes items.
const std::vector<GraphCase>& graphCases()
{
    static const std::vector<GraphCase> cases = {
        {"elementwise_with_a_broadcast_weight",
         [](GraphWriter& g) {
             // The leading 1 makes the weight broadcast over the batch, so an item gets the same
             // factors alone or among others.
             g.initializer("w", {1, 4, 1}, std::vector<float>(4, 2.0f));
             g.node("Mul", {"x", "w"}, {"y"});
             g.node("Relu", {"y"}, {"z"});
             g.output("z", 1, {});
         },
         {0}},
        // (The tests run batches of 9.)
        {"elementwise_with_a_weight_as_long_as_the_batch_pairs_rows_with_items",
         [](GraphWriter& g) {
             // Row k of the weight belongs to item k. An item run alone as [1, 4, 6] would
             // broadcast against all nine rows and give nine results in place of one.
             std::vector<float> w(9 * 24);
             for (std::size_t k = 0; k < w.size(); ++k) w[k] = static_cast<float>(k % 7);
             g.initializer("w", {9, 4, 6}, w);
             g.node("Add", {"x", "w"}, {"y"});
             g.output("y", 1, {});
         },
         {}},
        {"transpose_moves_the_batch_axis",
         [](GraphWriter& g) {
             // Output axis 0 is input axis 2, so [N, 4, 6] becomes [6, N, 4] and the items must be
             // stacked along axis 1.
             g.node("Transpose", {"x"}, {"y"}, {attrInts("perm", {2, 0, 1})});
             g.output("y", 1, {});
         },
         {1}},
        {"reduce_over_time_and_softmax_over_the_last_axis",
         [](GraphWriter& g) {
             // The sum removes the last axis and leaves [N, 4]. Softmax over -1 is then over the
             // four channels of one item; a negative axis has to be resolved against the reduced
             // rank, not that of x.
             g.initializerInt64("axes", {1}, {-1});
             g.node("ReduceSum", {"x", "axes"}, {"s"}, {attrInt("keepdims", 0)});
             g.node("Softmax", {"s"}, {"y"}, {attrInt("axis", -1)});
             g.output("y", 1, {});
         },
         {0}},
        {"reduce_over_the_batch",
         [](GraphWriter& g) {
             // The mean runs across the items; an item alone would be its own mean.
             g.node("ReduceMean", {"x"}, {"y"}, {attrInts("axes", {0}), attrInt("keepdims", 1)});
             g.output("y", 1, {});
         },
         {}},
        {"softmax_over_the_batch",
         [](GraphWriter& g) {
             g.node("Softmax", {"x"}, {"y"}, {attrInt("axis", 0)});
             g.output("y", 1, {});
         },
         {}},
        {"reshape_copying_the_batch",
         [](GraphWriter& g) {
             // In a Reshape a 0 copies the input's dimension and -1 takes what is left, so the
             // result is [N, 24] for any N.
             g.initializerInt64("shape", {2}, {0, -1});
             g.node("Reshape", {"x", "shape"}, {"y"});
             g.output("y", 1, {});
         },
         {0}},
        {"reshape_to_the_batch_size_taken_from_the_shape",
         [](GraphWriter& g) {
             // The target is [N, 2, -1], computed while the graph runs: [9, 2, 12] for nine items
             // and [1, 2, 12] for one. The analysis must follow the batch size as a value through
             // Gather, Unsqueeze and Concat to see that axis 0 is still the batch.
             batchSizeOf(g, "n");
             g.initializerInt64("rest", {2}, {2, -1});
             g.node("Concat", {"n", "rest"}, {"shape"}, {attrInt("axis", 0)});
             g.node("Reshape", {"x", "shape"}, {"y"});
             g.output("y", 1, {});
         },
         {0}},
        {"reshape_to_one_row",
         [](GraphWriter& g) {
             // Nine items give one axis of 216 elements, so axis 0 no longer counts items.
             g.initializerInt64("shape", {1}, {-1});
             g.node("Reshape", {"x", "shape"}, {"y"});
             g.output("y", 1, {});
         },
         {}},
        {"reshape_to_one_item",
         [](GraphWriter& g) {
             // All items end up side by side in a single row, [1, 216] for nine. For one item the
             // result [1, 24] looks like a batch of one, so a look at that case alone would
             // mislead.
             g.initializerInt64("shape", {2}, {1, -1});
             g.node("Reshape", {"x", "shape"}, {"y"});
             g.output("y", 1, {});
         },
         {}},
        {"reshape_to_a_fixed_batch",
         [](GraphWriter& g) {
             // The literal 8 is right for eight items only; an item alone has 24 elements and
             // cannot fill [8, 4, 6].
             g.initializerInt64("shape", {3}, {8, 4, 6});
             g.node("Reshape", {"x", "shape"}, {"y"});
             g.output("y", 1, {});
         },
         {}},
        {"transpose_then_reshape_merging_the_batch",
         [](GraphWriter& g) {
             // After the transpose the shape is [4, N, 6]. The 0 now copies the 4 channels, and -1
             // merges batch and time into N * 6, so no axis is left along which items could be
             // stacked.
             g.node("Transpose", {"x"}, {"t"}, {attrInts("perm", {1, 0, 2})});
             g.initializerInt64("shape", {2}, {0, -1});
             g.node("Reshape", {"t", "shape"}, {"y"});
             g.output("y", 1, {});
         },
         {}},
        {"product_with_a_weight",
         [](GraphWriter& g) {
             // The product contracts the last axis of x, [N, 4, 6] by [6, 3] to [N, 4, 3], and
             // leaves the batch alone.
             g.initializer("w", {6, 3}, std::vector<float>(18, 0.5f));
             g.node("MatMul", {"x", "w"}, {"y"});
             g.output("y", 1, {});
         },
         {0}},
        {"product_contracting_the_batch",
         [](GraphWriter& g) {
             // The transpose makes the batch the last axis, [4, 6, N], which is the axis that
             // MatMul sums over.
             g.node("Transpose", {"x"}, {"t"}, {attrInts("perm", {1, 2, 0})});
             g.node("MatMul", {"t", "x"}, {"y"});
             g.output("y", 1, {});
         },
         {}},
        {"gemm_with_the_batch_as_contracted_rows",
         [](GraphWriter& g) {
             // r is [N, 24], and transA turns it into [24, N], so the sum over the five rows of w
             // is a sum over items.
             g.initializerInt64("shape", {2}, {0, -1});
             g.node("Reshape", {"x", "shape"}, {"r"});
             g.initializer("w", {5, 3}, std::vector<float>(15, 0.5f));
             g.node("Gemm", {"r", "w"}, {"y"}, {attrInt("transA", 1)});
             g.output("y", 1, {});
         },
         {}},
        {"concat_over_the_batch",
         [](GraphWriter& g) {
             // The whole batch gives items 0 to N-1 and then the same again, while stacking single
             // runs would give 0, 0, 1, 1 and so on.
             g.node("Concat", {"x", "x"}, {"y"}, {attrInt("axis", 0)});
             g.output("y", 1, {});
         },
         {}},
        {"concat_over_channels",
         [](GraphWriter& g) {
             g.node("Concat", {"x", "x"}, {"y"}, {attrInt("axis", 1)});
             g.output("y", 1, {});
         },
         {0}},
        {"slice_of_the_batch",
         [](GraphWriter& g) {
             // Keeps the first item of the batch. Run one by one, each item would be the first and
             // would be kept.
             g.initializerInt64("starts", {1}, {0});
             g.initializerInt64("ends", {1}, {1});
             g.initializerInt64("axes", {1}, {0});
             g.node("Slice", {"x", "starts", "ends", "axes"}, {"y"});
             g.output("y", 1, {});
         },
         {}},
        {"gather_of_one_item",
         [](GraphWriter& g) {
             // Index 0 on the batch axis names a particular item, which has another meaning once
             // the items run alone.
             g.initializerInt64("index", {1}, {0});
             g.node("Gather", {"x", "index"}, {"y"}, {attrInt("axis", 0)});
             g.output("y", 1, {});
         },
         {}},
        {"gather_of_a_channel",
         [](GraphWriter& g) {
             // A scalar index removes the channel axis, so the output is [N, 6] with the batch
             // still in front.
             g.initializerInt64("index", {}, {2});
             g.node("Gather", {"x", "index"}, {"y"}, {attrInt("axis", 1)});
             g.output("y", 1, {});
         },
         {0}},
        {"divided_by_the_batch_size",
         [](GraphWriter& g) {
             // The batch size enters as a value, not as a dimension: nine items are divided by 9,
             // an item alone by 1.
             batchSizeOf(g, "n");
             g.node("Cast", {"n"}, {"nf"}, {attrInt("to", 1)});
             g.node("Div", {"x", "nf"}, {"y"});
             g.output("y", 1, {});
         },
         {}},
        {"divided_by_the_frame_count",
         [](GraphWriter& g) {
             // The counterpart of the case above: index -1 reads the 6 from [N, 4, 6], which does
             // not depend on N, so dividing by it is the same for any batch. Values taken from a
             // shape thus have to be judged element by element.
             g.node("Shape", {"x"}, {"shape"});
             g.initializerInt64("last", {1}, {-1});
             g.node("Gather", {"shape", "last"}, {"frames"}, {attrInt("axis", 0)});
             g.node("ReduceProd", {"frames"}, {"count"}, {attrInt("keepdims", 0)});
             g.node("Cast", {"count"}, {"countf"}, {attrInt("to", 1)});
             g.node("Div", {"x", "countf"}, {"y"});
             g.output("y", 1, {});
         },
         {0}},
        {"flatten_keeping_the_batch",
         [](GraphWriter& g) {
             // Axis 1 splits the shape into N and 4 * 6, giving [N, 24].
             g.node("Flatten", {"x"}, {"y"}, {attrInt("axis", 1)});
             g.output("y", 1, {});
         },
         {0}},
        {"flatten_into_one_row",
         [](GraphWriter& g) {
             // Axis 0 leaves nothing in front of the split, so the result is a single row, [1, N *
             // 24].
             g.node("Flatten", {"x"}, {"y"}, {attrInt("axis", 0)});
             g.output("y", 1, {});
         },
         {}},
        {"an_output_of_the_item_shape_is_batch_free",
         [](GraphWriter& g) {
             g.node("Shape", {"x"}, {"shape"});
             // Elements 1 and 2 of the shape are [4, 6]; N is cut away, which makes this output
             // independent of the batch.
             g.initializerInt64("starts", {1}, {1});
             g.initializerInt64("ends", {1}, {3});
             g.node("Slice", {"shape", "starts", "ends"}, {"itemShape"});
             g.node("Relu", {"x"}, {"y"});
             g.output("y", 1, {});
             g.output("itemShape", 7, {});
         },
         {0, kFree}},
        {"an_output_of_the_batch_size",
         [](GraphWriter& g) {
             // The output's value is N itself. Items run alone would each report 1.
             batchSizeOf(g, "n");
             g.output("n", 7, {});
         },
         {}},
        {"zeros_of_the_batch_shape_added",
         [](GraphWriter& g) {
             // Here N decides only how long the zeros are. An item alone gets zeros of [1, 4, 6],
             // so the sum stays separable.
             g.node("Shape", {"x"}, {"shape"});
             g.node("ConstantOfShape", {"shape"}, {"zeros"});
             g.node("Add", {"x", "zeros"}, {"y"});
             g.output("y", 1, {});
         },
         {0}},
        {"lstm_reading_the_batch_as_time",
         [](GraphWriter& g) {
             // Without a layout attribute the LSTM reads axis 0 as time, so the hidden state would
             // pass from one item to the next. The 12 in the weights is four gates times a hidden
             // size of 3.
             std::mt19937 rng(3);
             g.randomInitializer("W", {1, 12, 6}, 0.3f, rng);
             g.randomInitializer("R", {1, 12, 3}, 0.3f, rng);
             g.node("LSTM", {"x", "W", "R"}, {"Y"}, {attrInt("hidden_size", 3)});
             g.output("Y", 1, {});
         },
         {}},
        {"lstm_with_a_batch_free_initial_state",
         [](GraphWriter& g) {
             std::mt19937 rng(3);
             g.node("Transpose", {"x"}, {"t"}, {attrInts("perm", {1, 0, 2})});
             g.randomInitializer("W", {1, 12, 6}, 0.3f, rng);
             g.randomInitializer("R", {1, 12, 3}, 0.3f, rng);
             // The transpose puts the batch where the LSTM expects it, but the initial state has
             // eight rows, one for each item of a batch of eight, and a single item cannot take
             // its own row from it.
             g.randomInitializer("h0", {1, 8, 3}, 0.3f, rng);
             g.node("LSTM", {"t", "W", "R", "", "", "h0"}, {"Y"}, {attrInt("hidden_size", 3)});
             g.output("Y", 1, {});
         },
         {}},
        {"reshape_with_the_batch_size_after_the_batch_axis",
         [](GraphWriter& g) {
             // The shape is [0, N, -1], so the batch size also sets the length of axis 1. An item
             // alone would get [1, 1, 24], a different item shape than within a larger batch.
             batchSizeOf(g, "n");
             g.initializerInt64("zero", {1}, {0});
             g.initializerInt64("rest", {1}, {-1});
             g.node("Concat", {"zero", "n", "rest"}, {"shape"}, {attrInt("axis", 0)});
             g.node("Reshape", {"x", "shape"}, {"y"});
             g.output("y", 1, {});
         },
         {}},
        {"squeeze_of_a_unit_axis",
         [](GraphWriter& g) {
             // Axis 2 is added and the same axis is removed, so the batch axis is not touched
             // whatever its length.
             g.initializerInt64("axis", {1}, {2});
             g.node("Unsqueeze", {"x", "axis"}, {"u"});
             g.node("Squeeze", {"u", "axis"}, {"y"});
             g.output("y", 1, {});
         },
         {0}},
        {"squeeze_without_axes_takes_the_batch_axis_of_one_item",
         [](GraphWriter& g) {
             g.initializerInt64("axis", {1}, {2});
             g.node("Unsqueeze", {"x", "axis"}, {"u"});
             // Without axes Squeeze drops every dimension of length 1. In a batch of nine that is
             // the added axis only, but for one item the batch axis goes as well and the rank
             // changes.
             g.node("Squeeze", {"u"}, {"y"});
             g.output("y", 1, {});
         },
         {}},
        {"slice_of_time",
         [](GraphWriter& g) {
             // The end -1 counts from the back, so frames 1 to 4 of the six remain and the output
             // is [N, 4, 4].
             g.initializerInt64("starts", {1}, {1});
             g.initializerInt64("ends", {1}, {-1});
             g.initializerInt64("axes", {1}, {2});
             g.node("Slice", {"x", "starts", "ends", "axes"}, {"y"});
             g.output("y", 1, {});
         },
         {0}},
        {"weight_expanded_to_the_batch_shape",
         [](GraphWriter& g) {
             // The weight has length 1 on axis 0, so expanding it to x's shape repeats the same
             // values for each item.
             g.initializer("w", {1, 4, 1}, {1.0f, 2.0f, 3.0f, 4.0f});
             g.node("Shape", {"x"}, {"shape"});
             g.node("Expand", {"w", "shape"}, {"e"});
             g.node("Mul", {"x", "e"}, {"y"});
             g.output("y", 1, {});
         },
         {0}},
        {"weight_with_rows_expanded_over_the_batch",
         [](GraphWriter& g) {
             // Nine rows on axis 0 pair with nine items. Expand broadcasts both ways, so for a
             // single item the result would still have nine rows.
             g.initializer("w", {9, 1, 1}, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f});
             g.node("Shape", {"x"}, {"shape"});
             g.node("Expand", {"w", "shape"}, {"e"});
             g.node("Mul", {"x", "e"}, {"y"});
             g.output("y", 1, {});
         },
         {}},
        {"batch_first_lstm_with_lengths_of_the_batch_shape",
         [](GraphWriter& g) {
             std::mt19937 rng(4);
             g.node("Shape", {"x"}, {"shape"});
             // Takes [N] from the shape, so that ConstantOfShape makes one sequence length for
             // each item.
             g.initializerInt64("starts", {1}, {0});
             g.initializerInt64("ends", {1}, {1});
             g.node("Slice", {"shape", "starts", "ends"}, {"n"});
             test::Proto three;
             // These are the fields of an ONNX TensorProto: 1 the dimensions, 2 the type (6 is
             // int32), 8 the name and 5 the int32 data. The int32 type is needed because LSTM
             // takes its sequence lengths as int32, while ConstantOfShape gives float zeros by
             // default.
             three.packedI64(1, {1}).i64(2, 6).bytes(8, "three").packedI64(5, {3});
             g.node("ConstantOfShape", {"n"}, {"lengths"}, {test::attrTensor("value", three)});
             g.randomInitializer("W", {1, 12, 6}, 0.5f, rng);
             g.randomInitializer("R", {1, 12, 3}, 0.5f, rng);
             // Layout 1 puts the batch on axis 0 of the input and of both outputs, hence the two
             // expected zeros. The length of 3 stops each item one step before its four are used
             // up.
             g.node("LSTM", {"x", "W", "R", "", "lengths"}, {"Y", "Yh"}, {attrInt("hidden_size", 3), attrInt("layout", 1)});
             g.output("Y", 1, {});
             g.output("Yh", 1, {});
         },
         {0, 0}},
        // Numbers from a hostile file: the arithmetic on shapes must not overflow.
        {"shape_arithmetic_beyond_int64",
         [](GraphWriter& g) {
             batchSizeOf(g, "n");
             g.initializerInt64("huge", {1}, {INT64_MAX});
             g.node("Concat", {"huge", "n"}, {"dims"}, {attrInt("axis", 0)});
             // The first elements multiply INT64_MAX by itself, which int64 cannot hold. The
             // expected answer is a graph that is not separable, reached without relying on a
             // wrapped product.
             g.initializerInt64("factors", {2}, {INT64_MAX, -1});
             g.node("Mul", {"dims", "factors"}, {"product"});
             g.node("Div", {"dims", "factors"}, {"quotient"});
             g.node("Add", {"product", "quotient"}, {"sum"});
             g.node("Reshape", {"x", "sum"}, {"y"});
             g.output("y", 1, {});
         },
         {}},
        {"an_operator_without_a_rule",
         [](GraphWriter& g) {
             // An operator that the analysis does not know must count as mixing items, since a
             // wrong yes would change results while a wrong no costs only the split.
             g.node("Range", {"x", "x", "x"}, {"y"});
             g.output("y", 1, {});
         },
         {}},
    };
    return cases;
}

TEST(BatchSplit, each_small_graph_is_separable_exactly_when_it_keeps_items_apart)
{
    for (const GraphCase& c : graphCases()) {
        SCOPED_TRACE(c.name);
        auto m = Model::loadFromBytes(QByteArray::fromStdString(caseModel(c)));
        ASSERT_TRUE(m) << m.error().description.toStdString();
        const BatchSplit& split = m->batchSplit();
        EXPECT_EQ(split.separable, !c.axes.empty()) << split.reason;
        // For a graph that mixes items this also requires outputAxes to be empty, not partly
        // filled from the outputs examined before the mixing one.
        EXPECT_EQ(split.outputAxes, c.axes);
        if (!split.separable) EXPECT_FALSE(split.reason.empty());
    }
}

// Every separable small graph: the item-by-item run stacks what the batch gives; and a graph
// that mixes items still runs (as one batch) at many threads.
TEST(BatchSplit, small_graphs_give_the_same_outputs_item_by_item_as_in_one_batch)
{
    constexpr int64_t kItems = 9;  // as long as the weights of some graphs: the whole batch runs
    const std::vector<float> x = randomValues(kItems * 24, 5);
    for (const GraphCase& c : graphCases()) {
        SCOPED_TRACE(c.name);
        Model m = load(caseModel(c));
        // The thread count selects the way of running on the same model: one thread takes the
        // whole batch at once, eight allow the run item by item.
        m.setThreadCount(1);
        auto whole = m.run({{"x", Tensor::fromFloats({kItems, 4, 6}, x)}});
        m.setThreadCount(8);
        auto split = m.run({{"x", Tensor::fromFloats({kItems, 4, 6}, x)}});
        // Whether the run succeeds must not depend on the thread count either; this has to be
        // checked before either result is read.
        ASSERT_EQ(static_cast<bool>(whole), static_cast<bool>(split));
        if (!whole) continue;  // e.g. a weight made for another batch size: refused either way
        ASSERT_EQ(whole->size(), split->size());
        for (std::size_t k = 0; k < whole->size(); ++k) {
            const Tensor& a = (*whole)[k];
            const Tensor& b = (*split)[k];
            ASSERT_EQ(a.shape(), b.shape()) << "output " << k;
            ASSERT_EQ(a.type(), b.type());
            // The outputs that are not float in the table are shapes and sizes of type int64, and
            // these must match exactly.
            if (a.type() != ElementType::Float) {
                EXPECT_EQ(std::vector<int64_t>(a.int64s().begin(), a.int64s().end()), std::vector<int64_t>(b.int64s().begin(), b.int64s().end()));
                continue;
            }
            for (std::size_t e = 0; e < a.floats().size(); ++e) ASSERT_NEAR(a.floats()[e], b.floats()[e], 1e-6f) << "element " << e;
        }
    }
}

// y has no channel axis; Unsqueeze makes it [yBatch, 1, 6], so that its row n is added to all four
// channels of item n of x.
std::string twoInputModel(int64_t yBatch)
{
    GraphWriter g;
    g.input("x", 1, {-1, 4, 6});
    g.input("y", 1, {yBatch, 6});
    g.initializerInt64("axis", {1}, {1});
    g.node("Unsqueeze", {"y", "axis"}, {"yu"});
    g.node("Add", {"x", "yu"}, {"z"});
    g.output("z", 1, {});
    return g.model(17);
}

TEST(BatchSplit, several_inputs_split_together_unless_one_fixes_its_axis_0)
{
    // A y fixed at two rows cannot be cut into single items, and that alone makes the whole graph
    // inseparable.
    EXPECT_FALSE(load(twoInputModel(2)).batchSplit().separable);
    Model m = load(twoInputModel(-1));
    ASSERT_TRUE(m.batchSplit().separable) << m.batchSplit().reason;
    constexpr int64_t kItems = 9;
    const std::vector<float> x = randomValues(kItems * 24, 41);
    // Items of both inputs pair up; a y of one row broadcasts over x's batch and must not be
    // taken for a batch of its own.
    for (int64_t yRows : {kItems, int64_t{1}}) {
        SCOPED_TRACE(yRows);
        const std::vector<float> y = randomValues(static_cast<std::size_t>(yRows * 6), 42);
        // With nine rows both inputs are cut together. With one row y must be handed whole to each
        // item, although the model declares its axis 0 as open just like that of x.
        const std::vector<std::pair<std::string, Tensor>> inputs = {{"x", Tensor::fromFloats({kItems, 4, 6}, x)},
                                                                    {"y", Tensor::fromFloats({yRows, 6}, y)}};
        m.setThreadCount(8);
        auto z = m.run(inputs);
        ASSERT_TRUE(z) << z.error().description.toStdString();
        for (int64_t n = 0; n < kItems; ++n)
            for (int64_t c = 0; c < 4; ++c)
                for (int64_t t = 0; t < 6; ++t) {
                    const std::size_t at = static_cast<std::size_t>((n * 4 + c) * 6 + t);
                    // Computed from the inputs and not from a one-thread run, so an error common
                    // to both ways of running would show too. For n = 1, c = 2, t = 3 it adds
                    // x[39] and y[9], or y[3] if y has one row.
                    const float want = x[at] + y[static_cast<std::size_t>((yRows == 1 ? 0 : n) * 6 + t)];
                    ASSERT_FLOAT_EQ((*z)[0].floats()[at], want) << n << " " << c << " " << t;
                }
    }
}

// Indices read from the data: one item's bad index fails that item only, and so the whole run.
TEST(BatchSplit, one_failing_item_fails_the_run)
{
    GraphWriter g;
    g.input("x", 1, {-1, 4, 6});
    // Type 7 is int64, so the samples themselves become the indices. The batch axis of y comes
    // from the indices, while the table is shared by all items.
    g.node("Cast", {"x"}, {"index"}, {attrInt("to", 7)});
    g.initializer("table", {5}, {10.0f, 11.0f, 12.0f, 13.0f, 14.0f});
    g.node("Gather", {"table", "index"}, {"y"}, {attrInt("axis", 0)});
    g.output("y", 1, {});
    Model m = load(g.model(17));
    ASSERT_TRUE(m.batchSplit().separable) << m.batchSplit().reason;
    constexpr int64_t kItems = 9;
    std::vector<float> x(kItems * 24);
    // The values cycle through 0 to 4, the valid indices of the five table entries. As entry i
    // holds 10 + i, the expected output is simply 10 + x.
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = static_cast<float>(k % 5);
    m.setThreadCount(8);
    auto good = m.run({{"x", Tensor::fromFloats({kItems, 4, 6}, x)}});
    ASSERT_TRUE(good) << good.error().description.toStdString();
    for (std::size_t k = 0; k < x.size(); ++k) ASSERT_EQ((*good)[0].floats()[k], 10.0f + x[k]);
    // Changes element 5 of item 6, flat position 149, to an index beyond the table's last entry 4.
    // The other eight items remain valid, so the run must not return their results as if it had
    // succeeded.
    x[6 * 24 + 5] = 7.0f;
    auto bad = m.run({{"x", Tensor::fromFloats({kItems, 4, 6}, x)}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, kRuntimeFailure);
}

// Gives 0 for an empty span, which is why the caller puts a floor under the scale.
float largestMagnitude(std::span<const float> v)
{
    float m = 0.0f;
    for (float x : v) m = std::max(m, std::abs(x));
    return m;
}

// Runs `model` on `inputs` with 1 thread (one batch) and with 8 (item by item), and compares.
void expectSameItemByItem(Model& model, const std::vector<std::pair<std::string, Tensor>>& inputs)
{
    // The model is changed, not copied: it is left at eight threads, so a caller that needs
    // another count afterwards has to set it again.
    model.setThreadCount(1);
    auto whole = model.run(inputs);
    ASSERT_TRUE(whole) << whole.error().description.toStdString();
    model.setThreadCount(8);
    auto split = model.run(inputs);
    ASSERT_TRUE(split) << split.error().description.toStdString();
    ASSERT_EQ(whole->size(), split->size());
    for (std::size_t k = 0; k < whole->size(); ++k) {
        SCOPED_TRACE("output " + std::to_string(k));
        const Tensor& a = (*whole)[k];
        const Tensor& b = (*split)[k];
        ASSERT_EQ(a.shape(), b.shape());
        // The tolerance follows the largest value of the output: a peak of 2 allows a difference
        // of 2e-5. The floor of 1e-3 keeps the limit at 1e-8 or more when an output is almost
        // zero. Reading floats here means that the models passed in may have float outputs only.
        const float scale = std::max(largestMagnitude(a.floats()), 1e-3f);
        float worst = 0.0f;
        std::size_t at = 0;
        for (std::size_t e = 0; e < a.floats().size(); ++e) {
            const float d = std::abs(a.floats()[e] - b.floats()[e]);
            // Keeps only the largest difference, so a failing output gives one message with its
            // position instead of one for each element.
            if (d > worst) {
                worst = d;
                at = e;
            }
        }
        EXPECT_LE(worst, kRelativeTolerance * scale) << "element " << at;
    }
}

// A time-major bidirectional LSTM whose outputs carry the batch on axes 2 and 1, with a
// batch-free output beside them: the stacking must put each item in its place on those axes.
TEST(BatchSplit, an_lstm_batch_stacks_its_outputs_along_their_own_batch_axes)
{
    constexpr int64_t T = 7, I = 5, H = 4, kItems = 10;
    std::mt19937 rng(11);
    GraphWriter g;
    g.input("x", 1, {-1, T, I});
    g.node("Transpose", {"x"}, {"t"}, {attrInts("perm", {1, 0, 2})});
    // The leading 2 is the number of directions, and 4 * H covers the four gates. B has 8 * H
    // values because input and recurrence biases lie one after the other.
    g.randomInitializer("W", {2, 4 * H, I}, 0.5f, rng);
    g.randomInitializer("R", {2, 4 * H, H}, 0.5f, rng);
    g.randomInitializer("B", {2, 8 * H}, 0.5f, rng);
    g.node("LSTM", {"t", "W", "R", "B"}, {"Y", "Yh"}, {attrInt("hidden_size", H), attrString("direction", "bidirectional")});
    g.node("Shape", {"x"}, {"shape"});
    g.initializerInt64("starts", {1}, {1});
    g.initializerInt64("ends", {1}, {3});
    g.node("Slice", {"shape", "starts", "ends"}, {"dims"});
    // Cast to float because expectSameItemByItem compares outputs as floats; the values 7 and 5
    // are exact in that type.
    g.node("Cast", {"dims"}, {"itemShape"}, {attrInt("to", 1)});
    g.output("Y", 1, {});
    g.output("Yh", 1, {});
    g.output("itemShape", 1, {});
    Model m = load(g.model(17));
    ASSERT_TRUE(m.batchSplit().separable) << m.batchSplit().reason;
    // Y is [T, 2, N, H] and Yh is [2, N, H], so the batch lies on axis 2 and axis 1. Simply
    // appending the items' data would be right only for a batch on axis 0.
    EXPECT_EQ(m.batchSplit().outputAxes, (std::vector<int>{2, 1, kFree}));
    const std::vector<float> x = randomValues(kItems * T * I, 12);
    expectSameItemByItem(m, {{"x", Tensor::fromFloats({kItems, T, I}, x)}});
    // Item 3 alone gives the item's slice of the batch's Y [T, 2, N, H].
    m.setThreadCount(8);
    auto batch = m.run({{"x", Tensor::fromFloats({kItems, T, I}, x)}});
    ASSERT_TRUE(batch);
    m.setThreadCount(1);
    // Item 3 starts at 3 * 7 * 5 = 105 and is 35 values long. One thread and one item give a
    // reference in which no stacking takes part.
    auto one = m.run({{"x", Tensor::fromFloats({1, T, I}, std::span<const float>(x).subspan(3 * T * I, T * I))}});
    ASSERT_TRUE(one);
    const auto y = (*batch)[0].floats();
    const auto y3 = (*one)[0].floats();
    // In the batch each pair of step and direction holds ten items, in the single run one. For t =
    // 1, d = 0, h = 2 that is element ((2 * 10) + 3) * 4 + 2 = 94 against 2 * 4 + 2 = 10.
    for (int64_t t = 0; t < T; ++t)
        for (int64_t d = 0; d < 2; ++d)
            for (int64_t h = 0; h < H; ++h)
                EXPECT_NEAR(y[static_cast<std::size_t>(((t * 2 + d) * kItems + 3) * H + h)], y3[static_cast<std::size_t>((t * 2 + d) * H + h)], 1e-5f);
    // The batch-free output must appear once, as {7, 5}, and not once for each of the ten items.
    EXPECT_EQ(std::vector<float>((*batch)[2].floats().begin(), (*batch)[2].floats().end()), (std::vector<float>{T, I}));
}

TEST(BatchSplit, both_network_graphs_are_separable_and_run_item_by_item_as_in_one_batch)
{
    test::SegmentationSizes s;
    s.sincFilters = 8;
    s.convChannels = 8;
    s.lstmHidden = 8;
    s.lstmLayers = 2;
    s.linear = 16;
    Model seg = load(test::segmentationModel(s));
    EXPECT_TRUE(seg.batchSplit().separable) << seg.batchSplit().reason;
    EXPECT_EQ(seg.batchSplit().outputAxes, std::vector<int>{0});
    // Twelve items of one channel with 4000 samples; the number of random values must equal the
    // product of the shape.
    expectSameItemByItem(seg, {{"x", Tensor::fromFloats({12, 1, 4000}, randomValues(12 * 4000, 21))}});

    test::EmbeddingSizes e;
    e.base = 4;
    e.blocks = {1, 2, 1, 1};
    e.dims = 16;
    Model emb = load(test::embeddingModel(e));
    EXPECT_TRUE(emb.batchSplit().separable) << emb.batchSplit().reason;
    EXPECT_EQ(emb.batchSplit().outputAxes, std::vector<int>{0});
    expectSameItemByItem(emb, {{"feats", Tensor::fromFloats({16, 40, 80}, randomValues(16 * 40 * 80, 22))}});
}

// The folder comes from a macro set by the build, which has to be a string literal for
// QStringLiteral to accept it.
const QString kExported = QStringLiteral(UVO_EXPORTED_MODELS);

TEST(BatchSplit, every_pytorch_export_is_separable_and_runs_item_by_item_as_in_one_batch)
{
    struct Export {
        const char* file;
        std::vector<int64_t> batch;  // empty: the export takes one fixed shape only
    };
    const std::vector<Export> exports = {
        {"segmentation-opset11.onnx", {10, 1, 6000}}, {"segmentation-opset14.onnx", {10, 1, 6000}},
        {"segmentation-opset17.onnx", {10, 1, 6000}}, {"segmentation-opset17-fixed.onnx", {}},
        {"embedding-opset11.onnx", {16, 48, 80}},     {"embedding-opset14.onnx", {16, 48, 80}},
        {"embedding-opset17.onnx", {16, 48, 80}},
    };
    for (const Export& e : exports) {
        SCOPED_TRACE(e.file);
        Model m = loadFile(kExported + QLatin1Char('/') + QLatin1String(e.file));
        // Checked for the fixed-shape export too: its analysis must succeed even though no batch
        // of another size can be run on it.
        EXPECT_TRUE(m.batchSplit().separable) << m.batchSplit().reason;
        EXPECT_EQ(m.batchSplit().outputAxes, std::vector<int>{0});
        if (e.batch.empty()) continue;
        int64_t n = 1;
        for (int64_t d : e.batch) n *= d;
        // The input name is read from the model, so the table needs no names and the same loop
        // serves both kinds of network. For a segmentation export n is 10 * 1 * 6000 = 60000
        // values.
        expectSameItemByItem(m, {{m.inputNames()[0], Tensor::fromFloats(e.batch, randomValues(static_cast<std::size_t>(n), 31))}});
    }
}

}  // namespace
}  // namespace uvo::onnx

// Follows every value of the graph from its inputs, operator by operator. The rules read their
// attributes the way the kernels do (same defaults and opset rules), since what matters is what
// our kernels compute, and each rule says "separable" only for the cases it is sure of.
#include "platform/onnx/BatchSplit.h"

#include "platform/onnx/Kernel.h"

#include <algorithm>
#include <set>

namespace uvo::onnx {

namespace {

using Element = BatchSplitAnalysis::Element;
using Value = BatchSplitAnalysis::Value;
using EK = Element::Kind;
using VK = Value::Kind;
using Inputs = std::vector<std::optional<Value>>;

// Integer vectors longer than this are not followed element by element (shapes are short).
constexpr int64_t kMaxTrackedElements = 64;

// A value with one slice per item along `axis`. A rank of -1 means the rank is unknown, while the
// axis is still known counting from the front.
Value batched(int axis, int rank)
{
    Value v;
    v.kind = VK::Batched;
    v.axis = axis;
    v.rank = rank;
    return v;
}

// A value that is the same whatever the batch is. Its dims stay unset, so rules that need a size
// of 1 on some axis will refuse it unless the caller fills them in.
Value batchFree(int rank)
{
    Value v;
    v.rank = rank;
    return v;
}

bool isIntegerType(ElementType t) { return t == ElementType::Int64 || t == ElementType::Int32; }

// Builds a tracked integer vector or scalar. One element that is the batch size, or that may
// depend on it, makes the whole value Sized; otherwise it is Free. Dims are set for Free vectors
// alone, so the length of a Sized one has to be read from its elements.
Value vectorOf(std::vector<Element> elements, bool scalar)
{
    Value v;
    const bool sized = std::any_of(elements.begin(), elements.end(), [](const Element& e) {
        return e.kind == EK::BatchSize || e.kind == EK::Unknown;
    });
    v.kind = sized ? VK::Sized : VK::Free;
    v.rank = scalar ? 0 : 1;
    v.scalar = scalar;
    if (!sized) v.dims = scalar ? std::vector<int64_t>{} : std::vector<int64_t>{static_cast<int64_t>(elements.size())};
    v.elements = std::move(elements);
    return v;
}

Value fromTensor(const Tensor& t)
{
    Value v;
    v.rank = t.rank();
    v.dims = t.shape();
    // Short integer tensors of rank 0 or 1 may be shapes, axes or indices, so their numbers are
    // kept. Other tensors keep just rank and dims, which is enough for the broadcasting checks.
    if (isIntegerType(t.type()) && t.rank() <= 1 && t.elementCount() <= kMaxTrackedElements) {
        std::vector<Element> e;
        for (int64_t k = 0; k < t.elementCount(); ++k)
            e.push_back({EK::Known, t.type() == ElementType::Int64 ? t.data<int64_t>()[k] : t.data<int32_t>()[k]});
        v.elements = std::move(e);
        v.scalar = t.rank() == 0;
    }
    return v;
}

// The values of a vector known at load time.
std::optional<std::vector<int64_t>> knownInts(const std::optional<Value>& v)
{
    // One element that is not a known number makes the whole answer nullopt. An empty vector is
    // different: it gives an empty list.
    if (!v || !v->elements) return std::nullopt;
    std::vector<int64_t> out;
    for (const Element& e : *v->elements) {
        if (e.kind != EK::Known) return std::nullopt;
        out.push_back(e.value);
    }
    return out;
}

// An omitted optional input counts as free, so callers can test optional positions without
// checking for presence first.
bool isFree(const std::optional<Value>& v) { return !v || v->kind == VK::Free; }

// The fallback when the exact number is lost. Known and Free elements give Free, a number that
// does not depend on the batch; anything touched by BatchSize or Unknown gives Unknown. The 0 is a
// placeholder that is not meant to be read.
Element freeOrUnknown(const Element& a, const Element& b)
{
    const bool aFree = a.kind == EK::Known || a.kind == EK::Free;
    const bool bFree = b.kind == EK::Known || b.kind == EK::Free;
    return {aFree && bFree ? EK::Free : EK::Unknown, 0};
}

// One element of integer arithmetic on shapes. The batch size survives only the identities.
Element combine(const std::string& op, const Element& a, const Element& b)
{
    // Two known numbers give a known number, as 6 / 3 gives 2, while 7 / 2 becomes Free. Requiring
    // a positive divisor rules out division by zero and the one quotient that overflows, the
    // smallest integer divided by -1.
    if (a.kind == EK::Known && b.kind == EK::Known) {
        // Numbers from the file: an overflow only gives up the number.
        int64_t r = 0;
        if (op == "Add" && !__builtin_add_overflow(a.value, b.value, &r)) return {EK::Known, r};
        if (op == "Sub" && !__builtin_sub_overflow(a.value, b.value, &r)) return {EK::Known, r};
        if (op == "Mul" && !__builtin_mul_overflow(a.value, b.value, &r)) return {EK::Known, r};
        // Exact quotients only: the rounding of the kernels does not matter then.
        if (op == "Div" && b.value > 0 && a.value % b.value == 0) return {EK::Known, a.value / b.value};
        return freeOrUnknown(a, b);
    }
    auto is = [](const Element& e, int64_t v) { return e.kind == EK::Known && e.value == v; };
    // BatchSize * 1, BatchSize / 1, BatchSize + 0 and BatchSize - 0 are still the batch size, but
    // BatchSize * 2 becomes Unknown. With the batch size on the right just 1 * b and 0 + b
    // qualify, since 0 - b and 1 / b are other numbers.
    if (a.kind == EK::BatchSize && ((op == "Mul" || op == "Div") && is(b, 1))) return a;
    if (a.kind == EK::BatchSize && ((op == "Add" || op == "Sub") && is(b, 0))) return a;
    if (b.kind == EK::BatchSize && ((op == "Mul" && is(a, 1)) || (op == "Add" && is(a, 0)))) return b;
    return freeOrUnknown(a, b);
}

// Turns a possibly negative axis into one counted from the front, so -1 at rank 3 gives 2. An
// unknown rank and an axis out of range both give nullopt, which callers treat as a refusal.
std::optional<int> normalise(int64_t axis, int rank)
{
    if (rank < 0) return std::nullopt;
    const int64_t n = normaliseAxis(axis, rank);
    if (n < 0) return std::nullopt;
    return static_cast<int>(n);
}

// Applies the rule for one node to the values of its inputs. Each rule returns the output values,
// or nullopt with the reason left in m_why. The object keeps references to the node and the
// inputs, so both must outlive it.
class Rules {
public:
    Rules(const NodeDef& node, int64_t opset, const Inputs& in) : m_node(node), m_opset(opset), m_in(in), m_attrs(node) {}

    std::optional<std::vector<Value>> apply();
    const std::string& why() const { return m_why; }

private:
    using Out = std::optional<std::vector<Value>>;

    // Lets a rule refuse in a single return statement: the reason is stored for why() and the
    // empty result tells apply() to give up on the node.
    Out no(const std::string& why)
    {
        m_why = why;
        return std::nullopt;
    }
    static Out one(Value v) { return std::vector<Value>{std::move(v)}; }
    const std::optional<Value>& in(std::size_t k) const
    {
        // The function returns a reference, so a position past the end needs an object that
        // outlives the call. An input left off the end of the list therefore looks the same as one
        // omitted in the middle.
        static const std::optional<Value> absent;
        return k < m_in.size() ? m_in[k] : absent;
    }
    bool anyBatched() const
    {
        return std::any_of(m_in.begin(), m_in.end(), [](const std::optional<Value>& v) { return v && v->kind == VK::Batched; });
    }
    bool anySized() const
    {
        return std::any_of(m_in.begin(), m_in.end(), [](const std::optional<Value>& v) { return v && v->kind == VK::Sized; });
    }
    // Inputs other than `except` must not depend on the batch (weights, parameters).
    bool othersFree(std::initializer_list<std::size_t> except) const
    {
        for (std::size_t k = 0; k < m_in.size(); ++k)
            if (std::find(except.begin(), except.end(), k) == except.end() && !isFree(m_in[k])) return false;
        return true;
    }
    // The axes a node names through an attribute or (when the attribute is absent) an input.
    std::optional<std::optional<std::vector<int64_t>>> axesFrom(bool attributeFirst, std::size_t input)
    {
        // The two optionals mean different things. An empty outer one says that axes are given but
        // their numbers are not known; an empty inner one says that the node names no axes at all,
        // which some operators read as all axes. With attributeFirst false the attribute is
        // ignored even if it is present.
        const Attribute* a = m_node.attribute("axes");
        if (attributeFirst && a && a->kind == Attribute::Kind::Ints) return std::optional<std::vector<int64_t>>(a->ints);
        if (in(input)) {
            auto v = knownInts(in(input));
            if (!v) return std::nullopt;
            return std::optional<std::vector<int64_t>>(*v);
        }
        return std::optional<std::vector<int64_t>>();
    }

    Out elementwise(std::vector<Value> operands);
    Out elementwiseIntegers();
    Out shape();
    Out gather();
    Out slice();
    Out concat();
    Out unsqueeze();
    Out squeeze();
    Out transpose();
    Out reshape();
    Out flatten();
    Out expand();
    Out constantOfShape();
    Out reduce(int64_t axesInputFromOpset);
    Out softmax();
    Out matMul();
    Out gemm();
    Out lstm();
    Out perItem();

    const NodeDef& m_node;
    int64_t m_opset;
    const Inputs& m_in;
    Attrs m_attrs;
    std::string m_why;
};

std::optional<std::vector<Value>> Rules::apply()
{
    const std::string& op = m_node.opType;
    static const std::set<std::string> kElementwise = {"Add", "Sub", "Mul", "Div", "Pow", "Equal", "Where", "Clip",
                                                       "Abs", "Neg", "Relu", "LeakyRelu", "Sqrt", "Sin", "Cos"};
    if (kElementwise.count(op)) {
        // Arithmetic on shapes is followed element by element.
        const bool allVectors = std::all_of(m_in.begin(), m_in.end(), [](const std::optional<Value>& v) { return !v || v->elements; });
        // A batch size anywhere forces the element-by-element path, which refuses if another
        // operand is ordinary data. Without that, a number that depends on the batch could slip
        // into the data unnoticed.
        if (anySized() || allVectors) return elementwiseIntegers();
        std::vector<Value> operands;
        for (const auto& v : m_in)
            if (v) operands.push_back(*v);
        return elementwise(std::move(operands));
    }
    if (op == "Identity") {
        if (!in(0)) return no("no input");
        return one(*in(0));
    }
    if (op == "Cast") {
        if (!in(0)) return no("no input");
        Value v = *in(0);
        const ElementType to = elementTypeFromCode(m_attrs.i("to", 0));
        // Elements are tracked as integers, so a cast to another type has to drop them. For a
        // Sized value that would lose the trace of the batch size, so it is refused; batched data
        // has no elements and passes through.
        if (v.elements && !isIntegerType(to)) {
            if (v.kind == VK::Sized) return no("the batch size is used as data");
            v.elements.reset();
        }
        return one(v);
    }
    if (op == "Shape") return shape();
    if (op == "Gather") return gather();
    if (op == "Slice") return slice();
    if (op == "Concat") return concat();
    if (op == "Unsqueeze") return unsqueeze();
    if (op == "Squeeze") return squeeze();
    if (op == "Transpose") return transpose();
    if (op == "Reshape") return reshape();
    if (op == "Flatten") return flatten();
    if (op == "Expand") return expand();
    if (op == "ConstantOfShape") return constantOfShape();
    // The number is the opset from which the axes come as an input instead of an attribute: 13 for
    // ReduceSum, 18 for the other reductions. ReduceSum must be tested before the general prefix,
    // which it also matches.
    if (op == "ReduceSum") return reduce(13);
    if (op.rfind("Reduce", 0) == 0) return reduce(18);
    if (op == "Softmax" || op == "LogSoftmax") return softmax();
    if (op == "MatMul") return matMul();
    if (op == "Gemm") return gemm();
    if (op == "LSTM") return lstm();
    if (op == "Conv" || op == "MaxPool" || op == "InstanceNormalization" || op == "BatchNormalization") return perItem();
    if (op == "Range") {
        // All inputs must be batch-free here, because a start, limit or step taken from the batch
        // size would change the output's length or contents between a full and a split run.
        if (!othersFree({})) return no("a range from the batch size");
        return one(batchFree(1));
    }
    return no("no rule for " + op);
}

// Numpy broadcasting: the batched operands' batch axes must meet on one output axis, and a
// batch-free operand may reach that axis only with size 1 (else it would pair its rows with the
// items in the batch but broadcast over the single item of a split run).
Rules::Out Rules::elementwise(std::vector<Value> operands)
{
    // Operands are aligned at their last axes, so the output rank is the largest operand rank and
    // a shorter operand is shifted right by the difference.
    int rank = 0;
    bool ranksKnown = true;
    for (const Value& v : operands) {
        if (v.rank < 0) ranksKnown = false;
        rank = std::max(rank, v.rank);
    }
    if (!ranksKnown) {
        // Batch-free operands give a batch-free result even when the rank is unknown. Once a batch
        // is involved, alignment cannot be checked without the ranks.
        if (std::all_of(operands.begin(), operands.end(), [](const Value& v) { return v.kind == VK::Free; })) return one(batchFree(-1));
        return no("an operand of unknown rank");
    }
    int axis = -1;
    for (const Value& v : operands) {
        if (v.kind != VK::Batched) continue;
        // The operand's batch axis in output terms. A rank 2 operand with its batch on axis 0,
        // meeting a rank 3 operand, lands on axis 3 - 2 + 0 = 1, so the other one must carry its
        // batch on axis 1 as well.
        const int a = rank - v.rank + v.axis;
        if (axis >= 0 && a != axis) return no("operands carry the batch on different axes");
        axis = a;
    }
    if (axis < 0) return one(batchFree(rank));
    for (const Value& v : operands) {
        if (v.kind == VK::Batched) continue;
        // With the batch on axis 0 of a rank 3 output, a free [80, 1] has offset 1, does not reach
        // the batch axis and is accepted. A free [5, 1, 1] has size 5 there and is refused, and so
        // is one whose dims are unknown.
        const int offset = rank - v.rank;
        if (axis < offset) continue;
        if (!v.dims || v.dims->size() != static_cast<std::size_t>(v.rank) || (*v.dims)[static_cast<std::size_t>(axis - offset)] != 1)
            return no("a batch-free operand spans the batch axis");
    }
    return one(batched(axis, rank));
}

Rules::Out Rules::elementwiseIntegers()
{
    std::vector<const Value*> operands;
    for (const auto& v : m_in)
        if (v) {
            // A tracked batch size combined with an operand that has no tracked elements would
            // enter ordinary data, where it can no longer be followed.
            if (!v->elements) return no("the batch size meets data");
            operands.push_back(&*v);
        }
    std::optional<std::size_t> broadcastLength;
    bool scalar = true;
    for (const Value* v : operands) {
        const std::size_t n = v->elements->size();
        if (!v->scalar) scalar = false;
        // Length 1 broadcasts against any length, so it does not fix the output length. The other
        // operands must agree: lengths 1 and 3 give 3, while 2 and 3 are refused.
        if (n == 1) continue;
        if (broadcastLength && *broadcastLength != n) return no("integer vectors of different lengths");
        broadcastLength = n;
    }
    const std::size_t length = broadcastLength.value_or(1);
    const std::string& op = m_node.opType;
    const bool arithmetic = op == "Add" || op == "Sub" || op == "Mul" || op == "Div";
    std::vector<Element> out;
    for (std::size_t k = 0; k < length; ++k) {
        auto at = [&](const Value* v) { return (*v->elements)[v->elements->size() == 1 ? 0 : k]; };
        // The four arithmetic operators can keep exact numbers and the batch size through
        // combine(). Others, such as Equal or Where, report just whether each output element may
        // depend on the batch.
        if (arithmetic && operands.size() == 2) {
            out.push_back(combine(op, at(operands[0]), at(operands[1])));
        } else {
            Element e{EK::Free, 0};
            for (const Value* v : operands)
                if (at(v).kind == EK::BatchSize || at(v).kind == EK::Unknown) e.kind = EK::Unknown;
            out.push_back(e);
        }
    }
    return one(vectorOf(std::move(out), scalar));
}

Rules::Out Rules::shape()
{
    if (!in(0)) return no("no input");
    const Value& x = *in(0);
    int rank = x.rank;
    if (rank < 0) {
        // A batched value must have a known rank, since the length of its shape vector is not
        // known otherwise. For a batch-free one it is enough to say that the result is a
        // batch-free vector.
        if (x.kind == VK::Batched) return no("the shape of a value of unknown rank");
        return one(batchFree(1));
    }
    // This is where BatchSize elements first arise. A batched rank 3 input with its batch on axis
    // 0 gives {BatchSize, Free, Free}. The batch axis is tested first so that no recorded size can
    // replace it, and a Sized vector, which has no dims, reports its element count.
    std::vector<Element> dims;
    for (int j = 0; j < rank; ++j) {
        if (x.kind == VK::Batched && j == x.axis) dims.push_back({EK::BatchSize, 0});
        else if (x.dims && x.dims->size() == static_cast<std::size_t>(rank)) dims.push_back({EK::Known, (*x.dims)[static_cast<std::size_t>(j)]});
        else if (x.kind == VK::Sized) dims.push_back({EK::Known, static_cast<int64_t>(x.elements->size())});
        else dims.push_back({EK::Free, 0});
    }
    // The kernel's clamping of start and end.
    auto clampAxis = [rank](int64_t v) { return std::clamp<int64_t>(v < 0 ? v + rank : v, 0, rank); };
    // At rank 4, start -2 becomes 2 and a missing end becomes 4, which selects the last two
    // dimensions. If end is not above start the result is an empty vector.
    const int64_t s = clampAxis(m_attrs.i("start", 0));
    const int64_t e = m_attrs.has("end") ? clampAxis(m_attrs.i("end", 0)) : rank;
    std::vector<Element> out;
    for (int64_t j = s; j < e; ++j) out.push_back(dims[static_cast<std::size_t>(j)]);
    return one(vectorOf(std::move(out), false));
}

Rules::Out Rules::gather()
{
    if (!in(0) || !in(1)) return no("missing input");
    const Value& x = *in(0);
    const Value& idx = *in(1);
    const int64_t axisAttr = m_attrs.i("axis", 0);
    // Picking entries out of a tracked vector, typically one dimension out of a shape. Index 0
    // into {BatchSize, Free} gives the batch size itself, and a scalar index gives a scalar
    // result.
    if (x.elements && idx.kind == VK::Free && !x.scalar) {
        const auto indices = knownInts(in(1));
        if (axisAttr == 0 || axisAttr == -1) {
            const auto n = static_cast<int64_t>(x.elements->size());
            std::vector<Element> out;
            if (indices) {
                for (int64_t i : *indices) {
                    // Negative indices count from the end, so -1 in a vector of 3 picks element 2.
                    // The range check comes before the access because the numbers come from the
                    // graph.
                    if (i < -n || i >= n) return no("index out of range");
                    out.push_back((*x.elements)[static_cast<std::size_t>(i < 0 ? i + n : i)]);
                }
                if (idx.rank <= 1) return one(vectorOf(std::move(out), idx.rank == 0));
            }
            // Reached when the indices are not known or have more than one axis. Any choice from a
            // batch-free vector is batch-free, so the result keeps just its rank; a Sized vector
            // falls through to the refusal below.
            if (x.kind == VK::Free) return one(batchFree(idx.rank < 0 ? -1 : idx.rank));
        }
    }
    if (x.kind == VK::Sized || idx.kind == VK::Sized) return no("gathers with the batch size");
    if (x.kind == VK::Batched && idx.kind == VK::Batched) return no("gathers a batch by a batch");
    const auto axis = normalise(axisAttr, x.rank);
    if (!axis || idx.rank < 0) {
        if (x.kind == VK::Free && idx.kind == VK::Free) return one(batchFree(-1));
        return no("gathers on an axis of unknown rank");
    }
    // Gather replaces the gathered axis with all axes of the index, hence one axis less plus the
    // rank of the index.
    const int rank = x.rank - 1 + idx.rank;
    if (x.kind == VK::Batched) {
        if (*axis == x.axis) return no("gathers over the batch axis");
        // A batch axis before the gathered one stays put, and one after it moves by the index rank
        // minus 1. With the batch on axis 2 and gathering on axis 1, a scalar index moves the
        // batch to 1 and a rank 2 index moves it to 3.
        return one(batched(x.axis < *axis ? x.axis : x.axis - 1 + idx.rank, rank));
    }
    // A batched index into a batch-free table, as in an embedding lookup: indices [N, T] into a
    // table [V, D] on axis 0 give [N, T, D] with the batch still on axis 0.
    if (idx.kind == VK::Batched) return one(batched(*axis + idx.axis, rank));
    return one(batchFree(rank));
}

Rules::Out Rules::slice()
{
    if (!in(0)) return no("no input");
    const Value& x = *in(0);
    for (std::size_t k = 1; k < m_in.size(); ++k)
        if (!isFree(in(k))) return no("slice bounds from the batch");
    std::optional<std::vector<int64_t>> starts, ends, axes, steps;
    std::size_t count = 0;
    // Before opset 10 the bounds are attributes; from then on they are inputs, whose numbers may
    // be unknown even though they are batch-free.
    if (m_opset < 10) {
        auto ints = [&](const char* name) -> std::optional<std::vector<int64_t>> {
            const Attribute* a = m_node.attribute(name);
            if (a && a->kind == Attribute::Kind::Ints) return a->ints;
            return std::nullopt;
        };
        starts = ints("starts");
        ends = ints("ends");
        axes = ints("axes");
        if (!starts) return no("no starts");
        count = starts->size();
    } else {
        if (!in(1) || !in(2)) return no("missing input");
        starts = knownInts(in(1));
        ends = knownInts(in(2));
        if (in(3)) {
            axes = knownInts(in(3));
            if (!axes) return no("axes not known at load time");
        }
        if (in(4)) steps = knownInts(in(4));
        // The count is needed just to fill in default axes. Unknown starts still tell it through
        // the length of their vector, so a slice with unknown bounds can be accepted as long as it
        // avoids the batch axis.
        if (starts) count = starts->size();
        else if (in(1)->dims && in(1)->dims->size() == 1) count = static_cast<std::size_t>((*in(1)->dims)[0]);
        else if (!axes) return no("slice axes unknown");
    }
    // Without axes the bounds apply to the leading axes in order, so two starts mean axes 0 and 1.
    // A batch on axis 0 is then refused below whenever there is at least one bound.
    if (!axes) {
        axes.emplace();
        for (std::size_t j = 0; j < count; ++j) axes->push_back(static_cast<int64_t>(j));
    }
    if (x.elements && !x.scalar) {
        // Elements can be picked only with known bounds on the vector's one axis. Otherwise a
        // batch-free vector becomes a vector of unknown contents, while one holding the batch size
        // is refused.
        if (!starts || !ends || axes->size() != 1 || ((*axes)[0] != 0 && (*axes)[0] != -1) || (steps && steps->size() != 1))
            return x.kind == VK::Free ? one(batchFree(1)) : no("slices an integer vector by unknown bounds");
        // The kernel's clamping, on one axis.
        const auto dim = static_cast<int64_t>(x.elements->size());
        // A step longer than the vector takes one element, as any longer one would.
        const int64_t st = std::clamp<int64_t>(steps ? (*steps)[0] : 1, -(dim + 1), dim + 1);
        if (st == 0) return no("step 0");
        // A negative step may stop at -1, one before the front, so that element 0 can be taken.
        // With 4 elements, step -1, start -1 and a very low end, the bounds become 3 and -1 and
        // the result is elements 3, 2, 1, 0.
        auto clampIndex = [&](int64_t v) {
            if (v < 0) v += dim;
            return st > 0 ? std::clamp<int64_t>(v, 0, dim) : std::clamp<int64_t>(v, -1, dim - 1);
        };
        const int64_t s = clampIndex((*starts)[0]), e = clampIndex((*ends)[0]);
        std::vector<Element> out;
        for (int64_t k = s; st > 0 ? k < e : k > e; k += st) out.push_back((*x.elements)[static_cast<std::size_t>(k)]);
        return one(vectorOf(std::move(out), false));
    }
    if (x.kind == VK::Sized) return no("slices the batch size");
    if (x.kind == VK::Free) return one(batchFree(x.rank));
    // Other axes may be sliced freely. Slicing the batch axis would pick items by their position
    // in the batch, and that position differs in a split run.
    for (int64_t a : *axes) {
        const auto n = normalise(a, x.rank);
        if (!n) return no("slice axis of unknown rank");
        if (*n == x.axis) return no("slices the batch axis");
    }
    return one(batched(x.axis, x.rank));
}

Rules::Out Rules::concat()
{
    const int64_t axisAttr = m_attrs.i("axis", 1);
    bool allVectors = !m_in.empty();
    for (const auto& v : m_in) allVectors = allVectors && v && v->elements && !v->scalar;
    // Joining tracked vectors is how graphs usually build a target shape, for example {BatchSize}
    // and {-1} into {BatchSize, -1}. A result above the element limit falls through and is refused
    // if it holds the batch size.
    if (allVectors && (axisAttr == 0 || axisAttr == -1)) {
        std::vector<Element> out;
        for (const auto& v : m_in) out.insert(out.end(), v->elements->begin(), v->elements->end());
        if (static_cast<int64_t>(out.size()) <= kMaxTrackedElements) return one(vectorOf(std::move(out), false));
    }
    if (anySized()) return no("concatenates the batch size");
    int rank = -1, axis = -1;
    bool anyFree = false, first = true;
    for (const auto& v : m_in) {
        if (!v) return no("missing input");
        if (first) rank = v->rank;
        first = false;
        // Operands whose ranks differ leave the rank unknown. That is harmless for batch-free
        // inputs, but a batched concatenation is then refused because its axis cannot be resolved.
        if (v->rank != rank) rank = -1;
        if (v->kind == VK::Free) {
            anyFree = true;
            continue;
        }
        if (axis >= 0 && v->axis != axis) return no("operands carry the batch on different axes");
        axis = v->axis;
    }
    if (axis < 0) return one(batchFree(rank));
    // A batch-free operand brings its own fixed size on the batch axis, which cannot fit both the
    // whole batch and a smaller part of it.
    if (anyFree) return no("concatenates batch-free values with batched ones");
    const auto along = normalise(axisAttr, rank);
    if (!along) return no("concatenation axis of unknown rank");
    // The comparison uses the normalised axis, so -2 at rank 2 is recognised as axis 0.
    if (*along == axis) return no("concatenates over the batch axis");
    return one(batched(axis, rank));
}

Rules::Out Rules::unsqueeze()
{
    if (!in(0)) return no("no input");
    const Value& x = *in(0);
    if (!isFree(in(1))) return no("axes from the batch");
    const auto axes = axesFrom(true, 1);
    // Unsqueeze needs its axes, so numbers that are unknown and axes that are missing are both
    // refused.
    if (!axes || !*axes) return no("axes not known at load time");
    // A scalar batch size, as Gather produces it, becomes a one-element vector that Concat can
    // join into a shape. Its elements must survive this step or the batch size would be lost.
    if (x.elements && x.scalar && (**axes == std::vector<int64_t>{0} || **axes == std::vector<int64_t>{-1}))
        return one(vectorOf(*x.elements, false));
    if (x.kind == VK::Sized) return no("reshapes the batch size");
    if (x.rank < 0) return x.kind == VK::Free ? one(batchFree(-1)) : no("unsqueezes a value of unknown rank");
    // The axes refer to the output, so they are normalised against the enlarged rank. For a rank 2
    // input and axis -1, the new axis is 2, not 1.
    const int rank = x.rank + static_cast<int>((*axes)->size());
    std::vector<bool> inserted(static_cast<std::size_t>(rank), false);
    for (int64_t a : **axes) {
        const auto n = normalise(a, rank);
        // A repeated axis is refused, since the inserted positions would then be fewer than the
        // rank assumes.
        if (!n || inserted[static_cast<std::size_t>(*n)]) return no("bad axis");
        inserted[static_cast<std::size_t>(*n)] = true;
    }
    if (x.kind == VK::Free) {
        Value v = batchFree(rank);
        if (x.dims && x.dims->size() == static_cast<std::size_t>(x.rank)) {
            std::vector<int64_t> d;
            std::size_t src = 0;
            // Inserted positions get size 1 and the others take the source sizes in order. The new
            // ones matter later, when broadcasting asks for a size of 1 on the batch axis.
            for (int j = 0; j < rank; ++j) d.push_back(inserted[static_cast<std::size_t>(j)] ? 1 : (*x.dims)[src++]);
            v.dims = d;
        }
        return one(v);
    }
    // Walks the output axes while src counts the source axes passed. With a rank 2 input, the
    // batch on axis 0 and axis 0 inserted, output 0 is skipped and the batch is found at output 1.
    int src = 0;
    for (int j = 0; j < rank; ++j) {
        if (inserted[static_cast<std::size_t>(j)]) continue;
        if (src++ == x.axis) return one(batched(j, rank));
    }
    return no("bad axis");
}

Rules::Out Rules::squeeze()
{
    if (!in(0)) return no("no input");
    const Value& x = *in(0);
    if (!isFree(in(1))) return no("axes from the batch");
    const auto axes = axesFrom(true, 1);
    if (!axes) return no("axes not known at load time");
    // The reverse of the Unsqueeze case: a one-element vector becomes a scalar and keeps its
    // element, so a batch size in it stays tracked.
    if (x.elements && !x.scalar && x.elements->size() == 1 && *axes && (**axes == std::vector<int64_t>{0} || **axes == std::vector<int64_t>{-1}))
        return one(vectorOf(*x.elements, true));
    if (x.kind == VK::Sized) return no("reshapes the batch size");
    if (x.kind == VK::Free) {
        if (*axes && x.rank >= 0) return one(batchFree(x.rank - static_cast<int>((*axes)->size())));
        return one(batchFree(-1));
    }
    // Without axes every axis of size 1 goes, and in a split run that includes the batch axis.
    if (!*axes) return no("squeezes without axes");
    // Every squeezed axis in front of the batch moves it one place forward. With the batch on axis
    // 2 of a rank 4 value, squeezing axis 0 leaves it on axis 1 at rank 3.
    int below = 0;
    for (int64_t a : **axes) {
        const auto n = normalise(a, x.rank);
        if (!n) return no("squeeze axis of unknown rank");
        if (*n == x.axis) return no("squeezes the batch axis");
        if (*n < x.axis) ++below;
    }
    return one(batched(x.axis - below, x.rank - static_cast<int>((*axes)->size())));
}

Rules::Out Rules::transpose()
{
    if (!in(0)) return no("no input");
    const Value& x = *in(0);
    if (x.kind == VK::Sized) return no("transposes the batch size");
    if (x.rank < 0) return x.kind == VK::Free ? one(batchFree(-1)) : no("transposes a value of unknown rank");
    std::vector<int64_t> perm;
    // Entry j of perm names the source axis that becomes output axis j. Without the attribute the
    // axes are reversed, as the operator defines it.
    if (const Attribute* a = m_node.attribute("perm"); a && a->kind == Attribute::Kind::Ints) perm = a->ints;
    else
        for (int j = x.rank - 1; j >= 0; --j) perm.push_back(j);
    if (static_cast<int>(perm.size()) != x.rank) return no("perm does not match the rank");
    if (x.kind == VK::Free) {
        Value v = batchFree(x.rank);
        if (x.dims && x.dims->size() == static_cast<std::size_t>(x.rank)) {
            std::vector<int64_t> d;
            for (int64_t p : perm) {
                if (p < 0 || p >= x.rank) return no("bad perm");
                d.push_back((*x.dims)[static_cast<std::size_t>(p)]);
            }
            v.dims = d;
        }
        return one(v);
    }
    // The batch ends up where perm names its old axis. With the batch on axis 0, perm {2, 0, 1}
    // puts it on output axis 1.
    for (std::size_t j = 0; j < perm.size(); ++j)
        if (perm[j] == x.axis) return one(batched(static_cast<int>(j), x.rank));
    return no("perm drops the batch axis");
}

// Only reshapes that keep the axes up to the batch as they are: every dimension before the batch
// copied (0), the batch copied or given as the batch size from a shape, and nothing after the
// batch axis that depends on it. A -1 or a number at or before the batch axis would fold items
// together (or fix the batch to one size).
Rules::Out Rules::reshape()
{
    if (!in(0) || !in(1)) return no("missing input");
    const Value& x = *in(0);
    const Value& target = *in(1);
    if (x.kind == VK::Sized) return no("reshapes the batch size");
    // With nothing batched, the length of the target vector is the output rank. The sizes
    // themselves are not recorded.
    if (x.kind == VK::Free && target.kind == VK::Free) {
        Value v = batchFree(target.dims && target.dims->size() == 1 ? static_cast<int>((*target.dims)[0]) : -1);
        return one(v);
    }
    // The input's total size is fixed while the target grows with the batch, so the same reshape
    // could not fit both a whole and a split run.
    if (x.kind == VK::Free) return no("a batch-free value reshaped to the batch size");
    if (!target.elements || target.scalar) return no("reshape to a shape not known at load time");
    const bool allowZero = m_attrs.i("allowzero", 0) != 0;
    const auto& e = *target.elements;
    if (static_cast<int>(e.size()) <= x.axis) return no("reshape drops the batch axis");
    for (std::size_t j = 0; j < e.size(); ++j) {
        // A 0 copies the input's dimension at that position unless allowzero is set, in which case
        // it means a real size of 0 and no longer keeps an axis as it was.
        const bool copies = e[j].kind == EK::Known && e[j].value == 0 && !allowZero;
        if (static_cast<int>(j) < x.axis) {
            if (!copies) return no("reshape changes the axes before the batch");
        } else if (static_cast<int>(j) == x.axis) {
            // With the batch on axis 0, {BatchSize, -1} and {0, -1} are accepted and give rank 2.
            // A -1 after the batch axis is fine because it resolves to the same size per item
            // whatever the batch is. {-1, 80} is refused, as its first axis might hold more or
            // less than one item per row.
            if (!copies && e[j].kind != EK::BatchSize) return no("reshape merges or fixes the batch axis");
        } else if (e[j].kind == EK::BatchSize || e[j].kind == EK::Unknown) {
            return no("reshape uses the batch size after the batch axis");
        }
    }
    return one(batched(x.axis, static_cast<int>(e.size())));
}

Rules::Out Rules::flatten()
{
    if (!in(0)) return no("no input");
    const Value& x = *in(0);
    if (x.kind == VK::Free) return one(batchFree(2));
    if (x.kind == VK::Sized) return no("flattens the batch size");
    // Flatten makes two axes, the product of those before `axis` and the product of the rest. The
    // batch stays alone in front only when it is axis 0 and the split is after it: axis 1, or -3
    // at rank 4.
    const int64_t axis = m_attrs.i("axis", 1);
    const bool keepsBatch = x.axis == 0 && (axis == 1 || (x.rank >= 0 && axis == 1 - x.rank));
    if (!keepsBatch) return no("flatten merges the batch axis");
    return one(batched(0, 2));
}

Rules::Out Rules::expand()
{
    if (!in(0) || !in(1)) return no("missing input");
    const Value& x = *in(0);
    const Value& target = *in(1);
    if (x.kind == VK::Sized) return no("expands the batch size");
    // Expand broadcasts both ways, so the output rank is the larger of the input's rank and the
    // length of the target.
    if (x.kind == VK::Free && target.kind == VK::Free) {
        if (x.rank < 0 || !target.dims || target.dims->size() != 1) return one(batchFree(-1));
        return one(batchFree(std::max<int>(x.rank, static_cast<int>((*target.dims)[0]))));
    }
    if (!target.elements || target.scalar || x.rank < 0) return no("expand to a shape not known at load time");
    const auto& e = *target.elements;
    // Shapes are aligned at their last axes. With a rank 3 input and a target of 2 elements,
    // eOffset is 1 and the loop starts at output axis 1, leaving axis 0 as the input has it.
    const int rank = std::max<int>(x.rank, static_cast<int>(e.size()));
    const int xOffset = rank - x.rank, eOffset = rank - static_cast<int>(e.size());
    int axis = x.kind == VK::Batched ? xOffset + x.axis : -1;
    for (int j = eOffset; j < rank; ++j) {
        const Element& d = e[static_cast<std::size_t>(j - eOffset)];
        if (j == axis) {
            // The batch axis may be expanded to the batch size or by 1, both of which leave it
            // unchanged. A fixed number or a Free size could fail to match a split run.
            if (d.kind == EK::BatchSize || (d.kind == EK::Known && d.value == 1)) continue;
            return no("expand of the batch axis to another size");
        }
        if (d.kind == EK::Unknown) return no("expand to a size from the batch");
        if (d.kind != EK::BatchSize) continue;
        // A batch size on any axis other than the batch's own would repeat data once per item and
        // make the output grow along two axes.
        if (axis >= 0) return no("expand makes a second batch axis");
        // The batch size comes from the shape: x must be of size 1 there (or not reach it).
        if (j >= xOffset && (!x.dims || x.dims->size() != static_cast<std::size_t>(x.rank) || (*x.dims)[static_cast<std::size_t>(j - xOffset)] != 1))
            return no("expand of a batch-free axis to the batch size");
        // A batch-free input repeated to the batch size becomes batched here, because a split run
        // repeats it just as often as it has items.
        axis = j;
    }
    if (axis < 0) return one(batchFree(rank));
    return one(batched(axis, rank));
}

Rules::Out Rules::constantOfShape()
{
    if (!in(0)) return no("no input");
    const Value& target = *in(0);
    if (target.kind == VK::Batched) return no("a shape that is batched data");
    // The length of the shape vector is the rank of the output, even when its numbers are not
    // known.
    if (target.kind == VK::Free) return one(batchFree(target.dims && target.dims->size() == 1 ? static_cast<int>((*target.dims)[0]) : -1));
    int axis = -1;
    const auto& e = *target.elements;
    // The output holds one repeated value, so an axis of the batch size can be split anywhere. A
    // shape {1, BatchSize, 128} gives a rank 3 value with the batch on axis 1, which suits an
    // initial LSTM state. Two such axes would make it grow with the square of the batch.
    for (std::size_t j = 0; j < e.size(); ++j) {
        if (e[j].kind == EK::Unknown) return no("a shape from the batch");
        if (e[j].kind != EK::BatchSize) continue;
        if (axis >= 0) return no("two axes of the batch size");
        axis = static_cast<int>(j);
    }
    if (axis < 0) return one(batchFree(static_cast<int>(e.size())));
    return one(batched(axis, static_cast<int>(e.size())));
}

Rules::Out Rules::reduce(int64_t axesInputFromOpset)
{
    if (!in(0)) return no("no input");
    const Value& x = *in(0);
    if (!isFree(in(1))) return no("axes from the batch");
    const bool keepDims = m_attrs.i("keepdims", 1) != 0;
    const bool noopWhenEmpty = m_attrs.i("noop_with_empty_axes", 0) != 0;
    // Below the given opset the attribute is read first; from it on the input alone counts, and a
    // leftover attribute is ignored.
    const auto axes = axesFrom(m_opset < axesInputFromOpset, 1);
    if (x.kind == VK::Sized || (x.kind == VK::Free && x.elements)) {
        // A product or sum of shape elements (e.g. a count of frames).
        if (!x.elements || x.scalar || !axes || (*axes && !(*axes)->empty() && **axes != std::vector<int64_t>{0} && **axes != std::vector<int64_t>{-1}))
            return no("reduces the batch size");
        // Starts from the neutral element, so that combine() passes a lone batch size through
        // unchanged. A product over {BatchSize, 1} is still the batch size, {3, 4} gives 12 and
        // {BatchSize, 4} becomes Unknown.
        Element r{EK::Known, m_node.opType == "ReduceProd" ? 1 : 0};
        const bool prod = m_node.opType == "ReduceProd", sum = m_node.opType == "ReduceSum";
        // For the other reductions, such as a maximum or a mean, the number is given up and the
        // result records just whether it may depend on the batch.
        if (!prod && !sum) {
            r.kind = EK::Free;
            for (const Element& e : *x.elements)
                if (e.kind == EK::BatchSize || e.kind == EK::Unknown) r.kind = EK::Unknown;
        } else {
            for (const Element& e : *x.elements) r = combine(prod ? "Mul" : "Add", r, e);
        }
        if (keepDims) return one(vectorOf({r}, false));
        return one(vectorOf({r}, true));
    }
    if (!axes) return x.kind == VK::Free ? one(batchFree(-1)) : no("axes not known at load time");
    const std::vector<int64_t> list = *axes ? **axes : std::vector<int64_t>{};
    // An empty list normally means all axes; with noop_with_empty_axes set the input passes
    // through unchanged, batch axis included.
    if (list.empty() && noopWhenEmpty) return one(x);
    if (x.rank < 0) return x.kind == VK::Free ? one(batchFree(-1)) : no("reduces a value of unknown rank");
    // Starts out all true when no axes are named, so such a reduction covers the batch axis and is
    // refused below for a batched input.
    std::vector<bool> reduced(static_cast<std::size_t>(x.rank), list.empty());
    for (int64_t a : list) {
        const auto n = normalise(a, x.rank);
        if (!n) return no("bad axis");
        reduced[static_cast<std::size_t>(*n)] = true;
    }
    const int kept = static_cast<int>(std::count(reduced.begin(), reduced.end(), false));
    const int rank = keepDims ? x.rank : kept;
    if (x.kind == VK::Free) return one(batchFree(rank));
    if (reduced[static_cast<std::size_t>(x.axis)]) return no("reduces over the batch axis");
    // Without keepdims the batch moves forward by the reduced axes in front of it. With the batch
    // on axis 2 at rank 4 and axes {0, 3} reduced, it ends on axis 1 at rank 2.
    const int below = static_cast<int>(std::count(reduced.begin(), reduced.begin() + x.axis, true));
    return one(batched(keepDims ? x.axis : x.axis - below, rank));
}

Rules::Out Rules::softmax()
{
    if (!in(0)) return no("no input");
    const Value& x = *in(0);
    if (x.kind == VK::Free) return one(x);
    if (x.kind == VK::Sized) return no("softmax of the batch size");
    // Before opset 13 the kernel treats every axis from `axis` on as one.
    const bool coerce2d = m_opset < 13;
    // The default axis changed with opset 13, from 1 to the last one, so it depends on the same
    // switch as the coercion.
    const auto axis = normalise(m_attrs.i("axis", coerce2d ? 1 : -1), x.rank);
    if (!axis) return no("softmax axis of unknown rank");
    // In the old form the batch must lie in front of the axis, because everything from there on is
    // normalised together. With axis 1, a batch on axis 0 is accepted and one on axis 1 or 2 is
    // refused. In the new form just the axis itself is off limits.
    if (coerce2d ? x.axis >= *axis : x.axis == *axis) return no("softmax over the batch axis");
    return one(x);
}

// The batch may be a row axis of A (B batch-free), never the contracted one.
Rules::Out Rules::matMul()
{
    if (!in(0) || !in(1)) return no("missing input");
    const Value& a = *in(0);
    const Value& b = *in(1);
    if (a.kind == VK::Sized || b.kind == VK::Sized) return no("products of the batch size");
    if (a.rank < 0 || b.rank < 0) {
        if (a.kind == VK::Free && b.kind == VK::Free) return one(batchFree(-1));
        return no("a product of unknown rank");
    }
    int rank = 0;
    // A rank 1 operand is treated as a row or column and its helper axis is dropped afterwards.
    // Ranks 3 and 2 give 3, 3 and 1 give 2, and two vectors give a scalar.
    if (a.rank >= 2 && b.rank >= 2) rank = std::max(a.rank, b.rank);
    else if (a.rank >= 2) rank = a.rank - 1;
    else if (b.rank >= 2) rank = b.rank - 1;
    if (a.kind == VK::Free && b.kind == VK::Free) return one(batchFree(rank));
    // This also refuses products where both operands carry the batch, even on the same leading
    // axis, so graphs with such products are reported as not separable.
    if (b.kind == VK::Batched) return no("the batch in the right-hand operand of a product");
    // A right-hand operand with leading axes of its own broadcasts against those of A, which could
    // pair its matrices with the items or shift the batch axis.
    if (b.rank > 2) return no("a product broadcast over batched right-hand operands");
    // The last axis of A is the one summed over, so a batch there would mix the items. For A [N,
    // T, D] and B [D, K] the batch stays on axis 0 of [N, T, K].
    if (a.rank < 2 || a.axis == a.rank - 1) return no("a product contracts the batch axis");
    return one(batched(a.axis, rank));
}

Rules::Out Rules::gemm()
{
    if (!in(0) || !in(1)) return no("missing input");
    const Value& a = *in(0);
    if (!othersFree({0})) return no("batched weights in Gemm");
    if (a.kind == VK::Free) return one(batchFree(2));
    if (a.kind == VK::Sized) return no("products of the batch size");
    const bool transA = m_attrs.i("transA", 0) != 0;
    // The rows of A must be the items. With transA set the rows are axis 1 of the stored matrix,
    // and in both cases the batch comes out on axis 0.
    if (a.axis != (transA ? 1 : 0)) return no("Gemm contracts the batch axis");
    if (const auto& c = in(2)) {
        // C broadcasts over the rows: a full [M, N] C would pair its rows with the items.
        if (c->rank < 0 || c->rank > 2 || (c->rank == 2 && (!c->dims || c->dims->size() != 2 || (*c->dims)[0] != 1)))
            return no("Gemm adds a C with rows of its own");
    }
    return one(batched(0, 2));
}

Rules::Out Rules::lstm()
{
    if (!in(0)) return no("no input");
    const Value& x = *in(0);
    // Checks all inputs at once, so the tests below need to tell apart just batched and batch-free
    // values.
    if (anySized()) return no("LSTM of the batch size");
    const bool batchFirst = m_attrs.i("layout", 0) != 0;
    if (x.kind == VK::Free) {
        // States or lengths that carry a batch fix the batch of the whole operator, and a
        // batch-free input cannot shrink along with them in a split run.
        if (anyBatched()) return no("batched LSTM states or lengths for a batch-free input");
        return std::vector<Value>{batchFree(4), batchFree(3), batchFree(3)};
    }
    // With layout 0 the input is [sequence, batch, features]; with layout 1 the batch comes first.
    // The initial states and the final-state outputs have their batch on this same axis.
    const int batchAxis = batchFirst ? 0 : 1;
    if (x.axis != batchAxis || (x.rank >= 0 && x.rank != 3)) return no("LSTM input with the batch on another axis than the LSTM's batch axis");
    // Inputs 4, 5 and 6 are the sequence lengths, the initial hidden state and the initial cell
    // state, which are checked separately. The others are weights that must be the same for all
    // items.
    if (!othersFree({0, 4, 5, 6})) return no("batched LSTM weights");
    if (const auto& lengths = in(4); lengths && (lengths->kind != VK::Batched || lengths->axis != 0))
        return no("LSTM sequence lengths that are not batched");
    for (std::size_t k : {5u, 6u}) {
        const auto& state = in(k);
        // A batch-free state has the batch's size fixed: a split run would not fit it.
        if (state && (state->kind != VK::Batched || state->axis != batchAxis)) return no("LSTM initial state not batched like the input");
    }
    // The full output has four axes: [sequence, directions, batch, hidden] puts the batch on 2,
    // while layout 1 moves it to 0. The final hidden and cell states are rank 3 with the batch on
    // the input's batch axis.
    return std::vector<Value>{batched(batchFirst ? 0 : 2, 4), batched(batchAxis, 3), batched(batchAxis, 3)};
}

// Operators that work on each item of axis 0 alone: convolutions (with a fused residual sum),
// pooling and inference-mode normalisation.
Rules::Out Rules::perItem()
{
    if (!in(0)) return no("no input");
    const Value& x = *in(0);
    const std::string& op = m_node.opType;
    if (op == "BatchNormalization") {
        // In training mode the mean and variance are computed over the batch, so an item's result
        // would depend on the others it runs with. The extra outputs checked next are refused for
        // batched and unbatched use alike.
        if (m_attrs.i("training_mode", 0) != 0) return no("training-mode batch normalisation");
        for (std::size_t k = 1; k < m_node.outputs.size(); ++k)
            if (!m_node.outputs[k].empty()) return no("batch normalisation with running statistics");
    }
    // The indices are positions in the whole flattened input, so the second item's indices start
    // after the first item's elements. In a split run they would start again from 0.
    if (op == "MaxPool" && m_node.outputs.size() > 1 && !m_node.outputs[1].empty())
        return no("MaxPool indices count over the whole batch");
    const bool residual = op == "Conv" && m_attrs.i("uvo.residual", 0) != 0;
    // Input 3 may depend on the batch just when the attribute marks it as a residual to be added
    // to the output. All inputs other than it and the data must be batch-free.
    if (!othersFree({0, 3}) || (!residual && !isFree(in(3)))) return no("batched weights");
    if (x.kind == VK::Sized) return no(op + " of the batch size");
    if (x.kind == VK::Free) {
        if (residual && in(3) && in(3)->kind != VK::Free) return no("a batched residual added to a batch-free convolution");
        return one(batchFree(x.rank));
    }
    if (x.axis != 0) return no(op + " with the batch on another axis than 0");
    if (residual && in(3)) {
        if (in(3)->kind == VK::Sized) return no("a residual of the batch size");
        // The residual is an addition, so it follows the broadcasting rule: a batched one must
        // have its batch on the same output axis, and a batch-free one must have size 1 there.
        // Unknown ranks are refused in that call.
        return elementwise({batched(0, x.rank), *in(3)});
    }
    return one(batched(0, x.rank));
}

}  // namespace

// Every graph input is taken to carry the batch on axis 0. Inputs have to be fed before the nodes
// that read them, since node() looks its values up by name.
void BatchSplitAnalysis::feed(const ValueInfo& input)
{
    const int rank = input.hasShape ? static_cast<int>(input.shape.size()) : -1;
    ++m_fed;
    auto refuse = [&](const std::string& why) {
        if (m_failure.empty()) m_failure = "input \"" + input.name + "\" " + why;
    };
    if (rank == 0) refuse("is a scalar");
    if (rank > 0) {
        const std::string name = input.dimNames.empty() ? std::string() : input.dimNames[0];
        // Names are compared only when both are present, so an unnamed axis 0 does not conflict
        // with a named one.
        if (!name.empty() && !m_batchName.empty() && name != m_batchName) refuse("names its axis 0 differently from another input");
        if (m_batchName.empty()) m_batchName = name;
        // Once one input has a fixed axis 0 the flag stays set, so the order does not matter: a
        // fixed first input is caught when a second one with axes arrives, and a fixed second
        // input is caught at once. A single input with a fixed axis 0 is not refused here.
        m_fixedBatch = m_fixedBatch || input.shape[0] >= 0;
        if (m_fixedBatch && m_fed > 1) refuse("is one of several inputs and one fixes its axis 0");
    }
    m_values[input.name] = batched(0, rank);
}

// Keeps the first reason only. Later nodes could fail merely as a consequence, and the first one
// points to where the batch stopped being separable.
void BatchSplitAnalysis::fail(const NodeDef& node, const std::string& why)
{
    if (m_failure.empty()) m_failure = node.opType + " \"" + node.name + "\": " + why;
}

std::optional<Value> BatchSplitAnalysis::valueOf(const NodeDef& node, std::size_t input, std::span<const Tensor* const> known)
{
    // A tensor known at load time wins over a tracked value of the same name because it has exact
    // dims and numbers. The list may be shorter than the inputs and may hold null entries.
    if (input < known.size() && known[input]) return fromTensor(*known[input]);
    auto it = m_values.find(node.inputs[input]);
    if (it == m_values.end()) return std::nullopt;
    return it->second;
}

std::optional<std::vector<Value>> BatchSplitAnalysis::apply(const NodeDef& node, int64_t opset, const std::vector<std::optional<Value>>& in)
{
    Rules rules(node, opset, in);
    auto out = rules.apply();
    // Checked whether or not a rule succeeded, so an operator without a rule does no harm among
    // weights and constants. A node without inputs counts as batch-free too, since the test holds
    // for an empty list.
    const bool allFree = std::all_of(in.begin(), in.end(), isFree);
    if (allFree) {
        // Values computed only from batch-free ones are batch-free, whatever the operator.
        std::vector<Value> v = out ? *out : std::vector<Value>{};
        // Outputs the rule did not describe are added with unknown rank, so a batch-free node has
        // a value for every output.
        v.resize(node.outputs.size(), batchFree(-1));
        for (Value& x : v)
            if (x.kind != VK::Free) x = batchFree(x.rank);
        return v;
    }
    if (!out) {
        fail(node, rules.why());
        return std::nullopt;
    }
    return out;
}

// Nodes must come in an order where producers precede their consumers, because an input that has
// not been recorded yet ends the analysis. After the first failure the remaining nodes are
// skipped.
void BatchSplitAnalysis::node(const NodeDef& node, int64_t opset, std::span<const Tensor* const> known)
{
    if (!m_failure.empty()) return;
    if (!node.domain.empty() && node.domain != "ai.onnx") return fail(node, "an operator of another domain");
    std::vector<std::optional<Value>> in;
    for (std::size_t k = 0; k < node.inputs.size(); ++k) {
        if (node.inputs[k].empty()) {
            // An omitted input keeps its place as an empty entry, so that the positions the rules
            // use, such as input 4 of an LSTM, still match.
            in.emplace_back();
            continue;
        }
        auto v = valueOf(node, k, known);
        if (!v) return fail(node, "input \"" + node.inputs[k] + "\" is not known");
        in.push_back(std::move(v));
    }
    auto out = apply(node, opset, in);
    if (!out) return;
    for (std::size_t k = 0; k < node.outputs.size(); ++k) {
        if (node.outputs[k].empty()) continue;
        // A batched node with more named outputs than its rule describes is refused, because a
        // later node would otherwise read a value whose dependence on the batch was never
        // established.
        if (k >= out->size()) return fail(node, "output \"" + node.outputs[k] + "\" has no rule");
        m_values[node.outputs[k]] = (*out)[k];
    }
}

// Turns the recorded values into one axis per requested output, in the order of the names, or into
// the reason why the graph cannot be split.
BatchSplit BatchSplitAnalysis::finish(const std::vector<std::string>& outputs) const
{
    BatchSplit r;
    if (!m_failure.empty()) {
        r.reason = m_failure;
        return r;
    }
    if (m_fed == 0) {
        r.reason = "the graph has no inputs";
        return r;
    }
    for (const std::string& name : outputs) {
        auto it = m_values.find(name);
        // A name that was never recorded is reported as batch-free, the same as an output computed
        // from constants alone.
        if (it == m_values.end() || it->second.kind == VK::Free) {
            r.outputAxes.push_back(BatchSplit::kBatchFree);
        } else if (it->second.kind == VK::Batched) {
            r.outputAxes.push_back(it->second.axis);
        } else {
            // One output that depends on the batch size refuses the whole graph, and the axes
            // gathered so far are cleared so that no partial list is returned.
            r.outputAxes.clear();
            r.reason = "output \"" + name + "\" depends on the batch size";
            return r;
        }
    }
    r.separable = true;
    return r;
}

}  // namespace uvo::onnx

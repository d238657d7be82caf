// Operators that move or describe data without arithmetic: Transpose, Reshape, Flatten, Squeeze,
// Unsqueeze, Concat, Slice, Gather, Shape, Constant, ConstantOfShape, Expand, Range, Identity.
#include "platform/onnx/Broadcast.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace uvo::onnx {

namespace {

using In = std::span<const Tensor* const>;
using Out = std::span<Tensor>;

// Checks that the first n inputs exist and are not null, and names the first one that fails. The
// kernels call it before dereferencing in[k]; inputs past n are optional and need their own test.
Result<void> needInputs(const std::string& op, In in, std::size_t n)
{
    for (std::size_t k = 0; k < n; ++k)
        if (k >= in.size() || in[k] == nullptr) return runtimeError(op, "missing input " + std::to_string(k));
    return {};
}

// Row-major strides in elements: [2,3,4] gives [12,4,1].
std::vector<int64_t> stridesOf(const std::vector<int64_t>& shape)
{
    std::vector<int64_t> s(shape.size(), 1);
    // The test compares before decrementing, so the loop body never runs for rank 0 or 1 and j - 1
    // cannot drop below 0 inside it.
    for (std::size_t j = shape.size(); j-- > 1;) s[j - 1] = s[j] * shape[j];
    return s;
}

// Copies elements of `src` into the dense `dst` of shape `outShape`, where output index i
// reads src at base + sum(i[d] * inStride[d]) (elements).
template <class E>
void stridedCopyTyped(const RunContext& ctx, const E* src, E* dst, const std::vector<int64_t>& outShape,
                      const std::vector<int64_t>& inStride, int64_t base)
{
    const std::size_t rank = outShape.size();
    // A scalar has no last axis to serve as the row, so its single element is copied directly.
    if (rank == 0) {
        dst[0] = src[base];
        return;
    }
    // The last output axis is one row, copied in a tight loop; the remaining axes are flattened
    // into a row number.
    const int64_t len = outShape[rank - 1];
    const int64_t step = inStride[rank - 1];
    int64_t rows = 1;
    for (std::size_t j = 0; j + 1 < rank; ++j) rows *= outShape[j];
    parallelFor(ctx, rows, len, [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; ++r) {
            int64_t rest = r;
            int64_t off = base;
            // Peels the row number into indices, last of the outer axes first. For outShape
            // [2,3,4], row 4 gives 4 % 3 = 1 on axis 1, then 1 % 2 = 1 on axis 0. The offset is
            // worked out afresh for each row, so rows can run in any order on any thread.
            for (std::size_t j = rank - 1; j-- > 0;) {
                off += (rest % outShape[j]) * inStride[j];
                rest /= outShape[j];
            }
            E* d = dst + r * len;
            const E* s = src + off;
            // Step 1 means the source row is contiguous. Any other step walks element by element,
            // backwards when it is negative, as in a reversed Slice.
            if (step == 1) std::memcpy(d, s, static_cast<std::size_t>(len) * sizeof(E));
            else for (int64_t k = 0; k < len; ++k) d[k] = s[k * step];
        }
    });
}

// Picks the copy by element size rather than type, as only bits are moved; float and a 4-byte
// integer share one instance. src and dst must have the same element type, since the size is taken
// from src alone.
void stridedCopy(const RunContext& ctx, const Tensor& src, Tensor& dst, const std::vector<int64_t>& inStride, int64_t base)
{
    // Besides saving work, this keeps zero sizes out of the modulo and division by outShape in the
    // typed copy.
    if (dst.elementCount() == 0) return;
    switch (elementSize(src.type())) {
    case 1: stridedCopyTyped(ctx, reinterpret_cast<const uint8_t*>(src.rawData()), reinterpret_cast<uint8_t*>(dst.mutableRawData()), dst.shape(), inStride, base); break;
    case 4: stridedCopyTyped(ctx, reinterpret_cast<const uint32_t*>(src.rawData()), reinterpret_cast<uint32_t*>(dst.mutableRawData()), dst.shape(), inStride, base); break;
    // Whatever is not 1 or 4 bytes wide is copied as 8-byte units, so an element type of another
    // width needs a case of its own here.
    default: stridedCopyTyped(ctx, reinterpret_cast<const uint64_t*>(src.rawData()), reinterpret_cast<uint64_t*>(dst.mutableRawData()), dst.shape(), inStride, base); break;
    }
}

// Reads axes from the attribute (older opsets) or from the optional input `index`.
Result<std::optional<std::vector<int64_t>>> axesOf(const std::string& op, const std::optional<std::vector<int64_t>>& fromAttr,
                                                   In in, std::size_t index)
{
    // The attribute wins over the input when both are present.
    if (fromAttr) return fromAttr;
    if (index < in.size() && in[index] != nullptr) {
        auto v = readIndexList(op, *in[index]);
        if (!v) return v.error();
        return std::optional<std::vector<int64_t>>(std::move(*v));
    }
    // An unset optional means that no axes were given, which differs from an empty list: Squeeze
    // drops all axes of size 1 for the former and none for the latter, and Unsqueeze fails only
    // for the former.
    return std::optional<std::vector<int64_t>>();
}

// Returns a copy, so a kernel can keep the list without holding on to the node. An attribute of
// another kind counts as absent and raises no error here.
std::optional<std::vector<int64_t>> optionalInts(const NodeDef& node, const char* name)
{
    const Attribute* a = node.attribute(name);
    if (a == nullptr || a->kind != Attribute::Kind::Ints) return std::nullopt;
    return a->ints;
}

// Moves no data until the final copy: it reorders sizes and strides, then lets stridedCopy read
// the input through them.
KernelFactory transposeOp()
{
    return [](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        auto perm = optionalInts(info.node, "perm");
        return makeKernel([perm](RunContext& ctx, In in, Out out) -> Result<void> {
            const std::string name = "Transpose";
            if (auto ok = needInputs(name, in, 1); !ok) return ok;
            const Tensor& x = *in[0];
            const auto rank = static_cast<std::size_t>(x.rank());
            std::vector<int64_t> p(rank);
            if (perm) {
                if (perm->size() != rank) return runtimeError(name, "perm does not match the rank");
                p = *perm;
            } else {
                // Without perm the axes are reversed: rank 3 gives [2,1,0].
                for (std::size_t j = 0; j < rank; ++j) p[j] = static_cast<int64_t>(rank - 1 - j);
            }
            // The length equals the rank, so entries that are in range and unrepeated must name
            // each axis exactly once.
            std::vector<bool> seen(rank, false);
            for (int64_t a : p) {
                if (a < 0 || a >= static_cast<int64_t>(rank) || seen[static_cast<std::size_t>(a)])
                    return runtimeError(name, "perm is not a permutation");
                seen[static_cast<std::size_t>(a)] = true;
            }
            const auto inStride = stridesOf(x.shape());
            std::vector<int64_t> shape(rank), stride(rank);
            // Output axis j takes both size and stride from input axis p[j]. Shape [2,3] with perm
            // [1,0] has input strides [3,1] and becomes shape [3,2] with strides [1,3], so output
            // [2,1] reads element 2 * 1 + 1 * 3 = 5.
            for (std::size_t j = 0; j < rank; ++j) {
                shape[j] = x.shape()[static_cast<std::size_t>(p[j])];
                stride[j] = inStride[static_cast<std::size_t>(p[j])];
            }
            // Starting uninitialised is enough because stridedCopy writes each element of the
            // dense output.
            Tensor y = TensorLayout::uninitialized(x.type(), shape);
            stridedCopy(ctx, x, y, stride, 0);
            out[0] = std::move(y);
            return {};
        });
    };
}

// Resolves the requested shape in one pass over its entries, then relabels the input. For input
// [2,3,4] and request [0,-1], the 0 becomes 2, known is 2, and the -1 becomes 24 / 2 = 12.
KernelFactory reshapeOp()
{
    return [](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        Attrs attrs(info.node);
        const bool allowZero = attrs.i("allowzero", 0) != 0;
        if (auto e = attrs.error()) return *e;
        return makeKernel([allowZero](RunContext&, In in, Out out) -> Result<void> {
            const std::string name = "Reshape";
            if (auto ok = needInputs(name, in, 2); !ok) return ok;
            const Tensor& x = *in[0];
            auto spec = readIndexList(name, *in[1]);
            if (!spec) return spec.error();
            std::vector<int64_t> shape = *spec;
            int64_t known = 1;
            int inferred = -1;
            for (std::size_t j = 0; j < shape.size(); ++j) {
                // Unless allowzero is set, 0 copies the input's size at the same position. The
                // replaced size then goes through the checks below like any other and is
                // multiplied into known.
                if (shape[j] == 0 && !allowZero) {
                    if (j >= x.shape().size()) return runtimeError(name, "0 refers past the input's rank");
                    shape[j] = x.shape()[j];
                }
                if (shape[j] == -1) {
                    if (inferred >= 0) return runtimeError(name, "more than one -1");
                    inferred = static_cast<int>(j);
                    continue;
                }
                if (shape[j] < 0) return runtimeError(name, "negative dimension");
                // Compares by division before multiplying, so known cannot overflow. A size of 0
                // is excluded first, as it would be the divisor.
                if (shape[j] != 0 && known > kMaxElements / shape[j]) return runtimeError(name, "shape too large");
                known *= shape[j];
            }
            if (inferred >= 0) {
                // With known 0, any size would fit the -1, so it is refused; the test also has to
                // come before the modulo.
                if (known == 0 || x.elementCount() % known != 0) return runtimeError(name, "cannot infer the -1 dimension");
                shape[static_cast<std::size_t>(inferred)] = x.elementCount() / known;
            } else if (known != x.elementCount()) {
                return runtimeError(name, "element count changes");
            }
            out[0] = x.reshaped(shape);
            return {};
        });
    };
}

// Splits the axes into two groups and multiplies each out: [2,3,4] becomes [2,12] at axis 1 and
// [1,24] at axis 0.
KernelFactory flattenOp()
{
    return [](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        Attrs attrs(info.node);
        const int64_t axisAttr = attrs.i("axis", 1);
        if (auto e = attrs.error()) return *e;
        return makeKernel([axisAttr](RunContext&, In in, Out out) -> Result<void> {
            const std::string name = "Flatten";
            if (auto ok = needInputs(name, in, 1); !ok) return ok;
            const Tensor& x = *in[0];
            // An axis equal to the rank is allowed: all sizes then go into the outer part and the
            // inner one is 1.
            const int64_t axis = axisAttr == x.rank() ? x.rank() : normaliseAxis(axisAttr, x.rank());
            if (axis < 0) return runtimeError(name, "axis out of range");
            int64_t outer = 1;
            for (int64_t j = 0; j < axis; ++j) outer *= x.dim(static_cast<int>(j));
            const int64_t inner = outer == 0 ? 0 : x.elementCount() / outer;
            int64_t innerDims = 1;
            for (int64_t j = axis; j < x.rank(); ++j) innerDims *= x.dim(static_cast<int>(j));
            // With outer 0 the inner size cannot be found by division, so it comes from the sizes
            // themselves: [0,3,4] at axis 1 gives [0,12].
            out[0] = x.reshaped({outer, outer == 0 ? innerDims : inner});
            return {};
        });
    };
}

// One factory for both directions, as they share how axes are obtained and both only relabel the
// input. A new shape has to keep the element count, which holds because only sizes of 1 come or
// go.
KernelFactory squeezeOp(bool unsqueeze)
{
    return [unsqueeze](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        const auto attrAxes = optionalInts(info.node, "axes");
        return makeKernel([unsqueeze, attrAxes](RunContext&, In in, Out out) -> Result<void> {
            const std::string name = unsqueeze ? "Unsqueeze" : "Squeeze";
            if (auto ok = needInputs(name, in, 1); !ok) return ok;
            const Tensor& x = *in[0];
            auto axes = axesOf(name, attrAxes, in, 1);
            if (!axes) return axes.error();
            if (unsqueeze) {
                if (!*axes) return runtimeError(name, "axes are missing");
                // Axes count positions in the output, so negative ones are resolved against the
                // enlarged rank, not the input's.
                const int64_t rank = x.rank() + static_cast<int64_t>((*axes)->size());
                std::vector<bool> inserted(static_cast<std::size_t>(rank), false);
                for (int64_t a : **axes) {
                    const int64_t n = normaliseAxis(a, rank);
                    // Refusing duplicates also keeps the loop below within bounds: exactly
                    // x.rank() positions stay unmarked, one for each src step.
                    if (n < 0 || inserted[static_cast<std::size_t>(n)]) return runtimeError(name, "bad axis");
                    inserted[static_cast<std::size_t>(n)] = true;
                }
                std::vector<int64_t> shape;
                std::size_t src = 0;
                // Marked positions get size 1 and the others take the input's sizes in order.
                // Input [3,4] with axes [0,3] has output rank 4 and becomes [1,3,4,1].
                for (int64_t j = 0; j < rank; ++j) shape.push_back(inserted[static_cast<std::size_t>(j)] ? 1 : x.shape()[src++]);
                out[0] = x.reshaped(shape);
                return {};
            }
            std::vector<bool> drop(static_cast<std::size_t>(x.rank()), false);
            if (*axes) {
                for (int64_t a : **axes) {
                    const int64_t n = normaliseAxis(a, x.rank());
                    if (n < 0 || x.dim(static_cast<int>(n)) != 1) return runtimeError(name, "axis is not of size 1");
                    drop[static_cast<std::size_t>(n)] = true;
                }
            } else {
                // With no axes given, each axis of size 1 goes: [1,3,1] becomes [3].
                for (int j = 0; j < x.rank(); ++j) drop[static_cast<std::size_t>(j)] = x.dim(j) == 1;
            }
            std::vector<int64_t> shape;
            for (int j = 0; j < x.rank(); ++j)
                if (!drop[static_cast<std::size_t>(j)]) shape.push_back(x.dim(j));
            out[0] = x.reshaped(shape);
            return {};
        });
    };
}

// Joins the inputs by treating each as outer rows of bytes and writing its rows side by side into
// the output rows. All inputs are checked before the output is allocated.
KernelFactory concatOp()
{
    return [](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        Attrs attrs(info.node);
        // Before opset 4 the axis was optional with 1 as its default.
        const int64_t axisAttr = attrs.i("axis", 1);
        if (auto e = attrs.error()) return *e;
        // The default of 1 read above only stands for old opsets; from opset 4 on a missing axis
        // fails when the kernel is built.
        if (!attrs.has("axis") && info.opset >= 4) return attributeError(info.node, "axis is required");
        return makeKernel([axisAttr](RunContext& ctx, In in, Out out) -> Result<void> {
            const std::string name = "Concat";
            if (in.empty()) return runtimeError(name, "no inputs");
            // Unlike in most operators here, the whole list is required, because the loops below
            // dereference each entry.
            if (auto ok = needInputs(name, in, in.size()); !ok) return ok;
            const Tensor& first = *in[0];
            const int64_t axis = normaliseAxis(axisAttr, first.rank());
            if (axis < 0) return runtimeError(name, "axis out of range");
            std::vector<int64_t> shape = first.shape();
            // Cleared first, then summed over all inputs, the first included: [2,3] and [2,5]
            // along axis 1 give [2,8].
            shape[static_cast<std::size_t>(axis)] = 0;
            for (const Tensor* t : in) {
                if (t->type() != first.type() || t->rank() != first.rank()) return runtimeError(name, "inputs differ in type or rank");
                for (int j = 0; j < first.rank(); ++j)
                    if (j != axis && t->dim(j) != first.dim(j)) return runtimeError(name, "inputs differ in shape");
                shape[static_cast<std::size_t>(axis)] += t->dim(static_cast<int>(axis));
            }
            auto y = makeTensor(first.type(), shape);
            if (!y) return y.error();
            int64_t outer = 1;
            for (int64_t j = 0; j < axis; ++j) outer *= shape[static_cast<std::size_t>(j)];
            const std::size_t es = elementSize(first.type());
            // Bytes in one output row. For [2,3] and [2,5] with 4-byte elements, outRow is 32 and
            // the two inputs have rows of 12 and 20 bytes. The max with 1 avoids dividing by zero
            // when an axis before the join has size 0.
            const std::size_t outRow = static_cast<std::size_t>(y->elementCount() / std::max<int64_t>(outer, 1)) * es;
            std::byte* dst = y->mutableRawData();
            std::size_t offset = 0;
            for (const Tensor* t : in) {
                const std::size_t row = static_cast<std::size_t>(t->elementCount() / std::max<int64_t>(outer, 1)) * es;
                const std::byte* src = t->rawData();
                parallelFor(ctx, outer, static_cast<int64_t>(row), [&](int64_t b, int64_t e) {
                    for (int64_t o = b; o < e; ++o)
                        std::memcpy(dst + static_cast<std::size_t>(o) * outRow + offset, src + static_cast<std::size_t>(o) * row, row);
                });
                // The next input starts where this one's part of the row ended: 0, then 12 in the
                // example above. The copy reads offset by reference, so it may move only after
                // that copy has finished.
                offset += row;
            }
            out[0] = std::move(*y);
            return {};
        });
    };
}

// Reduces each sliced axis to a first index, a step and a count, then expresses the slice as a
// base offset and strides for stridedCopy. Axes that are not listed pass through whole.
KernelFactory sliceOp()
{
    return [](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        const bool fromAttributes = info.opset < 10;
        const auto aStarts = optionalInts(info.node, "starts");
        const auto aEnds = optionalInts(info.node, "ends");
        const auto aAxes = optionalInts(info.node, "axes");
        if (fromAttributes && (!aStarts || !aEnds)) return attributeError(info.node, "starts and ends are required");
        return makeKernel([=](RunContext& ctx, In in, Out out) -> Result<void> {
            const std::string name = "Slice";
            // From opset 10 on, starts and ends are inputs and required; axes and steps are
            // optional and tested separately.
            if (auto ok = needInputs(name, in, fromAttributes ? 1 : 3); !ok) return ok;
            const Tensor& x = *in[0];
            std::vector<int64_t> starts, ends, axes, steps;
            if (fromAttributes) {
                starts = *aStarts;
                ends = *aEnds;
                if (aAxes) axes = *aAxes;
            } else {
                auto s = readIndexList(name, *in[1]);
                auto e = readIndexList(name, *in[2]);
                if (!s) return s.error();
                if (!e) return e.error();
                starts = std::move(*s);
                ends = std::move(*e);
                if (in.size() > 3 && in[3]) {
                    auto a = readIndexList(name, *in[3]);
                    if (!a) return a.error();
                    axes = std::move(*a);
                }
                if (in.size() > 4 && in[4]) {
                    auto st = readIndexList(name, *in[4]);
                    if (!st) return st.error();
                    steps = std::move(*st);
                }
            }
            // Missing axes mean the first ones in order, and missing steps mean 1. Both lists are
            // filled in before the length check, which the loop relies on to index all four with
            // the same k.
            if (axes.empty())
                for (std::size_t j = 0; j < starts.size(); ++j) axes.push_back(static_cast<int64_t>(j));
            if (steps.empty()) steps.assign(starts.size(), 1);
            if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
                return runtimeError(name, "starts, ends, axes and steps differ in length");
            const auto rank = static_cast<std::size_t>(x.rank());
            std::vector<int64_t> begin(rank, 0), step(rank, 1), shape = x.shape();
            std::vector<bool> seen(rank, false);
            for (std::size_t k = 0; k < starts.size(); ++k) {
                const int64_t axis = normaliseAxis(axes[k], x.rank());
                if (axis < 0 || seen[static_cast<std::size_t>(axis)]) return runtimeError(name, "bad axis");
                seen[static_cast<std::size_t>(axis)] = true;
                const auto a = static_cast<std::size_t>(axis);
                const int64_t dim = x.shape()[a];
                const int64_t st = steps[k];
                if (st == 0) return runtimeError(name, "step 0");
                // Negative indices first count from the end, then are clamped to the range that
                // the step direction allows. Going backwards the lower limit is -1, one before the
                // first element, so that an exclusive end can still include element 0.
                auto clampIndex = [&](int64_t v, bool isEnd) {
                    if (v < 0) v += dim;
                    if (st > 0) return std::clamp<int64_t>(v, 0, dim);
                    (void)isEnd;
                    return std::clamp<int64_t>(v, -1, dim - 1);
                };
                const int64_t s = clampIndex(starts[k], false);
                const int64_t e = clampIndex(ends[k], true);
                int64_t count = 0;
                // The distance divided by the step, rounded up. In an axis of size 5, start 1, end
                // 5, step 2 gives (4 + 1) / 2 = 2, elements 1 and 3. Start -1, end -100, step -2
                // clamps to 4 and -1 and gives (5 + 1) / 2 = 3, elements 4, 2 and 0.
                if (st > 0 && e > s) count = (e - s + st - 1) / st;
                if (st < 0 && s > e) count = (s - e + (-st) - 1) / (-st);
                // An empty slice may have its start clamped to the size itself, one past the last
                // element; using 0 keeps the base offset from depending on it.
                begin[a] = count > 0 ? s : 0;
                step[a] = st;
                shape[a] = count;
            }
            const auto inStride = stridesOf(x.shape());
            std::vector<int64_t> stride(rank);
            int64_t base = 0;
            for (std::size_t j = 0; j < rank; ++j) {
                // A negative step yields a negative stride, with the base on the highest element
                // read. For shape [4,5] reversed with step -2 on axis 1 the strides are [5,-2] and
                // the base is 4.
                stride[j] = inStride[j] * step[j];
                base += begin[j] * inStride[j];
            }
            Tensor y = TensorLayout::uninitialized(x.type(), shape);
            stridedCopy(ctx, x, y, stride, base);
            out[0] = std::move(y);
            return {};
        });
    };
}

// Views the input as outer x dim x inner, and copies one contiguous block of inner elements per
// index. Repeated indices simply copy the same block again.
KernelFactory gatherOp()
{
    return [](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        Attrs attrs(info.node);
        const int64_t axisAttr = attrs.i("axis", 0);
        if (auto e = attrs.error()) return *e;
        return makeKernel([axisAttr](RunContext& ctx, In in, Out out) -> Result<void> {
            const std::string name = "Gather";
            if (auto ok = needInputs(name, in, 2); !ok) return ok;
            const Tensor& x = *in[0];
            const Tensor& idx = *in[1];
            const int64_t axis = normaliseAxis(axisAttr, x.rank());
            if (axis < 0) return runtimeError(name, "axis out of range");
            // Both index types are widened to int64 in a private copy, which the loop below can
            // then rewrite.
            std::vector<int64_t> indices(static_cast<std::size_t>(idx.elementCount()));
            if (idx.type() == ElementType::Int64) std::copy_n(idx.data<int64_t>(), indices.size(), indices.begin());
            else if (idx.type() == ElementType::Int32) std::copy_n(idx.data<int32_t>(), indices.size(), indices.begin());
            else return runtimeError(name, "indices must be int32 or int64");
            const int64_t dim = x.dim(static_cast<int>(axis));
            // All indices are checked and made non-negative before any data is copied, so the
            // parallel loop needs no error path. With dim 4, -1 becomes 3, while 4 and -5 are
            // refused.
            for (int64_t& v : indices) {
                if (v < -dim || v >= dim) return runtimeError(name, "index " + std::to_string(v) + " out of range");
                if (v < 0) v += dim;
            }
            // The index shape takes the place of the gathered axis: input [2,5,3] with indices of
            // shape [4] on axis 1 gives [2,4,3]. A scalar index has no sizes to insert, so the
            // axis disappears and the result is [2,3].
            std::vector<int64_t> shape(x.shape().begin(), x.shape().begin() + axis);
            shape.insert(shape.end(), idx.shape().begin(), idx.shape().end());
            shape.insert(shape.end(), x.shape().begin() + axis + 1, x.shape().end());
            auto y = makeTensor(x.type(), shape);
            if (!y) return y.error();
            int64_t outer = 1, inner = 1;
            for (int64_t j = 0; j < axis; ++j) outer *= x.dim(static_cast<int>(j));
            for (int j = static_cast<int>(axis) + 1; j < x.rank(); ++j) inner *= x.dim(j);
            const std::size_t es = elementSize(x.type());
            const std::size_t block = static_cast<std::size_t>(inner) * es;
            const std::byte* src = x.rawData();
            std::byte* dst = y->mutableRawData();
            const auto n = static_cast<int64_t>(indices.size());
            // Offsets are in blocks. For input [2,5,3] and four indices on axis 1, o = 1, k = 2
            // and index 4 copy source block 1 * 5 + 4 = 9 to output block 1 * 4 + 2 = 6.
            parallelFor(ctx, outer, n * inner, [&](int64_t b, int64_t e) {
                for (int64_t o = b; o < e; ++o)
                    for (int64_t k = 0; k < n; ++k)
                        std::memcpy(dst + static_cast<std::size_t>(o * n + k) * block,
                                    src + static_cast<std::size_t>(o * dim + indices[static_cast<std::size_t>(k)]) * block, block);
            });
            out[0] = std::move(*y);
            return {};
        });
    };
}

KernelFactory shapeOp()
{
    return [](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        Attrs attrs(info.node);
        const int64_t startAttr = attrs.i("start", 0);
        // Presence is recorded separately because 0, the fallback value, is also a valid end and
        // would give an empty result.
        const bool hasEnd = attrs.has("end");
        const int64_t endAttr = attrs.i("end", 0);
        if (auto e = attrs.error()) return *e;
        return makeKernel([=](RunContext&, In in, Out out) -> Result<void> {
            if (auto ok = needInputs("Shape", in, 1); !ok) return ok;
            const auto& shape = in[0]->shape();
            const auto rank = static_cast<int64_t>(shape.size());
            // Out-of-range bounds are clamped, not rejected. For rank 4, start -2 becomes 2 and
            // selects the last two sizes, and start 9 becomes 4 and selects none.
            auto clampAxis = [rank](int64_t v) { return std::clamp<int64_t>(v < 0 ? v + rank : v, 0, rank); };
            const int64_t s = clampAxis(startAttr);
            const int64_t e = hasEnd ? clampAxis(endAttr) : rank;
            std::vector<int64_t> dims;
            // A start at or past the end leaves dims empty, and the output is then a 1-D tensor
            // with no elements.
            for (int64_t j = s; j < e; ++j) dims.push_back(shape[static_cast<std::size_t>(j)]);
            out[0] = Tensor::fromInt64s({static_cast<int64_t>(dims.size())}, dims);
            return {};
        });
    };
}

// The value is built once with the kernel, and each run assigns a copy of it to the output. The
// first attribute found decides, in the order tested.
KernelFactory constantOp()
{
    return [](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        Attrs attrs(info.node);
        std::optional<Tensor> value;
        if (const Tensor* t = attrs.tensor("value")) value = *t;
        else if (attrs.has("value_float")) value = Tensor::scalarFloat(attrs.f("value_float", 0.0f));
        else if (attrs.has("value_int")) value = Tensor::scalarInt64(attrs.i("value_int", 0));
        else if (attrs.has("value_floats")) {
            auto v = attrs.floats("value_floats");
            value = Tensor::fromFloats({static_cast<int64_t>(v.size())}, v);
        } else if (attrs.has("value_ints")) {
            auto v = attrs.ints("value_ints");
            value = Tensor::fromInt64s({static_cast<int64_t>(v.size())}, v);
        }
        // Checked only after all the reads above, so that a malformed value is reported as such
        // before the test for a missing one.
        if (auto e = attrs.error()) return *e;
        if (!value) return attributeError(info.node, "no supported value attribute (sparse and string constants are not supported)");
        return makeKernel([v = *value](RunContext&, In, Out out) -> Result<void> {
            out[0] = v;
            return {};
        });
    };
}

KernelFactory constantOfShapeOp()
{
    return [](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        Attrs attrs(info.node);
        // Without a value attribute the fill is a float zero; otherwise the attribute sets both
        // the fill and the output's element type.
        Tensor value = Tensor::scalarFloat(0.0f);
        if (const Tensor* t = attrs.tensor("value")) value = *t;
        if (auto e = attrs.error()) return *e;
        if (value.elementCount() != 1) return attributeError(info.node, "value must hold one element");
        return makeKernel([value](RunContext& ctx, In in, Out out) -> Result<void> {
            const std::string name = "ConstantOfShape";
            if (auto ok = needInputs(name, in, 1); !ok) return ok;
            auto shape = readIndexList(name, *in[0]);
            if (!shape) return shape.error();
            auto y = makeTensor(value.type(), *shape);
            if (!y) return y.error();
            const std::size_t es = elementSize(value.type());
            std::byte* dst = y->mutableRawData();
            parallelFor(ctx, y->elementCount(), 1, [&](int64_t b, int64_t e) {
                // Copies the fill's bytes, so one loop serves all element types.
                for (int64_t k = b; k < e; ++k) std::memcpy(dst + static_cast<std::size_t>(k) * es, value.rawData(), es);
            });
            out[0] = std::move(*y);
            return {};
        });
    };
}

// Repeats the input along axes of size 1. The target is broadcast together with the input's shape,
// so it can leave a larger input size as it is: [3,1] with target [2,1,4] gives [2,3,4].
KernelFactory expandOp()
{
    return [](const NodeInfo&) {
        return makeKernel([](RunContext& ctx, In in, Out out) -> Result<void> {
            const std::string name = "Expand";
            if (auto ok = needInputs(name, in, 2); !ok) return ok;
            const Tensor& x = *in[0];
            auto target = readIndexList(name, *in[1]);
            if (!target) return target.error();
            const std::array<const std::vector<int64_t>*, 2> shapes{&x.shape(), &*target};
            auto shape = broadcastShapes(name, shapes);
            if (!shape) return shape.error();
            auto y = makeTensor(x.type(), *shape);
            if (!y) return y.error();
            Broadcast<1> bc(*shape, {&x.shape()});
            const std::size_t es = elementSize(x.type());
            const int64_t len = bc.rowLength();
            // How far the input moves per output element within a row: 1 copies a contiguous row,
            // and otherwise one element fills the whole row.
            const int64_t inner = bc.inner()[0];
            const std::byte* src = x.rawData();
            std::byte* dst = y->mutableRawData();
            parallelFor(ctx, bc.rows(), len, [&](int64_t b, int64_t e) {
                for (int64_t r = b; r < e; ++r) {
                    const int64_t off = bc.offsets(r)[0];
                    // Output rows are dense, so row r starts at r * len elements whatever offset
                    // the input row has.
                    std::byte* d = dst + static_cast<std::size_t>(r * len) * es;
                    if (inner == 1) {
                        std::memcpy(d, src + static_cast<std::size_t>(off) * es, static_cast<std::size_t>(len) * es);
                    } else {
                        for (int64_t k = 0; k < len; ++k) std::memcpy(d + static_cast<std::size_t>(k) * es, src + static_cast<std::size_t>(off) * es, es);
                    }
                }
            });
            out[0] = std::move(*y);
            return {};
        });
    };
}

// Works out the length first, then computes each element directly from its index.
KernelFactory rangeOp()
{
    return [](const NodeInfo&) {
        return makeKernel([](RunContext&, In in, Out out) -> Result<void> {
            const std::string name = "Range";
            if (auto ok = needInputs(name, in, 3); !ok) return ok;
            const Tensor& start = *in[0];
            if (in[1]->type() != start.type() || in[2]->type() != start.type()) return runtimeError(name, "operands differ in type");
            for (std::size_t k = 0; k < 3; ++k)
                if (in[k]->elementCount() != 1) return runtimeError(name, "start, limit and delta must be scalars");
            return dispatchType(start.type(), name, [&](auto tag) -> Result<void> {
                using T = typename decltype(tag)::type;
                const T s = start.data<T>()[0];
                const T limit = in[1]->data<T>()[0];
                const T delta = in[2]->data<T>()[0];
                // Must come before the division that gives the count.
                if (delta == T{}) return runtimeError(name, "delta 0");
                // The limit is excluded: start 1, limit 10, delta 3 gives ceil(9 / 3) = 3
                // elements, 1, 4 and 7. A delta pointing away from the limit gives a negative
                // count, which is raised to 0 below and yields an empty tensor.
                const double count = std::ceil((static_cast<double>(limit) - static_cast<double>(s)) / static_cast<double>(delta));
                // Written as a negation so that a NaN count, from a NaN operand for instance, is
                // refused too. It has to precede the cast to int64, which is undefined for NaN or
                // values out of range.
                if (!(count < static_cast<double>(kMaxElements))) return runtimeError(name, "too many elements");
                const auto n = static_cast<int64_t>(std::max(count, 0.0));
                Tensor y(start.type(), {n});
                T* d = y.mutableData<T>();
                // Each element is start plus k steps rather than the previous element plus one, so
                // floating rounding errors do not pile up. The unsigned integer form also handles
                // negative steps: start 5, delta -2, k = 2 wraps round to 1.
                for (int64_t k = 0; k < n; ++k) {
                    if constexpr (std::is_integral_v<T>)  // wraps instead of overflowing
                        d[k] = static_cast<T>(static_cast<uint64_t>(s) + static_cast<uint64_t>(k) * static_cast<uint64_t>(delta));
                    else
                        d[k] = static_cast<T>(s + static_cast<T>(k) * delta);
                }
                out[0] = std::move(y);
                return {};
            });
        });
    };
}

}  // namespace

// Fills the table with one factory per operator name, replacing entries already there. Squeeze and
// Unsqueeze share a factory and differ only in the flag, so the flag must match the key.
void registerShapeOps(std::map<std::string, KernelFactory>& r)
{
    r["Transpose"] = transposeOp();
    r["Reshape"] = reshapeOp();
    r["Flatten"] = flattenOp();
    r["Squeeze"] = squeezeOp(false);
    r["Unsqueeze"] = squeezeOp(true);
    r["Concat"] = concatOp();
    r["Slice"] = sliceOp();
    r["Gather"] = gatherOp();
    r["Shape"] = shapeOp();
    r["Constant"] = constantOp();
    r["ConstantOfShape"] = constantOfShapeOp();
    r["Expand"] = expandOp();
    r["Range"] = rangeOp();
    // Exporters leave Identity nodes behind (e.g. for shared parameters).
    r["Identity"] = [](const NodeInfo&) {
        return makeKernel([](RunContext&, In in, Out out) -> Result<void> {
            if (auto ok = needInputs("Identity", in, 1); !ok) return ok;
            out[0] = *in[0];
            return {};
        }, true);
    };
}

}  // namespace uvo::onnx

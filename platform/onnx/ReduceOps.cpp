// Reductions along axes (ReduceMean, ReduceSum) and the normalisations along one axis
// (Softmax, LogSoftmax).
#include "platform/onnx/Kernel.h"

#include <algorithm>
#include <cmath>

namespace uvo::onnx {

namespace {

using In = std::span<const Tensor* const>;
using Out = std::span<Tensor>;

template <class T>
using Acc = std::conditional_t<std::is_floating_point_v<T>, double, int64_t>;

// Sums x over the flagged axes into y (same rank, reduced axes of size 1), after merging
// neighbouring axes of the same kind.
template <class T>
void reduceSum(const RunContext& ctx, const Tensor& x, const std::vector<bool>& reduced, Tensor& y, double scale)
{
    std::vector<int64_t> dims;
    std::vector<bool> kinds;
    for (std::size_t j = 0; j < reduced.size(); ++j) {
        const int64_t d = x.shape()[j];
        if (d == 1) continue;
        if (!dims.empty() && kinds.back() == reduced[j]) dims.back() *= d;
        else {
            dims.push_back(d);
            kinds.push_back(reduced[j]);
        }
    }
    const T* src = x.data<T>();
    T* dst = y.mutableData<T>();
    auto finish = [scale](Acc<T> v) { return static_cast<T>(scale == 1.0 ? v : static_cast<Acc<T>>(static_cast<double>(v) * scale)); };
    if (x.elementCount() == 0) {
        for (int64_t k = 0; k < y.elementCount(); ++k) dst[k] = finish(0);
        return;
    }
    if (dims.empty()) {
        for (int64_t k = 0; k < y.elementCount(); ++k) dst[k] = finish(static_cast<Acc<T>>(src[k]));
        return;
    }
    // Patterns [outer kept][reduced][inner kept], with outer or inner possibly absent.
    if (dims.size() <= 3 && (dims.size() < 3 || kinds[1])) {
        int64_t outer = 1, mid = 1, inner = 1;
        std::size_t j = 0;
        if (!kinds[0]) outer = dims[j++];
        if (j < dims.size()) mid = dims[j++];
        if (j < dims.size()) inner = dims[j++];
        parallelFor(ctx, outer * inner, mid, [&](int64_t b, int64_t e) {
            for (int64_t oi = b; oi < e; ++oi) {
                const int64_t o = oi / inner, i = oi % inner;
                Acc<T> s = 0;
                const T* p = src + o * mid * inner + i;
                for (int64_t m = 0; m < mid; ++m) s += static_cast<Acc<T>>(p[m * inner]);
                dst[oi] = finish(s);
            }
        });
        return;
    }
    // Any other pattern: one pass over the input in order.
    std::vector<Acc<T>> acc(static_cast<std::size_t>(y.elementCount()), 0);
    const std::size_t rank = dims.size();
    std::vector<int64_t> outStride(rank, 0);
    int64_t s = 1;
    for (std::size_t j = rank; j-- > 0;) {
        if (!kinds[j]) {
            outStride[j] = s;
            s *= dims[j];
        }
    }
    std::vector<int64_t> idx(rank, 0);
    int64_t o = 0;
    for (int64_t k = 0; k < x.elementCount(); ++k) {
        acc[static_cast<std::size_t>(o)] += static_cast<Acc<T>>(src[k]);
        for (std::size_t j = rank; j-- > 0;) {
            ++idx[j];
            o += outStride[j];
            if (idx[j] < dims[j]) break;
            o -= outStride[j] * idx[j];
            idx[j] = 0;
        }
    }
    for (std::size_t k = 0; k < acc.size(); ++k) dst[k] = finish(acc[k]);
}

KernelFactory reduceOp(std::string name, bool mean, int64_t axesInputFromOpset)
{
    return [=](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        Attrs attrs(info.node);
        const bool keepDims = attrs.i("keepdims", 1) != 0;
        const bool noopWhenEmpty = attrs.i("noop_with_empty_axes", 0) != 0;
        std::optional<std::vector<int64_t>> attrAxes;
        if (info.opset < axesInputFromOpset && attrs.has("axes")) attrAxes = attrs.ints("axes");
        if (auto e = attrs.error()) return *e;
        return makeKernel([=](RunContext& ctx, In in, Out out) -> Result<void> {
            if (in.empty() || in[0] == nullptr) return runtimeError(name, "missing input");
            const Tensor& x = *in[0];
            std::vector<int64_t> axes;
            if (attrAxes) axes = *attrAxes;
            else if (in.size() > 1 && in[1] != nullptr) {
                auto v = readIndexList(name, *in[1]);
                if (!v) return v.error();
                axes = std::move(*v);
            }
            std::vector<bool> reduced(static_cast<std::size_t>(x.rank()), axes.empty());
            if (axes.empty() && noopWhenEmpty) {
                out[0] = x;
                return {};
            }
            for (int64_t a : axes) {
                const int64_t n = normaliseAxis(a, x.rank());
                if (n < 0) return runtimeError(name, "axis out of range");
                reduced[static_cast<std::size_t>(n)] = true;
            }
            std::vector<int64_t> kept, squeezed;
            int64_t count = 1;
            for (int j = 0; j < x.rank(); ++j) {
                if (reduced[static_cast<std::size_t>(j)]) {
                    count *= x.dim(j);
                    kept.push_back(1);
                } else {
                    kept.push_back(x.dim(j));
                    squeezed.push_back(x.dim(j));
                }
            }
            return dispatchType(x.type(), name, [&](auto tag) -> Result<void> {
                using T = typename decltype(tag)::type;
                Tensor y(x.type(), kept);
                // The mean of nothing is NaN for floating types and 0 for integers.
                const double empty = std::is_floating_point_v<T> ? std::nan("") : 0.0;
                const double scale = mean ? (count == 0 ? empty : 1.0 / static_cast<double>(count)) : 1.0;
                reduceSum<T>(ctx, x, reduced, y, scale);
                out[0] = keepDims ? std::move(y) : y.reshaped(squeezed);
                return {};
            });
        });
    };
}

KernelFactory softmaxOp(bool logarithm)
{
    return [logarithm](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        Attrs attrs(info.node);
        // Before opset 13 the input is seen as 2-D [before axis, from axis on]; later only the
        // one axis is normalised.
        const bool coerce2d = info.opset < 13;
        const int64_t axisAttr = attrs.i("axis", coerce2d ? 1 : -1);
        if (auto e = attrs.error()) return *e;
        return makeKernel([=](RunContext& ctx, In in, Out out) -> Result<void> {
            const std::string name = logarithm ? "LogSoftmax" : "Softmax";
            if (in.empty() || in[0] == nullptr) return runtimeError(name, "missing input");
            const Tensor& x = *in[0];
            const int64_t axis = normaliseAxis(axisAttr, x.rank());
            if (axis < 0) return runtimeError(name, "axis out of range");
            int64_t outer = 1, len = 1, inner = 1;
            for (int j = 0; j < x.rank(); ++j) {
                if (j < axis) outer *= x.dim(j);
                else if (j == axis || coerce2d) len *= x.dim(j);
                else inner *= x.dim(j);
            }
            return dispatchFloat(x.type(), name, [&](auto tag) -> Result<void> {
                using T = typename decltype(tag)::type;
                Tensor y(x.type(), x.shape());
                const T* src = x.data<T>();
                T* dst = y.mutableData<T>();
                parallelFor(ctx, outer * inner, len * 8, [&](int64_t b, int64_t e) {
                    for (int64_t oi = b; oi < e; ++oi) {
                        const int64_t base = (oi / inner) * len * inner + oi % inner;
                        const T* p = src + base;
                        T* q = dst + base;
                        T mx = p[0];
                        for (int64_t k = 1; k < len; ++k) mx = std::max(mx, p[k * inner]);
                        double sum = 0;
                        for (int64_t k = 0; k < len; ++k) sum += std::exp(static_cast<double>(p[k * inner] - mx));
                        if (logarithm) {
                            const T ls = static_cast<T>(std::log(sum));
                            for (int64_t k = 0; k < len; ++k) q[k * inner] = p[k * inner] - mx - ls;
                        } else {
                            for (int64_t k = 0; k < len; ++k)
                                q[k * inner] = static_cast<T>(std::exp(static_cast<double>(p[k * inner] - mx)) / sum);
                        }
                    }
                });
                out[0] = std::move(y);
                return {};
            });
        });
    };
}

}  // namespace

void registerReduceOps(std::map<std::string, KernelFactory>& r)
{
    r["ReduceMean"] = reduceOp("ReduceMean", true, 18);
    r["ReduceSum"] = reduceOp("ReduceSum", false, 13);
    r["Softmax"] = softmaxOp(false);
    r["LogSoftmax"] = softmaxOp(true);
}

}  // namespace uvo::onnx

// Reductions along axes (the Reduce family: Sum, Mean, Prod, Max, Min, L1, L2, LogSum, LogSumExp,
// SumSquare) and the normalisations along one axis (Softmax, LogSoftmax).
#include "platform/onnx/Kernel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace uvo::onnx {

namespace {

using In = std::span<const Tensor* const>;
using Out = std::span<Tensor>;

// Floating inputs accumulate in double, integers in int64: exporters reduce int64 shapes (the
// frame count of a statistics pooling is ReduceProd over a Shape), where exactness matters.
template <class T>
using Acc = std::conditional_t<std::is_floating_point_v<T>, double, int64_t>;

// Passed as a template parameter, so Reducer picks its arithmetic with if constexpr and the
// element loops hold no run-time switch on the kind of reduction.
enum class Reduction { Sum, Mean, Prod, Max, Min, L1, L2, LogSum, LogSumExp, SumSquare };

// One reduction's running state and its result. `count` is the number of reduced elements; the
// result for none of them is the reduction's identity (0 for sums, 1 for the product, -inf for
// the maximum and the log-sums, +inf for the minimum, NaN for the mean).
template <Reduction R, class T>
struct Reducer {
    using A = std::conditional_t<R == Reduction::Max || R == Reduction::Min, T, Acc<T>>;
    struct State {
        // For Max and Min, A is T itself, so the extremum comes back bit for bit; the other
        // reductions widen to double or int64 and are cast back to T in finish.
        A acc;
        double max = -std::numeric_limits<double>::infinity();  // LogSumExp: the largest value so far
    };

    // The value that leaves the first add unchanged, and what finish sees when there are no
    // elements. The maximum needs infinity where T has one: starting at lowest() would give the
    // wrong answer for a slice holding only -inf.
    static State start()
    {
        if constexpr (R == Reduction::Prod) return {A(1)};
        else if constexpr (R == Reduction::Max) return {std::numeric_limits<T>::has_infinity ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::lowest()};
        else if constexpr (R == Reduction::Min) return {std::numeric_limits<T>::has_infinity ? std::numeric_limits<T>::infinity() : std::numeric_limits<T>::max()};
        else return {A(0)};
    }

    static void add(State& s, T v)
    {
        if constexpr (R == Reduction::Sum || R == Reduction::Mean || R == Reduction::LogSum) s.acc += static_cast<A>(v);
        else if constexpr (R == Reduction::Prod) s.acc *= static_cast<A>(v);
        else if constexpr (R == Reduction::Max) {
            // NaN sticks. With acc 2, a NaN input replaces it; a later 5 fails both tests because
            // 5 > NaN is false, so acc stays NaN whatever the order of the input. The minimum
            // works the same way.
            if (v > s.acc || isNan(v)) s.acc = isNan(s.acc) ? s.acc : v;
        } else if constexpr (R == Reduction::Min) {
            if (v < s.acc || isNan(v)) s.acc = isNan(s.acc) ? s.acc : v;
        } else if constexpr (R == Reduction::L1) {
            if constexpr (std::is_signed_v<T>) s.acc += static_cast<A>(v < 0 ? -v : v);
            else s.acc += static_cast<A>(v);
        } else if constexpr (R == Reduction::L2 || R == Reduction::SumSquare) s.acc += static_cast<A>(v) * static_cast<A>(v);
        else if constexpr (R == Reduction::LogSumExp) {
            // A running maximum keeps exp() from overflowing: acc is the sum of exp(x - max).
            const double x = static_cast<double>(v);
            // A NaN is remembered in max, and from then on each call ends here. A value of -inf
            // adds exp(-inf) = 0 and is skipped; while max is still -inf, computing exp(x - max)
            // for it would give NaN.
            if (std::isnan(x) || std::isnan(s.max)) s.max = std::nan("");
            else if (x == -std::numeric_limits<double>::infinity()) return;
            else if (x > s.max) {
                // A new maximum rescales the old sum to the new reference, and the new value
                // itself adds exp(0) = 1. With float values 1 then 3, acc goes from 1 to exp(-2) +
                // 1, about 1.135, and finish returns 3 + log(1.135), about 3.127. The old max is
                // needed here, so it is replaced only on the next line.
                s.acc = static_cast<A>(static_cast<double>(s.acc) * std::exp(s.max - x) + 1.0);
                s.max = x;
            } else s.acc = static_cast<A>(static_cast<double>(s.acc) + std::exp(x - s.max));
        }
    }

    // Turns the state into the output value. Only Mean uses count; the caller passes the same
    // number for each output element, as all of them reduce equally many inputs.
    static T finish(const State& s, int64_t count)
    {
        if constexpr (R == Reduction::Mean) {
            // Integers have no NaN, so an integer mean of nothing is 0.
            if (count == 0) return std::is_floating_point_v<T> ? static_cast<T>(std::nan("")) : T(0);
            // For integer T the cast truncates towards zero: a sum of 7 over 2 elements gives 3.
            return static_cast<T>(static_cast<double>(s.acc) / static_cast<double>(count));
        } else if constexpr (R == Reduction::L2) return static_cast<T>(std::sqrt(static_cast<double>(s.acc)));
        else if constexpr (R == Reduction::LogSum) return static_cast<T>(std::log(static_cast<double>(s.acc)));
        else if constexpr (R == Reduction::LogSumExp) {
            // An infinite max is already the result: -inf when nothing but -inf, or nothing at
            // all, was added, and +inf once a +inf was seen. In the latter case acc may hold NaN
            // from exp(inf - inf), so it must not be used.
            if (std::isnan(s.max) || std::isinf(s.max)) return static_cast<T>(s.max);
            return static_cast<T>(s.max + std::log(static_cast<double>(s.acc)));
        } else return static_cast<T>(s.acc);
    }

    template <class V>
    static bool isNan(V v)
    {
        if constexpr (std::is_floating_point_v<V>) return std::isnan(v);
        else return false;
    }
};

// Reduces x over the flagged axes into y (same rank, reduced axes of size 1), after merging
// neighbouring axes of the same kind.
template <Reduction R, class T>
void reduce(const RunContext& ctx, const Tensor& x, const std::vector<bool>& reduced, int64_t count, Tensor& y)
{
    using Rd = Reducer<R, T>;
    // The merged view of the shape: sizes and whether each is reduced, with kinds alternating.
    // Shape [2,3,4,5] reduced over axes 2 and 3 becomes dims [6,20] with kinds [kept, reduced].
    // Axes of size 1 do not affect the element order and are dropped, so that they cannot split a
    // run.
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
    // An empty input can still have outputs: [2,0] reduced over axis 1 gives two elements, each
    // the result for no elements. Returning here also keeps zero sizes away from the divisions by
    // inner below.
    if (x.elementCount() == 0) {
        for (int64_t k = 0; k < y.elementCount(); ++k) dst[k] = Rd::finish(Rd::start(), 0);
        return;
    }
    // Patterns [outer kept][reduced][inner kept], with any of them possibly absent.
    if (dims.size() <= 3 && (dims.size() < 3 || kinds[1])) {
        // Absent parts keep size 1. As kinds alternate and a three-part pattern has its reduced
        // part in the middle, whatever is left after outer and mid must be a kept axis.
        int64_t outer = 1, mid = 1, inner = 1;
        std::size_t j = 0;
        if (j < dims.size() && !kinds[0]) outer = dims[j++];
        if (j < dims.size() && kinds[j]) mid = dims[j++];
        if (j < dims.size()) inner = dims[j++];
        parallelFor(ctx, outer * inner, mid, [&](int64_t b, int64_t e) {
            for (int64_t oi = b; oi < e; ++oi) {
                // Splits the flat output index into its two kept parts. With outer 2, mid 3 and
                // inner 4, output 5 gives o = 1 and i = 1, so it reads inputs 13, 17 and 21. State
                // and output slot belong to one oi, so iterations share nothing they write.
                const int64_t o = oi / inner, i = oi % inner;
                auto s = Rd::start();
                const T* p = src + o * mid * inner + i;
                for (int64_t m = 0; m < mid; ++m) Rd::add(s, p[m * inner]);
                dst[oi] = Rd::finish(s, count);
            }
        });
        return;
    }
    // Any other pattern: one pass over the input in order.
    std::vector<typename Rd::State> acc(static_cast<std::size_t>(y.elementCount()), Rd::start());
    const std::size_t rank = dims.size();
    // Reduced axes keep stride 0, so moving along them stays on the same accumulator. Dims [2,3,4]
    // with only the middle one kept give strides [0,1,0]. This path runs serially because distant
    // inputs add to the same state.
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
        Rd::add(acc[static_cast<std::size_t>(o)], src[k]);
        // Steps idx like an odometer, last axis first, and moves o along with it. When an axis is
        // full, its whole contribution is taken back before idx is cleared: a kept axis of size 3
        // and stride 1 has raised o by 3, and 1 * 3 is subtracted. The carry then goes to the axis
        // before it.
        for (std::size_t j = rank; j-- > 0;) {
            ++idx[j];
            o += outStride[j];
            if (idx[j] < dims[j]) break;
            o -= outStride[j] * idx[j];
            idx[j] = 0;
        }
    }
    for (std::size_t k = 0; k < acc.size(); ++k) dst[k] = Rd::finish(acc[k], count);
}

// `axesInputFromOpset`: the opset from which the axes come as the second input instead of the
// attribute (13 for ReduceSum, 18 for the others).
template <Reduction R>
KernelFactory reduceOp(std::string name, int64_t axesInputFromOpset)
{
    // Attributes are read once, when the kernel is built; the inner lambda runs per execution and
    // holds copies of what it needs, the name included.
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
            // This test must precede the next step, where an empty list means that all axes are
            // reduced.
            if (axes.empty() && noopWhenEmpty) {
                out[0] = x;
                return {};
            }
            std::vector<bool> reduced(static_cast<std::size_t>(x.rank()), axes.empty());
            for (int64_t a : axes) {
                const int64_t n = normaliseAxis(a, x.rank());
                if (n < 0) return runtimeError(name, "axis out of range");
                // Naming an axis twice only sets its flag again, so count below still includes its
                // size once.
                reduced[static_cast<std::size_t>(n)] = true;
            }
            // Both output shapes are built together. For [2,3,4] reduced over axis 1, kept is
            // [2,1,4], squeezed is [2,4] and count is 3.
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
                reduce<R, T>(ctx, x, reduced, count, y);
                // Dropping axes of size 1 changes neither the element count nor the order, so the
                // result is computed once in the kept shape and only relabelled.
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
            // For shape [2,3,4] and axis 1, opset 13 gives outer 2, len 3, inner 4, while older
            // opsets fold the tail into len: outer 2, len 12, inner 1.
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
                        // Subtracting the maximum makes the largest exponent 0. For finite input
                        // the sum therefore lies between 1 and len, so it neither overflows nor
                        // reaches 0 as a divisor.
                        T mx = p[0];
                        for (int64_t k = 1; k < len; ++k) mx = std::max(mx, p[k * inner]);
                        double sum = 0;
                        for (int64_t k = 0; k < len; ++k) sum += std::exp(static_cast<double>(p[k * inner] - mx));
                        if (logarithm) {
                            // Working with differences avoids the log of an underflowed exp. For
                            // [0, 1000] the first softmax value rounds to 0, whose log is -inf,
                            // but here it comes out as -1000.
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

// The name appears twice per entry: as the key for lookup and as the text in the kernel's error
// messages. An entry already present under the same key is replaced.
void registerReduceOps(std::map<std::string, KernelFactory>& r)
{
    r["ReduceSum"] = reduceOp<Reduction::Sum>("ReduceSum", 13);
    r["ReduceMean"] = reduceOp<Reduction::Mean>("ReduceMean", 18);
    r["ReduceProd"] = reduceOp<Reduction::Prod>("ReduceProd", 18);
    r["ReduceMax"] = reduceOp<Reduction::Max>("ReduceMax", 18);
    r["ReduceMin"] = reduceOp<Reduction::Min>("ReduceMin", 18);
    r["ReduceL1"] = reduceOp<Reduction::L1>("ReduceL1", 18);
    r["ReduceL2"] = reduceOp<Reduction::L2>("ReduceL2", 18);
    r["ReduceLogSum"] = reduceOp<Reduction::LogSum>("ReduceLogSum", 18);
    r["ReduceLogSumExp"] = reduceOp<Reduction::LogSumExp>("ReduceLogSumExp", 18);
    r["ReduceSumSquare"] = reduceOp<Reduction::SumSquare>("ReduceSumSquare", 18);
    r["Softmax"] = softmaxOp(false);
    r["LogSoftmax"] = softmaxOp(true);
}

}  // namespace uvo::onnx

// Element-wise operators: unary maths, broadcasting arithmetic and comparison, Where, Clip, Cast.
#include "platform/onnx/Broadcast.h"

#include <cmath>
#include <limits>

namespace uvo::onnx {

namespace {

using In = std::span<const Tensor* const>;
using Out = std::span<Tensor>;

// The kernels below call this before they dereference an input, since an input can be missing in
// two ways: the list is shorter than n, or the slot holds nullptr. It reports the lowest missing
// index. Inputs beyond n are not looked at, so an optional one such as a Clip bound needs its own
// test.
Result<void> needInputs(const std::string& op, In in, std::size_t n)
{
    for (std::size_t k = 0; k < n; ++k)
        if (k >= in.size() || in[k] == nullptr) return runtimeError(op, "missing input " + std::to_string(k));
    return {};
}

// Unary operators: `op` maps one element; `floatOnly` limits them to float/double.
template <bool floatOnly, class Op>
KernelFactory unary(std::string name, Op op)
{
    // The factory reads the attributes once, and the kernel captures name, op and alpha by value
    // because the factory's locals are gone by the time it runs. alpha is read for all unary
    // operators and passed to op as a second argument, which all but LeakyRelu ignore.
    return [name, op](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        Attrs attrs(info.node);
        const float alpha = attrs.f("alpha", 0.01f);
        // attrs.f returns a plain number even for a bad attribute, so the error has to be asked
        // for after the reads.
        if (auto e = attrs.error()) return *e;
        return makeKernel([name, op, alpha](RunContext& ctx, In in, Out out) -> Result<void> {
            if (auto ok = needInputs(name, in, 1); !ok) return ok;
            const Tensor& x = *in[0];
            auto body = [&](auto tag) -> Result<void> {
                using T = typename decltype(tag)::type;
                // The storage starts without values, which is fine only because the loop below
                // writes all elementCount() elements.
                Tensor y = TensorLayout::uninitialized(x.type(), x.shape());
                // An element's result depends on that element alone, so the loop can run in memory
                // order whatever the layout. The output then has the input's order and must carry
                // the same mark, or later readers would take its elements for others.
                TensorLayout::markChannelsLast(y, TensorLayout::channelsLast(x));
                const T* src = x.data<T>();
                T* dst = y.mutableData<T>();
                parallelFor(ctx, x.elementCount(), 4, [&](int64_t b, int64_t e) {
                    for (int64_t k = b; k < e; ++k) dst[k] = op(src[k], static_cast<T>(alpha));
                });
                out[0] = std::move(y);
                return {};
            };
            if constexpr (floatOnly) return dispatchFloat(x.type(), name, body);
            else return dispatchType(x.type(), name, body);
        }, true);
    };
}

// Declared ahead because safeDivide calls it: for built-in element types a template finds only the
// functions declared before it.
template <class T>
inline T negate(T v);

template <class T>
T safeDivide(T a, T b)
{
    if constexpr (std::is_integral_v<T>) {
        // Integer division by zero (or the one overflowing quotient) would end the process.
        if (b == 0) return 0;
        // The lowest signed value has no positive counterpart, so its quotient by -1 does not fit.
        // negate wraps instead: for 8 bits, -128 / -1 gives -128. For other values the result is
        // the ordinary quotient.
        if constexpr (std::is_signed_v<T>)
            if (b == -1) return negate(a);
        return static_cast<T>(a / b);
    } else {
        // Floating-point division needs no guard: a zero divisor gives an infinity or NaN.
        return a / b;
    }
}

// A template argument rather than a run-time value, so the choice of operation is settled at
// compile time and the element loops carry no branch for it.
enum class Arith { Add, Sub, Mul, Div };

template <Arith A, class T>
inline T arith(T a, T b)
{
    if constexpr (A == Arith::Div) {
        return safeDivide(a, b);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>) {
        // Signed overflow is undefined in C++; integer tensors wrap around as in numpy.
        using U = std::make_unsigned_t<T>;
        // The sum is formed on the unsigned bit patterns and cut back to the width of T. For 8-bit
        // 100 + 100 the unsigned sum is 200, which reads as -56 when signed.
        const auto x = static_cast<U>(a), y = static_cast<U>(b);
        if constexpr (A == Arith::Add) return static_cast<T>(static_cast<U>(x + y));
        else if constexpr (A == Arith::Sub) return static_cast<T>(static_cast<U>(x - y));
        else return static_cast<T>(static_cast<U>(x * y));
    } else {
        // Floating-point and unsigned types come here. Small unsigned types are computed as int
        // and the cast brings them back to their width, so 8-bit 250 + 10 = 260 becomes 4.
        if constexpr (A == Arith::Add) return static_cast<T>(a + b);
        else if constexpr (A == Arith::Sub) return static_cast<T>(a - b);
        else return static_cast<T>(a * b);
    }
}

// Integers are subtracted from zero in the unsigned type, so the lowest value maps to itself
// (8-bit -128 stays -128) and unsigned 1 becomes the type's maximum. A bool comes back unchanged.
template <class T>
inline T negate(T v)
{
    if constexpr (std::is_same_v<T, bool>) return v;
    else if constexpr (std::is_integral_v<T>) return static_cast<T>(static_cast<std::make_unsigned_t<T>>(0) - static_cast<std::make_unsigned_t<T>>(v));
    else return -v;
}

// Applies f(outPtr, aPtr, bPtr, n, aStep, bStep) row by row over the broadcast output.
template <class TO, class TA, class TB, class Row>
void binaryRows(const RunContext& ctx, const Tensor& a, const Tensor& b, Tensor& y, Row row)
{
    // y must already have the broadcast shape of a and b, because the row count and the steps are
    // derived from it. The data pointers are read as TA and TB without a check here, so callers
    // must have matched these to the tensors' element types.
    Broadcast<2> bc(y.shape(), {&a.shape(), &b.shape()});
    const TA* pa = a.data<TA>();
    const TB* pb = b.data<TB>();
    TO* py = y.mutableData<TO>();
    const int64_t len = bc.rowLength();
    const auto inner = bc.inner();
    // Equal shapes, or a tensor with a single value, merge into one long row. A range of one row
    // could not be shared between threads, so the elements of the row are divided instead. An
    // operand with step 0 stays on its only value, as s * 0 is 0.
    if (bc.rows() == 1) {
        parallelFor(ctx, len, 1, [&](int64_t s, int64_t e) {
            row(py + s, pa + s * inner[0], pb + s * inner[1], e - s, inner[0], inner[1]);
        });
        return;
    }
    parallelFor(ctx, bc.rows(), len, [&](int64_t s, int64_t e) {
        for (int64_t r = s; r < e; ++r) {
            // Offsets are computed from the row number alone, so threads can start at any row.
            // With a of shape 2x3x4 and b of 1x3x1 there are 6 rows of 4. Row 4 is index 1 in both
            // outer dimensions, so a starts at 12 + 4 = 16, b at 1 and the output at 4 * 4 = 16.
            const auto off = bc.offsets(r);
            row(py + r * len, pa + off[0], pb + off[1], len, inner[0], inner[1]);
        }
    });
}

Result<std::vector<int64_t>> binaryShape(const std::string& op, const Tensor& a, const Tensor& b)
{
    const std::array<const std::vector<int64_t>*, 2> shapes{&a.shape(), &b.shape()};
    return broadcastShapes(op, shapes);
}

template <Arith A>
KernelFactory arithmetic(std::string name)
{
    return [name](const NodeInfo&) {
        return makeKernel([name](RunContext& ctx, In in, Out out) -> Result<void> {
            if (auto ok = needInputs(name, in, 2); !ok) return ok;
            // Equal-shaped operands of the same layout combine element by element in that
            // layout; anything else is done in the plain layout.
            const bool sameLayout = TensorLayout::channelsLast(*in[0]) == TensorLayout::channelsLast(*in[1])
                                    && in[0]->shape() == in[1]->shape();
            // Broadcast derives its steps from the shapes alone and knows nothing of layouts, so
            // operands stored in different orders would be paired wrongly. With equal shape and
            // layout all dimensions merge into one row, and the same memory index means the same
            // element in both.
            const Tensor a = sameLayout ? *in[0] : TensorLayout::plain(*in[0]);
            const Tensor b = sameLayout ? *in[1] : TensorLayout::plain(*in[1]);
            if (a.type() != b.type()) return runtimeError(name, "operands of different element types");
            auto shape = binaryShape(name, a, b);
            if (!shape) return shape.error();
            return dispatchType(a.type(), name, [&](auto tag) -> Result<void> {
                using T = typename decltype(tag)::type;
                auto y = makeTensor(a.type(), *shape, false);
                if (!y) return y.error();
                // Both operands share one layout by now, so the mark of a holds for the result
                // too.
                TensorLayout::markChannelsLast(*y, TensorLayout::channelsLast(a));
                binaryRows<T, T, T>(ctx, a, b, *y, [](T* o, const T* x, const T* z, int64_t n, int64_t sx, int64_t sz) {
                    // Steps along a row are 0 or 1, so the cases are told apart once per row. Each
                    // loop then has fixed steps, which the compiler can vectorize, and a broadcast
                    // operand is read once into c.
                    if (sx == 1 && sz == 1) {
                        for (int64_t k = 0; k < n; ++k) o[k] = arith<A>(x[k], z[k]);
                    } else if (sx == 1) {
                        const T c = z[0];
                        for (int64_t k = 0; k < n; ++k) o[k] = arith<A>(x[k], c);
                    } else if (sz == 1) {
                        const T c = x[0];
                        for (int64_t k = 0; k < n; ++k) o[k] = arith<A>(c, z[k]);
                    } else {
                        const T c = arith<A>(x[0], z[0]);
                        for (int64_t k = 0; k < n; ++k) o[k] = c;
                    }
                });
                out[0] = std::move(*y);
                return {};
            });
        }, true);
    };
}

// Integer bases go through double. A result outside the range of T, or NaN, becomes 0 and a
// fraction is cut off: for 32-bit integers 10 to the 10th gives 0, 0 to the -1 (infinity) gives 0,
// and 2 to the -1 (0.5) gives 0.
template <class T>
T powOf(T base, double exponent)
{
    if constexpr (std::is_same_v<T, float>) {
        // Squaring needs only a multiplication, so it skips the much slower general power
        // function.
        if (exponent == 2.0) return base * base;
        return std::pow(base, static_cast<float>(exponent));
    } else if constexpr (std::is_floating_point_v<T>) {
        return std::pow(base, exponent);
    } else {
        const double v = std::pow(static_cast<double>(base), exponent);
        // Written as a negated range test so that NaN, for which both comparisons are false, also
        // takes the branch to 0.
        if (!(v >= static_cast<double>(std::numeric_limits<T>::lowest())
              && v <= static_cast<double>(std::numeric_limits<T>::max())))
            return 0;
        return static_cast<T>(v);
    }
}

KernelFactory powOp()
{
    return [](const NodeInfo&) {
        return makeKernel([](RunContext& ctx, In in, Out out) -> Result<void> {
            const std::string name = "Pow";
            if (auto ok = needInputs(name, in, 2); !ok) return ok;
            const Tensor& a = *in[0];
            const Tensor& b = *in[1];
            auto shape = binaryShape(name, a, b);
            if (!shape) return shape.error();
            return dispatchType(a.type(), name, [&](auto baseTag) -> Result<void> {
                using T = typename decltype(baseTag)::type;
                // Base and exponent may differ in element type, so each is dispatched on its own
                // and the loop is built for the pair. The result takes the type of the base.
                return dispatchType(b.type(), name, [&](auto expTag) -> Result<void> {
                    using E = typename decltype(expTag)::type;
                    auto y = makeTensor(a.type(), *shape);
                    if (!y) return y.error();
                    binaryRows<T, T, E>(ctx, a, b, *y, [](T* o, const T* x, const E* z, int64_t n, int64_t sx, int64_t sz) {
                        for (int64_t k = 0; k < n; ++k) o[k] = powOf<T>(x[k * sx], static_cast<double>(z[k * sz]));
                    });
                    out[0] = std::move(*y);
                    return {};
                });
            });
        });
    };
}

KernelFactory equalOp()
{
    return [](const NodeInfo&) {
        return makeKernel([](RunContext& ctx, In in, Out out) -> Result<void> {
            const std::string name = "Equal";
            if (auto ok = needInputs(name, in, 2); !ok) return ok;
            const Tensor& a = *in[0];
            const Tensor& b = *in[1];
            if (a.type() != b.type()) return runtimeError(name, "operands of different element types");
            auto shape = binaryShape(name, a, b);
            if (!shape) return shape.error();
            return dispatchType(a.type(), name, [&](auto tag) -> Result<void> {
                using T = typename decltype(tag)::type;
                auto y = makeTensor(ElementType::Bool, *shape);
                if (!y) return y.error();
                binaryRows<bool, T, T>(ctx, a, b, *y, [](bool* o, const T* x, const T* z, int64_t n, int64_t sx, int64_t sz) {
                    // The output is bool whatever the operand type. Floating-point values compare
                    // as in C++, so NaN equals nothing, itself included, while 0.0 equals -0.0.
                    for (int64_t k = 0; k < n; ++k) o[k] = x[k * sx] == z[k * sz];
                });
                out[0] = std::move(*y);
                return {};
            }, true);
        });
    };
}

KernelFactory whereOp()
{
    return [](const NodeInfo&) {
        return makeKernel([](RunContext& ctx, In in, Out out) -> Result<void> {
            const std::string name = "Where";
            if (auto ok = needInputs(name, in, 3); !ok) return ok;
            const Tensor& c = *in[0];
            const Tensor& x = *in[1];
            const Tensor& z = *in[2];
            if (c.type() != ElementType::Bool) return runtimeError(name, "the condition must be bool");
            if (x.type() != z.type()) return runtimeError(name, "operands of different element types");
            const std::array<const std::vector<int64_t>*, 3> shapes{&c.shape(), &x.shape(), &z.shape()};
            auto shape = broadcastShapes(name, shapes);
            if (!shape) return shape.error();
            return dispatchType(x.type(), name, [&](auto tag) -> Result<void> {
                using T = typename decltype(tag)::type;
                auto y = makeTensor(x.type(), *shape);
                if (!y) return y.error();
                // Condition and both choices broadcast together. For a condition of 2x1, x of 2x3
                // and a scalar z there are 2 rows of 3 with steps 0, 1 and 0; row 1 starts at
                // offsets 1, 3 and 0, so one condition value picks the source for a whole row.
                Broadcast<3> bc(y->shape(), shapes);
                const bool* pc = c.data<bool>();
                const T* px = x.data<T>();
                const T* pz = z.data<T>();
                T* py = y->mutableData<T>();
                const int64_t len = bc.rowLength();
                const auto s = bc.inner();
                parallelFor(ctx, bc.rows(), len, [&](int64_t b, int64_t e) {
                    for (int64_t r = b; r < e; ++r) {
                        const auto off = bc.offsets(r);
                        for (int64_t k = 0; k < len; ++k)
                            py[r * len + k] = pc[off[0] + k * s[0]] ? px[off[1] + k * s[1]] : pz[off[2] + k * s[2]];
                    }
                });
                out[0] = std::move(*y);
                return {};
            }, true);
        });
    };
}

// A null tensor means the bound was left out and yields the fallback. One element of any rank is
// accepted; an empty or longer tensor is an error. The data is read as T, so the caller must
// compare the element types first.
template <class T>
Result<T> scalarOf(const std::string& op, const Tensor* t, T fallback)
{
    if (t == nullptr) return fallback;
    if (t->elementCount() != 1) return runtimeError(op, "expected a single value");
    return t->data<T>()[0];
}

KernelFactory clipOp()
{
    return [](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        Attrs attrs(info.node);
        // Before opset 11 Clip takes its bounds from attributes, from then on from optional inputs
        // 1 and 2.
        const bool fromAttributes = info.opset < 11;
        const float attrMin = attrs.f("min", std::numeric_limits<float>::lowest());
        const float attrMax = attrs.f("max", std::numeric_limits<float>::max());
        if (auto e = attrs.error()) return *e;
        return makeKernel([=](RunContext& ctx, In in, Out out) -> Result<void> {
            const std::string name = "Clip";
            if (auto ok = needInputs(name, in, 1); !ok) return ok;
            const Tensor& x = *in[0];
            return dispatchType(x.type(), name, [&](auto tag) -> Result<void> {
                using T = typename decltype(tag)::type;
                T lo = std::numeric_limits<T>::lowest();
                T hi = std::numeric_limits<T>::max();
                if (fromAttributes) {
                    lo = static_cast<T>(attrMin);
                    hi = static_cast<T>(attrMax);
                } else {
                    // Input 1 is the lower bound and input 2 the upper. One that is absent or null
                    // keeps the limit of the type, so either side can be given alone.
                    for (std::size_t k = 1; k <= 2; ++k) {
                        const Tensor* bound = k < in.size() ? in[k] : nullptr;
                        if (bound && bound->type() != x.type()) return runtimeError(name, "bound of another element type");
                        auto v = scalarOf<T>(name, bound, k == 1 ? lo : hi);
                        if (!v) return v.error();
                        (k == 1 ? lo : hi) = *v;
                    }
                }
                Tensor y(x.type(), x.shape());
                const T* src = x.data<T>();
                T* dst = y.mutableData<T>();
                parallelFor(ctx, x.elementCount(), 1, [&](int64_t b, int64_t e) {
                    // The upper bound is applied last and wins when the two cross: with lo 5 and
                    // hi 3 all ordinary values become 3. The argument order also matters for NaN:
                    // both comparisons are false, so src[k] passes through as NaN.
                    for (int64_t k = b; k < e; ++k) dst[k] = std::min(std::max(src[k], lo), hi);
                });
                out[0] = std::move(y);
                return {};
            });
        });
    };
}

template <class D, class S>
D convertValue(S v)
{
    if constexpr (std::is_same_v<D, bool>) {
        return v != S{};
    } else if constexpr (std::is_floating_point_v<S> && std::is_integral_v<D>) {
        // Out-of-range float-to-integer conversion is undefined in C++; saturate instead.
        if (std::isnan(v)) return 0;
        // Converting the maximum to S may round it up: the 32-bit 2147483647 becomes 2147483648 as
        // a float. Testing with >= catches that value, which the plain cast could not represent.
        // For unsigned 8-bit targets, -5 gives 0 and 300 gives 255.
        if (v <= static_cast<S>(std::numeric_limits<D>::lowest())) return std::numeric_limits<D>::lowest();
        if (v >= static_cast<S>(std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
        return static_cast<D>(v);
    } else {
        return static_cast<D>(v);
    }
}

KernelFactory castOp()
{
    return [](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        Attrs attrs(info.node);
        const int64_t to = attrs.i("to", 0);
        if (auto e = attrs.error()) return *e;
        // The target type is settled when the kernel is made, so an unknown code fails there and
        // not during a run.
        const ElementType target = elementTypeFromCode(to);
        if (target == ElementType::Undefined) return attributeError(info.node, "cast to element type " + std::to_string(to));
        return makeKernel([target](RunContext& ctx, In in, Out out) -> Result<void> {
            const std::string name = "Cast";
            if (auto ok = needInputs(name, in, 1); !ok) return ok;
            const Tensor& x = *in[0];
            // With equal types there is nothing to convert, so the input becomes the output as it
            // is.
            if (x.type() == target) {
                out[0] = x;
                return {};
            }
            return dispatchType(x.type(), name, [&](auto srcTag) -> Result<void> {
                using S = typename decltype(srcTag)::type;
                // Source and target types are dispatched one inside the other, so convertValue is
                // compiled for each pair and chooses its rule without a test per element.
                return dispatchType(target, name, [&](auto dstTag) -> Result<void> {
                    using D = typename decltype(dstTag)::type;
                    Tensor y(target, x.shape());
                    const S* src = x.data<S>();
                    D* dst = y.mutableData<D>();
                    parallelFor(ctx, x.elementCount(), 1, [&](int64_t b, int64_t e) {
                        for (int64_t k = b; k < e; ++k) dst[k] = convertValue<D>(src[k]);
                    });
                    out[0] = std::move(y);
                    return {};
                }, true);
            }, true);
        });
    };
}

}  // namespace

// The map key selects the factory, while the name passed along serves in the kernel's error
// messages, so the two should agree. Assigning through the index replaces a factory already stored
// under that key.
void registerElementwiseOps(std::map<std::string, KernelFactory>& r)
{
    r["Abs"] = unary<false>("Abs", [](auto v, auto) { if constexpr (std::is_unsigned_v<decltype(v)>) return v; else return v < 0 ? negate(v) : v; });
    r["Neg"] = unary<false>("Neg", [](auto v, auto) { return negate(v); });
    r["Relu"] = unary<false>("Relu", [](auto v, auto) { return v > 0 ? v : decltype(v){0}; });
    // Limited to floating point because the slope is cast to the element type, and 0.01 as an
    // integer would be 0. With the default slope, -4 gives -0.04.
    r["LeakyRelu"] = unary<true>("LeakyRelu", [](auto v, auto alpha) { return v >= 0 ? v : v * alpha; });
    r["Sqrt"] = unary<true>("Sqrt", [](auto v, auto) { return std::sqrt(v); });
    r["Sin"] = unary<true>("Sin", [](auto v, auto) { return std::sin(v); });
    r["Cos"] = unary<true>("Cos", [](auto v, auto) { return std::cos(v); });
    r["Add"] = arithmetic<Arith::Add>("Add");
    r["Sub"] = arithmetic<Arith::Sub>("Sub");
    r["Mul"] = arithmetic<Arith::Mul>("Mul");
    r["Div"] = arithmetic<Arith::Div>("Div");
    r["Pow"] = powOp();
    r["Equal"] = equalOp();
    r["Where"] = whereOp();
    r["Clip"] = clipOp();
    r["Cast"] = castOp();
}

}  // namespace uvo::onnx

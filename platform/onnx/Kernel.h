#pragma once
// What an operator implementation looks like to the graph runner, and the helpers they share.
//
// At load time the runner asks the operator's factory for a Kernel, giving it the node, the
// opset and the inputs that are already known (initializers and folded constants); the factory
// checks the attributes and may prepare constant data (e.g. packed weights). At run time the
// kernel gets its input tensors (nullptr for an omitted optional input) and fills its outputs.
// Kernels are immutable after creation: `run` may be called from several threads at once.

#include "platform/onnx/ModelFile.h"

#include <exception>
#include <functional>
#include <mutex>
#include <type_traits>

namespace uvo::onnx {

struct RunContext {
    int threads = 1;
    // Per input of the running step: the value itself when nothing reads it afterwards and no
    // other tensor shares its storage, so the kernel may take it over (e.g. to write its result
    // in place); nullptr otherwise. Empty when nothing may be taken.
    std::span<Tensor* const> consumable;

    Tensor* consumableInput(std::size_t input) const { return input < consumable.size() ? consumable[input] : nullptr; }
};

class Kernel {
public:
    virtual ~Kernel() = default;
    virtual Result<void> run(RunContext& ctx, std::span<const Tensor* const> inputs, std::span<Tensor> outputs) const = 0;
    // Whether the kernel takes inputs stored channels-last (see TensorLayout); other kernels get
    // their inputs converted to the plain layout first.
    virtual bool acceptsChannelsLast() const { return false; }
    // Set at load time when every reader of the kernel's first output accepts channels-last.
    virtual void preferChannelsLastOutput(bool) {}
    // Whether the kernel takes channels-last inputs stored wider than their shape, and whether
    // every reader of its first output does (set at load time).
    virtual bool acceptsWideStorage() const { return false; }
    virtual void preferWideOutput(bool) {}
};

// The storage order of rank-3 and rank-4 float tensors inside convolution chains: the shape stays
// [N, C, spatial...], the elements are stored [N, spatial..., C], which is what oneDNN's fastest
// convolutions read and write. Values are converted back before any other kernel sees them.
struct TensorLayout {
    static bool channelsLast(const Tensor& t) { return t.m_channelsLast; }
    static void markChannelsLast(Tensor& t, bool v) { t.m_channelsLast = v; }
    static bool canBeChannelsLast(const Tensor& t) { return t.type() == ElementType::Float && (t.rank() == 3 || t.rank() == 4); }
    // The same values in the plain layout (the tensor itself when already plain).
    static Tensor plain(const Tensor& t);
    static Tensor toChannelsLast(const Tensor& t);
    // A tensor whose elements are left as they are, for kernels that write every one of them.
    static Tensor uninitialized(ElementType type, const std::vector<int64_t>& shape);
    // The stored width of the last dimension, and tensors whose last dimension is stored wider
    // (channels-last only; see Tensor::m_storedWidth). Only kernels that acceptWideStorage() get
    // such tensors; the others get plain ones.
    static int64_t storedWidth(const Tensor& t) { return t.m_storedWidth ? t.m_storedWidth : t.shape().back(); }
    static bool wide(const Tensor& t) { return t.m_storedWidth != 0; }
    static Tensor uninitializedWide(const std::vector<int64_t>& shape, int64_t storedWidth);
    // The values of `t` channels-last with the last dimension stored `storedWidth` wide (at
    // least the shape's), the extra columns zero.
    static Tensor widened(const Tensor& t, int64_t storedWidth);
    // Whether no other tensor shares the storage of `t`.
    static bool ownsStorage(const Tensor& t) { return t.m_storage.use_count() == 1; }
};

struct NodeInfo {
    const NodeDef& node;
    int64_t opset;
    std::vector<const Tensor*> constants;  // per input: its value when known at load time, else nullptr

    const Tensor* constant(std::size_t input) const { return input < constants.size() ? constants[input] : nullptr; }
    bool hasInput(std::size_t input) const { return input < node.inputs.size() && !node.inputs[input].empty(); }
};

using KernelFactory = std::function<Result<std::unique_ptr<Kernel>>(const NodeInfo&)>;

// The factory for an operator of the default domain, or nullptr when this runtime lacks it.
const KernelFactory* findKernelFactory(const std::string& opType);
std::vector<std::string> supportedOperators();

// A kernel made of one function, for operators without prepared state.
template <class F>
class FunctionKernel final : public Kernel {
public:
    FunctionKernel(F f, bool channelsLast) : m_f(std::move(f)), m_channelsLast(channelsLast) {}
    Result<void> run(RunContext& ctx, std::span<const Tensor* const> in, std::span<Tensor> out) const override
    {
        return m_f(ctx, in, out);
    }
    bool acceptsChannelsLast() const override { return m_channelsLast; }

private:
    F m_f;
    bool m_channelsLast;
};

// `channelsLast`: the function handles channels-last inputs itself (element-wise operators that
// keep the layout of equal-shaped operands).
template <class F>
Result<std::unique_ptr<Kernel>> makeKernel(F f, bool channelsLast = false)
{
    return std::unique_ptr<Kernel>(std::make_unique<FunctionKernel<F>>(std::move(f), channelsLast));
}

// Working memory of at least this size comes from a pool of large blocks (see Tensor.cpp).
inline constexpr std::size_t kPooledBytes = std::size_t{256} << 10;
// A block of `bytes` (page-aligned, contents undefined), e.g. for oneDNN's reordered copies
// and scratchpads; it goes back to the pool when the last owner drops it.
std::shared_ptr<std::byte[]> allocateBuffer(std::size_t bytes);

// An exception must not leave an OpenMP region (the program would end): the bodies of its loops
// run through guard(), and rethrow() after the region throws the first exception again.
class RegionFailure {
public:
    template <class F>
    void guard(F&& body) noexcept
    {
        try {
            body();
        } catch (...) {
            std::lock_guard lock(m_mutex);
            if (!m_error) m_error = std::current_exception();
        }
    }
    void rethrow() const
    {
        if (m_error) std::rethrow_exception(m_error);
    }

private:
    std::mutex m_mutex;
    std::exception_ptr m_error;
};

// Reads attributes with defaults, remembering the first attribute of the wrong kind.
class Attrs {
public:
    explicit Attrs(const NodeDef& node) : m_node(node) {}
    bool has(std::string_view name) const { return m_node.attribute(name) != nullptr; }
    int64_t i(std::string_view name, int64_t fallback);
    float f(std::string_view name, float fallback);
    std::string s(std::string_view name, std::string fallback);
    std::vector<int64_t> ints(std::string_view name, std::vector<int64_t> fallback = {});
    std::vector<float> floats(std::string_view name, std::vector<float> fallback = {});
    const Tensor* tensor(std::string_view name);
    // The first error met, if any.
    std::optional<Error> error() const { return m_error; }

private:
    const Attribute* get(std::string_view name, Attribute::Kind kind);
    const NodeDef& m_node;
    std::optional<Error> m_error;
};

Error runtimeError(const std::string& op, const std::string& detail);
Error attributeError(const NodeDef& node, const std::string& detail);

// Output shape of numpy-style broadcasting of the given shapes, or an error naming the op.
Result<std::vector<int64_t>> broadcastShapes(const std::string& op, std::span<const std::vector<int64_t>* const> shapes);

// A tensor of the given type and shape, refused when the shape is negative or too large.
// `zeroed` false: for kernels that write every element.
Result<Tensor> makeTensor(ElementType type, const std::vector<int64_t>& shape, bool zeroed = true);

// Normalises a possibly negative axis against `rank`; -1 when out of range.
inline int64_t normaliseAxis(int64_t axis, int64_t rank)
{
    if (axis < -rank || axis >= rank) return -1;
    return axis < 0 ? axis + rank : axis;
}

// Integer values of a 1-D (or scalar) int64/int32 tensor.
Result<std::vector<int64_t>> readIndexList(const std::string& op, const Tensor& t);

// Calls f(std::type_identity<T>{}) for the C++ type of `type`. The listed numeric types are
// float, double, int64, int32, int8, uint8; `withBool` adds bool.
template <class F>
Result<void> dispatchType(ElementType type, const std::string& op, F&& f, bool withBool = false)
{
    switch (type) {
    case ElementType::Float: return f(std::type_identity<float>{});
    case ElementType::Double: return f(std::type_identity<double>{});
    case ElementType::Int64: return f(std::type_identity<int64_t>{});
    case ElementType::Int32: return f(std::type_identity<int32_t>{});
    case ElementType::Int8: return f(std::type_identity<int8_t>{});
    case ElementType::Uint8: return f(std::type_identity<uint8_t>{});
    case ElementType::Bool:
        if (withBool) return f(std::type_identity<bool>{});
        break;
    case ElementType::Undefined: break;
    }
    return runtimeError(op, std::string("element type ") + elementTypeName(type) + " is not supported");
}

template <class F>
Result<void> dispatchFloat(ElementType type, const std::string& op, F&& f)
{
    switch (type) {
    case ElementType::Float: return f(std::type_identity<float>{});
    case ElementType::Double: return f(std::type_identity<double>{});
    default: break;
    }
    return runtimeError(op, std::string("element type ") + elementTypeName(type) + " is not supported");
}

// Runs body(begin, end) over [0, n) split across the context's threads when n * costPerItem is
// large enough to pay for the threads.
void parallelFor(const RunContext& ctx, int64_t n, int64_t costPerItem, const std::function<void(int64_t, int64_t)>& body);

// Operator groups, each in its own file.
void registerElementwiseOps(std::map<std::string, KernelFactory>& r);
void registerShapeOps(std::map<std::string, KernelFactory>& r);
void registerReduceOps(std::map<std::string, KernelFactory>& r);
void registerNeuralOps(std::map<std::string, KernelFactory>& r);
void registerLinearOps(std::map<std::string, KernelFactory>& r);
void registerRecurrentOps(std::map<std::string, KernelFactory>& r);

// Team size for a oneDNN call of about `macs` multiply-adds: small work runs on fewer threads,
// since every parallel region costs a meeting of all its threads (much more on a busy machine).
int threadsForWork(int available, int64_t macs);

// Sets the calling thread's OpenMP team size (from which oneDNN sizes its work) for a scope.
class ThreadScope {
public:
    explicit ThreadScope(int threads);
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

private:
    int m_previous;
};

// Row-major single-precision product C = alpha * op(A) * op(B) + beta * C through oneDNN.
void sgemm(bool transA, bool transB, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
           const float* b, int64_t ldb, float beta, float* c, int64_t ldc);

}  // namespace uvo::onnx

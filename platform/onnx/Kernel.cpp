/*
 * Supplies what operator kernels share: attribute reading with defaults, errors and output
 * tensors, splitting loops over threads, converting float tensors between storage orders, a matrix
 * product, and the table of factories. Loops written here are divided by parallelFor, while oneDNN
 * products get their team size from threadsForWork and ThreadScope, so small work stays on few
 * threads. The layout conversions rely on m_channelsLast and m_storedWidth, since a tensor's shape
 * does not show how its elements are stored. The factory table is built on the first lookup and
 * only read afterwards.
 */
#include "platform/onnx/Kernel.h"

#include "platform/onnx/WorkPool.h"

#include <oneapi/dnnl/dnnl.h>
#include <omp.h>

#include <algorithm>

namespace uvo::onnx {

namespace {
// Work (in the callers' cost units) below which another thread does not pay for itself, and
// the smallest share worth taking from the counter.
constexpr int64_t kMinThreadWork = 32768;
constexpr int64_t kMinChunkWork = 8192;
constexpr int64_t kChunksPerThread = 8;
}  // namespace

// A missing attribute and one of the wrong kind both give nullptr, so the readers below return
// their fallback in either case. Only the wrong kind records an error, so a factory has to check
// error() after its reads, or a mistyped attribute passes for its default.
const Attribute* Attrs::get(std::string_view name, Attribute::Kind kind)
{
    const Attribute* a = m_node.attribute(name);
    if (a == nullptr) return nullptr;
    if (a->kind != kind) {
        if (!m_error) m_error = attributeError(m_node, "attribute \"" + std::string(name) + "\" has the wrong type");
        return nullptr;
    }
    return a;
}

int64_t Attrs::i(std::string_view name, int64_t fallback)
{
    const Attribute* a = get(name, Attribute::Kind::Int);
    return a ? a->i : fallback;
}

float Attrs::f(std::string_view name, float fallback)
{
    const Attribute* a = get(name, Attribute::Kind::Float);
    return a ? a->f : fallback;
}

std::string Attrs::s(std::string_view name, std::string fallback)
{
    const Attribute* a = get(name, Attribute::Kind::String);
    return a ? a->s : fallback;
}

std::vector<int64_t> Attrs::ints(std::string_view name, std::vector<int64_t> fallback)
{
    const Attribute* a = get(name, Attribute::Kind::Ints);
    return a ? a->ints : fallback;
}

std::vector<float> Attrs::floats(std::string_view name, std::vector<float> fallback)
{
    const Attribute* a = get(name, Attribute::Kind::Floats);
    return a ? a->floats : fallback;
}

const Tensor* Attrs::tensor(std::string_view name)
{
    const Attribute* a = get(name, Attribute::Kind::Tensor);
    // Points into the attribute rather than to a copy, so the result must not outlive it.
    return a && a->t ? &*a->t : nullptr;
}

Error runtimeError(const std::string& op, const std::string& detail)
{
    return Error::make(QString::fromLatin1(kErrorDomain), kRuntimeFailure,
                       QStringLiteral("ONNX モデルを実行できません（%1: %2）。")
                           .arg(QString::fromStdString(op), QString::fromStdString(detail)));
}

Error attributeError(const NodeDef& node, const std::string& detail)
{
    // An unnamed node gives `Gemm: detail`, one named fc1 gives `Gemm "fc1": detail`.
    return unsupported(node.opType + (node.name.empty() ? std::string() : " \"" + node.name + "\"") + ": " + detail);
}

Result<std::vector<int64_t>> broadcastShapes(const std::string& op, std::span<const std::vector<int64_t>* const> shapes)
{
    std::size_t rank = 0;
    for (const auto* s : shapes) rank = std::max(rank, s->size());
    // Shapes are aligned at their last dimension and merged one by one into a result of all ones.
    // For [2,3,1] and [4] the rank is 3 and the second shape starts at offset 2, so the final 1
    // becomes 4 and the result is [2,3,4].
    std::vector<int64_t> out(rank, 1);
    for (const auto* s : shapes) {
        const std::size_t offset = rank - s->size();
        for (std::size_t k = 0; k < s->size(); ++k) {
            const int64_t d = (*s)[k];
            int64_t& o = out[offset + k];
            if (d == o || d == 1) continue;
            if (o == 1) {
                o = d;
                continue;
            }
            return runtimeError(op, "shapes cannot be broadcast together (" + std::to_string(o) + " vs "
                                        + std::to_string(d) + ")");
        }
    }
    // A zero dimension broadcasts against 1 to 0 (numpy).
    for (const auto* s : shapes) {
        const std::size_t offset = rank - s->size();
        for (std::size_t k = 0; k < s->size(); ++k)
            if ((*s)[k] == 0) out[offset + k] = 0;
    }
    return out;
}

Result<Tensor> makeTensor(ElementType type, const std::vector<int64_t>& shape, bool zeroed)
{
    // The count is checked before any allocation, so a bad shape comes back as an error.
    auto n = checkedElementCount(shape);
    if (!n) return n.error();
    return zeroed ? Tensor(type, shape) : TensorLayout::uninitialized(type, shape);
}

Result<std::vector<int64_t>> readIndexList(const std::string& op, const Tensor& t)
{
    if (t.rank() > 1) return runtimeError(op, "expected a 1-D list of integers");
    // Rank 0 passes the check above, and int32 values widen as they are copied, so callers handle
    // a single type.
    std::vector<int64_t> v(static_cast<std::size_t>(t.elementCount()));
    if (t.type() == ElementType::Int64) {
        std::copy_n(t.data<int64_t>(), v.size(), v.begin());
    } else if (t.type() == ElementType::Int32) {
        std::copy_n(t.data<int32_t>(), v.size(), v.begin());
    } else {
        return runtimeError(op, "expected int64 or int32 values");
    }
    return v;
}

void parallelFor(const RunContext& ctx, int64_t n, int64_t costPerItem, const std::function<void(int64_t, int64_t)>& body)
{
    // The body is not called at all for an empty range. Otherwise it may run on several threads at
    // once with different ranges, so its calls must not write to the same elements.
    if (n <= 0) return;
    const int64_t work = n * std::max<int64_t>(costPerItem, 1);
    // With 8 threads available, 100 items and a cost of 1000, work is 100000, which pays for 3
    // threads. The chunk count below is then min(100, 24, 12) = 12.
    const int threads = static_cast<int>(std::min<int64_t>({ctx.threads, n, std::max<int64_t>(work / kMinThreadWork, 1)}));
    if (threads <= 1) {
        body(0, n);
        return;
    }
    // Many more chunks than threads: a thread the machine leaves unscheduled for a while then
    // holds up at most the chunk it is on, and the others take over the rest.
    const int64_t chunks = std::min<int64_t>({n, threads * kChunksPerThread, std::max<int64_t>(work / kMinChunkWork, threads)});
    WorkPool::run(threads, chunks, [&](int64_t k) {
        // Each chunk ends where the next begins, so the ranges cover [0, n) without gap or
        // overlap. For 100 items in 12 chunks they start [0,8), [8,16), [16,25).
        const int64_t begin = n * k / chunks, end = n * (k + 1) / chunks;
        if (begin < end) body(begin, end);
    });
}

namespace {

// dst[n][j][i] = src[n][i][j] for an [rows x cols] matrix per batch item, in cache-sized tiles.
void transposeBatches(const float* src, float* dst, int64_t batches, int64_t rows, int64_t cols)
{
    constexpr int64_t kTile = 32;
    const int64_t tilesR = (rows + kTile - 1) / kTile, tilesC = (cols + kTile - 1) / kTile;
    // No context reaches the layout conversions, so they take the calling thread's current OpenMP
    // team size as their limit.
    RunContext ctx{omp_get_max_threads(), {}};
    // One item is a strip of up to 32 rows of one batch. It fills its own columns of dst, so no
    // two threads write the same element.
    parallelFor(ctx, batches * tilesR, kTile * cols, [&](int64_t b, int64_t e) {
        for (int64_t bt = b; bt < e; ++bt) {
            // With 70 rows there are 3 strips per batch, so item 5 is batch 1, rows 64 to 69. With
            // no rows there are no items, and this division by zero is not reached.
            const int64_t n = bt / tilesR, r0 = (bt % tilesR) * kTile;
            const float* s = src + n * rows * cols;
            float* d = dst + n * rows * cols;
            for (int64_t tc = 0; tc < tilesC; ++tc) {
                const int64_t c0 = tc * kTile;
                const int64_t r1 = std::min(rows, r0 + kTile), c1 = std::min(cols, c0 + kTile);
                for (int64_t i = r0; i < r1; ++i)
                    for (int64_t j = c0; j < c1; ++j) d[j * rows + i] = s[i * cols + j];
            }
        }
    });
}

}  // namespace

Tensor TensorLayout::plain(const Tensor& t)
{
    if (!t.m_channelsLast) return t;
    if (t.m_storedWidth != 0) {
        // [N, rows, storedWidth, C] -> [N, C, rows, width], dropping the extra columns.
        Tensor out = uninitialized(t.type(), t.shape());
        const int64_t n = t.dim(0), c = t.dim(1), width = t.shape().back(), stored = t.m_storedWidth;
        // Product of the dimensions between C and the width: [2,3,4,5] gives 120 / 30 = 4, a
        // rank-3 tensor gives 1. An empty tensor gives 0, which avoids the division and leaves the
        // loop without items.
        const int64_t rows = n * c * width == 0 ? 0 : t.elementCount() / (n * c * width);
        const float* src = t.data<float>();
        float* dst = out.mutableData<float>();
        RunContext ctx{omp_get_max_threads(), {}};
        parallelFor(ctx, n * rows, width * c, [&](int64_t b, int64_t e) {
            for (int64_t nr = b; nr < e; ++nr) {
                const int64_t i = nr / rows, r = nr % rows;
                // Source rows are `stored` columns apart but only `width` of them are read below,
                // which is how the extra columns drop out.
                const float* s = src + (i * rows + r) * stored * c;
                float* d = dst + i * c * rows * width + r * width;
                // Blocks of 32 columns keep the source cells in cache while each channel in turn
                // picks its values from them.
                for (int64_t w0 = 0; w0 < width; w0 += 32)
                    for (int64_t ch = 0; ch < c; ++ch)
                        for (int64_t w = w0; w < std::min(width, w0 + 32); ++w) d[ch * rows * width + w] = s[w * c + ch];
            }
        });
        return out;
    }
    Tensor out = uninitialized(t.type(), t.shape());
    const int64_t n = t.dim(0), c = t.dim(1);
    const int64_t spatial = n * c == 0 ? 0 : t.elementCount() / (n * c);
    // Spatial positions are the rows and channels the columns here; toChannelsLast passes them the
    // other way round.
    transposeBatches(t.data<float>(), out.mutableData<float>(), n, spatial, c);
    return out;
}

Tensor TensorLayout::widened(const Tensor& t, int64_t storedWidth)
{
    // toChannelsLast returns a channels-last tensor as it is, wide ones included. Going through
    // plain() first guarantees that the rows copied below are exactly `width` columns apart.
    const Tensor dense = t.m_storedWidth != 0 ? plain(t) : t;
    const Tensor last = toChannelsLast(dense);
    Tensor out = uninitializedWide(t.shape(), storedWidth);
    const int64_t n = t.dim(0), c = t.dim(1), width = t.shape().back();
    const int64_t rows = n * c * width == 0 ? 0 : t.elementCount() / (n * c * width);
    const float* src = last.data<float>();
    float* dst = out.mutableData<float>();
    RunContext ctx{omp_get_max_threads(), {}};
    parallelFor(ctx, n * rows, storedWidth * c, [&](int64_t b, int64_t e) {
        for (int64_t nr = b; nr < e; ++nr) {
            // Width 5 stored as 8 with 3 channels copies 15 floats and zeroes the next 9. A
            // storedWidth below the width would make a row run into the following one.
            std::copy_n(src + nr * width * c, width * c, dst + nr * storedWidth * c);
            std::fill(dst + nr * storedWidth * c + width * c, dst + (nr + 1) * storedWidth * c, 0.0f);
        }
    });
    return out;
}

Tensor TensorLayout::toChannelsLast(const Tensor& t)
{
    if (t.m_channelsLast) return t;
    Tensor out = uninitialized(t.type(), t.shape());
    const int64_t n = t.dim(0), c = t.dim(1);
    const int64_t spatial = n * c == 0 ? 0 : t.elementCount() / (n * c);
    transposeBatches(t.data<float>(), out.mutableData<float>(), n, c, spatial);
    // The shape stays the same, so this flag alone tells readers about the new element order.
    out.m_channelsLast = true;
    return out;
}

int threadsForWork(int available, int64_t macs)
{
    constexpr int64_t kMacsPerThread = int64_t{1} << 18;
    // A million multiply-adds give 3 threads if that many are available. Raising `available` to at
    // least 1 keeps the clamp bounds in order.
    return static_cast<int>(std::clamp<int64_t>(macs / kMacsPerThread, 1, std::max(available, 1)));
}

// The old size is read before the new one is set, so the destructor can restore it however the
// scope is left.
ThreadScope::ThreadScope(int threads) : m_previous(omp_get_max_threads()) { omp_set_num_threads(threads); }
ThreadScope::~ThreadScope() { omp_set_num_threads(m_previous); }

void sgemm(bool transA, bool transB, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
           const float* b, int64_t ldb, float beta, float* c, int64_t ldc)
{
    if (m == 0 || n == 0) return;
    // An empty sum leaves C = beta * C. For beta 0 the old contents are not read, so C may hold
    // undefined values or NaN.
    if (k == 0) {
        for (int64_t i = 0; i < m; ++i)
            for (int64_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0f ? 0.0f : beta * c[i * ldc + j];
        return;
    }
    // Has to stay a named object: its team size must still be in force during the oneDNN call.
    ThreadScope team(threadsForWork(omp_get_max_threads(), m * n * k));
    dnnl_sgemm(transA ? 'T' : 'N', transB ? 'T' : 'N', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

namespace {
const std::map<std::string, KernelFactory>& registry()
{
    // Initialisation of a local static is thread-safe, and the map does not change afterwards, so
    // lookups need no lock and the pointers from findKernelFactory stay valid.
    static const std::map<std::string, KernelFactory> r = [] {
        std::map<std::string, KernelFactory> m;
        registerElementwiseOps(m);
        registerShapeOps(m);
        registerReduceOps(m);
        registerNeuralOps(m);
        registerLinearOps(m);
        registerRecurrentOps(m);
        return m;
    }();
    return r;
}
}  // namespace

const KernelFactory* findKernelFactory(const std::string& opType)
{
    const auto& r = registry();
    auto it = r.find(opType);
    return it == r.end() ? nullptr : &it->second;
}

std::vector<std::string> supportedOperators()
{
    std::vector<std::string> names;
    // The map iterates by key, so the names come out sorted.
    for (const auto& [name, f] : registry()) names.push_back(name);
    return names;
}

}  // namespace uvo::onnx

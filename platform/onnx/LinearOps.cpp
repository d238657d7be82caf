// Matrix products: MatMul (numpy semantics, batched) and Gemm, through the oneDNN sgemm.
#include "platform/onnx/Broadcast.h"

namespace uvo::onnx {

namespace {

using In = std::span<const Tensor* const>;
using Out = std::span<Tensor>;

// Plain triple loop over tightly packed row-major matrices, used where sgemm does not apply
// because T is not float. A transposed A is stored k x m, so with m = 2 and k = 3 element (0,1) of
// op(A) is a[2], against a[1] when it is not transposed.
template <class T>
void naiveGemm(bool ta, bool tb, int64_t m, int64_t n, int64_t k, T alpha, const T* a, const T* b, T beta, T* c)
{
    for (int64_t i = 0; i < m; ++i)
        for (int64_t j = 0; j < n; ++j) {
            T s = 0;
            for (int64_t p = 0; p < k; ++p) s += (ta ? a[p * m + i] : a[i * k + p]) * (tb ? b[j * k + p] : b[p * n + j]);
            // With beta zero the old value of c is not read, so NaN there cannot reach the result.
            // With k zero the sum is 0 and just the beta term remains.
            c[i * n + j] = static_cast<T>(alpha * s + (beta == T{} ? T{} : beta * c[i * n + j]));
        }
}

// The kernel holds no state, and shapes are checked on each run. It pads 1-D operands to matrices,
// broadcasts the leading dimensions, and then computes either one large product or one product per
// batch item.
KernelFactory matMulOp()
{
    return [](const NodeInfo&) {
        return makeKernel([](RunContext& ctx, In in, Out out) -> Result<void> {
            const std::string name = "MatMul";
            if (in.size() < 2 || in[0] == nullptr || in[1] == nullptr) return runtimeError(name, "missing input");
            const Tensor& a = *in[0];
            const Tensor& b = *in[1];
            if (a.type() != b.type()) return runtimeError(name, "operands of different element types");
            if (a.rank() == 0 || b.rank() == 0) return runtimeError(name, "scalar operands");
            std::vector<int64_t> as = a.shape(), bs = b.shape();
            // A 1-D A becomes a row [1,k] and a 1-D B a column [k,1]. The added dimension is left
            // out of the output shape below, so [4,3] times [3] gives [4], and [3] times [3] gives
            // a scalar.
            if (a.rank() == 1) as.insert(as.begin(), 1);
            if (b.rank() == 1) bs.push_back(1);
            const int64_t m = as[as.size() - 2], k = as.back(), n = bs.back();
            if (bs[bs.size() - 2] != k) return runtimeError(name, "inner dimensions differ (" + std::to_string(k) + " vs "
                                                                    + std::to_string(bs[bs.size() - 2]) + ")");
            // Only the dimensions before the last two broadcast. [5,1,2,3] times [7,3,4] has
            // batches [5,1] and [7], which combine to [5,7], and the output is [5,7,2,4].
            const std::vector<int64_t> aBatch(as.begin(), as.end() - 2), bBatch(bs.begin(), bs.end() - 2);
            const std::array<const std::vector<int64_t>*, 2> batches{&aBatch, &bBatch};
            auto batch = broadcastShapes(name, batches);
            if (!batch) return batch.error();
            std::vector<int64_t> shape = *batch;
            if (a.rank() != 1) shape.push_back(m);
            if (b.rank() != 1) shape.push_back(n);
            auto y = makeTensor(a.type(), shape);
            if (!y) return y.error();
            // Starting from 1 makes two plain matrices count as one batch item.
            int64_t batchCount = 1;
            for (int64_t d : *batch) batchCount *= d;
            int64_t bBatchCount = 1;
            for (int64_t d : bBatch) bBatchCount *= d;
            auto ok = dispatchFloat(a.type(), name, [&](auto tag) -> Result<void> {
                using T = typename decltype(tag)::type;
                const T* pa = a.data<T>();
                const T* pb = b.data<T>();
                T* py = y->mutableData<T>();
                auto product = [&](const T* x, const T* z, T* o, int64_t rows) {
                    // Matrices are packed, so the row strides are simply k, n and n. Beta 0 makes
                    // each product overwrite its part of the output.
                    if constexpr (std::is_same_v<T, float>) sgemm(false, false, rows, n, k, 1.0f, x, k, z, n, 0.0f, o, n);
                    else naiveGemm<T>(false, false, rows, n, k, 1, x, z, 0, o);
                };
                // One weight matrix for every batch and a dense A: a single tall product.
                if (bBatchCount == 1 && a.elementCount() == batchCount * m * k) {
                    // The element count shows that A is not repeated, so its matrices lie one
                    // after another in output order and can be read as one with more rows. A
                    // [8,16,64] and B [64,32] become a single 128 x 64 by 64 x 32 product.
                    product(pa, pb, py, batchCount * m);
                    return {};
                }
                Broadcast<2> bc(*batch, {&aBatch, &bBatch});
                (void)ctx;
                for (int64_t r = 0; r < bc.rows(); ++r) {
                    const auto off = bc.offsets(r);
                    for (int64_t t = 0; t < bc.rowLength(); ++t) {
                        // Broadcasting runs over the batch dimensions alone, so these indices
                        // count whole matrices and are scaled by the matrix size below. The output
                        // is dense, hence its plain running index.
                        const int64_t ia = off[0] + t * bc.inner()[0], ib = off[1] + t * bc.inner()[1];
                        product(pa + ia * m * k, pb + ib * k * n, py + (r * bc.rowLength() + t) * m * n, m);
                    }
                }
                return {};
            });
            if (!ok) return ok;
            // The output is assigned only after every product has succeeded.
            out[0] = std::move(*y);
            return {};
        });
    };
}

KernelFactory gemmOp()
{
    return [](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        Attrs attrs(info.node);
        const float alpha = attrs.f("alpha", 1.0f);
        const float beta = attrs.f("beta", 1.0f);
        const bool ta = attrs.i("transA", 0) != 0;
        const bool tb = attrs.i("transB", 0) != 0;
        // One check after the four reads is enough, since Attrs keeps the first mismatch. The
        // values are then copied into the kernel, which needs neither the node nor Attrs at run
        // time.
        if (auto e = attrs.error()) return *e;
        return makeKernel([=](RunContext& ctx, In in, Out out) -> Result<void> {
            const std::string name = "Gemm";
            if (in.size() < 2 || in[0] == nullptr || in[1] == nullptr) return runtimeError(name, "missing input");
            const Tensor& a = *in[0];
            const Tensor& b = *in[1];
            const Tensor* c = in.size() > 2 ? in[2] : nullptr;
            if (a.rank() != 2 || b.rank() != 2) return runtimeError(name, "operands must be matrices");
            if (a.type() != b.type() || (c && c->type() != a.type())) return runtimeError(name, "operands of different element types");
            // For a [3,2] A with transA set, m is 2 and k is 3.
            const int64_t m = ta ? a.dim(1) : a.dim(0), k = ta ? a.dim(0) : a.dim(1);
            const int64_t n = tb ? b.dim(0) : b.dim(1);
            if ((tb ? b.dim(1) : b.dim(0)) != k) return runtimeError(name, "inner dimensions differ");
            const std::vector<int64_t> shape{m, n};
            if (c) {
                const std::array<const std::vector<int64_t>*, 2> s{&shape, &c->shape()};
                auto bs = broadcastShapes(name, s);
                if (!bs) return bs.error();
                // C may be stretched to the output but must not enlarge it: an output of [1,4]
                // with a C of [3,4] broadcasts to [3,4] and is refused.
                if (*bs != shape) return runtimeError(name, "C does not broadcast to the output");
            }
            return dispatchFloat(a.type(), name, [&](auto tag) -> Result<void> {
                using T = typename decltype(tag)::type;
                auto made = makeTensor(a.type(), shape);
                if (!made) return made.error();
                Tensor y = std::move(*made);
                T* py = y.mutableData<T>();
                // beta * C is written to the output first, because the product below adds onto
                // what is already there.
                if (c && beta != 0.0f) {
                    Broadcast<1> bc(shape, {&c->shape()});
                    const T* pc = c->data<T>();
                    for (int64_t r = 0; r < bc.rows(); ++r) {
                        const int64_t off = bc.offsets(r)[0];
                        for (int64_t t = 0; t < bc.rowLength(); ++t)
                            py[r * bc.rowLength() + t] = static_cast<T>(beta) * pc[off + t * bc.inner()[0]];
                    }
                }
                // Takes the place of beta in the product. Beta is already applied to C above, so 1
                // keeps that value without scaling it twice, and 0 makes the product overwrite the
                // output when C plays no part.
                const T accumulate = c && beta != 0.0f ? T{1} : T{0};
                // The strides given to sgemm are the row lengths as stored, before any
                // transposition, so they are dim(1) in both cases.
                if constexpr (std::is_same_v<T, float>)
                    sgemm(ta, tb, m, n, k, alpha, a.data<float>(), a.dim(1), b.data<float>(), b.dim(1), accumulate, py, n);
                else
                    naiveGemm<T>(ta, tb, m, n, k, static_cast<T>(alpha), a.data<T>(), b.data<T>(), accumulate, py);
                (void)ctx;
                out[0] = std::move(y);
                return {};
            });
        });
    };
}

}  // namespace

// Called once, while the factory table is built. Assigning through [] means a name that is already
// present gets replaced.
void registerLinearOps(std::map<std::string, KernelFactory>& r)
{
    r["MatMul"] = matMulOp();
    r["Gemm"] = gemmOp();
}

}  // namespace uvo::onnx

/*
 * Multiplies bf16 matrices into an f32 result, c = a · bᵀ, through oneDNN, and rounds floats to
 * bf16. The product is first tried natively; when the library throws, both inputs are widened and
 * multiplied in f32 instead. A small trial product, run once per process, tells whether the native
 * path works on this CPU.
 */
#include "platform/compute/Bf16Gemm.h"

#include "platform/compute/OpenMpRuntime.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <cstring>
#include <vector>

namespace uvo::compute::bf16 {

namespace {

const dnnl::engine& cpuEngine()
{
    static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

}  // namespace

void fromFloat(const float* src, uint16_t* dst, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &src[i], 4);
        // Rounds to nearest, ties to even: the sum carries into the kept upper half when the
        // dropped half exceeds 0x8000, or equals it and the kept half is odd. 0x3F808000 gives
        // 0x3F80, 0x3F818000 gives 0x3F82.
        bits += 0x7fff + ((bits >> 16) & 1);  // finite values only (activations and weights)
        dst[i] = uint16_t(bits >> 16);
    }
}

namespace {

void gemmNative(int64_t m, int64_t n, int64_t k, const uint16_t* a, int64_t lda, const uint16_t* b, int64_t ldb,
                float* c, int64_t ldc)
{
    using dnnl::memory;
    const memory::desc aDesc({m, k}, memory::data_type::bf16, memory::dims{lda, 1});
    // Element (p, j) lies at b[j * ldb + p], so the strides alone transpose b and no copy is made.
    const memory::desc bDesc({k, n}, memory::data_type::bf16, memory::dims{1, ldb});  // B[n][k] read as kᵀ
    const memory::desc cDesc({m, n}, memory::data_type::f32, memory::dims{ldc, 1});
    // oneDNN keeps created primitives in its own cache: the few tile shapes are built once.
    const dnnl::matmul product(dnnl::matmul::primitive_desc(dnnl::matmul::desc(aDesc, bDesc, cDesc), cpuEngine()));
    dnnl::stream stream(cpuEngine());
    const dnnl::engine& e = cpuEngine();
    product.execute(stream, {{DNNL_ARG_SRC, memory(aDesc, e, const_cast<uint16_t*>(a))},
                             {DNNL_ARG_WEIGHTS, memory(bDesc, e, const_cast<uint16_t*>(b))},
                             {DNNL_ARG_DST, memory(cDesc, e, c)}});
    stream.wait();
}

std::vector<float> widen(const uint16_t* x, int64_t rows, int64_t cols, int64_t ld)
{
    std::vector<float> out(size_t(rows * cols));
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t j = 0; j < cols; ++j) {
            // bf16 is the upper half of an f32, so widening is exact.
            const uint32_t bits = uint32_t(x[r * ld + j]) << 16;
            std::memcpy(&out[size_t(r * cols + j)], &bits, 4);
        }
    return out;
}

}  // namespace

void gemm(int64_t m, int64_t n, int64_t k, const uint16_t* a, int64_t lda, const uint16_t* b, int64_t ldb, float* c,
          int64_t ldc)
{
    // The OpenMP thread count is a setting of the calling thread, so it is checked on each call;
    // with 1 the product stays on that thread.
    if (omp_get_max_threads() != 1) omp_set_num_threads(1);
    try {
        gemmNative(m, n, k, a, lda, b, ldb, c, ldc);
    } catch (const dnnl::error&) {
        // A shape the library declines: the same product in f32.
        const std::vector<float> af = widen(a, m, k, lda), bf = widen(b, n, k, ldb);
        // The widened copies are packed without gaps, hence k as both leading dimensions. Beta 0
        // overwrites c, whatever it held before.
        dnnl_sgemm('N', 'T', m, n, k, 1.0f, af.data(), k, bf.data(), k, 0.0f, c, ldc);
    }
}

bool supported()
{
    static const bool ok = [] {
        const dnnl::cpu_isa isa = dnnl::get_effective_cpu_isa();
        if (isa != dnnl::cpu_isa::avx512_core_bf16 && isa != dnnl::cpu_isa::avx512_core_amx) return false;
        try {  // the library must also build the product for plain layouts
            uint16_t a[32 * 32] = {}, b[32 * 32] = {};
            float c[32 * 32];
            gemmNative(32, 32, 32, a, 32, b, 32, c, 32);
            return c[0] == 0.0f;
        } catch (const dnnl::error&) {
            return false;
        }
    }();
    return ok;
}

}  // namespace uvo::compute::bf16

// Row operations of the transformer layers (normalisation, activation, softmax).
#include "platform/compute/Compute.h"
#include "platform/compute/Kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace uvo::compute {

// Float row kernels behind the layers and the attention scores. Most functions read activeIsa() on
// each call and hand over to an AVX2 or AVX-512 kernel, with the plain loop below as the portable
// path; layerNorm and addInPlace have just the loop. layerNorm and gelu split their work over
// parallelFor, the others stay on the calling thread.
float dot(const float* a, const float* b, int64_t n)
{
    if (activeIsa() >= Isa::Avx2) return avx2::dot(a, b, n);
    float s = 0.0f;
    for (int64_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

void layerNorm(float* x, int64_t rows, int64_t n, const float* gamma, const float* beta, float eps)
{
    parallelFor(rows, grainFor(4 * n, 4), [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            float* v = x + r * n;
            double mean = 0.0;
            for (int64_t i = 0; i < n; ++i) mean += v[i];
            mean /= double(n);
            double var = 0.0;
            for (int64_t i = 0; i < n; ++i) var += (v[i] - mean) * (v[i] - mean);
            var /= double(n);
            // The variance divides by n, not n - 1. A row of equal values has variance 0: a
            // positive eps keeps the root above zero, and the row comes out as beta.
            const float inv = float(1.0 / std::sqrt(var + eps));
            const float mu = float(mean);
            for (int64_t i = 0; i < n; ++i) v[i] = (v[i] - mu) * inv * gamma[i] + beta[i];
        }
    });
}

void gelu(float* x, int64_t n)
{
    // Pieces hold 16384 values, so 40000 values make three, the last of 7232.
    parallelFor(n, 1 << 14, [&](int64_t begin, int64_t end) {
        if (activeIsa() >= Isa::Avx2) {
            avx2::gelu(x + begin, end - begin);
            return;
        }
        constexpr float kInvSqrt2 = 0.70710678118654752f;
        for (int64_t i = begin; i < end; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * kInvSqrt2));
    });
}

void softmax(float* x, int64_t n)
{
    if (n <= 0) return;
    if (activeIsa() >= Isa::Avx2) {
        avx2::softmax(x, n);
        return;
    }
    // With the maximum subtracted the largest exponent is 0, so exp cannot overflow and the sum is
    // at least 1: {1000, 1000} becomes {1, 1}, then {0.5, 0.5}.
    const float mx = *std::max_element(x, x + n);
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        x[i] = std::exp(x[i] - mx);
        sum += x[i];
    }
    const float inv = float(1.0 / sum);
    for (int64_t i = 0; i < n; ++i) x[i] *= inv;
}

void axpyF16(float a, const uint16_t* x, float* y, int64_t n)
{
    if (activeIsa() >= Isa::Avx2) {
        avx2::axpyF16(a, x, y, n);
        return;
    }
    for (int64_t i = 0; i < n; ++i) {
        uint16_t h;  // model-file data need not be aligned
        std::memcpy(&h, x + i, 2);
        y[i] += a * fp16ToFloat(h);
    }
}

namespace {

float halfAt(const uint16_t* p)
{
    uint16_t h;  // cache rows need not be aligned
    std::memcpy(&h, p, 2);
    return fp16ToFloat(h);
}

}  // namespace

void scoresF16(const float* q, int64_t dims, const uint16_t* k, int64_t stride, int64_t n, float* out)
{
    if (activeIsa() >= Isa::Avx512 && avx512::supported()) {
        avx512::scoresF16(q, dims, k, stride, n, out);
        return;
    }
    if (activeIsa() >= Isa::Avx2) {
        avx2::scoresF16(q, dims, k, stride, n, out);
        return;
    }
    // k holds one row of stride halves per dimension, a column per score. Going dimension by
    // dimension reads each row in sequence, so out must start at zero.
    for (int64_t t = 0; t < n; ++t) out[t] = 0.0f;
    for (int64_t j = 0; j < dims; ++j)
        for (int64_t t = 0; t < n; ++t) out[t] += q[j] * halfAt(k + j * stride + t);
}

float logSumExp(const float* x, int64_t n)
{
    if (activeIsa() >= Isa::Avx2) return avx2::logSumExp(x, n);
    float mx = -INFINITY;
    for (int64_t i = 0; i < n; ++i) mx = std::max(mx, x[i]);
    // Empty or all -inf input ends here; going on would compute -inf minus -inf, a NaN.
    if (mx == -INFINITY) return mx;
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) s += std::exp(double(x[i]) - mx);
    // {1000, 1000} gives s = 2 and a result near 1000.693.
    return mx + float(std::log(s));
}

void addInPlace(float* y, const float* x, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) y[i] += x[i];
}

}  // namespace uvo::compute

// The body of lstmStep for one vector width; included by one file per instruction set, each
// inside its own namespace so that nothing built with wider instructions is shared by name.
// Expects LSTM_VECTOR_WIDTH, LSTM_COLUMN_VECTORS and LSTM_ROW_TILE to be defined.

using Vec = float __attribute__((ext_vector_type(LSTM_VECTOR_WIDTH)));
constexpr int kWidth = LSTM_VECTOR_WIDTH;
constexpr int kColumnVectors = LSTM_COLUMN_VECTORS;
constexpr int kRowTile = LSTM_ROW_TILE;
constexpr int64_t kBlock = int64_t{kWidth} * kColumnVectors;

inline Vec load(const float* p)
{
    Vec v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, Vec v) { __builtin_memcpy(p, &v, sizeof v); }

// exp for the gate activations without branches or calls, so that the gate loops vectorise:
// 2^n * p(r) with |r| <= ln2/2 and a degree-6 polynomial (relative error ~2e-7). The rounding
// to the nearest integer adds and subtracts 1.5 * 2^23 (exact for the clamped range).
inline float gateExp(float v)
{
    const bool isNan = v != v;
    float x = isNan ? 0.0f : v;
    x = x < -87.0f ? -87.0f : x;
    x = x > 88.0f ? 88.0f : x;
    const float n = (x * 1.44269504f + 12582912.0f) - 12582912.0f;
    const float r = x - n * 0.693359375f + n * 2.12194440e-4f;
    float p = 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    int32_t bits;
    const int32_t e = static_cast<int32_t>(n) << 23;
    __builtin_memcpy(&bits, &p, 4);
    bits += e;
    __builtin_memcpy(&p, &bits, 4);
    return isNan ? v : p;
}

inline float sigmoid(float v) { return 1.0f / (1.0f + gateExp(-v)); }
inline float tanhOf(float v) { return 2.0f / (1.0f + gateExp(-2.0f * v)) - 1.0f; }

// gates[r][col, col + kBlock) = x[r] + h[r] . R for R rows r0 .. r0 + R - 1; `w` points at the
// block's first column in its panel, whose rows are `stride` floats apart.
template <int R>
inline void productTile(const LstmStep& s, int64_t r0, int64_t col, int64_t G, const float* w, int64_t stride)
{
    Vec acc[R][kColumnVectors];
    const float* hr[R];
    for (int r = 0; r < R; ++r) {
        hr[r] = s.h[r0 + r];
        for (int v = 0; v < kColumnVectors; ++v) acc[r][v] = load(s.x[r0 + r] + col + v * kWidth);
    }
    for (int64_t k = 0; k < s.hidden; ++k, w += stride) {
        Vec wv[kColumnVectors];
        for (int v = 0; v < kColumnVectors; ++v) wv[v] = load(w + v * kWidth);
        for (int r = 0; r < R; ++r) {
            const Vec hk = hr[r][k];
            for (int v = 0; v < kColumnVectors; ++v) acc[r][v] += hk * wv[v];
        }
    }
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < kColumnVectors; ++v) store(s.scratch + (r0 + r) * G + col + v * kWidth, acc[r][v]);
}

template <int R>
inline void productRows(const LstmStep& s, int64_t r0, int64_t G)
{
    static_assert(kLstmPanel % kBlock == 0, "vector blocks tile a panel");
    for (int64_t col0 = 0; col0 < G; col0 += kLstmPanel) {
        const int64_t width = G - col0 < kLstmPanel ? G - col0 : kLstmPanel;
        const float* panel = s.packedR + col0 * s.hidden;
        int64_t col = col0;
        for (; col + kBlock <= col0 + width; col += kBlock) productTile<R>(s, r0, col, G, panel + (col - col0), width);
        // Gate counts that are not a multiple of the block: the same sums, one column at a time.
        for (int r = 0; r < R; ++r)
            for (int64_t g = col; g < col0 + width; ++g) {
                float acc = s.x[r0 + r][g];
                for (int64_t k = 0; k < s.hidden; ++k) acc += s.h[r0 + r][k] * panel[k * width + (g - col0)];
                s.scratch[(r0 + r) * G + g] = acc;
            }
    }
}

template <int R>
inline void productTail(const LstmStep& s, int64_t r0, int64_t left, int64_t G)
{
    if constexpr (R > 0) {
        if (left == R) productRows<R>(s, r0, G);
        else productTail<R - 1>(s, r0, left, G);
    }
}

inline void step(const LstmStep& s)
{
    const int64_t H = s.hidden, G = 4 * H;
    int64_t r0 = 0;
    for (; r0 + kRowTile <= s.rows; r0 += kRowTile) productRows<kRowTile>(s, r0, G);
    productTail<kRowTile - 1>(s, r0, s.rows - r0, G);
    for (int64_t row = 0; row < s.rows; ++row) {
        float* g = s.scratch + row * G;
        float* cb = s.c[row];
        float* hb = s.h[row];
        if (s.clip > 0.0f)
            for (int64_t k = 0; k < G; ++k) g[k] = g[k] < -s.clip ? -s.clip : (g[k] > s.clip ? s.clip : g[k]);
        float* gi = g;
        float* go = g + H;
        float* gf = g + 2 * H;
        float* gc = g + 3 * H;
        const float* pi = s.peephole;
        if (pi) {
            const float* pf = pi + 2 * H;
            for (int64_t k = 0; k < H; ++k) {
                gi[k] += pi[k] * cb[k];
                gf[k] += pf[k] * cb[k];
            }
        }
        // One loop per stage keeps each of them a straight vector loop.
#pragma omp simd
        for (int64_t k = 0; k < H; ++k) {
            gi[k] = sigmoid(gi[k]);
            gf[k] = sigmoid(gf[k]);
            gc[k] = tanhOf(gc[k]);
        }
        if (s.inputForget)
            for (int64_t k = 0; k < H; ++k) gf[k] = 1.0f - gi[k];
#pragma omp simd
        for (int64_t k = 0; k < H; ++k) cb[k] = gf[k] * cb[k] + gi[k] * gc[k];
        if (pi) {
            const float* po = pi + H;
            for (int64_t k = 0; k < H; ++k) go[k] += po[k] * cb[k];
        }
#pragma omp simd
        for (int64_t k = 0; k < H; ++k) hb[k] = sigmoid(go[k]) * tanhOf(cb[k]);
    }
}

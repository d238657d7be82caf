// The body of a Winograd convolution piece for one vector width; included by one file per
// instruction set, each inside its own namespace so that nothing built with wider instructions
// is shared by name. Expects WINOGRAD_VECTOR_WIDTH, WINOGRAD_ROW_TILE and WINOGRAD_WIDE_ROW_TILE
// to be defined.
//
// F(4x4, 3x3) with the points 0, 1, -1, 2, -2 and infinity: a tile's 6x6 inputs d become
// B^T d B, the products with the weights G g G^T are summed over the input channels, and A^T m A
// gives the tile's 4x4 outputs.

using Vec = float __attribute__((ext_vector_type(WINOGRAD_VECTOR_WIDTH)));
constexpr int kWidth = WINOGRAD_VECTOR_WIDTH;
constexpr int kRowTile = WINOGRAD_ROW_TILE;
constexpr int kWideRowTile = WINOGRAD_WIDE_ROW_TILE;  // 0: no runs of twice the step
constexpr int kColumnVectors = static_cast<int>(kWinogradOutChannelStep) / kWidth;
constexpr int kTile = 6, kOut = 4;
constexpr int64_t kPoints = kTile * kTile;

inline Vec load(const float* p)
{
    Vec v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, Vec v) { __builtin_memcpy(p, &v, sizeof v); }

// B^T applied to six values (a column or a row of a tile).
inline void inputRows(const Vec (&d)[kTile], Vec (&r)[kTile])
{
    r[0] = 4.0f * d[0] - 5.0f * d[2] + d[4];
    r[1] = -4.0f * (d[1] + d[2]) + d[3] + d[4];
    r[2] = 4.0f * (d[1] - d[2]) - d[3] + d[4];
    r[3] = 2.0f * (d[3] - d[1]) - d[2] + d[4];
    r[4] = 2.0f * (d[1] - d[3]) - d[2] + d[4];
    r[5] = 4.0f * d[1] - 5.0f * d[3] + d[5];
}

// A^T applied to six values.
inline void outputRows(const Vec (&m)[kTile], Vec (&o)[kOut])
{
    const Vec p12 = m[1] + m[2], d12 = m[1] - m[2], p34 = m[3] + m[4], d34 = m[3] - m[4];
    o[0] = m[0] + p12 + p34;
    o[1] = d12 + 2.0f * d34;
    o[2] = p12 + 4.0f * p34;
    o[3] = d12 + 8.0f * d34 + m[5];
}

struct Geometry {
    int64_t tilesWide, tilesPerItem;
    explicit Geometry(const WinogradConv& c)
        : tilesWide((c.outWidth + kOut - 1) / kOut), tilesPerItem((c.outHeight + kOut - 1) / kOut * tilesWide)
    {
    }
    // Batch item, first output row and column of tile `g`.
    void place(int64_t g, int64_t& n, int64_t& row, int64_t& column) const
    {
        n = g / tilesPerItem;
        const int64_t r = g % tilesPerItem;
        row = r / tilesWide * kOut;
        column = r % tilesWide * kOut;
    }
};

// v[point][t][c] for the block's tiles t in [t0, t1), all input channels.
inline void transformInputs(const WinogradConv& c, const Block& b, int64_t t0, int64_t t1, float* v)
{
    const Geometry geo(c);
    const int64_t C = c.channels, T = b.tiles;
    std::vector<float> patch;  // a tile at the edge, with the padding's zeros
    for (int64_t t = t0; t < t1; ++t) {
        int64_t n, row, column;
        geo.place(b.first + t, n, row, column);
        const int64_t y0 = row - c.padTop, x0 = column - c.padLeft;
        const float* image = c.x + n * c.height * c.width * C;
        const float* base = nullptr;
        int64_t rowStride = c.width * C;
        if (y0 >= 0 && x0 >= 0 && y0 + kTile <= c.height && x0 + kTile <= c.width) {
            base = image + (y0 * c.width + x0) * C;
        } else {
            patch.assign(static_cast<std::size_t>(kPoints * C), 0.0f);
            for (int64_t i = std::max<int64_t>(0, -y0); i < kTile && y0 + i < c.height; ++i)
                for (int64_t j = std::max<int64_t>(0, -x0); j < kTile && x0 + j < c.width; ++j)
                    __builtin_memcpy(patch.data() + (i * kTile + j) * C, image + ((y0 + i) * c.width + x0 + j) * C,
                                     static_cast<std::size_t>(C) * sizeof(float));
            base = patch.data();
            rowStride = kTile * C;
        }
        for (int64_t cc = 0; cc < C; cc += kWidth) {
            Vec cols[kTile][kTile];  // B^T d, column by column: cols[j][i]
            for (int j = 0; j < kTile; ++j) {
                Vec d[kTile];
                for (int i = 0; i < kTile; ++i) d[i] = load(base + i * rowStride + j * C + cc);
                inputRows(d, cols[j]);
            }
            for (int i = 0; i < kTile; ++i) {
                Vec rowIn[kTile], rowOut[kTile];
                for (int j = 0; j < kTile; ++j) rowIn[j] = cols[j][i];
                inputRows(rowIn, rowOut);
                for (int j = 0; j < kTile; ++j) store(v + ((i * kTile + j) * T + t) * C + cc, rowOut[j]);
            }
        }
    }
}

// out[t][0, V vectors) = sum over c of v[t][c] * u[c][0, V vectors) for R tiles.
template <int R, int V>
inline void productTile(const float* v, const float* u, int64_t C, int64_t M, float* out, int64_t outStride)
{
    Vec acc[R][V];
    for (int r = 0; r < R; ++r)
        for (int k = 0; k < V; ++k) acc[r][k] = Vec(0.0f);
    for (int64_t ch = 0; ch < C; ++ch, u += M) {
        Vec w[V];
        for (int k = 0; k < V; ++k) w[k] = load(u + k * kWidth);
        for (int r = 0; r < R; ++r) {
            const Vec a = v[r * C + ch];
            for (int k = 0; k < V; ++k) acc[r][k] += a * w[k];
        }
    }
    for (int r = 0; r < R; ++r)
        for (int k = 0; k < V; ++k) store(out + r * outStride + k * kWidth, acc[r][k]);
}

template <int R, int V>
inline void productTail(int rows, const float* v, const float* u, int64_t C, int64_t M, float* out, int64_t outStride)
{
    if constexpr (R > 0) {
        if (rows == R) productTile<R, V>(v, u, C, M, out, outStride);
        else productTail<R - 1, V>(rows, v, u, C, M, out, outStride);
    }
}

// The products of all T tiles for one run of V vectors of output channels.
template <int R, int V>
inline void productRows(int64_t T, const float* v, const float* u, int64_t C, int64_t M, float* out)
{
    int64_t t = 0;
    for (; t + R <= T; t += R) productTile<R, V>(v + t * C, u, C, M, out + t * M, M);
    if (t < T) productTail<R - 1, V>(static_cast<int>(T - t), v + t * C, u, C, M, out + t * M, M);
}

// prod[point][t][m0, m1) for all of the block's tiles: runs of twice the channel step where the
// registers hold them (fewer loads per product), of the step otherwise.
inline void multiply(const WinogradConv& c, const Block& b, int point, int64_t m0, int64_t m1, const float* v, float* prod)
{
    const int64_t C = c.channels, M = c.outChannels, T = b.tiles, step = kWinogradOutChannelStep;
    const float* u = c.weights + point * C * M;
    const float* vp = v + point * T * C;
    float* pp = prod + point * T * M;
    int64_t m = m0;
    if constexpr (kWideRowTile > 0)
        for (; m + 2 * step <= m1; m += 2 * step) productRows<kWideRowTile, 2 * kColumnVectors>(T, vp, u + m, C, M, pp + m);
    for (; m < m1; m += step) productRows<kRowTile, kColumnVectors>(T, vp, u + m, C, M, pp + m);
}

template <bool WithSum, ConvActivation A>
inline void transformOutputsOf(const WinogradConv& c, const Block& b, int64_t t0, int64_t t1, const float* prod)
{
    const Geometry geo(c);
    const int64_t M = c.outChannels, T = b.tiles;
    for (int64_t t = t0; t < t1; ++t) {
        int64_t n, row, column;
        geo.place(b.first + t, n, row, column);
        const int64_t rows = std::min<int64_t>(kOut, c.outHeight - row), columns = std::min<int64_t>(kOut, c.outWidth - column);
        const int64_t base = ((n * c.outHeight + row) * c.outWidth + column) * M;
        for (int64_t m = 0; m < M; m += kWidth) {
            Vec cols[kTile][kOut];  // A^T m, column by column: cols[j][a]
            for (int j = 0; j < kTile; ++j) {
                Vec q[kTile];
                for (int i = 0; i < kTile; ++i) q[i] = load(prod + ((i * kTile + j) * T + t) * M + m);
                outputRows(q, cols[j]);
            }
            const Vec bias = c.bias ? load(c.bias + m) : Vec(0.0f);
            for (int a = 0; a < rows; ++a) {
                Vec rowIn[kTile], out[kOut];
                for (int j = 0; j < kTile; ++j) rowIn[j] = cols[j][a];
                outputRows(rowIn, out);
                float* at = c.y + base + a * c.outWidth * M + m;
                const float* sumAt = WithSum ? c.sum + base + a * c.outWidth * M + m : nullptr;
                for (int k = 0; k < columns; ++k) {
                    Vec value = out[k] + bias;
                    if constexpr (WithSum) value += load(sumAt + k * M);
                    store(at + k * M, activated<A>(value, c.alpha));
                }
            }
        }
    }
}

template <bool WithSum>
inline void transformOutputsWith(const WinogradConv& c, const Block& b, int64_t t0, int64_t t1, const float* prod)
{
    switch (c.activation) {
    case ConvActivation::None: return transformOutputsOf<WithSum, ConvActivation::None>(c, b, t0, t1, prod);
    case ConvActivation::Relu: return transformOutputsOf<WithSum, ConvActivation::Relu>(c, b, t0, t1, prod);
    case ConvActivation::LeakyRelu: return transformOutputsOf<WithSum, ConvActivation::LeakyRelu>(c, b, t0, t1, prod);
    case ConvActivation::Abs: return transformOutputsOf<WithSum, ConvActivation::Abs>(c, b, t0, t1, prod);
    }
}

// The outputs of the block's tiles in [t0, t1), all output channels.
inline void transformOutputs(const WinogradConv& c, const Block& b, int64_t t0, int64_t t1, const float* prod)
{
    if (c.sum) transformOutputsWith<true>(c, b, t0, t1, prod);
    else transformOutputsWith<false>(c, b, t0, t1, prod);
}

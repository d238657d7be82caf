#include "platform/onnx/WinogradConv.h"

#include "platform/onnx/Kernel.h"

#include <omp.h>

#include <algorithm>
#include <array>

namespace uvo::onnx {

namespace {

constexpr int kPoints = 36;
// Tiles are worked on in blocks whose transformed inputs and products take at most this much
// memory, one block after the other.
constexpr int64_t kBlockBytes = int64_t{8} << 20;
// Tiles per piece of the transforms' work, and pieces per thread at the least.
constexpr int64_t kTilesPerPiece = 8;
constexpr int64_t kPiecesPerThread = 4;
// Transformed weights of at most this size stay in a core's cache while it works through a few
// tiles at a time from input to output; larger ones are read by all tiles of a block at once.
constexpr int64_t kFusedWeightBytes = int64_t{640} << 10;
constexpr int64_t kFusedTiles = 12;

const winograd_isa::Functions* bestFunctions()
{
    static const winograd_isa::Functions* best = []() -> const winograd_isa::Functions* {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return &winograd_isa::kAvx512;
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &winograd_isa::kAvx2;
        return nullptr;
    }();
    return best;
}

int64_t tilesOf(const WinogradConv& c) { return c.batch * ((c.outHeight + 3) / 4) * ((c.outWidth + 3) / 4); }

}  // namespace

std::vector<float> packWinogradWeights(const float* w, int64_t outChannels, int64_t channels)
{
    // G g G^T per output and input channel, in double so that the transform adds no rounding of
    // its own beyond the final one.
    static constexpr std::array<std::array<double, 3>, 6> G{{{0.25, 0.0, 0.0},
                                                              {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                                                              {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                                                              {1.0 / 24, 1.0 / 12, 1.0 / 6},
                                                              {1.0 / 24, -1.0 / 12, 1.0 / 6},
                                                              {0.0, 0.0, 1.0}}};
    const int64_t C = channels, M = outChannels;
    std::vector<float> u(static_cast<std::size_t>(kPoints * C * M));
    for (int64_t m = 0; m < M; ++m)
        for (int64_t c = 0; c < C; ++c) {
            const float* g = w + (m * C + c) * 9;
            double gg[6][3];  // G g
            for (int i = 0; i < 6; ++i)
                for (int k = 0; k < 3; ++k) gg[i][k] = G[i][0] * g[k] + G[i][1] * g[3 + k] + G[i][2] * g[6 + k];
            for (int i = 0; i < 6; ++i)
                for (int j = 0; j < 6; ++j) {
                    const double value = gg[i][0] * G[j][0] + gg[i][1] * G[j][1] + gg[i][2] * G[j][2];
                    u[static_cast<std::size_t>(((i * 6 + j) * C + c) * M + m)] = static_cast<float>(value);
                }
        }
    return u;
}

bool winogradConvAvailable() { return bestFunctions() != nullptr; }

bool winogradConvFits(const WinogradConv& c)
{
    return c.batch > 0 && c.channels > 0 && c.channels % kWinogradChannelStep == 0 && c.outChannels > 0
           && c.outChannels % kWinogradOutChannelStep == 0 && c.height > 0 && c.width > 0 && c.outHeight > 0 && c.outWidth > 0
           && c.x && c.y;
}

void runWinogradConv(const WinogradConv& c, int threads) { winograd_isa::runWith(*bestFunctions(), c, threads); }

void winograd_isa::runWith(const Functions& f, const WinogradConv& c, int threads)
{
    const int64_t tiles = tilesOf(c), C = c.channels, M = c.outChannels;
    const int64_t bytesPerTile = kPoints * (C + M) * static_cast<int64_t>(sizeof(float));
    const bool fused = kPoints * C * M * static_cast<int64_t>(sizeof(float)) <= kFusedWeightBytes;
    const int64_t blocks = (tiles * bytesPerTile + kBlockBytes - 1) / kBlockBytes;
    const int64_t perBlock = (tiles + blocks - 1) / blocks;
    // Products in runs of two channel steps where the channels allow.
    const int64_t run = M % (2 * kWinogradOutChannelStep) == 0 ? 2 * kWinogradOutChannelStep : kWinogradOutChannelStep;
    const int64_t parts = M / run;
    auto block = [&](int64_t k) { return Block{k * perBlock, std::min(perBlock, tiles - k * perBlock)}; };
    // Transforms: pieces of up to kTilesPerPiece tiles, at least kPiecesPerThread per thread.
    const int64_t tilesPerPiece = std::clamp<int64_t>(perBlock / (std::max(threads, 1) * kPiecesPerThread), 1, kTilesPerPiece);
    auto pieces = [&](const Block& b) { return (b.tiles + tilesPerPiece - 1) / tilesPerPiece; };
    auto pieceEnd = [&](const Block& b, int64_t j) { return std::min(b.tiles, (j + 1) * tilesPerPiece); };
    // All three stages of a block, one after the other on this thread.
    auto wholeBlock = [&](const Block& b, float* v, float* prod) {
        f.transformInputs(c, b, 0, b.tiles, v);
        for (int point = 0; point < kPoints; ++point) f.multiply(c, b, point, 0, M, v, prod);
        f.transformOutputs(c, b, 0, b.tiles, prod);
    };
    if (fused) {
        // Each piece carries its own few tiles through all three stages on one thread, in the
        // caches of that thread's core.
        const int64_t count = (tiles + kFusedTiles - 1) / kFusedTiles;
        const auto scratchFloats = static_cast<std::size_t>(kPoints * kFusedTiles * (C + M));
        RegionFailure failure;
#pragma omp parallel for schedule(dynamic, 1) num_threads(std::max(1, threads)) if (threads > 1)
        for (int64_t k = 0; k < count; ++k)
            failure.guard([&] {
                thread_local std::vector<float> scratch;
                if (scratch.size() < scratchFloats) scratch.resize(scratchFloats);
                const Block b{k * kFusedTiles, std::min(kFusedTiles, tiles - k * kFusedTiles)};
                wholeBlock(b, scratch.data(), scratch.data() + kPoints * b.tiles * C);
            });
        failure.rethrow();
        return;
    }
    const auto buffer = allocateBuffer(static_cast<std::size_t>(perBlock * bytesPerTile));
    float* v = reinterpret_cast<float*>(buffer.get());
    float* prod = v + kPoints * perBlock * C;
    if (threads <= 1) {
        for (int64_t k = 0; k < blocks; ++k) wholeBlock(block(k), v, prod);
        return;
    }
    // Each stage is taken piece by piece; the team meets between stages only.
    RegionFailure failure;
#pragma omp parallel num_threads(threads)
    for (int64_t k = 0; k < blocks; ++k) {
        const Block b = block(k);
#pragma omp for schedule(dynamic, 1)
        for (int64_t j = 0; j < pieces(b); ++j) failure.guard([&] { f.transformInputs(c, b, j * tilesPerPiece, pieceEnd(b, j), v); });
        // A point's products for neighbouring output channels follow each other: they read the
        // same transformed inputs.
#pragma omp for schedule(dynamic, 1)
        for (int64_t j = 0; j < kPoints * parts; ++j)
            failure.guard([&] {
                const int64_t m0 = j % parts * run;
                f.multiply(c, b, static_cast<int>(j / parts), m0, m0 + run, v, prod);
            });
#pragma omp for schedule(dynamic, 1)
        for (int64_t j = 0; j < pieces(b); ++j) failure.guard([&] { f.transformOutputs(c, b, j * tilesPerPiece, pieceEnd(b, j), prod); });
    }
    failure.rethrow();
}

}  // namespace uvo::onnx

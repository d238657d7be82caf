// The short-time Fourier transform is done as one matrix product per block of frames (frames ×
// DFT basis): with 400-point frames this is as fast as an FFT here and runs on the shared GEMM.
#include "platform/speech/LogMel.h"

#include "platform/compute/Compute.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace uvo::speech {

namespace {

// The spectrum of a real signal is symmetric, so 400 / 2 + 1 = 201 bins carry all of its power
// information.
constexpr int kBins = kFftSize / 2 + 1;
// Working in blocks keeps the frame, spectrum and power buffers at a fixed size however long the
// recording is.
constexpr int kFramesPerBlock = 512;
// Silence would otherwise give log10(0); the floor makes it -10.
constexpr float kLogFloor = 1e-10f;
constexpr float kDynamicRange = 8.0f;

// Basis rows: cos for bins 0..200 then −sin for bins 0..200, each [400], window folded in.
const std::vector<float>& dftBasis()
{
    // Built on the first call; C++ makes concurrent first callers wait until the initialisation is
    // done.
    static const std::vector<float> basis = [] {
        std::vector<float> b(size_t(2 * kBins) * kFftSize);
        for (int k = 0; k < kBins; ++k)
            for (int n = 0; n < kFftSize; ++n) {
                // Dividing by 400 rather than 399 gives the periodic window: 0 at n = 0 and 1 at n
                // = 200.
                const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * n / kFftSize);
                const double angle = 2.0 * M_PI * double(k) * double(n) / kFftSize;
                b[size_t(k) * kFftSize + n] = float(window * std::cos(angle));
                b[size_t(kBins + k) * kFftSize + n] = float(-window * std::sin(angle));
            }
        return b;
    }();
    return basis;
}

}  // namespace

void MelSpectrogram::window(int start, std::vector<float>& out) const
{
    out.assign(size_t(nMels) * kWindowFrames, 0.0f);
    // With 3500 frames and start = 1000, 2500 frames are copied and the last 500 stay zero. The
    // clamp limits the count, not the source pointer, so start must not be negative.
    const int available = std::clamp(frames - start, 0, kWindowFrames);
    for (int m = 0; m < nMels; ++m)
        std::memcpy(out.data() + size_t(m) * kWindowFrames, row(m) + start, size_t(available) * sizeof(float));
}

MelSpectrogram logMelSpectrogram(const float* samples, size_t n, const std::vector<float>& filters, int nMels,
                                 size_t padSamples)
{
    MelSpectrogram mel;
    mel.nMels = nMels;
    const size_t total = n + padSamples;
    // A partial hop at the end yields no frame: 1000 samples give 6 frames.
    mel.frames = int(total / kHopLength);
    mel.data.assign(size_t(nMels) * size_t(mel.frames), 0.0f);
    if (mel.frames == 0) return mel;

    // The padded signal with the reflected borders of a centred transform.
    const size_t half = kFftSize / 2;
    std::vector<float> padded(total + 2 * half, 0.0f);
    if (n) std::memcpy(padded.data() + half, samples, n * sizeof(float));
    auto at = [&](size_t i) { return i < total ? padded[half + i] : 0.0f; };
    // The reflection skips the edge sample itself: left of sample 0 come samples 1, 2 and so on.
    // The total > i test keeps total - 1 - i from wrapping below zero when the signal is shorter
    // than the border, which is then zero.
    for (size_t i = 1; i <= half; ++i) {
        padded[half - i] = total > i ? at(i) : 0.0f;
        padded[half + total - 1 + i] = total > i ? at(total - 1 - i) : 0.0f;
    }

    const std::vector<float>& basis = dftBasis();
    std::vector<float> frameBuf(size_t(kFramesPerBlock) * kFftSize);
    std::vector<float> spectrum(size_t(kFramesPerBlock) * 2 * kBins);
    std::vector<float> power(size_t(kFramesPerBlock) * kBins);
    std::vector<float> melBlock(size_t(nMels) * kFramesPerBlock);
    for (int f0 = 0; f0 < mel.frames; f0 += kFramesPerBlock) {
        // The last block may be short: 3000 frames make five full blocks and one of 440.
        const int nf = std::min(kFramesPerBlock, mel.frames - f0);
        for (int f = 0; f < nf; ++f)
            std::memcpy(frameBuf.data() + size_t(f) * kFftSize, padded.data() + size_t(f0 + f) * kHopLength,
                        kFftSize * sizeof(float));
        // A spectrum row holds 201 cosine sums followed by 201 sine sums. The minus sign in the
        // basis vanishes when they are squared for the power.
        compute::gemm(true, nf, 2 * kBins, kFftSize, 1.0f, frameBuf.data(), kFftSize, basis.data(), kFftSize, 0.0f,
                      spectrum.data(), 2 * kBins);
        for (int f = 0; f < nf; ++f) {
            const float* s = spectrum.data() + size_t(f) * 2 * kBins;
            for (int k = 0; k < kBins; ++k) power[size_t(f) * kBins + k] = s[k] * s[k] + s[kBins + k] * s[kBins + k];
        }
        // mel[m][f] = Σ_k filters[m][k] · power[f][k]
        compute::gemm(true, nMels, nf, kBins, 1.0f, filters.data(), kBins, power.data(), kBins, 0.0f, melBlock.data(),
                      kFramesPerBlock);
        for (int m = 0; m < nMels; ++m)
            for (int f = 0; f < nf; ++f)
                mel.data[size_t(m) * mel.frames + f0 + f] =
                    std::log10(std::max(melBlock[size_t(m) * kFramesPerBlock + f], kLogFloor));
    }
    // The maximum spans the whole recording, so this has to wait until the last block is written.
    const float mx = *std::max_element(mel.data.begin(), mel.data.end());
    // With mx = 0, values are limited to -8..0 and land in -1..1; a louder maximum of 1 gives 1.25
    // at the top.
    for (float& v : mel.data) v = (std::max(v, mx - kDynamicRange) + 4.0f) / 4.0f;
    return mel;
}

}  // namespace uvo::speech

/*
 * Computes log mel filter-bank features from raw samples and can remove their mean over time. The
 * constructor prepares the window, the FFT tables and the mel triangles once; compute then steps
 * through the samples and hands each frame to computeFrame. Both only read these tables and keep
 * their scratch data on the stack, so several threads can share one extractor. Features are stored
 * frame after frame, kBins values each, and subtractTimeMean expects the same layout.
 */
#include "platform/diarization/Fbank.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace uvo::diarization {

namespace {

using S = FbankSettings;
// The spectrum of real input is symmetric, so the bins from 0 up to and including the middle one
// carry all of its power.
constexpr int kSpectrumSize = S::kFftSize / 2 + 1;

double melScale(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

// In-place iterative radix-2 FFT of kFftSize complex values.
void fft(std::complex<double>* x, const std::vector<double>& cosT, const std::vector<double>& sinT)
{
    const int n = S::kFftSize;
    // Puts the input in bit-reversed order; j counts upwards from the highest bit. For n = 8, i =
    // 1 gives j = 4 and swaps, while i = 4 gives j = 1 and does not, so each pair is swapped once.
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    // Each pass joins transforms of len / 2 values into transforms of len. The stride lets one
    // table for the full size serve all passes. kFftSize must be a power of two.
    for (int len = 2; len <= n; len <<= 1) {
        const int stride = n / len;
        for (int i = 0; i < n; i += len) {
            for (int k = 0; k < len / 2; ++k) {
                const std::complex<double> w(cosT[static_cast<std::size_t>(k * stride)],
                                             -sinT[static_cast<std::size_t>(k * stride)]);
                const std::complex<double> u = x[i + k];
                const std::complex<double> v = x[i + k + len / 2] * w;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
            }
        }
    }
}

}  // namespace

std::size_t fbankFrameCount(std::size_t sampleCount)
{
    // Without this test the unsigned subtraction below would wrap. Only whole frames count;
    // leftover samples at the end are dropped.
    if (sampleCount < static_cast<std::size_t>(S::kFrameLength)) return 0;
    return 1 + (sampleCount - S::kFrameLength) / S::kFrameShift;
}

FbankExtractor::FbankExtractor()
{
    const double twoPi = 2.0 * std::numbers::pi;
    // Hamming window, which falls to 0.08 at both ends rather than to zero.
    for (int i = 0; i < S::kFrameLength; ++i)
        m_window[static_cast<std::size_t>(i)] = 0.54 - 0.46 * std::cos(twoPi * i / (S::kFrameLength - 1));

    m_cos.resize(S::kFftSize / 2);
    m_sin.resize(S::kFftSize / 2);
    // Half a turn is enough, since k * stride in the FFT stays below kFftSize / 2.
    for (int k = 0; k < S::kFftSize / 2; ++k) {
        m_cos[static_cast<std::size_t>(k)] = std::cos(twoPi * k / S::kFftSize);
        m_sin[static_cast<std::size_t>(k)] = std::sin(twoPi * k / S::kFftSize);
    }

    // Triangles equally spaced on the mel scale between the low and high frequency; the Nyquist bin
    // lies on the last triangle's right edge and so never contributes.
    const double melLow = melScale(S::kLowFrequency);
    const double melHigh = melScale(S::kHighFrequency);
    // kBins triangles need kBins + 2 edge points and so kBins + 1 intervals; each centre is the
    // left edge of the next triangle.
    const double melDelta = (melHigh - melLow) / (S::kBins + 1);
    const double binWidth = static_cast<double>(S::kSampleRate) / S::kFftSize;
    m_filters.assign(S::kBins, std::vector<double>(kSpectrumSize, 0.0));
    // Starting with first above last leaves an empty range for a triangle that no bin falls into,
    // so computeFrame skips its sum and outputs the floor value.
    m_firstBin.assign(S::kBins, kSpectrumSize);
    m_lastBin.assign(S::kBins, -1);
    for (int m = 0; m < S::kBins; ++m) {
        const double left = melLow + m * melDelta;
        const double centre = left + melDelta;
        const double right = centre + melDelta;
        for (int i = 0; i < S::kFftSize / 2; ++i) {
            const double mel = melScale(binWidth * i);
            if (mel <= left || mel >= right) continue;
            const double w = mel <= centre ? (mel - left) / (centre - left) : (right - mel) / (right - centre);
            m_filters[static_cast<std::size_t>(m)][static_cast<std::size_t>(i)] = w;
            m_firstBin[static_cast<std::size_t>(m)] = std::min(m_firstBin[static_cast<std::size_t>(m)], i);
            m_lastBin[static_cast<std::size_t>(m)] = std::max(m_lastBin[static_cast<std::size_t>(m)], i);
        }
    }
}

void FbankExtractor::computeFrame(const float* frame, double* work, float* out) const
{
    double mean = 0.0;
    for (int i = 0; i < S::kFrameLength; ++i) {
        work[i] = static_cast<double>(frame[i]) * S::kWaveformScale;
        mean += work[i];
    }
    mean /= S::kFrameLength;
    for (int i = 0; i < S::kFrameLength; ++i) work[i] -= mean;
    // Runs backwards because each sample needs its predecessor's original value; going forwards
    // would use one already changed.
    for (int i = S::kFrameLength - 1; i > 0; --i) work[i] -= S::kPreemphasis * work[i - 1];
    // The first sample has no predecessor and stands in for it itself.
    work[0] -= S::kPreemphasis * work[0];

    std::complex<double> spectrum[S::kFftSize];
    for (int i = 0; i < S::kFftSize; ++i)
        spectrum[i] = i < S::kFrameLength ? work[i] * m_window[static_cast<std::size_t>(i)] : 0.0;
    fft(spectrum, m_cos, m_sin);

    double power[kSpectrumSize];
    for (int i = 0; i < kSpectrumSize; ++i) power[i] = std::norm(spectrum[i]);

    // Keeps the logarithm finite: with zero energy the output is about -15.94.
    const double floor = std::numeric_limits<float>::epsilon();
    for (int m = 0; m < S::kBins; ++m) {
        const auto& f = m_filters[static_cast<std::size_t>(m)];
        double energy = 0.0;
        for (int i = m_firstBin[static_cast<std::size_t>(m)]; i <= m_lastBin[static_cast<std::size_t>(m)]; ++i)
            energy += f[static_cast<std::size_t>(i)] * power[i];
        out[m] = static_cast<float>(std::log(std::max(energy, floor)));
    }
}

std::vector<float> FbankExtractor::compute(const float* samples, std::size_t count) const
{
    const std::size_t frames = fbankFrameCount(count);
    std::vector<float> feats(frames * S::kBins);
    double work[S::kFrameLength];
    for (std::size_t t = 0; t < frames; ++t)
        computeFrame(samples + t * S::kFrameShift, work, feats.data() + t * S::kBins);
    return feats;
}

void subtractTimeMean(std::vector<float>& feats, int bins)
{
    const std::size_t b = static_cast<std::size_t>(bins);
    // Leaves input of less than one frame unchanged, which also rules out a division by zero. A
    // single frame becomes all zeros, being its own mean.
    if (b == 0 || feats.size() < b) return;
    const std::size_t frames = feats.size() / b;
    std::vector<double> mean(b, 0.0);
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t k = 0; k < b; ++k) mean[k] += feats[t * b + k];
    for (double& m : mean) m /= static_cast<double>(frames);
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t k = 0; k < b; ++k) feats[t * b + k] = static_cast<float>(feats[t * b + k] - mean[k]);
}

}  // namespace uvo::diarization

#pragma once
// Kaldi-compatible log mel filter-bank features, as the speaker-embedding model was trained on.
//
//   FbankExtractor fbank;                        // 80 bins, 25 ms / 10 ms, 16 kHz
//   std::vector<float> feats = fbank.compute(samples, count);   // frames × 80, row-major
//   subtractTimeMean(feats, FbankSettings::kBins);               // what the model expects
//
// Samples are in [-1, 1]; they are scaled by 32768 first (the model saw 16-bit values). Frames are
// taken with Kaldi's "snip edges" rule: only whole frames, the first starting at sample 0.
// An extractor is immutable after construction and may be shared between threads.

#include <array>
#include <cstddef>
#include <vector>

namespace uvo::diarization {

struct FbankSettings {
    static constexpr int kSampleRate = 16000;
    static constexpr int kFrameLength = 400;  // 25 ms
    static constexpr int kFrameShift = 160;   // 10 ms
    static constexpr int kFftSize = 512;      // frame length rounded up to a power of two
    static constexpr int kBins = 80;
    static constexpr double kLowFrequency = 20.0;
    static constexpr double kHighFrequency = kSampleRate / 2.0;
    static constexpr double kPreemphasis = 0.97;
    static constexpr double kWaveformScale = 32768.0;
};

// Number of whole frames in `sampleCount` samples.
std::size_t fbankFrameCount(std::size_t sampleCount);

class FbankExtractor {
public:
    FbankExtractor();

    // frames × kBins values, row-major; empty when fewer than one frame's samples are given.
    std::vector<float> compute(const float* samples, std::size_t count) const;

    // The triangular filter of `bin` over the FFT bins 0 .. kFftSize/2 (mostly zeros).
    const std::vector<double>& filter(int bin) const { return m_filters[static_cast<std::size_t>(bin)]; }

private:
    void computeFrame(const float* frame, double* work, float* out) const;

    std::array<double, FbankSettings::kFrameLength> m_window{};
    std::vector<std::vector<double>> m_filters;  // kBins × (kFftSize/2 + 1)
    std::vector<int> m_firstBin, m_lastBin;      // non-zero extent of each filter
    std::vector<double> m_cos, m_sin;            // FFT twiddles
};

// Subtracts each bin's mean over all frames (the model's input normalisation).
void subtractTimeMean(std::vector<float>& feats, int bins);

}  // namespace uvo::diarization

#pragma once
// Whisper's log-mel spectrogram: 16 kHz samples, 400-sample periodic Hann frames every 160 samples
// (centred, reflect-padded), power spectrum, the model's mel filters, log10 clamped to 8 below the
// maximum and scaled to about [-1, 1].
//
//   MelSpectrogram mel = logMelSpectrogram(samples.data(), samples.size(), model.melFilters(), nMels, kWindowSamples);
//   const float* row = mel.row(m);    // frames of mel band m
//
// Thread-safe (no shared state); uses the compute pool.

#include <cstddef>
#include <vector>

namespace uvo::speech {

inline constexpr int kSampleRate = 16000;
inline constexpr int kFftSize = 400;
inline constexpr int kHopLength = 160;
inline constexpr int kWindowFrames = 3000;  // one 30 s window
inline constexpr size_t kWindowSamples = size_t(kWindowFrames) * kHopLength;

struct MelSpectrogram {
    int nMels = 0;
    int frames = 0;
    std::vector<float> data;  // [nMels][frames]

    const float* row(int m) const { return data.data() + size_t(m) * size_t(frames); }
    // Copies frames [start, start + kWindowFrames) of every band into `out` ([nMels][kWindowFrames]),
    // with zeros past the end.
    void window(int start, std::vector<float>& out) const;
};

// `padSamples` zeros are appended before the transform (a window's worth, so that the last window
// is complete); the frame count is (n + padSamples) / 160.
MelSpectrogram logMelSpectrogram(const float* samples, size_t n, const std::vector<float>& filters, int nMels,
                                 size_t padSamples);

}  // namespace uvo::speech

#pragma once
// Networks with known answers, for driving the engine's stages on synthetic audio: "voices" are
// tones with vibrato, a low one and a high one.
//
// FakeSegmentation: per frame, silence when quiet, else speaker 1 for a low tone and speaker 2 for a
// high one (by zero crossings). FakeEmbedding: a bump around the filter-bank bin that varies most
// over time (the vibrato moves energy across the bins around the tone), so the same tone gives
// nearly the same vector and different tones nearly orthogonal ones.

#include "platform/diarization/Fbank.h"
#include "platform/diarization/Networks.h"
#include "platform/diarization/Powerset.h"

#include <atomic>
#include <cmath>
#include <numbers>

namespace uvo::diarization::test {

class FakeSegmentation final : public SegmentationNetwork {
public:
    mutable std::atomic<int> calls{0};
    mutable std::atomic<int> windows{0};

    Result<std::vector<float>> score(const float* x, int count, int samplesPerWindow, int& frames) const override
    {
        ++calls;
        windows += count;
        frames = SegmentationFrames::countFor(samplesPerWindow);
        std::vector<float> out(static_cast<std::size_t>(count) * static_cast<std::size_t>(frames) * kPowersetClasses);
        for (int b = 0; b < count; ++b) {
            const float* w = x + static_cast<std::size_t>(b) * static_cast<std::size_t>(samplesPerWindow);
            for (int f = 0; f < frames; ++f) {
                const int first = static_cast<int>(SegmentationFrames::firstSample(f));
                double energy = 0.0;
                int crossings = 0;
                for (int i = first; i < first + SegmentationFrames::kStep && i < samplesPerWindow; ++i) {
                    energy += double(w[i]) * w[i];
                    if (i > first && (w[i] >= 0) != (w[i - 1] >= 0)) ++crossings;
                }
                const bool quiet = std::sqrt(energy / SegmentationFrames::kStep) < 0.01;
                const int cls = quiet ? 0 : (crossings < 40 ? 1 : 2);
                float* row = out.data() + (static_cast<std::size_t>(b) * frames + f) * kPowersetClasses;
                for (int c = 0; c < kPowersetClasses; ++c) row[c] = std::log(c == cls ? 0.94f : 0.01f);
            }
        }
        return out;
    }
};

class FakeEmbedding final : public EmbeddingNetwork {
public:
    mutable std::atomic<int> calls{0};

    Result<std::vector<float>> embed(const float* feats, int frames) const override
    {
        ++calls;
        const int bins = FbankSettings::kBins;
        int loudest = 0;
        double best = -1.0;
        for (int k = 0; k < bins; ++k) {
            double sq = 0.0;
            for (int t = 0; t < frames; ++t) sq += double(feats[t * bins + k]) * feats[t * bins + k];
            if (sq > best) {
                best = sq;
                loudest = k;
            }
        }
        std::vector<float> v(kEmbeddingSize, 0.0f);
        for (int k = 0; k < bins; ++k) v[static_cast<std::size_t>(k)] = static_cast<float>(std::exp(-(k - loudest) * (k - loudest) / 18.0));
        return v;
    }
};

// Appends `seconds` of a tone at `hz` with a 5 Hz vibrato of ±`depth`·hz (amplitude 0.5), or of
// silence when hz is 0.
inline void appendTone(std::vector<float>& out, double seconds, double hz, double depth = 0.1)
{
    const auto n = static_cast<std::size_t>(std::lround(seconds * 16000));
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (hz <= 0) {
            out.push_back(0.0f);
            continue;
        }
        const double t = static_cast<double>(i) / 16000.0;
        const double f = hz * (1.0 + depth * std::sin(2 * std::numbers::pi * 5.0 * t));
        phase += 2 * std::numbers::pi * f / 16000.0;
        out.push_back(static_cast<float>(0.5 * std::sin(phase)));
    }
}

}  // namespace uvo::diarization::test

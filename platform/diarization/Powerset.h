#pragma once
// Powerset decoding of the segmentation model's output.
//
// The model scores, for every frame, seven classes that stand for sets of at most two of three
// window-local speakers: 0 none, 1 {1}, 2 {2}, 3 {3}, 4 {1,2}, 5 {1,3}, 6 {2,3}. Decoding takes the
// most likely class of each frame and turns it into one on/off flag per local speaker.
//
//   auto active = decodePowerset(logProbs.data(), frames);   // frames × 3 flags
//   bool speaker2 = active[f * kLocalSpeakers + 1];

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace uvo::diarization {

inline constexpr int kLocalSpeakers = 3;
inline constexpr int kPowersetClasses = 7;

// Bit k set = local speaker k + 1 speaks.
inline constexpr std::array<std::uint8_t, kPowersetClasses> kPowersetMembers = {0b000, 0b001, 0b010, 0b100,
                                                                                0b011, 0b101, 0b110};

// `scores` holds frames × kPowersetClasses values (log-probabilities or any monotone score); of equal
// scores the lower class wins. Returns frames × kLocalSpeakers flags (0 or 1).
std::vector<std::uint8_t> decodePowerset(const float* scores, std::size_t frames);

}  // namespace uvo::diarization

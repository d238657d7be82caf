#include "platform/diarization/Powerset.h"

namespace uvo::diarization {

std::vector<std::uint8_t> decodePowerset(const float* scores, std::size_t frames)
{
    std::vector<std::uint8_t> active(frames * kLocalSpeakers, 0);
    for (std::size_t f = 0; f < frames; ++f) {
        const float* row = scores + f * kPowersetClasses;
        int best = 0;
        // A NaN score never wins, so a broken frame decodes as silence rather than a random speaker.
        for (int c = 1; c < kPowersetClasses; ++c)
            if (row[c] > row[best] || (row[best] != row[best] && row[c] == row[c])) best = c;
        const std::uint8_t members = row[best] == row[best] ? kPowersetMembers[static_cast<std::size_t>(best)] : 0;
        for (int k = 0; k < kLocalSpeakers; ++k) active[f * kLocalSpeakers + k] = (members >> k) & 1u;
    }
    return active;
}

}  // namespace uvo::diarization

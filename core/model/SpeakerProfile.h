#pragma once
// A registered voice, as kept in "person.json". Plain value; identified by `id`; compared and
// hashed over all three fields with the same rules as `SpeakerSegment`.
// The file form lives in core/services/ProfileFile.h.

#include "core/model/Hashing.h"

#include <QString>

#include <vector>

namespace uvo {

struct SpeakerProfile {
    QString id;  // a 36-character upper-case UUID text when the program creates it; any text on reading
    QString displayName;
    std::vector<float> embedding;

    friend bool operator==(const SpeakerProfile&, const SpeakerProfile&) = default;
};

}  // namespace uvo

template <>
struct std::hash<uvo::SpeakerProfile> {
    std::size_t operator()(const uvo::SpeakerProfile& p) const noexcept
    {
        using namespace uvo::hashing;
        std::size_t seed = ofString(p.id);
        combine(seed, ofString(p.displayName));
        combine(seed, ofEmbedding(p.embedding));
        return seed;
    }
};

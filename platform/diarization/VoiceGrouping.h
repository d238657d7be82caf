#pragma once
// Groups the segments of one chunk into speakers by their voice vectors.
//
// A greedy pass gives each segment the label of the first speaker whose founding vector is similar
// enough, or founds a new speaker; then, when there are at least two speakers, up to two refinement
// passes move segments that sit poorly in their own speaker to a clearly closer major speaker
// (centroids and shares are taken at the start of each pass).
//
//   std::vector<QString> labels = groupVoices(vectors);   // "Person 1", "Person 2", ...
//
// Labels are numbered in order of creation from 1 and are never renumbered, so a label can vanish
// when all its segments move. An empty vector always founds a speaker of its own and keeps it.
// Pure function; thread-safe.

#include <QString>

#include <vector>

namespace uvo::diarization {

struct VoiceGroupingSettings {
    float joinSimilarity = 0.4f;   // greedy pass: similarity to a founding vector to join it
    float keepSimilarity = 0.8f;   // refinement: own-centroid similarity that keeps a segment in place
    float moveSimilarity = 0.8f;   // refinement: least similarity to another centroid to move there
    double majorShare = 0.1;       // refinement: share of all segments that makes a label a target
    int maxRefinementPasses = 2;
};

inline const QString kPersonLabelPrefix = QStringLiteral("Person ");

// One label per vector, in order.
std::vector<QString> groupVoices(const std::vector<std::vector<float>>& vectors,
                                 const VoiceGroupingSettings& settings = {});

// The same, as label numbers (1 = "Person 1").
std::vector<int> groupVoiceNumbers(const std::vector<std::vector<float>>& vectors,
                                   const VoiceGroupingSettings& settings = {});

}  // namespace uvo::diarization

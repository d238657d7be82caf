/*
 * Numbers voice vectors by speaker in two stages. The greedy pass creates the labels by comparing
 * each vector with the founders so far; refinement passes then move vectors between existing
 * labels by comparing them with label averages. Only the label list is carried from one pass to
 * the next, and text labels are made from the final numbers.
 */
#include "platform/diarization/VoiceGrouping.h"

#include "core/model/VoiceSimilarity.h"

#include <map>
#include <optional>
#include <set>

namespace uvo::diarization {

namespace {

using Vectors = std::vector<std::vector<float>>;

// Takes the first founder that is similar enough, not the best one, so the result depends on input
// order. At a join similarity of 0.4, a vector with 0.45 to founder 1 and 0.9 to founder 2 gets
// label 1.
std::vector<int> greedyPass(const Vectors& vectors, const VoiceGroupingSettings& settings)
{
    // The pointers stay valid because vectors is not changed during the pass.
    std::vector<const std::vector<float>*> founders;  // founders[n - 1] founded label n
    std::vector<int> labels(vectors.size(), 0);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        for (std::size_t c = 0; c < founders.size(); ++c) {
            const auto sim = cosineSimilarity(vectors[i], *founders[c]);
            if (sim && *sim >= settings.joinSimilarity) {
                labels[i] = static_cast<int>(c) + 1;
                break;
            }
        }
        if (labels[i] == 0) {
            founders.push_back(&vectors[i]);
            labels[i] = static_cast<int>(founders.size());
        }
    }
    return labels;
}

// One refinement pass over the current labels; true when a segment moved.
bool refinementPass(const Vectors& vectors, std::vector<int>& labels, const VoiceGroupingSettings& settings)
{
    std::map<int, int> counts;
    for (int label : labels) ++counts[label];
    const double total = static_cast<double>(labels.size());
    // With 12 segments and a share of 0.1, a label with one segment (0.083) is no target, while
    // one with two (0.167) is.
    std::set<int> majors;
    for (const auto& [label, count] : counts)
        if (static_cast<double>(count) / total >= settings.majorShare) majors.insert(label);

    std::map<int, std::vector<float>> centroids;
    std::map<int, int> vectorCounts;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        const auto& v = vectors[i];
        if (v.empty()) continue;
        // The first vector of a label creates a zero sum of its own length and is then added to
        // it, so each centroid has a count of at least 1 and the division below is never by zero.
        auto [it, fresh] = centroids.try_emplace(labels[i], v.size(), 0.0f);
        // Vectors of another length than the label's first cannot be averaged with it; they are left out.
        if (it->second.size() != v.size()) continue;
        for (std::size_t k = 0; k < v.size(); ++k) it->second[k] += v[k];
        ++vectorCounts[labels[i]];
    }
    for (auto& [label, sum] : centroids) {
        const float n = static_cast<float>(vectorCounts[label]);
        for (float& x : sum) x /= n;
    }

    // Centroids and majors stay as computed above for the whole pass; moves count from the next one.
    const std::vector<int> before = labels;
    bool changed = false;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        const auto& v = vectors[i];
        if (v.empty()) continue;
        const int ownLabel = before[i];
        // -1 is the lowest cosine, so a segment that cannot be compared with its own centroid is
        // open to any move that meets the limit.
        float own = -1.0f;
        if (auto it = centroids.find(ownLabel); it != centroids.end())
            own = cosineSimilarity(v, it->second).value_or(-1.0f);
        if (own >= settings.keepSimilarity) continue;

        std::optional<int> candidate;
        float best = 0.0f;
        for (int label : majors) {
            if (label == ownLabel) continue;
            const auto it = centroids.find(label);
            if (it == centroids.end()) continue;
            const auto c = cosineSimilarity(v, it->second);
            if (!c) continue;
            // The strict comparison with best lets the lower label win a tie, as the set is walked
            // in ascending order. The comparison with own matters only when moveSimilarity is set
            // below keepSimilarity; with the defaults, own is already under 0.8 here and the
            // candidate is not.
            if (*c > best && *c >= settings.moveSimilarity && *c - own >= 0.0f) {
                best = *c;
                candidate = label;
            }
        }
        if (candidate) {
            labels[i] = *candidate;
            changed = true;
        }
    }
    return changed;
}

}  // namespace

std::vector<int> groupVoiceNumbers(const Vectors& vectors, const VoiceGroupingSettings& settings)
{
    std::vector<int> labels = greedyPass(vectors, settings);
    // With one label there is nowhere to move to; an empty input also returns here.
    if (std::set<int>(labels.begin(), labels.end()).size() < 2) return labels;
    // A pass that moves nothing would find the same centroids again, so the loop can stop early.
    for (int pass = 0; pass < settings.maxRefinementPasses; ++pass)
        if (!refinementPass(vectors, labels, settings)) break;
    return labels;
}

std::vector<QString> groupVoices(const Vectors& vectors, const VoiceGroupingSettings& settings)
{
    std::vector<QString> texts;
    texts.reserve(vectors.size());
    for (int n : groupVoiceNumbers(vectors, settings)) texts.push_back(kPersonLabelPrefix + QString::number(n));
    return texts;
}

}  // namespace uvo::diarization

/*
 * Maps the local speakers of one window to speakers gathered over earlier calls, one index per
 * local speaker. assign looks for the closest free known speaker and either hands it to absorb,
 * which updates its totals, or founds a new one. The known speakers persist between calls, so
 * results depend on the order in which windows arrive.
 */
#include "platform/diarization/SpeakerClustering.h"

#include "core/model/VoiceSimilarity.h"

#include <algorithm>
#include <numeric>

namespace uvo::diarization {

void SpeakerClustering::absorb(KnownSpeaker& speaker, const LocalSpeaker& local) const
{
    // Speaking time counts even when the checks below keep the vector out of the mean.
    speaker.duration += local.duration;
    if (local.duration < m_config.minEmbeddingUpdateDuration || local.embedding.size() != speaker.embedding.size())
        return;
    // Weights the stored mean by the vectors already in it: with updates 2, a stored 0.5 and a new
    // 0.8 give (0.5 * 2 + 0.8) / 3 = 0.6.
    const float n = static_cast<float>(speaker.updates);
    for (std::size_t k = 0; k < speaker.embedding.size(); ++k)
        speaker.embedding[k] = (speaker.embedding[k] * n + local.embedding[k]) / (n + 1.0f);
    ++speaker.updates;
}

std::vector<int> SpeakerClustering::assign(const std::vector<LocalSpeaker>& locals)
{
    // The longest speakers choose first: their vectors are the most reliable.
    std::vector<std::size_t> order(locals.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return locals[a].duration > locals[b].duration; });

    std::vector<int> ids(locals.size(), -1);
    // Starts afresh on each call, so a known speaker is blocked only for the rest of this window.
    std::vector<bool> taken(m_speakers.size(), false);
    const bool capped = m_config.numSpeakers > 0;
    for (std::size_t i : order) {
        const LocalSpeaker& local = locals[i];
        int best = -1;
        float bestDistance = 0.0f;
        for (std::size_t s = 0; s < m_speakers.size(); ++s) {
            if (taken[s]) continue;
            const auto sim = cosineSimilarity(local.embedding, m_speakers[s].embedding);
            if (!sim) continue;
            const float distance = 1.0f - *sim;
            if (best < 0 || distance < bestDistance) {
                best = static_cast<int>(s);
                bestDistance = distance;
            }
        }
        // At the cap the threshold no longer counts: the closest free speaker is taken however far
        // away it is. If no free speaker could be compared, best is still -1 and a new one is
        // founded.
        const bool full = capped && static_cast<int>(m_speakers.size()) >= m_config.numSpeakers;
        if (best >= 0 && (bestDistance < m_config.clusteringThreshold || full)) {
            absorb(m_speakers[static_cast<std::size_t>(best)], local);
        } else {
            m_speakers.push_back(KnownSpeaker{local.embedding, 1, local.duration});
            // Keeps taken as long as m_speakers, which the search loop indexes in step with it.
            taken.push_back(false);
            best = static_cast<int>(m_speakers.size() - 1);
        }
        taken[static_cast<std::size_t>(best)] = true;
        ids[i] = best;
    }
    return ids;
}

}  // namespace uvo::diarization

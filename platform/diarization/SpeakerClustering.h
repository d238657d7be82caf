#pragma once
// The engine's own speaker clustering across windows.
//
// Windows are visited in time order; each window brings up to three local speakers with a voice
// vector and a speaking time. A local speaker joins the known speaker whose stored vector is closest
// when the cosine distance is below the threshold, otherwise it founds a new speaker. Two local
// speakers of one window never join the same speaker (the segmentation already told them apart).
// A stored vector is the mean of the founding vector and of the vectors of local speakers that
// spoke at least the update duration, so short, noisy stretches do not drag it away.
//
//   SpeakerClustering clustering(config);
//   for (window : windows) auto ids = clustering.assign(window.localSpeakers);   // one id each
//
// Not thread-safe; one instance per diarization call.

#include "platform/diarization/DiarizerConfig.h"

#include <vector>

namespace uvo::diarization {

struct LocalSpeaker {
    std::vector<float> embedding;  // never empty
    double duration = 0.0;         // seconds of speech in the window
};

struct KnownSpeaker {
    std::vector<float> embedding;  // running mean
    int updates = 0;               // vectors averaged into it
    double duration = 0.0;         // total speaking time
};

class SpeakerClustering {
public:
    explicit SpeakerClustering(const DiarizerConfig& config) : m_config(config) {}

    // The known-speaker index of each local speaker, in the given order.
    std::vector<int> assign(const std::vector<LocalSpeaker>& locals);

    const std::vector<KnownSpeaker>& speakers() const { return m_speakers; }

private:
    void absorb(KnownSpeaker& speaker, const LocalSpeaker& local) const;

    DiarizerConfig m_config;
    std::vector<KnownSpeaker> m_speakers;
};

}  // namespace uvo::diarization

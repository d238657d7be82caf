// Renaming speakers in the transcript and keeping the registry of named voices in "person.json".
#include "core/TranscriptionViewModel.h"

#include "core/model/Uuid.h"
#include "core/model/VoiceSimilarity.h"
#include "core/services/ProfileFile.h"

#include <cmath>
#include <unordered_map>

namespace uvo {

namespace {

// The registry's score: the cosine similarity, -1 when undefined.
float registryScore(const std::vector<float>& a, const std::vector<float>& b)
{
    return cosineSimilarity(a, b).value_or(-1.0f);
}

}  // namespace

void TranscriptionViewModel::renameSpeakers(const QHash<QString, QString>& nameEdits)
{
    for (int i = 0; i < static_cast<int>(m_segments.size()); ++i) {
        auto it = nameEdits.constFind(m_segments[i].speakerDisplayName);
        if (it == nameEdits.constEnd() || it->isEmpty()) continue;
        SpeakerSegment row = m_segments[i];
        row.speakerDisplayName = *it;
        setSegment(i, std::move(row));
    }
}

std::vector<float> TranscriptionViewModel::meanEmbedding(const std::vector<std::vector<float>>& vectors)
{
    if (vectors.empty()) return {};
    const std::size_t d = vectors.front().size();
    std::vector<float> sum(d, 0.0f);
    for (const auto& v : vectors) {
        // A vector shorter than the first contributes only the values it has.
        const std::size_t n = std::min(d, v.size());
        for (std::size_t i = 0; i < n; ++i) sum[i] += v[i];
    }
    const float count = static_cast<float>(vectors.size());
    for (float& s : sum) s /= count;
    return sum;
}

void TranscriptionViewModel::registerSpeakers(const QSet<QString>& checkedNames,
                                              const QHash<QString, QString>& nameEdits, float newSpeakerThreshold,
                                              float sameSpeakerThreshold)
{
    // An unreadable file is set aside by ProfileFile::write before the new one replaces it, so the
    // registration starts from an empty registry without losing what the old file held.
    std::vector<SpeakerProfile> working = ProfileFile::read(profilesFilePath()).profiles;

    std::unordered_map<QString, std::vector<std::vector<float>>> groups;
    for (const auto& row : m_segments) {
        if (!checkedNames.contains(row.speakerDisplayName) || row.embedding.empty()) continue;
        groups[row.speakerDisplayName].push_back(row.embedding);
    }

    for (const auto& [name, vectors] : groups) {
        const QString registerName = nameEdits.contains(name) ? nameEdits.value(name) : name;
        const std::vector<float> voice = meanEmbedding(vectors);
        if (voice.empty()) continue;

        int best = -1;
        float bestScore = 0.0f;
        for (int i = 0; i < static_cast<int>(working.size()); ++i) {
            if (working[i].embedding.empty()) continue;
            const float score = registryScore(working[i].embedding, voice);
            if (score > bestScore) {
                bestScore = score;
                best = i;
            }
        }

        bool append = false;
        if (best < 0) {
            append = true;
        } else if (bestScore >= sameSpeakerThreshold) {
            working[best].displayName = registerName;
        } else if (bestScore < newSpeakerThreshold) {
            append = true;
        } else {
            append = working[best].displayName != registerName;
        }
        if (append) working.push_back(SpeakerProfile{newUuidText(), registerName, voice});
    }

    if (ProfileFile::write(profilesFilePath(), working)) setKnownProfiles(std::move(working));
}

void TranscriptionViewModel::renameProfile(const QString& id, const QString& newName)
{
    if (newName.isEmpty()) return;
    for (int i = 0; i < static_cast<int>(m_knownProfiles.size()); ++i) {
        if (m_knownProfiles[i].id != id) continue;
        SpeakerProfile p = m_knownProfiles[i];
        p.displayName = newName;
        setKnownProfile(i, std::move(p));
        break;
    }
    (void)ProfileFile::write(profilesFilePath(), m_knownProfiles);  // a failed write changes nothing on disk
}

}  // namespace uvo

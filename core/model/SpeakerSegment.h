#pragma once
// One row of the transcript. A plain value, copied freely; identified by `id`, compared and
// hashed over all eight fields (times by numeric value, the voice vector by length then elements).
//
//   SpeakerSegment row = SpeakerSegment::make("Person 1", "Person 1", 0.0, 2.5, "こんにちは。", "こんにちは。", {});
//   std::unordered_set<SpeakerSegment> rows{row};

#include "core/model/Hashing.h"

#include <QString>
#include <QUuid>

#include <vector>

namespace uvo {

struct SpeakerSegment {
    QUuid id;  // fixed at creation
    QString speakerID;
    QString speakerDisplayName;
    double startTime = 0.0;
    double endTime = 0.0;
    QString text;     // after the custom dictionary; shown and exported
    QString rawText;  // before the custom dictionary
    std::vector<float> embedding;

    static SpeakerSegment make(QString speakerID, QString speakerDisplayName, double startTime, double endTime,
                               QString text, QString rawText, std::vector<float> embedding)
    {
        return SpeakerSegment{QUuid::createUuid(), std::move(speakerID), std::move(speakerDisplayName), startTime,
                              endTime, std::move(text), std::move(rawText), std::move(embedding)};
    }

    friend bool operator==(const SpeakerSegment&, const SpeakerSegment&) = default;
};

}  // namespace uvo

template <>
struct std::hash<uvo::SpeakerSegment> {
    std::size_t operator()(const uvo::SpeakerSegment& s) const noexcept
    {
        using namespace uvo::hashing;
        std::size_t seed = qHash(s.id);
        combine(seed, ofString(s.speakerID));
        combine(seed, ofString(s.speakerDisplayName));
        combine(seed, ofDouble(s.startTime));
        combine(seed, ofDouble(s.endTime));
        combine(seed, ofString(s.text));
        combine(seed, ofString(s.rawText));
        combine(seed, ofEmbedding(s.embedding));
        return seed;
    }
};

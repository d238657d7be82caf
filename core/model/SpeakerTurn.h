#pragma once
// One speech turn of a chunk as a diarization service returns it: the label it assigned within
// this call, the turn's voice vector (empty when none could be computed) and its time range from
// the start of the chunk file.

#include "core/model/MediaTime.h"

#include <QString>

#include <vector>

namespace uvo {

struct SpeakerTurn {
    QString speakerID;
    std::vector<float> embedding;
    MediaTimeRange timeRange;
};

}  // namespace uvo

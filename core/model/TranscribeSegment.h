#pragma once
// One line returned by a speech service: text and times in seconds from the start of the audio
// file that was handed to the service (not of the requested range).

#include <QString>

namespace uvo {

struct TranscribeSegment {
    QString text;
    double startTime = 0.0;
    double endTime = 0.0;
};

}  // namespace uvo

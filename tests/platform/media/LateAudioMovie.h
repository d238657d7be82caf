#pragma once
// A movie whose sound starts after its picture, written with FFmpeg's libraries the way a camera or
// an editor writes one: the video runs from 0, the audio stream's first timestamp lies later (an MP4
// gets an edit list, an MPEG program stream simply has its first audio packet later).
//
//   LateAudioMovie m{"mp4", /*seconds=*/6.0, /*audioStart=*/2.0, /*toneAt=*/3.0};
//   QString path = writeLateAudioMovie("late.mp4", m);   // empty when writing failed
//
// The audio is silence with a 1 kHz tone from `toneAt` (seconds from the start of the file) for
// `toneLength` seconds, so where the tone lands in a cut shows where the cut's times came from.

#include <QString>

namespace uvo::fixtures {

struct LateAudioMovie {
    const char* format;   // "mp4" (MPEG-4 video + AAC) or "mpeg" (MPEG-1 video + MP2, a program stream)
    double seconds;       // length of the picture and end of the sound
    double audioStart;    // where the sound starts
    double toneAt;        // where the tone starts
    double toneLength = 0.5;
    double pictureSeconds = -1.0;  // where the picture ends; below 0: at `seconds`
};

QString writeLateAudioMovie(const QString& name, const LateAudioMovie& movie);

}  // namespace uvo::fixtures

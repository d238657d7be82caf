#pragma once
// Small media files made for a test with the `ffmpeg` tool, in the test process's private folder.
//
//   QString wav = fixtures::generate("tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:duration=5"});
//   std::vector<float> x = ...;  double p = fixtures::tonePower(x, 16000, 440.0);

#include <QString>
#include <QStringList>

#include <vector>

namespace uvo::fixtures {

// Runs `ffmpeg -y -hide_banner -loglevel error <args> <folder>/<name>`; returns the path, or an empty
// string (with the tool's message printed) when it failed.
QString generate(const QString& name, const QStringList& args);

// The folder the fixtures go into (created on first use).
QString folder();

// A file with these bytes.
QString writeBytes(const QString& name, const QByteArray& bytes);

// A 32-bit float WAV (WAVE_FORMAT_IEEE_FLOAT) holding exactly these samples, channels interleaved.
QString writeFloatWav(const QString& name, const std::vector<float>& interleaved, int rate, int channels = 1);

// Power of one frequency in a signal (Goertzel), normalised so that a full-scale sine gives 0.25.
double tonePower(const std::vector<float>& x, int rate, double frequency, size_t from = 0, size_t count = 0);

// Index of the first sample whose magnitude exceeds `threshold`, or -1.
long firstAbove(const std::vector<float>& x, float threshold);

// Root mean square of a signal.
double rms(const std::vector<float>& x);

}  // namespace uvo::fixtures

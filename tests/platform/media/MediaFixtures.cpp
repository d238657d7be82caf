/*
 * Makes test media in one folder under the test root, either by running the ffmpeg tool or by
 * writing bytes directly, and measures decoded samples. The functions that make files return the
 * path, or an empty string when the tool fails or the file cannot be opened. Reusing a name
 * replaces the earlier file.
 */
#include "tests/platform/media/MediaFixtures.h"

#include "tests/support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <cmath>
#include <cstdio>

namespace uvo::fixtures {

QString folder()
{
    const QString f = QDir(test::root()).filePath(QStringLiteral("media-fixtures"));
    QDir().mkpath(f);
    return f;
}

QString generate(const QString& name, const QStringList& args)
{
    const QString out = QDir(folder()).filePath(name);
    QStringList argv{QStringLiteral("-y"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                     QStringLiteral("error")};
    argv += args;
    argv << out;
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), argv);
    // Covers a tool that never started, ran for more than 120 s, crashed or returned an error.
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "ffmpeg failed for %s: %s\n", qPrintable(name), p.readAllStandardError().constData());
        return {};
    }
    return out;
}

QString writeBytes(const QString& name, const QByteArray& bytes)
{
    const QString out = QDir(folder()).filePath(name);
    QFile f(out);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
    f.write(bytes);
    return out;
}

double tonePower(const std::vector<float>& x, int rate, double frequency, size_t from, size_t count)
{
    // A count of 0 or one reaching past the end means "up to the end": for 100 samples, from 80
    // with count 50 leaves 20. A start beyond the end leaves none, and the power is 0.
    if (count == 0 || from + count > x.size()) count = x.size() > from ? x.size() - from : 0;
    if (count == 0) return 0.0;
    const double w = 2.0 * M_PI * frequency / rate;
    const double c = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = from; i < from + count; ++i) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    // A sine of amplitude A yields about (A * count / 2)², so dividing by count² leaves A² / 4
    // whatever the length: 0.04 for an amplitude of 0.4.
    return power / (static_cast<double>(count) * count);
}

long firstAbove(const std::vector<float>& x, float threshold)
{
    for (size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > threshold) return static_cast<long>(i);
    return -1;
}

double rms(const std::vector<float>& x)
{
    if (x.empty()) return 0.0;
    double sum = 0.0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / x.size());
}

QString writeFloatWav(const QString& name, const std::vector<float>& interleaved, int rate, int channels)
{
    // A WAVE_FORMAT_IEEE_FLOAT file as audio editors write it: every bit pattern of a float is kept.
    QByteArray bytes;
    const auto le32 = [&bytes](quint32 v) { for (int i = 0; i < 4; ++i) bytes.append(char((v >> (8 * i)) & 0xff)); };
    const auto le16 = [&bytes](quint16 v) { bytes.append(char(v & 0xff)); bytes.append(char(v >> 8)); };
    const quint32 data = static_cast<quint32>(interleaved.size() * sizeof(float));
    constexpr quint16 kIeeeFloat = 3;
    bytes += "RIFF";
    // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for
    // the data chunk's header make 36.
    le32(36 + data);
    bytes += "WAVEfmt ";
    le32(16);
    le16(kIeeeFloat);
    le16(static_cast<quint16>(channels));
    le32(static_cast<quint32>(rate));
    // Bytes per second: 16000 Hz mono gives 64000.
    le32(static_cast<quint32>(rate * channels * sizeof(float)));
    le16(static_cast<quint16>(channels * sizeof(float)));
    le16(32);
    bytes += "data";
    le32(data);
    bytes.append(reinterpret_cast<const char*>(interleaved.data()), data);
    return writeBytes(name, bytes);
}

}  // namespace uvo::fixtures

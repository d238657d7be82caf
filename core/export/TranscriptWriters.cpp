// The three export forms of the transcript: SRT, plain text and CSV.
#include "core/TranscriptionViewModel.h"

#include <QStringList>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace uvo {

namespace {

// Shortest decimal that reads back as the same double, always with a fractional part and never in
// exponent form ("100000.0", "0.0005"), which spreadsheets would read as text or round.
QString shortestDecimal(double v)
{
    // The longest fixed form of a double (the smallest subnormal) has about 330 characters.
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return QString::number(v, 'g', 17);
    std::string s(buf, end);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // "n": nan/inf stay as they are
    return QString::fromStdString(s);
}

QString quoted(const QString& field)
{
    QString inner = field;
    inner.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + inner + QLatin1Char('"');
}

QString speakerLine(const SpeakerSegment& row) { return row.speakerDisplayName + QStringLiteral(": ") + row.text; }

}  // namespace

QString TranscriptionViewModel::srtTimestamp(double seconds)
{
    const long long ms = std::llround(seconds * 1000.0);  // halves away from zero
    const long long hours = ms / 3600000;
    const long long minutes = (ms - hours * 3600000) / 60000;
    const long long secs = (ms % 60000) / 1000;
    const long long millis = ms % 1000;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", hours, minutes, secs, millis);
    return QString::fromLatin1(buf);
}

QString TranscriptionViewModel::makeSRT() const
{
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(m_segments.size()) * 4);
    int number = 1;
    for (const auto& row : m_segments) {
        lines << QString::number(number++);
        lines << srtTimestamp(row.startTime) + QStringLiteral(" --> ") + srtTimestamp(row.endTime);
        lines << speakerLine(row);
        lines << QString();
    }
    return lines.join(QLatin1Char('\n'));
}

QString TranscriptionViewModel::makePlainText() const
{
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(m_segments.size()));
    for (const auto& row : m_segments) lines << speakerLine(row);
    return lines.join(QLatin1Char('\n'));
}

QString TranscriptionViewModel::makeCSV() const
{
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(m_segments.size()) + 1);
    lines << QStringLiteral("index,start,end,speaker,text");
    int number = 1;
    for (const auto& row : m_segments) {
        lines << QString::number(number++) + QLatin1Char(',') + shortestDecimal(row.startTime) + QLatin1Char(',') +
                     shortestDecimal(row.endTime) + QLatin1Char(',') + quoted(row.speakerDisplayName) +
                     QLatin1Char(',') + quoted(row.text);
    }
    return lines.join(QLatin1Char('\n'));
}

}  // namespace uvo

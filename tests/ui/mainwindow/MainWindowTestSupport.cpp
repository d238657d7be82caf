/*
 * Prepares the window, transcript rows and files that the main-window tests work on. The fixture
 * resets the user folders and creates the model placeholders before it builds the window.
 * writeWav() assembles a whole file in memory and passes it to writeFile(), which creates the
 * parent folders first, while freshFolder() deletes an old folder before making it again.
 */
#include "tests/ui/mainwindow/MainWindowTestSupport.h"

#include "tests/support/FakeEngineFactory.h"
#include "tests/support/TestEnvironment.h"
#include "core/Folders.h"

#include <QDataStream>
#include <QDir>
#include <QFile>

#include <cmath>

namespace uvo::test {

WindowFixture::WindowFixture()
{
    resetUserFolders();
    createModelPlaceholders();
    window = std::make_unique<ContentView>(ContentView::Options{nullptr, dialogs, player});
}

WindowFixture::~WindowFixture() = default;

SpeakerSegment row(const QString& speakerID, double start, double end, const QString& text,
                   std::vector<float> embedding)
{
    return SpeakerSegment::make(speakerID, speakerID, start, end, text, text, std::move(embedding));
}

QString writeWav(const QString& path, double seconds, int sampleRate)
{
    const auto frames = static_cast<quint32>(seconds * sampleRate);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // WAV numbers are little-endian, while QDataStream writes big-endian unless told otherwise.
    out.setByteOrder(QDataStream::LittleEndian);
    auto tag = [&](const char* t) { out.writeRawData(t, 4); };
    tag("RIFF");
    // One second at 16000 Hz gives 32000 data bytes, so 32036 is written: the file size without
    // its first 8 bytes.
    out << quint32(36 + frames * 2);
    tag("WAVE");
    tag("fmt ");
    out << quint32(16) << quint16(1) << quint16(1) << quint32(sampleRate) << quint32(sampleRate * 2) << quint16(2)
        << quint16(16);
    tag("data");
    out << quint32(frames * 2);
    for (quint32 i = 0; i < frames; ++i)
        out << qint16(std::lround(3000.0 * std::sin(2.0 * M_PI * 440.0 * i / sampleRate)));
    return writeFile(path, bytes);
}

QString writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(content);
    return path;
}

QString freshFolder(const QString& name)
{
    const QString path = QDir(root()).filePath(name);
    QDir(path).removeRecursively();
    QDir().mkpath(path);
    return path;
}

QString tempAudioFolder() { return QDir(uvo::temporaryFolder()).filePath(QStringLiteral("QovantaTemp")); }

}  // namespace uvo::test

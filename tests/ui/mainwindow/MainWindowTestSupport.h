#pragma once
// Helpers of the main-window tests: scripted file dialogs, a player that records its requests,
// transcript rows and small generated media files.

#include "core/model/SpeakerSegment.h"
#include "ui/mainwindow/ContentView.h"
#include "ui/mainwindow/FileDialogs.h"
#include "ui/mainwindow/SegmentPlayer.h"

#include <QString>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace uvo::test {

class ScriptedFileDialogs final : public FileDialogs {
public:
    struct SaveRequest {
        QString proposedName;
        QStringList mimeTypes;
        QString suffix;
    };

    std::optional<QList<QUrl>> openAnswer;  // what the next open dialog answers
    std::optional<QUrl> saveAnswer;          // what the next save dialog answers
    int openCount = 0;
    std::vector<SaveRequest> saveRequests;

    std::optional<QList<QUrl>> chooseMediaFiles(QWidget*) override
    {
        ++openCount;
        return openAnswer;
    }
    std::optional<QUrl> chooseSaveDestination(QWidget*, const QString& name, const QStringList& types,
                                              const QString& suffix) override
    {
        saveRequests.push_back({name, types, suffix});
        return saveAnswer;
    }
};

class RecordingPlayer final : public SegmentPlayer {
public:
    struct Request {
        double start;
        double end;
        QUrl url;
    };
    std::vector<Request> requests;
    void playSegment(double start, double end, const QUrl& url) override { requests.push_back({start, end, url}); }
};

// A main window in a clean private home, with scripted dialogs and a recording player.
struct WindowFixture {
    std::shared_ptr<ScriptedFileDialogs> dialogs = std::make_shared<ScriptedFileDialogs>();
    std::shared_ptr<RecordingPlayer> player = std::make_shared<RecordingPlayer>();
    std::unique_ptr<ContentView> window;

    WindowFixture();
    ~WindowFixture();

    // The window's child of that object name (a failed expectation when there is none).
    template <class T>
    T* find(const char* name) const
    {
        T* widget = window->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
};

SpeakerSegment row(const QString& speakerID, double start, double end, const QString& text,
                   std::vector<float> embedding = {});

// A mono 16-bit PCM WAV file with a quiet tone; returns its path.
QString writeWav(const QString& path, double seconds, int sampleRate = 16000);
// A file with the given content; returns its path.
QString writeFile(const QString& path, const QByteArray& content);
// A fresh folder inside the test's private root.
QString freshFolder(const QString& name);

QString tempAudioFolder();

}  // namespace uvo::test

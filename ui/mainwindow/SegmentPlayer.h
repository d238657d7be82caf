#pragma once
// Plays one time range of an audio file: the "音声を再生" action of the transcript table.
//
//   MediaSegmentPlayer player;
//   player.playSegment(12.5, 15.0, QUrl::fromLocalFile(copy));   // seeks, plays, pauses at 15.0 s
//
// A new request stops the one before it at once. A file that cannot be opened plays nothing and is
// not reported. GUI thread only.

#include <QObject>
#include <QPointer>
#include <QMediaPlayer>
#include <QTimer>
#include <QUrl>



namespace uvo {

class SegmentPlayer {
public:
    virtual ~SegmentPlayer() = default;
    virtual void playSegment(double startSeconds, double endSeconds, const QUrl& url) = 0;
};

// QMediaPlayer + QAudioOutput.
class MediaSegmentPlayer final : public QObject, public SegmentPlayer {
    Q_OBJECT
public:
    explicit MediaSegmentPlayer(QObject* parent = nullptr);
    ~MediaSegmentPlayer() override;

    void playSegment(double startSeconds, double endSeconds, const QUrl& url) override;

    // The player of the current or last playback (for observers and tests).
    QMediaPlayer* player() const { return m_player; }

signals:
    // The current playback reached its end time and was paused there.
    void reachedEnd();

private:
    void stop();
    void startWhenLoaded();
    void checkBoundary();

    QPointer<QMediaPlayer> m_player;
    qint64 m_startMs = 0;
    qint64 m_endMs = 0;
    bool m_started = false;
    bool m_watchingEnd = false;
    // Position reports come only every so often; a short poll stops playback close to the row's end.
    QTimer m_boundaryPoll;
};

}  // namespace uvo

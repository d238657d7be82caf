/*
 * Plays a time range by loading the source into a fresh QMediaPlayer, seeking once it is loaded
 * and pausing when the position reaches the end. Status changes drive startWhenLoaded(), position
 * reports and a timer drive checkBoundary(), and two flags make each act once per playback.
 */
#include "ui/mainwindow/SegmentPlayer.h"

#include <QAudioOutput>
#include <QMediaPlayer>

#include <cmath>

namespace uvo {

namespace {
constexpr int kBoundaryPollMs = 20;
}

MediaSegmentPlayer::MediaSegmentPlayer(QObject* parent) : QObject(parent)
{
    m_boundaryPoll.setInterval(kBoundaryPollMs);
    connect(&m_boundaryPoll, &QTimer::timeout, this, &MediaSegmentPlayer::checkBoundary);
}

MediaSegmentPlayer::~MediaSegmentPlayer() { stop(); }

void MediaSegmentPlayer::stop()
{
    m_boundaryPoll.stop();
    m_watchingEnd = false;
    if (m_player) {
        // Disconnected first, so that pausing cannot call back into this object. Deletion is
        // deferred because stop() may run inside a signal of this same player, as when a
        // reachedEnd() handler starts another segment.
        m_player->disconnect(this);
        m_player->pause();
        m_player->deleteLater();
    }
    m_player = nullptr;
}

void MediaSegmentPlayer::playSegment(double startSeconds, double endSeconds, const QUrl& url)
{
    stop();
    m_startMs = std::llround(startSeconds * 1000.0);
    m_endMs = std::llround(endSeconds * 1000.0);
    m_started = false;

    auto* player = new QMediaPlayer(this);
    player->setAudioOutput(new QAudioOutput(player));
    m_player = player;
    connect(player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus) { startWhenLoaded(); });
    connect(player, &QMediaPlayer::positionChanged, this, &MediaSegmentPlayer::checkBoundary);
    player->setSource(url);
    // Covers a source that is already loaded when setSource() returns; m_started prevents a second
    // start.
    startWhenLoaded();
}

void MediaSegmentPlayer::startWhenLoaded()
{
    if (!m_player || m_started) return;
    const auto status = m_player->mediaStatus();
    if (status != QMediaPlayer::LoadedMedia && status != QMediaPlayer::BufferedMedia) return;
    m_started = true;
    m_player->setPosition(m_startMs);
    m_player->play();
    m_watchingEnd = true;
    m_boundaryPoll.start();
}

void MediaSegmentPlayer::checkBoundary()
{
    if (!m_player || !m_watchingEnd) return;
    if (m_player->position() < m_endMs && m_player->mediaStatus() != QMediaPlayer::EndOfMedia) return;
    // Cleared before pausing and emitting, since either may lead back here and report the end
    // twice.
    m_watchingEnd = false;
    m_boundaryPoll.stop();
    m_player->pause();
    emit reachedEnd();
}

}  // namespace uvo

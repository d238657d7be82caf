// The file-reading half of a diarization call (the decoder lives in the media layer).
#include "platform/diarization/OnDeviceDiarizationService.h"

#include "platform/media/Media.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

namespace uvo::diarization {

QCoro::Task<Result<std::vector<SpeakerTurn>>> OnDeviceDiarizationService::diarize(QUrl audioURL)
{
    // The worker holds the service, so dropping the last reference meanwhile does not pull the
    // models from under it.
    auto self = shared_from_this();
    const QString path = audioURL.isLocalFile() ? audioURL.toLocalFile() : audioURL.toString();
    // A named future: GCC 12 destroys temporaries of a co_await expression twice.
    auto working = QtConcurrent::run([self, path]() -> Result<std::vector<SpeakerTurn>> {
        auto samples = media::decodeMono16k(path);
        if (!samples) return samples.error();
        return self->diarizeSamples(*samples);
    });
    Result<std::vector<SpeakerTurn>> turns = co_await working;
    co_return turns;
}

}  // namespace uvo::diarization

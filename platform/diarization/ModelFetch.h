#pragma once
// Fetching the two diarization models from their public repositories.
//
//   ModelFetcher fetcher(baseUrl, modelFolder);        // baseUrl: normally kModelRepositoryBase
//   auto fetching = fetcher.fetch(segmentationRemoteModel(), checkModel, progress);
//   auto done = co_await std::move(fetching);
//
// Each model is written to a hidden temporary file in the model folder, checked (complete, then the
// caller's check, e.g. that it loads with the expected inputs and outputs), and only then moved into
// a fresh entry folder that is renamed into place in one step: an interrupted or corrupt download
// never leaves anything that looks like a model, nor harms a model that was there. Plain HTTP is accepted only from the loopback
// host (tests); everything else must be HTTPS.
//
// Lives on the thread that creates it (normally the GUI thread); awaiting `fetch` keeps that thread
// free while the transfer runs.

#include "base/Error.h"
#include "core/services/EngineFactory.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <functional>

namespace uvo::diarization {

inline const QUrl kModelRepositoryBase{QStringLiteral("https://huggingface.co/")};

// The model file inside each entry folder.
inline const QString kModelFileName = QStringLiteral("model.onnx");

struct RemoteModel {
    QString entry;       // folder name in the model folder
    QString remotePath;  // path below the repository base URL
};

const RemoteModel& segmentationRemoteModel();
const RemoteModel& embeddingRemoteModel();

class ModelFetcher {
public:
    // Runs on a worker thread.
    using Check = std::function<Result<void>(const QString& downloadedFile)>;

    ModelFetcher(QUrl baseUrl, QString modelFolder);

    // What to do with an entry that is already there.
    enum class Existing { Refuse, Replace };

    // Downloads `model` into <modelFolder>/<entry>/model.onnx. An existing entry is an error, or with
    // `Existing::Replace` is replaced once the new file is complete and has passed the check: until
    // then, and whenever the download fails, the old entry stays as it was.
    QCoro::Task<Result<void>> fetch(RemoteModel model, Check check, DownloadProgress progress,
                                    Existing existing = Existing::Refuse) const;

    QUrl urlOf(const RemoteModel& model) const;

private:
    QUrl m_baseUrl;
    QString m_folder;
};

}  // namespace uvo::diarization

#pragma once
// Fetching a model file over HTTPS into its folder.
//
//   QNetworkAccessManager network;
//   auto r = co_await fetchModel(network, defaultSpeechModel(), folder, progress);
//
// The file is received into a staging folder next to `folder`, its size and SHA-256 are checked, and
// only then is the staging folder renamed to `folder`: an interrupted or corrupt download never
// leaves anything at `folder` that looks like a model. Runs on the calling (GUI) thread's event loop.

#include "base/Error.h"
#include "core/services/EngineFactory.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;

namespace uvo::speech {

struct ModelSource {
    QUrl url;
    QString fileName;     // the name inside the model folder
    qint64 size = 0;      // bytes
    QByteArray sha256;    // lowercase hex
};

// The public repository of ggml Whisper models.
inline const QUrl kDefaultModelRepository = QUrl(QStringLiteral("https://huggingface.co/ggerganov/whisper.cpp/resolve/main/"));
inline const QString kSpeechModelFileName = QStringLiteral("ggml-large-v3-turbo-q5_0.bin");

// large-v3-turbo q5_0 from `repository` (the default repository unless tests serve their own).
ModelSource defaultSpeechModel(const QUrl& repository = kDefaultModelRepository);

// Downloads `source` to `folder`/`source.fileName`; returns the file's path.
QCoro::Task<Result<QString>> fetchModel(QNetworkAccessManager& network, ModelSource source, QString folder,
                                        DownloadProgress progress);

}  // namespace uvo::speech

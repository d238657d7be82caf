/*
 * Downloads a model into a staging folder and swaps it into place once it has passed its checks.
 * While the coroutine waits for the reply, the readyRead handler writes and hashes the chunks;
 * after the wait, leftover bytes go through the same steps. The checks then run from the cheapest
 * to the hash, and a failure among them removes the staging folder before the installed model has
 * been touched.
 */
#include "platform/speech/ModelFetch.h"

#include "platform/speech/SpeechErrors.h"

#include <QCoroNetworkReply>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

namespace uvo::speech {

namespace {

// Serves as the upper limit during the transfer, as the exact size afterwards, and as the progress
// total when the server gives none.
constexpr qint64 kLargeV3TurboQ5Size = 574041195;
constexpr int kStallTimeoutMs = 60000;
const QByteArray kLargeV3TurboQ5Sha256 = QByteArrayLiteral("394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2");

Error downloadError(const QString& detail)
{
    return speechError(kErrorDownload, QStringLiteral("音声認識モデルをダウンロードできませんでした: %1").arg(detail));
}

Error checkError(const QString& detail)
{
    return speechError(kErrorDownloadCheck, QStringLiteral("ダウンロードした音声認識モデルが正しくありません（%1）。").arg(detail));
}

}  // namespace

ModelSource defaultSpeechModel(const QUrl& repository)
{
    // URL resolution replaces whatever follows the last slash, so `repository` must end in a slash
    // to keep its last path segment.
    return ModelSource{repository.resolved(QUrl(kSpeechModelFileName)), kSpeechModelFileName, kLargeV3TurboQ5Size,
                       kLargeV3TurboQ5Sha256};
}

QCoro::Task<Result<QString>> fetchModel(QNetworkAccessManager& network, ModelSource source, QString folder,
                                        DownloadProgress progress)
{
    // cleanPath drops a trailing slash; with it, the ".download" suffix would name a folder inside
    // the target instead of beside it.
    const QString target = QDir::cleanPath(folder);
    const QString staging = target + QStringLiteral(".download");
    // Clears what an interrupted earlier run may have left.
    QDir(staging).removeRecursively();
    if (!QDir().mkpath(staging)) co_return downloadError(QStringLiteral("フォルダーを作れません: %1").arg(staging));
    auto cleanup = [staging] { QDir(staging).removeRecursively(); };

    const QString stagedFile = QDir(staging).filePath(source.fileName);
    auto file = std::make_shared<QFile>(stagedFile);
    if (!file->open(QIODevice::WriteOnly)) {
        cleanup();
        co_return downloadError(file->errorString());
    }
    // The handlers capture by copy, so the state they change sits behind shared pointers; a plain
    // counter would stay at zero for the coroutine.
    auto hash = std::make_shared<QCryptographicHash>(QCryptographicHash::Sha256);
    auto received = std::make_shared<qint64>(0);
    auto writeFailed = std::make_shared<bool>(false);

    QNetworkRequest request(source.url);
    // Redirects are followed, except from HTTPS down to HTTP.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // A stalled connection ends the download instead of leaving the build waiting forever.
    request.setTransferTimeout(kStallTimeoutMs);
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    QNetworkReply* r = reply.get();
    QObject::connect(r, &QNetworkReply::readyRead, r, [=] {
        const QByteArray chunk = r->readAll();
        *received += chunk.size();
        // A server sending more than the model's size is not sending the model.
        if (*received > source.size || file->write(chunk) != chunk.size()) {
            *writeFailed = true;
            r->abort();
            return;
        }
        hash->addData(chunk);
    });
    // Qt reports a total of -1 when the length is unknown.
    QObject::connect(r, &QNetworkReply::downloadProgress, r, [=](qint64 got, qint64 total) {
        if (progress) progress(got, total > 0 ? total : source.size);
    });
    co_await qCoro(r).waitForFinished();
    // Picks up bytes that were still buffered when the reply finished.
    if (const QByteArray rest = r->readAll(); !rest.isEmpty() && !*writeFailed) {
        *received += rest.size();
        if (*received > source.size || file->write(rest) != rest.size()) {
            *writeFailed = true;
        } else {
            hash->addData(rest);
        }
    }
    // Closing flushes the file, which the size check on disk below depends on.
    file->close();
    const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Tested before r->error(), because abort() also sets a network error and would hide this
    // message.
    if (*writeFailed) {
        cleanup();
        co_return checkError(QStringLiteral("大きさが違います"));
    }
    if (r->error() != QNetworkReply::NoError) {
        cleanup();
        co_return downloadError(r->errorString());
    }
    if (status != 200) {
        cleanup();
        co_return downloadError(QStringLiteral("HTTP %1").arg(status));
    }
    // The counter covers what arrived, the file size what reached the disk.
    if (*received != source.size || QFileInfo(stagedFile).size() != source.size) {
        cleanup();
        co_return checkError(QStringLiteral("大きさが違います"));
    }
    if (hash->result().toHex() != source.sha256.toLower()) {
        cleanup();
        co_return checkError(QStringLiteral("SHA-256 が違います"));
    }
    QDir().mkpath(QFileInfo(target).absolutePath());
    // An installed model steps aside only now that its replacement is complete and verified, and
    // comes back when the new one cannot take its place.
    const QString aside = target + QStringLiteral(".previous");
    // A leftover folder of this name would make the rename below fail.
    QDir(aside).removeRecursively();
    const bool replacing = QFileInfo::exists(target);
    if (replacing && !QDir().rename(target, aside)) {
        cleanup();
        co_return downloadError(QStringLiteral("%1 を置き換えられません").arg(target));
    }
    // QDir::rename does not replace an existing folder, so the old model had to move first; if
    // this step fails, it is moved back.
    if (!QDir().rename(staging, target)) {
        if (replacing) QDir().rename(aside, target);
        cleanup();
        co_return downloadError(QStringLiteral("%1 に移せません").arg(target));
    }
    if (replacing) QDir(aside).removeRecursively();
    co_return QDir(target).filePath(source.fileName);
}

}  // namespace uvo::speech

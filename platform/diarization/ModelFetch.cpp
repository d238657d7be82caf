/*
 * Downloads one model over the network and puts it in the model folder as an entry folder holding
 * a single file. The work moves through hidden names in that same folder: a part file takes the
 * bytes, a staging folder takes the verified part file, and the staging folder is renamed to the
 * entry. A failure returns an Error from the point where it happens, and the temporary objects
 * remove their own files on the way out. Two fetches of the same entry in one folder must not
 * overlap, because each starts by deleting hidden files of that entry.
 */
#include "platform/diarization/ModelFetch.h"

#include "core/pipeline/ModelLocations.h"

#include <QCoroFuture>
#include <QCoroNetworkReply>
#include <QtConcurrent/QtConcurrentRun>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <memory>

namespace uvo::diarization {

namespace {

const QString kDomain = QStringLiteral("diarization");
constexpr int kStallTimeoutMs = 60000;
// The two models are a few tens of megabytes; a server sending more is not sending a model.
constexpr qint64 kLargestModelBytes = qint64(256) << 20;

// The values count up from 101, so kPlaceFailed is 106. A new code belongs at the end, since one
// inserted earlier would renumber those after it.
enum FetchError { kInsecureUrl = 101, kFolderFailed, kTransferFailed, kIncomplete, kWriteFailed, kPlaceFailed };

Error fetchError(int code, const QString& detail)
{
    return Error::make(kDomain, code, QStringLiteral("Model download failed: ") + detail);
}

bool isLoopback(const QUrl& url)
{
    const QString host = url.host();
    if (host == QStringLiteral("localhost")) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// What an interrupted earlier fetch of `entry` may have left: hidden, so never taken for a model,
// but worth removing (a model download is tens of megabytes).
void removeLeftovers(const QDir& folder, const QString& entry)
{
    // The pattern has to match the names fetch makes: the part file, the staging folder and the
    // folder an old entry was moved to all begin with a dot, the entry name and a hyphen. Change
    // those names and this pattern together.
    const QString pattern = QStringLiteral(".") + entry + QStringLiteral("-*");
    for (const QFileInfo& info : folder.entryInfoList({pattern}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (info.isDir())
            QDir(info.filePath()).removeRecursively();
        else
            QFile::remove(info.filePath());
    }
}

}  // namespace

const RemoteModel& segmentationRemoteModel()
{
    static const RemoteModel m{models::kSegmentationEntry,
                               QStringLiteral("onnx-community/pyannote-segmentation-3.0/resolve/main/onnx/model.onnx")};
    return m;
}

const RemoteModel& embeddingRemoteModel()
{
    static const RemoteModel m{
        models::kEmbeddingEntry,
        QStringLiteral("Wespeaker/wespeaker-voxceleb-resnet34-LM/resolve/main/voxceleb_resnet34_LM.onnx")};
    return m;
}

ModelFetcher::ModelFetcher(QUrl baseUrl, QString modelFolder) : m_baseUrl(std::move(baseUrl)), m_folder(std::move(modelFolder))
{
}

QUrl ModelFetcher::urlOf(const RemoteModel& model) const
{
    QUrl base = m_baseUrl;
    // Resolving a relative path replaces whatever follows the last slash of the base. With a base
    // path of /mirror, the path a/b would give /a/b; with the slash added it gives /mirror/a/b.
    if (!base.path().endsWith(QLatin1Char('/'))) base.setPath(base.path() + QLatin1Char('/'));
    return base.resolved(QUrl(model.remotePath));
}

// The parameters are taken by value because the coroutine uses them after it has been suspended,
// when the caller's own objects may be gone. The fetcher itself is not copied and must outlive the
// task, as m_folder is still read after the waits.
QCoro::Task<Result<void>> ModelFetcher::fetch(RemoteModel model, Check check, DownloadProgress progress,
                                             Existing existing) const
{
    const QUrl url = urlOf(model);
    if (url.scheme() != QStringLiteral("https") && !(url.scheme() == QStringLiteral("http") && isLoopback(url)))
        co_return fetchError(kInsecureUrl, QStringLiteral("not a secure address: ") + url.toString());

    if (!QDir().mkpath(m_folder))
        co_return fetchError(kFolderFailed, QStringLiteral("cannot create the folder ") + m_folder);
    const QDir folder(m_folder);
    const QString target = folder.filePath(model.entry);
    removeLeftovers(folder, model.entry);

    // Created inside the model folder so that the later renames stay on one file system, where no
    // data has to be copied.
    QTemporaryFile part(folder.filePath(QStringLiteral(".") + model.entry + QStringLiteral("-XXXXXX.part")));
    if (!part.open()) co_return fetchError(kWriteFailed, part.errorString());

    QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // A stalled server must end in an error, not in a creation that never returns.
    request.setTransferTimeout(kStallTimeoutMs);
    // The bytes on the wire are the file: its declared length can then be checked.
    request.setRawHeader("Accept-Encoding", "identity");
    std::unique_ptr<QNetworkReply> reply(network.get(request));

    bool writeFailed = false;
    bool tooLarge = false;
    qint64 written = 0;
    // Writes the bytes as they arrive, so the model is not gathered in memory. The flags are set
    // before abort because aborting can emit further signals at once, and a later call must then
    // drop its data.
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&] {
        const QByteArray chunk = reply->readAll();
        if (writeFailed || tooLarge) return;
        if (written + chunk.size() > kLargestModelBytes) {
            tooLarge = true;
            reply->abort();
            return;
        }
        if (part.write(chunk) != chunk.size()) {
            writeFailed = true;
            reply->abort();
            return;
        }
        written += chunk.size();
    });
    if (progress)
        QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(),
                         [progress](qint64 received, qint64 total) { progress(received, total); });

    if (!reply->isFinished()) {
        auto finishing = qCoro(reply.get()).waitForFinished();
        co_await std::move(finishing);
    }
    // Whatever arrived with the final notification.
    if (const QByteArray rest = reply->readAll(); !rest.isEmpty() && !writeFailed && !tooLarge) {
        if (written + rest.size() > kLargestModelBytes)
            tooLarge = true;
        else if (part.write(rest) != rest.size())
            writeFailed = true;
        written += rest.size();
    }

    // These two flags are tested before the reply's own error: abort leaves the reply with a
    // cancelled error, which would otherwise hide the real cause behind a transfer failure.
    if (tooLarge) co_return fetchError(kIncomplete, url.toString() + QStringLiteral(": far larger than any model"));
    if (writeFailed) co_return fetchError(kWriteFailed, part.errorString());
    if (reply->error() != QNetworkReply::NoError)
        co_return fetchError(kTransferFailed, url.toString() + QStringLiteral(": ") + reply->errorString());
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200)
        co_return fetchError(kTransferFailed, url.toString() + QStringLiteral(": HTTP status ") + QString::number(status));
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // A server that declares no length passes with any non-empty body, so a cut-off file is then
    // left to the caller's check. With a declared length of 1000, 999 written bytes are refused.
    if (written == 0 || (length.isValid() && length.toLongLong() != written))
        co_return fetchError(kIncomplete, url.toString() + QStringLiteral(": the file arrived incomplete"));
    // The check opens the file by name, so buffered bytes must have reached it first.
    if (!part.flush()) co_return fetchError(kWriteFailed, part.errorString());
    part.close();

    if (check) {
        // Checking may mean parsing a whole model: keep it off this thread.
        const QString file = part.fileName();
        auto checking = QtConcurrent::run(check, file);
        const Result<void> checked = co_await checking;
        if (!checked) co_return checked.error();
    }

    // The entry appears in one rename, already holding the whole file.
    QTemporaryDir staging(folder.filePath(QStringLiteral(".") + model.entry + QStringLiteral("-XXXXXX")));
    if (!staging.isValid()) co_return fetchError(kPlaceFailed, QStringLiteral("cannot create a folder in ") + m_folder);
    if (!part.rename(staging.filePath(kModelFileName)))
        co_return fetchError(kPlaceFailed, part.errorString());
    part.setAutoRemove(false);
    // The old entry steps aside under a hidden name (which the next fetch clears away if this one is
    // cut short) and comes back when the new one cannot take its place.
    QString aside;
    // exists follows links and is false for a link whose target is gone, yet such a link still
    // occupies the name. Hence the separate isSymLink test.
    if (QFileInfo(target).exists() || QFileInfo(target).isSymLink()) {
        if (existing != Existing::Replace)
            co_return fetchError(kPlaceFailed, QStringLiteral("something is already in the place of ") + target);
        QTemporaryDir asideName(folder.filePath(QStringLiteral(".") + model.entry + QStringLiteral("-previous-XXXXXX")));
        if (!asideName.isValid()) co_return fetchError(kPlaceFailed, QStringLiteral("cannot create a folder in ") + m_folder);
        aside = asideName.path();
        asideName.setAutoRemove(false);  // from here on the name holds the old model
        // The temporary folder served only to obtain an unused name. It is removed because
        // QDir::rename does not move onto a name that exists.
        asideName.remove();
        if (!QDir().rename(target, aside))
            co_return fetchError(kPlaceFailed, QStringLiteral("cannot move the old model away from ") + target);
    }
    if (!QDir().rename(staging.path(), target)) {
        if (!aside.isEmpty()) QDir().rename(aside, target);
        co_return fetchError(kPlaceFailed, QStringLiteral("cannot move the model to ") + target);
    }
    // The staging object still remembers its old path, which now belongs to nobody, so it has
    // nothing left to clean up.
    staging.setAutoRemove(false);
    if (!aside.isEmpty()) {
        // A link to a folder also reports isDir. It is removed as a link, so that the folder it
        // points to keeps its contents.
        if (QFileInfo(aside).isDir() && !QFileInfo(aside).isSymLink())
            QDir(aside).removeRecursively();
        else
            QFile::remove(aside);
    }
    co_return Result<void>{};
}

}  // namespace uvo::diarization

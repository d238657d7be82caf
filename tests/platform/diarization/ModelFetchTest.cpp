/*
 * Runs ModelFetcher against a loopback server and inspects what it leaves on disk: the right bytes
 * in the model's entry, or no trace when the download or its check fails. A test first registers
 * the server's answers, then waits for the fetch coroutine in an event loop, from which the server
 * replies in the same thread. Each test has its own temporary directory and server, but the cases
 * within one test share them.
 */
#include "platform/diarization/ModelFetch.h"
#include "tests/platform/diarization/LoopbackServer.h"

#include "core/pipeline/ModelLocations.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace uvo::diarization {
namespace {

using test::CannedAnswer;
using test::LoopbackServer;

// Repeatable bytes that run through all 256 values, as 131 is odd: 0, 131, 6, 137 and so on.
// Neighbours differ, so a lost or shifted byte shows in a comparison.
QByteArray payload(int size)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i) b[i] = static_cast<char>((i * 131) & 0xff);
    return b;
}

// The server looks paths up as they stand in the request line, with the leading slash.
QString path(const RemoteModel& m) { return QLatin1Char('/') + m.remotePath; }

// Everything in the folder, hidden entries included.
QStringList everything(const QString& folder)
{
    // The fetch's temporary names start with a dot, so a plain listing would miss them. A folder
    // that doesn't exist lists as empty.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

class ModelFetchTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    LoopbackServer server;
    // Only the parent directory exists at first, so a fetch has to create this folder itself.
    QString folder() const { return dir.filePath(QStringLiteral("models")); }

    // Leaves the treatment of an installed model at the fetcher's default; a replacing fetch has
    // to call the fetcher directly.
    Result<void> fetch(const RemoteModel& model, ModelFetcher::Check check = {}, DownloadProgress progress = {})
    {
        ModelFetcher fetcher(server.base(), folder());
        return QCoro::waitFor(fetcher.fetch(model, std::move(check), std::move(progress)));
    }
};

TEST_F(ModelFetchTest, both_models_land_in_their_entries)
{
    const QByteArray seg = payload(70000), emb = payload(250000);
    server.answer(path(segmentationRemoteModel()), {200, seg});
    server.answer(path(embeddingRemoteModel()), {200, emb});
    qint64 lastReceived = 0;
    ASSERT_TRUE(fetch(segmentationRemoteModel()));
    ASSERT_TRUE(fetch(embeddingRemoteModel(), {}, [&](qint64 received, qint64) { lastReceived = received; }));

    QFile a(QDir(folder()).filePath(models::kSegmentationEntry + QStringLiteral("/model.onnx")));
    QFile b(QDir(folder()).filePath(models::kEmbeddingEntry + QStringLiteral("/model.onnx")));
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    ASSERT_TRUE(b.open(QIODevice::ReadOnly));
    EXPECT_EQ(a.readAll(), seg);
    EXPECT_EQ(b.readAll(), emb);
    // The last progress report must reach the full size, or a progress bar would stop short of its
    // end.
    EXPECT_EQ(lastReceived, emb.size());
    // The listing is sorted by name, so the expected entries have to stand in that order as well.
    EXPECT_EQ(everything(folder()), (QStringList{models::kSegmentationEntry, models::kEmbeddingEntry}))
        << "no temporary files stay behind";
}

TEST_F(ModelFetchTest, a_failed_download_leaves_nothing_that_looks_like_a_model)
{
    const QByteArray body = payload(50000);
    struct Case { const char* name; CannedAnswer answer; bool checkFails; };
    const Case cases[] = {
        {"not found", {404, "nope", -1}, false},
        {"server error", {500, "oops", -1}, false},
        {"connection dropped half way", {200, body.left(20000), 50000}, false},
        {"empty file", {200, QByteArray(), -1}, false},
        {"file fails its check", {200, body, -1}, true},
    };
    for (const Case& c : cases) {
        // Registering the same path again overwrites the answer of the case before.
        server.answer(path(segmentationRemoteModel()), c.answer);
        const ModelFetcher::Check check = [&](const QString& file) -> Result<void> {
            // This also guards when the check is called: handed an error page, an empty file or
            // the 20000 bytes of the dropped connection, it would fail the test here.
            EXPECT_EQ(QFile(file).size(), body.size());
            if (c.checkFails) return Error::make(QStringLiteral("diarization"), 4, QStringLiteral("not a model"));
            return {};
        };
        auto r = fetch(segmentationRemoteModel(), check);
        EXPECT_FALSE(r) << c.name;
        EXPECT_TRUE(everything(folder()).isEmpty()) << c.name << ": " << everything(folder()).join(u',').toStdString();
    }
}

TEST_F(ModelFetchTest, a_replacing_fetch_keeps_the_installed_model_until_the_new_one_is_verified)
{
    const QByteArray body = payload(50000);
    const QByteArray installed("the model that works today");
    struct Case { const char* name; CannedAnswer answer; bool checkFails; bool replaced; };
    const Case cases[] = {
        {"good", {200, body, -1}, false, true},
        {"not found", {404, "nope", -1}, false, false},
        {"connection dropped half way", {200, body.left(20000), 50000}, false, false},
        {"file fails its check", {200, body, -1}, true, false},
    };
    const QString entry = QDir(folder()).filePath(models::kEmbeddingEntry);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the old model alone; otherwise the one placed by the first case
        // would still be there.
        QDir(folder()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(entry));
        QFile old(QDir(entry).filePath(kModelFileName));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(installed);
        old.close();

        server.answer(path(embeddingRemoteModel()), c.answer);
        const ModelFetcher::Check check = [&](const QString&) -> Result<void> {
            if (c.checkFails) return Error::make(QStringLiteral("diarization"), 4, QStringLiteral("not a model"));
            return {};
        };
        ModelFetcher fetcher(server.base(), folder());
        // The check has to pass before the old file is touched, which the last case shows: all
        // bytes arrive, yet the installed model remains.
        auto r = QCoro::waitFor(fetcher.fetch(embeddingRemoteModel(), check, {}, ModelFetcher::Existing::Replace));
        EXPECT_EQ(r.ok(), c.replaced);
        QFile now(QDir(entry).filePath(kModelFileName));
        ASSERT_TRUE(now.open(QIODevice::ReadOnly));
        EXPECT_EQ(now.readAll(), c.replaced ? body : installed);
        EXPECT_EQ(everything(folder()), QStringList{models::kEmbeddingEntry}) << everything(folder()).join(u',').toStdString();
        // Looks inside the entry too, as a backup or partial file could be left beside the model
        // there.
        EXPECT_EQ(everything(entry), QStringList{kModelFileName});
    }
    // Without being asked to replace, an installed entry is left alone and the fetch says why.
    auto refused = fetch(embeddingRemoteModel());
    // The last case leaves its entry in place whatever the outcome, and this fetch relies on
    // finding it.
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().description.contains(QStringLiteral("already")));
}

TEST_F(ModelFetchTest, leftovers_of_an_interrupted_fetch_are_cleared)
{
    // Both kinds of leftover are set up, a directory and a .part file, each named with a dot, the
    // entry and a suffix. The next fetch of the same model has to clear them.
    ASSERT_TRUE(QDir().mkpath(folder() + QStringLiteral("/.") + models::kEmbeddingEntry + QStringLiteral("-a1b2c3")));
    QFile stale(folder() + QStringLiteral("/.") + models::kEmbeddingEntry + QStringLiteral("-d4e5f6.part"));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("half a model");
    stale.close();
    server.answer(path(embeddingRemoteModel()), {200, payload(1000)});
    ASSERT_TRUE(fetch(embeddingRemoteModel()));
    EXPECT_EQ(everything(folder()), QStringList{models::kEmbeddingEntry});
}

TEST_F(ModelFetchTest, plain_http_is_only_for_the_loopback_host)
{
    ModelFetcher fetcher(QUrl(QStringLiteral("http://models.example/")), folder());
    auto r = QCoro::waitFor(fetcher.fetch(segmentationRemoteModel(), {}, {}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().description.contains(QStringLiteral("not a secure address")));
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(ModelFetchTest, the_public_addresses_are_built_from_the_base)
{
    // urlOf only builds the address, so nothing is requested from the public host.
    ModelFetcher fetcher(kModelRepositoryBase, folder());
    EXPECT_EQ(fetcher.urlOf(segmentationRemoteModel()).toString(),
              QStringLiteral("https://huggingface.co/onnx-community/pyannote-segmentation-3.0/resolve/main/onnx/model.onnx"));
    EXPECT_EQ(fetcher.urlOf(embeddingRemoteModel()).toString(),
              QStringLiteral("https://huggingface.co/Wespeaker/wespeaker-voxceleb-resnet34-LM/resolve/main/voxceleb_resnet34_LM.onnx"));
    // The base lacks a final slash. Resolving a relative address against it by the usual URL rules
    // would drop "mirror", so the expected path shows that the last segment is kept.
    ModelFetcher nested(QUrl(QStringLiteral("http://127.0.0.1:8080/mirror")), folder());
    EXPECT_EQ(nested.urlOf(embeddingRemoteModel()).path(),
              QStringLiteral("/mirror/Wespeaker/wespeaker-voxceleb-resnet34-LM/resolve/main/voxceleb_resnet34_LM.onnx"));
}

}  // namespace
}  // namespace uvo::diarization

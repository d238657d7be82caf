// Engine builds that outlive their view model: the re-download started at creation keeps waiting for
// a slow download after the window (and its view model) is gone.
#include "tests/support/ViewModels.h"
#include "core/pipeline/ModelLocations.h"
#include "tests/core/pipeline/PipelineFakes.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDir>
#include <QTest>
#include <QTranslator>

#include <gtest/gtest.h>

using namespace uvo;
using namespace uvo::test;

namespace {

class SlowFactory final : public FakeEngineFactory {
public:
    QCoro::Task<Result<std::shared_ptr<DiarizationService>>> makeDiarizer(DownloadProgress progress) override
    {
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(50));
        co_await pause;
        progress(10, 100);  // reports to a view model that may be gone
        co_return std::shared_ptr<DiarizationService>(std::make_shared<FakeDiarizer>());
    }
};

}  // namespace

TEST(ModelManagementTest, a_view_model_destroyed_during_the_re_download_is_left_alone)
{
    resetUserFolders();  // no models: creation starts the re-download
    auto factory = std::make_shared<SlowFactory>();
    auto vm = test::makeViewModel(factory);
    EXPECT_TRUE(vm->showModelDownloading());
    EXPECT_EQ(vm->modelDownloadingMessage(), "ダウンロード中(1/2)…");
    vm.reset();
    QTest::qWait(150);  // the build finishes and the re-download resumes without its view model
    EXPECT_TRUE(factory->calls.isEmpty());  // the speech build was never started
}

namespace {

// Marks every text it is asked for, so a test sees which texts went through the lookup.
class MarkingTranslator final : public QTranslator {
public:
    bool isEmpty() const override { return false; }
    QString translate(const char*, const char* sourceText, const char*, int) const override
    {
        return QStringLiteral("«%1»").arg(QString::fromUtf8(sourceText));
    }
};

}  // namespace

TEST(ModelManagementTest, the_re_download_messages_go_through_the_translation_lookup)
{
    RunHarness h;
    MarkingTranslator marking;
    QCoreApplication::installTranslator(&marking);
    QStringList messages;
    QObject::connect(h.vm.get(), &TranscriptionViewModel::modelDownloadingMessageChanged,
                     [&] { messages << h.vm->modelDownloadingMessage(); });
    QCoro::waitFor(h.vm->redownloadModels());
    QCoreApplication::removeTranslator(&marking);
    EXPECT_EQ(messages, QStringList({"«モデルを削除中…»", "«ダウンロード中(1/2)…»", "«ダウンロード中(2/2)…»", ""}));
}

// A failed model re-download shown over the main window when no settings sheet is open: the one the
// view model starts at creation ends while no sheet is open.
#include "ui/app/ModelDownloadFailureAlert.h"

#include "core/pipeline/ModelLocations.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ViewModels.h"
#include "tests/ui/sheets/SheetTestSupport.h"
#include "ui/sheets/SettingsView.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace uvo;

TEST(ModelDownloadFailureAlertTest, the_start_up_failure_is_shown_over_the_window_unless_the_sheet_shows_it)
{
    struct Case { const char* name; bool sheetOpen; bool onWindow; bool onSheet; };
    const Case cases[] = {
        {"no sheet open: over the main window at once", false, true, false},
        {"settings sheet open: the sheet's own alert only", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::resetUserFolders();
        test::createModelPlaceholders();
        QDir(models::embeddingModelPath()).removeRecursively();  // one model missing
        auto engines = std::make_shared<test::FakeEngineFactory>();  // no network: every build fails
        QWidget window;
        window.show();
        SettingsView* sheet = nullptr;
        std::unique_ptr<TranscriptionViewModel> vm;
        if (c.sheetOpen) {
            // The sheet is open when the failure comes: the re-download is started from it.
            test::createModelPlaceholders();
            vm = test::makeViewModel(engines);
            sheet = new SettingsView(vm.get(), &window);
            sheet->setAttribute(Qt::WA_DeleteOnClose);
            sheet->show();
            announceModelDownloadFailures(vm.get(), &window);
            test::settle();
            QCoro::waitFor(vm->redownloadModels());
        } else {
            vm = test::makeViewModel(engines);  // the start-up re-download fails before the window asks
            announceModelDownloadFailures(vm.get(), &window);
        }
        test::settle();

        EXPECT_TRUE(vm->showModelRedownloadFailed());
        EXPECT_FALSE(vm->showModelRedownloadComplete());
        EXPECT_TRUE(QFileInfo::exists(models::speechModelFolder())) << "the working speech model stays";
        QMessageBox* onWindow = nullptr;
        for (QMessageBox* box : window.findChildren<QMessageBox*>(QStringLiteral("redownloadFailed"), Qt::FindDirectChildrenOnly))
            if (box->isVisible()) onWindow = box;
        QMessageBox* onSheet = sheet ? test::visibleAlert(sheet, "redownloadFailed") : nullptr;
        EXPECT_EQ(onWindow != nullptr, c.onWindow);
        EXPECT_EQ(onSheet != nullptr, c.onSheet);
        QMessageBox* shown = onWindow ? onWindow : onSheet;
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->text(), "モデルのダウンロードに失敗しました");
        EXPECT_EQ(shown->informativeText(), "話者分離モデルを読み込めません\n音声認識モデルを読み込めません");
        test::pressAlertButton(shown, "OK");
        test::settle();
        EXPECT_FALSE(vm->showModelRedownloadFailed());
        if (sheet) sheet->close();
        test::settle();
    }
}

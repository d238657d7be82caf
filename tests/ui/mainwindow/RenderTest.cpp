// Renders the main window with a Japanese transcript, so that text, layout and the speaker colours
// can be looked at: mainwindow.png next to the test executable.
#include "core/TranscriptionViewModel.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/mainwindow/MainWindowTestSupport.h"
#include "ui/mainwindow/ContentView.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QTest>

#include <gtest/gtest.h>

using namespace uvo;
using namespace uvo::test;

namespace {

TEST(RenderTest, main_window_with_a_japanese_transcript)
{
    WindowFixture f;
    ContentView& w = *f.window;
    TranscriptionViewModel& vm = *w.vm();
    vm.setSelectedURL(QUrl::fromLocalFile(writeWav(QDir(root()).filePath("定例会議_2024-05-10.wav"), 0.2)));
    const std::vector<float> a{1, 0, 0}, a2{0.9f, 0.3f, 0}, b{0, 1, 0}, b2{0.6f, 0.6f, 0.4f};
    vm.setSegments({
        row("Person 1", 0.0, 3.2, "皆さん、おはようございます。本日の定例会議を始めます。", a),
        row("Person 1", 3.2, 8.75, "まず先週の議事録の確認から入りたいと思いますが、資料はお手元に届いていますでしょうか。"
                                   "届いていない方は挙手をお願いします。", a2),
        row("Person 2", 8.75, 11.0, "はい、届いています。", b),
        row("Person 2", 11.0, 14.5, "一点だけ、三ページ目の数字に誤りがあるようです。", b2),
        row("Person 3", 14.5, 16.0, "承知しました。", {}),
    });
    vm.setProgressText(QStringLiteral("完了: 5 件の発話"));
    w.resize(960, 560);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QTest::qWait(50);
    const QImage image = w.grab().toImage();
    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath("mainwindow.png");
    ASSERT_TRUE(image.save(path));
    // Some of the speaker cells carry the band colours.
    bool green = false, yellow = false, red = false;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) {
            const QColor c = image.pixelColor(x, y);
            green |= c == QColor(200, 255, 200);
            yellow |= c == QColor(255, 255, 200);
            red |= c == QColor(255, 200, 200);
        }
    EXPECT_TRUE(green);
    EXPECT_TRUE(yellow || red);

    // The badge over the table while the playback copy of a longer recording is made.
    w.preparePlaybackAudio(QUrl::fromLocalFile(writeWav(QDir(root()).filePath("long.wav"), 30.0)));
    if (w.isExportingAudio()) {
        ASSERT_TRUE(w.grab().save(QDir(QCoreApplication::applicationDirPath()).filePath("mainwindow-badge.png")));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.isExportingAudio(); }, 30000));

    // The same window under the model-download overlay.
    vm.setShowModelDownloading(true);
    QTest::qWait(20);
    ASSERT_TRUE(w.grab().save(QDir(QCoreApplication::applicationDirPath()).filePath("mainwindow-download.png")));
}

}  // namespace

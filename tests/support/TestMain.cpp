// GoogleTest entry for all test executables: a private home, then the Qt application object.
#include "tests/support/TestEnvironment.h"

#include "core/Folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#ifdef UVO_TEST_WIDGETS
#include <QApplication>
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace uvo::test {

namespace {
// Built on first use, so it can be called at any time; the path is empty until main fills it.
QString& rootPath()
{
    static QString path;
    return path;
}
}  // namespace

QString root() { return rootPath(); }

void resetUserFolders()
{
    // Both this location and QSettings depend on the application identity, so main must have set
    // it first.
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    QSettings().clear();
    QSettings().sync();
}

}  // namespace uvo::test

int main(int argc, char** argv)
{
    // Created before TMPDIR changes, so it lies in the outer temporary folder. Declared before
    // app, so it is removed only after app is gone.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/uvo-test-XXXXXX"));
    if (!home.isValid()) return 2;
    uvo::test::rootPath() = home.path();
    for (const char* sub : {"data", "config", "cache", "tmp"}) QDir(home.path()).mkpath(QString::fromLatin1(sub));
    // Replaces inherited values, so XDG settings of the calling shell cannot lead a test out of
    // home.
    auto set = [&](const char* var, const char* sub) {
        ::setenv(var, QDir(home.path()).filePath(QString::fromLatin1(sub)).toLocal8Bit().constData(), 1);
    };
    set("XDG_DATA_HOME", "data");
    set("XDG_CONFIG_HOME", "config");
    set("XDG_CACHE_HOME", "cache");
    set("TMPDIR", "tmp");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

#ifdef UVO_TEST_WIDGETS
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    uvo::setApplicationIdentity();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

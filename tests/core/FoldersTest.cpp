// The temporary folder is private to the user: nobody else can read the recordings copied there, and a
// name planted by someone else is never used.
#include "core/Folders.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <functional>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QString sharedName() { return QDir(QDir::tempPath()).filePath(QStringLiteral("qovanta-uvo-%1").arg(::geteuid())); }

mode_t modeOf(const QString& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
    return st.st_mode & 07777;
}

void removeName()
{
    QFile::remove(sharedName());
    QDir(sharedName()).removeRecursively();
}

}  // namespace

TEST(TemporaryFolder, is_created_private_and_narrowed_when_too_open)
{
    removeName();
    const QString made = uvo::temporaryFolder();
    EXPECT_EQ(made, sharedName());
    EXPECT_EQ(modeOf(made), 0700u);

    ASSERT_EQ(::chmod(QFile::encodeName(made).constData(), 0755), 0);
    EXPECT_EQ(uvo::temporaryFolder(), made);
    EXPECT_EQ(modeOf(made), 0700u);
}

// What another user (or a mistake) may have left at the name: none of it is used, and the user's cache
// location serves instead.
TEST(TemporaryFolder, a_planted_name_is_never_used)
{
    const QString fallback = QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).filePath("tmp");
    const QString target = QDir(QDir::tempPath()).filePath("elsewhere");
    QDir().mkpath(target);
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"link to an open folder", [&] { ASSERT_TRUE(QFile::link(target, sharedName())); }},
        {"plain file", [&] { QFile f(sharedName()); ASSERT_TRUE(f.open(QIODevice::WriteOnly)); }},
        {"folder of another user", [&] {
             if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
             ASSERT_TRUE(QDir().mkdir(sharedName()));
             ASSERT_EQ(::chown(QFile::encodeName(sharedName()).constData(), 65534, 65534), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeName();
        c.plant();
        if (HasFatalFailure() || IsSkipped()) continue;
        const QString used = uvo::temporaryFolder();
        EXPECT_EQ(used, fallback);
        EXPECT_EQ(modeOf(used), 0700u);
        EXPECT_NE(modeOf(target) & 0777, 0700u);  // the link's target was not touched
    }
    removeName();
}

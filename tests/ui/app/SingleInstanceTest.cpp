// One instance per user: the name the instances meet under is private to the user, starts at the same
// moment leave exactly one instance, and what a killed instance left behind is taken over.
#include "core/Folders.h"
#include "tests/support/TestEnvironment.h"
#include "ui/app/AppDelegate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace uvo;

namespace {

// Generous: the probes start on a shared machine. Nothing here measures time.
constexpr int kWaitMs = 60000;

bool ownedAndPrivate(const QString& folder)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

// A key of its own for each test, in a private folder of the test's home.
QString freshKey()
{
    const QString folder = QDir(test::root()).filePath(QUuid::createUuid().toString(QUuid::Id128).left(8));
    EXPECT_TRUE(ensurePrivateFolder(folder));
    return QDir(folder).filePath(QStringLiteral("instance"));
}

QString nextLine(QProcess& p)
{
    while (!p.canReadLine())
        if (!p.waitForReadyRead(kWaitMs)) return QString::fromUtf8(p.readAll()).trimmed();
    return QString::fromUtf8(p.readLine()).trimmed();
}

// Started probes, ended (killed when still running) when the test is over.
struct Probes {
    std::vector<std::unique_ptr<QProcess>> all;

    QProcess& start(const QString& key, const char* mode, const QString& gate = {})
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args{key, QString::fromLatin1(mode)};
        if (!gate.isEmpty()) args << gate;
        p->start(QStringLiteral(UVO_INSTANCE_PROBE), args);
        all.push_back(std::move(p));
        return *all.back();
    }
    ~Probes()
    {
        for (auto& p : all) {
            if (p->state() == QProcess::NotRunning) continue;
            p->kill();
            p->waitForFinished(kWaitMs);
        }
    }
};

// Starts one probe through the guard and returns what it became.
QString startOne(Probes& probes, const QString& key, QProcess** out = nullptr)
{
    QProcess& p = probes.start(key, "start");
    EXPECT_TRUE(p.waitForStarted(kWaitMs));
    if (out) *out = &p;
    return nextLine(p);
}

void endServer(QProcess& server)
{
    server.closeWriteChannel();
    EXPECT_TRUE(server.waitForFinished(kWaitMs));
    EXPECT_EQ(server.exitCode(), 0);
}

TEST(SingleInstanceTest, starts_at_the_same_moment_leave_exactly_one_instance)
{
    constexpr int kStarts = 12;
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const QString key = freshKey();
        const QString gate = key + ".gate";
        ASSERT_EQ(::mkfifo(QFile::encodeName(gate).constData(), 0600), 0);
        Probes probes;
        for (int i = 0; i < kStarts; ++i) probes.start(key, "start", gate);
        for (auto& p : probes.all) ASSERT_EQ(nextLine(*p), "ready");
        // Opening the gate wakes every probe waiting on it at once; it stays open until all are
        // through, so a probe that reaches it late passes straight away.
        const int gateWriter = ::open(QFile::encodeName(gate).constData(), O_WRONLY);
        ASSERT_GE(gateWriter, 0);

        QProcess* server = nullptr;
        int servers = 0;
        for (auto& p : probes.all) {
            const QString role = nextLine(*p);
            ASSERT_TRUE(role == "server" || role == "client") << role.toStdString();
            if (role == "server") {
                ++servers;
                server = p.get();
            }
        }
        ::close(gateWriter);
        ASSERT_EQ(servers, 1);
        for (auto& p : probes.all) {
            if (p.get() == server) continue;
            EXPECT_TRUE(p->waitForFinished(kWaitMs));
            EXPECT_EQ(p->exitCode(), 0);
        }
        // Every other start reached the one instance and asked it to come forward.
        for (int i = 1; i < kStarts; ++i) ASSERT_EQ(nextLine(*server), "activated") << i;
        endServer(*server);
    }
}

TEST(SingleInstanceTest, a_socket_left_by_a_killed_instance_is_taken_over)
{
    const QString key = freshKey();
    Probes probes;
    QProcess* killed = nullptr;
    ASSERT_EQ(startOne(probes, key, &killed), "server");
    killed->kill();
    ASSERT_TRUE(killed->waitForFinished(kWaitMs));
    ASSERT_TRUE(QFileInfo::exists(key)) << "the killed instance left its socket";

    QProcess* next = nullptr;
    ASSERT_EQ(startOne(probes, key, &next), "server");
    EXPECT_EQ(startOne(probes, key), "client");
    EXPECT_EQ(nextLine(*next), "activated");
    endServer(*next);
}

TEST(SingleInstanceTest, a_lock_left_by_a_start_killed_while_holding_it_is_taken_over)
{
    const QString key = freshKey();
    Probes probes;
    QProcess& holder = probes.start(key, "hold-lock");
    ASSERT_EQ(nextLine(holder), "locked");
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(kWaitMs));
    ASSERT_TRUE(QFileInfo::exists(AppDelegate::lockFilePath(key)));

    QProcess* next = nullptr;
    ASSERT_EQ(startOne(probes, key, &next), "server");
    // Taken over and released, not waited out: the start held the lock itself and let it go.
    EXPECT_FALSE(QFileInfo::exists(AppDelegate::lockFilePath(key)));
    EXPECT_EQ(startOne(probes, key), "client");
    EXPECT_EQ(nextLine(*next), "activated");
    endServer(*next);
}

TEST(SingleInstanceTest, a_plain_file_at_the_name_does_not_switch_the_guard_off)
{
    const QString key = freshKey();
    {
        QFile planted(key);
        ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    }
    AppDelegate first(key);
    ASSERT_TRUE(first.applicationWillFinishLaunching());
    QSignalSpy activated(&first, &AppDelegate::activationRequested);
    AppDelegate second(key);
    EXPECT_FALSE(second.applicationWillFinishLaunching());
    EXPECT_TRUE(activated.wait(kWaitMs));
}

// The default name: the user id in it, in a folder that is this user's alone, whatever the runtime
// folder is like.
TEST(SingleInstanceTest, the_default_name_is_private_to_the_user_with_or_without_a_runtime_folder)
{
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    const bool hadRuntime = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    const QString base = QDir(test::root()).filePath("runtime-cases");
    QDir().mkpath(base);
    const QString privateRuntime = QDir(base).filePath("private");
    ASSERT_TRUE(ensurePrivateFolder(privateRuntime));
    const QString openRuntime = QDir(base).filePath("open");
    QDir().mkpath(openRuntime);
    ::chmod(QFile::encodeName(openRuntime).constData(), 0755);
    const QString linkRuntime = QDir(base).filePath("link");
    QFile::link(privateRuntime, linkRuntime);

    struct Case {
        const char* name;
        std::optional<QString> runtime;  // nullopt: unset
        bool usesRuntime;
    };
    const Case cases[] = {
        {"no runtime folder", std::nullopt, false},
        {"empty", QString(), false},
        {"private runtime folder", privateRuntime, true},
        {"open to others", openRuntime, false},
        {"a link", linkRuntime, false},
        {"missing", QDir(base).filePath("missing"), false},
        {"relative", QStringLiteral("private"), false},
    };
    const QString uid = QString::number(::geteuid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.runtime)
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(*c.runtime));
        else
            qunsetenv("XDG_RUNTIME_DIR");
        const QString key = AppDelegate::defaultInstanceKey();
        const QString folder = QFileInfo(key).absolutePath();
        EXPECT_TRUE(QFileInfo(key).fileName().contains(uid)) << key.toStdString();
        EXPECT_TRUE(ownedAndPrivate(folder)) << folder.toStdString();
        EXPECT_EQ(folder, c.usesRuntime ? privateRuntime : temporaryFolder());
        EXPECT_FALSE(folder.startsWith(openRuntime));
    }
    if (hadRuntime)
        qputenv("XDG_RUNTIME_DIR", saved);
    else
        qunsetenv("XDG_RUNTIME_DIR");
}

}  // namespace

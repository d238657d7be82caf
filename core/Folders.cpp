/*
 * Works out where the program keeps its data and makes folders and files closed to other users.
 * The paths come from Qt's standard locations, which depend on the application identity, so that
 * has to be set first. The temporary folder is the system one if it passes the ownership and mode
 * checks, otherwise one under the user's cache.
 */
#include "core/Folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace uvo {

void setApplicationIdentity()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Qovanta"));
    QCoreApplication::setApplicationName(QStringLiteral("Qovanta Uvo"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
}

QString applicationSupportFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString documentsFolder() { return applicationSupportFolder() + QStringLiteral("/Documents"); }

bool isPrivateFolder(const QString& path)
{
    struct stat st {};
    // lstat does not follow a link, so a link to a folder fails the S_ISDIR test.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
    // 077 covers the rights of group and others: 0750 leaves 050 and is refused, 0700 leaves 0.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool ensurePrivateFolder(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    // An existing name is no failure yet; the checks below decide.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) return false;
    return true;
}

bool createPrivateFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

QString temporaryFolder()
{
    const QString name = QStringLiteral("qovanta-uvo-%1").arg(::geteuid());
    const QString shared = QDir(QDir::tempPath()).filePath(name);
    if (ensurePrivateFolder(shared)) return shared;
    // Someone else holds the name in the shared folder: the user's own cache location is private
    // by the permissions of the home folder, and each level is created 0700 all the same.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    QDir().mkpath(cache);
    const QString own = QDir(cache).filePath(QStringLiteral("tmp"));
    ensurePrivateFolder(own);
    return own;
}

}  // namespace uvo

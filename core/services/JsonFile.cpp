#include "core/services/JsonFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <unistd.h>

namespace uvo::jsonfile {

namespace {
const QString kDomain = QStringLiteral("store");
enum Code { WriteFailed = 1, EncodeFailed = 2, SetAsideFailed = 3 };

// The device's own text, or the system's for the last call when the device has none (a short write).
QString writeFailure(const QSaveFile& f)
{
    if (f.error() != QFileDevice::NoError) return f.errorString();
    const int code = errno != 0 ? errno : ENOSPC;
    return QString::fromLocal8Bit(std::strerror(code));
}
}  // namespace

FileState readWhole(const QString& path, QByteArray* out)
{
    QFileInfo info(path);
    if (!info.exists()) return FileState::Missing;
    QFile f(path);
    if (!info.isFile() || !f.open(QIODevice::ReadOnly)) return FileState::Unreadable;
    *out = f.readAll();
    if (f.error() != QFileDevice::NoError) return FileState::Unreadable;
    return FileState::Readable;
}

Result<void> writeAtomically(const QString& path, const QByteArray& bytes)
{
    // Unbuffered: a buffered QSaveFile only hands its last block to the disk inside commit(), which
    // then ignores a failed write (a full disk) and renames the short file into place. Written
    // directly, every failure shows at write() and nothing replaces the old file.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return Error::make(kDomain, WriteFailed, f.errorString());
    const auto fail = [&f](const QString& reason) {
        f.cancelWriting();
        return Error::make(kDomain, WriteFailed, reason);
    };
    // A short count without an error code is how a write that ran out of room partway ends.
    if (f.write(bytes) != bytes.size()) return fail(writeFailure(f));
    if (!f.flush() || f.error() != QFileDevice::NoError) return fail(writeFailure(f));
    // Some file systems only report a lack of room when the data is forced to the disk.
    if (::fsync(f.handle()) != 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (!f.commit()) return Error::make(kDomain, WriteFailed, f.errorString());
    return {};
}

Result<QString> setAsideUnreadable(const QString& path)
{
    const QFileInfo info(path);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString base = info.dir().filePath(info.completeBaseName() + QStringLiteral(".unreadable-") + stamp);
    QString target = base + QStringLiteral(".json");
    for (int n = 2; QFileInfo::exists(target); ++n) target = base + QStringLiteral("-%1.json").arg(n);
    if (!QFile::rename(path, target))
        return Error::make(kDomain, SetAsideFailed,
                           QStringLiteral("読み込めないファイルを退避できませんでした: %1").arg(path));
    return target;
}

Result<void> replaceKeepingUnreadable(const QString& path, FileState present, const QByteArray& bytes)
{
    if (present == FileState::Unreadable) {
        auto aside = setAsideUnreadable(path);
        if (!aside) return aside.error();
    }
    return writeAtomically(path, bytes);
}

std::string encodeString(const QString& s)
{
    const std::string dumped = nlohmann::json(s.toStdString()).dump(-1, ' ', false,
                                                                     nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(dumped.size() + 4);
    for (char c : dumped) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

Result<std::string> encodeFloat(float v)
{
    if (!std::isfinite(v))
        return Error::make(kDomain, EncodeFailed, QStringLiteral("数値ではない値は書き込めません。"));
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return Error::make(kDomain, EncodeFailed, QStringLiteral("数値を書き込めません。"));
    return std::string(buf, end);
}

QByteArray joinArray(const std::vector<std::string>& items)
{
    QByteArray out("[");
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += QByteArray::fromStdString(items[i]);
    }
    out += ']';
    return out;
}

}  // namespace uvo::jsonfile

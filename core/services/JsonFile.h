#pragma once
// Whole-file JSON storage shared by the speaker registry and the custom dictionary.
//
// Reading is all-or-nothing: a file either decodes whole or counts as unreadable. Writing replaces
// the file atomically (QSaveFile), so a reader sees the old or the new content, never a mix; a write
// that fails at any step (a full disk included) is reported and leaves the old file byte for byte.
//
// A file that exists but cannot be read or decoded holds the user's data in a form we do not
// understand; before anything overwrites it, `setAsideUnreadable` renames it to
// "<name>.unreadable-<timestamp>.json" next to it, so the data is never lost.
//
// The encoders write compact JSON the way the platform encoder did: no blanks, the solidus escaped
// as "\/", non-ASCII text as UTF-8, and a non-finite number fails the encoding.

#include "base/Error.h"

#include <QByteArray>
#include <QString>

#include <string>
#include <vector>

namespace uvo::jsonfile {

enum class FileState { Missing, Readable, Unreadable };

// Missing when no file exists; Unreadable when it exists but cannot be read.
FileState readWhole(const QString& path, QByteArray* out);

// Also used for the transcript exports. Blocking; safe on any thread.
Result<void> writeAtomically(const QString& path, const QByteArray& bytes);

// Renames `path` aside; returns the new path or an error when the rename failed.
Result<QString> setAsideUnreadable(const QString& path);

// Reads `path` and decodes it whole with `decode` (a function QByteArray -> Result<T>); a file that
// exists but does not decode counts as Unreadable and leaves `*out` untouched.
template <class T, class Decode>
FileState readDecoded(const QString& path, Decode decode, T* out)
{
    QByteArray bytes;
    FileState state = readWhole(path, &bytes);
    if (state != FileState::Readable) return state;
    auto decoded = decode(bytes);
    if (!decoded) return FileState::Unreadable;
    *out = std::move(decoded.value());
    return FileState::Readable;
}

// Replaces the file at `path` with `bytes` atomically; when the present file is `Unreadable`
// (as the caller's reader judged it), it is set aside first so its content survives.
Result<void> replaceKeepingUnreadable(const QString& path, FileState present, const QByteArray& bytes);

// A JSON string literal for `s` (quotes included), solidus escaped.
std::string encodeString(const QString& s);

// A JSON number for a 32-bit float that reads back as the same float; fails for non-finite values.
Result<std::string> encodeFloat(float v);

// "[" + items joined by "," + "]"
QByteArray joinArray(const std::vector<std::string>& items);

}  // namespace uvo::jsonfile

#pragma once
// The user's folders as this program sees them.
//
// Application Support is the application's own data folder; Documents is a folder inside it, private
// to the program (never the user's real ~/Documents). Neither is created here: callers create what
// they write into. Tests redirect both through XDG_DATA_HOME before the application object exists.

#include <QString>

namespace uvo {

// Sets organisation and application name, which decide the folders and the settings file.
void setApplicationIdentity();

QString applicationSupportFolder();
QString documentsFolder();

// The program's temporary folder, private to the user: "<system temp>/qovanta-uvo-<uid>", created
// with mode 0700 and checked to be a real folder owned by this user with no rights for anyone else
// (a folder or link planted there by another user is never used). When that name cannot be used,
// a private folder in the user's cache location takes its place. Chunk files, playback copies and
// the dropped-file copies all live here, so no other user of the machine can read the recordings,
// and a later session finds what an earlier one left behind. Safe to call from any thread.
QString temporaryFolder();

// True when `path` is already a folder (not a link) owned by this user with no rights for anyone
// else; changes nothing (for folders the system made, such as the runtime folder).
bool isPrivateFolder(const QString& path);

// True when `path` is a folder (not a link) owned by this user that only this user can enter;
// a folder of this user with wider modes is narrowed to 0700 first. Creates it (0700) when missing.
bool ensurePrivateFolder(const QString& path);

// Creates an empty file at `path` that only this user can read and write (0600); false when
// anything (a link included) already lies there or the file cannot be made. For files that hold
// the user's audio, before a library that would create them with the default modes writes them.
bool createPrivateFile(const QString& path);

}  // namespace uvo

#pragma once
// Every test process runs in a private home: XDG data, config and cache folders and TMPDIR point into
// a fresh temporary folder, so the program's Application Support, Documents, settings and temporary
// files never touch the real home folder. The folder is removed when the process ends.

#include <QString>

namespace uvo::test {

// The private root of this test process.
QString root();

// Empties the program's folders and settings between tests that need a clean slate.
void resetUserFolders();

}  // namespace uvo::test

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
QString temporaryFolder();

}  // namespace uvo

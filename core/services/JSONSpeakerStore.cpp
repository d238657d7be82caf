#include "core/Folders.h"
#include "core/services/SpeakerStore.h"

#include <QDir>

namespace uvo {

JSONSpeakerStore::JSONSpeakerStore(const QString& fileName)
{
    const QString folder = applicationSupportFolder();
    QDir().mkpath(folder);  // a failure shows up later as a missing file or a failed write
    m_fileURL = QUrl::fromLocalFile(QDir(folder).filePath(fileName));
}

}  // namespace uvo

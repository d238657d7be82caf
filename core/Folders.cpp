#include "core/Folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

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

QString temporaryFolder() { return QDir::tempPath(); }

}  // namespace uvo

#pragma once
// UUID text form used in every file and id the program writes: 36 characters, upper case, hyphens.

#include <QString>
#include <QUuid>

namespace uvo {

inline QString uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }
inline QString newUuidText() { return uuidText(QUuid::createUuid()); }

}  // namespace uvo

#pragma once
// "custom_dictionary.json": a JSON array of {"id", "readingKatakana", "replacement"} objects, the
// one definition of the file's format (the store and the list editor both write through here).
//
// "id" must be a 36-character UUID text; one object that breaks the form fails the whole file.

#include "base/Error.h"
#include "core/dictionary/DictionaryEntry.h"
#include "core/services/JsonFile.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace uvo::DictionaryFile {

Result<std::vector<DictionaryEntry>> decode(const QByteArray& bytes);
QByteArray encode(const std::vector<DictionaryEntry>& entries);

struct Loaded {
    jsonfile::FileState state = jsonfile::FileState::Missing;
    std::vector<DictionaryEntry> entries;
};
Loaded read(const QString& path);

// Sets an existing unreadable file aside, then replaces the file atomically.
Result<void> write(const QString& path, const std::vector<DictionaryEntry>& entries);

}  // namespace uvo::DictionaryFile

/*
 * Keeps the dictionary entries in memory, in step with their JSON file, and hands them out as
 * replacement pairs. Both loading and editing end in `setEntries`, which swaps the whole list
 * between its two signals. An edit is published first and written to disk afterwards.
 */
#include "core/dictionary/CustomDictionaryStore.h"

#include "core/Folders.h"
#include "core/dictionary/DictionaryFile.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

namespace uvo {

CustomDictionaryStore& CustomDictionaryStore::shared()
{
    static CustomDictionaryStore* instance = new CustomDictionaryStore;  // lives for the whole program
    return *instance;
}

QString CustomDictionaryStore::filePath()
{
    return QDir(documentsFolder()).filePath(QStringLiteral("custom_dictionary.json"));
}

void CustomDictionaryStore::setEntries(std::vector<DictionaryEntry> entries)
{
    emit objectWillChange();
    m_entries = std::move(entries);
    emit entriesChanged();
}

void CustomDictionaryStore::load()
{
    auto loaded = DictionaryFile::read(filePath());
    if (loaded.state == jsonfile::FileState::Missing) {
        setEntries({});
        return;
    }
    // An unreadable file publishes an empty list and stays on disk untouched.
    QMetaObject::invokeMethod(
        this, [this, entries = std::move(loaded.entries)]() mutable { setEntries(std::move(entries)); },
        Qt::QueuedConnection);
}

void CustomDictionaryStore::upsert(const DictionaryEntry& entry)
{
    // Edits a copy, so that listeners on `objectWillChange` still see the old list.
    std::vector<DictionaryEntry> next = m_entries;
    auto it = std::find_if(next.begin(), next.end(), [&](const DictionaryEntry& e) { return e.id == entry.id; });
    if (it != next.end()) {
        *it = entry;
    } else {
        // The limit applies to new ids only: at 1000 entries a replacement still works, but an
        // append returns with no signal and no write.
        if (static_cast<int>(next.size()) >= kMaxEntries) return;
        next.push_back(entry);
    }
    setEntries(std::move(next));
    // Creates the folder first, as the file cannot be written into a missing one.
    QDir().mkpath(QFileInfo(filePath()).absolutePath());
    (void)DictionaryFile::write(filePath(), m_entries);  // a failed write keeps the change in memory only
}

// Returns copies, so later store changes do not reach them. Entries sharing a reading each keep
// their own pair.
std::vector<std::pair<QString, QString>> jpReadingReplacementDictionary()
{
    std::vector<std::pair<QString, QString>> pairs;
    const auto& entries = CustomDictionaryStore::shared().entries();
    pairs.reserve(entries.size());
    for (const auto& e : entries) pairs.emplace_back(e.readingKatakana, e.replacement);
    return pairs;
}

}  // namespace uvo

#pragma once
// The one shared store of custom-dictionary entries, for the whole program.
//
//   auto& store = CustomDictionaryStore::shared();
//   store.load();                 // rereads the file; the result arrives on the event loop
//   store.upsert(entry);          // replace by id or append (at most 1000), then rewrite the file
//   for (auto& [reading, replacement] : jpReadingReplacementDictionary()) ...
//
// `load` reads the file synchronously but publishes the decoded list through a queued call, so code
// that reads `entries()` right after `load()` in the same stretch of work still sees the old list
// (only a missing file empties the list at once). GUI thread only.

#include "core/dictionary/DictionaryEntry.h"

#include <QObject>
#include <QString>

#include <utility>
#include <vector>

namespace uvo {

class CustomDictionaryStore : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxEntries = 1000;

    static CustomDictionaryStore& shared();

    const std::vector<DictionaryEntry>& entries() const { return m_entries; }
    void setEntries(std::vector<DictionaryEntry> entries);

    void load();
    void upsert(const DictionaryEntry& entry);

    // "custom_dictionary.json" directly in the Documents folder.
    static QString filePath();

signals:
    void objectWillChange();
    void entriesChanged();

private:
    CustomDictionaryStore() = default;
    std::vector<DictionaryEntry> m_entries;
};

// (reading, replacement) pairs of the shared store's entries at the moment of the call, in store order.
std::vector<std::pair<QString, QString>> jpReadingReplacementDictionary();

}  // namespace uvo

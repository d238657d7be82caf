// Re-application of the custom dictionary to the whole transcript when the dictionary sheet closes.
#include "core/TranscriptionViewModel.h"

#include "core/dictionary/CustomDictionaryStore.h"
#include "core/text/TextProcessing.h"

namespace uvo {

void TranscriptionViewModel::reapplyDictionary()
{
    // A file that exists publishes its list only later, so the entries in memory now (the editors'
    // latest changes) are the ones applied; only a missing file empties the dictionary at once.
    CustomDictionaryStore::shared().load();
    text::DictionaryMatcher dictionary(jpReadingReplacementDictionary());
    const int count = static_cast<int>(segments().size());
    for (int i = 0; i < count && i < static_cast<int>(segments().size()); ++i) {
        SpeakerSegment row = segments()[static_cast<size_t>(i)];
        row.text = row.rawText.isEmpty() ? row.rawText : dictionary.apply(row.rawText);
        setSegment(i, std::move(row));
    }
}

}  // namespace uvo

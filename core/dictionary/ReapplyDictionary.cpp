// Placeholder until the dictionary replacement lands: texts are copied from the raw text.
#include "core/TranscriptionViewModel.h"

#include "core/dictionary/CustomDictionaryStore.h"

namespace uvo {

void TranscriptionViewModel::reapplyDictionary()
{
    CustomDictionaryStore::shared().load();
}

}  // namespace uvo

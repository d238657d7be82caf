// Placeholder until the run driver lands: a run ends at once with an error.
#include "core/TranscriptionViewModel.h"

namespace uvo {

QCoro::Task<> TranscriptionViewModel::runTranscription()
{
    setProgressText(QStringLiteral("エラー: 文字起こしはまだ利用できません。"));
    co_return;
}

}  // namespace uvo

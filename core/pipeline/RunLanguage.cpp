#include "core/pipeline/RunLanguage.h"

#include <QHash>

namespace uvo::pipeline {

namespace {
const QString kJapanese = QStringLiteral("ja");
}

bool RunLanguage::showsIdentificationText(int chunkIndex, int windowCount, bool singleLanguage) const
{
    return m_detectionFlag && chunkIndex == 0 && singleLanguage && m_detections.size() <= kVoteSize &&
           windowCount >= kMinWindowsForIdentificationText;
}

RunLanguage::Next RunLanguage::afterResult(const std::optional<QString>& reported, int chunkIndex, bool singleLanguage)
{
    if (!m_runLanguage.isEmpty() || !reported) return Next::GoOn;
    m_detections.append(*reported);
    if (!m_detectionFlag) return Next::GoOn;
    if (chunkIndex != 0 || !singleLanguage || m_detections.size() != kVoteSize) return Next::GoOn;

    // With five votes a tie for the highest count can only happen below the majority, so the first
    // code to reach the highest count is as good as any.
    QHash<QString, int> counts;
    QString winner;
    int highest = 0;
    for (const QString& code : m_detections) {
        const int c = ++counts[code];
        if (c > highest) {
            highest = c;
            winner = code;
        }
    }
    if (highest < kFixWithRestart) return Next::GoOn;
    m_runLanguage = winner;
    m_detectionFlag = false;
    return highest >= kFixWithoutRestart ? Next::GoOn : Next::Restart;
}

bool RunLanguage::isJapanese(const std::optional<QString>& reported) const
{
    return (reported && *reported == kJapanese) || m_runLanguage == kJapanese;
}

}  // namespace uvo::pipeline

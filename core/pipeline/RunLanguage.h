#pragma once
// Which language each transcription call of a run asks for, and whether a window counts as Japanese.
//
// A run starts identifying: every call asks the engine to identify the language. With the setting
// "single language" on, the fifth language reported in the first chunk triggers a vote over the five
// reports: a code reported five times is fixed for the rest of the run; one reported three or four
// times is fixed too, and the first chunk's windows are transcribed again from the first; otherwise
// nothing is fixed and every call of the run keeps identifying.
//
//   RunLanguage lang;
//   if (lang.showsIdentificationText(i, K, single)) progress("言語識別中...");
//   auto out = co_await transcriber->transcribe(url, range, lang.detectionFlag(), lang.runLanguage());
//   if (lang.afterResult(out->language, i, single) == RunLanguage::Next::Restart) ...;
//   bool japanese = lang.isJapanese(out->language);
//
// A plain value, part of the run's state; GUI thread.

#include <QString>
#include <QStringList>

#include <optional>

namespace uvo::pipeline {

class RunLanguage {
public:
    static constexpr int kVoteSize = 5;          // reports that trigger the vote
    static constexpr int kFixWithoutRestart = 5;  // unanimous: the windows so far stand
    static constexpr int kFixWithRestart = 3;     // a majority: fixed, the first chunk starts over
    static constexpr int kMinWindowsForIdentificationText = 6;

    enum class Next { GoOn, Restart };

    bool detectionFlag() const { return m_detectionFlag; }
    const QString& runLanguage() const { return m_runLanguage; }
    const QStringList& detections() const { return m_detections; }

    // Before a window's transcription: whether "言語識別中..." replaces the window's progress text.
    bool showsIdentificationText(int chunkIndex, int windowCount, bool singleLanguage) const;

    // After each successful transcription call, with the language it reported.
    Next afterResult(const std::optional<QString>& reported, int chunkIndex, bool singleLanguage);

    // Whether the window whose call reported `reported` is Japanese (after `afterResult`).
    bool isJapanese(const std::optional<QString>& reported) const;

private:
    bool m_detectionFlag = true;
    QString m_runLanguage;
    QStringList m_detections;
};

}  // namespace uvo::pipeline

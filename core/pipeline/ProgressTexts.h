#pragma once
// The progress texts of a run; the model re-download's messages use the same lookup. Each goes
// through Qt's translation lookup keyed by its Japanese text; with no translation installed the
// Japanese text is what is shown. Numbers are counted from 1.

#include "base/Error.h"

#include <QCoreApplication>
#include <QString>

namespace uvo::pipeline::progress {

inline QString tr(const char* key) { return QCoreApplication::translate("TranscriptionViewModel", key); }

inline QString readingDuration() { return tr("音声長さ取得中..."); }
inline QString exporting(size_t n, size_t count) { return tr("音声分割中... (チャンク%1/%2)").arg(n).arg(count); }
inline QString diarizing(size_t n, size_t count) { return tr("話者分離中... (チャンク%1/%2)").arg(n).arg(count); }
inline QString identifyingLanguage() { return tr("言語識別中..."); }
inline QString transcribing(size_t n, size_t count, size_t window, size_t windows)
{
    return tr("文字起こし中... (チャンク%1/%2, %3/%4)").arg(n).arg(count).arg(window).arg(windows);
}
inline QString done() { return tr("完了"); }
inline QString failed(const Error& error) { return tr("エラー: %1").arg(error.description); }

}  // namespace uvo::pipeline::progress

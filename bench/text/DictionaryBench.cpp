// The custom dictionary at its limit (1000 entries) over a one-hour transcript (about 2,000 rows):
// once per row as the run applies it, and once over all rows as the dictionary sheet's close does.
// Also the other per-turn text steps over the same rows, for comparison.
#include "core/dictionary/CustomDictionaryStore.h"
#include "core/text/TextProcessing.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

using namespace uvo;

namespace {

constexpr int kEntries = 1000;
constexpr int kRows = 2000;

// データベース, フィードバック and スケジュール stand here just as the dictionary below spells them. クベルネティス differs
// from its entry by one small character, and 田中さん is written in kanji where the entry holds the
// reading.
const QStringList kPhrases = {
    QStringLiteral("今日は皆さんに新しいプロジェクトについてお話しします"),
    QStringLiteral("先週の会議で決まったことを確認しておきたいと思います"),
    QStringLiteral("えっとその件については来週までに資料をまとめておきます"),
    QStringLiteral("サーバーの移行はクベルネティスで進める予定です"),
    QStringLiteral("田中さんからの質問に答えると予算はまだ決まっていません"),
    QStringLiteral("データベースのバックアップは毎晩自動で取っています"),
    QStringLiteral("なるほどそれならスケジュールを少し見直した方がいいですね"),
    QStringLiteral("お客様からのフィードバックはおおむね良好でした"),
    QStringLiteral("次のスライドをご覧ください売上は前年比で伸びています"),
    QStringLiteral("はいわかりましたではその方向で進めましょう"),
};

const QString kKatakana = QStringLiteral("アイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワンガギグゲゴザジズゼゾダデドバビブベボパピプペポャュョッー");

std::vector<DictionaryEntry> makeDictionary()
{
    // The fixed seed gives both dictionary benchmarks the same random readings; only the ids
    // differ.
    QRandomGenerator rng(42);
    std::vector<DictionaryEntry> entries;
    // A few entries that do occur in the transcript, the rest random readings of 3 to 12 characters.
    const QStringList real = {QStringLiteral("クベルネテス"), QStringLiteral("タナカサン"), QStringLiteral("データベース"),
                              QStringLiteral("フィードバック"), QStringLiteral("スケジュール")};
    for (const QString& r : real) entries.push_back({QUuid::createUuid(), r, r + QStringLiteral("(置換)")});
    // The five real entries count towards the limit, so 995 random ones follow. bounded(10) yields
    // 0 to 9, hence lengths of 3 to 12, and the replacements run from 語5 to 語999.
    while (static_cast<int>(entries.size()) < kEntries) {
        QString reading;
        const int length = 3 + static_cast<int>(rng.bounded(10));
        for (int i = 0; i < length; ++i) reading += kKatakana[static_cast<qsizetype>(rng.bounded(kKatakana.size()))];
        entries.push_back({QUuid::createUuid(), reading, QStringLiteral("語%1").arg(entries.size())});
    }
    return entries;
}

std::vector<QString> makeTranscript()
{
    std::vector<QString> rows;
    // Each row is a whole phrase plus the first 12 to 20 characters of a different one: row 4
    // joins phrase 4 and 16 characters of phrase 1. The pattern repeats after 90 rows.
    for (int i = 0; i < kRows; ++i) rows.push_back(kPhrases[i % kPhrases.size()] + kPhrases[(i * 7 + 3) % kPhrases.size()].left(12 + i % 9));
    return rows;
}

void BM_DictionaryPerRow(benchmark::State& state)
{
    CustomDictionaryStore::shared().setEntries(makeDictionary());
    const auto rows = makeTranscript();
    // One iteration covers all 2000 rows, so a reported 40 ms means 0.02 ms per row. Filling the
    // store and building the rows stay outside the timing.
    for (auto _ : state)
        for (const QString& row : rows) benchmark::DoNotOptimize(text::applyCustomDictionary(row));
    state.counters["rows"] = kRows;
    state.counters["entries"] = kEntries;
}
BENCHMARK(BM_DictionaryPerRow)->Unit(benchmark::kMillisecond);

void BM_DictionaryOverAllRows(benchmark::State& state)
{
    CustomDictionaryStore::shared().setEntries(makeDictionary());
    const auto rows = makeTranscript();
    for (auto _ : state) {
        // Built inside the timed loop on purpose of measure: an iteration pays for one matcher and
        // then 2000 uses of it.
        text::DictionaryMatcher dictionary(jpReadingReplacementDictionary());
        for (const QString& row : rows) benchmark::DoNotOptimize(dictionary.apply(row));
    }
    state.counters["rows"] = kRows;
}
BENCHMARK(BM_DictionaryOverAllRows)->Unit(benchmark::kMillisecond);

void BM_OtherTextSteps(benchmark::State& state)
{
    const auto rows = makeTranscript();
    for (auto _ : state) {
        for (const QString& row : rows) {
            QString t = text::stripSpecialTokens(row);
            // The repetition check runs only for rows that the first check does not flag.
            benchmark::DoNotOptimize(text::isHallucination(t, 5, 10) || text::hasFuzzyRepetition(t, 5, 10, 0.8));
            benchmark::DoNotOptimize(text::splitSentences(text::addJapanesePunctuation(t)));
        }
    }
    state.counters["rows"] = kRows;
}
BENCHMARK(BM_OtherTextSteps)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // The application object and the text layer come before the benchmarks; if the layer cannot
    // open, nothing is measured and the exit code is 1.
    QCoreApplication app(argc, argv);
    if (auto ok = text::openTextLayer(); !ok) {
        fprintf(stderr, "%s\n", qPrintable(ok.error().description));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The transcript table: time display and entry, speaker confidence and its colours, editing with
// write-back, rationed reloads, row heights and the playback action.
#include "core/TranscriptionViewModel.h"
#include "tests/support/FakeEngineFactory.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/mainwindow/MainWindowTestSupport.h"
#include "ui/mainwindow/SegmentTableView.h"

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

using namespace uvo;
using namespace uvo::test;
using Model = SegmentTableModel;

namespace {

TEST(TimecodeTest, display_rounds_to_hundredths_and_widens_the_hours)
{
    const std::vector<std::pair<double, const char*>> cases{
        {61.25, "00:01:01.25"}, {0.004, "00:00:00.00"}, {0.005, "00:00:00.01"},
        {360000.0, "100:00:00.00"}, {3599.999, "01:00:00.00"}, {0.0, "00:00:00.00"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(Model::formatTimecode(seconds), QString::fromLatin1(text)) << seconds;
}

// Blanks at the ends are trimmed, the text is split at the colons and parts that are no number are
// dropped. Two numbers left are minutes and seconds, three are hours, minutes and seconds; other
// counts give no value. So "1::2" and "a:1:2" both leave 1 and 2, which is 62 s. Negative and
// non-finite entries give no value either.
TEST(TimecodeTest, entry_reads_minutes_or_hours_with_hundredths)
{
    // The digits after the dot are a count of hundredths, not a decimal fraction: ".5" adds 5/100
    // (62.05), ".50" adds 50/100 (62.5) and ".123" adds 123/100 (63.23). If they are no number
    // they add nothing, so "00:00:01.x" is 1 s. "1e1" is read as the number 10, hence 600 s.
    const std::vector<std::pair<const char*, std::optional<double>>> cases{
        {"1:02", 62.0},
        {"0:01:05", 65.0},
        {" \t00:00:10.00\u3000", 10.0},
        {"00:01:02.5", 62.05},
        {"00:01:02.50", 62.5},
        {"1:02.123", 63.23},
        {"1::2", 62.0},
        {"a:1:2", 62.0},
        {"5", std::nullopt},
        {"1:2:3:4", std::nullopt},
        {"-1:00", std::nullopt},
        {"00:00:01.x", 1.0},
        {"1:02\n", std::nullopt},      // a line break is not a blank: "02\n" is no number
        {" 1:02", 62.0},
        {"1: 02", std::nullopt},       // " 02" has a leading blank: skipped, leaving one number
        {"1e1:0", 600.0},
        {"inf:0", std::nullopt},       // could not be shown again
        {"nan:0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        // The third entry ends in an ideographic space, which takes three bytes in UTF-8; read as
        // Latin-1 it would become three other characters.
        const auto parsed = Model::parseTimecode(QString::fromUtf8(text));
        // A mismatch has to end the test here, because the comparison below dereferences both
        // values.
        ASSERT_EQ(parsed.has_value(), expected.has_value());
        if (expected) {
            EXPECT_NEAR(*parsed, *expected, 1e-9);
        }
    }
}

std::vector<float> vec(std::initializer_list<float> v) { return v; }

// Row 0 is compared with the mean voice vector of the other rows of its speaker, its own left out.
// For (1,0) against (1,0) and (0,1) the mean is (0.5, 0.5) and the cosine 0.5 / 0.7071 = 0.7071.
// Averaging the two cosines would give 0.5, and counting row 0 in the mean about 0.894.
TEST(ConfidenceTest, agreement_with_the_speakers_other_rows)
{
    struct Case {
        const char* name;
        std::vector<SpeakerSegment> rows;
        std::optional<float> expected;
        const char* tooltip;
    };
    // Missing data has three outcomes. A row without a vector has no confidence and an empty
    // tooltip. A row without a usable companion (none, one without a vector, one of another
    // length) gets a fixed 0.75. A companion mean of zero length has no direction and gives -1.
    const std::vector<Case> cases{
        {"no voice vector", {row("A", 0, 1, "x"), row("A", 1, 2, "y", vec({1, 0}))}, std::nullopt, ""},
        {"no companion", {row("A", 0, 1, "x", vec({1, 0})), row("B", 1, 2, "y", vec({1, 0}))}, 0.75f, "信頼度: 75%"},
        {"same direction", {row("A", 0, 1, "x", vec({1, 1})), row("A", 1, 2, "y", vec({2, 2}))}, 1.0f, "信頼度: 100%"},
        {"mean of two companions",
         {row("A", 0, 1, "x", vec({1, 0})), row("A", 1, 2, "y", vec({1, 0})), row("A", 2, 3, "z", vec({0, 1}))},
         0.70710677f, "信頼度: 71%"},
        {"companions without vectors are ignored", {row("A", 0, 1, "x", vec({1, 0})), row("A", 1, 2, "y")}, 0.75f,
         "信頼度: 75%"},
        {"zero mean", {row("A", 0, 1, "x", vec({1, 0})), row("A", 1, 2, "y", vec({0, 0}))}, -1.0f, "信頼度: -100%"},
        {"shorter companion skipped", {row("A", 0, 1, "x", vec({1, 0})), row("A", 1, 2, "y", vec({1}))}, 0.75f,
         "信頼度: 75%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = Model::speakerConfidence(c.rows, 0);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_NEAR(*got, *c.expected, 1e-6);
        }
        EXPECT_EQ(Model::confidenceToolTip(got), QString::fromUtf8(c.tooltip));
    }
    // Percentages are rounded, not cut off: 75.6 becomes 76.
    EXPECT_EQ(Model::confidenceToolTip(0.756f), QString::fromUtf8("信頼度: 76%"));
    // Vectors that cannot be compared, being empty or of different lengths, score -1, the lowest
    // cosine.
    EXPECT_EQ(Model::cosineSimilarity({}, {}), -1.0f);
    EXPECT_EQ(Model::cosineSimilarity(vec({1, 2}), vec({1})), -1.0f);
}

// The lower bound belongs to its band: green from 0.8, yellow from 0.65 to just below 0.8, red
// under that. The values lie on the bounds and just below them, so turning a >= into a > fails
// here. The fixed 0.75 of a speaker with a single row lands in yellow.
TEST(ConfidenceTest, bands_and_palettes)
{
    struct Case {
        std::optional<float> c;
        QColor light, dark;
    };
    const std::vector<Case> cases{
        {0.8f, QColor(200, 255, 200), QColor(80, 120, 80)},
        {0.99f, QColor(200, 255, 200), QColor(80, 120, 80)},
        {0.79999f, QColor(255, 255, 200), QColor(120, 120, 80)},
        {0.65f, QColor(255, 255, 200), QColor(120, 120, 80)},
        {0.6499f, QColor(255, 200, 200), QColor(120, 80, 80)},
        {-1.0f, QColor(255, 200, 200), QColor(120, 80, 80)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Model::confidenceColor(c.c, false), c.light) << *c.c;
        EXPECT_EQ(Model::confidenceColor(c.c, true), c.dark) << *c.c;
    }
    // Without a confidence the colour is fully transparent, so it tints nothing.
    EXPECT_EQ(Model::confidenceColor(std::nullopt, false).alpha(), 0);
}

// A real table view on a real view model, with stub services behind it. Members are destroyed in
// reverse order of declaration, so the view goes before the view model whose raw pointer it was
// given; keep the view declared last.
class SegmentTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetUserFolders();
        createModelPlaceholders();
        vm = std::make_unique<TranscriptionViewModel>(std::make_shared<StubDiarizationService>(),
                                                      std::make_shared<StubTranscriptionService>(),
                                                      std::make_shared<JSONSpeakerStore>("person.json"));
        // The two rows of Person 1 share a vector, so each agrees fully with the other (1.0,
        // green); Person 2 has a single row and gets 0.75. The tests below count on these values,
        // on the times and on there being three rows. The rows are set before the view is built,
        // so it starts out with them.
        vm->setSegments({row("Person 1", 0.0, 2.5, "こんにちは。", {1, 0}), row("Person 1", 2.5, 5.0, "今日は晴れです。", {1, 0}),
                         row("Person 2", 5.0, 7.0, "そうですね。", {0, 1})});
        view = std::make_unique<SegmentTableView>(vm.get(), player);
        view->resize(900, 400);
        view->show();
        // Runs what building and showing the view has queued, so that a test starts from a
        // laid-out table and its signal spy counts only what the test itself causes.
        QCoreApplication::processEvents();
    }

    Model& model() { return *view->segmentModel(); }

    // Types into a cell through its editor and ends the edit with Return.
    void typeInto(int r, int column, const QString& text)
    {
        const QModelIndex index = model().index(r, column);
        view->setCurrentIndex(index);
        view->edit(index);
        // The editor is reached through the focus, as it can be either of two widget classes. A
        // failed ASSERT or FAIL leaves only this helper; the calling test goes on.
        QWidget* editor = QApplication::focusWidget();
        ASSERT_NE(editor, nullptr);
        // QTest types ASCII only: the text goes in as an input method would commit it.
        if (auto* line = qobject_cast<QLineEdit*>(editor)) {
            // Selecting the old text first makes the insert replace it instead of adding to it.
            line->selectAll();
            line->insert(text);
        } else if (auto* plain = qobject_cast<QPlainTextEdit*>(editor)) {
            plain->selectAll();
            plain->insertPlainText(text);
        } else {
            FAIL() << "unexpected editor";
        }
        EXPECT_TRUE(model().isEditing());
        // Return has to end the edit in the multi-line editor too, rather than break the line.
        // Processing events afterwards runs the reload that the written change may have queued.
        QTest::keyClick(editor, Qt::Key_Return);
        QCoreApplication::processEvents();
    }

    std::shared_ptr<RecordingPlayer> player = std::make_shared<RecordingPlayer>();
    std::unique_ptr<TranscriptionViewModel> vm;
    std::unique_ptr<SegmentTableView> view;
};

TEST_F(SegmentTableTest, four_columns_with_their_titles_and_widths)
{
    const std::vector<std::pair<const char*, int>> columns{{"開始", 90}, {"終了", 90}, {"話者", 140}, {"本文", 0}};
    ASSERT_EQ(model().columnCount(), 4);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(model().headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(), QString::fromUtf8(columns[c].first));
        // A width of 0 marks the text column, whose width depends on the view: 900 less 90 + 90 +
        // 140 leaves somewhat under 580.
        if (columns[c].second) {
            EXPECT_EQ(view->columnWidth(c), columns[c].second);
        }
    }
    EXPECT_GE(view->columnWidth(Model::body), 200) << "the text column takes the width left over";
    // Resizing is held within limits for the column: 400 comes back as 240 for the speaker, and 10
    // as 80 for the start time.
    view->horizontalHeader()->resizeSection(Model::speaker, 400);
    EXPECT_EQ(view->columnWidth(Model::speaker), 240);
    view->horizontalHeader()->resizeSection(Model::startTime, 10);
    EXPECT_EQ(view->columnWidth(Model::startTime), 80);
    EXPECT_EQ(model().data(model().index(1, Model::startTime), Qt::DisplayRole).toString(), "00:00:02.50");
    EXPECT_EQ(model().data(model().index(2, Model::speaker), Qt::DisplayRole).toString(), "Person 2");
}

// Row 0 scores 1.0 and so takes the green of the light palette; row 2 has no companion, hence 75%.
// The text column carries no background of its own.
TEST_F(SegmentTableTest, speaker_cell_gets_its_band_colour_and_tooltip)
{
    const auto brush = model().data(model().index(0, Model::speaker), Qt::BackgroundRole).value<QBrush>();
    EXPECT_EQ(brush.color(), QColor(200, 255, 200));
    EXPECT_EQ(model().data(model().index(2, Model::speaker), Qt::ToolTipRole).toString(), QString::fromUtf8("信頼度: 75%"));
    EXPECT_FALSE(model().data(model().index(0, Model::body), Qt::BackgroundRole).isValid());
}

// Renaming writes the display name and leaves speakerID alone. Were rows grouped by name, row 1
// would lose its companion here, fall to 0.75 and turn from green to yellow.
TEST_F(SegmentTableTest, editing_the_speaker_changes_only_that_row)
{
    typeInto(0, Model::speaker, QStringLiteral("田中"));
    EXPECT_EQ(vm->segments()[0].speakerDisplayName, QString::fromUtf8("田中"));
    EXPECT_EQ(vm->segments()[0].speakerID, "Person 1");
    EXPECT_EQ(vm->segments()[1].speakerDisplayName, "Person 1");
    EXPECT_FALSE(model().isEditing());
    // The colour follows speakerID, so it does not change.
    EXPECT_EQ(model().data(model().index(1, Model::speaker), Qt::BackgroundRole).value<QBrush>().color(),
              QColor(200, 255, 200));
}

TEST_F(SegmentTableTest, editing_the_body_sets_text_and_raw_text)
{
    // Gives the row a raw text unlike its text, so that the checks below can tell that the edit
    // replaced both. The lambda changes a copy, which is complete before setSegment is called.
    vm->setSegment(1, [&] {
        auto r = vm->segments()[1];
        r.rawText = QStringLiteral("きょうははれです");
        return r;
    }());
    typeInto(1, Model::body, QStringLiteral("今日は雨です。"));
    EXPECT_EQ(vm->segments()[1].text, QString::fromUtf8("今日は雨です。"));
    EXPECT_EQ(vm->segments()[1].rawText, QString::fromUtf8("今日は雨です。"));
    // Both fields now hold the sentence, yet the plain text must contain it just once.
    EXPECT_EQ(vm->makePlainText().count(QString::fromUtf8("今日は雨です。")), 1);
}

TEST_F(SegmentTableTest, time_entries_that_parse_are_written_and_others_dropped)
{
    // The row still ends at 7.0 here, so the new start lies after the end and is written all the
    // same: an entry has to be a time, not one that fits the row.
    typeInto(2, Model::startTime, QStringLiteral("1:02"));
    EXPECT_DOUBLE_EQ(vm->segments()[2].startTime, 62.0);
    // ".5" means five hundredths, so the result is 65 + 0.05.
    typeInto(2, Model::endTime, QStringLiteral("00:01:05.5"));
    EXPECT_DOUBLE_EQ(vm->segments()[2].endTime, 65.05);
    // "abc" leaves no number, so nothing is written and 62.0 stays, but the edit ends as usual.
    typeInto(2, Model::startTime, QStringLiteral("abc"));
    EXPECT_DOUBLE_EQ(vm->segments()[2].startTime, 62.0);
    EXPECT_FALSE(model().isEditing());
    // No re-sorting after a time edit.
    EXPECT_EQ(vm->segments()[2].text, QString::fromUtf8("そうですね。"));
}

TEST_F(SegmentTableTest, only_changes_of_id_text_or_speaker_name_reload)
{
    QSignalSpy reloaded(&model(), &Model::reloaded);
    // The first update changes three fields at once, none of which calls for a reload. The second
    // keeps them and adds a new text, so the one reload counted is due to the text.
    auto edited = vm->segments()[0];
    edited.startTime = 1.0;
    edited.embedding = {0, 1};
    edited.rawText = QStringLiteral("raw");
    vm->setSegment(0, edited);
    QCoreApplication::processEvents();
    EXPECT_EQ(reloaded.count(), 0);

    edited.text = QStringLiteral("変更");
    vm->setSegment(0, edited);
    EXPECT_EQ(reloaded.count(), 0) << "the reload is queued, not done inside the update";
    QCoreApplication::processEvents();
    EXPECT_EQ(reloaded.count(), 1);
}

TEST_F(SegmentTableTest, rows_published_during_an_edit_are_shown_when_it_ends)
{
    const QModelIndex index = model().index(0, Model::body);
    view->setCurrentIndex(index);
    view->edit(index);
    ASSERT_TRUE(model().isEditing());
    // The view model holds four rows from here on while the table keeps showing three, so the open
    // editor stays on its row. Escape ends the edit and lets the held-back reload through.
    auto rows = vm->segments();
    rows.push_back(row("Person 3", 7, 8, "追加の行"));
    vm->setSegments(rows);
    QCoreApplication::processEvents();
    EXPECT_EQ(model().rowCount(), 3) << "no reload while editing";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_FALSE(model().isEditing());
    EXPECT_EQ(model().rowCount(), 4);
    EXPECT_EQ(vm->segments()[0].text, QString::fromUtf8("こんにちは。")) << "an abandoned edit writes nothing";
}

TEST_F(SegmentTableTest, rows_beyond_the_list_are_handled_without_effect)
{
    vm->setSegments({});  // the reload is still queued: the view still knows three rows
    // Until the queued reload runs, the table's row count and the list disagree, so access by row
    // has to be checked against the list itself: the data is an invalid variant, the height is the
    // 22 of a short row, and a commit is dropped.
    EXPECT_FALSE(model().data(model().index(2, Model::body), Qt::DisplayRole).isValid());
    EXPECT_EQ(view->rowHeight(2), 22);
    model().commitEdit(2, Model::body, QStringLiteral("x"));
    EXPECT_TRUE(vm->segments().empty());
    QCoreApplication::processEvents();
    EXPECT_EQ(model().rowCount(), 0);
}

TEST_F(SegmentTableTest, row_heights_fit_the_wrapped_text_of_the_body_column)
{
    EXPECT_EQ(view->rowHeight(0), 22);
    QString longText;
    // Forty times ten characters, far more than one line of the text column holds; the height must
    // exceed two rows of 22.
    for (int i = 0; i < 40; ++i) longText += QStringLiteral("長い文章が続きます。");
    auto r = vm->segments()[0];
    r.text = longText;
    vm->setSegment(0, r);
    QCoreApplication::processEvents();
    const int tall = view->rowHeight(0);
    EXPECT_GT(tall, 44);
    EXPECT_EQ(view->verticalHeader()->sectionSize(0), tall);
    // The speaker column gives up 60 pixels and the view gains 700, which go to the text column.
    // The text stays as it is, so the change of width alone has to bring new heights to the view
    // and its header.
    view->horizontalHeader()->resizeSection(Model::speaker, 80);
    view->resize(1600, 400);
    QCoreApplication::processEvents();
    EXPECT_LT(view->rowHeight(0), tall) << "a wider text column needs fewer lines";
    EXPECT_EQ(view->verticalHeader()->sectionSize(0), view->rowHeight(0));
}

TEST_F(SegmentTableTest, play_action_needs_a_row_and_a_playback_file)
{
    // Row 1 exists, so only the missing file holds playback back.
    view->playSelectedSegment(1);
    EXPECT_TRUE(player->requests.empty()) << "no playback file yet";
    const QUrl copy = QUrl::fromLocalFile("/tmp/QovantaTemp/qovanta-A.m4a");
    view->setAudioURL(copy);
    // With a file set, -1 and 3 lie just outside the valid rows 0 to 2.
    view->playSelectedSegment(-1);
    view->playSelectedSegment(3);
    EXPECT_TRUE(player->requests.empty());
    // Through the context menu, on the row under the pointer.
    const QRect cell = view->visualRect(model().index(1, Model::body));
    // The menu is built but not popped up, so its action can be triggered without a blocking menu
    // loop. The position must lead to row 1, whose 2.5 to 5.0 s the player is then asked for. The
    // test deletes the menu itself.
    QMenu* menu = view->makeContextMenu(cell.center());
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().first()->text(), QString::fromUtf8("音声を再生"));
    menu->actions().first()->trigger();
    ASSERT_EQ(player->requests.size(), 1u);
    EXPECT_DOUBLE_EQ(player->requests[0].start, 2.5);
    EXPECT_DOUBLE_EQ(player->requests[0].end, 5.0);
    EXPECT_EQ(player->requests[0].url, copy);
    delete menu;
}

}  // namespace

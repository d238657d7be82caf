/*
 * Pins the exact text that the transcript exports produce: SRT, plain text and CSV. Each test
 * loads rows into a view model and compares the whole output or one line of it, so separators,
 * quoting and the final newline all count. Timestamps are rounded to milliseconds for SRT, whereas
 * CSV keeps the full precision of the stored times.
 */
#include "tests/support/ViewModels.h"
#include "core/TranscriptionViewModel.h"
#include "tests/support/FakeEngineFactory.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace uvo;

namespace {

class TranscriptWritersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::resetUserFolders();
        test::createModelPlaceholders();
        vm = test::makeViewModel();
    }
    // Replaces the whole transcript, so a test can call it repeatedly. Each tuple holds the
    // displayed name, start, end and text; the speaker id is the same throughout.
    void rows(std::vector<std::tuple<QString, double, double, QString>> r)
    {
        std::vector<SpeakerSegment> out;
        for (auto& [name, s, e, text] : r) out.push_back(SpeakerSegment::make("id", name, s, e, text, text, {}));
        vm->setSegments(std::move(out));
    }
    std::unique_ptr<TranscriptionViewModel> vm;
};

}  // namespace

TEST(SrtTimestampTest, rounding_and_carries)
{
    // Rounding to whole milliseconds comes before the split into fields. 59.9996 s becomes 60000
    // ms and carries into the minute; rounding the fraction alone would leave 1000 in a
    // three-digit field. Hours are padded to two digits but may grow, as in 100.
    const std::pair<double, const char*> cases[] = {
        {0, "00:00:00,000"},         {3.0, "00:00:03,000"},        {61.2345, "00:01:01,235"},
        {3723.5, "01:02:03,500"},    {0.0005, "00:00:00,001"},     {59.9996, "00:01:00,000"},
        {3599.9995, "01:00:00,000"}, {360000.0, "100:00:00,000"},
    };
    for (auto [t, text] : cases) EXPECT_EQ(TranscriptionViewModel::srtTimestamp(t), text) << t;
}

TEST_F(TranscriptWritersTest, empty_transcript)
{
    EXPECT_EQ(vm->makeSRT(), "");
    EXPECT_EQ(vm->makePlainText(), "");
    EXPECT_EQ(vm->makeCSV(), "index,start,end,speaker,text");
}

TEST_F(TranscriptWritersTest, srt_and_plain_text)
{
    rows({{"Person 1", 0.0, 2.5, "こんにちは。"}, {"Person 2", 2.5, 5.0, "はい,\"そう\"\n次"}});
    // A blank line separates the blocks and the last one ends in a single newline. Line breaks and
    // quotes inside a text pass through unchanged.
    EXPECT_EQ(vm->makeSRT(),
              "1\n00:00:00,000 --> 00:00:02,500\nPerson 1: こんにちは。\n\n"
              "2\n00:00:02,500 --> 00:00:05,000\nPerson 2: はい,\"そう\"\n次\n");
    EXPECT_EQ(vm->makePlainText(), "Person 1: こんにちは。\nPerson 2: はい,\"そう\"\n次");
    rows({{"", 1, 2, ""}});
    EXPECT_EQ(vm->makeSRT(), "1\n00:00:01,000 --> 00:00:02,000\n: \n");
    EXPECT_EQ(vm->makePlainText(), ": ");
}

TEST_F(TranscriptWritersTest, csv_numbers_and_quoting)
{
    rows({{"Person 2", 12.5, 15.0, "\"a\""}});
    // Index 0 is the header. Splitting at newlines finds the row only because its text contains
    // none.
    const QString line = vm->makeCSV().split('\n').at(1);
    EXPECT_EQ(line, "1,12.5,15.0,\"Person 2\",\"\"\"a\"\"\"");
    EXPECT_EQ(line.size(), 30 - 1 + 1);  // row number 1 here instead of 3: same length

    // Covers a doubled quote, a comma and line break inside a field, and an empty text that is
    // still quoted. The first row ends before it starts, and its times are written as given.
    rows({{"a\"b", 3, 0.1, "x,y\nz"}, {"n", 1234.25, 1.001625, ""}, {"z", 0, 0, ""}});
    EXPECT_EQ(vm->makeCSV(),
              "index,start,end,speaker,text\n"
              "1,3.0,0.1,\"a\"\"b\",\"x,y\nz\"\n"
              "2,1234.25,1.001625,\"n\",\"\"\n"
              "3,0.0,0.0,\"z\",\"\"");
}

// Shortest decimals that read back the same, never in exponent form (which once gave "1e+05").
TEST_F(TranscriptWritersTest, csv_times_are_plain_decimals)
{
    struct Case {
        double seconds;
        const char* text;
    };
    // Whole numbers get a trailing .0, and other values as many digits as they need: 0.1 + 0.2
    // takes 17, since 0.3 would read back as a different double.
    const Case cases[] = {
        {100000.0, "100000.0"}, {0.0005, "0.0005"}, {1e-05, "0.00001"}, {1234567.0, "1234567.0"},
        {3600.0, "3600.0"},     {0.1, "0.1"},       {86400.25, "86400.25"}, {1.001625, "1.001625"},
        {1e21, "1000000000000000000000.0"}, {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const Case& c : cases) {
        rows({{"A", c.seconds, c.seconds, ""}});
        EXPECT_EQ(vm->makeCSV().split('\n').at(1), QString("1,%1,%1,\"A\",\"\"").arg(c.text)) << c.text;
        EXPECT_EQ(std::strtod(c.text, nullptr), c.seconds) << c.text;  // reads back as the same value
    }
    rows({{"A", 5e-324, 1.7976931348623157e308, ""}});  // the extremes still come out whole and plain
    const QStringList fields = vm->makeCSV().split('\n').at(1).split(',');
    EXPECT_EQ(std::strtod(fields.at(1).toStdString().c_str(), nullptr), 5e-324);  // subnormal: strtod, not stod
    EXPECT_EQ(std::strtod(fields.at(2).toStdString().c_str(), nullptr), 1.7976931348623157e308);
    EXPECT_FALSE(fields.at(1).contains('e'));
    EXPECT_TRUE(fields.at(2).endsWith(".0"));
}

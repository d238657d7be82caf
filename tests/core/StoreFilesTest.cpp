/*
 * Tests the files that hold profiles and dictionary entries: what decoding accepts, the exact
 * bytes encoding produces, and what happens to an existing file when a write fails or meets
 * damaged content. Decoding is all or nothing, so one bad object rejects the whole file. A write
 * encodes first, moves an unreadable predecessor aside and only then replaces the file, so old
 * content is not lost at any of these steps. Helpers plant and read raw bytes in the test root,
 * bypassing the code under test. The last test covers where the speaker store places its file.
 */
#include "core/Folders.h"
#include "core/dictionary/DictionaryFile.h"
#include "core/services/ProfileFile.h"
#include "core/services/SpeakerStore.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

using namespace uvo;
using jsonfile::FileState;

namespace {

// Puts exact bytes at a name in the test root, replacing earlier content, so that a test can start
// from damaged files which the encoders would not produce.
QString writeFile(const QString& name, const QByteArray& bytes)
{
    const QString path = QDir(test::root()).filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
    return path;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Lists the files that a write has moved out of the way, for a store with the given name before
// its .json ending.
QStringList asideFiles(const QString& prefix)
{
    return QDir(test::root()).entryList({prefix + ".unreadable-*.json"}, QDir::Files);
}

}  // namespace

// A disk that fills up partway through the write, below and above the 16 KB that a buffered file
// would keep in memory until the end: the write reports the failure and the file keeps every byte.
TEST(AtomicWriteTest, a_write_that_runs_out_of_room_fails_and_keeps_the_old_file)
{
    struct Case {
        rlim_t room;
        qsizetype size;
    };
    const QByteArray old = QByteArray("[\"old content\"]").repeated(300);
    for (const Case& c : {Case{0, 8000}, Case{4096, 8000}, Case{4096, 100000}, Case{65536, 100000}}) {
        SCOPED_TRACE(testing::Message() << "room " << c.room << ", write " << c.size);
        // Written before the limit takes effect: the old content is 15 * 300 = 4500 bytes and
        // would itself not fit into the smaller rooms.
        const QString path = writeFile("store.json", old);
        // Declared outside the block so that the limit is lifted before the outcome and the folder
        // are examined.
        Result<void> written = Error::make("test", 0, "not run");
        {
            test::FileSizeLimit limit(c.room);
            ASSERT_TRUE(limit.active());
            written = jsonfile::writeAtomically(path, QByteArray(c.size, 'n'));
        }
        ASSERT_FALSE(written.ok());
        EXPECT_FALSE(written.error().description.isEmpty());
        EXPECT_EQ(readFile(path), old);
        // Nothing of the failed attempt is left next to the file.
        EXPECT_EQ(QDir(test::root()).entryList({"store.json*"}, QDir::Files), QStringList{"store.json"});
    }
    // With room enough the same write goes through.
    const QString path = writeFile("store.json", old);
    // The limit is still in force but twice the size of the write, which shows that the failures
    // above came from the lack of room and not from the limit as such.
    test::FileSizeLimit limit(200000);
    ASSERT_TRUE(jsonfile::writeAtomically(path, QByteArray(100000, 'n')).ok());
    EXPECT_EQ(readFile(path), QByteArray(100000, 'n'));
}

TEST(ProfileFileTest, decodes_members_in_any_order_and_ignores_extra_keys)
{
    auto r = ProfileFile::decode(R"([{"embedding":[1,0.5],"extra":true,"displayName":"A","id":"X"}])");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at(0), (SpeakerProfile{"X", "A", {1.0f, 0.5f}}));
}

TEST(ProfileFileTest, whole_file_fails_on_any_bad_object)
{
    const char* cases[] = {
        "",                                                              // empty file
        "{}",                                                            // not an array
        R"([{"id":"X","displayName":"A"}])",                             // no embedding
        R"([{"id":"X","displayName":"A","embedding":["1"]}])",           // string number
        R"([{"id":"X","displayName":"A","embedding":[1e300]}])",         // beyond a 32-bit float
        R"([{"id":"X","displayName":"A","embedding":[]}, 3])",           // non-object element
        R"([{"id":1,"displayName":"A","embedding":[]}])",                // wrong id type
        "[{\"id\":\"\xff\",\"displayName\":\"A\",\"embedding\":[]}]",    // invalid UTF-8
        "[[[[[[[[[[[[[[[[",                                               // truncated
    };
    // A valid object does not rescue its neighbours: in the case with the trailing 3 the first
    // object is complete, yet the whole array is rejected.
    for (const char* c : cases) EXPECT_FALSE(ProfileFile::decode(QByteArray(c)).ok()) << c;
    // An empty array is a valid registry without speakers, unlike the empty file above, which is
    // an error.
    EXPECT_TRUE(ProfileFile::decode("[]")->empty());
}

TEST(ProfileFileTest, deeply_nested_input_does_not_crash)
{
    // A parser that recursed once per bracket without a bound could exhaust the stack here. The
    // second input is balanced, so it cannot be turned down for truncation alone; both must come
    // back as ordinary errors.
    QByteArray deep(200000, '[');
    EXPECT_FALSE(ProfileFile::decode(deep).ok());
    deep += QByteArray(200000, ']');
    EXPECT_FALSE(ProfileFile::decode(deep).ok());
}

TEST(ProfileFileTest, encodes_compactly_with_solidus_escaped_and_round_trips)
{
    const std::vector<SpeakerProfile> profiles{{"ID-1", "営業/田中 \"T\"", {0.1f, -3.0f, 1e-7f}}};
    auto bytes = ProfileFile::encode(profiles);
    ASSERT_TRUE(bytes.ok());
    const QString text = QString::fromUtf8(*bytes);
    // Compact, non-ASCII as UTF-8, the solidus escaped, floats in their shortest form.
    EXPECT_EQ(text, QStringLiteral(R"([{"id":"ID-1","displayName":"営業\/田中 \"T\"","embedding":[0.1,-3,1e-07]}])"));
    auto back = ProfileFile::decode(*bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, profiles);  // every float reads back bit-exact
}

TEST(ProfileFileTest, every_extreme_float_reads_back_with_the_same_bits)
{
    const float values[] = {
        FLT_MAX, -FLT_MAX, FLT_MIN, -FLT_MIN,
        std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
        std::nextafter(FLT_MIN, 0.0f),  // the largest denormal
        -0.0f, 0.0f, 0.1f, 16777216.0f, 1e-7f,
    };
    for (float v : values) {
        SCOPED_TRACE(testing::Message() << std::hexfloat << v);
        const std::vector<SpeakerProfile> profiles{{"ID", "A", {v}}};
        auto bytes = ProfileFile::encode(profiles);
        ASSERT_TRUE(bytes.ok());
        const QString path = writeFile("person.json", "[]");
        ASSERT_TRUE(ProfileFile::write(path, profiles).ok());
        const auto loaded = ProfileFile::read(path);
        ASSERT_EQ(loaded.state, FileState::Readable) << bytes->constData();
        ASSERT_EQ(loaded.profiles.size(), 1u);
        ASSERT_EQ(loaded.profiles[0].embedding.size(), 1u);
        // Compares bits because == would accept 0.0 for -0.0 and hide a lost sign.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(loaded.profiles[0].embedding[0]), std::bit_cast<std::uint32_t>(v))
            << bytes->constData();
    }
}

// Numbers as other writers spell them: accepted when they round to a finite float.
TEST(ProfileFileTest, a_number_is_read_as_the_float_it_rounds_to)
{
    struct Case {
        const char* number;
        std::optional<float> value;  // nullopt: the file is unreadable
    };
    // Near the top, floats are about 2.03e31 apart. 3.4028235e+38 lies about 0.34e31 above
    // FLT_MAX, less than half a step, and rounds down to it; 3.4028236e+38 lies about 1.34e31
    // above and overflows. At the bottom, 1e-45 is more than half of the smallest denormal, about
    // 1.4e-45, and rounds up to it, while 1e-50 rounds to zero. Underflow is accepted, overflow is
    // not. Negative zero keeps its sign even when spelled as an integer.
    const Case cases[] = {
        {"3.4028235e+38", FLT_MAX},
        {"3.40282347e+38", FLT_MAX},
        {"340282346638528859811704183484516925440", FLT_MAX},  // an integer beyond 64 bits
        {"-3.4028235E38", -FLT_MAX},
        {"3.4028236e+38", std::nullopt},  // past FLT_MAX by more than half a step: infinity
        {"1e39", std::nullopt},
        {"1e-45", std::numeric_limits<float>::denorm_min()},
        {"1e-50", 0.0f},
        {"-0", -0.0f},
        {"-0.0", -0.0f},
        {"-0e3", -0.0f},
        {"0", 0.0f},
        {"16777217", 16777216.0f},  // one rounding, to even
        {"0.1", 0.1f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        // The id and the name also contain -0, once between escaped quotes, so any special
        // handling of negative zero has to tell numbers from text inside strings.
        const QByteArray json = QByteArray(R"([{"id":"-0","displayName":"-0 \"-0\"","embedding":[)") + c.number + "]}]";
        auto r = ProfileFile::decode(json);
        ASSERT_EQ(r.ok(), c.value.has_value());
        if (!c.value) continue;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(r->at(0).embedding.at(0)), std::bit_cast<std::uint32_t>(*c.value));
        EXPECT_EQ(r->at(0).id, "-0");  // strings keep their text
        EXPECT_EQ(r->at(0).displayName, "-0 \"-0\"");
    }
}

TEST(ProfileFileTest, non_finite_value_fails_the_encoding_and_leaves_the_file)
{
    const QString path = writeFile("person.json", "[]");
    // Infinity has no JSON form, so the write fails while encoding, before the existing file is
    // touched.
    auto w = ProfileFile::write(path, {{"A", "B", {std::numeric_limits<float>::infinity()}}});
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(readFile(path), "[]");
}

TEST(ProfileFileTest, writing_over_an_unreadable_file_sets_it_aside_first)
{
    const QString path = writeFile("person.json", "not json at all");
    ASSERT_EQ(ProfileFile::read(path).state, FileState::Unreadable);
    ASSERT_TRUE(ProfileFile::write(path, {{"A", "B", {1.0f}}}).ok());
    const QStringList aside = asideFiles("person");
    ASSERT_EQ(aside.size(), 1);
    // The damaged content is kept byte for byte, so it can still be recovered by hand after the
    // new file has taken its name.
    EXPECT_EQ(readFile(QDir(test::root()).filePath(aside.front())), "not json at all");
    EXPECT_EQ(ProfileFile::read(path).profiles.size(), 1u);
}

TEST(DictionaryFileTest, reading_rules)
{
    const QString id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    struct Case { QByteArray json; bool ok; };
    // Ids may be in either case but must be the bare 36 characters. Braces are rejected although
    // QUuid itself parses them, and so is a trailing newline, which the JSON escape puts into the
    // decoded id. Unknown keys and the order of members do not matter.
    const Case cases[] = {
        {"[]", true},
        {"[{\"id\":\"" + id.toUtf8() + "\",\"readingKatakana\":\"ア\",\"replacement\":\"亜\",\"x\":1}]", true},
        {"[{\"replacement\":\"亜\",\"readingKatakana\":\"ア\",\"id\":\"" + id.toLower().toUtf8() + "\"}]", true},
        {"[{\"id\":\"" + id.toUtf8() + "\",\"readingKatakana\":\"ア\"}]", false},              // no replacement
        {"[{\"id\":\"not-a-uuid\",\"readingKatakana\":\"ア\",\"replacement\":\"亜\"}]", false},
        {"[{\"id\":\"{" + id.toUtf8() + "}\",\"readingKatakana\":\"ア\",\"replacement\":\"亜\"}]", false},
        {"[{\"id\":\"" + id.toUtf8() + "\\n\",\"readingKatakana\":\"ア\",\"replacement\":\"亜\"}]", false},
        {"[{\"id\":\"" + id.toUtf8() + "\",\"readingKatakana\":1,\"replacement\":\"亜\"}]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(DictionaryFile::decode(c.json).ok(), c.ok) << c.json.constData();
}

TEST(DictionaryFileTest, encodes_upper_case_ids_compactly)
{
    // The id is parsed from lower case so that the upper case in the output must come from the
    // encoder; QUuid prints lower case in braces by default. The solidus in A/I is written as an
    // escaped one, as in the profile file.
    const QUuid id = QUuid::fromString(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
    const QByteArray bytes = DictionaryFile::encode({{id, "エーアイ", "A/I"}});
    EXPECT_EQ(bytes, QByteArray("[{\"id\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\",\"readingKatakana\":\"")
                         + QStringLiteral("エーアイ").toUtf8() + "\",\"replacement\":\"A\\/I\"}]");
}

TEST(JSONSpeakerStoreTest, creates_application_support_and_names_person_json_inside)
{
    test::resetUserFolders();
    const QString folder = applicationSupportFolder();
    // Asking for the folder's path must not create it; constructing the store does. The store
    // leaves the JSON file itself uncreated, since a missing file simply means no profiles yet.
    ASSERT_FALSE(QFileInfo::exists(folder));
    JSONSpeakerStore store("person.json");
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(store.fileURL().toLocalFile(), QDir(folder).filePath("person.json"));
    EXPECT_FALSE(QFileInfo::exists(store.fileURL().toLocalFile()));
    JSONSpeakerStore again("person.json");  // an existing folder changes nothing
    EXPECT_EQ(again.fileURL(), store.fileURL());
    // Confirms that the redirected location is in use, so the test did not create folders in the
    // real user's data.
    EXPECT_TRUE(folder.startsWith(test::root()));
}

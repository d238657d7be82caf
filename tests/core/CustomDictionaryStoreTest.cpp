/*
 * Checks how the shared dictionary store keeps its list in memory and its file on disk in step,
 * including bad files, a full list and failed writes. Tests put bytes on disk directly, act
 * through load() or upsert(), and compare both sides. A load of an existing file shows its result
 * only after the event loop has run, so these tests call drainEvents() before looking.
 */
#include "core/dictionary/CustomDictionaryStore.h"
#include "core/dictionary/DictionaryFile.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace uvo;

namespace {

// Each call makes a new id, so two entries with equal text still count as different ones.
DictionaryEntry entry(const QString& reading, const QString& replacement)
{
    return DictionaryEntry{QUuid::createUuid(), reading, replacement};
}

void writeDictionaryFile(const QByteArray& bytes)
{
    // The folder may not exist yet after the reset in SetUp.
    QDir().mkpath(QFileInfo(CustomDictionaryStore::filePath()).absolutePath());
    QFile f(CustomDictionaryStore::filePath());
    // A failed assertion leaves only this helper; the calling test carries on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QByteArray dictionaryFileBytes()
{
    QFile f(CustomDictionaryStore::filePath());
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

std::vector<DictionaryEntry> manyEntries(int n)
{
    std::vector<DictionaryEntry> out;
    for (int i = 0; i < n; ++i) out.push_back(entry(QStringLiteral("ヨミ%1").arg(i), QStringLiteral("語%1").arg(i)));
    return out;
}

class CustomDictionaryStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The store is one object shared by all tests, so both its file and its list in memory
        // must be cleared.
        test::resetUserFolders();
        store().setEntries({});
    }
    CustomDictionaryStore& store() { return CustomDictionaryStore::shared(); }
    void drainEvents() { QCoreApplication::processEvents(); }
};

}  // namespace

TEST_F(CustomDictionaryStoreTest, missing_file_empties_at_once)
{
    // Entries are set first so that the empty result proves load() cleared them. There is no
    // drainEvents() here on purpose: a missing file must take effect before load() returns.
    store().setEntries(manyEntries(3));
    store().load();
    EXPECT_TRUE(store().entries().empty());
    EXPECT_TRUE(jpReadingReplacementDictionary().empty());
}

TEST_F(CustomDictionaryStoreTest, load_publishes_through_the_event_loop)
{
    const auto onDisk = manyEntries(2);
    writeDictionaryFile(DictionaryFile::encode(onDisk));
    store().setEntries(manyEntries(1));
    store().load();
    EXPECT_EQ(store().entries().size(), 1u);  // still the old list in this stretch of work
    drainEvents();
    EXPECT_EQ(store().entries(), onDisk);
}

TEST_F(CustomDictionaryStoreTest, unreadable_file_gives_empty_dictionary_and_stays_on_disk)
{
    // Three kinds of damage: an id that is not a UUID, missing fields, and bytes that are not
    // JSON. The last needs an explicit length because its first byte is zero.
    for (QByteArray bad : {QByteArray("[{\"id\":\"nope\",\"readingKatakana\":\"ア\",\"replacement\":\"亜\"}]"),
                           QByteArray("[{\"readingKatakana\":\"ア\"}]"), QByteArray("\x00\x01", 2)}) {
        writeDictionaryFile(bad);
        store().setEntries(manyEntries(1));
        store().load();
        drainEvents();
        EXPECT_TRUE(store().entries().empty());
        // Loading must not rewrite or remove a file it could not read, so the user's data can
        // still be recovered.
        EXPECT_EQ(dictionaryFileBytes(), bad);
    }
}

TEST_F(CustomDictionaryStoreTest, a_file_of_1500_entries_loads_whole)
{
    // Above the 1000 entries at which upsert() stops adding: the limit applies to adding, not to
    // loading.
    writeDictionaryFile(DictionaryFile::encode(manyEntries(1500)));
    store().load();
    drainEvents();
    EXPECT_EQ(store().entries().size(), 1500u);
}

TEST_F(CustomDictionaryStoreTest, upsert_replaces_in_place_or_appends_up_to_the_limit)
{
    auto list = manyEntries(999);
    store().setEntries(list);
    // The copy keeps the id of entry 5, which is how upsert() finds the place to replace.
    DictionaryEntry changed = list[5];
    changed.replacement = "変更";
    store().upsert(changed);
    EXPECT_EQ(store().entries()[5], changed);
    EXPECT_EQ(store().entries().size(), 999u);

    const DictionaryEntry last = entry("サイゴ", "最後");
    store().upsert(last);  // 999 -> 1000
    ASSERT_EQ(store().entries().size(), 1000u);
    EXPECT_EQ(store().entries().back(), last);
    const QByteArray written = dictionaryFileBytes();
    EXPECT_EQ(DictionaryFile::decode(written)->size(), 1000u);

    // A new id, so this would be an append and the full list refuses it.
    store().upsert(entry("アフレ", "溢れ"));  // full: nothing happens, nothing is written
    EXPECT_EQ(store().entries().size(), 1000u);
    EXPECT_EQ(dictionaryFileBytes(), written);

    DictionaryEntry edited = last;  // replacing still works when full
    edited.replacement = "最終";
    store().upsert(edited);
    EXPECT_EQ(store().entries().back(), edited);
    // The reading and replacement pairs must follow the edit at once, without a reload.
    EXPECT_EQ(jpReadingReplacementDictionary().back(), std::make_pair(QString("サイゴ"), QString("最終")));
}

TEST_F(CustomDictionaryStoreTest, upsert_over_an_unreadable_file_keeps_the_old_file_aside)
{
    writeDictionaryFile("garbage");
    // No load() comes before this, so upsert() itself has to notice that the file on disk is
    // unreadable before writing over it.
    store().upsert(entry("ア", "亜"));
    const QDir docs(QFileInfo(CustomDictionaryStore::filePath()).absolutePath());
    // The middle of the name varies, so the file is found by pattern; exactly one copy may be
    // made.
    const QStringList aside = docs.entryList({"custom_dictionary.unreadable-*.json"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    QFile f(docs.filePath(aside.front()));
    f.open(QIODevice::ReadOnly);
    EXPECT_EQ(f.readAll(), "garbage");
    EXPECT_EQ(DictionaryFile::decode(dictionaryFileBytes())->size(), 1u);
}

TEST_F(CustomDictionaryStoreTest, upsert_onto_a_full_disk_keeps_the_file_and_the_change_in_memory)
{
    const auto three = manyEntries(3);
    writeDictionaryFile(DictionaryFile::encode(three));
    const QByteArray before = dictionaryFileBytes();
    store().setEntries(three);
    const DictionaryEntry added = entry("ヨミ", "語");
    {
        // No file may grow past zero bytes while this object lives, which stands in for a full
        // disk. The inner braces lift the limit before the checks below.
        test::FileSizeLimit limit(0);
        ASSERT_TRUE(limit.active());
        store().upsert(added);
    }
    EXPECT_EQ(dictionaryFileBytes(), before);
    // The three old entries plus the one that could not be saved.
    EXPECT_EQ(store().entries().size(), 4u);
    // The next start still finds the three entries.
    store().load();
    drainEvents();
    // Reloading drops the unsaved fourth entry, since the file was never changed.
    EXPECT_EQ(store().entries(), three);
}

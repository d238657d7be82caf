/*
 * Exercises how the view model names speakers and registers their voices in the profile file.
 * Tests put rows with chosen voice vectors into the view model, register them by name and read the
 * file back from disk, so both the decision and the stored result are checked. Because the vectors
 * lie at known angles, each case can aim at a particular cosine relative to the thresholds. The
 * failure tests compare the disk with the profiles held in memory, which must not move ahead of
 * what was saved.
 */
#include "tests/support/ViewModels.h"
#include "core/TranscriptionViewModel.h"
#include "core/services/ProfileFile.h"
#include "tests/support/FakeEngineFactory.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>

using namespace uvo;

namespace {

// A unit vector at `degrees` from the x axis in the plane of the first two dimensions: the cosine
// between two of them is cos(difference), which makes each threshold case easy to hit.
std::vector<float> voiceAt(double degrees)
{
    const double r = degrees * M_PI / 180.0;
    return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r)), 0.0f};
}
// Inverse of the construction in voiceAt: a cosine of 0.5 gives 60 degrees, so a voice at that
// angle has cosine 0.5 with voiceAt(0).
double degreesForCosine(double c) { return std::acos(c) * 180.0 / M_PI; }

SpeakerSegment row(const QString& name, std::vector<float> embedding)
{
    return SpeakerSegment::make(name, name, 0, 1, "t", "t", std::move(embedding));
}

class SpeakerRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folders are emptied and the model placeholders put in place before the view model
        // exists, because its constructor already looks at both.
        test::resetUserFolders();
        test::createModelPlaceholders();
        vm = test::makeViewModel();
    }
    QString path() const { return vm->profilesFilePath(); }
    std::vector<SpeakerProfile> onDisk() const { return ProfileFile::read(path()).profiles; }
    // Registers with the production thresholds, so the cosines in the tests are measured against
    // the real limits. The edits map a row's name to the name to store; a speaker without an edit
    // is passed without one.
    void register_(QSet<QString> names, QHash<QString, QString> edits = {})
    {
        vm->registerSpeakers(names, edits, TranscriptionViewModel::kNewSpeakerThreshold,
                             TranscriptionViewModel::kSameSpeakerThreshold);
    }
    std::unique_ptr<TranscriptionViewModel> vm;
};

}  // namespace

TEST_F(SpeakerRegistryTest, rename_speakers_by_name)
{
    vm->setSegments({row("A", {}), row("B", {}), row("A", {}), row("C", {})});
    QSignalSpy rowChanged(vm.get(), &TranscriptionViewModel::segmentChanged);
    // Rows are matched by displayed name. Both A rows become B, the empty new name for C is
    // ignored, and the row that was B already sends no signal, which leaves two changes. The
    // speaker id is not part of a rename.
    vm->renameSpeakers({{"A", "B"}, {"C", ""}});
    QStringList names;
    for (const auto& r : vm->segments()) names << r.speakerDisplayName;
    EXPECT_EQ(names, QStringList({"B", "B", "B", "C"}));
    EXPECT_EQ(rowChanged.count(), 2);  // once per changed row
    EXPECT_EQ(vm->segments()[0].speakerID, "A");
}

TEST_F(SpeakerRegistryTest, mean_embedding)
{
    EXPECT_EQ(TranscriptionViewModel::meanEmbedding({{1, 2}, {3, 4}}), (std::vector<float>{2, 3}));
    EXPECT_TRUE(TranscriptionViewModel::meanEmbedding({}).empty());
    // A longer vector gives its first d values; a shorter one only what it has.
    EXPECT_EQ(TranscriptionViewModel::meanEmbedding({{2, 2}, {4, 4, 9}}), (std::vector<float>{3, 3}));
    // The first vector sets the length d, and each sum is divided by the number of vectors, even
    // where one had no value: (2 + 4) / 2 = 3, but (2 + 0) / 2 = 1.
    EXPECT_EQ(TranscriptionViewModel::meanEmbedding({{2, 2}, {4}}), (std::vector<float>{3, 1}));
}

TEST_F(SpeakerRegistryTest, first_registration_creates_the_file)
{
    vm->setSegments({row("Person 1", voiceAt(0)), row("Person 1", voiceAt(0)), row("Person 2", {})});
    register_({"Person 1", "Person 2"}, {{"Person 1", "田中"}});
    const auto profiles = onDisk();
    ASSERT_EQ(profiles.size(), 1u);  // Person 2 has no voice vectors
    EXPECT_EQ(profiles[0].displayName, "田中");
    // A new profile gets a generated id of 36 characters, the length of a UUID with hyphens and no
    // braces, in upper case.
    EXPECT_EQ(profiles[0].id.size(), 36);
    EXPECT_EQ(profiles[0].id, profiles[0].id.toUpper());
    EXPECT_EQ(vm->knownProfiles(), profiles);
}

TEST_F(SpeakerRegistryTest, thresholds_decide_rename_add_or_nothing)
{
    struct Case { double cosine; QString existingName; QString registerName; size_t count; QString firstName; };
    const Case cases[] = {
        {0.995, "旧名", "新名", 1, "新名"},  // same speaker: renamed, id and vector kept
        {0.5, "旧名", "新名", 2, "旧名"},    // new speaker
        {0.8, "旧名", "新名", 2, "旧名"},    // between: another name adds
        {0.8, "同名", "同名", 1, "同名"},    // between with the same name: nothing
    };
    for (const Case& c : cases) {
        const SpeakerProfile existing{"EXISTING", c.existingName, voiceAt(0)};
        ASSERT_TRUE(ProfileFile::write(path(), {existing}).ok());
        // The stored voice lies at 0 degrees, so the angle of the row alone sets the cosine: 0.8
        // puts it at about 36.9 degrees. Between the two thresholds the name decides, which is why
        // that cosine appears twice.
        vm->setSegments({row("X", voiceAt(degreesForCosine(c.cosine)))});
        register_({"X"}, {{"X", c.registerName}});
        const auto profiles = onDisk();
        ASSERT_EQ(profiles.size(), c.count) << c.cosine;
        EXPECT_EQ(profiles[0].id, "EXISTING");
        EXPECT_EQ(profiles[0].embedding, existing.embedding);
        EXPECT_EQ(profiles[0].displayName, c.firstName) << c.cosine;
    }
}

TEST_F(SpeakerRegistryTest, second_group_can_match_the_profile_just_added)
{
    // The voices are 0.1 degrees apart, a cosine of about 0.999998. A is added first and B must
    // then be compared with the list including A; matching only against the profiles loaded at the
    // start would store two.
    vm->setSegments({row("A", voiceAt(0)), row("B", voiceAt(0.1))});
    register_({"A", "B"}, {{"A", "same"}, {"B", "same"}});
    EXPECT_EQ(onDisk().size(), 1u);
}

TEST_F(SpeakerRegistryTest, other_length_profile_is_never_chosen_and_empty_name_is_kept)
{
    // The stored vector has two values and the row's has three. Compared over their common part
    // they would be identical, so the second profile shows that a length mismatch rules a profile
    // out. The empty edit is stored as the profile's name but does not blank the name shown on the
    // row.
    ASSERT_TRUE(ProfileFile::write(path(), {{"OLD", "old", {1.0f, 0.0f}}}).ok());
    vm->setSegments({row("A", voiceAt(0))});
    register_({"A"}, {{"A", ""}});
    const auto profiles = onDisk();
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[1].displayName, "");
    EXPECT_EQ(vm->segments()[0].speakerDisplayName, "A");
}

TEST_F(SpeakerRegistryTest, registration_without_voices_still_rewrites_and_failed_encoding_changes_nothing)
{
    vm->setSegments({row("A", {})});
    register_({"A"});
    EXPECT_TRUE(QFileInfo::exists(path()));
    EXPECT_TRUE(onDisk().empty());

    // JSON has no NaN, so encoding the new profile fails. The known profiles must stay empty too,
    // otherwise memory would hold a speaker that the file lacks.
    vm->setSegments({row("A", {std::nanf(""), 1.0f, 0.0f})});
    register_({"A"});
    EXPECT_TRUE(onDisk().empty());
    EXPECT_TRUE(vm->knownProfiles().empty());
}

TEST_F(SpeakerRegistryTest, registration_onto_a_full_disk_keeps_the_file_and_the_known_profiles)
{
    std::vector<SpeakerProfile> five;
    for (int i = 0; i < 5; ++i) five.push_back({QStringLiteral("P%1").arg(i), QStringLiteral("話者%1").arg(i), voiceAt(i * 20.0)});
    ASSERT_TRUE(ProfileFile::write(path(), five).ok());
    vm->setKnownProfiles(five);
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();

    // The nearest stored voice is P4 at 80 degrees, 50 degrees away with a cosine of about 0.64.
    // The name is new as well, so registration has to add a profile and therefore has to write.
    vm->setSegments({row("新しい人", voiceAt(130))});
    // With no room the first byte fails; with 64 bytes the write can begin but not finish. The
    // limit ends with each pass of the loop.
    for (rlim_t room : {rlim_t(0), rlim_t(64)}) {
        test::FileSizeLimit limit(room);
        ASSERT_TRUE(limit.active());
        register_({"新しい人"});
    }
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
    EXPECT_EQ(vm->knownProfiles(), five);
}

TEST_F(SpeakerRegistryTest, registration_over_an_unreadable_file_keeps_the_old_file_aside)
{
    {
        QFile f(path());
        f.open(QIODevice::WriteOnly);
        // A truncated array stands in for a damaged registry. Registration must still succeed with
        // only the new speaker, while the damaged file survives under another name.
        f.write("[{\"id\":");
    }
    vm->setSegments({row("A", voiceAt(0))});
    register_({"A"});
    EXPECT_EQ(onDisk().size(), 1u);
    const QStringList aside = QFileInfo(path()).dir().entryList({"person.unreadable-*.json"}, QDir::Files);
    EXPECT_EQ(aside.size(), 1);
}

TEST_F(SpeakerRegistryTest, rename_profile)
{
    vm->setKnownProfiles({{"P1", "a", {1.0f}}, {"P2", "b", {1.0f}}});
    // An empty name is refused before anything is saved. Setting the known profiles wrote nothing
    // either, so the file still does not exist here.
    vm->renameProfile("P1", "");
    EXPECT_FALSE(QFileInfo::exists(path()));
    vm->renameProfile("NOPE", "x");  // rewrites from memory unchanged
    EXPECT_EQ(onDisk(), vm->knownProfiles());
    vm->renameProfile("P2", "c");
    EXPECT_EQ(vm->knownProfiles()[1].displayName, "c");
    EXPECT_EQ(onDisk()[1].displayName, "c");
}

// What a user meets in the sheets beyond their rules: confirmations that default to keeping the
// data, disabled destructive buttons that look disabled, names shown exactly as typed, and the
// dictionary list's layout with long words.
#include "core/dictionary/CustomDictionaryStore.h"
#include "core/Folders.h"
#include "core/services/ProfileFile.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/sheets/SheetTestSupport.h"
#include "ui/sheets/CustomDictionaryEditorView.h"
#include "ui/sheets/SpeakerManagementView.h"

#include <QDir>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

using namespace uvo;

namespace {

QString personJson() { return QDir(applicationSupportFolder()).filePath("person.json"); }

// Whether the image holds the red of a destructive title (strongly red, little green or blue).
bool holdsRed(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 150 && c.green() < 110 && c.blue() < 110) return true;
        }
    return false;
}

bool holdsProbe(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == QColor(0, 255, 0)) return true;
    return false;
}

class SheetPolishTest : public test::DictionarySheetTest {
protected:
    std::unique_ptr<QDialog> openManager(const QString& name)
    {
        QDir().mkpath(applicationSupportFolder());
        EXPECT_TRUE(ProfileFile::write(personJson(), {{"ID-X", name, {1, 0}}}));
        auto manager = std::make_unique<SpeakerManagementView>(vm.get());
        manager->show();
        test::settle();
        return manager;
    }
    static void selectFirst(SpeakerManagementView& manager)
    {
        manager.findChild<QListWidget*>("profileList")->setCurrentRow(0);
    }
    // The dictionary sheet holding one entry, selected.
    std::unique_ptr<CustomDictionaryEditorView> openDictionaryWith(const QString& reading, const QString& word)
    {
        store().setEntries({DictionaryEntry{QUuid::createUuid(), reading, word}});
        auto sheet = std::make_unique<CustomDictionaryEditorView>(vm.get());
        sheet->show();
        sheet->setSelectedID(store().entries()[0].id);
        return sheet;
    }
    // The manager holding one speaker, selected.
    std::unique_ptr<QDialog> openManagerSelecting(const QString& name)
    {
        auto manager = openManager(name);
        selectFirst(static_cast<SpeakerManagementView&>(*manager));
        return manager;
    }
    // Clicks "削除" in `sheet`; the confirmation it shows, or nullptr.
    static QMessageBox* askToDelete(QWidget* sheet, const QString& confirmation)
    {
        test::button(sheet, "deleteButton")->click();
        test::settle();
        return test::visibleAlert(sheet, confirmation);
    }

};

// A disabled "削除" keeps the style's disabled look; enabled it is red.
TEST_F(SheetPolishTest, a_disabled_delete_button_is_not_drawn_red)
{
    store().upsert(DictionaryEntry{QUuid::createUuid(), "トウキョウ", "東京"});
    CustomDictionaryEditorView dictionary(vm.get());
    dictionary.show();
    auto manager = openManager("佐藤");
    for (QDialog* sheet : {static_cast<QDialog*>(&dictionary), manager.get()}) {
        SCOPED_TRACE(sheet->objectName().toStdString());
        auto* del = qobject_cast<QPushButton*>(test::button(sheet, "deleteButton"));
        ASSERT_NE(del, nullptr);
        test::settle();
        ASSERT_FALSE(del->isEnabled());  // nothing selected
        EXPECT_NE(del->palette().color(QPalette::Disabled, QPalette::ButtonText),
                  del->palette().color(QPalette::Active, QPalette::ButtonText));
        EXPECT_FALSE(holdsRed(del->grab().toImage()));
        del->setEnabled(true);
        EXPECT_TRUE(holdsRed(del->grab().toImage()));
    }
}

// Return and Escape in a deletion's confirmation both keep the data.
TEST_F(SheetPolishTest, return_and_escape_in_a_delete_confirmation_keep_the_data)
{
    for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        SCOPED_TRACE(key);
        {
            auto sheet = openDictionaryWith("トウキョウ", "東京");
            QMessageBox* confirm = askToDelete(sheet.get(), "deleteConfirmation");
            ASSERT_NE(confirm, nullptr);
            EXPECT_EQ(confirm->defaultButton()->text(), "キャンセル");
            QTest::keyClick(confirm, static_cast<Qt::Key>(key));
            test::settle();
            EXPECT_EQ(test::visibleAlert(sheet.get(), "deleteConfirmation"), nullptr);
            EXPECT_EQ(store().entries().size(), 1u);
        }
        {
            auto manager = openManagerSelecting("佐藤");
            QMessageBox* confirm = askToDelete(manager.get(), "deleteConfirm");
            ASSERT_NE(confirm, nullptr);
            EXPECT_EQ(confirm->windowTitle(), "削除の確認");
            EXPECT_EQ(confirm->defaultButton()->text(), "いいえ");
            QTest::keyClick(confirm, static_cast<Qt::Key>(key));
            test::settle();
            EXPECT_EQ(test::visibleAlert(manager.get(), "deleteConfirm"), nullptr);
            EXPECT_EQ(ProfileFile::read(personJson()).profiles.size(), 1u);
            EXPECT_EQ(vm->knownProfiles().size(), 1u);
        }
    }
}

// Names holding markup are shown as typed, and no image is loaded from a file they point at.
TEST_F(SheetPolishTest, alerts_show_names_holding_tags_as_typed)
{
    const QString image = QDir(test::root()).filePath("probe.png");
    QImage probe(8, 8, QImage::Format_RGB32);
    probe.fill(QColor(0, 255, 0));  // a colour nothing else in an alert has
    ASSERT_TRUE(probe.save(image));
    const QString names[] = {QStringLiteral("<b>太字</b>"), QStringLiteral("<img src=\"%1\">").arg(image),
                             QStringLiteral("A & B <i>"), QStringLiteral("&lt;そのまま&gt;")};
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        {
            auto sheet = openDictionaryWith("ヨミ", name);
            QMessageBox* confirm = askToDelete(sheet.get(), "deleteConfirmation");
            ASSERT_NE(confirm, nullptr);
            const QString expected = QStringLiteral("「%1」を削除しますか？").arg(name);
            EXPECT_EQ(confirm->textFormat(), Qt::PlainText);
            const auto labels = confirm->findChildren<QLabel*>();
            EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](QLabel* l) {
                return l->text() == expected && l->textFormat() == Qt::PlainText;
            }));
            EXPECT_FALSE(holdsProbe(confirm->grab().toImage()));
            if (name.startsWith("<img")) test::renderToPng(confirm, "alert-plain-text-dictionary");
            test::pressAlertButton(confirm, "キャンセル");
        }
        {
            auto manager = openManagerSelecting(name);
            QMessageBox* confirm = askToDelete(manager.get(), "deleteConfirm");
            ASSERT_NE(confirm, nullptr);
            EXPECT_EQ(confirm->informativeText(), QStringLiteral("「%1」を削除してよろしいですか？").arg(name));
            auto* info = confirm->findChild<QLabel*>("qt_msgbox_informativelabel");
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->textFormat(), Qt::PlainText);
            EXPECT_EQ(info->text(), confirm->informativeText());
            EXPECT_FALSE(holdsProbe(confirm->grab().toImage()));
            if (name.startsWith("<img")) test::renderToPng(confirm, "alert-plain-text-speaker");
            test::pressAlertButton(confirm, "いいえ");
        }
    }
}

// The bar's buttons stand apart, and however long a word or its reading, the reading ends at the
// list's right edge (a reading too long for the list is shortened, not pushed out of view).
TEST_F(SheetPolishTest, dictionary_bar_is_spaced_and_readings_stay_at_the_right_edge)
{
    const QString longWord = QStringLiteral("とても長い単語").repeated(7).left(50);
    const QString longReading = QStringLiteral("チョウナガイヨミガナ").repeated(5).left(50);
    struct Case {
        const char* name;
        QString word;
        QString reading;
        QSize size;
    };
    const Case cases[] = {
        {"long-word", longWord, QStringLiteral("チョウナガイタンゴ"), {560, 460}},
        {"long-reading", QStringLiteral("長い読み"), longReading, {520, 420}},
        {"long-both", longWord, longReading, {520, 420}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store().setEntries({
            DictionaryEntry{QUuid::createUuid(), "トウキョウ", "東京"},
            DictionaryEntry{QUuid::createUuid(), c.reading, c.word},
        });
        CustomDictionaryEditorView sheet(vm.get());
        sheet.resize(c.size);
        test::renderToPng(&sheet, QStringLiteral("custom-dictionary-%1").arg(c.name));
        QWidget* add = test::button(&sheet, "addButton");
        QWidget* edit = test::button(&sheet, "editButton");
        QWidget* del = test::button(&sheet, "deleteButton");
        EXPECT_GE(edit->geometry().left() - add->geometry().right(), 6);
        EXPECT_GE(del->geometry().left() - edit->geometry().right(), 6);

        auto* list = sheet.findChild<QTreeWidget*>("entryList");
        QHeaderView* header = list->header();
        const int viewportRight = list->viewport()->width();
        const int readingRight = header->sectionViewportPosition(1) + header->sectionSize(1);
        EXPECT_LE(readingRight, viewportRight);
        EXPECT_GE(readingRight, viewportRight - 2);
        EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
        // The word keeps room of its own beside the reading.
        EXPECT_GE(header->sectionSize(0), viewportRight / 3);
        // A short reading is never cut.
        const QFontMetrics metrics(list->font());
        EXPECT_GE(header->sectionSize(1), metrics.horizontalAdvance("トウキョウ"));
    }
}

}  // namespace

#pragma once
// Helpers for the sheet tests: a view model on the stubs, answering alerts without blocking,
// rendering a sheet to a PNG for a person to look at, and the fixture of the dictionary sheets.

#include "core/TranscriptionViewModel.h"
#include "core/dictionary/CustomDictionaryStore.h"
#include "tests/support/FakeEngineFactory.h"
#include "tests/support/TestEnvironment.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace uvo::test {

// A view model whose model folders exist, so creating it starts no re-download.
std::unique_ptr<TranscriptionViewModel> makeSheetViewModel(std::shared_ptr<FakeEngineFactory> engines = nullptr);

// Runs the event loop briefly, deferred deletions included, so opened and closed windows settle.
void settle();

// The visible alert named `objectName` over `owner`, or nullptr.
QMessageBox* visibleAlert(QWidget* owner, const QString& objectName);

// Presses the alert's button that reads `text`; fails the test when there is none.
void pressAlertButton(QMessageBox* alert, const QString& text);

// The button of `owner` with this object name; fails the test when there is none.
QAbstractButton* button(QWidget* owner, const QString& objectName);

// Shows the widget, lets it lay out, and writes it to "<render dir>/<name>.png".
void renderToPng(QWidget* widget, const QString& name);

// A fixture for sheets over the shared dictionary: fresh user folders and an empty dictionary before
// each test (and emptied again after it), with a view model on the stubs.
class DictionarySheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetUserFolders();
        store().setEntries({});
        vm = makeSheetViewModel();
    }
    void TearDown() override { store().setEntries({}); }

    static CustomDictionaryStore& store() { return CustomDictionaryStore::shared(); }

    std::unique_ptr<TranscriptionViewModel> vm;
};

}  // namespace uvo::test

#pragma once
// Helpers for the sheet tests: a view model on the stubs, answering alerts without blocking, and
// rendering a sheet to a PNG for a person to look at.

#include "core/TranscriptionViewModel.h"
#include "tests/support/FakeEngineFactory.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QString>
#include <QWidget>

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

}  // namespace uvo::test

#pragma once
// Where the main window opens its sheets and the help window. Each sheet is created afresh at
// every opening, shown window-modal without blocking (QDialog::open) and deleted when closed; the
// returned dialog's finished() tells the caller that the sheet went away.
//
//   QDialog* sheet = presentSettingsSheet(vm, window);
//   connect(sheet, &QDialog::finished, window, [] { /* flag back to false */ });
//
// GUI thread only.

class QDialog;
class QWidget;

namespace uvo {

class TranscriptionViewModel;

QDialog* presentSpeakerEditSheet(TranscriptionViewModel* vm, QWidget* parent);
QDialog* presentSettingsSheet(TranscriptionViewModel* vm, QWidget* parent);
// The editor re-applies the dictionary to the transcript whenever it closes.
QDialog* presentCustomDictionaryEditor(TranscriptionViewModel* vm, QWidget* parent);

// The one help window: created on first use, later brought to the front with its page unchanged.
void showHelpWindow();

}  // namespace uvo

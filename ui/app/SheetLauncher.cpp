/*
 * Builds each sheet for its caller and opens it through one helper, so that all share the same
 * modality and lifetime; help goes to the shared controller instead.
 */
#include "ui/app/SheetLauncher.h"

#include "ui/sheets/CustomDictionaryEditorView.h"
#include "ui/help/HelpWindowController.h"
#include "ui/sheets/SettingsView.h"
#include "ui/sheets/SpeakerEditSheet.h"

namespace uvo {

namespace {
QDialog* present(QDialog* sheet)
{
    // The sheet deletes itself after closing, so a caller must not use the returned pointer beyond
    // that.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
    return sheet;
}
}  // namespace

QDialog* presentSpeakerEditSheet(TranscriptionViewModel* vm, QWidget* parent)
{
    return present(new SpeakerEditSheet(vm, parent));
}

QDialog* presentSettingsSheet(TranscriptionViewModel* vm, QWidget* parent)
{
    return present(new SettingsView(vm, parent));
}

QDialog* presentCustomDictionaryEditor(TranscriptionViewModel* vm, QWidget* parent)
{
    return present(new CustomDictionaryEditorView(vm, parent));
}

void showHelpWindow() { HelpWindowController::shared().showWindow(); }

}  // namespace uvo

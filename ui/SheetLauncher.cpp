/*
 * Opens the sheets through one helper, so that they share the same modality and lifetime, and
 * forwards help requests to a single shared window.
 */
#include "ui/SheetLauncher.h"

#include "ui/CustomDictionaryEditorView.h"
#include "ui/HelpWindowController.h"
#include "ui/SettingsView.h"
#include "ui/SpeakerEditSheet.h"

namespace uvo {

namespace {
QDialog* present(QDialog* sheet)
{
    // The sheet deletes itself once closed, so callers must not use the returned pointer after
    // that.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    // Returns at once, unlike exec().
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

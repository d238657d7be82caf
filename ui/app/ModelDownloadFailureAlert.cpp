/*
 * Ties the view model's failure flag to one alert over the window: the flag's change signal and
 * one deferred check at start run the same test, which also holds back while a settings sheet is
 * visible.
 */
#include "ui/app/ModelDownloadFailureAlert.h"

#include "core/TranscriptionViewModel.h"
#include "ui/sheets/SettingsView.h"

#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace uvo {

namespace {

bool settingsSheetOpen(const QWidget* window)
{
    for (const SettingsView* sheet : window->findChildren<SettingsView*>())
        if (sheet->isVisible()) return true;
    return false;
}

}  // namespace

void announceModelDownloadFailures(TranscriptionViewModel* vm, QWidget* window)
{
    // Shared by both copies of the lambda, so neither opens a second alert; the QPointer clears
    // itself when the box is destroyed, which lets a later failure show.
    auto alert = std::make_shared<QPointer<QMessageBox>>();
    QPointer<TranscriptionViewModel> model(vm);
    QPointer<QWidget> owner(window);
    auto announce = [alert, model, owner] {
        if (!model || !owner || !model->showModelRedownloadFailed() || *alert || settingsSheetOpen(owner)) return;
        *alert = SettingsView::presentModelDownloadFailure(model, owner);
    };
    QObject::connect(vm, &TranscriptionViewModel::showModelRedownloadFailedChanged, window, announce);
    // A re-download started at creation may have ended before this was called.
    QTimer::singleShot(0, window, announce);
}

}  // namespace uvo

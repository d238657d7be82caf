#pragma once
// Makes a failed model re-download known over the main window as soon as it ends, unless a settings
// sheet is open (the sheet shows the same alert itself). The re-download that creation starts when a
// model is missing ends while no sheet is open; its failure must not wait, unseen, for the sheet's
// next opening, or the user would start a run believing the models were fetched.
//
//   announceModelDownloadFailures(window.vm(), &window);   // once, after the window is shown
//
// "OK" lowers the view model's failure flag, so each failure is shown once. GUI thread only.

class QWidget;

namespace uvo {

class TranscriptionViewModel;

void announceModelDownloadFailures(TranscriptionViewModel* vm, QWidget* window);

}  // namespace uvo

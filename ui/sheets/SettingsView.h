#pragma once
// The settings sheet: the chunk length and the three switches, the model re-download, and the way
// to the custom-dictionary editor and the registered-speaker manager.
//
//   auto* sheet = new SettingsView(vm, mainWindow);
//   sheet->setAttribute(Qt::WA_DeleteOnClose);
//   sheet->open();
//
// The sheet keeps no copy of the settings: each control writes the view model at once (which writes
// QSettings at once), and follows the view model's signals. "Done" only closes the sheet. The
// re-download's confirmation, its completion or failure alert and its overlay are driven by the view
// model's flags, so a re-download that ended while the sheet was closed is announced at the next
// opening.
// The re-download outlives the sheet. GUI thread only.

#include <QDialog>
#include <QPointer>

class QCheckBox;
class QLabel;
class QMessageBox;
class QToolButton;

namespace uvo {

class DownloadOverlay;

class TranscriptionViewModel;

class SettingsView : public QDialog {
    Q_OBJECT
public:
    SettingsView(TranscriptionViewModel* vm, QWidget* parent = nullptr);

    bool showCustomDictionary() const { return m_showCustomDictionary; }
    bool showSpeakerManagement() const { return m_showSpeakerManagement; }

    // The "はい" of the re-download confirmation: starts the re-download and returns at once.
    void startModelRedownload();

    // The alert that takes the completion alert's place when a build of the re-download failed: the
    // failure's title and the errors; "OK" lowers the view model's failure flag. Shown by this sheet,
    // and over the main window when the failure comes while no settings sheet is open.
    static QMessageBox* presentModelDownloadFailure(TranscriptionViewModel* vm, QWidget* owner);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void openCustomDictionary();
    void openSpeakerManagement();
    void followViewModel();
    void presentPendingAlerts();

    TranscriptionViewModel* m_vm;
    bool m_showCustomDictionary = false;
    bool m_showSpeakerManagement = false;

    QLabel* m_chunkValue = nullptr;
    QToolButton* m_increment = nullptr;
    QToolButton* m_decrement = nullptr;
    QCheckBox* m_singleLanguage = nullptr;
    QCheckBox* m_devide = nullptr;
    QCheckBox* m_aiPunctuation = nullptr;
    DownloadOverlay* m_overlay = nullptr;
    QPointer<QMessageBox> m_confirmAlert;
    QPointer<QMessageBox> m_completeAlert;
    QPointer<QMessageBox> m_failedAlert;
};

}  // namespace uvo

#pragma once
// The application's main window: file choice (button and drop target), run control, progress,
// the transcript table with its playback copy, the export menu, the settings button and the
// model-download overlay. It owns the window's view model and temporary-audio store.
//
//   auto* window = new ContentView;          // real dialogs, player and (given) engines
//   window->show();
//
// Tests pass their own dialogs and player through Options so that nothing blocks or plays.
// GUI thread only; the run, the playback preparation and the save are coroutines on that thread.

#include "ui/mainwindow/TranscriptExport.h"

#include <QCoroTask>
#include <QList>
#include <QMainWindow>
#include <QUrl>

#include <memory>
#include <optional>

class QDialog;
class QLabel;
class QPushButton;
class QToolButton;

namespace uvo {

class BusyIndicator;
class DownloadOverlay;
class ElidedLabel;
class EngineFactory;
class FileArea;
class FileDialogs;
class SegmentPlayer;
class SegmentTableView;
class TempAudioStore;
class TranscriptionViewModel;

class ContentView : public QMainWindow {
    Q_OBJECT
public:
    struct Options {
        std::shared_ptr<EngineFactory> engines;  // nullptr: the view model's fallback factory
        std::shared_ptr<FileDialogs> dialogs;    // nullptr: QFileDialog
        std::shared_ptr<SegmentPlayer> player;   // nullptr: QMediaPlayer
    };

    explicit ContentView(Options options = {}, QWidget* parent = nullptr);
    ~ContentView() override;

    TranscriptionViewModel* vm() const { return m_vm; }
    TempAudioStore* tempAudioStore() const { return m_tempAudioStore; }
    SegmentTableView* table() const { return m_table; }

    bool isFileImporterPresented() const { return m_isFileImporterPresented; }
    bool isShowingSettings() const { return m_isShowingSettings; }
    bool showCustomDictionary() const { return m_showCustomDictionary; }
    bool showSpeakerEdit() const { return m_showSpeakerEdit; }
    bool isExportingAudio() const { return m_isExportingAudio; }
    bool isDroppingFile() const { return m_isDroppingFile; }

    // The user's actions.
    void startOrCancelRun();
    void presentFileImporter();
    void presentSettings();
    void presentCustomDictionary();
    void presentSpeakerEdit();
    // The file chooser's answer; nullopt when it closed without a choice.
    void handleImportedFiles(const std::optional<QList<QUrl>>& result);
    // A drop on the file area: taken at once when it carries a URL; the first one is examined
    // afterwards and chosen when it is an accepted media file (dropExamined tells when).
    bool handleDroppedFile(const QList<QUrl>& providers);
    QCoro::Task<> saveExport(ExportType type);

    // What the window does on its own.
    void segmentCountChanged(int count);
    void selectedURLChanged();
    // Makes the playback copy; a copy that finishes after another file was chosen, or after the
    // window closed, is deleted rather than kept (rows of the new file then get their own copy).
    void preparePlaybackAudio(const QUrl& source);
    void windowCloseCleanup();

signals:
    void isExportingAudioChanged();
    void dropExamined(bool chosen);

protected:
    void showEvent(QShowEvent* event) override;

private:
    friend class FileArea;

    QWidget* buildFileArea();
    QWidget* buildRunRow();
    QWidget* buildProgressRow();
    QWidget* buildTableArea();
    void buildToolbar();
    void setKeyboardOrder();
    void observeViewModel();
    void refresh();
    void setIsDroppingFile(bool v);
    void setIsExportingAudio(bool v);
    void chooseFile(const std::optional<QUrl>& url);
    void presentSheet(bool ContentView::*flag, QDialog* sheet);
    QCoro::Task<> examineDrop(QUrl url);
    QCoro::Task<> makePlaybackCopy(QUrl source);

    std::shared_ptr<FileDialogs> m_dialogs;
    TranscriptionViewModel* m_vm = nullptr;
    TempAudioStore* m_tempAudioStore = nullptr;

    bool m_isFileImporterPresented = false;
    bool m_isShowingSettings = false;
    bool m_showCustomDictionary = false;
    bool m_showSpeakerEdit = false;
    bool m_isExportingAudio = false;
    bool m_isDroppingFile = false;
    // Closed since it was last shown: a playback copy finished now is deleted, not kept.
    bool m_isClosed = false;

    // The last values the change observers saw.
    int m_observedSegmentCount = 0;
    std::optional<QUrl> m_observedSelectedURL;

    FileArea* m_fileArea = nullptr;
    ElidedLabel* m_fileNameLabel = nullptr;
    QPushButton* m_chooseButton = nullptr;
    QPushButton* m_startButton = nullptr;
    QPushButton* m_dictionaryButton = nullptr;
    QPushButton* m_speakerButton = nullptr;
    BusyIndicator* m_progressIndicator = nullptr;
    QLabel* m_progressLabel = nullptr;
    SegmentTableView* m_table = nullptr;
    QWidget* m_audioBadge = nullptr;
    QToolButton* m_exportButton = nullptr;
    QToolButton* m_settingsButton = nullptr;
    DownloadOverlay* m_overlay = nullptr;
    std::shared_ptr<SegmentPlayer> m_player;
};

}  // namespace uvo

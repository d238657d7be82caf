#pragma once
// The one shared state object of a main window: transcript, registry, run flags, settings and the
// engines in use.
//
//   auto vm = new TranscriptionViewModel(std::make_shared<StubDiarizationService>(),
//                                        std::make_shared<StubTranscriptionService>(),
//                                        std::make_shared<JSONSpeakerStore>("person.json"),
//                                        engineFactory);
//   vm->setSelectedURL(QUrl::fromLocalFile(path));
//   QCoro::connect(vm->runTranscription(), vm, [] {});   // progress arrives through the signals
//
// Every observable field emits `objectWillChange()` before each assignment (also when the value does
// not change) and its own `...Changed()` after it. The four settings write their QSettings key on
// every assignment. Lives on the GUI thread: read and write it only there; the run and the model
// re-download are coroutines on that thread that interleave with user actions at their awaits.

#include "core/model/SpeakerProfile.h"
#include "core/model/SpeakerSegment.h"
#include "core/services/DiarizationService.h"
#include "core/services/EngineFactory.h"
#include "core/services/SpeakerStore.h"
#include "core/services/TranscriptionService.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>
#include <vector>

namespace uvo {

namespace settings {
inline const QString kChunkDurationMinutes = QStringLiteral("TranscriptionSettings.chunkDurationMinutes");
inline const QString kDevideTranscription = QStringLiteral("TranscriptionSettings.devideTranscription");
inline const QString kSingleLanguageTranscription = QStringLiteral("TranscriptionSettings.singleLanguageTranscription");
inline const QString kAiPunctuationCompletion = QStringLiteral("TranscriptionSettings.aiPunctuationCompletion");

inline constexpr int kDefaultChunkMinutes = 20;
inline constexpr int kMinChunkMinutes = 3;
inline constexpr int kMaxChunkMinutes = 20;

// The chunk length a run can work with: a stored length of any positive number of minutes is used
// as it is (the sheet offers 3...20, but a longer one set outside the program is the user's wish);
// only a length below one minute, which no run could cut by, becomes the shortest the sheet offers.
constexpr int usableChunkMinutes(int minutes) { return minutes < 1 ? kMinChunkMinutes : minutes; }
}  // namespace settings

class TranscriptionViewModel : public QObject {
    Q_OBJECT
public:
    // The thresholds the speaker-name sheet passes to `registerSpeakers`.
    static constexpr float kNewSpeakerThreshold = 0.68f;
    static constexpr float kSameSpeakerThreshold = 0.99f;

    TranscriptionViewModel(std::shared_ptr<DiarizationService> diarizer,
                           std::shared_ptr<TranscriptionService> transcriber, std::shared_ptr<SpeakerStore> store,
                           std::shared_ptr<EngineFactory> engines = nullptr, QObject* parent = nullptr);
    ~TranscriptionViewModel() override;

    // --- observable fields -------------------------------------------------------------------
    std::optional<QUrl> selectedURL() const { return m_selectedURL; }
    void setSelectedURL(std::optional<QUrl> url);

    bool isProcessing() const { return m_isProcessing; }
    void setIsProcessing(bool v);

    QString progressText() const { return m_progressText; }
    void setProgressText(const QString& v);

    const std::vector<SpeakerSegment>& segments() const { return m_segments; }
    void setSegments(std::vector<SpeakerSegment> rows);
    // Replaces one row in place: one notification, then `segmentChanged(index)`.
    void setSegment(int index, SpeakerSegment row);

    const std::vector<SpeakerProfile>& knownProfiles() const { return m_knownProfiles; }
    void setKnownProfiles(std::vector<SpeakerProfile> profiles);
    void setKnownProfile(int index, SpeakerProfile profile);

    bool showModelRedownloadConfirm() const { return m_showModelRedownloadConfirm; }
    void setShowModelRedownloadConfirm(bool v);

    bool showModelDownloading() const { return m_showModelDownloading; }
    void setShowModelDownloading(bool v);

    QString modelDownloadingMessage() const { return m_modelDownloadingMessage; }
    void setModelDownloadingMessage(const QString& v);

    bool isRunning() const { return m_isRunning; }
    void setIsRunning(bool v);

    bool isRequestCancel() const { return m_isRequestCancel; }
    void setIsRequestCancel(bool v);

    // At least 1: a stored or assigned value below 1 becomes 3, any other is kept (see
    // `settings::usableChunkMinutes`).
    int chunkDurationMinutes() const { return m_chunkDurationMinutes; }
    void setChunkDurationMinutes(int minutes);

    bool devideTranscription() const { return m_devideTranscription; }
    void setDevideTranscription(bool v);

    bool singleLanguageTranscription() const { return m_singleLanguageTranscription; }
    void setSingleLanguageTranscription(bool v);

    bool aiPunctuationCompletion() const { return m_aiPunctuationCompletion; }
    void setAiPunctuationCompletion(bool v);

    bool showModelRedownloadComplete() const { return m_showModelRedownloadComplete; }
    void setShowModelRedownloadComplete(bool v);

    // Raised in place of the completion flag at the end of a re-download in which a build failed;
    // `modelRedownloadFailure` then holds the failed builds' error descriptions, one per line.
    bool showModelRedownloadFailed() const { return m_showModelRedownloadFailed; }
    void setShowModelRedownloadFailed(bool v);
    QString modelRedownloadFailure() const { return m_modelRedownloadFailure; }

    // Fraction 0...1 of the model download in progress, or -1 when unknown.
    double modelDownloadFraction() const { return m_modelDownloadFraction; }

    // --- plain fields ------------------------------------------------------------------------
    std::shared_ptr<DiarizationService> diarizer() const { return m_diarizer; }
    void setDiarizer(std::shared_ptr<DiarizationService> s) { m_diarizer = std::move(s); }
    std::shared_ptr<TranscriptionService> transcriber() const { return m_transcriber; }
    void setTranscriber(std::shared_ptr<TranscriptionService> s) { m_transcriber = std::move(s); }
    std::shared_ptr<SpeakerStore> store() const { return m_store; }
    std::shared_ptr<EngineFactory> engines() const { return m_engines; }

    // --- run ---------------------------------------------------------------------------------
    // One run over `selectedURL`; progress and the result arrive through the observable fields.
    QCoro::Task<> runTranscription();

    // --- model management --------------------------------------------------------------------
    // Build the real engine when the stub is in place. The result says whether a usable engine is
    // in place afterwards; a failed build leaves the stub.
    QCoro::Task<Result<void>> ensureDiarizer();
    QCoro::Task<Result<void>> ensureTranscriber();
    void putBackDiarizationStub();
    void putBackTranscriptionStub();
    // Fetches both models again and builds each engine from its new copy; see the overlay fields.
    // An installed model is replaced only once its new copy is downloaded and verified, so a failed
    // download leaves the working model in place. Ends with the completion flag when both builds
    // succeeded, otherwise with the failure flag and the errors.
    QCoro::Task<> redownloadModels();

    // --- dictionary --------------------------------------------------------------------------
    void reapplyDictionary();

    // --- speaker registry --------------------------------------------------------------------
    void renameSpeakers(const QHash<QString, QString>& nameEdits);
    void registerSpeakers(const QSet<QString>& checkedNames, const QHash<QString, QString>& nameEdits,
                          float newSpeakerThreshold, float sameSpeakerThreshold);
    static std::vector<float> meanEmbedding(const std::vector<std::vector<float>>& vectors);
    void renameProfile(const QString& id, const QString& newName);

    // --- writers -----------------------------------------------------------------------------
    QString makeSRT() const;
    QString makePlainText() const;
    QString makeCSV() const;
    static QString srtTimestamp(double seconds);

    QString profilesFilePath() const { return m_store->fileURL().toLocalFile(); }

signals:
    void objectWillChange();
    void selectedURLChanged();
    void isProcessingChanged();
    void progressTextChanged();
    void segmentsChanged();          // the whole list was assigned
    void segmentChanged(int index);  // one row was replaced in place
    void knownProfilesChanged();
    void showModelRedownloadConfirmChanged();
    void showModelDownloadingChanged();
    void modelDownloadingMessageChanged();
    void isRunningChanged();
    void isRequestCancelChanged();
    void chunkDurationMinutesChanged();
    void devideTranscriptionChanged();
    void singleLanguageTranscriptionChanged();
    void aiPunctuationCompletionChanged();
    void showModelRedownloadCompleteChanged();
    void showModelRedownloadFailedChanged();
    void modelDownloadFractionChanged();

private:
    template <class T, class Signal>
    void assign(T& field, T value, Signal changed)
    {
        emit objectWillChange();
        field = std::move(value);
        emit(this->*changed)();
    }
    void writeSetting(const QString& key, const QVariant& value);
    void setModelDownloadFraction(double f);
    DownloadProgress downloadProgressReporter();
    // The re-download's builds: always build, from newly fetched models, and store the engine.
    QCoro::Task<Result<void>> buildDiarizerFromFreshModels();
    QCoro::Task<Result<void>> buildTranscriberFromFreshModels();

    std::optional<QUrl> m_selectedURL;
    bool m_isProcessing = false;
    QString m_progressText;
    std::vector<SpeakerSegment> m_segments;
    std::vector<SpeakerProfile> m_knownProfiles;
    bool m_showModelRedownloadConfirm = false;
    bool m_showModelDownloading = false;
    QString m_modelDownloadingMessage;
    bool m_isRunning = false;
    bool m_isRequestCancel = false;
    int m_chunkDurationMinutes = settings::kDefaultChunkMinutes;
    bool m_devideTranscription = true;
    bool m_singleLanguageTranscription = true;
    bool m_aiPunctuationCompletion = false;
    bool m_showModelRedownloadComplete = false;
    bool m_showModelRedownloadFailed = false;
    QString m_modelRedownloadFailure;
    double m_modelDownloadFraction = -1.0;

    std::shared_ptr<DiarizationService> m_diarizer;
    std::shared_ptr<TranscriptionService> m_transcriber;
    std::shared_ptr<SpeakerStore> m_store;
    std::shared_ptr<EngineFactory> m_engines;
};

}  // namespace uvo

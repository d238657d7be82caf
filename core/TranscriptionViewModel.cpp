/*
 * Builds the main window's state from the saved settings, the passed services and the profile
 * file, and defines the setters that change it. Most setters go through `assign`, so a slot
 * connected directly to `objectWillChange` still reads the old value, while one on the field's own
 * signal reads the new one. The setters for a single row or profile do the same by hand after
 * checking the index. The four settings setters also save to QSettings, under the keys the
 * constructor reads at the next start.
 */
#include "core/TranscriptionViewModel.h"

#include "core/dictionary/CustomDictionaryStore.h"
#include "core/pipeline/ModelLocations.h"
#include "core/services/ProfileFile.h"

#include <QSettings>

#include <algorithm>

namespace uvo {

// The order of the steps matters: the re-download coroutine starts running inside the constructor,
// up to its first suspension, so the services and the engine factory must be in place before it.
// `store` must not be null, because `profilesFilePath()` dereferences it.
TranscriptionViewModel::TranscriptionViewModel(std::shared_ptr<DiarizationService> diarizer,
                                               std::shared_ptr<TranscriptionService> transcriber,
                                               std::shared_ptr<SpeakerStore> store,
                                               std::shared_ptr<EngineFactory> engines, QObject* parent)
    : QObject(parent)
{
    // 1. The observable fields already hold their defaults (member initialisers); nothing is told.
    // 2. Settings present in QSettings replace the defaults; nothing is written back.
    QSettings s;
    // An absent key must skip the read: `toInt()` on an invalid QVariant gives 0, which
    // `usableChunkMinutes` turns into 3, and the default of 20 would be lost.
    if (s.contains(settings::kChunkDurationMinutes))
        m_chunkDurationMinutes = settings::usableChunkMinutes(s.value(settings::kChunkDurationMinutes).toInt());
    // Without the check an absent key would read as false, while the default is true.
    if (s.contains(settings::kDevideTranscription))
        m_devideTranscription = s.value(settings::kDevideTranscription).toBool();
    if (s.contains(settings::kSingleLanguageTranscription))
        m_singleLanguageTranscription = s.value(settings::kSingleLanguageTranscription).toBool();
    if (s.contains(settings::kAiPunctuationCompletion))
        m_aiPunctuationCompletion = s.value(settings::kAiPunctuationCompletion).toBool();

    // 3. The custom dictionary (its entries arrive through the event loop).
    CustomDictionaryStore::shared().load();

    // 4. The services and the registry location.
    m_diarizer = std::move(diarizer);
    m_transcriber = std::move(transcriber);
    m_store = std::move(store);
    // The parameter defaults to null, so the fallback factory keeps `m_engines` non-null.
    m_engines = engines ? std::move(engines) : std::make_shared<UnavailableEngineFactory>();

    // 5. A missing model starts the re-download; creation does not wait for it.
    if (!models::modelsPresent()) redownloadModels();

    // 6. The registry; a missing or unreadable file gives an empty list and is left as it is.
    auto loaded = ProfileFile::read(profilesFilePath());
    // Assigned without signals, since no caller can have connected to the object yet.
    m_knownProfiles = std::move(loaded.profiles);
}

TranscriptionViewModel::~TranscriptionViewModel() = default;

void TranscriptionViewModel::writeSetting(const QString& key, const QVariant& value)
{
    QSettings().setValue(key, value);
}

void TranscriptionViewModel::setSelectedURL(std::optional<QUrl> url)
{
    assign(m_selectedURL, std::move(url), &TranscriptionViewModel::selectedURLChanged);
}
void TranscriptionViewModel::setIsProcessing(bool v) { assign(m_isProcessing, v, &TranscriptionViewModel::isProcessingChanged); }
void TranscriptionViewModel::setProgressText(const QString& v)
{
    assign(m_progressText, v, &TranscriptionViewModel::progressTextChanged);
}
void TranscriptionViewModel::setSegments(std::vector<SpeakerSegment> rows)
{
    assign(m_segments, std::move(rows), &TranscriptionViewModel::segmentsChanged);
}
// An index outside the list is dropped without a signal; with three rows, only 0 to 2 are
// accepted.
void TranscriptionViewModel::setSegment(int index, SpeakerSegment row)
{
    if (index < 0 || index >= static_cast<int>(m_segments.size())) return;
    emit objectWillChange();
    m_segments[index] = std::move(row);
    emit segmentChanged(index);
}
void TranscriptionViewModel::setKnownProfiles(std::vector<SpeakerProfile> profiles)
{
    assign(m_knownProfiles, std::move(profiles), &TranscriptionViewModel::knownProfilesChanged);
}
// Profiles have no per-entry signal, so replacing one announces the whole list. Only memory
// changes; the registry file is not written here.
void TranscriptionViewModel::setKnownProfile(int index, SpeakerProfile profile)
{
    if (index < 0 || index >= static_cast<int>(m_knownProfiles.size())) return;
    emit objectWillChange();
    m_knownProfiles[index] = std::move(profile);
    emit knownProfilesChanged();
}
void TranscriptionViewModel::setShowModelRedownloadConfirm(bool v)
{
    assign(m_showModelRedownloadConfirm, v, &TranscriptionViewModel::showModelRedownloadConfirmChanged);
}
void TranscriptionViewModel::setShowModelDownloading(bool v)
{
    assign(m_showModelDownloading, v, &TranscriptionViewModel::showModelDownloadingChanged);
}
void TranscriptionViewModel::setModelDownloadingMessage(const QString& v)
{
    assign(m_modelDownloadingMessage, v, &TranscriptionViewModel::modelDownloadingMessageChanged);
}
void TranscriptionViewModel::setIsRunning(bool v) { assign(m_isRunning, v, &TranscriptionViewModel::isRunningChanged); }
void TranscriptionViewModel::setIsRequestCancel(bool v)
{
    assign(m_isRequestCancel, v, &TranscriptionViewModel::isRequestCancelChanged);
}
void TranscriptionViewModel::setChunkDurationMinutes(int minutes)
{
    assign(m_chunkDurationMinutes, settings::usableChunkMinutes(minutes),
           &TranscriptionViewModel::chunkDurationMinutesChanged);
    // Saves the field, not the argument: for 0 the field holds 3, and 3 is what gets stored.
    writeSetting(settings::kChunkDurationMinutes, m_chunkDurationMinutes);
}
void TranscriptionViewModel::setDevideTranscription(bool v)
{
    assign(m_devideTranscription, v, &TranscriptionViewModel::devideTranscriptionChanged);
    writeSetting(settings::kDevideTranscription, m_devideTranscription);
}
void TranscriptionViewModel::setSingleLanguageTranscription(bool v)
{
    assign(m_singleLanguageTranscription, v, &TranscriptionViewModel::singleLanguageTranscriptionChanged);
    writeSetting(settings::kSingleLanguageTranscription, m_singleLanguageTranscription);
}
void TranscriptionViewModel::setAiPunctuationCompletion(bool v)
{
    assign(m_aiPunctuationCompletion, v, &TranscriptionViewModel::aiPunctuationCompletionChanged);
    writeSetting(settings::kAiPunctuationCompletion, m_aiPunctuationCompletion);
}
void TranscriptionViewModel::setShowModelRedownloadComplete(bool v)
{
    assign(m_showModelRedownloadComplete, v, &TranscriptionViewModel::showModelRedownloadCompleteChanged);
}
void TranscriptionViewModel::setShowModelRedownloadFailed(bool v)
{
    assign(m_showModelRedownloadFailed, v, &TranscriptionViewModel::showModelRedownloadFailedChanged);
}
// Does not go through `assign`: only the field's own signal is emitted, so a listener on
// `objectWillChange` alone does not hear of download progress.
void TranscriptionViewModel::setModelDownloadFraction(double f)
{
    m_modelDownloadFraction = f;
    emit modelDownloadFractionChanged();
}

}  // namespace uvo

#pragma once
// What a whole run with the real engines needs, shared by the integration tests and the pipeline
// benchmark: generated models put where the engines look for them, a spoken recording, and an engine
// factory that watches the real one.
//
//   ASSERT_TRUE(placeModels({onnxFolder + "/segmentation.onnx", onnxFolder + "/embedding.onnx", ggmlFile}));
//   QString media = spokenRecording(folder, 230.0);
//   auto engines = std::make_shared<WatchingEngineFactory>(makeApplicationEngineFactory());
//   TranscriptionViewModel vm(stubs..., engines);   // no re-download: every model is in place
//   QCoro::waitFor(vm.runTranscription());
//   engines->log->diarizerBuilds ...
//
// Everything runs on the GUI thread, like the view model it serves.

#include "base/Error.h"
#include "core/services/EngineFactory.h"

#include <QString>

#include <memory>
#include <vector>

namespace uvo::integration {

// Model files in their real formats, wherever they were made.
struct ModelFiles {
    QString segmentation;  // ONNX
    QString embedding;     // ONNX
    QString speech;        // ggml
};

// Copies the three files to the exact model locations (the diarization entries' model.onnx and the
// speech variant folder's model file), replacing what is there.
Result<void> placeModels(const ModelFiles& files);

// A tiny Whisper model (random weights, the real vocabulary and 128 mels, q5_0 matrices like the
// default model) written to `path`.
bool writeTinySpeechModel(const QString& path);
// One of the dimensions of large-v3-turbo (random weights).
bool writeLargeSpeechModel(const QString& path);

// A conversation of two synthetic voices taking turns (espeak-ng), `seconds` long, AAC in an .m4a
// inside `folder`; an empty string (with the tool's message printed) when a tool failed.
QString spokenRecording(const QString& folder, double seconds);

// Runs a tool to completion; false (with its message printed) when it fails.
bool runTool(const QString& program, const QStringList& args);

// What the watching factory saw. Times in seconds of wall time.
struct EngineLog {
    int diarizerBuilds = 0, transcriberBuilds = 0, failedBuilds = 0;
    int diarizeCalls = 0, transcribeCalls = 0;
    int downloadReports = 0;  // progress reports of model downloads
    double diarizerBuildSeconds = 0, transcriberBuildSeconds = 0, diarizeSeconds = 0, transcribeSeconds = 0;
    QString lastBuildError;
    std::vector<std::weak_ptr<void>> engines;  // every real engine built

    // No engine built during the run is still alive (the stubs were put back and nothing kept one).
    bool allEnginesReleased() const;
};

// Builds through `inner` and hands out the real engines behind thin timing wrappers; the wrappers
// hold the only reference the factory gives away, so releasing one releases its engine.
class WatchingEngineFactory final : public EngineFactory {
public:
    explicit WatchingEngineFactory(std::shared_ptr<EngineFactory> inner);

    QCoro::Task<Result<std::shared_ptr<DiarizationService>>> makeDiarizer(DownloadProgress progress) override;
    QCoro::Task<Result<std::shared_ptr<TranscriptionService>>> makeTranscriber(QString variant, ComputeUnits units,
                                                                               DownloadProgress progress) override;

    const std::shared_ptr<EngineLog> log = std::make_shared<EngineLog>();

private:
    DownloadProgress counted(DownloadProgress progress) const;

    std::shared_ptr<EngineFactory> m_inner;
};

// Sends every request of this process through a proxy on a closed loopback port, so a download that
// should not happen fails at once instead of touching the network.
void refuseNetwork();

}  // namespace uvo::integration

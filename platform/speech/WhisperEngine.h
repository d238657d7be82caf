#pragma once
// Our Whisper inference: model file, log-mel, encoder, decoder and the decoding strategy, for audio
// of any length (30 s windows, each following the last timestamp of the one before).
//
//   auto engine = WhisperEngine::create(modelPath, EngineSettings{});
//   if (!engine) report(engine.error().description);
//   DecodingOptions options;             // the program's defaults
//   options.language = "ja";
//   options.detectLanguage = false;
//   auto result = (*engine)->transcribe(samples16k, options);
//   for (const Segment& s : result->segments) use(s.start, s.end, s.text);
//
// An engine may be created on one thread and used on another, but by one thread at a time. The
// compute pool's thread count and instruction set are process-wide: run one engine at a time.

#include "base/Error.h"
#include "platform/compute/Compute.h"
#include "platform/speech/Decoding.h"
#include "platform/speech/ModelFile.h"

#include <QString>

#include <memory>
#include <vector>

namespace uvo::speech {

// Threads and kernels for one stage.
struct StageCompute {
    int threads = 8;
    compute::Isa isa = compute::detectedIsa();
};

struct EngineSettings {
    StageCompute mel, encoder, decoder;
};

struct TranscriptionResult {
    std::vector<Segment> segments;
    QString language;  // the language transcribed in (detected or given)
};

struct EngineTimings {
    double melSeconds = 0.0, encoderSeconds = 0.0, decoderSeconds = 0.0;
    int windows = 0, decodedTokens = 0, forwardSteps = 0;
};

// What the speech service needs of an engine (tests substitute their own).
class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    virtual Result<TranscriptionResult> transcribe(const std::vector<float>& samples, const DecodingOptions& options) = 0;
};

class WhisperEngine final : public SpeechRecognizer {
public:
    static Result<std::unique_ptr<WhisperEngine>> create(const QString& modelPath, EngineSettings settings);
    static std::unique_ptr<WhisperEngine> create(std::shared_ptr<const WhisperModel> model, EngineSettings settings);
    ~WhisperEngine();

    Result<TranscriptionResult> transcribe(const std::vector<float>& samples, const DecodingOptions& options) override;

    const WhisperModel& model() const { return *m_model; }
    const EngineTimings& lastTimings() const { return m_timings; }
    const EngineSettings& settings() const { return m_settings; }

private:
    WhisperEngine(std::shared_ptr<const WhisperModel> model, EngineSettings settings);
    struct Network;

    std::shared_ptr<const WhisperModel> m_model;
    EngineSettings m_settings;
    std::unique_ptr<Network> m_net;
    EngineTimings m_timings;
};

}  // namespace uvo::speech

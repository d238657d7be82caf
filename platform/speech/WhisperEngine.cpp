/*
 * Runs audio of any length through the Whisper network, one window at a time. The mel spectrogram
 * is computed once for the whole input; each pass of the loop then encodes a window, hands the
 * result to the decoder, decodes tokens and turns them into segments, whose end decides where the
 * next window starts. The network's buffers and the timings belong to the engine and are
 * overwritten by each call.
 */
#include "platform/speech/WhisperEngine.h"

#include "platform/speech/Decoder.h"
#include "platform/speech/Encoder.h"
#include "platform/speech/LogMel.h"
#include "platform/speech/SpeechErrors.h"

#include <algorithm>
#include <chrono>

namespace uvo::speech {

namespace {

// Sets process-wide state that stays until the next call, so every stage must call it before
// computing or it runs with the previous stage's threads and kernels.
void enter(const StageCompute& s)
{
    compute::setThreadCount(s.threads);
    compute::setIsa(s.isa);
}

double secondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Counts decoder passes for the timings without touching the strategy.
class CountingModel final : public TokenModel {
public:
    // Holds references only: the inner model and the timings must outlive it.
    CountingModel(TokenModel& inner, EngineTimings& timings) : m_inner(inner), m_timings(timings) {}
    void reset() override { m_inner.reset(); }
    std::vector<float> forward(const std::vector<int>& tokens) override
    {
        ++m_timings.forwardSteps;
        // Counts the tokens fed into each pass, so a prompt of four tokens adds four here but one
        // to forwardSteps.
        m_timings.decodedTokens += int(tokens.size());
        return m_inner.forward(tokens);
    }
    int vocabSize() const override { return m_inner.vocabSize(); }
    int contextSize() const override { return m_inner.contextSize(); }

private:
    TokenModel& m_inner;
    EngineTimings& m_timings;
};

}  // namespace

// The two vectors are kept between windows so that their storage can be reused.
struct WhisperEngine::Network {
    explicit Network(const WhisperModel& m) : encoder(m), decoder(m) {}
    Encoder encoder;
    Decoder decoder;
    std::vector<float> melWindow, states;
};

// The network is built from *m_model, which relies on m_model being declared before m_net; the
// same order destroys the network before this share of the model is released.
WhisperEngine::WhisperEngine(std::shared_ptr<const WhisperModel> model, EngineSettings settings)
    : m_model(std::move(model)), m_settings(settings), m_net(std::make_unique<Network>(*m_model))
{
}

// Defined here because destroying the unique_ptr needs the complete Network type.
WhisperEngine::~WhisperEngine() = default;

Result<std::unique_ptr<WhisperEngine>> WhisperEngine::create(const QString& modelPath, EngineSettings settings)
{
    auto model = WhisperModel::load(modelPath);
    if (!model) return model.error();
    return create(std::move(*model), settings);
}

std::unique_ptr<WhisperEngine> WhisperEngine::create(std::shared_ptr<const WhisperModel> model, EngineSettings settings)
{
    // The constructor is private, so make_unique cannot be used.
    return std::unique_ptr<WhisperEngine>(new WhisperEngine(std::move(model), settings));
}

Result<TranscriptionResult> WhisperEngine::transcribe(const std::vector<float>& samples, const DecodingOptions& given)
{
    DecodingOptions o = given;
    if (m_settings.windowTokenLimit > 0) {
        o.sampleLength = std::min(o.sampleLength, m_settings.windowTokenLimit);
        o.temperatureFallbackCount = 0;
    }
    const Vocabulary& vocab = m_model->vocabulary();
    const HyperParams& hp = m_model->hparams();
    m_timings = {};
    TranscriptionResult result;

    // A value of -1 means still to be detected. Without detection an unknown code is an error;
    // with it, an unknown given code falls back to detection.
    int languageToken = -1;
    if (!o.detectLanguage) {
        const QString code = o.language.value_or(QStringLiteral("en"));
        languageToken = vocab.languageToken(code);
        if (languageToken < 0)
            return speechError(kErrorInput, QStringLiteral("このモデルは言語 \"%1\" に対応していません。").arg(code));
        result.language = code;
    } else if (o.language && !o.language->isEmpty()) {
        languageToken = vocab.languageToken(*o.language);  // a given language wins over detection
        if (languageToken >= 0) result.language = *o.language;
    }

    auto t0 = std::chrono::steady_clock::now();
    enter(m_settings.mel);
    const MelSpectrogram mel = logMelSpectrogram(samples.data(), samples.size(), m_model->melFilters(), hp.nMels,
                                                 kWindowSamples);
    m_timings.melSeconds = secondsSince(t0);

    // Whole hops only. Input shorter than one hop gives no windows, hence no segments and, when
    // detecting, an empty language.
    const int contentFrames = int(samples.size() / kHopLength);
    const int clipFrames = int(o.windowClipTime * kSampleRate / kHopLength);
    // Seeded once per call, so random draws continue from one window to the next.
    std::mt19937 rng(o.seed);
    CountingModel counted(m_net->decoder, m_timings);
    int seek = 0;
    // The first window runs however short the audio is; later ones need more than clipFrames left.
    // With 3050 content frames and 100 clip frames, a window may start at 2900 but not at 2950.
    while (seek < contentFrames && (seek == 0 || seek < contentFrames - clipFrames)) {
        const int segmentFrames = std::min(kWindowFrames, contentFrames - seek);
        t0 = std::chrono::steady_clock::now();
        enter(m_settings.encoder);
        mel.window(seek, m_net->melWindow);
        m_net->encoder.encode(m_net->melWindow.data(), m_net->states);
        m_timings.encoderSeconds += secondsSince(t0);
        ++m_timings.windows;

        t0 = std::chrono::steady_clock::now();
        enter(m_settings.decoder);
        // Must follow encode() and precede detection and decoding, which both read this window's
        // audio through the decoder.
        m_net->decoder.setAudio(m_net->states);
        // Detection happens in the first window only, even if that window turns out silent, and
        // its answer holds for the rest.
        if (languageToken < 0) {
            languageToken = detectLanguage(counted, vocab);
            result.language = vocab.languageCode(languageToken);
        }
        int sotIndex = 0;
        const std::vector<int> prompt = initialTokens(vocab, languageToken, o, sotIndex);
        const WindowDecode d = decodeWithFallback(counted, vocab, prompt, sotIndex, o, rng);
        m_timings.decoderSeconds += secondsSince(t0);

        const double offset = double(seek) * kHopLength / kSampleRate;
        // A silent window yields no segments and is skipped whole, as there is no timestamp to
        // continue from.
        if (isSilent(d, o)) {
            seek += segmentFrames;
            continue;
        }
        WindowSegments w = splitSegments(d.tokens, vocab, offset, segmentFrames, o.skipSpecialTokens);
        if (!o.skipSpecialTokens && !w.segments.empty()) {
            // Starts at sotIndex, so prompt tokens placed before the start of transcript stay out
            // of the text.
            std::vector<int> head(prompt.begin() + sotIndex, prompt.end());
            w.segments.front().text.insert(0, vocab.decode(head, false));
        }
        for (Segment& s : w.segments) result.segments.push_back(std::move(s));
        // The loop advances only by this amount, so it must be above zero for the loop to end.
        seek += w.seekFrames;
    }
    return result;
}

}  // namespace uvo::speech

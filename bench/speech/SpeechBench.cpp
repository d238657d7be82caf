// speech_bench                          generated large-v3-turbo (q5_0) in the temporary folder:
//                                       encoder time, decoder time per token, peak memory, and the
//                                       real-time factor of 5 minutes of audio
// speech_bench MODEL.bin AUDIO.wav      transcribes a 16 kHz WAV file with a ggml model and prints
//                                       the segments (start, end, text) and the timings
// Options: --threads N (default 8), --language CODE (default: detect), --isa portable|avx2|avx512,
//          --quick (encoder once after a warm-up run, and the decoder steps only),
//          --decoder-only (the decoder steps on random encoder states: for profiling them),
//          --accuracy (the encoder's output on the chosen kernels against the f32 kernels).
#include "platform/speech/Decoder.h"
#include "platform/speech/Encoder.h"
#include "platform/speech/LogMel.h"
#include "platform/speech/WhisperEngine.h"
#include "tests/platform/speech/ModelWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

using namespace uvo;
using namespace uvo::speech;

namespace {

// Readings of a steady clock, which never runs backwards; only the difference between two of them
// means anything.
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU seconds of the whole process (all threads): with the machine shared, wall time overstates
// the cost; CPU time over the thread count is what an idle machine would show at best.
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // User and system time are added, whole seconds and microseconds apart: 1.7 s of user and 0.6
    // s of system time give 1 + 1300000 / 1e6 = 2.3 s.
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The high-water mark of the resident size; Linux counts ru_maxrss in kilobytes. It never falls,
// so a late reading takes in the earlier phases, such as generating the model file.
double peakMegabytes()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

// 16 kHz WAV, PCM 16-bit or float 32-bit, any channel count (averaged).
bool readWav(const QString& path, std::vector<float>& out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray b = f.readAll();
    if (b.size() < 12 || !b.startsWith("RIFF") || b.mid(8, 4) != "WAVE") return false;
    int format = 0, channels = 0, rate = 0, bits = 0;
    qsizetype p = 12;
    while (p + 8 <= b.size()) {
        const QByteArray id = b.mid(p, 4);
        uint32_t len;
        std::memcpy(&len, b.constData() + p + 4, 4);
        p += 8;
        // A length that runs past the end of the file is cut to what is there, so a truncated
        // recording still yields samples: in a file of 1044 bytes, data that starts at 44 has at
        // most 1000.
        if (len > uint32_t(b.size() - p)) len = uint32_t(b.size() - p);
        if (id == "fmt " && len >= 16) {
            uint16_t v16;
            // The fields sit at fixed offsets: format 0, channels 2, rate 4, bits per sample 14.
            // memcpy copes with unaligned bytes but keeps their little-endian order, so the host
            // must be little-endian too.
            std::memcpy(&v16, b.constData() + p, 2);
            format = v16;
            std::memcpy(&v16, b.constData() + p + 2, 2);
            channels = v16;
            uint32_t v32;
            std::memcpy(&v32, b.constData() + p + 4, 4);
            rate = int(v32);
            std::memcpy(&v16, b.constData() + p + 14, 2);
            bits = v16;
        } else if (id == "data") {
            // The format chunk has to come before the data: until it is read, rate and channels
            // are 0 and the file is refused here.
            if (rate != 16000 || channels < 1) return false;
            const int bytes = bits / 8;
            if (!((format == 1 && bits == 16) || (format == 3 && bits == 32))) return false;
            // An incomplete last frame is dropped: 1003 bytes of 16-bit stereo make 250 frames.
            const size_t frames = len / size_t(bytes * channels);
            out.assign(frames, 0.0f);
            for (size_t i = 0; i < frames; ++i) {
                float s = 0;
                for (int c = 0; c < channels; ++c) {
                    // Channels are interleaved: frame 2, channel 1 of 16-bit stereo lies (2 * 2 +
                    // 1) * 2 = 10 bytes into the data.
                    const char* q = b.constData() + p + (i * size_t(channels) + size_t(c)) * size_t(bytes);
                    if (format == 1) {
                        int16_t v;
                        std::memcpy(&v, q, 2);
                        s += float(v) / 32768.0f;
                    } else {
                        float v;
                        std::memcpy(&v, q, 4);
                        s += v;
                    }
                }
                out[i] = s / float(channels);
            }
            return true;
        }
        // RIFF pads a chunk of odd length with one byte that the length leaves out: 5 bytes
        // advance p by 6. Otherwise the next chunk id would be read one byte early.
        p += len + (len & 1);
    }
    return false;
}

// One instruction set and one thread count for all three stages. The active set is read at the
// time of the call, so --isa must already be applied; main does that while parsing.
EngineSettings settingsFor(int threads)
{
    EngineSettings s;
    s.mel.isa = s.encoder.isa = s.decoder.isa = compute::activeIsa();
    s.mel.threads = s.encoder.threads = s.decoder.threads = threads;
    return s;
}

int transcribeFile(const QString& modelPath, const QString& wavPath, int threads, const QString& language)
{
    std::vector<float> audio;
    if (!readWav(wavPath, audio)) {
        std::fprintf(stderr, "cannot read %s (16 kHz PCM16 or float WAV)\n", qPrintable(wavPath));
        return 1;
    }
    // The clock starts after the WAV file is read, so the load time printed is that of the engine
    // alone.
    const double t0 = now();
    auto engine = WhisperEngine::create(modelPath, settingsFor(threads));
    if (!engine) {
        std::fprintf(stderr, "%s\n", qPrintable(engine.error().description));
        return 1;
    }
    const double loaded = now();
    DecodingOptions o;
    if (!language.isEmpty()) {
        o.language = language;
        o.detectLanguage = false;
        o.temperatureFallbackCount = 1;
    }
    auto r = (*engine)->transcribe(audio, o);
    const double done = now();
    if (!r) {
        std::fprintf(stderr, "%s\n", qPrintable(r.error().description));
        return 1;
    }
    for (const Segment& s : r->segments) std::printf("[%8.2f --> %8.2f] %s\n", s.start, s.end, s.text.c_str());
    const EngineTimings& t = (*engine)->lastTimings();
    // The real-time factor divides by this: 6 s of work on 30 s of audio gives 0.2, and values
    // below 1 are faster than real time.
    const double seconds = double(audio.size()) / 16000.0;
    std::printf("\nlanguage %s, threads %d, audio %.1f s, load %.2f s, transcribe %.2f s (RTF %.3f)\n",
                qPrintable(r->language), threads, seconds, loaded - t0, done - loaded, (done - loaded) / seconds);
    std::printf("mel %.2f s, encoder %.2f s over %d windows, decoder %.2f s for %d tokens in %d steps, peak %.0f MB\n",
                t.melSeconds, t.encoderSeconds, t.windows, t.decoderSeconds, t.decodedTokens, t.forwardSteps,
                peakMegabytes());
    return 0;
}

// The generated turbo-shaped file (written on first use).
QString syntheticModelPath()
{
    const QString path = QDir::temp().filePath(QStringLiteral("uvo-bench-large-v3-turbo-q5_0.bin"));
    // A file left by an earlier run is reused without looking inside, so a change to
    // largeV3TurboSpec shows only once the old file is deleted.
    if (!QFileInfo::exists(path)) {
        std::printf("writing %s ...\n", qPrintable(path));
        const double t0 = now();
        if (!test::writeModel(path, test::largeV3TurboSpec())) {
            std::fprintf(stderr, "cannot write the model\n");
            return {};
        }
        std::printf("written in %.1f s (%.0f MB)\n", now() - t0, double(QFileInfo(path).size()) / 1e6);
    }
    return path;
}

// The generated model loaded, or nullptr after saying why it could not be.
std::shared_ptr<const WhisperModel> syntheticModel()
{
    const QString path = syntheticModelPath();
    if (path.isEmpty()) return nullptr;
    auto model = WhisperModel::load(path);
    if (!model) {
        std::fprintf(stderr, "%s\n", qPrintable(model.error().description));
        return nullptr;
    }
    return *model;
}

const char* kernelName(compute::Isa isa)
{
    return isa == compute::Isa::Avx512 ? "avx2 + avx512 integer products" : isa == compute::Isa::Avx2 ? "avx2" : "portable";
}

// The 30 s test tone with noise of the synthetic runs.
std::vector<float> syntheticAudio(size_t samples)
{
    // The fixed seed gives the same noise on each run, which keeps timings and accuracy figures
    // comparable.
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.1f);
    std::vector<float> audio(samples);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * float(std::sin(double(i) * 0.05)) + g(rng);
    return audio;
}

// max |Δ| / max |x| of the 32-layer encoder output between the active kernels and the f32 ones.
int encoderAccuracy(int threads)
{
    const auto model = syntheticModel();
    if (!model) return 1;
    compute::setThreadCount(threads);
    // Kept because the reference run below switches the active set; it is restored afterwards and
    // named in the report.
    const compute::Isa isa = compute::activeIsa();
    const std::vector<float> audio = syntheticAudio(kWindowSamples);
    const MelSpectrogram mel = logMelSpectrogram(audio.data(), kWindowSamples, model->melFilters(), 128, kWindowSamples);
    std::vector<float> window, states, exact;
    mel.window(0, window);
    Encoder encoder(*model);
    encoder.encode(window.data(), states);
    // The reference: the same window goes through the same encoder again, now with the Avx2
    // kernels. Under --isa avx2 both runs use the same set.
    compute::setIsa(compute::Isa::Avx2);
    encoder.encode(window.data(), exact);
    compute::setIsa(isa);
    double worst = 0, largest = 0, sumSq = 0;
    // For exact values 2 and -4 against states 2.1 and -4.2, worst is 0.2 and largest 4, so the
    // relative error is 0.05; the rms is sqrt((0.01 + 0.04) / 2), about 0.158.
    for (size_t i = 0; i < exact.size(); ++i) {
        worst = std::max(worst, double(std::fabs(states[i] - exact[i])));
        largest = std::max(largest, double(std::fabs(exact[i])));
        sumSq += double(states[i] - exact[i]) * double(states[i] - exact[i]);
    }
    std::printf("encoder accuracy, %d layers, kernels %s against f32: max |d| %.3g, max |x| %.3g, relative %.3g, rms %.3g\n",
                int(model->encoder().layers.size()), kernelName(isa), worst, largest, worst / largest,
                std::sqrt(sumSq / double(exact.size())));
    return 0;
}

int syntheticBenchmark(int threads, bool quick, bool decoderOnly)
{
    const auto model = syntheticModel();
    if (!model) return 1;
    auto engine = WhisperEngine::create(model, settingsFor(threads));
    // The Encoder and Decoder built below are given no settings, so the thread count is set here
    // for them.
    compute::setThreadCount(threads);
    std::printf("threads %d, kernels %s\n", threads, kernelName(compute::activeIsa()));

    // 300 s at 16 kHz is 4,800,000 samples, of which the encoder timing uses only the first
    // window. The decoder-only run returns before the audio is needed, so it gets none.
    const std::vector<float> audio = syntheticAudio(decoderOnly ? 0 : size_t(16000) * 300);

    std::vector<float> states;
    if (decoderOnly) {
        const HyperParams& hp = model->hparams();
        states.resize(size_t(hp.nAudioCtx) * size_t(hp.nAudioState));
        std::mt19937 rng(1);
        std::normal_distribution<float> g(0.0f, 0.1f);
        for (float& v : states) v = g(rng);
    } else {
        // Encoder: one 30 s window (the first run warms the caches).
        const MelSpectrogram mel = logMelSpectrogram(audio.data(), kWindowSamples, model->melFilters(), 128, kWindowSamples);
        std::vector<float> window;
        mel.window(0, window);
        Encoder encoder(*model);
        encoder.encode(window.data(), states);
        const int runs = quick ? 1 : 3;
        // The start value is far above a real run, so the first run replaces it. The CPU figure
        // belongs to the fastest run and is no sum: 4 CPU s on 8 threads print as 0.5 s per
        // thread.
        double best = 1e9, bestCpu = 0;
        for (int i = 0; i < runs; ++i) {
            const double t0 = now(), c0 = cpuSeconds();
            encoder.encode(window.data(), states);
            if (now() - t0 < best) {
                best = now() - t0;
                bestCpu = cpuSeconds() - c0;
            }
        }
        std::printf("encoder, one 30 s window: %.3f s (%s; %.2f CPU s, %.3f s per thread)\n", best,
                    runs == 1 ? "one run after a warm-up run" : "best of 3 after a warm-up run", bestCpu, bestCpu / threads);
    }

    // Decoder: prefill, then 200 single-token steps.
    Decoder decoder(*model);
    // The order matters: the decoder gets the encoder states, is reset, then takes the prompt.
    // Storing the states is timed apart because it happens once per window, and the prompt is left
    // out of the per-token average.
    double t0 = now();
    decoder.setAudio(states);
    std::printf("cross-attention keys/values: %.3f s\n", now() - t0);
    decoder.reset();
    decoder.forward({50258, 50266, 50360});
    const int steps = 200;
    t0 = now();
    const double c0 = cpuSeconds();
    // The ids cycle through 50365 to 50464, twice in 200 steps; step 150 feeds 50415. The model's
    // own choice is not fed back, so the sequence is the same on each run.
    for (int i = 0; i < steps; ++i) decoder.forward({50365 + (i % 100)});
    std::printf("decoder: %.3f ms per token (%d steps; %.3f CPU ms per token)\n", (now() - t0) * 1000.0 / steps, steps,
                (cpuSeconds() - c0) * 1000.0 / steps);

    // A decoder-only run has to stop here, as its audio is empty.
    if (quick || decoderOnly) return 0;

    // Five minutes of audio through the whole engine (random weights decode random tokens: the
    // token count, not the text, is what matters here).
    DecodingOptions o;
    o.language = QStringLiteral("ja");
    o.detectLanguage = false;
    o.temperatureFallbackCount = 1;
    t0 = now();
    auto r = engine->transcribe(audio, o);
    const double elapsed = now() - t0;
    const EngineTimings& t = engine->lastTimings();
    // The divisor 300.0 is the length of the audio made above in seconds, and both must change
    // together: 45 s of work gives 0.15.
    std::printf("5 min of audio: %.2f s, RTF %.3f (%d windows, encoder %.2f s, decoder %.2f s, %d tokens)\n", elapsed,
                elapsed / 300.0, t.windows, t.encoderSeconds, t.decoderSeconds, t.decodedTokens);
    std::printf("peak memory: %.0f MB\n", peakMegabytes());
    return r ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    int threads = 8;
    bool quick = false, accuracy = false, decoderOnly = false;
    QString language;
    std::vector<QString> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that takes a value consumes the next argument. As the last argument it has
        // none and falls through to the file list, so a lone --threads ends in the usage message
        // and exit code 2.
        if (a == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (a == "--quick") {
            quick = true;
        } else if (a == "--accuracy") {
            accuracy = true;
        } else if (a == "--decoder-only") {
            decoderOnly = true;
        } else if (a == "--isa" && i + 1 < argc) {
            const std::string isa = argv[++i];
            // Takes effect at once, before a benchmark or engine reads the active set. Any value
            // other than portable or avx2 selects Avx512.
            compute::setIsa(isa == "portable" ? compute::Isa::Portable : isa == "avx2" ? compute::Isa::Avx2 : compute::Isa::Avx512);
        } else if (a == "--language" && i + 1 < argc) {
            language = QString::fromLocal8Bit(argv[++i]);
        } else {
            files.push_back(QString::fromLocal8Bit(argv[i]));
        }
    }
    // Two names are taken as model and audio, in that order. The language matters only on this
    // path, while --quick, --decoder-only and --accuracy matter only without files.
    if (files.size() == 2) return transcribeFile(files[0], files[1], threads, language);
    if (!files.empty()) {
        std::fprintf(stderr, "usage: speech_bench [MODEL.bin AUDIO.wav] [--threads N] [--language CODE]\n");
        return 2;
    }
    return accuracy ? encoderAccuracy(threads) : syntheticBenchmark(threads, quick, decoderOnly);
}

/*
 * Turns mono samples into segments labelled by speaker, and computes voice vectors for separate
 * stretches of audio. A diarization call checks its input, cuts it into windows, scores them,
 * embeds the local speakers of each window, clusters these across windows and merges each
 * speaker's frames into segments. The stages pass along one vector of WindowSpeakers, each filling
 * the fields that a later one reads. Parallel tasks write only to their own elements, and
 * blockingMap returns before the results are read, so there are no locks. initialize has to come
 * first and must not run alongside the other calls, which read the models without synchronisation.
 */
#include "platform/diarization/DiarizerEngine.h"

#include "platform/diarization/EngineErrors.h"
#include "platform/diarization/Powerset.h"
#include "platform/diarization/SpeakerClustering.h"
#include "platform/diarization/SpeechRuns.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

namespace uvo::diarization {

namespace {

using Frames = SegmentationFrames;
constexpr int kSampleRate = FbankSettings::kSampleRate;
// Windows scored per network call; the calls themselves run side by side.
constexpr int kWindowsPerCall = 2;

Error processingFailed(const QString& detail)
{
    return engineError(EngineErrorCode::ProcessingFailed, QStringLiteral("Processing failed: ") + detail);
}

}  // namespace

// Filled in stages: scoreWindows sets the frame data, embedLocalSpeakers the vectors and
// clusterWindows the speaker numbers. A local index k identifies a voice within this window only;
// the same k in the next window may be somebody else.
struct DiarizerEngine::WindowSpeakers {
    std::size_t start = 0;   // first sample of the window
    std::size_t length = 0;  // samples of real audio in it (the rest is padding)
    int frames = 0;
    std::vector<std::uint8_t> active;  // frames × kLocalSpeakers, padding frames cleared
    std::array<int, kLocalSpeakers> activeFrames{};
    std::array<std::vector<float>, kLocalSpeakers> embedding;  // empty: not taken into account
    // Stays -1 for a local speaker without a voice vector, and segmentsOf skips negative numbers.
    // The initialiser lists three values; if kLocalSpeakers grew, the further entries would start
    // at 0, which is a valid speaker number.
    std::array<int, kLocalSpeakers> speaker{-1, -1, -1};
};

DiarizerEngine::DiarizerEngine(DiarizerConfig config, int threads)
    : m_config(config), m_pool(std::make_unique<QThreadPool>())
{
    if (threads > 0) m_pool->setMaxThreadCount(threads);
}

DiarizerEngine::~DiarizerEngine() = default;

void DiarizerEngine::initialize(DiarizerModels models) { m_models = std::move(models); }

// Builds the complete window list first and only then starts the parallel part, so the tasks can
// hold references into the vector without a reallocation moving it.
Result<void> DiarizerEngine::scoreWindows(std::span<const float> samples, std::vector<WindowSpeakers>& windows) const
{
    const int windowSamples = static_cast<int>(std::lround(m_config.chunkDuration * kSampleRate));
    long step = std::lround((m_config.chunkDuration - m_config.chunkOverlap) * kSampleRate);
    // An overlap as long as the window would give a step of 0 and the loop below would not
    // advance; a negative overlap would leave unscored gaps. Both fall back to windows laid end to
    // end.
    if (step <= 0 || step > windowSamples) step = windowSamples;
    for (std::size_t start = 0;; start += static_cast<std::size_t>(step)) {
        WindowSpeakers w;
        w.start = start;
        // The subtraction cannot wrap: the step is at most one window, so each further start is
        // still below samples.size(). At 16 kHz, 25 s of audio with the default settings gives
        // starts 0, 160000 and 320000, the last window holding 80000 samples.
        w.length = std::min<std::size_t>(static_cast<std::size_t>(windowSamples), samples.size() - start);
        windows.push_back(std::move(w));
        // Tested after the push, so audio of exactly one window length yields one window and no
        // empty second one.
        if (start + static_cast<std::size_t>(windowSamples) >= samples.size()) break;
    }

    std::vector<std::size_t> firsts;
    // Index of the first window of each network call: five windows give 0, 2 and 4, and the last
    // call then carries a single window.
    for (std::size_t first = 0; first < windows.size(); first += kWindowsPerCall) firsts.push_back(first);
    std::vector<Result<void>> outcomes(firsts.size());
    QtConcurrent::blockingMap(m_pool.get(), firsts, [&](std::size_t first) {
        const int count = static_cast<int>(std::min<std::size_t>(kWindowsPerCall, windows.size() - first));
        // The zero fill is the padding: a window shorter than windowSamples overwrites only the
        // front of its row.
        std::vector<float> batch(static_cast<std::size_t>(count) * static_cast<std::size_t>(windowSamples), 0.0f);
        for (int b = 0; b < count; ++b) {
            const WindowSpeakers& w = windows[first + static_cast<std::size_t>(b)];
            std::copy_n(samples.data() + w.start, w.length, batch.data() + static_cast<std::size_t>(b) * windowSamples);
        }
        // Each task has its own slot, since firsts 0, 2, 4 map to slots 0, 1, 2.
        Result<void>& outcome = outcomes[first / kWindowsPerCall];
        int frames = 0;
        auto scores = m_models.segmentation->score(batch.data(), count, windowSamples, frames);
        if (!scores) {
            outcome = scores.error();
            return;
        }
        const std::size_t perWindow = static_cast<std::size_t>(frames) * kPowersetClasses;
        // The decoding below walks this buffer by raw pointer, so the size has to match before any
        // window is sliced out of it.
        if (scores->size() != perWindow * static_cast<std::size_t>(count)) {
            outcome = processingFailed(QStringLiteral("the segmentation scores do not match the windows"));
            return;
        }
        for (int b = 0; b < count; ++b) {
            WindowSpeakers& w = windows[first + static_cast<std::size_t>(b)];
            w.frames = frames;
            w.active = decodePowerset(scores->data() + static_cast<std::size_t>(b) * perWindow,
                                      static_cast<std::size_t>(frames));
            for (int f = 0; f < frames; ++f) {
                // Only frames that start at or beyond the end of the real audio count as padding.
                // They are cleared before being counted, so activity scored there adds neither to
                // a speaker's active frames nor to the segments.
                const bool padding = Frames::firstSample(f) >= static_cast<double>(w.length);
                for (int k = 0; k < kLocalSpeakers; ++k) {
                    std::uint8_t& a = w.active[static_cast<std::size_t>(f) * kLocalSpeakers + k];
                    if (padding) a = 0;
                    w.activeFrames[static_cast<std::size_t>(k)] += a;
                }
            }
        }
    });
    // Reports the failure of the earliest windows, whichever task finished first; the other calls
    // have still run to their end.
    for (const Result<void>& outcome : outcomes)
        if (!outcome) return outcome;
    return {};
}

// Computes the filter bank once per window, then gives each sufficiently active local speaker a
// vector from its own selection of frames. A local speaker that is passed over keeps an empty
// embedding, which clusterWindows takes as a sign to ignore it.
Result<void> DiarizerEngine::embedLocalSpeakers(std::span<const float> samples, WindowSpeakers& w) const
{
    bool any = false;
    for (int k = 0; k < kLocalSpeakers; ++k) any |= w.activeFrames[static_cast<std::size_t>(k)] >= m_config.minActiveFramesCount;
    // Spares quiet windows the filter bank. With a positive minimum, getting past this point also
    // means w.frames is above 0, which the clamp below needs for its bounds to be in order.
    if (!any) return {};

    const std::vector<float> feats = m_fbank.compute(samples.data() + w.start, w.length);
    const std::size_t fbankFrames = feats.size() / FbankSettings::kBins;
    // The segmentation frame each filter-bank frame falls in.
    std::vector<int> frameOf(fbankFrames);
    for (std::size_t t = 0; t < fbankFrames; ++t) {
        const double centre = static_cast<double>(t * FbankSettings::kFrameShift) + FbankSettings::kFrameLength / 2.0;
        // Matches the two frame grids by time, using the centre of the filter-bank frame. Centres
        // before the first or after the last segmentation frame are clamped to the nearest one, so
        // frameOf is always a valid index into the activity flags.
        const int f = static_cast<int>(std::floor((centre - Frames::firstSample(0)) / Frames::kStep));
        frameOf[t] = std::clamp(f, 0, w.frames - 1);
    }

    std::vector<float> selected;
    for (int k = 0; k < kLocalSpeakers; ++k) {
        if (w.activeFrames[static_cast<std::size_t>(k)] < m_config.minActiveFramesCount) continue;
        const auto activeAt = [&](int f, int who) { return w.active[static_cast<std::size_t>(f) * kLocalSpeakers + who] != 0; };
        const auto alone = [&](int f) {
            for (int o = 0; o < kLocalSpeakers; ++o)
                if (o != k && activeAt(f, o)) return false;
            return true;
        };
        // Overlapped speech mixes two voices; use the frames where the speaker is alone when there
        // are enough of them.
        int aloneFrames = 0;
        for (int f = 0; f < w.frames; ++f) aloneFrames += activeAt(f, k) && alone(f);
        // With a minimum of 10, a speaker active in 40 frames and alone in 12 is embedded from
        // those 12; if alone in only 6, all 40 are used, overlaps included.
        const bool onlyAlone = aloneFrames >= m_config.minActiveFramesCount;

        selected.clear();
        for (std::size_t t = 0; t < fbankFrames; ++t) {
            const int f = frameOf[t];
            if (!activeAt(f, k) || (onlyAlone && !alone(f))) continue;
            selected.insert(selected.end(), feats.begin() + static_cast<std::ptrdiff_t>(t * FbankSettings::kBins),
                            feats.begin() + static_cast<std::ptrdiff_t>((t + 1) * FbankSettings::kBins));
        }
        // Can happen although the speaker has enough active frames, for example when a short last
        // window has too few samples for a single filter-bank frame.
        if (selected.empty()) continue;
        // Has to follow the selection: the mean is taken over this speaker's chosen frames, not
        // over the whole window with its other voices and silence.
        subtractTimeMean(selected, FbankSettings::kBins);
        auto v = m_models.embedding->embed(selected.data(), static_cast<int>(selected.size() / FbankSettings::kBins));
        if (!v) return processingFailed(v.error().description);
        w.embedding[static_cast<std::size_t>(k)] = std::move(*v);
    }
    return {};
}

// Runs on one thread and in window order, because a single clustering object carries the known
// speakers from window to window and each assignment depends on those before it.
std::size_t DiarizerEngine::clusterWindows(std::vector<WindowSpeakers>& windows) const
{
    SpeakerClustering clustering(m_config);
    for (WindowSpeakers& w : windows) {
        std::vector<LocalSpeaker> locals;
        std::vector<int> localIndex;
        for (int k = 0; k < kLocalSpeakers; ++k) {
            if (w.embedding[static_cast<std::size_t>(k)].empty()) continue;
            // Seconds of activity in this window, overlapped frames included even if the vector
            // was made without them.
            const double duration = w.activeFrames[static_cast<std::size_t>(k)] * double(Frames::kStep) / kSampleRate;
            locals.push_back(LocalSpeaker{w.embedding[static_cast<std::size_t>(k)], duration});
            // Maps positions in locals back to local speakers: if only 0 and 2 have vectors,
            // ids[1] belongs to local speaker 2.
            localIndex.push_back(k);
        }
        const std::vector<int> ids = clustering.assign(locals);
        for (std::size_t i = 0; i < ids.size(); ++i) w.speaker[static_cast<std::size_t>(localIndex[i])] = ids[i];
    }
    return clustering.speakers().size();
}

// Gathers the runs of all windows per speaker before tidying them, so that speech cut at a window
// border can be joined across it instead of being judged as two short pieces.
std::vector<EngineSegment> DiarizerEngine::segmentsOf(const std::vector<WindowSpeakers>& windows, double totalSeconds,
                                                      double atTime) const
{
    std::map<int, std::vector<SpeechRun>> runsOf;
    for (const WindowSpeakers& w : windows) {
        for (int k = 0; k < kLocalSpeakers; ++k) {
            const int id = w.speaker[static_cast<std::size_t>(k)];
            if (id < 0) continue;
            std::vector<std::uint8_t> flags(static_cast<std::size_t>(w.frames));
            for (int f = 0; f < w.frames; ++f) flags[static_cast<std::size_t>(f)] = w.active[static_cast<std::size_t>(f) * kLocalSpeakers + k];
            const double offset = static_cast<double>(w.start);
            auto runs = activeRuns(
                flags, [&](std::size_t f) { return (offset + Frames::firstSample(static_cast<int>(f))) / kSampleRate; },
                [&](std::size_t f) {
                    // A frame is taken to last one step. The cap keeps a run that reaches the
                    // final frame from ending after the audio does.
                    return std::min(totalSeconds, (offset + Frames::firstSample(static_cast<int>(f)) + Frames::kStep) / kSampleRate);
                });
            auto& all = runsOf[id];
            all.insert(all.end(), runs.begin(), runs.end());
        }
    }

    std::vector<EngineSegment> segments;
    // atTime is added only here, after tidying, because the run times and the cap at totalSeconds
    // are relative to the first sample.
    for (auto& [id, runs] : runsOf)
        for (const SpeechRun& r : tidyRuns(std::move(runs), m_config.minSilenceGap, m_config.minSpeechDuration))
            segments.push_back(EngineSegment{static_cast<float>(r.start + atTime), static_cast<float>(r.end + atTime), id});
    // The map yields the segments speaker by speaker, so they have to be put in time order.
    // Segments of different speakers may overlap.
    std::sort(segments.begin(), segments.end(), [](const EngineSegment& a, const EngineSegment& b) {
        return a.start < b.start || (a.start == b.start && a.speaker < b.speaker);
    });
    return segments;
}

Result<std::vector<EngineSegment>> DiarizerEngine::performCompleteDiarization(std::span<const float> samples,
                                                                              int sampleRate, double atTime) const
{
    if (!isReady()) return engineError(EngineErrorCode::NotInitialized, QStringLiteral("Processing failed: the models are not loaded"));
    if (sampleRate != kSampleRate || samples.empty())
        return engineError(EngineErrorCode::InvalidAudio, kInvalidAudioText);
    // One NaN would spread through the frame mean in the filter bank to a whole row of features,
    // and through the time mean to every row selected with it.
    for (float x : samples)
        if (!std::isfinite(x)) return engineError(EngineErrorCode::InvalidAudio, kInvalidAudioText);

    QElapsedTimer timer;
    timer.start();
    std::vector<WindowSpeakers> windows;
    if (auto scored = scoreWindows(samples, windows); !scored) return scored.error();
    const qint64 segmentationNs = timer.nsecsElapsed();

    std::vector<Result<void>> embedded(windows.size());
    QtConcurrent::blockingMap(m_pool.get(), windows, [&](WindowSpeakers& w) {
        // The map passes references to the elements themselves, so the address gives the window's
        // index and thereby its own outcome slot. Taking w by value would break this.
        embedded[static_cast<std::size_t>(&w - windows.data())] = embedLocalSpeakers(samples, w);
    });
    for (const Result<void>& outcome : embedded)
        if (!outcome) return outcome.error();

    const std::size_t speakers = clusterWindows(windows);
    const qint64 embeddingNs = timer.nsecsElapsed() - segmentationNs;
    std::vector<EngineSegment> segments = segmentsOf(windows, static_cast<double>(samples.size()) / kSampleRate, atTime);

    if (m_config.debugMode)
        qDebug().nospace() << "diarization: " << windows.size() << " windows, segmentation "
                           << segmentationNs / 1e6 << " ms, embeddings and clustering " << embeddingNs / 1e6 << " ms, "
                           << speakers << " speakers, " << segments.size() << " segments";
    return segments;
}

// Uses all frames of the piece, with no selection by speaker. A piece too short for one
// filter-bank frame fails here. The samples are not checked for NaN or infinity beforehand, so the
// finished vector is.
Result<std::vector<float>> DiarizerEngine::embedPiece(std::span<const float> samples) const
{
    std::vector<float> feats = m_fbank.compute(samples.data(), samples.size());
    if (feats.empty()) return engineError(EngineErrorCode::EmbeddingFailed, kEmbeddingFailedText);
    subtractTimeMean(feats, FbankSettings::kBins);
    auto v = m_models.embedding->embed(feats.data(), static_cast<int>(feats.size() / FbankSettings::kBins));
    if (!v || v->empty() || !std::all_of(v->begin(), v->end(), [](float x) { return std::isfinite(x); }))
        return engineError(EngineErrorCode::EmbeddingFailed, kEmbeddingFailedText);
    return v;
}

// Flattens all slices into one list of pieces so that long and short slices share the pool evenly,
// then puts the vectors together per slice. A failure is reported only in the result of its own
// slice.
std::vector<Result<std::vector<float>>> DiarizerEngine::voiceVectors(const std::vector<std::span<const float>>& slices) const
{
    std::vector<Result<std::vector<float>>> results(slices.size());
    if (!isReady()) {
        for (auto& r : results) r = engineError(EngineErrorCode::NotInitialized, QStringLiteral("Processing failed: the models are not loaded"));
        return results;
    }
    // The span points into the caller's samples without copying them; they must stay alive until
    // the call returns.
    struct Piece {
        std::size_t slice;
        std::span<const float> samples;
        Result<std::vector<float>> vector;
    };
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        // Rounds up, with at least one piece, so an empty slice still passes through embedPiece
        // and gets an error in its place.
        const std::size_t n = std::max<std::size_t>(1, (slices[i].size() + kLongestPiece - 1) / kLongestPiece);
        for (std::size_t p = 0; p < n; ++p) {
            // Multiplying before dividing makes neighbouring pieces meet exactly. 400000 samples
            // give three pieces with borders 0, 133333, 266666 and 400000.
            const std::size_t begin = slices[i].size() * p / n, end = slices[i].size() * (p + 1) / n;
            pieces.push_back(Piece{i, slices[i].subspan(begin, end - begin), {}});
        }
    }
    QtConcurrent::blockingMap(m_pool.get(), pieces, [this](Piece& piece) { piece.vector = embedPiece(piece.samples); });

    // Pieces of a slice are adjacent; one failed piece fails the slice.
    for (std::size_t p = 0; p < pieces.size();) {
        const std::size_t slice = pieces[p].slice;
        std::size_t q = p;
        std::vector<double> sum;
        bool failed = false;
        for (; q < pieces.size() && pieces[q].slice == slice; ++q) {
            if (!pieces[q].vector) {
                failed = true;
                // Goes on rather than leaving the loop, because q must reach the end of this slice
                // for the next round to start at the following one.
                continue;
            }
            const auto& v = *pieces[q].vector;
            if (sum.empty()) sum.assign(v.size(), 0.0);
            if (v.size() != sum.size()) {
                failed = true;
                continue;
            }
            // The weights of a slice add up to 1. The averaged vector is not rescaled to any
            // particular length afterwards.
            const double weight = static_cast<double>(pieces[q].samples.size()) / static_cast<double>(slices[slice].size());
            for (std::size_t k = 0; k < v.size(); ++k) sum[k] += weight * v[k];
        }
        if (failed) {
            results[slice] = engineError(EngineErrorCode::EmbeddingFailed, kEmbeddingFailedText);
        } else if (q - p == 1) {
            // A single piece keeps its vector exactly as the network gave it.
            results[slice] = std::move(pieces[p].vector);
        } else {
            results[slice] = std::vector<float>(sum.begin(), sum.end());
        }
        p = q;
    }
    return results;
}

Result<std::vector<float>> DiarizerEngine::voiceVector(std::span<const float> samples) const
{
    // The result is moved out of the temporary vector into the return value, so nothing refers to
    // the temporary once it is gone.
    return std::move(voiceVectors({samples}).front());
}

}  // namespace uvo::diarization

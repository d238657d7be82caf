// Speed of the ONNX runtime on graphs of the real sizes of the two diarization networks (random
// weights): time per 10 s segmentation window and per speaker embedding, as real-time factors.
//
//   onnx_bench [threads]        (default 8)
#include "platform/onnx/Onnx.h"
#include "tests/platform/onnx/NetworkModels.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace uvo::onnx;

namespace {

std::vector<float> noise(std::size_t n, uint32_t seed) { return test::randomValues(n, seed, 0.3f); }

// Fastest of `runs` timed runs after one warm-up, in milliseconds (the least disturbed by other
// load on the machine).
double timeRuns(const Model& model, const std::vector<std::pair<std::string, Tensor>>& inputs, int runs)
{
    auto warm = model.run(inputs);
    if (!warm) {
        std::fprintf(stderr, "run failed: %s\n", warm.error().description.toStdString().c_str());
        std::exit(1);
    }
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        auto out = model.run(inputs);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return *std::min_element(ms.begin(), ms.end());
}

}  // namespace

int main(int argc, char** argv)
{
    const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
    auto seg = Model::loadFromBytes(QByteArray::fromStdString(test::segmentationModel({})));
    auto emb = Model::loadFromBytes(QByteArray::fromStdString(test::embeddingModel({})));
    if (!seg || !emb) {
        std::fprintf(stderr, "load failed\n");
        return 1;
    }
    seg->setThreadCount(threads);
    emb->setThreadCount(threads);
    std::printf("threads: %d\n", threads);
    double windowMs = 0;
    for (int64_t batch : {1, 8}) {
        const Tensor x = Tensor::fromFloats({batch, 1, 160000}, noise(static_cast<std::size_t>(batch) * 160000, 1));
        const double ms = timeRuns(*seg, {{"x", x}}, 5);
        windowMs = windowMs == 0 ? ms : std::min(windowMs, ms / static_cast<double>(batch));
        std::printf("segmentation  batch %2lld x 10 s: %8.1f ms  (%.1f ms per window, real-time factor %.4f)\n",
                    static_cast<long long>(batch), ms, ms / static_cast<double>(batch), ms / static_cast<double>(batch) / 10000.0);
    }
    double factor = 0;
    for (int64_t frames : {200, 500, 1000}) {
        const Tensor f = Tensor::fromFloats({1, frames, 80}, noise(static_cast<std::size_t>(frames) * 80, 2));
        const double ms = timeRuns(*emb, {{"feats", f}}, 5);
        const double audioMs = static_cast<double>(frames) * 10.0;
        factor = std::max(factor, ms / audioMs);
        std::printf("embedding     %4lld frames (%.1f s): %8.1f ms  (real-time factor %.4f)\n", static_cast<long long>(frames),
                    audioMs / 1000.0, ms, ms / audioMs);
    }
    // Inputs of a length not seen before need new convolution primitives.
    const auto t0 = std::chrono::steady_clock::now();
    constexpr int kLengths = 8;
    for (int64_t frames = 301; frames < 301 + kLengths; ++frames)
        (void)emb->run({{"feats", Tensor::fromFloats({1, frames, 80}, noise(static_cast<std::size_t>(frames) * 80, 3))}});
    const double newLengthMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / kLengths;
    std::printf("embedding     ~3 s of a new length each time: %8.1f ms per call\n", newLengthMs);
    // Twenty minutes: 120 windows, and one embedding pass over all of the audio.
    std::printf("20 min of audio: segmentation %.1f s + embeddings of all audio %.1f s\n", windowMs * 120 / 1000.0,
                factor * 1200.0);
    return 0;
}

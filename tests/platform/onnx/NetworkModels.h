/*
 * Builds complete ONNX models in memory and returns them as serialized bytes. Each builder appends
 * nodes to a GraphWriter in execution order, while cur holds the name of the latest output and
 * feeds the next layer. Local lambdas add groups of layers and share the running channel count and
 * one random generator. The order of calls therefore fixes both the wiring and the weights: moving
 * a layer changes every weight drawn after it.
 */
#pragma once
// ONNX graphs shaped like the two diarization networks, with random weights: a SincNet + LSTM
// segmentation network (raw audio [N,1,T] -> log-probabilities [N,frames,7]) and a ResNet34
// speaker-embedding network (fbank [B,T,80] -> [B,dims]). Sizes are parameters, so tests use
// small ones and the benchmarks the real ones.

#include "tests/platform/onnx/OnnxWriter.h"

#include <cmath>

namespace uvo::onnx::test {

struct SegmentationSizes {
    int64_t sincFilters = 80;
    int64_t sincKernel = 251;
    int64_t sincStride = 10;
    int64_t convChannels = 60;
    int64_t lstmHidden = 128;
    int lstmLayers = 4;
    int64_t linear = 128;
    int64_t classes = 7;
};

inline std::string segmentationModel(const SegmentationSizes& s, uint32_t seed = 1)
{
    std::mt19937 rng(seed);
    GraphWriter g;
    g.input("x", 1, {-1, 1, -1});
    // The weight scale falls with the number of inputs summed into one output, which keeps
    // activations from growing layer by layer. A fan-in of 251 gives about 0.063.
    auto scaleFor = [](int64_t fanIn) { return 1.0f / std::sqrt(static_cast<float>(fanIn)); };
    std::string cur = "x";
    int64_t channels = 1;
    // Appends convolution, optional Abs, pooling, normalization and activation. It reads cur and
    // channels as its input and overwrites both at the end, so the calls must follow the order of
    // the network.
    auto stage = [&](const std::string& p, int64_t outC, int64_t kernel, int64_t stride, bool abs) {
        g.randomInitializer(p + ".w", {outC, channels, kernel}, scaleFor(channels * kernel), rng);
        g.node("Conv", {cur, p + ".w"}, {p + ".conv"}, {attrInts("strides", {stride}), attrInts("kernel_shape", {kernel})});
        std::string x = p + ".conv";
        if (abs) {
            g.node("Abs", {x}, {p + ".abs"});
            x = p + ".abs";
        }
        g.node("MaxPool", {x}, {p + ".pool"}, {attrInts("kernel_shape", {3}), attrInts("strides", {3})});
        // A scale of one and a bias of zero leave the result of the normalization unchanged.
        std::vector<float> ones(static_cast<std::size_t>(outC), 1.0f), zeros(static_cast<std::size_t>(outC), 0.0f);
        g.initializer(p + ".in_scale", {outC}, ones);
        g.initializer(p + ".in_bias", {outC}, zeros);
        g.node("InstanceNormalization", {p + ".pool", p + ".in_scale", p + ".in_bias"}, {p + ".norm"}, {attrFloat("epsilon", 1e-5f)});
        g.node("LeakyRelu", {p + ".norm"}, {p + ".act"}, {attrFloat("alpha", 0.01f)});
        cur = p + ".act";
        channels = outC;
    };
    stage("sinc", s.sincFilters, s.sincKernel, s.sincStride, true);
    stage("conv1", s.convChannels, 5, 1, false);
    stage("conv2", s.convChannels, 5, 1, false);
    // [N, C, F] -> [F, N, C] for the time-major LSTM layers.
    g.node("Transpose", {cur}, {"lstm.in0"}, {attrInts("perm", {2, 0, 1})});
    cur = "lstm.in0";
    int64_t in = channels;
    const int64_t H = s.lstmHidden;
    // In a Reshape a 0 copies the input dimension, so frames and batch stay dynamic and one shape
    // serves all layers.
    g.initializerInt64("lstm.flat", {3}, {0, 0, 2 * H});
    for (int l = 0; l < s.lstmLayers; ++l) {
        const std::string p = "lstm" + std::to_string(l);
        // The leading 2 is for the two directions. The 4 * H rows hold the three gates and the
        // cell, and B has 8 * H because input and recurrent weights have separate biases.
        g.randomInitializer(p + ".W", {2, 4 * H, in}, scaleFor(H), rng);
        g.randomInitializer(p + ".R", {2, 4 * H, H}, scaleFor(H), rng);
        g.randomInitializer(p + ".B", {2, 8 * H}, scaleFor(H), rng);
        g.node("LSTM", {cur, p + ".W", p + ".R", p + ".B"}, {p + ".Y"},
               {attrInt("hidden_size", H), attrString("direction", "bidirectional")});
        // Y [F, 2, N, H] -> [F, N, 2, H] -> [F, N, 2H]
        g.node("Transpose", {p + ".Y"}, {p + ".Yt"}, {attrInts("perm", {0, 2, 1, 3})});
        // Merging works only after the transpose has put the direction next to the hidden values,
        // since Reshape joins neighbouring dimensions without moving data.
        g.node("Reshape", {p + ".Yt", "lstm.flat"}, {p + ".out"});
        cur = p + ".out";
        in = 2 * H;
    }
    g.node("Transpose", {cur}, {"frames"}, {attrInts("perm", {1, 0, 2})});
    cur = "frames";
    // Appends a matrix product and a bias over the last dimension, then makes outF the input width
    // of the next call.
    auto linear = [&](const std::string& p, int64_t outF, bool act) {
        g.randomInitializer(p + ".w", {in, outF}, scaleFor(in), rng);
        g.randomInitializer(p + ".b", {outF}, scaleFor(in), rng);
        g.node("MatMul", {cur, p + ".w"}, {p + ".mm"});
        g.node("Add", {p + ".mm", p + ".b"}, {p + ".lin"});
        cur = p + ".lin";
        if (act) {
            g.node("LeakyRelu", {cur}, {p + ".act"}, {attrFloat("alpha", 0.01f)});
            cur = p + ".act";
        }
        in = outF;
    };
    linear("linear0", s.linear, true);
    linear("linear1", s.linear, true);
    // No activation here, because LogSoftmax takes the raw class scores.
    linear("classifier", s.classes, false);
    g.node("LogSoftmax", {cur}, {"y"}, {attrInt("axis", -1)});
    g.output("y", 1, {-1, -1, s.classes});
    return g.model(17);
}

struct EmbeddingSizes {
    int64_t mels = 80;
    int64_t base = 32;
    // The number of entries sets the number of stages, and each stage doubles the width: base 32
    // ends at 256 channels.
    std::vector<int> blocks{3, 4, 6, 3};
    int64_t dims = 256;
};

inline std::string embeddingModel(const EmbeddingSizes& s, uint32_t seed = 2)
{
    std::mt19937 rng(seed);
    GraphWriter g;
    g.input("feats", 1, {-1, -1, s.mels});
    // [B, T, mels] becomes [B, mels, T] and then [B, 1, mels, T], an image with one channel, bands
    // as height and time as width.
    g.node("Transpose", {"feats"}, {"ft"}, {attrInts("perm", {0, 2, 1})});
    g.initializerInt64("axis1", {1}, {1});
    g.node("Unsqueeze", {"ft", "axis1"}, {"img"});
    std::string cur = "img";
    int64_t channels = 1;
    int counter = 0;
    // Reads channels as the input width but, unlike stage above, does not update it. The caller
    // must set it before the next call.
    auto convBn = [&](const std::string& x, int64_t outC, int64_t kernel, int64_t stride, bool relu) {
        const std::string p = "c" + std::to_string(counter++);
        const float scale = std::sqrt(2.0f / static_cast<float>(channels * kernel * kernel));
        g.randomInitializer(p + ".w", {outC, channels, kernel, kernel}, scale, rng);
        // This padding keeps the size at stride 1. At stride 2, kernels 3 and 1 both give (n + 1)
        // / 2, so the main path and the shortcut of a block still match.
        const int64_t pad = kernel / 2;
        g.node("Conv", {x, p + ".w"}, {p + ".conv"},
               {attrInts("kernel_shape", {kernel, kernel}), attrInts("strides", {stride, stride}), attrInts("pads", {pad, pad, pad, pad})});
        // Variances come from the positive range because the normalization divides by their square
        // root.
        std::uniform_real_distribution<float> pos(0.5f, 1.5f), small(-0.1f, 0.1f);
        std::vector<float> gamma, beta, mean, var;
        for (int64_t k = 0; k < outC; ++k) {
            gamma.push_back(pos(rng));
            beta.push_back(small(rng));
            mean.push_back(small(rng));
            var.push_back(pos(rng));
        }
        g.initializer(p + ".g", {outC}, gamma);
        g.initializer(p + ".b", {outC}, beta);
        g.initializer(p + ".m", {outC}, mean);
        g.initializer(p + ".v", {outC}, var);
        g.node("BatchNormalization", {p + ".conv", p + ".g", p + ".b", p + ".m", p + ".v"}, {p + ".bn"}, {attrFloat("epsilon", 1e-5f)});
        std::string out = p + ".bn";
        if (relu) {
            g.node("Relu", {out}, {p + ".relu"});
            out = p + ".relu";
        }
        return out;
    };
    cur = convBn(cur, s.base, 3, 1, true);
    channels = s.base;
    int64_t freq = s.mels;
    for (std::size_t stageIndex = 0; stageIndex < s.blocks.size(); ++stageIndex) {
        const int64_t outC = s.base << stageIndex;
        for (int b = 0; b < s.blocks[stageIndex]; ++b) {
            const int64_t stride = (b == 0 && stageIndex > 0) ? 2 : 1;
            const std::string x = cur;
            const int64_t inC = channels;
            const std::string y1 = convBn(x, outC, 3, stride, true);
            channels = outC;
            const std::string y2 = convBn(y1, outC, 3, 1, false);
            std::string shortcut = x;
            // Add needs equal shapes, so the input is projected by a 1x1 convolution when the
            // block changes its size or its width.
            if (stride != 1 || inC != outC) {
                // channels already holds the output width, but the shortcut starts from the block
                // input, so the old width is restored for this one call.
                channels = inC;
                shortcut = convBn(x, outC, 1, stride, false);
                channels = outC;
            }
            const std::string p = "blk" + std::to_string(counter++);
            g.node("Add", {y2, shortcut}, {p + ".sum"});
            g.node("Relu", {p + ".sum"}, {p + ".out"});
            cur = p + ".out";
        }
        // Follows the halving of the bands by the strided stages: 80, 40, 20, 10. The Reshape
        // below fails if this count and the strides disagree.
        if (stageIndex > 0) freq = (freq + 1) / 2;
    }
    // Statistics pooling over time: mean and (unbiased) standard deviation per channel x band.
    const int64_t features = channels * freq;
    // Channels and bands merge into one dimension and -1 takes the remaining time steps. With the
    // defaults there are 256 * 10 = 2560 features.
    g.initializerInt64("pool.shape", {3}, {0, features, -1});
    g.node("Reshape", {cur, "pool.shape"}, {"pool.x"});
    g.initializerInt64("pool.axes", {1}, {-1});
    // The time dimension is kept with length 1 so that the mean broadcasts in the subtraction.
    g.node("ReduceMean", {"pool.x"}, {"pool.mean"}, {attrInts("axes", {-1}), attrInt("keepdims", 1)});
    g.node("Sub", {"pool.x", "pool.mean"}, {"pool.centered"});
    g.node("Mul", {"pool.centered", "pool.centered"}, {"pool.sq"});
    g.node("ReduceSum", {"pool.sq", "pool.axes"}, {"pool.sumsq"}, {attrInt("keepdims", 0)});
    g.node("Shape", {"pool.x"}, {"pool.dims"});
    g.initializerInt64("pool.two", {}, {2});
    // The frame count is known only at run time. The scalar index picks dimension 2 as a scalar,
    // which then broadcasts in the division.
    g.node("Gather", {"pool.dims", "pool.two"}, {"pool.frames"}, {attrInt("axis", 0)});
    g.node("Cast", {"pool.frames"}, {"pool.framesf"}, {attrInt("to", 1)});
    g.initializer("pool.one", {}, {1.0f});
    // The count is taken after the strides, so 20 input frames leave 3 and a divisor of 2. At
    // least two must remain for the divisor to be nonzero.
    g.node("Sub", {"pool.framesf", "pool.one"}, {"pool.dof"});
    g.node("Div", {"pool.sumsq", "pool.dof"}, {"pool.var"});
    g.initializer("pool.eps", {}, {1e-5f});
    g.node("Add", {"pool.var", "pool.eps"}, {"pool.vareps"});
    g.node("Sqrt", {"pool.vareps"}, {"pool.std"});
    // Drops the kept time dimension so that the mean has the [B, features] shape of the deviation.
    g.node("Flatten", {"pool.mean"}, {"pool.meanf"}, {attrInt("axis", 1)});
    g.node("Concat", {"pool.meanf", "pool.std"}, {"pool.stats"}, {attrInt("axis", 1)});
    // The weights are stored as [dims, inputs], which is why Gemm has transB set. The input width
    // is doubled because mean and deviation are concatenated.
    g.randomInitializer("emb.w", {s.dims, 2 * features}, 1.0f / std::sqrt(static_cast<float>(2 * features)), rng);
    g.randomInitializer("emb.b", {s.dims}, 0.01f, rng);
    g.node("Gemm", {"pool.stats", "emb.w", "emb.b"}, {"embs"}, {attrInt("transB", 1)});
    g.output("embs", 1, {-1, s.dims});
    return g.model(17);
}

}  // namespace uvo::onnx::test

/*
 * Generates a speech model file filled with pseudo-random weights. writeModel emits the header,
 * the mel filters, the token strings and then the tensors, in that order and without seeking back.
 * The tensors pass through one Writer whose single random engine runs on from tensor to tensor, so
 * adding, dropping or moving one changes the values of those after it. Write errors gather in the
 * stream and are read once at the end.
 */
#include "tests/platform/speech/ModelWriter.h"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace uvo::speech::test {

namespace {

using compute::WeightType;

// Borrows the stream and the spec: writeModel closes the file, and the spec must outlive the
// Writer because it is held by reference.
class Writer {
public:
    Writer(std::FILE* f, const ModelSpec& spec) : m_f(f), m_spec(spec), m_rng(spec.seed) {}

    void i32(int32_t v) { std::fwrite(&v, 4, 1, m_f); }
    void bytes(const void* p, size_t n) { std::fwrite(p, 1, n, m_f); }

    // values ~ uniform(−scale, scale) + offset
    void tensor(const std::string& name, std::vector<int32_t> ne, WeightType type, float scale, float offset = 0.0f)
    {
        // A tensor starts with its dimension count, name length and type, then come the
        // dimensions, the name and the data. ne[0] is the row length and the others multiply to
        // the row count: {3, 80, 64} gives 5120 rows of 3 values.
        i32(int32_t(ne.size()));
        i32(int32_t(name.size()));
        i32(int32_t(type));
        for (int32_t d : ne) i32(d);
        bytes(name.data(), name.size());
        int64_t rows = 1;
        for (size_t i = 1; i < ne.size(); ++i) rows *= ne[i];
        const int64_t cols = ne[0];
        std::vector<float> row(static_cast<size_t>(cols));
        std::vector<uint8_t> out(compute::rowBytes(type, cols));
        std::uniform_real_distribution<float> u(-scale, scale);
        for (int64_t r = 0; r < rows; ++r) {
            if (m_spec.randomBlocks && compute::isBlockType(type)) {
                randomBlockRow(type, out, scale);
            } else {
                for (float& v : row) v = u(m_rng) + offset;
                compute::quantizeRow(type, row.data(), out.data(), cols);
            }
            bytes(out.data(), out.size());
        }
    }

private:
    void randomBlockRow(WeightType type, std::vector<uint8_t>& out, float scale)
    {
        for (size_t i = 0; i < out.size(); i += 4) {
            const uint32_t v = m_rng();
            for (size_t j = 0; j < 4 && i + j < out.size(); ++j) out[i + j] = uint8_t(v >> (8 * j));
        }
        // Random bytes alone would give random scales too, infinities and NaNs among them, so the
        // half float at the start of each block is overwritten. Q4_1 and Q5_1 keep a minimum right
        // after it: in Q5_1, codes 0 to 31 then span -scale to -scale + 31/16 * scale, about 0.94
        // * scale.
        const size_t block = compute::rowBytes(type, compute::kBlockValues);
        const uint16_t d = compute::floatToFp16(scale / 16.0f);
        const uint16_t m = compute::floatToFp16(-scale);
        for (size_t b = 0; b < out.size(); b += block) {
            std::memcpy(&out[b], &d, 2);
            if (type == WeightType::Q4_1 || type == WeightType::Q5_1) std::memcpy(&out[b + 2], &m, 2);
        }
    }

    std::FILE* m_f;
    const ModelSpec& m_spec;
    std::mt19937 m_rng;
};

void writeAttention(Writer& w, const std::string& name, int32_t d, WeightType type)
{
    // The range shrinks with the width, so that sums over d inputs do not grow with d: 64 gives
    // 0.125, 1280 about 0.028.
    const float s = 1.0f / std::sqrt(float(d));
    w.tensor(name + ".query.weight", {d, d}, type, s);
    w.tensor(name + ".query.bias", {d}, WeightType::F32, 0.1f);
    w.tensor(name + ".key.weight", {d, d}, type, s);
    w.tensor(name + ".value.weight", {d, d}, type, s);
    w.tensor(name + ".value.bias", {d}, WeightType::F32, 0.1f);
    w.tensor(name + ".out.weight", {d, d}, type, s);
    w.tensor(name + ".out.bias", {d}, WeightType::F32, 0.1f);
}

void writeNorm(Writer& w, const std::string& name, int32_t d)
{
    // Gains are spread around 1, from 0.8 to 1.2.
    w.tensor(name + ".weight", {d}, WeightType::F32, 0.2f, 1.0f);
    w.tensor(name + ".bias", {d}, WeightType::F32, 0.1f);
}

void writeMlp(Writer& w, const std::string& name, int32_t d, WeightType type)
{
    w.tensor(name + ".mlp.0.weight", {d, 4 * d}, type, 1.0f / std::sqrt(float(d)));
    w.tensor(name + ".mlp.0.bias", {4 * d}, WeightType::F32, 0.1f);
    w.tensor(name + ".mlp.2.weight", {4 * d, d}, type, 1.0f / std::sqrt(float(4 * d)));
    w.tensor(name + ".mlp.2.bias", {d}, WeightType::F32, 0.1f);
}

}  // namespace

ModelSpec tinySpec(int nMels, int nVocab, compute::WeightType matrixType)
{
    ModelSpec s;
    s.hp = HyperParams{nVocab, kAudioCtx, 64, 4, 1, 64, 64, 4, 2, nMels, 0};
    s.matrixType = matrixType;
    return s;
}

ModelSpec largeV3TurboSpec(compute::WeightType matrixType)
{
    ModelSpec s;
    s.hp = HyperParams{51866, kAudioCtx, 1280, 20, 32, 448, 1280, 20, 4, 128, 8};
    s.matrixType = matrixType;
    s.randomBlocks = true;
    return s;
}

bool writeModel(const QString& path, const ModelSpec& spec)
{
    std::FILE* f = std::fopen(path.toLocal8Bit().constData(), "wb");
    if (!f) return false;
    Writer w(f, spec);
    const HyperParams& hp = spec.hp;
    w.i32(int32_t(kGgmlMagic));
    for (int32_t v : {hp.nVocab, hp.nAudioCtx, hp.nAudioState, hp.nAudioHead, hp.nAudioLayer, hp.nTextCtx, hp.nTextState,
                      hp.nTextHead, hp.nTextLayer, hp.nMels, hp.ftype})
        w.i32(v);

    // Triangular mel filters spread over the 201 bins.
    w.i32(hp.nMels);
    w.i32(kFftBins);
    for (int m = 0; m < hp.nMels; ++m)
        for (int k = 0; k < kFftBins; ++k) {
            // Centres lie kFftBins / (nMels + 1) bins apart and each side of a triangle is twice
            // that wide: 2.48 and 4.96 bins with 80 mels. Even 128 mels leave sides of 3.1 bins,
            // so no filter falls between two bins and ends up all zero.
            const float centre = (m + 1.0f) * kFftBins / (hp.nMels + 1.0f);
            const float width = 2.0f * kFftBins / (hp.nMels + 1.0f);
            const float v = std::max(0.0f, 1.0f - std::fabs(k - centre) / width) * 0.02f;
            w.bytes(&v, 4);
        }

    // The 50257 byte-level tokens: single bytes first, then short words; 220 is the blank.
    const int count = 50257;
    // The count is the same for every nVocab, so ids from 50257 up have no string in the file.
    w.i32(count);
    for (int t = 0; t < count; ++t) {
        std::string s;
        if (t == 220) {
            s = " ";
        } else if (t < 256) {
            s = std::string(1, char(t));
        } else {
            s = " ";
            // Base-26 digits, lowest first, which gives each id its own word: 256 = 9 * 26 + 22
            // becomes " wj".
            for (int v = t; v > 0; v /= 26) s += char('a' + v % 26);
        }
        w.i32(int32_t(s.size()));
        w.bytes(s.data(), s.size());
    }

    const int32_t d = hp.nAudioState, t = hp.nTextState;
    const WeightType mt = spec.matrixType;
    w.tensor("encoder.positional_embedding", {d, hp.nAudioCtx}, WeightType::F32, 0.5f);
    // Convolution weights stay F16 whatever matrixType is: their rows hold only the 3 values of
    // the kernel width.
    w.tensor("encoder.conv1.weight", {3, hp.nMels, d}, WeightType::F16, 1.0f / std::sqrt(3.0f * hp.nMels));
    w.tensor("encoder.conv1.bias", {1, d}, WeightType::F32, 0.1f);
    w.tensor("encoder.conv2.weight", {3, d, d}, WeightType::F16, 1.0f / std::sqrt(3.0f * d));
    w.tensor("encoder.conv2.bias", {1, d}, WeightType::F32, 0.1f);
    for (int i = 0; i < hp.nAudioLayer; ++i) {
        const std::string b = "encoder.blocks." + std::to_string(i);
        writeNorm(w, b + ".attn_ln", d);
        writeAttention(w, b + ".attn", d, mt);
        writeNorm(w, b + ".mlp_ln", d);
        writeMlp(w, b, d, mt);
    }
    writeNorm(w, "encoder.ln_post", d);
    w.tensor("decoder.positional_embedding", {t, hp.nTextCtx}, WeightType::F32, 0.5f);
    w.tensor("decoder.token_embedding.weight", {t, hp.nVocab}, mt, 1.0f);
    for (int i = 0; i < hp.nTextLayer; ++i) {
        const std::string b = "decoder.blocks." + std::to_string(i);
        writeNorm(w, b + ".attn_ln", t);
        writeAttention(w, b + ".attn", t, mt);
        writeNorm(w, b + ".cross_attn_ln", t);
        writeAttention(w, b + ".cross_attn", t, mt);
        writeNorm(w, b + ".mlp_ln", t);
        writeMlp(w, b, t, mt);
    }
    writeNorm(w, "decoder.ln", t);
    // ferror has to be read while the stream is still open. fclose runs in either case, and its
    // result catches a failure to flush the last buffered bytes.
    const bool ok = std::ferror(f) == 0;
    return std::fclose(f) == 0 && ok;
}

}  // namespace uvo::speech::test

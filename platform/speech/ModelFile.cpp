// Reading the ggml Whisper file. The file is untrusted: the reader never touches a byte before
// checking that it lies inside the mapping, and every dimension is checked before it is multiplied.
#include "platform/speech/ModelFile.h"

#include "platform/speech/SpeechErrors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

namespace uvo::speech {

namespace {

constexpr int32_t kMaxDim = 1 << 24;
constexpr int32_t kMaxNameLength = 512;
constexpr int32_t kMaxTokenLength = 4096;
constexpr int32_t kMaxState = 8192;
constexpr int32_t kMaxLayers = 128;
constexpr int32_t kMaxTextCtx = 4096;
constexpr int32_t kMaxMels = 512;
// The special tokens end 51766 + languages past the start: a model needs at least one language.
constexpr int32_t kMinVocab = 51766 + 1;
// Together with the minimum this allows 1 to 100 languages.
constexpr int32_t kMaxVocab = 51766 + 100;

// One tensor as found in the file. `ne` lists the contiguous dimension first, and `data` points
// into the mapping, so a record is valid while the mapping exists.
struct TensorRecord {
    compute::WeightType type;
    std::vector<int64_t> ne;
    const uint8_t* data = nullptr;
    size_t bytes = 0;
};

Error formatError(const QString& what)
{
    return speechError(kErrorModelFormat, QStringLiteral("音声認識モデルのファイルが壊れています（%1）。").arg(what));
}

}  // namespace

// Fills a WhisperModel from the mapped bytes. The stages of read() follow the file order, because
// each section starts where the one before it ended, and the filters and the vocabulary also rely
// on the header values. tensors() merely indexes what it finds; bind() then fetches the tensors by
// name, so their order in the file does not matter.
class ModelReader {
public:
    ModelReader(WhisperModel& model, const uint8_t* data, size_t size) : m(model), p(data), end(data + size) {}

    Result<void> read()
    {
        if (auto r = header(); !r) return r;
        if (auto r = melFilters(); !r) return r;
        if (auto r = vocabulary(); !r) return r;
        if (auto r = tensors(); !r) return r;
        return bind();
    }

private:
    WhisperModel& m;
    const uint8_t* p;
    const uint8_t* end;
    // Goes away with the reader. The weights bound from it survive, since they are either copied
    // out or point into the mapping.
    std::map<std::string, TensorRecord> records;
    // Set by find() and read by bind() for its message.
    QString missing;

    // p may advance only after a check against left(); past `end` the difference would be negative
    // and turn into a huge size.
    size_t left() const { return size_t(end - p); }

    bool i32(int32_t& v)
    {
        if (left() < 4) return false;
        // Names and tokens of arbitrary length precede many of the integers, so p may be unaligned
        // and is copied from rather than dereferenced.
        std::memcpy(&v, p, 4);
        p += 4;
        return true;
    }

    Result<void> header()
    {
        int32_t magic = 0;
        if (!i32(magic) || uint32_t(magic) != kGgmlMagic)
            return formatError(QStringLiteral("ggml 形式ではありません"));
        HyperParams& hp = m.m_hp;
        // The order of this array is the order of the fields in the file.
        int32_t* fields[] = {&hp.nVocab, &hp.nAudioCtx, &hp.nAudioState, &hp.nAudioHead, &hp.nAudioLayer, &hp.nTextCtx,
                             &hp.nTextState, &hp.nTextHead, &hp.nTextLayer, &hp.nMels, &hp.ftype};
        for (int32_t* f : fields)
            if (!i32(*f)) return formatError(QStringLiteral("ヘッダーが途中で切れています"));
        auto bad = [](int32_t v, int32_t lo, int32_t hi) { return v < lo || v > hi; };
        if (bad(hp.nVocab, kMinVocab, kMaxVocab)) return formatError(QStringLiteral("語彙数 %1").arg(hp.nVocab));
        // An exact match, because the encoder derives its frame count from this value while the
        // mel window has a fixed length.
        if (hp.nAudioCtx != kAudioCtx) return formatError(QStringLiteral("音声コンテキスト %1").arg(hp.nAudioCtx));
        // Heads are equal slices of the state, for example 1280 / 20 = 64 values. The range tests
        // come first so that a head count of zero is rejected before the remainder is taken. Audio
        // and text widths must agree because cross-attention is bound with square text-width
        // matrices.
        if (bad(hp.nAudioState, 1, kMaxState) || bad(hp.nAudioHead, 1, kMaxState) || hp.nAudioState % hp.nAudioHead != 0 ||
            bad(hp.nTextState, 1, kMaxState) || bad(hp.nTextHead, 1, kMaxState) || hp.nTextState % hp.nTextHead != 0 ||
            hp.nAudioState != hp.nTextState)
            return formatError(QStringLiteral("次元の組み合わせ"));
        if (bad(hp.nAudioLayer, 1, kMaxLayers) || bad(hp.nTextLayer, 1, kMaxLayers))
            return formatError(QStringLiteral("層の数"));
        if (bad(hp.nTextCtx, 8, kMaxTextCtx)) return formatError(QStringLiteral("テキストコンテキスト %1").arg(hp.nTextCtx));
        if (bad(hp.nMels, 1, kMaxMels)) return formatError(QStringLiteral("メル数 %1").arg(hp.nMels));
        return {};
    }

    Result<void> melFilters()
    {
        int32_t nMel = 0, nFft = 0;
        if (!i32(nMel) || !i32(nFft)) return formatError(QStringLiteral("メルフィルターが途中で切れています"));
        // Tying nMel to the checked header value also bounds the allocation below.
        if (nMel != m.m_hp.nMels || nFft != kFftBins) return formatError(QStringLiteral("メルフィルターの大きさ"));
        const size_t bytes = size_t(nMel) * size_t(nFft) * 4;
        if (left() < bytes) return formatError(QStringLiteral("メルフィルターが途中で切れています"));
        m.m_melFilters.resize(size_t(nMel) * size_t(nFft));
        std::memcpy(m.m_melFilters.data(), p, bytes);
        p += bytes;
        return {};
    }

    Result<void> vocabulary()
    {
        int32_t count = 0;
        if (!i32(count)) return formatError(QStringLiteral("語彙が途中で切れています"));
        // This counts the ordinary tokens, which end before eot; the special ones are covered by
        // nVocab from the header, so the two numbers differ.
        if (count < 0 || count > SpecialTokens{}.eot) return formatError(QStringLiteral("語彙数 %1").arg(count));
        std::vector<std::string> tokens(static_cast<size_t>(count));
        for (auto& t : tokens) {
            int32_t len = 0;
            // A negative length must be rejected before the cast, where -1 would become the
            // largest size_t. Zero is accepted and gives an empty token.
            if (!i32(len) || len < 0 || len > kMaxTokenLength || left() < size_t(len))
                return formatError(QStringLiteral("語彙が途中で切れています"));
            t.assign(reinterpret_cast<const char*>(p), size_t(len));
            p += len;
        }
        m.m_vocab = std::make_unique<Vocabulary>(std::move(tokens), m.m_hp.nVocab);
        return {};
    }

    Result<void> tensors()
    {
        // No tensor count is read: records follow one another to the end of the file, so stray
        // trailing bytes are parsed as a record heading.
        while (left() > 0) {
            int32_t nDims = 0, nameLen = 0, typeId = 0;
            if (!i32(nDims) || !i32(nameLen) || !i32(typeId)) return formatError(QStringLiteral("テンソルの見出しが途中で切れています"));
            if (nDims < 1 || nDims > 4 || nameLen < 1 || nameLen > kMaxNameLength)
                return formatError(QStringLiteral("テンソルの見出し"));
            const auto type = compute::weightTypeFromId(typeId);
            if (!type) return formatError(QStringLiteral("テンソルの型 %1").arg(typeId));
            TensorRecord rec;
            rec.type = *type;
            // Counts the rows, that is the product of all dimensions but the first. The first goes
            // to rowBytes instead, because the size of a quantised row is not simply a number of
            // bytes per element.
            int64_t rowsTotal = 1;
            for (int i = 0; i < nDims; ++i) {
                int32_t ne = 0;
                if (!i32(ne)) return formatError(QStringLiteral("テンソルの見出しが途中で切れています"));
                if (ne < 1 || ne > kMaxDim) return formatError(QStringLiteral("テンソルの大きさ"));
                rec.ne.push_back(ne);
                if (i > 0) {
                    rowsTotal *= ne;
                    if (rowsTotal > (int64_t(1) << 40)) return formatError(QStringLiteral("テンソルの大きさ"));
                }
            }
            // The name comes after the dimensions, although its length is stored before them.
            if (left() < size_t(nameLen)) return formatError(QStringLiteral("テンソル名が途中で切れています"));
            std::string name(reinterpret_cast<const char*>(p), size_t(nameLen));
            p += nameLen;
            // Zero means that this length gives no usable row; rejecting it also protects the
            // division below.
            const size_t row = compute::rowBytes(rec.type, rec.ne[0]);
            if (row == 0) return formatError(QStringLiteral("%1 の行の長さ").arg(QString::fromStdString(name)));
            // Dividing avoids forming row · rowsTotal before it is known to fit. With 1000 bytes
            // left and rows of 300 bytes, three rows pass and four fail.
            if (uint64_t(rowsTotal) > uint64_t(left()) / row)
                return formatError(QStringLiteral("%1 のデータが途中で切れています").arg(QString::fromStdString(name)));
            rec.bytes = row * size_t(rowsTotal);
            rec.data = p;
            p += rec.bytes;
            // emplace keeps the first record and reports the duplicate. The name is copied, not
            // moved, because the message still needs it.
            if (!records.emplace(name, std::move(rec)).second)
                return formatError(QStringLiteral("%1 が二重にあります").arg(QString::fromStdString(name)));
        }
        return {};
    }

    // Looks up a tensor and checks its shape (contiguous dimension first; trailing 1s are ignored).
    const TensorRecord* find(const std::string& name, std::vector<int64_t> shape)
    {
        auto it = records.find(name);
        if (it == records.end()) {
            missing = QString::fromStdString(name);
            return nullptr;
        }
        // Works on a copy, so the record keeps its stored shape. A stored [1280, 1] matches
        // {1280}, but a leading 1 as in [1, 1280] is not removed; vec() handles that case.
        std::vector<int64_t> ne = it->second.ne;
        while (ne.size() > 1 && ne.back() == 1) ne.pop_back();
        while (shape.size() > 1 && shape.back() == 1) shape.pop_back();
        if (ne != shape) {
            missing = QString::fromStdString(name) + QStringLiteral(" の形");
            return nullptr;
        }
        return &it->second;
    }

    // Expands a tensor of whichever accepted type into floats owned by the model, for data that is
    // used as plain arrays rather than through a WeightView.
    bool floats(const std::string& name, std::vector<int64_t> shape, std::vector<float>& out)
    {
        const TensorRecord* r = find(name, std::move(shape));
        if (!r) return false;
        // find() has already matched the shape, so n follows from the header's dimensions and not
        // from the file's own claim.
        int64_t n = 1;
        for (int64_t d : r->ne) n *= d;
        out.resize(size_t(n));
        const int64_t rowLen = r->ne[0];
        const size_t row = compute::rowBytes(r->type, rowLen);
        // Rows are decoded one at a time because their stored and expanded sizes differ: a [1280,
        // 1500] tensor is 1500 rows of 1280 values.
        for (int64_t i = 0; i < n / rowLen; ++i)
            compute::dequantizeRow(r->type, r->data + size_t(i) * row, out.data() + i * rowLen, rowLen);
        return true;
    }

    // A vector of `n` values, stored as [n] or [1, n].
    bool vec(const std::string& name, int64_t n, std::vector<float>& out)
    {
        // Looks at the stored shape first to choose what to ask for. An absent tensor falls
        // through to floats(), which records its name in `missing`.
        auto it = records.find(name);
        if (it != records.end() && it->second.ne.size() == 2 && it->second.ne[0] == 1) return floats(name, {1, n}, out);
        return floats(name, {n}, out);
    }

    // Binds a weight without copying it: the view points into the mapping, so it must not be used
    // after the WhisperModel is gone. The input width is the contiguous dimension, which makes the
    // view `out` rows of `in` values.
    bool matrix(const std::string& name, int64_t in, int64_t out, compute::WeightView& w)
    {
        const TensorRecord* r = find(name, {in, out});
        if (!r) return false;
        w = compute::WeightView{r->type, r->data, out, in, 0};
        return true;
    }

    bool linear(const std::string& name, int64_t in, int64_t out, bool bias, Linear& l)
    {
        if (!matrix(name + ".weight", in, out, l.w)) return false;
        // Without a bias l.b stays empty, and the encoder passes that on as a null pointer.
        return !bias || vec(name + ".bias", out, l.b);
    }

    bool norm(const std::string& name, int64_t n, Norm& nm)
    {
        return vec(name + ".weight", n, nm.gamma) && vec(name + ".bias", n, nm.beta);
    }

    bool attention(const std::string& name, int64_t d, Attention& a)
    {
        // Whisper's key projections have no bias, so asking for one would reject a valid file.
        return linear(name + ".query", d, d, true, a.query) && linear(name + ".key", d, d, false, a.key) &&
               linear(name + ".value", d, d, true, a.value) && linear(name + ".out", d, d, true, a.out);
    }

    // PyTorch conv1d weight [out][in][k] is stored as ne = [k, in, out], i.e. already [out][in·k].
    Result<void> bind()
    {
        const HyperParams& hp = m.m_hp;
        const int64_t d = hp.nAudioState, mels = hp.nMels;
        EncoderWeights& e = m.m_encoder;
        // The && chain stops at the first tensor that fails, so `missing` still names that one
        // when the message is built.
        bool ok = floats("encoder.conv1.weight", {3, mels, d}, e.conv1W) && vec("encoder.conv1.bias", d, e.conv1B) &&
                  floats("encoder.conv2.weight", {3, d, d}, e.conv2W) && vec("encoder.conv2.bias", d, e.conv2B) &&
                  floats("encoder.positional_embedding", {d, hp.nAudioCtx}, e.positional) &&
                  norm("encoder.ln_post", d, e.lnPost);
        // Sized once before the loop, so the references to the layers stay valid while they are
        // filled.
        e.layers.resize(size_t(hp.nAudioLayer));
        for (int i = 0; ok && i < hp.nAudioLayer; ++i) {
            // Gives names such as "encoder.blocks.0.attn.query.weight".
            const std::string b = "encoder.blocks." + std::to_string(i);
            EncoderLayer& l = e.layers[size_t(i)];
            ok = norm(b + ".attn_ln", d, l.attnLn) && attention(b + ".attn", d, l.attn) && norm(b + ".mlp_ln", d, l.mlpLn) &&
                 linear(b + ".mlp.0", d, 4 * d, true, l.mlp0) && linear(b + ".mlp.2", 4 * d, d, true, l.mlp2);
        }
        const int64_t t = hp.nTextState;
        DecoderWeights& dw = m.m_decoder;
        // A failure in the encoder part carries over through `ok` and skips the decoder lookups.
        ok = ok && matrix("decoder.token_embedding.weight", t, hp.nVocab, dw.tokenEmbedding) &&
             floats("decoder.positional_embedding", {t, hp.nTextCtx}, dw.positional) && norm("decoder.ln", t, dw.ln);
        dw.layers.resize(size_t(hp.nTextLayer));
        for (int i = 0; ok && i < hp.nTextLayer; ++i) {
            const std::string b = "decoder.blocks." + std::to_string(i);
            DecoderLayer& l = dw.layers[size_t(i)];
            // A decoder block has the parts of an encoder block plus a cross-attention with its
            // own norm.
            ok = norm(b + ".attn_ln", t, l.attnLn) && attention(b + ".attn", t, l.attn) &&
                 norm(b + ".cross_attn_ln", t, l.crossLn) && attention(b + ".cross_attn", t, l.cross) &&
                 norm(b + ".mlp_ln", t, l.mlpLn) && linear(b + ".mlp.0", t, 4 * t, true, l.mlp0) &&
                 linear(b + ".mlp.2", 4 * t, t, true, l.mlp2);
        }
        // Tensors in the file that were not asked for are ignored.
        if (!ok) return formatError(QStringLiteral("%1 がないか合いません").arg(missing));
        return {};
    }
};

WhisperModel::~WhisperModel()
{
    // Ends the life of the weight views in the layers too, since they point into this mapping.
    if (m_map) munmap(m_map, m_mapSize);
}

Result<std::shared_ptr<const WhisperModel>> WhisperModel::load(const QString& path)
{
    const QByteArray native = path.toLocal8Bit();
    // O_CLOEXEC keeps the descriptor from being inherited by a program started meanwhile.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return speechError(kErrorModelOpen, QStringLiteral("音声認識モデルを開けません: %1").arg(path));
    struct stat st {};
    // mmap refuses a length of zero, and a folder can be opened read-only, so both are sorted out
    // here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return speechError(kErrorModelOpen, QStringLiteral("音声認識モデルを開けません: %1").arg(path));
    }
    // The mapping stays valid after the descriptor is closed, and pages are read from disk as they
    // are touched.
    void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return speechError(kErrorModelOpen, QStringLiteral("音声認識モデルを読み込めません: %1").arg(path));
    std::shared_ptr<WhisperModel> model(new WhisperModel());
    // The model takes over the mapping before parsing starts, so an early return on a read error
    // unmaps it through the destructor.
    model->m_map = map;
    model->m_mapSize = size_t(st.st_size);
    ModelReader reader(*model, static_cast<const uint8_t*>(map), size_t(st.st_size));
    if (auto r = reader.read(); !r) return r.error();
    // Handed out as const: once loaded, the model is shared for reading.
    return std::shared_ptr<const WhisperModel>(std::move(model));
}

}  // namespace uvo::speech

// LSTM (forward, reverse, bidirectional). The input projections of all time steps are one
// product per direction; each step then adds the recurrent product of the previous hidden state.
#include "platform/onnx/Kernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <omp.h>

namespace uvo::onnx {

namespace {

using In = std::span<const Tensor* const>;
using Out = std::span<Tensor>;

// exp for the gate activations, written without branches or calls so that the gate loops
// vectorise: 2^n · p(r) with |r| <= ln2/2 and a degree-6 polynomial (relative error ~2e-7).
inline float gateExp(float v)
{
    const bool isNan = v != v;
    const float x = isNan ? 0.0f : std::min(std::max(v, -87.0f), 88.0f);
    const float n = std::nearbyint(x * 1.44269504f);
    const float r = x - n * 0.693359375f + n * 2.12194440e-4f;
    float p = 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    int32_t bits;
    const int32_t e = (static_cast<int32_t>(n) + 127) << 23;
    std::memcpy(&bits, &p, 4);
    bits += e - (127 << 23);
    std::memcpy(&p, &bits, 4);
    return isNan ? v : p;
}

inline float sigmoid(float v) { return 1.0f / (1.0f + gateExp(-v)); }
inline float tanhOf(float v) { return 2.0f / (1.0f + gateExp(-2.0f * v)) - 1.0f; }

struct LstmSettings {
    int64_t hidden = 0;
    int directions = 1;
    bool reverseOnly = false;
    bool layoutBatchFirst = false;
    bool inputForget = false;
    float clip = 0.0f;  // 0: no clipping
};

Result<void> runLstm(const RunContext& ctx, const LstmSettings& st, In in, Out out)
{
    const std::string name = "LSTM";
    if (in.size() < 3 || in[0] == nullptr || in[1] == nullptr || in[2] == nullptr) return runtimeError(name, "missing input");
    const Tensor& x = *in[0];
    const Tensor& w = *in[1];
    const Tensor& r = *in[2];
    auto opt = [&](std::size_t k) -> const Tensor* { return k < in.size() ? in[k] : nullptr; };
    const Tensor* bias = opt(3);
    const Tensor* lens = opt(4);
    const Tensor* h0 = opt(5);
    const Tensor* c0 = opt(6);
    const Tensor* peep = opt(7);
    for (const Tensor* t : {&x, &w, &r, bias, h0, c0, peep})
        if (t && t->type() != ElementType::Float) return runtimeError(name, "only float tensors are supported");
    if (x.rank() != 3) return runtimeError(name, "X must have 3 dimensions");
    const int64_t seq = st.layoutBatchFirst ? x.dim(1) : x.dim(0);
    const int64_t batch = st.layoutBatchFirst ? x.dim(0) : x.dim(1);
    const int64_t input = x.dim(2);
    const int64_t H = st.hidden;
    const int64_t D = st.directions;
    const int64_t G = 4 * H;
    auto shapeIs = [](const Tensor* t, std::vector<int64_t> s) { return t == nullptr || t->shape() == s; };
    if (!shapeIs(&w, {D, G, input}) || !shapeIs(&r, {D, G, H}) || !shapeIs(bias, {D, 2 * G}) || !shapeIs(peep, {D, 3 * H}))
        return runtimeError(name, "W, R, B or P do not match hidden_size, direction and the input");
    const std::vector<int64_t> stateShape = st.layoutBatchFirst ? std::vector<int64_t>{batch, D, H} : std::vector<int64_t>{D, batch, H};
    if (!shapeIs(h0, stateShape) || !shapeIs(c0, stateShape)) return runtimeError(name, "initial states do not match");
    std::vector<int64_t> length(static_cast<std::size_t>(batch), seq);
    if (lens) {
        auto v = readIndexList(name, *lens);
        if (!v) return v.error();
        if (static_cast<int64_t>(v->size()) != batch) return runtimeError(name, "sequence_lens does not match the batch");
        for (std::size_t b = 0; b < v->size(); ++b) {
            if ((*v)[b] < 0 || (*v)[b] > seq) return runtimeError(name, "sequence length out of range");
            length[b] = (*v)[b];
        }
    }
    const std::vector<int64_t> yShape = st.layoutBatchFirst ? std::vector<int64_t>{batch, seq, D, H} : std::vector<int64_t>{seq, D, batch, H};
    auto yAlloc = makeTensor(ElementType::Float, yShape);
    if (!yAlloc) return yAlloc.error();
    Tensor y = std::move(*yAlloc);
    Tensor yh(ElementType::Float, stateShape), yc(ElementType::Float, stateShape);
    float* py = y.mutableData<float>();
    float* pyh = yh.mutableData<float>();
    float* pyc = yc.mutableData<float>();
    // Element offsets of Y and of the state tensors for (t, d, b).
    auto yAt = [&](int64_t t, int64_t d, int64_t b) {
        return st.layoutBatchFirst ? ((b * seq + t) * D + d) * H : ((t * D + d) * batch + b) * H;
    };
    auto stateAt = [&](int64_t d, int64_t b) { return st.layoutBatchFirst ? (b * D + d) * H : (d * batch + b) * H; };
    auto xRow = [&](int64_t t, int64_t b) { return st.layoutBatchFirst ? b * seq + t : t * batch + b; };

    const int64_t maxLen = batch ? *std::max_element(length.begin(), length.end()) : 0;
    // Input projections of every time step at once, all threads; bias folded in.
    std::vector<std::vector<float>> xw(static_cast<std::size_t>(D));
    for (int64_t d = 0; d < D; ++d) {
        auto& proj = xw[static_cast<std::size_t>(d)];
        proj.resize(static_cast<std::size_t>(seq * batch * G));
        const float* wd = w.data<float>() + d * G * input;
        // Rows of X in storage order are (t, b) or (b, t); proj follows the same order.
        sgemm(false, true, seq * batch, G, input, 1.0f, x.data<float>(), input, wd, input, 0.0f, proj.data(), G);
        if (bias) {
            const float* bd = bias->data<float>() + d * 2 * G;
            std::vector<float> bsum(static_cast<std::size_t>(G));
            for (int64_t g = 0; g < G; ++g) bsum[static_cast<std::size_t>(g)] = bd[g] + bd[G + g];
            parallelFor(ctx, seq * batch, G, [&](int64_t b0, int64_t b1) {
                for (int64_t row = b0; row < b1; ++row)
                    for (int64_t g = 0; g < G; ++g) proj[static_cast<std::size_t>(row * G + g)] += bsum[static_cast<std::size_t>(g)];
            });
        }
    }
    // The recurrence is hundreds of small dependent steps: a team of threads would spend more
    // time meeting at every step than computing, so each direction runs on one thread, the two
    // directions side by side.
    auto recur = [&](int64_t d) {
        const bool reverse = st.reverseOnly || d == 1;
        const float* rd = r.data<float>() + d * G * H;
        const float* proj = xw[static_cast<std::size_t>(d)].data();
        std::vector<float> gates(static_cast<std::size_t>(batch * G));
        std::vector<float> h(static_cast<std::size_t>(batch * H)), c(static_cast<std::size_t>(batch * H));
        for (int64_t b = 0; b < batch; ++b)
            for (int64_t k = 0; k < H; ++k) {
                h[static_cast<std::size_t>(b * H + k)] = h0 ? h0->data<float>()[stateAt(d, b) + k] : 0.0f;
                c[static_cast<std::size_t>(b * H + k)] = c0 ? c0->data<float>()[stateAt(d, b) + k] : 0.0f;
            }
        const float* pi = peep ? peep->data<float>() + d * 3 * H : nullptr;
        const float* po = pi ? pi + H : nullptr;
        const float* pf = pi ? pi + 2 * H : nullptr;
        for (int64_t s = 0; s < maxLen; ++s) {
            sgemm(false, true, batch, G, H, 1.0f, h.data(), H, rd, H, 0.0f, gates.data(), G);
            for (int64_t b = 0; b < batch; ++b) {
                const int64_t len = length[static_cast<std::size_t>(b)];
                if (s >= len) continue;
                const int64_t t = reverse ? len - 1 - s : s;
                float* g = gates.data() + b * G;
                const float* xg = proj + xRow(t, b) * G;
                float* hb = h.data() + b * H;
                float* cb = c.data() + b * H;
                // One loop per stage keeps each of them a straight vector loop.
#pragma omp simd
                for (int64_t k = 0; k < G; ++k) g[k] += xg[k];
                if (st.clip > 0.0f)
                    for (int64_t k = 0; k < G; ++k) g[k] = std::clamp(g[k], -st.clip, st.clip);
                float* gi = g;
                float* go = g + H;
                float* gf = g + 2 * H;
                float* gc = g + 3 * H;
                if (pi) {
                    for (int64_t k = 0; k < H; ++k) {
                        gi[k] += pi[k] * cb[k];
                        gf[k] += pf[k] * cb[k];
                    }
                }
#pragma omp simd
                for (int64_t k = 0; k < H; ++k) {
                    const float i = sigmoid(gi[k]);
                    const float f = sigmoid(gf[k]);
                    gi[k] = i;
                    gf[k] = f;
                    gc[k] = tanhOf(gc[k]);
                }
                if (st.inputForget)
                    for (int64_t k = 0; k < H; ++k) gf[k] = 1.0f - gi[k];
#pragma omp simd
                for (int64_t k = 0; k < H; ++k) cb[k] = gf[k] * cb[k] + gi[k] * gc[k];
                if (po)
                    for (int64_t k = 0; k < H; ++k) go[k] += po[k] * cb[k];
#pragma omp simd
                for (int64_t k = 0; k < H; ++k) hb[k] = sigmoid(go[k]) * tanhOf(cb[k]);
                std::copy_n(hb, H, py + yAt(t, d, b));
            }
        }
        for (int64_t b = 0; b < batch; ++b) {
            std::copy_n(h.data() + b * H, H, pyh + stateAt(d, b));
            std::copy_n(c.data() + b * H, H, pyc + stateAt(d, b));
        }
    };
    const int team = static_cast<int>(std::min<int64_t>(D, std::max(ctx.threads, 1)));
#pragma omp parallel for num_threads(team)
    for (int64_t d = 0; d < D; ++d) {
        omp_set_num_threads(1);  // the products inside stay on this thread
        recur(d);
    }
    if (!out.empty()) out[0] = std::move(y);
    if (out.size() > 1) out[1] = std::move(yh);
    if (out.size() > 2) out[2] = std::move(yc);
    return {};
}

KernelFactory lstmOp()
{
    return [](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        Attrs attrs(info.node);
        LstmSettings st;
        st.hidden = attrs.i("hidden_size", 0);
        const std::string direction = attrs.s("direction", "forward");
        st.layoutBatchFirst = attrs.i("layout", 0) != 0;
        st.inputForget = attrs.i("input_forget", 0) != 0;
        st.clip = attrs.has("clip") ? attrs.f("clip", 0.0f) : 0.0f;
        const auto activations = [&] {
            std::vector<std::string> v;
            if (const Attribute* a = info.node.attribute("activations")) v = a->strings;
            return v;
        }();
        if (auto e = attrs.error()) return *e;
        if (st.hidden < 1) return attributeError(info.node, "hidden_size is required");
        if (direction == "forward") st.directions = 1;
        else if (direction == "reverse") st.reverseOnly = true;
        else if (direction == "bidirectional") st.directions = 2;
        else return attributeError(info.node, "direction \"" + direction + "\"");
        for (std::size_t k = 0; k < activations.size(); ++k) {
            static const char* defaults[] = {"Sigmoid", "Tanh", "Tanh"};
            if (activations[k] != defaults[k % 3]) return attributeError(info.node, "activation " + activations[k]);
        }
        if (attrs.has("activation_alpha") || attrs.has("activation_beta"))
            return attributeError(info.node, "activation parameters");
        return makeKernel([st](RunContext& ctx, In in, Out out) { return runLstm(ctx, st, in, out); });
    };
}

}  // namespace

void registerRecurrentOps(std::map<std::string, KernelFactory>& r)
{
    r["LSTM"] = lstmOp();
}

}  // namespace uvo::onnx

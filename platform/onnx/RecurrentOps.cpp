// LSTM (forward, reverse, bidirectional). The input projections of many time steps are one
// product; each step then adds the recurrent product of the previous hidden state (LstmStep).
#include "platform/onnx/Kernel.h"
#include "platform/onnx/LstmStep.h"
#include "platform/onnx/WorkPool.h"

#include <algorithm>
#include <cmath>

namespace uvo::onnx {

namespace {

using In = std::span<const Tensor* const>;
using Out = std::span<Tensor>;

// directions is 1 for both forward and reverse; reverseOnly tells them apart. With two directions,
// index 1 is the one that runs backwards in time.
struct LstmSettings {
    int64_t hidden = 0;
    int directions = 1;
    bool reverseOnly = false;
    bool layoutBatchFirst = false;
    bool inputForget = false;
    float clip = 0.0f;  // 0: no clipping
};

// Inputs come in the order X, W, R, B, sequence_lens, initial_h, initial_c, P; those after R may
// be absent or null. packed holds one laid-out R per direction, or is empty when R has to be laid
// out during this call. All shapes are checked first, because everything after that is raw pointer
// arithmetic.
Result<void> runLstm(const RunContext& ctx, const LstmSettings& st, const std::vector<std::vector<float>>& packed, In in, Out out)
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
    // One row of G floats holds the values of all four gates for one batch item, H per gate.
    const int64_t G = 4 * H;
    // An absent optional input counts as matching, so the checks below need no null tests.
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
        // Time-major example with D = 2, batch = 3, H = 4: (t, d, b) = (1, 1, 2) gives ((1 * 2 +
        // 1) * 3 + 2) * 4 = 44.
        return st.layoutBatchFirst ? ((b * seq + t) * D + d) * H : ((t * D + d) * batch + b) * H;
    };
    auto stateAt = [&](int64_t d, int64_t b) { return st.layoutBatchFirst ? (b * D + d) * H : (d * batch + b) * H; };
    // Unlike the two offsets above, this is a row number; the caller multiplies it by the input
    // width.
    auto xRow = [&](int64_t t, int64_t b) { return st.layoutBatchFirst ? b * seq + t : t * batch + b; };

    // max_element must not be dereferenced on an empty range. With a batch of 0, or all lengths 0,
    // the chunk loop below does not run and the final states are just the initial ones.
    const int64_t maxLen = batch ? *std::max_element(length.begin(), length.end()) : 0;
    std::vector<std::vector<float>> runtimePacked;
    if (packed.empty())
        for (int64_t d = 0; d < D; ++d) runtimePacked.push_back(packLstmRecurrence(r.data<float>() + d * G * H, H));
    const std::vector<std::vector<float>>& packedR = packed.empty() ? runtimePacked : packed;
    // B stores the input biases and then the recurrent biases of a direction, G each. Both are
    // added to the same gate values, so one sum serves. With H = 2, direction 1 adds B[16..23] to
    // B[24..31].
    std::vector<float> biasSum(static_cast<std::size_t>(D * G), 0.0f);
    if (bias)
        for (int64_t d = 0; d < D; ++d)
            for (int64_t g = 0; g < G; ++g)
                biasSum[static_cast<std::size_t>(d * G + g)] = bias->data<float>()[d * 2 * G + g] + bias->data<float>()[d * 2 * G + G + g];

    // The recurrence is hundreds of small dependent steps, but batch rows and directions are
    // independent: each thread runs the steps of one direction for a block of rows, and the
    // threads meet only between chunks of steps.
    const int64_t team = std::max(ctx.threads, 1);
    // Rounded up so that all directions together give at least one task per thread, but never more
    // blocks than rows. A team of 8 with D = 2 and batch = 3 asks for 4 blocks, gets 3, and so
    // makes 6 tasks.
    const int64_t blocksPerDirection = std::clamp<int64_t>((team + D - 1) / D, 1, std::max<int64_t>(batch, 1));
    const int64_t tasks = D * blocksPerDirection;
    // The hidden and cell state of rows b0 to b1 - 1 in direction d. It lives across chunks, which
    // is how the recurrence continues from one chunk to the next, and each task has its own, so
    // threads do not share state.
    struct TaskState {
        int64_t d = 0, b0 = 0, b1 = 0;
        std::vector<float> h, c, scratch;
    };
    std::vector<TaskState> state(static_cast<std::size_t>(tasks));
    for (int64_t task = 0; task < tasks; ++task) {
        TaskState& ts = state[static_cast<std::size_t>(task)];
        ts.d = task / blocksPerDirection;
        const int64_t block = task % blocksPerDirection;
        // Multiplying before dividing leaves no gaps or overlaps: 10 rows in 4 blocks are cut at
        // 0, 2, 5, 7 and 10. An empty batch gives one block with no rows.
        ts.b0 = batch * block / blocksPerDirection;
        ts.b1 = batch * (block + 1) / blocksPerDirection;
        const int64_t n = ts.b1 - ts.b0;
        ts.h.resize(static_cast<std::size_t>(n * H));
        ts.c.resize(static_cast<std::size_t>(n * H));
        ts.scratch.resize(static_cast<std::size_t>(n * G));
        for (int64_t b = ts.b0; b < ts.b1; ++b)
            for (int64_t k = 0; k < H; ++k) {
                ts.h[static_cast<std::size_t>((b - ts.b0) * H + k)] = h0 ? h0->data<float>()[stateAt(ts.d, b) + k] : 0.0f;
                ts.c[static_cast<std::size_t>((b - ts.b0) * H + k)] = c0 ? c0->data<float>()[stateAt(ts.d, b) + k] : 0.0f;
            }
    }

    // The input projections (with both biases) are products on all threads, a chunk of steps at
    // a time: large enough for an efficient product, small enough to stay out of main memory.
    constexpr int64_t kChunkRows = 2048;
    // The limit counts rows, not steps: a batch of 32 gives 64 steps per chunk, and a batch above
    // 2048 still gets one step at a time.
    const int64_t chunk = std::clamp<int64_t>(kChunkRows / std::max<int64_t>(batch, 1), 1, std::max<int64_t>(maxLen, 1));
    // Time-major input without sequence lengths: a chunk's rows of X are consecutive.
    const bool consecutive = !st.layoutBatchFirst && std::all_of(length.begin(), length.end(), [&](int64_t l) { return l == seq; });
    // Pooled working memory (see allocateBuffer): the same sizes come back every call.
    const int64_t chunkCapacity = chunk * batch;
    std::vector<std::shared_ptr<std::byte[]>> projBlocks(static_cast<std::size_t>(D));
    std::vector<float*> proj(static_cast<std::size_t>(D));
    for (int64_t d = 0; d < D; ++d) {
        projBlocks[static_cast<std::size_t>(d)] = allocateBuffer(static_cast<std::size_t>(chunkCapacity * G) * sizeof(float));
        proj[static_cast<std::size_t>(d)] = reinterpret_cast<float*>(projBlocks[static_cast<std::size_t>(d)].get());
    }
    std::shared_ptr<std::byte[]> gatheredBlock;
    // One buffer serves all directions, because each direction's product has read it before the
    // next direction fills it. It stays null when rows can be read straight from X.
    if (!consecutive) gatheredBlock = allocateBuffer(static_cast<std::size_t>(chunkCapacity * input) * sizeof(float));
    float* gathered = reinterpret_cast<float*>(gatheredBlock.get());
    std::vector<int64_t> firstTime(static_cast<std::size_t>(D));
    // Maps step s to a time index. Going backwards, a row starts at its own last frame, not at the
    // padding: with length 5, step 0 is time 4. For steps past the length the result is negative,
    // so callers must skip or clamp those.
    auto timeOf = [&](int64_t d, int64_t s, int64_t b) {
        const int64_t len = length[static_cast<std::size_t>(b)];
        return st.reverseOnly || d == 1 ? len - 1 - s : s;
    };
    for (int64_t s0 = 0; s0 < maxLen; s0 += chunk) {
        const int64_t s1 = std::min(maxLen, s0 + chunk);
        const int64_t chunkRows = (s1 - s0) * batch;
        for (int64_t d = 0; d < D; ++d) {
            float* pd = proj[static_cast<std::size_t>(d)];
            const float* src = nullptr;
            if (consecutive) {
                const bool reverse = st.reverseOnly || d == 1;
                // A backward chunk covers the times seq - s1 to seq - 1 - s0. With seq = 10 and
                // steps 4 to 7 these are times 2 to 5, so the block starts at 2. Its rows stay in
                // ascending time; projRow does the reversal.
                firstTime[static_cast<std::size_t>(d)] = reverse ? seq - s1 : s0;
                src = x.data<float>() + firstTime[static_cast<std::size_t>(d)] * batch * input;
            } else {
                // Row (s - s0) * batch + b holds the input row of b at its time for step s.
                for (int64_t s = s0; s < s1; ++s)
                    for (int64_t b = 0; b < batch; ++b) {
                        // Rows that have already ended still take a place in the chunk to keep the
                        // product rectangular. The clamp only keeps their read inside X; recur
                        // skips them, so their projections are not used. seq is at least 1 here,
                        // since maxLen is above 0 and no length exceeds seq.
                        const int64_t t = std::clamp<int64_t>(timeOf(d, s, b), 0, seq - 1);
                        std::copy_n(x.data<float>() + xRow(t, b) * input, input, gathered + ((s - s0) * batch + b) * input);
                    }
                src = gathered;
            }
            const float* bd = biasSum.data() + d * G;
            // The biases must be in place first: the product below adds to what pd holds.
            parallelFor(ctx, chunkRows, G, [&](int64_t b0, int64_t b1) {
                for (int64_t row = b0; row < b1; ++row) std::copy_n(bd, G, pd + row * G);
            });
            // W is stored as gates by inputs, hence the transpose. Each row of pd becomes the bias
            // sum plus that input row times W.
            sgemm(false, true, chunkRows, G, input, 1.0f, src, input, w.data<float>() + d * G * input, input, 1.0f, pd, G);
        }
        // The projections are ordered by time when X was read directly, and by step when its rows
        // were gathered, so the row is found from t in one case and from s in the other.
        auto projRow = [&](int64_t d, int64_t s, int64_t b, int64_t t) {
            const int64_t row = consecutive ? (t - firstTime[static_cast<std::size_t>(d)]) * batch + b : (s - s0) * batch + b;
            return proj[static_cast<std::size_t>(d)] + row * G;
        };
        // Advances one task through the steps of this chunk. Steps must run in order, since each
        // starts from the h and c that the previous one left in the task's state.
        auto recur = [&](TaskState& ts) {
            const int64_t n = ts.b1 - ts.b0;
            if (n <= 0) return;
            const int64_t d = ts.d;
            std::vector<const float*> xs(static_cast<std::size_t>(n));
            std::vector<float*> hs(static_cast<std::size_t>(n)), cs(static_cast<std::size_t>(n));
            std::vector<int64_t> rowOf(static_cast<std::size_t>(n)), timeAt(static_cast<std::size_t>(n));
            LstmStep step;
            step.hidden = H;
            step.x = xs.data();
            step.h = hs.data();
            step.c = cs.data();
            step.packedR = packedR[static_cast<std::size_t>(d)].data();
            step.peephole = peep ? peep->data<float>() + d * 3 * H : nullptr;
            step.clip = st.clip;
            step.inputForget = st.inputForget;
            step.scratch = ts.scratch.data();
            for (int64_t s = s0; s < s1; ++s) {
                int64_t count = 0;
                for (int64_t b = ts.b0; b < ts.b1; ++b) {
                    // Ended rows are left out and the live ones packed to the front of the pointer
                    // lists, so the step works on count rows even when the live rows are not
                    // neighbours. Skipping also freezes a row's state at its last real step.
                    if (s >= length[static_cast<std::size_t>(b)]) continue;
                    const int64_t t = timeOf(d, s, b);
                    const auto k = static_cast<std::size_t>(count++);
                    xs[k] = projRow(d, s, b, t);
                    hs[k] = ts.h.data() + (b - ts.b0) * H;
                    cs[k] = ts.c.data() + (b - ts.b0) * H;
                    rowOf[k] = b;
                    timeAt[k] = t;
                }
                // Lengths are fixed and s only grows, so once no row is live none will be again.
                if (count == 0) break;
                step.rows = count;
                lstmStep(step);
                // Stored at the row's real time, not at the step number, so backward output also
                // ends up in time order: step 0 of a row of length 5 goes to time 4.
                for (std::size_t k = 0; k < static_cast<std::size_t>(count); ++k) std::copy_n(hs[k], H, py + yAt(timeAt[k], d, rowOf[k]));
            }
        };
        // Tasks differ in direction or in rows, so they write disjoint parts of Y and only read
        // the projections. They must be done before the next chunk overwrites those projections.
        WorkPool::run(static_cast<int>(std::min(tasks, team)), tasks, [&](int64_t task) { recur(state[static_cast<std::size_t>(task)]); });
    }
    // Each row's state is the one after its own last step, whatever the longest length in the
    // batch; a row of length 0 returns its initial state.
    for (const TaskState& ts : state)
        for (int64_t b = ts.b0; b < ts.b1; ++b) {
            std::copy_n(ts.h.data() + (b - ts.b0) * H, H, pyh + stateAt(ts.d, b));
            std::copy_n(ts.c.data() + (b - ts.b0) * H, H, pyc + stateAt(ts.d, b));
        }
    // Trailing outputs may be left out by the node, so each is stored only if it has a slot.
    if (!out.empty()) out[0] = std::move(y);
    if (out.size() > 1) out[1] = std::move(yh);
    if (out.size() > 2) out[2] = std::move(yc);
    return {};
}

// Settings are read and checked once, when the kernel is made. The kernel keeps copies of them and
// owns the packed matrices, so it does not refer back to the node.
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
        // An absent attribute gives an empty list, which passes the check below and means the
        // default activations.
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
        // The names repeat in groups of three, one group per direction: in a bidirectional node,
        // index 4 is compared with defaults[1], "Tanh". The comparison is exact, including case.
        for (std::size_t k = 0; k < activations.size(); ++k) {
            static const char* defaults[] = {"Sigmoid", "Tanh", "Tanh"};
            if (activations[k] != defaults[k % 3]) return attributeError(info.node, "activation " + activations[k]);
        }
        if (attrs.has("activation_alpha") || attrs.has("activation_beta"))
            return attributeError(info.node, "activation parameters");
        // A constant R is laid out for the recurrent product once.
        std::vector<std::vector<float>> packed;
        // If R is not constant, or its type or shape does not fit, packed stays empty. runLstm
        // then checks R itself and either reports the mismatch or packs it on every call.
        const Tensor* r = info.constant(2);
        if (r && r->type() == ElementType::Float && r->rank() == 3 && r->dim(0) == st.directions && r->dim(1) == 4 * st.hidden
            && r->dim(2) == st.hidden)
            for (int64_t d = 0; d < st.directions; ++d)
                packed.push_back(packLstmRecurrence(r->data<float>() + d * 4 * st.hidden * st.hidden, st.hidden));
        return makeKernel([st, packed = std::move(packed)](RunContext& ctx, In in, Out out) {
            return runLstm(ctx, st, packed, in, out);
        });
    };
}

}  // namespace

void registerRecurrentOps(std::map<std::string, KernelFactory>& r)
{
    r["LSTM"] = lstmOp();
}

}  // namespace uvo::onnx

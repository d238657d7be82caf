// Convolution (through oneDNN, or our own kernels where they suit), max pooling and the two
// normalisations.
#include "platform/onnx/Broadcast.h"
#include "platform/onnx/SingleChannelConv.h"
#include "platform/onnx/WinogradConv.h"
#include "platform/onnx/WorkPool.h"

#include <oneapi/dnnl/dnnl.hpp>
#include <omp.h>

#include <cmath>
#include <limits>
#include <mutex>

namespace uvo::onnx {

namespace {

using In = std::span<const Tensor* const>;
using Out = std::span<Tensor>;

// Every kernel in this file takes its oneDNN engine from here. The static is made on first use,
// and the language lets one thread build it while others wait.
dnnl::engine& cpuEngine()
{
    static dnnl::engine engine = [] {
        // The kernels keep the primitives they use; oneDNN's own cache would keep up to a
        // thousand more (with their generated code) for inputs of lengths long gone.
        constexpr int kLibraryCachedPrimitives = 64;
        // The capacity is set before the engine is handed out, so it holds before this file makes
        // its first primitive. It is a setting of the whole process, not of this engine alone.
        dnnl::set_primitive_cache_capacity(kLibraryCachedPrimitives);
        return dnnl::engine(dnnl::engine::kind::cpu, 0);
    }();
    return engine;
}

// Our Winograd products (see WinogradConv.h) pay for their transforms from this many input and
// output channels and output positions on (even 256 channels over 10 x 26 positions, of which
// 12 x 28 are computed, take about half the time of the direct sums).
constexpr int64_t kWinogradChannels = 32;
// Counted on the real output height times width: 8 x 8 is just enough, while 7 x 9 gives 63 and is
// left to oneDNN.
constexpr int64_t kWinogradMinPositions = 64;
// Widths inside convolution chains are stored rounded up to this grid; with the primitives
// kept for this many input shapes per convolution, inputs of any length up to ~10 s meet
// prepared primitives most of the time.
constexpr int64_t kWidthGrid = 16;
// A grid step is kept at no more than a sixteenth of the width it rounds; see roundUpToGrid.
constexpr int64_t kExtraWidthShare = 16;
// Reaching this count empties the whole cache of a convolution rather than dropping its oldest
// entry, so the next runs prepare their primitives again.
constexpr std::size_t kCachedShapes = 24;

// Only NotSet reads the pads attribute. The two Same modes compute pads from the input size, and
// Valid leaves them at zero.
enum class AutoPad { NotSet, SameUpper, SameLower, Valid };

// An unknown value becomes an error when the kernel is created, not when it first runs.
Result<AutoPad> autoPadOf(const NodeDef& node, Attrs& attrs)
{
    const std::string v = attrs.s("auto_pad", "NOTSET");
    if (v == "NOTSET") return AutoPad::NotSet;
    if (v == "SAME_UPPER") return AutoPad::SameUpper;
    if (v == "SAME_LOWER") return AutoPad::SameLower;
    if (v == "VALID") return AutoPad::Valid;
    return attributeError(node, "auto_pad \"" + v + "\"");
}

// Window geometry shared by Conv and MaxPool.
struct Window {
    // Holds the attributes as the node gives them. Empty strides and dilations count as ones and
    // empty pads as zeros, so code that reads them has to check the length first. An empty kernel
    // is possible for Conv, whose run then takes the sizes from the weights.
    AutoPad autoPad = AutoPad::NotSet;
    std::vector<int64_t> kernel, strides, dilations, pads;  // pads: begins then ends
    bool ceilMode = false;

    // Output sizes and the effective pads for the given input spatial sizes.
    Result<std::vector<int64_t>> resolve(const std::string& op, const std::vector<int64_t>& in, std::vector<int64_t>& padBegin,
                                         std::vector<int64_t>& padEnd) const
    {
        // The number of spatial dimensions comes from the input; the kernel must agree with it,
        // while shorter stride, dilation and pad lists are filled up by the fallbacks of at.
        const std::size_t n = in.size();
        if (kernel.size() != n) return runtimeError(op, "kernel rank does not match the input");
        auto at = [](const std::vector<int64_t>& v, std::size_t j, int64_t fallback) { return j < v.size() ? v[j] : fallback; };
        std::vector<int64_t> out(n);
        padBegin.assign(n, 0);
        padEnd.assign(n, 0);
        for (std::size_t j = 0; j < n; ++j) {
            const int64_t s = at(strides, j, 1), d = at(dilations, j, 1), k = kernel[j];
            if (s < 1 || d < 1 || k < 1) return runtimeError(op, "kernel, strides and dilations must be positive");
            // The number of input positions from the first to the last one a window touches: a
            // kernel of 3 with dilation 2 spans (3 - 1) * 2 + 1 = 5.
            const int64_t span = (k - 1) * d + 1;
            if (autoPad == AutoPad::SameUpper || autoPad == AutoPad::SameLower) {
                // Same modes give ceil(in / s) outputs, and the pads follow from that. With 10
                // inputs, kernel 3 and stride 2 there are 5 outputs and 4 * 2 + 3 - 10 = 1 pad in
                // total: SameUpper puts it at the end, SameLower at the beginning. A stride beyond
                // the span could make the total negative, hence the max with 0.
                out[j] = (in[j] + s - 1) / s;
                const int64_t total = std::max<int64_t>(0, (out[j] - 1) * s + span - in[j]);
                padBegin[j] = autoPad == AutoPad::SameUpper ? total / 2 : total - total / 2;
                padEnd[j] = total - padBegin[j];
                continue;
            }
            if (autoPad == AutoPad::NotSet) {
                // Pads list all begins before all ends, so the end of dimension j is found n
                // places further on. For two dimensions the order is top, left, bottom, right.
                padBegin[j] = at(pads, j, 0);
                padEnd[j] = at(pads, j + n, 0);
                if (padBegin[j] < 0 || padEnd[j] < 0) return runtimeError(op, "negative pads");
            }
            // The distance the window can travel from its first place. Zero still gives one
            // output; below zero not even one window fits, and the divisions below would round the
            // wrong way.
            const int64_t room = in[j] + padBegin[j] + padEnd[j] - span;
            if (room < 0) return runtimeError(op, "the kernel is larger than the padded input");
            // With 10 inputs, kernel 3, stride 3 and no pads, room is 7: rounding down gives 3
            // windows, ceil mode gives 4, the last one hanging over the end.
            out[j] = (ceilMode ? (room + s - 1) / s : room / s) + 1;
            // Ceil mode must not add a window that starts past the input, in the end pad. With 5
            // inputs, pads 1 and 1, kernel 2 and stride 3, room is 5 and rounding up gives 3; the
            // third window would start at 6, which is 5 + 1, so 2 remain.
            if (ceilMode && (out[j] - 1) * s >= in[j] + padBegin[j]) --out[j];
        }
        return out;
    }
};

// Reads the attributes Conv and MaxPool share. MaxPool passes needKernel because nothing else
// tells it the window size, whereas Conv can fall back on the shape of its weights.
Result<Window> windowOf(const NodeDef& node, Attrs& attrs, bool needKernel)
{
    Window w;
    auto pad = autoPadOf(node, attrs);
    if (!pad) return pad.error();
    w.autoPad = *pad;
    w.kernel = attrs.ints("kernel_shape");
    w.strides = attrs.ints("strides");
    w.dilations = attrs.ints("dilations");
    w.pads = attrs.ints("pads");
    w.ceilMode = attrs.i("ceil_mode", 0) != 0;
    // The reads above do not report problems one by one; attrs is asked once after them, before
    // the window is used.
    if (auto e = attrs.error()) return *e;
    if (needKernel && w.kernel.empty()) return attributeError(node, "kernel_shape is required");
    return w;
}

// The letters name dimensions from outermost to innermost, so these are the row-major layouts. Six
// dimensions occur for the weights of a grouped convolution with three spatial dimensions, since
// weightDims puts the group in front.
dnnl::memory::format_tag plainTag(std::size_t rank)
{
    using tag = dnnl::memory::format_tag;
    switch (rank) {
    case 1: return tag::a;
    case 2: return tag::ab;
    case 3: return tag::abc;
    case 4: return tag::abcd;
    case 5: return tag::abcde;
    default: return tag::abcdef;
    }
}

// Conv: oneDNN picks its own blocked layouts; inputs are reordered into them and the result back
// to the plain layout. Primitives and reordered constant weights are kept per input shape.
class ConvKernel final : public Kernel {
public:
    ConvKernel(Window window, int64_t group, std::optional<Tensor> weights, std::optional<Tensor> bias, std::string activation,
               float alpha, bool residual)
        : m_window(std::move(window)), m_group(group), m_weights(std::move(weights)), m_bias(std::move(bias)),
          m_activation(std::move(activation)), m_alpha(alpha), m_residual(residual)
    {
    }

    bool acceptsChannelsLast() const override { return true; }
    // This is a wish, not a promise: run marks the result channels-last only where its shape
    // allows it, and a result that still has to be broadcast with a residual is made plain.
    void preferChannelsLastOutput(bool v) override { m_channelsLastOutput = v; }

    Result<void> run(RunContext& ctx, In in, Out out) const override
    {
        const std::string name = "Conv";
        if (in.size() < 2 || in[0] == nullptr || in[1] == nullptr) return runtimeError(name, "missing input");
        const Tensor& given = *in[0];
        // Weights known when the kernel was made take precedence over input 1, and only they allow
        // the Winograd kernel and reordered weights that outlive a run. Weights that arrive with
        // the run are brought to the plain layout, which weightDims and reorderWeights assume.
        const Tensor w = m_weights ? *m_weights : TensorLayout::plain(*in[1]);
        std::optional<Tensor> runtimeBias;
        if (!m_bias && in.size() > 2 && in[2] != nullptr) runtimeBias = TensorLayout::plain(*in[2]);
        const Tensor* b = m_bias ? &*m_bias : (runtimeBias ? &*runtimeBias : nullptr);
        if (given.type() != ElementType::Float || w.type() != ElementType::Float || (b && b->type() != ElementType::Float))
            return runtimeError(name, "only float tensors are supported");
        if (given.rank() < 3 || given.rank() > 5 || w.rank() != given.rank()) return runtimeError(name, "unsupported input rank");
        // Input 3 counts only if the node was created with a residual. It is then required,
        // because leaving it out would silently change the sum.
        const Tensor* residual = m_residual && in.size() > 3 ? in[3] : nullptr;
        if (m_residual && residual == nullptr) return runtimeError(name, "missing residual input");
        if (residual && residual->type() != ElementType::Float) return runtimeError(name, "only float tensors are supported");

        const int64_t n = given.dim(0), c = given.dim(1), m = w.dim(0);
        // The second weight dimension counts the input channels of one group. With 2 groups and
        // weights of 8 x 3 x ..., the input needs 6 channels, and each group makes 4 of the 8
        // outputs.
        if (m_group < 1 || c != w.dim(1) * m_group || m % m_group != 0) return runtimeError(name, "channels do not match the weights");
        if (b && b->elementCount() != m) return runtimeError(name, "bias does not match the output channels");
        std::vector<int64_t> spatial(given.shape().begin() + 2, given.shape().end());
        // A copy, because run is const and the kernel sizes filled in below belong to this call's
        // weights.
        Window window = m_window;
        if (window.kernel.empty()) window.kernel.assign(w.shape().begin() + 2, w.shape().end());
        for (std::size_t j = 0; j < window.kernel.size() && j + 2 < w.shape().size(); ++j)
            if (window.kernel[j] != w.shape()[j + 2]) return runtimeError(name, "kernel_shape does not match the weights");
        // The pads are resolved from the real sizes, before any widening. Same modes depend on the
        // input size, so resolving them from the stored width could shift the result.
        std::vector<int64_t> padBegin, padEnd;
        auto outSpatial = window.resolve(name, spatial, padBegin, padEnd);
        if (!outSpatial) return outSpatial.error();
        std::vector<int64_t> outShape{n, m};
        outShape.insert(outShape.end(), outSpatial->begin(), outSpatial->end());
        // Inside chains of convolutions, the last dimension is stored rounded up to a grid, so
        // that inputs of nearby lengths share their prepared primitives; the extra columns are
        // zero, as the padding they stand for, and are cleared again after every convolution.
        const bool wide = (TensorLayout::wide(given) || m_wideOutput) && (given.rank() == 3 || given.rank() == 4)
                          && (residual == nullptr || residual->shape() == outShape);
        // Brings the input to the storage this run works in. A wide input that cannot stay wide is
        // made plain, a narrow one that should be wide is widened, and otherwise the given tensor
        // is used as it is. The copy has to live as long as x, which refers to it.
        std::optional<Tensor> adapted;
        if (TensorLayout::wide(given) && !wide) adapted = TensorLayout::plain(given);
        if (wide && !TensorLayout::wide(given)) adapted = TensorLayout::widened(given, roundUpToGrid(given.shape().back()));
        const Tensor& x = adapted ? *adapted : given;
        auto y = makeTensor(ElementType::Float, outShape, false);  // oneDNN writes all of it
        if (!y) return y.error();
        // The layout has to be settled before a kernel is chosen: ownKernel only takes
        // channels-last results, and the oneDNN path derives its format tag and cache key from
        // this mark.
        TensorLayout::markChannelsLast(*y, m_channelsLastOutput && TensorLayout::canBeChannelsLast(*y));
        // An empty batch or an output without positions ends here, so neither oneDNN nor the
        // transforms below meet a size of zero in the result.
        if (y->elementCount() == 0) {
            out[0] = std::move(*y);
            return {};
        }
        // A residual of another shape broadcasts: then the sum and activation are done here.
        const bool fusedSum = residual && residual->shape() == y->shape();
        if (wide) {
            // The convolution of the stored width, with the pads of the real one.
            const int64_t last = static_cast<int64_t>(window.kernel.size()) - 1;
            const int64_t stride = static_cast<std::size_t>(last) < window.strides.size() ? window.strides[static_cast<std::size_t>(last)] : 1;
            const int64_t dilation = static_cast<std::size_t>(last) < window.dilations.size() ? window.dilations[static_cast<std::size_t>(last)] : 1;
            const int64_t span = (window.kernel[static_cast<std::size_t>(last)] - 1) * dilation + 1;
            // An example: a real width of 500 stored as 512, with kernel 3, pads 1 and 1 and
            // stride 2, has (500 + 2 - 3) / 2 + 1 = 250 real output columns and (512 + 2 - 3) / 2
            // + 1 = 256 stored ones. The first 250 come out the same, as the extra input columns
            // are zero just like the end pad.
            const int64_t storedOut = (TensorLayout::storedWidth(x) + padBegin.back() + padEnd.back() - span) / stride + 1;
            *y = TensorLayout::uninitializedWide(outShape, storedOut);
        } else if (residual && !fusedSum) {
            // addAndActivate walks the result with the steps of its plain shape, so a result that
            // is still to be broadcast must not be channels-last.
            TensorLayout::markChannelsLast(*y, false);
        }
        // The fused sum adds stored values place by place, so the residual needs the same stored
        // width as the result, or none if the result is not wide. This copy must outlive the
        // convolution because residual may point to it.
        std::optional<Tensor> residualAdapted;
        if (fusedSum && wide && (!TensorLayout::wide(*residual) || TensorLayout::storedWidth(*residual) != TensorLayout::storedWidth(*y)))
            residualAdapted = TensorLayout::widened(*residual, TensorLayout::storedWidth(*y));
        if (fusedSum && !wide && TensorLayout::wide(*residual)) residualAdapted = TensorLayout::plain(*residual);
        if (residualAdapted) residual = &*residualAdapted;
        // A residual read by nothing else becomes the result: the sum is then made in place,
        // without copying the residual or allocating the result.
        bool sumInPlace = false;
        if (fusedSum) {
            // A copy made just above belongs to this run and may be used up; otherwise the context
            // decides whether input 3 may be. Its layout and stored width must equal those chosen
            // for y, since y takes over the buffer together with its form.
            Tensor* spare = residualAdapted ? &*residualAdapted : ctx.consumableInput(3);
            if (spare && TensorLayout::channelsLast(*spare) == TensorLayout::channelsLast(*y)
                && TensorLayout::wide(*spare) == TensorLayout::wide(*y)
                && TensorLayout::storedWidth(*spare) == TensorLayout::storedWidth(*y)) {
                *y = std::move(*spare);
                // From here on residual points to a tensor that has been moved from. Its values
                // are reached through y instead, which is why sum is set below, and the later uses
                // of residual stop at fusedSum before reading it.
                sumInPlace = true;
            }
        }
        // Products per output value times output values. Weights of 64 x 32 x 3 x 3 hold 18432
        // numbers, so each of the 64 output channels costs 288 products per position. The max
        // keeps the division defined for zero channels.
        const int64_t macs = y->elementCount() * (w.elementCount() / std::max<int64_t>(m, 1));
        // (A residual taken over is y itself now.)
        const Tensor* sum = fusedSum ? (sumInPlace ? &*y : residual) : nullptr;
        // The activation belongs after the sum. When the residual is still to be broadcast, the
        // convolution therefore runs without it and addAndActivate applies it at the end.
        const bool activation = residual == nullptr || fusedSum;
        y->mutableRawData();  // storage of its own before threads write into it
        try {
            // The team is sized by the work, so that a small convolution is not spread over more
            // threads than it can feed.
            const int team = threadsForWork(ctx.threads, macs);
            if (ownKernel(x, w, b, window, padBegin, sum, activation, *y, team)) {
                // Computed by one of our own kernels.
            } else if (team > 1 && n >= team) {
                // A batch of at least one item per thread: single-threaded convolutions of one
                // item each, taken in turn by the pool's threads. A thread the machine does not
                // run for a while then holds up one item, not a share of every convolution.
                WorkPool::run(team, n, [&](int64_t item) {
                    // The thread count is part of the cache key in runView, so this scope also
                    // selects primitives made for one thread. As each call sees a batch of 1,
                    // batches of different sizes share the same primitive.
                    ThreadScope alone(1);
                    runDnnl(x, w, b, window, padBegin, padEnd, sum, activation, sumInPlace, *y, item, 1);
                });
            } else {
                ThreadScope scope(team);
                runDnnl(x, w, b, window, padBegin, padEnd, sum, activation, sumInPlace, *y, 0, n);
            }
        } catch (const dnnl::error& e) {
            // oneDNN reports failures by exceptions, while kernels report theirs through Result;
            // the translation happens here.
            return runtimeError(name, std::string("oneDNN: ") + e.what());
        }
        // This cannot meet a wide result: a wide run with a residual requires equal shapes, and
        // equal shapes mean the sum was fused.
        if (residual && !fusedSum) {
            auto ok = addAndActivate(ctx, TensorLayout::plain(*residual), *y);
            if (!ok) return ok;
        }
        // Bias, residual and activation can leave values other than zero in the extra columns. The
        // next convolution would read them as part of its input near the right edge, so this has
        // to come after everything that writes y.
        if (wide) clearExtraColumns(ctx, *y);
        out[0] = std::move(*y);
        return {};
    }

    bool acceptsWideStorage() const override { return true; }
    void preferWideOutput(bool v) override { m_wideOutput = v; }

private:
    ConvActivation activationFor(bool withActivation) const
    {
        // Any name other than "Abs" means the Relu family, where the slope alone tells the plain
        // from the leaky form. prepare makes the same choice for oneDNN, and addAndActivate
        // follows it too, so the three must change together.
        if (!withActivation || m_activation.empty()) return ConvActivation::None;
        if (m_activation == "Abs") return ConvActivation::Abs;
        return m_alpha != 0.0f ? ConvActivation::LeakyRelu : ConvActivation::Relu;
    }

    // An empty list passes, as all_of holds for no elements; that matches the default of 1 for
    // strides and dilations left out.
    static bool unitSteps(const Window& window)
    {
        auto one = [](const std::vector<int64_t>& v) { return std::all_of(v.begin(), v.end(), [](int64_t k) { return k == 1; }); };
        return one(window.strides) && one(window.dilations);
    }

    // What the descriptions of our own 2-D kernels have in common (channels-last output, the
    // stored widths, the pads before, the fused bias and activation).
    template <class Conv>
    Conv describe(const Tensor& x, const Tensor* b, const std::vector<int64_t>& padBegin, bool withActivation, Tensor& y) const
    {
        // Fills the fields both descriptions share; the caller adds the weights and what is
        // special to its kernel. Widths are the stored ones, so the extra columns are computed as
        // well and cleared later by run. The end pads are not passed: they are contained in the
        // output sizes.
        Conv c;
        c.batch = x.dim(0);
        c.outChannels = y.dim(1);
        c.height = x.dim(2);
        c.width = TensorLayout::storedWidth(x);
        c.outHeight = y.dim(2);
        c.outWidth = TensorLayout::storedWidth(y);
        c.padTop = padBegin[0];
        c.padLeft = padBegin[1];
        c.x = x.data<float>();
        c.bias = b ? b->data<float>() : nullptr;
        c.y = y.mutableData<float>();
        c.activation = activationFor(withActivation);
        c.alpha = m_alpha;
        return c;
    }

    // Runs the convolution with one of our own kernels where the convolution and the layouts suit
    // one; false when it is left to oneDNN.
    bool ownKernel(const Tensor& x, const Tensor& w, const Tensor* b, const Window& window, const std::vector<int64_t>& padBegin,
                   const Tensor* sum, bool withActivation, Tensor& y, int team) const
    {
        // Both kernels of our own need four dimensions, one group, unit steps and a channels-last
        // result. Anything else goes to oneDNN before a description is built.
        if (x.rank() != 4 || m_group != 1 || !unitSteps(window) || !TensorLayout::channelsLast(y)) return false;
        // This path takes no residual. A one-channel input that has one falls through to the
        // Winograd test, whose minimum of input channels turns it down, and so ends up with
        // oneDNN.
        if (x.dim(1) == 1 && !sum) {
            // One input channel: the same values in either layout.
            auto c = describe<SingleChannelConv>(x, b, padBegin, withActivation, y);
            c.kernelHeight = w.dim(2);
            c.kernelWidth = w.dim(3);
            c.weights = w.data<float>();
            runSingleChannelConv(c, team);
            return true;
        }
        // Winograd products: 3x3 of many channels on channels-last tensors, with constant weights.
        if (!m_weights || !winogradGeometry(w, window) || y.dim(2) * y.dim(3) < kWinogradMinPositions || !winogradConvAvailable()
            || !TensorLayout::channelsLast(x))
            return false;
        // The description carries the residual as a bare pointer with no layout of its own, so it
        // must be stored exactly as the result is.
        if (sum && (!TensorLayout::channelsLast(*sum) || TensorLayout::storedWidth(*sum) != TensorLayout::storedWidth(y))) return false;
        auto c = describe<WinogradConv>(x, b, padBegin, withActivation, y);
        c.channels = x.dim(1);
        c.sum = sum ? sum->data<float>() : nullptr;
        if (!winogradConvFits(c)) return false;
        {
            // The first run that gets this far packs the weights, and runs arriving meanwhile wait
            // for it. The vector is not changed afterwards, so its pointer can be used after the
            // lock is released.
            std::lock_guard lock(m_mutex);
            if (m_winogradWeights.empty()) m_winogradWeights = packWinogradWeights(w.data<float>(), w.dim(0), w.dim(1));
            c.weights = m_winogradWeights.data();
        }
        runWinogradConv(c, team);
        return true;
    }

    // The grid coarsens with the width (at most ~1/16 extra): fewer distinct stored widths, and
    // so fewer primitives to make, for long inputs of many lengths.
    static int64_t roundUpToGrid(int64_t width)
    {
        // Width 500 keeps step 16 and becomes 512. Width 1000 doubles the step once, as 16 * 2 *
        // 16 = 512 fits into it, and becomes 1024 on a grid of 32. Below 256 the smallest step
        // still applies, so the share added there can be larger: 10 becomes 16.
        int64_t step = kWidthGrid;
        while (step * 2 * kExtraWidthShare <= width) step *= 2;
        return (width + step - 1) / step * step;
    }

    // The shape oneDNN sees: the last dimension as stored.
    static dnnl::memory::dims storedShape(const Tensor& t)
    {
        // The dimensions stay in the order N, C, spatial for channels-last tensors too; layoutTag
        // tells oneDNN how they lie in memory.
        dnnl::memory::dims d = t.shape();
        d.back() = TensorLayout::storedWidth(t);
        return d;
    }

    static void clearExtraColumns(RunContext& ctx, Tensor& y)
    {
        // Memory is addressed as rows of stored columns with c values each, the channels-last
        // order. For a 1 x 64 x 10 x 500 result stored 512 wide there are 10 rows, and the first
        // clears floats 32000 up to 32768. With no extra columns the ranges are empty.
        const int64_t c = y.dim(1), width = y.shape().back(), stored = TensorLayout::storedWidth(y);
        const int64_t rows = y.elementCount() == 0 ? 0 : y.elementCount() / (c * width);  // N x the other spatial sizes
        float* p = y.mutableData<float>();
        parallelFor(ctx, rows, (stored - width) * c, [&](int64_t b, int64_t e) {
            for (int64_t r = b; r < e; ++r) std::fill(p + (r * stored + width) * c, p + (r + 1) * stored * c, 0.0f);
        });
    }

    // The residual Add of the graph, where it broadcasts (possibly to a larger shape than the
    // convolution's), followed by the activation.
    Result<void> addAndActivate(RunContext& ctx, const Tensor& residual, Tensor& y) const
    {
        // These point to the shape inside y, so y must keep its old value until the loops are
        // done.
        const std::array<const std::vector<int64_t>*, 2> shapes{&y.shape(), &residual.shape()};
        auto shape = broadcastShapes("Conv", shapes);
        if (!shape) return shape.error();
        auto sum = makeTensor(ElementType::Float, *shape);
        if (!sum) return sum.error();
        Broadcast<2> bc(*shape, shapes);
        const float* a = y.data<float>();
        const float* r = residual.data<float>();
        float* d = sum->mutableData<float>();
        const float slope = m_alpha;
        const bool activate = !m_activation.empty();
        const bool absolute = m_activation == "Abs";
        const int64_t len = bc.rowLength();
        const auto step = bc.inner();
        parallelFor(ctx, bc.rows(), len, [&](int64_t b0, int64_t b1) {
            for (int64_t row = b0; row < b1; ++row) {
                const auto off = bc.offsets(row);
                float* o = d + row * len;
                for (int64_t k = 0; k < len; ++k) {
                    // Applies to the sum what the fused post-ops would: with a slope of 0.1, a sum
                    // of -2 becomes -0.2, with Abs it becomes 2, and with a slope of 0 it becomes
                    // zero. A NaN fails the comparison and passes through unchanged.
                    const float v = a[off[0] + k * step[0]] + r[off[1] + k * step[1]];
                    o[k] = activate && v < 0.0f ? (absolute ? -v : v * slope) : v;
                }
            }
        });
        // Only now may the old storage go, as a points into it. The result can have grown: 1 x 8 x
        // 1 x 1 with a residual of 4 x 8 x 5 x 5 gives 4 x 8 x 5 x 5.
        y = std::move(*sum);
        return {};
    }

    // What is worth keeping for one input shape. It is not modified once it is in the cache, so
    // several threads can execute the same one at a time when each brings its own memory and
    // scratchpad.
    struct Prepared {
        dnnl::convolution_forward::primitive_desc pd;
        dnnl::convolution_forward conv;
        dnnl::memory weights;  // in the primitive's layout, when the weights are constant
    };

    // A 3x3 convolution with stride 1 and no dilation of many channels.
    bool winogradGeometry(const Tensor& w, const Window& window) const
    {
        return w.rank() == 4 && m_group == 1 && w.dim(2) == 3 && w.dim(3) == 3 && unitSteps(window) && w.dim(0) >= kWinogradChannels
               && w.dim(1) >= kWinogradChannels;
    }

    // Builds the primitive for one set of sizes. Layouts are left open, so pd afterwards tells
    // which ones oneDNN chose; runView compares them with the real tensors and reorders where they
    // differ. The arguments must agree with the key runView files the result under.
    std::shared_ptr<Prepared> prepare(const Tensor& w, const Tensor* b, const Window& window,
                                      const std::vector<int64_t>& padBegin, const std::vector<int64_t>& padEnd,
                                      bool withSum, bool withActivation, const dnnl::memory::dims& srcDims,
                                      const dnnl::memory::dims& dstDims) const
    {
        using md = dnnl::memory::desc;
        using dt = dnnl::memory::data_type;
        using tag = dnnl::memory::format_tag;
        const std::size_t sp = srcDims.size() - 2;
        dnnl::memory::dims strides(sp), dilates(sp), pl(padBegin.begin(), padBegin.end()), pr(padEnd.begin(), padEnd.end());
        for (std::size_t j = 0; j < sp; ++j) {
            strides[j] = j < window.strides.size() ? window.strides[j] : 1;
            // oneDNN counts the gaps between kernel elements and ONNX their distance, so a
            // dilation of 1 becomes 0 and 2 becomes 1.
            dilates[j] = (j < window.dilations.size() ? window.dilations[j] : 1) - 1;
        }
        const md src(srcDims, dt::f32, tag::any);
        const md dst(dstDims, dt::f32, tag::any);
        const md wAny(weightDims(w), dt::f32, tag::any);
        // An empty description means no bias; runView then passes no bias argument either.
        const md bias = b ? md({w.dim(0)}, dt::f32, tag::a) : md();
        dnnl::primitive_attr attr;
        // The library's own scratchpad is shared between primitives; runs on several threads at
        // once each bring their own.
        attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        // Post-ops run in the order they are appended. The sum must come first to give
        // activation(convolution + residual); swapped, the residual would be added after the
        // activation.
        dnnl::post_ops ops;
        if (withSum) ops.append_sum(1.0f);
        if (withActivation && !m_activation.empty())
            ops.append_eltwise(1.0f, m_activation == "Abs" ? dnnl::algorithm::eltwise_abs : dnnl::algorithm::eltwise_relu, m_alpha,
                               0.0f);  // Relu: m_alpha is 0
        attr.set_post_ops(ops);
        auto p = std::make_shared<Prepared>();
        auto make = [&](dnnl::algorithm algorithm, const md& weights) {
            const dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference, algorithm, src, weights, bias, dst, strides,
                                                       dilates, pl, pr);
            return dnnl::convolution_forward::primitive_desc(desc, attr, cpuEngine());
        };
        p->pd = make(dnnl::algorithm::convolution_direct, wAny);
        p->conv = dnnl::convolution_forward(p->pd);
        // Weights that come with each run cannot be kept here; p->weights stays empty and runView
        // reorders them every time.
        if (m_weights) p->weights = constantWeights(w, p->pd.weights_desc());
        return p;
    }

    // Inputs of a new length need a new primitive but mostly want the weights in the same layout
    // as before: those are reordered once per layout.
    dnnl::memory constantWeights(const Tensor& w, const dnnl::memory::desc& want) const
    {
        {
            // The lock is not held while reordering, so other threads need not wait for it. Two
            // threads may then miss at once and both add the same layout, which costs memory but
            // gives equal weights.
            std::lock_guard lock(m_mutex);
            for (const auto& [desc, mem] : m_weightLayouts)
                if (desc == want) return mem;
        }
        dnnl::memory mem = reorderWeights(w, want);
        std::lock_guard lock(m_mutex);
        // Emptying the list does not pull weights from under a primitive: dnnl::memory is a shared
        // handle, and each Prepared holds its own.
        if (m_weightLayouts.size() >= 8) m_weightLayouts.clear();
        m_weightLayouts.emplace_back(want, mem);
        return mem;
    }

    dnnl::memory::dims weightDims(const Tensor& w) const
    {
        // oneDNN wants the group as a dimension of its own. With 4 groups, weights of 8 x 2 x 3 x
        // 3 become 4 x 2 x 2 x 3 x 3, the same bytes in the same order, so nothing has to be
        // moved.
        if (m_group == 1) return w.shape();
        dnnl::memory::dims d{m_group, w.dim(0) / m_group};
        d.insert(d.end(), w.shape().begin() + 1, w.shape().end());
        return d;
    }

    dnnl::memory reorderWeights(const Tensor& w, const dnnl::memory::desc& want) const
    {
        const auto dims = weightDims(w);
        // Wraps the tensor's bytes without copying them. The cast is there because the interface
        // takes a writable pointer; this memory is only read from.
        dnnl::memory user({dims, dnnl::memory::data_type::f32, plainTag(dims.size())}, cpuEngine(),
                          const_cast<std::byte*>(w.rawData()));
        // Even with the right layout the weights are copied, since user merely borrows the bytes
        // of w, and the result may be kept longer than that tensor.
        if (user.get_desc() == want) {
            dnnl::memory copy(want, cpuEngine());
            std::memcpy(copy.get_data_handle(), w.rawData(), w.byteSize());
            return copy;
        }
        dnnl::memory reordered(want, cpuEngine());
        dnnl::stream s(cpuEngine());
        dnnl::reorder(user, reordered).execute(s, user, reordered);
        s.wait();
        return reordered;
    }

    // Items [first, first + items) of x convolved into the same items of y.
    void runDnnl(const Tensor& x, const Tensor& w, const Tensor* b, const Window& window, const std::vector<int64_t>& padBegin,
                 const std::vector<int64_t>& padEnd, const Tensor* sum, bool withActivation, bool sumInPlace, Tensor& y,
                 int64_t first, int64_t items) const
    {
        // All three tensors are cut at the same items, so a call touches only its own part of y.
        // That lets the pool's threads run it for different items at once.
        const std::optional<View> sumView = sum ? std::optional<View>(viewOf(*sum, first, items)) : std::nullopt;
        runView(viewOf(x, first, items), w, b, window, padBegin, padEnd, sumView ? &*sumView : nullptr, withActivation, sumInPlace,
                viewOf(y, first, items));
    }

    // Some batch items of a stored tensor as oneDNN sees them.
    struct View {
        // A borrowed pointer to the first chosen item; the tensor has to outlive the view.
        std::byte* data = nullptr;
        dnnl::memory::dims dims;
        dnnl::memory::format_tag tag;

        dnnl::memory::desc desc() const { return dnnl::memory::desc(dims, dnnl::memory::data_type::f32, tag); }
    };

    static View viewOf(const Tensor& t, int64_t first, int64_t items)
    {
        View v;
        v.dims = storedShape(t);
        v.tag = layoutTag(t);
        int64_t itemSize = 1;  // the batch is the outermost dimension in both layouts
        for (std::size_t j = 1; j < v.dims.size(); ++j) itemSize *= v.dims[j];
        // The offset counts stored widths. With 64 channels and 10 x 512 stored positions an item
        // has 327680 floats, so item 2 starts 2621440 bytes in. The cast serves sources as well,
        // which are only read.
        v.data = const_cast<std::byte*>(t.rawData()) + first * itemSize * static_cast<int64_t>(sizeof(float));
        v.dims[0] = items;
        return v;
    }

    void runView(const View& x, const Tensor& w, const Tensor* b, const Window& window, const std::vector<int64_t>& padBegin,
                 const std::vector<int64_t>& padEnd, const View* sum, bool withActivation, bool sumInPlace, const View& y) const
    {
        const dnnl::memory::dims& srcDims = x.dims;
        const dnnl::memory::dims& dstDims = y.dims;
        // oneDNN fixes its work split for the team size when a primitive is made.
        std::vector<int64_t> key = srcDims;
        // The key gathers what can differ between runs of this kernel. Strides, dilations, groups
        // and the kind of activation are fixed when it is made and can stay out. The pads must be
        // in it, because with Same modes inputs of equal stored width but different real width can
        // need different ones.
        key.insert(key.end(), w.shape().begin(), w.shape().end());
        key.insert(key.end(), padBegin.begin(), padBegin.end());
        key.insert(key.end(), padEnd.begin(), padEnd.end());
        key.push_back(omp_get_max_threads());
        key.push_back(static_cast<int64_t>(x.tag));
        key.push_back(static_cast<int64_t>(y.tag));
        // Makes four cases of the two flags: 0 for neither, 1 for the activation, 2 for the sum, 3
        // for both. Each has other post-ops and so needs its own primitive.
        key.push_back((sum ? 2 : 0) + (withActivation ? 1 : 0));
        std::shared_ptr<Prepared> p;
        {
            std::lock_guard lock(m_mutex);
            // The shared pointer is copied under the lock, so the primitive stays alive for this
            // run even if another thread empties the cache meanwhile.
            auto it = m_cache.find(key);
            if (it != m_cache.end()) p = it->second;
        }
        if (!p) {
            // Making a primitive is slow and happens outside the lock. If two threads prepare the
            // same key, emplace keeps the entry that came first, and the other thread simply
            // finishes with its own.
            p = prepare(w, b, window, padBegin, padEnd, sum != nullptr, withActivation, srcDims, dstDims);
            std::lock_guard lock(m_mutex);
            // Inputs of ever new lengths must not grow the cache without bound.
            if (m_cache.size() >= kCachedShapes) m_cache.clear();
            m_cache.emplace(std::move(key), p);
        }
        auto& eng = cpuEngine();
        dnnl::stream s(eng);
        dnnl::memory userSrc(x.desc(), eng, x.data);
        dnnl::memory src = userSrc;
        // Copies in oneDNN's layouts live in pooled blocks until the stream is done.
        std::shared_ptr<std::byte[]> srcBuffer, dstBuffer;
        // The tensor is used directly if its layout is the one the primitive chose; only otherwise
        // is it copied.
        if (p->pd.src_desc() != userSrc.get_desc()) {
            srcBuffer = allocateBuffer(p->pd.src_desc().get_size());
            src = dnnl::memory(p->pd.src_desc(), eng, srcBuffer.get());
            dnnl::reorder(userSrc, src).execute(s, userSrc, src);
        }
        dnnl::memory weights = p->weights;
        // Done for each call, so a batch split into single items repeats it per item when the
        // weights are not constant.
        if (!m_weights) weights = reorderWeights(w, p->pd.weights_desc());
        dnnl::memory userDst(y.desc(), eng, y.data);
        dnnl::memory dst = userDst;
        // The primitive writes to a buffer in its own layout, which is copied into y at the end.
        if (p->pd.dst_desc() != userDst.get_desc()) {
            dstBuffer = allocateBuffer(p->pd.dst_desc().get_size());
            dst = dnnl::memory(p->pd.dst_desc(), eng, dstBuffer.get());
        }
        // The residual already lies in place only if it is in y's storage and the primitive writes
        // straight into that storage. With a separate destination buffer it must be copied there
        // even when sumInPlace holds, as the buffer starts out with no meaningful values.
        if (sum && !(sumInPlace && dst == userDst)) {
            // The sum post-op adds to what the destination already holds.
            dnnl::memory r(sum->desc(), eng, sum->data);
            dnnl::reorder(r, dst).execute(s, r, dst);
        }
        std::unordered_map<int, dnnl::memory> args{{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, dst}};
        if (b) args.emplace(DNNL_ARG_BIAS, dnnl::memory({{w.dim(0)}, dnnl::memory::data_type::f32, dnnl::memory::format_tag::a}, eng,
                                                         const_cast<std::byte*>(b->rawData())));
        // The need can be zero, in which case an empty description with a null pointer is passed.
        const std::size_t need = p->pd.scratchpad_desc().get_size();
        const auto scratch = need ? allocateBuffer(need) : nullptr;
        args.emplace(DNNL_ARG_SCRATCHPAD, dnnl::memory(p->pd.scratchpad_desc(), eng, scratch.get()));
        p->conv.execute(s, args);
        // The comparison is of handles: dst still equals userDst unless it was replaced by a
        // buffer above.
        if (dst != userDst) dnnl::reorder(dst, userDst).execute(s, dst, userDst);
        // The buffers, views and scratchpad are released on return, so the work has to be finished
        // here.
        s.wait();
    }

    static dnnl::memory::format_tag layoutTag(const Tensor& t)
    {
        using tag = dnnl::memory::format_tag;
        // In memory acb is N, W, C and acdb is N, H, W, C.
        if (TensorLayout::channelsLast(t)) return t.rank() == 3 ? tag::acb : tag::acdb;
        return plainTag(t.shape().size());
    }

    Window m_window;
    int64_t m_group;
    // This and the next flag are read by run without the lock, so they have to be set before runs
    // begin.
    bool m_channelsLastOutput = false;
    bool m_wideOutput = false;
    // Empty when the weights are not constant; the same holds for the bias below.
    std::optional<Tensor> m_weights;
    std::optional<Tensor> m_bias;
    std::string m_activation;
    // The slope for negative values: 0 for plain Relu, and without effect for Abs.
    float m_alpha;
    bool m_residual;  // input 3 is added to the result before the activation
    // Guards the three caches below, which run fills although it is const. It is held for lookups,
    // insertions and the one packing of the Winograd weights, not while convolving.
    mutable std::mutex m_mutex;
    mutable std::map<std::vector<int64_t>, std::shared_ptr<Prepared>> m_cache;
    mutable std::vector<std::pair<dnnl::memory::desc, dnnl::memory>> m_weightLayouts;
    mutable std::vector<float> m_winogradWeights;  // packed once, then only read
};

// Reads the node once and hands everything to the kernel. The attributes starting with "uvo."
// extend the standard ones: they fold a following activation and residual sum into the
// convolution, and their defaults leave an ordinary Conv.
KernelFactory convOp()
{
    return [](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        Attrs attrs(info.node);
        auto window = windowOf(info.node, attrs, false);
        if (!window) return window.error();
        const int64_t group = attrs.i("group", 1);
        const std::string activation = attrs.s("uvo.activation", "");
        const float alpha = attrs.f("uvo.alpha", 0.0f);
        const bool residual = attrs.i("uvo.residual", 0) != 0;
        if (auto e = attrs.error()) return *e;
        std::optional<Tensor> w, b;
        // A constant is taken along when there is one; otherwise run reads the tensor from its
        // inputs. Input 1 or 2 can be constant without the other.
        if (const Tensor* t = info.constant(1)) w = *t;
        if (const Tensor* t = info.constant(2)) b = *t;
        return std::unique_ptr<Kernel>(std::make_unique<ConvKernel>(std::move(*window), group, std::move(w), std::move(b),
                                                                     activation, alpha, residual));
    };
}

// Pools tensors in the plain layout, with one to three spatial dimensions. Padded positions are
// skipped rather than read as zeros, so a window of negative values at the border keeps its
// negative maximum.
template <class T>
void maxPool(const RunContext& ctx, const Tensor& x, Tensor& y, const Window& w, const std::vector<int64_t>& padBegin)
{
    // Seen as 3 spatial dimensions, leading ones of size 1.
    const std::size_t sp = static_cast<std::size_t>(x.rank()) - 2;
    int64_t in[3] = {1, 1, 1}, out[3] = {1, 1, 1}, k[3] = {1, 1, 1}, s[3] = {1, 1, 1}, d[3] = {1, 1, 1}, p[3] = {0, 0, 0};
    for (std::size_t j = 0; j < sp; ++j) {
        // Real dimensions go to the last slots: for a 2-D input, height lands in slot 1 and width
        // in slot 2, and slot 0 keeps size 1, stride 1 and no pad, so its loop runs once.
        const std::size_t t = 3 - sp + j;
        in[t] = x.dim(static_cast<int>(j + 2));
        out[t] = y.dim(static_cast<int>(j + 2));
        k[t] = w.kernel[j];
        s[t] = j < w.strides.size() ? w.strides[j] : 1;
        d[t] = j < w.dilations.size() ? w.dilations[j] : 1;
        p[t] = padBegin[j];
    }
    const T* src = x.data<T>();
    T* dst = y.mutableData<T>();
    const int64_t inPlane = in[0] * in[1] * in[2], outPlane = out[0] * out[1] * out[2];
    if (sp == 1 && d[2] == 1) {
        // The 1-D windows of the segmentation network: contiguous, clipped only at the ends.
        const int64_t k2 = k[2], s2 = s[2], p2 = p[2], n2 = in[2];
        parallelFor(ctx, x.dim(0) * x.dim(1), outPlane * k2, [&](int64_t b, int64_t e) {
            for (int64_t nc = b; nc < e; ++nc) {
                const T* row = src + nc * inPlane;
                T* o = dst + nc * outPlane;
                // The last condition keeps ceil mode out: 10 inputs then give 4 windows, and the
                // fourth would read up to position 12. Such inputs take the clipped loop below.
                if (k2 == 3 && s2 == 3 && p2 == 0 && out[2] * 3 <= n2) {
                    // The segmentation network's pools: every window inside, a plain vector loop.
                    for (int64_t j = 0; j < out[2]; ++j) {
                        // Compared as below: a NaN is never taken.
                        T best = std::numeric_limits<T>::lowest();
                        best = row[3 * j] > best ? row[3 * j] : best;
                        best = row[3 * j + 1] > best ? row[3 * j + 1] : best;
                        o[j] = row[3 * j + 2] > best ? row[3 * j + 2] : best;
                    }
                    continue;
                }
                for (int64_t j = 0; j < out[2]; ++j) {
                    // With kernel 3, stride 2 and a pad of 1, window 0 would cover -1 to 1 and is
                    // clipped to 0 and 1. The clipping is what makes reading row[i] stay within
                    // the row.
                    const int64_t from = std::max<int64_t>(j * s2 - p2, 0), to = std::min<int64_t>(j * s2 - p2 + k2, n2);
                    T best = std::numeric_limits<T>::lowest();
                    for (int64_t i = from; i < to; ++i) best = row[i] > best ? row[i] : best;
                    o[j] = best;
                }
            }
        });
        return;
    }
    parallelFor(ctx, x.dim(0) * x.dim(1), outPlane * k[0] * k[1] * k[2], [&](int64_t b, int64_t e) {
        for (int64_t nc = b; nc < e; ++nc) {
            const T* plane = src + nc * inPlane;
            T* o = dst + nc * outPlane;
            for (int64_t z = 0; z < out[0]; ++z)
                for (int64_t yy = 0; yy < out[1]; ++yy)
                    for (int64_t xx = 0; xx < out[2]; ++xx) {
                        T best = std::numeric_limits<T>::lowest();
                        for (int64_t a = 0; a < k[0]; ++a) {
                            // The position in the input that kernel element a falls on, negative
                            // inside the begin pad. Whole planes and rows outside the input are
                            // passed over here and below, so only the innermost loop tests each
                            // element.
                            const int64_t iz = z * s[0] - p[0] + a * d[0];
                            if (iz < 0 || iz >= in[0]) continue;
                            for (int64_t bb = 0; bb < k[1]; ++bb) {
                                const int64_t iy = yy * s[1] - p[1] + bb * d[1];
                                if (iy < 0 || iy >= in[1]) continue;
                                const T* row = plane + (iz * in[1] + iy) * in[2];
                                for (int64_t c = 0; c < k[2]; ++c) {
                                    const int64_t ix = xx * s[2] - p[2] + c * d[2];
                                    if (ix >= 0 && ix < in[2] && row[ix] > best) best = row[ix];
                                }
                            }
                        }
                        o[(z * out[1] + yy) * out[2] + xx] = best;
                    }
        }
    });
}

// 1-D pooling of [N, C, W] stored [N, W, C]: each window is a max over rows of C values.
template <class T>
void maxPoolChannelsLast(const RunContext& ctx, const Tensor& x, Tensor& y, const Window& w, int64_t padBegin)
{
    // As in maxPool, the output sizes and begin pad must come from the same resolve call. Strides
    // and dilations left out count as 1.
    const int64_t n = x.dim(0), c = x.dim(1), in = x.dim(2), outW = y.dim(2);
    const int64_t k = w.kernel[0], s = w.strides.empty() ? 1 : w.strides[0], d = w.dilations.empty() ? 1 : w.dilations[0];
    const T* src = x.data<T>();
    T* dst = y.mutableData<T>();
    parallelFor(ctx, n * outW, k * c, [&](int64_t b, int64_t e) {
        for (int64_t nj = b; nj < e; ++nj) {
            // The work is split over the output positions of all items together, so a share can
            // begin in the middle of an item. With 100 outputs each, nj 250 is position 50 of item
            // 2.
            const int64_t item = nj / outW, j = nj % outW;
            T* o = dst + nj * c;
            std::fill(o, o + c, std::numeric_limits<T>::lowest());
            for (int64_t i = 0; i < k; ++i) {
                // Rows in the pads are skipped, not taken as zeros, just as in maxPool.
                const int64_t at = j * s - padBegin + i * d;
                if (at < 0 || at >= in) continue;
                const T* row = src + (item * in + at) * c;
                // Compared as in maxPool: a NaN is never taken.
                for (int64_t ch = 0; ch < c; ++ch) o[ch] = row[ch] > o[ch] ? row[ch] : o[ch];
            }
        }
    });
}

// Checks the attributes once and keeps the window in the kernel. Each run resolves the output
// shape anew from the input it gets, then picks one of the two loops by the layout.
KernelFactory maxPoolOp()
{
    return [](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        // An output with an empty name is one nobody uses, so only a named second output is
        // refused.
        if (info.node.outputs.size() > 1 && !info.node.outputs[1].empty())
            return attributeError(info.node, "the Indices output is not supported");
        Attrs attrs(info.node);
        auto window = windowOf(info.node, attrs, true);
        if (!window) return window.error();
        if (attrs.i("storage_order", 0) != 0) return attributeError(info.node, "storage_order 1");
        if (auto e = attrs.error()) return *e;
        return makeKernel([w = *window](RunContext& ctx, In in, Out out) -> Result<void> {
            const std::string name = "MaxPool";
            if (in.empty() || in[0] == nullptr) return runtimeError(name, "missing input");
            if (in[0]->rank() < 3 || in[0]->rank() > 5) return runtimeError(name, "unsupported input rank");
            // Channels-last 1-D input (from a convolution) is pooled as it is stored.
            const bool stored = TensorLayout::channelsLast(*in[0]) && in[0]->rank() == 3;
            // Any other input is brought to the plain order that maxPool indexes. The result
            // carries the layout of the loop that wrote it.
            const Tensor x = stored ? *in[0] : TensorLayout::plain(*in[0]);
            std::vector<int64_t> padBegin, padEnd;
            auto outSpatial = w.resolve(name, std::vector<int64_t>(x.shape().begin() + 2, x.shape().end()), padBegin, padEnd);
            if (!outSpatial) return outSpatial.error();
            std::vector<int64_t> shape{x.dim(0), x.dim(1)};
            shape.insert(shape.end(), outSpatial->begin(), outSpatial->end());
            return dispatchType(x.type(), name, [&](auto tag) -> Result<void> {
                using T = typename decltype(tag)::type;
                auto y = makeTensor(x.type(), shape, false);
                if (!y) return y.error();
                if (stored) {
                    TensorLayout::markChannelsLast(*y, true);
                    maxPoolChannelsLast<T>(ctx, x, *y, w, padBegin[0]);
                } else {
                    maxPool<T>(ctx, x, *y, w, padBegin);
                }
                out[0] = std::move(*y);
                return {};
            });
        }, true);
    };
}

// Shared test of the two normalisations. It lets their loops read one value of the input's type
// per channel without further checks; only the element count matters, not the shape. Callers must
// check the number of inputs before they index them for this list.
Result<void> perChannel(const std::string& op, const Tensor& x, std::initializer_list<const Tensor*> params)
{
    if (x.rank() < 2) return runtimeError(op, "input needs a channel dimension");
    for (const Tensor* p : params) {
        if (p == nullptr) return runtimeError(op, "missing input");
        if (p->type() != x.type() || p->elementCount() != x.dim(1)) return runtimeError(op, "parameters do not match the channels");
    }
    return {};
}

// Normalises each channel of each item by its own mean and variance. Two passes over the values
// collect these in double precision, and a third applies them as one product and one sum per
// value.
KernelFactory instanceNormOp()
{
    return [](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        Attrs attrs(info.node);
        const float eps = attrs.f("epsilon", 1e-5f);
        if (auto e = attrs.error()) return *e;
        return makeKernel([eps](RunContext& ctx, In in, Out out) -> Result<void> {
            const std::string name = "InstanceNormalization";
            if (in.size() < 3 || in[0] == nullptr) return runtimeError(name, "missing input");
            const Tensor& x = *in[0];
            if (auto ok = perChannel(name, x, {in[1], in[2]}); !ok) return ok;
            return dispatchFloat(x.type(), name, [&](auto tag) -> Result<void> {
                using T = typename decltype(tag)::type;
                const int64_t c = x.dim(1);
                // Positions per channel and item. The test avoids dividing by zero when there are
                // no items or channels.
                const int64_t plane = c == 0 || x.dim(0) == 0 ? 0 : x.elementCount() / (x.dim(0) * c);
                Tensor y = TensorLayout::uninitialized(x.type(), x.shape());
                const T* src = x.data<T>();
                const T* scale = in[1]->data<T>();
                const T* bias = in[2]->data<T>();
                T* dst = y.mutableData<T>();
                if (TensorLayout::channelsLast(x)) {
                    // Stored [N, spatial, C]: the same sums per channel, in the same order.
                    TensorLayout::markChannelsLast(y, true);
                    // Channels lie interleaved here, so the work is split by item and each share
                    // keeps sums for all channels. The vectors are made per share and cleared per
                    // item.
                    parallelFor(ctx, x.dim(0), plane * c * 3, [&](int64_t b, int64_t e) {
                        std::vector<double> sum(static_cast<std::size_t>(c)), sq(static_cast<std::size_t>(c));
                        std::vector<double> g(static_cast<std::size_t>(c)), shift(static_cast<std::size_t>(c));
                        for (int64_t item = b; item < e; ++item) {
                            const T* p = src + item * plane * c;
                            T* q = dst + item * plane * c;
                            std::fill(sum.begin(), sum.end(), 0.0);
                            std::fill(sq.begin(), sq.end(), 0.0);
                            for (int64_t k = 0; k < plane; ++k)
                                for (int64_t ch = 0; ch < c; ++ch) sum[static_cast<std::size_t>(ch)] += p[k * c + ch];
                            // From here on sum holds the mean, which the next loops subtract.
                            for (int64_t ch = 0; ch < c; ++ch) sum[static_cast<std::size_t>(ch)] = plane ? sum[static_cast<std::size_t>(ch)] / static_cast<double>(plane) : 0.0;
                            for (int64_t k = 0; k < plane; ++k)
                                for (int64_t ch = 0; ch < c; ++ch) {
                                    const double v = p[k * c + ch] - sum[static_cast<std::size_t>(ch)];
                                    sq[static_cast<std::size_t>(ch)] += v * v;
                                }
                            for (int64_t ch = 0; ch < c; ++ch) {
                                const auto u = static_cast<std::size_t>(ch);
                                // The variance divides by the number of positions, not by one
                                // less. Epsilon keeps the root away from zero for a constant
                                // channel.
                                const double var = plane ? sq[u] / static_cast<double>(plane) : 0.0;
                                g[u] = scale[ch] / std::sqrt(var + static_cast<double>(eps));
                                // scale * (x - mean) / sqrt(var + eps) + bias is rewritten as x *
                                // g + shift. With mean 2, variance 4, scale 3, bias 1 and a
                                // negligible epsilon, g is 1.5 and shift -2, so x = 4 gives 4.
                                shift[u] = bias[ch] - sum[u] * g[u];
                            }
                            for (int64_t k = 0; k < plane; ++k)
                                for (int64_t ch = 0; ch < c; ++ch)
                                    q[k * c + ch] = static_cast<T>(p[k * c + ch] * g[static_cast<std::size_t>(ch)] + shift[static_cast<std::size_t>(ch)]);
                        }
                    });
                    out[0] = std::move(y);
                    return {};
                }
                parallelFor(ctx, x.dim(0) * c, plane * 3, [&](int64_t b, int64_t e) {
                    for (int64_t nc = b; nc < e; ++nc) {
                        // In the plain layout each channel of an item is one unbroken run, so
                        // these runs are the units of work; nc % c finds the channel's scale and
                        // bias.
                        const T* p = src + nc * plane;
                        T* q = dst + nc * plane;
                        double sum = 0, sq = 0;
                        for (int64_t k = 0; k < plane; ++k) sum += p[k];
                        const double mean = plane ? sum / static_cast<double>(plane) : 0.0;
                        for (int64_t k = 0; k < plane; ++k) sq += (p[k] - mean) * (p[k] - mean);
                        const double var = plane ? sq / static_cast<double>(plane) : 0.0;
                        const double g = scale[nc % c] / std::sqrt(var + static_cast<double>(eps));
                        const double shift = bias[nc % c] - mean * g;
                        for (int64_t k = 0; k < plane; ++k) q[k] = static_cast<T>(p[k] * g + shift);
                    }
                });
                out[0] = std::move(y);
                return {};
            });
        }, true);
    };
}

// Only inference is supported: the mean and variance are inputs, not computed from the batch. A
// node asking for training, or using an output beyond the first, is refused at creation.
KernelFactory batchNormOp()
{
    return [](const NodeInfo& info) -> Result<std::unique_ptr<Kernel>> {
        Attrs attrs(info.node);
        const float eps = attrs.f("epsilon", 1e-5f);
        const bool training = attrs.i("training_mode", 0) != 0;
        if (auto e = attrs.error()) return *e;
        for (std::size_t k = 1; k < info.node.outputs.size(); ++k)
            if (!info.node.outputs[k].empty()) return attributeError(info.node, "training outputs are not supported");
        if (training) return attributeError(info.node, "training_mode 1");
        return makeKernel([eps](RunContext& ctx, In in, Out out) -> Result<void> {
            const std::string name = "BatchNormalization";
            if (in.size() < 5 || in[0] == nullptr) return runtimeError(name, "missing input");
            const Tensor& x = *in[0];
            if (auto ok = perChannel(name, x, {in[1], in[2], in[3], in[4]}); !ok) return ok;
            return dispatchFloat(x.type(), name, [&](auto tag) -> Result<void> {
                using T = typename decltype(tag)::type;
                const int64_t c = x.dim(1);
                const int64_t plane = c == 0 || x.dim(0) == 0 ? 0 : x.elementCount() / (x.dim(0) * c);
                std::vector<T> g(static_cast<std::size_t>(c)), shift(static_cast<std::size_t>(c));
                for (int64_t k = 0; k < c; ++k) {
                    // Inputs 1 to 4 are scale, bias, mean and variance. One factor and one shift
                    // per channel are worked out before the threads start and serve all items, in
                    // the tensor's own type rather than in double.
                    g[static_cast<std::size_t>(k)] = static_cast<T>(in[1]->data<T>()[k] / std::sqrt(in[4]->data<T>()[k] + static_cast<T>(eps)));
                    shift[static_cast<std::size_t>(k)] = static_cast<T>(in[2]->data<T>()[k] - in[3]->data<T>()[k] * g[static_cast<std::size_t>(k)]);
                }
                Tensor y = TensorLayout::uninitialized(x.type(), x.shape());
                const T* src = x.data<T>();
                T* dst = y.mutableData<T>();
                // The loop indexes the input in the plain N, C, spatial order and has no
                // channels-last branch like the one of InstanceNormalization.
                parallelFor(ctx, x.dim(0) * c, plane, [&](int64_t b, int64_t e) {
                    for (int64_t nc = b; nc < e; ++nc) {
                        const auto ch = static_cast<std::size_t>(nc % c);
                        for (int64_t k = 0; k < plane; ++k) dst[nc * plane + k] = src[nc * plane + k] * g[ch] + shift[ch];
                    }
                });
                out[0] = std::move(y);
                return {};
            });
        });
    };
}

}  // namespace

// The keys are the operator names of ONNX; an entry already registered under one of them is
// replaced.
void registerNeuralOps(std::map<std::string, KernelFactory>& r)
{
    r["Conv"] = convOp();
    r["MaxPool"] = maxPoolOp();
    r["InstanceNormalization"] = instanceNormOp();
    r["BatchNormalization"] = batchNormOp();
}

}  // namespace uvo::onnx

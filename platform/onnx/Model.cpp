// Loading: decode the file, fold what is constant, fuse Conv with a following BatchNormalization
// and activation, lay the graph out as a list of steps, and find out whether the steps keep the
// items of a batch apart. Running: feed the inputs, run the steps in order and drop every
// intermediate value after its last use; a large batch of a graph that keeps items apart runs
// that way once per item, each item on a thread of its own.
#include "platform/onnx/BatchSplit.h"
#include "platform/onnx/Kernel.h"
#include "platform/onnx/WorkPool.h"

#include <QFile>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <exception>
#include <set>
#include <thread>
#include <unordered_map>

namespace uvo::onnx {

namespace {

Error error(int code, const QString& text)
{
    return Error::make(QString::fromLatin1(kErrorDomain), code, text);
}

int hardwareThreads()
{
    // The standard lets hardware_concurrency return 0 when the count cannot be determined; one
    // thread is the fallback, so the result is at least 1.
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

const Tensor* findInitializer(const GraphDef& g, const std::string& name)
{
    // The first match wins, which agrees with build, where a later initializer of the same name is
    // ignored. The pointer refers into g.initializers, so finish reading through it before
    // appending there.
    for (const auto& [n, t] : g.initializers)
        if (n == name) return &t;
    return nullptr;
}

// Folds inference-mode BatchNormalization into the preceding Conv, and a following residual Add
// and Relu, LeakyRelu or Abs into the Conv (oneDNN applies them while writing the result). Only when
// the Conv's result is used by nothing else and every folded parameter is an initializer.
void fuseConvolutions(GraphDef& g)
{
    // Fused nodes are only marked here and erased at the end. Until then the indices in producer
    // and the NodeDef pointers into g.nodes stay valid.
    std::vector<bool> removed(g.nodes.size(), false);
    // Counts reads per value name, not readers: an Add that takes the same value on both sides
    // counts 2, which is enough to keep the Conv that produced it from being fused.
    auto uses = [&g, &removed] {
        std::unordered_map<std::string, int> count;
        for (std::size_t k = 0; k < g.nodes.size(); ++k)
            if (!removed[k])
                for (const std::string& in : g.nodes[k].inputs) ++count[in];
        for (const ValueInfo& o : g.outputs) count[o.name] += 1000;  // a graph output is never fused away
        return count;
    };
    // Maps a value name to the index of the remaining node that writes it. Each fusion renames a
    // Conv's output and removes a node, so this map and the use counts are both rebuilt after
    // every one.
    std::unordered_map<std::string, std::size_t> producer;
    auto index = [&] {
        producer.clear();
        for (std::size_t k = 0; k < g.nodes.size(); ++k)
            if (!removed[k])
                for (const std::string& out : g.nodes[k].outputs) producer[out] = k;
    };
    index();
    auto count = uses();
    // Returns the Conv that writes the value if it can still absorb its reader: it has one output,
    // read exactly once and not a graph output. Once an activation is attached the Conv is closed,
    // because anything folded in later would have to take effect after that activation. The
    // pointer stays valid while g.nodes keeps its size.
    auto convProducing = [&](const std::string& value) -> NodeDef* {
        auto it = producer.find(value);
        if (it == producer.end() || removed[it->second]) return nullptr;
        NodeDef& conv = g.nodes[it->second];
        if (conv.opType != "Conv" || !conv.domain.empty() || conv.outputs.size() != 1 || count[conv.outputs[0]] != 1) return nullptr;
        if (conv.attribute("uvo.activation")) return nullptr;
        return &conv;
    };
    auto convFeeding = [&](const NodeDef& n) { return n.inputs.empty() ? nullptr : convProducing(n.inputs[0]); };
    // One forward pass folds whole chains. A Conv takes over the output name of the node it
    // absorbs, so in Conv, BatchNormalization, Add, Relu each later node finds that same Conv as
    // the producer of its input.
    for (std::size_t k = 0; k < g.nodes.size(); ++k) {
        NodeDef& n = g.nodes[k];
        if (n.opType == "BatchNormalization" && n.domain.empty() && n.inputs.size() == 5 && n.outputs.size() == 1) {
            NodeDef* conv = convFeeding(n);
            // A Conv that already adds a residual is left alone: the normalization would have to
            // scale the residual too, and rescaled weights cannot do that.
            if (!conv || conv->inputs.size() < 2 || conv->attribute("uvo.residual")) continue;
            const Attribute* training = n.attribute("training_mode");
            if (training && training->i != 0) continue;
            const Tensor* w = findInitializer(g, conv->inputs[1]);
            const Tensor* b = conv->inputs.size() > 2 && !conv->inputs[2].empty() ? findInitializer(g, conv->inputs[2]) : nullptr;
            if (!w || w->type() != ElementType::Float || w->rank() < 3) continue;
            if (conv->inputs.size() > 2 && !conv->inputs[2].empty() && (!b || b->type() != ElementType::Float)) continue;
            // The first weight dimension is the number of output channels. Scale, offset, mean and
            // variance, in p[0] to p[3], must each hold one float per channel, and so must the
            // bias when there is one.
            const int64_t m = w->dim(0);
            const Tensor* p[4];
            bool ok = true;
            for (int j = 0; j < 4; ++j) {
                p[j] = findInitializer(g, n.inputs[static_cast<std::size_t>(j + 1)]);
                ok = ok && p[j] && p[j]->type() == ElementType::Float && p[j]->elementCount() == m;
            }
            if (!ok || (b && b->elementCount() != m)) continue;
            const Attribute* epsAttr = n.attribute("epsilon");
            const double eps = epsAttr && epsAttr->kind == Attribute::Kind::Float ? epsAttr->f : 1e-5;
            Tensor fw(ElementType::Float, w->shape());
            Tensor fb(ElementType::Float, {m});
            // Weights per output channel. The max avoids dividing by zero when there are no
            // channels; the loop below then does nothing.
            const int64_t per = w->elementCount() / std::max<int64_t>(m, 1);
            for (int64_t o = 0; o < m; ++o) {
                // Normalizing gives (conv + bias - mean) * s + offset with s = scale /
                // sqrt(variance + eps), so s multiplies the weights and the rest becomes the new
                // bias. With scale 3, variance 4 and a negligible eps, s is 1.5: a weight of 2
                // becomes 3, and bias 1, mean 0.5, offset 0.25 give 0.5 * 1.5 + 0.25 = 1.
                const double scale = p[0]->data<float>()[o] / std::sqrt(static_cast<double>(p[3]->data<float>()[o]) + eps);
                for (int64_t e = 0; e < per; ++e)
                    fw.mutableData<float>()[o * per + e] = static_cast<float>(w->data<float>()[o * per + e] * scale);
                const double bias = b ? b->data<float>()[o] : 0.0;
                fb.mutableData<float>()[o] = static_cast<float>((bias - p[2]->data<float>()[o]) * scale + p[1]->data<float>()[o]);
            }
            // The folded tensors get new names instead of replacing the old ones, since another
            // node may share the original weights. Originals that no step reads are dropped at the
            // end of build.
            const std::string base = n.outputs[0] + "/uvo.folded_";
            g.initializers.emplace_back(base + "w", std::move(fw));
            g.initializers.emplace_back(base + "b", std::move(fb));
            // Taking the normalization's output name means that its readers need no change.
            conv->inputs = {conv->inputs[0], base + "w", base + "b"};
            conv->outputs = {n.outputs[0]};
            removed[k] = true;
            index();
            count = uses();
        } else if (n.opType == "Add" && n.domain.empty() && n.inputs.size() == 2 && n.outputs.size() == 1) {
            // A residual sum: the convolution adds the other operand while writing its result. The
            // other operand must exist when the convolution runs, so of two convolutions the later
            // one takes the sum.
            NodeDef* chosen = nullptr;
            std::string residual;
            std::size_t chosenIndex = 0;
            for (std::size_t side : {0u, 1u}) {
                NodeDef* conv = convProducing(n.inputs[side]);
                if (!conv || conv->inputs.size() > 3 || conv->attribute("uvo.residual")) continue;
                const std::size_t convIndex = producer[n.inputs[side]];
                const std::string& other = n.inputs[1 - side];
                auto op = producer.find(other);
                // The other operand must be something else than this Conv's own result and come
                // from an earlier node, or from no node at all (a graph input or an initializer).
                // With Convs at 3 and 7 feeding the Add, the one at 3 is not ready because its
                // operand appears at 7, while the one at 7 is, so it takes the sum.
                const bool ready = other != n.inputs[side] && (op == producer.end() || op->second < convIndex);
                if (ready && (!chosen || convIndex > chosenIndex)) {
                    chosen = conv;
                    chosenIndex = convIndex;
                    residual = other;
                }
            }
            if (!chosen) continue;
            // Pads an absent bias with an empty name, which means an omitted input, so that the
            // residual is input 3 whether or not the Conv has a bias.
            chosen->inputs.resize(3);
            chosen->inputs.push_back(residual);
            Attribute flag;
            flag.name = "uvo.residual";
            flag.kind = Attribute::Kind::Int;
            flag.i = 1;
            chosen->attributes.push_back(flag);
            chosen->outputs = {n.outputs[0]};
            removed[k] = true;
            index();
            count = uses();
        } else if ((n.opType == "Relu" || n.opType == "LeakyRelu" || n.opType == "Abs") && n.domain.empty() && n.outputs.size() == 1) {
            NodeDef* conv = convFeeding(n);
            if (!conv) continue;
            Attribute act;
            act.name = "uvo.activation";
            act.kind = Attribute::Kind::String;
            act.s = n.opType;
            Attribute alpha;
            alpha.name = "uvo.alpha";
            alpha.kind = Attribute::Kind::Float;
            const Attribute* a = n.attribute("alpha");
            // 0.01 is the ONNX default slope for LeakyRelu when the node gives none. The other two
            // activations carry 0.
            alpha.f = n.opType == "LeakyRelu" ? (a && a->kind == Attribute::Kind::Float ? a->f : 0.01f) : 0.0f;
            conv->attributes.push_back(act);
            conv->attributes.push_back(alpha);
            conv->outputs = {n.outputs[0]};
            removed[k] = true;
            index();
            count = uses();
        }
    }
    // Compacts the list in its original order. build relies on that order, as it rejects a node
    // that reads a value before it is defined.
    std::vector<NodeDef> kept;
    for (std::size_t k = 0; k < g.nodes.size(); ++k)
        if (!removed[k]) kept.push_back(std::move(g.nodes[k]));
    g.nodes = std::move(kept);
}

}  // namespace

// Values are known by integer ids after loading. An id indexes both constants, which lasts as long
// as the model, and the values array that each run creates for itself; build fills the members
// here and the runs only read them.
struct Model::Impl {
    int64_t irVersion = 0;
    int64_t opset = 0;
    std::string producer;
    std::map<std::string, std::string> metadata;
    std::vector<ValueInfo> inputs, outputs;
    int threads = hardwareThreads();

    struct Step {
        std::string op;
        std::unique_ptr<Kernel> kernel;
        std::vector<int> in;   // value ids, -1 for an omitted input
        std::vector<int> out;  // value ids, -1 for an unused output
        // Ids of the values that no later step reads; runSteps frees them once this step's results
        // are stored. Constants and graph outputs are not listed.
        std::vector<int> release;
    };
    std::size_t valueCount = 0;
    std::deque<std::optional<Tensor>> constants;  // by value id; a deque, so references stay valid as it grows
    // Parallel to inputs and outputs: inputIds[k] is where the tensor fed for inputs[k] goes, and
    // outputIds gives the order of the returned tensors.
    std::vector<int> inputIds, outputIds;
    std::vector<Step> steps;
    BatchSplit batchSplit;

    Result<void> build(ModelDef def);
    // The steps on the given inputs (by input order) with `threads` for the kernels; the caller
    // sets its OpenMP team size.
    Result<std::vector<Tensor>> runSteps(std::vector<Tensor> fed, int threads) const;
    // The same, one single-threaded run per item of the batch on the work pool, the outputs
    // stacked along their batch axes.
    Result<std::vector<Tensor>> runItems(const std::vector<Tensor>& fed, int64_t items) const;
};

// The order of the passes matters. Fusion works on names and adds initializers, so it comes before
// ids are handed out; kernels are then created in node order with constants folded along the way;
// layout preferences and release lists come last because they need the complete step list.
Result<void> Model::Impl::build(ModelDef def)
{
    irVersion = def.irVersion;
    producer = def.producerName;
    metadata = def.metadata;
    GraphDef& g = def.graph;
    auto opsetIt = def.opsets.find("");
    if (opsetIt == def.opsets.end() && !g.nodes.empty()) return malformed("no opset for the default domain");
    opset = opsetIt == def.opsets.end() ? 0 : opsetIt->second;
    for (const auto& [name, type] : g.unsupportedTypes) {
        // An unsupported type is tolerated for a name that also has an initializer, because that
        // tensor is used and the declared type is not needed.
        const bool isInitializer = findInitializer(g, name) != nullptr;
        if (!isInitializer) return unsupported("\"" + name + "\" is of type " + type);
    }
    fuseConvolutions(g);

    std::unordered_map<std::string, int> ids;
    // Every value gets its id here, and constants grows by one empty slot each time, so an id is
    // always a valid index into it. A name can be defined only once, which makes a node output
    // that reuses an existing name an error.
    auto define = [&](const std::string& name) -> Result<int> {
        if (ids.count(name)) return malformed("value \"" + name + "\" is defined twice");
        const int id = static_cast<int>(valueCount++);
        ids[name] = id;
        constants.emplace_back();
        return id;
    };
    for (auto& [name, tensor] : g.initializers) {
        if (ids.count(name)) continue;  // a later duplicate initializer is ignored, like the first wins
        auto id = define(name);
        if (!id) return id.error();
        constants[static_cast<std::size_t>(*id)] = std::move(tensor);
    }
    for (const ValueInfo& in : g.inputs) {
        if (ids.count(in.name)) continue;  // an initializer listed as input keeps its value
        auto id = define(in.name);
        if (!id) return id.error();
        inputIds.push_back(*id);
        inputs.push_back(in);
    }

    // All unknown operators are gathered before any kernel is created, so one message can name
    // them all, sorted and without repeats. Kernel creation below dereferences the factory lookup
    // without a test and depends on this check.
    std::set<std::string> unknown;
    for (const NodeDef& node : g.nodes)
        if ((!node.domain.empty() && node.domain != "ai.onnx") || !findKernelFactory(node.opType))
            unknown.insert(node.domain.empty() || node.domain == "ai.onnx" ? node.opType : node.domain + "." + node.opType);
    if (!unknown.empty()) {
        QStringList names;
        for (const std::string& n : unknown) names << QString::fromStdString(n);
        return error(kUnsupportedOperator,
                     QStringLiteral("ONNX モデルが未対応の演算子を使っています: %1").arg(names.join(QStringLiteral(", "))));
    }

    // The analysis sees the inputs that the caller must feed and, further down, only the nodes
    // that become steps. Folded nodes are not passed to it; their results reach it as constants.
    BatchSplitAnalysis split;
    for (const ValueInfo& in : inputs) split.feed(in);

    RunContext foldContext{threads, {}};
    // What a file may make the loader compute: a few tiny nodes must not be able to fill memory.
    constexpr std::size_t kFoldedBytesLimit = std::size_t{1} << 28;
    std::size_t foldedBytes = 0;
    for (const NodeDef& node : g.nodes) {
        NodeInfo info{node, opset, {}};
        std::vector<int> in;
        // Omitted inputs do not clear this flag, and a node without inputs leaves it true, so such
        // a node is computed at load time as well.
        bool allConstant = true;
        for (const std::string& name : node.inputs) {
            if (name.empty()) {
                in.push_back(-1);
                info.constants.push_back(nullptr);
                continue;
            }
            auto it = ids.find(name);
            if (it == ids.end())
                return malformed("node " + node.opType + " \"" + node.name + "\" uses \"" + name + "\" before it is defined");
            in.push_back(it->second);
            const auto& c = constants[static_cast<std::size_t>(it->second)];
            // A null entry tells the kernel factory that the input is either omitted or known only
            // at run time.
            info.constants.push_back(c ? &*c : nullptr);
            allConstant = allConstant && c.has_value();
        }
        if (node.outputs.empty()) return malformed("node " + node.opType + " has no outputs");
        auto kernel = (*findKernelFactory(node.opType))(info);
        if (!kernel) return kernel.error();
        std::vector<int> out;
        for (const std::string& name : node.outputs) {
            if (name.empty()) {
                out.push_back(-1);
                continue;
            }
            // Outputs are defined after the inputs have been looked up, so a node that reads its
            // own output is rejected as a use before definition.
            auto id = define(name);
            if (!id) return id.error();
            out.push_back(*id);
        }
        // Results go into constants, so the nodes that follow see them as known and may fold in
        // turn: a whole chain fed by initializers collapses in this single pass and leaves no
        // steps.
        if (allConstant) {
            // Everything this node needs is known now: compute it once at load time.
            std::vector<const Tensor*> args(info.constants.begin(), info.constants.end());
            std::vector<Tensor> results(out.size());
            auto ok = (*kernel)->run(foldContext, args, results);
            if (!ok) return ok.error();
            for (std::size_t k = 0; k < out.size(); ++k) {
                // Unnamed outputs count towards the limit too, as they were computed even though
                // they are not kept.
                foldedBytes += results[k].byteSize();
                if (out[k] >= 0) constants[static_cast<std::size_t>(out[k])] = std::move(results[k]);
            }
            if (foldedBytes > kFoldedBytesLimit) return unsupported("constant values computed at load time exceed 256 MiB");
            continue;
        }
        split.node(node, opset, info.constants);
        steps.push_back(Step{node.opType, std::move(*kernel), std::move(in), std::move(out), {}});
    }

    for (const ValueInfo& o : g.outputs) {
        auto it = ids.find(o.name);
        if (it == ids.end()) return malformed("graph output \"" + o.name + "\" is never computed");
        // The id may belong to a constant or directly to a graph input, not just to a step's
        // result; runSteps looks outputs up in both places.
        outputIds.push_back(it->second);
        outputs.push_back(o);
    }
    if (outputIds.empty()) return malformed("the graph has no outputs");
    std::vector<std::string> outputNames;
    for (const ValueInfo& o : outputs) outputNames.push_back(o.name);
    batchSplit = split.finish(outputNames);

    // Constants no step reads any more (folded away, or replaced by fused weights) are dropped;
    // the kernels keep what they prepared from theirs.
    std::vector<bool> used(valueCount, false);
    // Graph outputs count as used, so an output that was folded to a constant survives and can be
    // returned by every run. The resets below destroy tensors that info.constants pointed to, so a
    // kernel must not keep those pointers after it is built.
    for (const Step& st : steps)
        for (int id : st.in)
            if (id >= 0) used[static_cast<std::size_t>(id)] = true;
    for (int id : outputIds) used[static_cast<std::size_t>(id)] = true;
    for (std::size_t id = 0; id < valueCount; ++id)
        if (!used[id]) constants[id].reset();

    // A kernel writes its result channels-last when every reader takes that layout.
    std::vector<std::vector<std::size_t>> readers(valueCount);
    for (std::size_t st = 0; st < steps.size(); ++st)
        for (int id : steps[st].in)
            if (id >= 0) readers[static_cast<std::size_t>(id)].push_back(st);
    std::vector<bool> isOutput(valueCount, false);
    for (int id : outputIds) isOutput[static_cast<std::size_t>(id)] = true;
    // Only the first output of a step is considered. A value with no reader, or one that is also a
    // graph output, gets no preference, and a single reader that does not accept the layout is
    // enough to turn it off. runSteps still converts a channels-last value when it reaches a step
    // that cannot take it.
    for (Step& st : steps) {
        if (st.out.empty() || st.out[0] < 0) continue;
        const auto id = static_cast<std::size_t>(st.out[0]);
        bool all = !readers[id].empty() && !isOutput[id];
        bool allWide = all;
        for (std::size_t r : readers[id]) {
            all = all && steps[r].kernel->acceptsChannelsLast();
            allWide = allWide && steps[r].kernel->acceptsWideStorage();
        }
        st.kernel->preferChannelsLastOutput(all);
        st.kernel->preferWideOutput(allWide);
    }

    // Each intermediate value is dropped right after the last step that reads it.
    std::vector<int> lastUse(valueCount, -1);
    // Steps are visited in order, so the last write is the highest index: a value read by steps 2
    // and 5 ends with 5 and goes on the release list of step 5.
    for (std::size_t s = 0; s < steps.size(); ++s)
        for (int id : steps[s].in)
            if (id >= 0) lastUse[static_cast<std::size_t>(id)] = static_cast<int>(s);
    std::vector<bool> keep(valueCount, false);
    for (int id : outputIds) keep[static_cast<std::size_t>(id)] = true;
    // Constants are skipped because later runs need them. Fed inputs are released like any
    // intermediate, while a value that no step reads keeps -1 and lasts until the run returns.
    for (std::size_t id = 0; id < valueCount; ++id)
        if (lastUse[id] >= 0 && !keep[id] && !constants[id]) steps[static_cast<std::size_t>(lastUse[id])].release.push_back(static_cast<int>(id));
    return {};
}

Model::Model(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defaulted here, after the definition of Impl, because destroying the owned Impl needs the
// complete type.
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

Result<Model> Model::load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return error(kFileUnreadable, QStringLiteral("ONNX モデルファイル「%1」を開けません。").arg(path));
    const QByteArray bytes = file.readAll();
    // readAll reports a failure only through the file's error state and may return the part it had
    // read, so the state is checked before the bytes are parsed.
    if (file.error() != QFileDevice::NoError)
        return error(kFileUnreadable, QStringLiteral("ONNX モデルファイル「%1」を読み込めません。").arg(path));
    return loadFromBytes(bytes);
}

Result<Model> Model::loadFromBytes(const QByteArray& bytes)
{
    return loadFromBytes(std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.constData()),
                                                    static_cast<std::size_t>(bytes.size())));
}

Result<Model> Model::loadFromBytes(std::span<const std::byte> bytes)
{
    // Standard exceptions from parsing, kernel creation or folding become an error result here.
    // bad_alloc derives from std::exception, so its handler has to come first.
    try {
        auto def = parseModel(bytes);
        if (!def) return def.error();
        auto impl = std::make_unique<Impl>();
        auto ok = impl->build(std::move(*def));
        if (!ok) return ok.error();
        return Model(std::move(impl));
    } catch (const std::bad_alloc&) {
        return error(kMalformedModel, QStringLiteral("ONNX モデルを読み込むためのメモリが足りません。"));
    } catch (const std::exception& e) {
        return error(kMalformedModel, QStringLiteral("ONNX モデルを読み込めません（%1）。").arg(QString::fromLocal8Bit(e.what())));
    }
}

const std::vector<ValueInfo>& Model::inputs() const { return m_impl->inputs; }
const std::vector<ValueInfo>& Model::outputs() const { return m_impl->outputs; }

std::vector<std::string> Model::inputNames() const
{
    // Lists just the inputs that the caller must supply, in declaration order; an input that has
    // an initializer is not among them.
    std::vector<std::string> v;
    for (const ValueInfo& i : m_impl->inputs) v.push_back(i.name);
    return v;
}

std::vector<std::string> Model::outputNames() const
{
    std::vector<std::string> v;
    for (const ValueInfo& o : m_impl->outputs) v.push_back(o.name);
    return v;
}

int64_t Model::irVersion() const { return m_impl->irVersion; }
int64_t Model::opsetVersion() const { return m_impl->opset; }
const std::string& Model::producerName() const { return m_impl->producer; }
const std::map<std::string, std::string>& Model::metadata() const { return m_impl->metadata; }

const BatchSplit& Model::batchSplit() const { return m_impl->batchSplit; }

// Zero or a negative count selects the hardware's thread count. Folding has already happened at
// load time with the default.
void Model::setThreadCount(int threads) { m_impl->threads = threads > 0 ? threads : hardwareThreads(); }
int Model::threadCount() const { return m_impl->threads; }

namespace {

// How long oneDNN's OpenMP threads keep spinning after a convolution before they sleep. The
// library's default (200 ms) keeps them on the processors between convolutions, where they take
// turns from our own kernels' threads and, on a busy machine, from each other; a millisecond
// still covers the gap from one convolution to the next.
constexpr int kOmpSpinMilliseconds = 1;

void useShortSpinWait()
{
    // A setting the user made for the OpenMP runtime wins.
    static const bool chosenByUser = std::getenv("KMP_BLOCKTIME") != nullptr || std::getenv("OMP_WAIT_POLICY") != nullptr;
    // Compared first, so the runtime is only touched when its current value differs from the
    // wanted one.
    if (!chosenByUser && kmp_get_blocktime() != kOmpSpinMilliseconds) kmp_set_blocktime(kOmpSpinMilliseconds);
}

}  // namespace

Result<std::vector<Tensor>> Model::run(const std::vector<std::pair<std::string, Tensor>>& given) const
{
    const Impl& m = *m_impl;
    // Unknown names are refused before anything else is checked, so a misspelt input is reported
    // by the name the caller used instead of as a missing one.
    for (const auto& [name, tensor] : given) {
        bool known = false;
        for (const ValueInfo& i : m.inputs) known = known || i.name == name;
        if (!known) return error(kBadInput, QStringLiteral("ONNX モデルに入力「%1」はありません。").arg(QString::fromStdString(name)));
    }
    std::vector<Tensor> fed;
    for (std::size_t k = 0; k < m.inputs.size(); ++k) {
        const ValueInfo& info = m.inputs[k];
        const Tensor* t = nullptr;
        for (const auto& [name, tensor] : given)
            if (name == info.name) t = &tensor;
        const QString qname = QString::fromStdString(info.name);
        if (t == nullptr) return error(kBadInput, QStringLiteral("ONNX モデルの入力「%1」が与えられていません。").arg(qname));
        if (info.type != ElementType::Undefined && t->type() != info.type)
            return error(kBadInput, QStringLiteral("ONNX モデルの入力「%1」の型が違います（%2 ではなく %3）。")
                                        .arg(qname, QString::fromLatin1(elementTypeName(info.type)),
                                             QString::fromLatin1(elementTypeName(t->type()))));
        // A negative declared dimension accepts any size, but the rank must match. A declared [-1,
        // 3, 224] takes [8, 3, 224] and refuses both [8, 3, 256] and [3, 224].
        if (info.hasShape) {
            bool fits = info.shape.size() == t->shape().size();
            for (std::size_t j = 0; fits && j < info.shape.size(); ++j) fits = info.shape[j] < 0 || info.shape[j] == t->shape()[j];
            if (!fits) return error(kBadInput, QStringLiteral("ONNX モデルの入力「%1」の形が違います。").arg(qname));
        }
        fed.push_back(*t);
    }

    useShortSpinWait();
    // A batch of at least one item per thread runs item by item when the graph keeps items apart.
    int64_t items = -1;
    for (const Tensor& t : fed) {
        const int64_t n = t.rank() > 0 ? t.dim(0) : -1;
        items = items == -1 || items == n ? n : -2;
    }
    // If no output has a batch axis, a split would compute every item and then return only the
    // first one's results, so it is not worth doing.
    const bool anyBatchedOutput = std::any_of(m.batchSplit.outputAxes.begin(), m.batchSplit.outputAxes.end(),
                                              [](int axis) { return axis != BatchSplit::kBatchFree; });
    // With 8 threads a batch of 8 is split, while a batch of 7 runs whole and lets the kernels use
    // the threads. The -2 of disagreeing inputs fails these comparisons too.
    if (m.batchSplit.separable && anyBatchedOutput && m.threads >= 2 && items >= 2 && items >= m.threads) return m.runItems(fed, items);
    // oneDNN and our kernels size their thread teams from this (it is per calling thread).
    omp_set_num_threads(m.threads);
    return m.runSteps(std::move(fed), m.threads);
}

Result<std::vector<Tensor>> Model::Impl::runSteps(std::vector<Tensor> fed, int threadCount) const
{
    // Belongs to this call alone, one slot per value id. Slots of constants stay empty, since
    // value() looks in constants first; it returns null for an omitted input or a value that is
    // not there.
    std::vector<std::optional<Tensor>> values(valueCount);
    for (std::size_t k = 0; k < fed.size(); ++k) values[static_cast<std::size_t>(inputIds[k])] = std::move(fed[k]);
    RunContext ctx{threadCount, {}};
    auto value = [&](int id) -> const Tensor* {
        if (id < 0) return nullptr;
        const auto& c = constants[static_cast<std::size_t>(id)];
        if (c) return &*c;
        const auto& v = values[static_cast<std::size_t>(id)];
        return v ? &*v : nullptr;
    };
    try {
        std::vector<const Tensor*> args;
        std::vector<Tensor> results;
        std::vector<Tensor*> consumable;
        for (const Impl::Step& step : steps) {
            args.clear();
            consumable.assign(step.in.size(), nullptr);
            for (std::size_t k = 0; k < step.in.size(); ++k) {
                const int id = step.in[k];
                // An input is offered to the kernel as consumable only if this step reads it once,
                // releases it afterwards and its tensor owns its storage. A Mul of x with itself
                // offers nothing, because the other operand would still be needed. Constants are
                // not offered either: they are on no release list.
                if (id < 0 || std::count(step.in.begin(), step.in.end(), id) != 1) continue;
                if (std::find(step.release.begin(), step.release.end(), id) == step.release.end()) continue;
                auto& v = values[static_cast<std::size_t>(id)];
                if (v && TensorLayout::ownsStorage(*v)) consumable[k] = &*v;
            }
            ctx.consumable = consumable;
            const bool layoutAware = step.kernel->acceptsChannelsLast();
            const bool wideAware = step.kernel->acceptsWideStorage();
            for (int id : step.in) {
                if (id >= 0) {
                    auto& v = values[static_cast<std::size_t>(id)];
                    // Converts when the step cannot take channels-last at all, or takes it but not
                    // in wide storage. The result replaces the stored value, so later readers get
                    // the plain form without converting again. Assigning to a filled optional
                    // keeps the address of its tensor, so the consumable pointers set above still
                    // point to it.
                    if (v && TensorLayout::channelsLast(*v) && (!layoutAware || (!wideAware && TensorLayout::wide(*v))))
                        v = TensorLayout::plain(*v);
                }
                args.push_back(value(id));
            }
            results.assign(step.out.size(), Tensor());
            auto ok = step.kernel->run(ctx, args, results);
            if (!ok) return ok.error();
            // Results are stored before the release below, and the args pointers are not used
            // after this point; the next step rebuilds them.
            for (std::size_t k = 0; k < step.out.size(); ++k)
                if (step.out[k] >= 0) values[static_cast<std::size_t>(step.out[k])] = std::move(results[k]);
            for (int id : step.release) values[static_cast<std::size_t>(id)].reset();
        }
    } catch (const std::bad_alloc&) {
        return error(kRuntimeFailure, QStringLiteral("ONNX モデルを実行するためのメモリが足りません。"));
    } catch (const std::exception& e) {
        return error(kRuntimeFailure, QStringLiteral("ONNX モデルを実行できません（%1）。").arg(QString::fromLocal8Bit(e.what())));
    }
    std::vector<Tensor> out;
    for (int id : outputIds) {
        const Tensor* t = value(id);
        if (t == nullptr) return error(kRuntimeFailure, QStringLiteral("ONNX モデルの出力が計算されませんでした。"));
        // Callers get the plain layout whatever the kernels used internally. An output may be a
        // constant of the model, so it is read here and not moved out.
        out.push_back(TensorLayout::plain(*t));
    }
    return out;
}

namespace {

// Item `item` of a tensor whose batch is axis 0 (the items are stored one after another).
Tensor itemOf(const Tensor& t, int64_t item)
{
    std::vector<int64_t> shape = t.shape();
    // The caller guarantees at least two items, so the division below is by a nonzero count. A
    // float tensor of shape [4, 3] has 48 bytes, 12 per item, and item 2 starts at byte 24.
    const int64_t items = shape[0];
    shape[0] = 1;
    Tensor one(t.type(), shape);
    const std::size_t bytes = t.byteSize() / static_cast<std::size_t>(items);
    // A tensor with another dimension of 0 has no bytes, and the copy is skipped because memcpy
    // requires valid pointers even for size 0.
    if (bytes) std::memcpy(one.mutableRawData(), t.rawData() + bytes * static_cast<std::size_t>(item), bytes);
    return one;
}

// The items' results side by side along `axis`, where each has size 1.
Result<Tensor> stack(const std::vector<const Tensor*>& parts, int axis)
{
    const Tensor& first = *parts.front();
    // The axis comes from the analysis at load time; this confirms it against the shape that was
    // really computed. The loop below does the same across items, whose shapes can differ if they
    // depend on the data.
    if (axis >= first.rank() || first.dim(axis) != 1)
        return error(kRuntimeFailure, QStringLiteral("ONNX モデルの出力をまとめられません（項目ごとの形が想定と違います）。"));
    for (const Tensor* p : parts)
        if (p->shape() != first.shape() || p->type() != first.type())
            return error(kRuntimeFailure, QStringLiteral("ONNX モデルの出力をまとめられません（項目ごとに形が違います）。"));
    std::vector<int64_t> shape = first.shape();
    shape[static_cast<std::size_t>(axis)] = static_cast<int64_t>(parts.size());
    auto y = makeTensor(first.type(), shape, false);
    if (!y) return y.error();
    // Copies in runs of contiguous bytes. Eight float parts of shape [2, 1, 3] stacked on axis 1
    // give [2, 8, 3]: outer is 2 and block is 12 bytes, so the second half of part 5 goes to (1 *
    // 8 + 5) * 12 = byte 156. When outer is 0 there is nothing to copy and the division is
    // avoided.
    int64_t outer = 1;
    for (int j = 0; j < axis; ++j) outer *= first.dim(j);
    const std::size_t block = outer == 0 ? 0 : first.byteSize() / static_cast<std::size_t>(outer);
    std::byte* dst = y->mutableRawData();
    for (int64_t o = 0; o < outer; ++o)
        for (std::size_t i = 0; i < parts.size(); ++i)
            std::memcpy(dst + (static_cast<std::size_t>(o) * parts.size() + i) * block, parts[i]->rawData() + static_cast<std::size_t>(o) * block, block);
    return std::move(*y);
}

}  // namespace

Result<std::vector<Tensor>> Model::Impl::runItems(const std::vector<Tensor>& fed, int64_t items) const
{
    // One slot per item, and each task writes only its own, so the tasks need no lock. The
    // optional marks a slot as empty until its run has finished.
    std::vector<std::optional<Result<std::vector<Tensor>>>> results(static_cast<std::size_t>(items));
    try {
        WorkPool::run(threads, items, [&](int64_t item) {
            std::vector<Tensor> one;
            for (const Tensor& t : fed) one.push_back(itemOf(t, item));
            // One item is too small to share out: the threads go to the other items.
            ThreadScope alone(1);
            results[static_cast<std::size_t>(item)] = runSteps(std::move(one), 1);
        });
        std::vector<Tensor> out;
        // Checked in batch order, so the error reported is that of the lowest failing item,
        // whichever one finished first.
        for (auto& r : results)
            if (!*r) return r->error();
        for (std::size_t k = 0; k < outputIds.size(); ++k) {
            const int axis = batchSplit.outputAxes[k];
            if (axis == BatchSplit::kBatchFree) {
                // This output does not depend on the batch, so the first item's copy stands for
                // all of them.
                out.push_back((*results.front())->at(k));
                continue;
            }
            std::vector<const Tensor*> parts;
            // Gathered by item index, which keeps the batch order however the threads were
            // scheduled. The pointers refer into results, which has to outlive the call to stack.
            for (auto& r : results) parts.push_back(&(**r)[k]);
            auto stacked = stack(parts, axis);
            if (!stacked) return stacked.error();
            out.push_back(std::move(*stacked));
        }
        return out;
    } catch (const std::bad_alloc&) {
        return error(kRuntimeFailure, QStringLiteral("ONNX モデルを実行するためのメモリが足りません。"));
    } catch (const std::exception& e) {
        return error(kRuntimeFailure, QStringLiteral("ONNX モデルを実行できません（%1）。").arg(QString::fromLocal8Bit(e.what())));
    }
}

}  // namespace uvo::onnx

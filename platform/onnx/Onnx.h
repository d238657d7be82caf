#pragma once
// A small CPU runtime for ONNX models: f32 inference of the two diarization networks
// (a segmentation network and a speaker-embedding network), multi-threaded.
//
//   auto model = uvo::onnx::Model::load(path);             // parses, checks and prepares the graph
//   if (!model) return model.error();                       // unreadable / hostile / unsupported op
//   model->setThreadCount(8);
//   uvo::onnx::Tensor x = uvo::onnx::Tensor::fromFloats({1, 1, 160000}, samples);
//   auto out = model->run({{"x", x}});                      // outputs in outputNames() order
//   if (!out) return out.error();
//   std::span<const float> y = (*out)[0].floats();          // shape (*out)[0].shape()
//
// Thread safety: a loaded Model is immutable; `run` is const and may be called from several
// threads at once on the same Model (every call has its own working memory). A call works on the
// OpenMP team of its calling thread, with up to threadCount() threads (the same threads oneDNN
// uses for its convolutions and products), so concurrent callers should divide the cores between
// them. `setThreadCount` must not race with `run`. A batch of at least threadCount() items of a
// graph that keeps its items apart (see batchSplit()) instead runs one item per thread of our
// work pool, each item through the whole graph on one thread: its activations then stay in that
// processor's caches.
// Speed: convolutions are prepared per input shape; the first run with a shape not seen before
// pays for generating their code (about 2 ms per convolution), later runs with that shape do not.
// Inside chains of convolutions the time axis is stored rounded up to a grid (zeros beyond the
// real frames, never seen by what follows the chain), so inputs of nearby lengths share them.
// A Tensor is a value with shared storage: copies are cheap and share the elements until one of
// them is written through a mutable accessor (copy on write). Do not write one Tensor object
// from two threads.
//
// Model files are untrusted: every length, count and dimension is checked while reading, and a
// truncated or hostile file gives an Error (domain "onnx"), never a crash. Models whose tensors
// live in external data files, and operators this runtime does not have, are refused at load
// time with an error naming what is missing.

#include "base/Error.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace uvo::onnx {

// Element types with the numbering of the ONNX file format.
enum class ElementType : int32_t {
    Undefined = 0,
    Float = 1,
    Uint8 = 2,
    Int8 = 3,
    Int32 = 6,
    Int64 = 7,
    Bool = 9,
    Double = 11,
};

// Size in bytes of one element; 0 for Undefined.
std::size_t elementSize(ElementType type);
// "float", "int64", ... for messages.
const char* elementTypeName(ElementType type);

enum ErrorCode : int {
    kFileUnreadable = 1,     // the file could not be opened or read
    kMalformedModel = 2,     // the bytes are not a well-formed ONNX model
    kUnsupportedOperator = 3,
    kUnsupportedFeature = 4,  // e.g. external tensor data, an attribute value this runtime lacks
    kBadInput = 5,           // missing input, wrong element type or shape
    kRuntimeFailure = 6,     // an operator found inconsistent shapes while running
};

inline constexpr const char* kErrorDomain = "onnx";

class Tensor {
public:
    Tensor();                                             // float, shape {0}
    Tensor(ElementType type, std::vector<int64_t> shape);  // zero-filled

    static Tensor fromFloats(std::vector<int64_t> shape, std::span<const float> values);
    static Tensor fromInt64s(std::vector<int64_t> shape, std::span<const int64_t> values);
    static Tensor scalarFloat(float v);
    static Tensor scalarInt64(int64_t v);

    ElementType type() const { return m_type; }
    const std::vector<int64_t>& shape() const { return m_shape; }
    int rank() const { return static_cast<int>(m_shape.size()); }
    int64_t dim(int i) const { return m_shape[static_cast<std::size_t>(i)]; }
    int64_t elementCount() const { return m_count; }
    std::size_t byteSize() const { return static_cast<std::size_t>(m_count) * elementSize(m_type); }

    // Typed access; the element type must match T (float, double, int64_t, int32_t, int8_t, uint8_t,
    // bool). The const accessors never copy; the mutable ones detach shared storage first.
    template <class T> const T* data() const;
    template <class T> T* mutableData();
    std::span<const float> floats() const { return {data<float>(), static_cast<std::size_t>(m_count)}; }
    std::span<float> mutableFloats() { return {mutableData<float>(), static_cast<std::size_t>(m_count)}; }
    std::span<const int64_t> int64s() const { return {data<int64_t>(), static_cast<std::size_t>(m_count)}; }

    const std::byte* rawData() const { return m_storage.get(); }
    std::byte* mutableRawData();

    // The same elements under another shape with the same element count (shares storage).
    Tensor reshaped(std::vector<int64_t> shape) const;

private:
    friend struct TensorLayout;
    ElementType m_type = ElementType::Float;
    std::vector<int64_t> m_shape;
    int64_t m_count = 0;
    std::shared_ptr<std::byte[]> m_storage;
    // Inside a run, convolution chains keep their values with the channels innermost; such a
    // tensor never leaves the runtime.
    bool m_channelsLast = false;
    // Channels-last tensors inside convolution chains may store their last dimension wider than
    // the shape says (0: as wide as the shape), the extra columns zero.
    int64_t m_storedWidth = 0;
    std::size_t storedBytes() const;
};

// A graph input or output as the file declares it. Unknown or symbolic dimensions are -1; their
// symbolic names (e.g. "batch") are in dimNames, empty for fixed dimensions.
struct ValueInfo {
    std::string name;
    ElementType type = ElementType::Undefined;
    std::vector<int64_t> shape;  // empty when the file gives no shape
    std::vector<std::string> dimNames;
    bool hasShape = false;
};

// Whether the graph keeps the items of its batch (axis 0 of every fed input) apart, found once at
// load time (see BatchSplit.h). When it does, `run` may compute a large batch one item per thread.
struct BatchSplit {
    static constexpr int kBatchFree = -1;
    bool separable = false;
    // Per graph output: the axis that carries the batch, or kBatchFree when the output is the same
    // for every item. Empty when not separable.
    std::vector<int> outputAxes;
    std::string reason;  // why not, when not separable
};

class Model {
public:
    static Result<Model> load(const QString& path);
    static Result<Model> loadFromBytes(std::span<const std::byte> bytes);
    static Result<Model> loadFromBytes(const QByteArray& bytes);

    Model(Model&&) noexcept;
    Model& operator=(Model&&) noexcept;
    ~Model();

    // Graph inputs that are fed at run time (initializers listed as inputs are left out).
    const std::vector<ValueInfo>& inputs() const;
    const std::vector<ValueInfo>& outputs() const;
    std::vector<std::string> inputNames() const;
    std::vector<std::string> outputNames() const;

    int64_t irVersion() const;
    int64_t opsetVersion() const;  // of the default ("ai.onnx") domain
    const std::string& producerName() const;
    const std::map<std::string, std::string>& metadata() const;

    const BatchSplit& batchSplit() const;

    // Worker threads per run; 0 or less means all hardware threads. Default: all hardware threads.
    void setThreadCount(int threads);
    int threadCount() const;

    // Runs the graph. Every declared input must be given (by name, any order) with the declared
    // element type and a shape that agrees with the declared fixed dimensions. Returns the graph
    // outputs in outputNames() order. A batch of at least threadCount() items (threadCount() >= 2)
    // of a separable graph runs one item per thread, each through the whole graph on its own.
    Result<std::vector<Tensor>> run(const std::vector<std::pair<std::string, Tensor>>& inputs) const;

    struct Impl;

private:
    explicit Model(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace uvo::onnx

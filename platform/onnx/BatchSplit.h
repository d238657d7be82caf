#pragma once
// Whether a graph keeps the items of its batch apart: running it on each item alone and stacking
// the results gives exactly what the batched run gives. Then a batch can run as one
// single-threaded run per item on its own thread, which keeps each item's activations in the
// caches instead of sweeping all items' activations through memory once per layer.
//
//   BatchSplitAnalysis split;
//   split.feed(input);                                   // every fed input: its batch is axis 0
//   for (const NodeDef& node : nodesInOrder)             // the nodes that run (not folded ones),
//       split.node(node, opset, knownInputs);            //   with per input its load-time value or nullptr
//   BatchSplit result = split.finish(outputNames);       // result.separable, result.outputAxes
//
// The answer is "separable" only when every step is understood: each value is followed as either
// batch-free (the same for every item), carrying the batch on one axis, or a small integer vector
// made from shapes (per element: a known number, batch-free, the batch size, or unknown). An
// operator not listed, an axis that is reduced, concatenated, sliced or merged across the batch,
// or the batch size used as data, makes the whole graph "not separable" with the reason; the
// run then goes as a whole batch. Values a node folds at load time come in as known inputs.
// Not thread safe; used once while a model loads.

#include "platform/onnx/ModelFile.h"

#include <span>
#include <unordered_map>

namespace uvo::onnx {

class BatchSplitAnalysis {
public:
    // A graph input fed at run time, with its batch on axis 0. Inputs whose axis 0 the file names
    // differently, or fixes to a size, when there are several, may not be batches of one kind.
    void feed(const ValueInfo& input);
    // The next node that runs, in graph order. `known`: per input, its value when known at load
    // time (initializers and folded values), else nullptr.
    void node(const NodeDef& node, int64_t opset, std::span<const Tensor* const> known);
    // The verdict for the graph outputs, in order. Outputs the steps never touch are constants.
    BatchSplit finish(const std::vector<std::string>& outputs) const;

    // Per element of a small integer vector made from shapes.
    struct Element {
        enum class Kind { Known, Free, BatchSize, Unknown };
        Kind kind = Kind::Unknown;
        int64_t value = 0;  // when Known
    };
    struct Value {
        enum class Kind { Free, Batched, Sized };  // Sized: an integer vector mentioning the batch size
        Kind kind = Kind::Free;
        int axis = -1;  // Batched: the axis carrying the batch
        int rank = -1;  // -1 unknown
        std::optional<std::vector<int64_t>> dims;     // the full shape, when known (batch-free only)
        std::optional<std::vector<Element>> elements;  // integer scalars and vectors made from shapes
        bool scalar = false;                          // elements of a rank-0 value
    };

private:
    // Records the first reason the graph cannot be split; later nodes are then ignored.
    void fail(const NodeDef& node, const std::string& why);
    std::optional<Value> valueOf(const NodeDef& node, std::size_t input, std::span<const Tensor* const> known);
    // The outputs of one node from its inputs; nullopt (after fail) when the node mixes items.
    std::optional<std::vector<Value>> apply(const NodeDef& node, int64_t opset, const std::vector<std::optional<Value>>& in);

    std::unordered_map<std::string, Value> m_values;
    int m_fed = 0;
    bool m_fixedBatch = false;
    std::string m_batchName;
    std::string m_failure;
};

}  // namespace uvo::onnx

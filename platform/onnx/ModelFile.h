#pragma once
// The ONNX file's messages as this runtime keeps them, and their decoding from protobuf bytes.
// Only what the runtime uses is kept; unknown fields are skipped after their lengths are checked.

#include "platform/onnx/Onnx.h"

#include <optional>

namespace uvo::onnx {

// The element type of an ONNX data-type code (TensorProto.DataType, also Cast's "to"); Undefined for
// a code this runtime does not hold.
ElementType elementTypeFromCode(int64_t code);

struct Attribute {
    enum class Kind { Undefined = 0, Float = 1, Int = 2, String = 3, Tensor = 4, Graph = 5, Floats = 6,
                      Ints = 7, Strings = 8, Tensors = 9, Graphs = 10, SparseTensor = 11, SparseTensors = 12,
                      TypeProto = 13, TypeProtos = 14 };
    std::string name;
    Kind kind = Kind::Undefined;
    float f = 0.0f;
    int64_t i = 0;
    std::string s;
    std::optional<uvo::onnx::Tensor> t;
    std::vector<float> floats;
    std::vector<int64_t> ints;
    std::vector<std::string> strings;
};

struct NodeDef {
    std::string name;
    std::string opType;
    std::string domain;
    std::vector<std::string> inputs;   // "" marks an omitted optional input
    std::vector<std::string> outputs;  // "" marks an unused optional output
    std::vector<Attribute> attributes;

    const Attribute* attribute(std::string_view attributeName) const;
};

struct GraphDef {
    std::string name;
    std::vector<NodeDef> nodes;
    std::vector<std::pair<std::string, Tensor>> initializers;
    std::vector<ValueInfo> inputs;  // as listed, initializers included
    std::vector<ValueInfo> outputs;
    // Graph inputs/outputs declared with an element type this runtime lacks, with that type's name.
    std::map<std::string, std::string> unsupportedTypes;
};

struct ModelDef {
    int64_t irVersion = 0;
    std::map<std::string, int64_t> opsets;  // "" for the default domain
    std::string producerName;
    std::map<std::string, std::string> metadata;
    GraphDef graph;
};

Result<ModelDef> parseModel(std::span<const std::byte> bytes);
// A serialized TensorProto on its own (the form of the conformance cases' input and output files).
Result<Tensor> parseTensor(std::span<const std::byte> bytes);

// The largest tensor this runtime agrees to create, in elements; bigger shapes from a file or
// from a computed shape are refused instead of exhausting memory.
inline constexpr int64_t kMaxElements = int64_t{1} << 28;

// Element count of a shape, or an error when a dimension is negative or the count exceeds
// kMaxElements.
Result<int64_t> checkedElementCount(const std::vector<int64_t>& shape);

Error malformed(const std::string& detail);
Error unsupported(const std::string& detail);

}  // namespace uvo::onnx

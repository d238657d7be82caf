/*
 * Decodes serialized ONNX models and single tensors straight from the protobuf wire format into
 * ModelDef and Tensor values. Each reading function loops over the fields of one message and opens
 * a nested Reader for a submessage, so control runs from model to graph to nodes, initializers and
 * value descriptions. Tensor fields are first gathered into a RawTensor and only then checked and
 * converted, because protobuf does not fix the order in which fields arrive. A nested Reader
 * records its own failure, so whoever opens one has to look at that state before using what was
 * read.
 */
#include "platform/onnx/ModelFile.h"

#include "platform/onnx/ProtoReader.h"

#include <cstring>

namespace uvo::onnx {

using proto::Reader;
using proto::WireType;

// For input that breaks the format or contradicts itself, such as data that does not fit its
// shape. It has a different error code from unsupported(), so callers can tell the two apart
// without reading the text.
Error malformed(const std::string& detail)
{
    return Error::make(QString::fromLatin1(kErrorDomain), kMalformedModel,
                       QStringLiteral("ONNX モデルファイルが壊れています（%1）。").arg(QString::fromStdString(detail)));
}

// For input that may be valid ONNX but uses something this loader does not take, such as external
// data or an element type without a counterpart in ElementType.
Error unsupported(const std::string& detail)
{
    return Error::make(QString::fromLatin1(kErrorDomain), kUnsupportedFeature,
                       QStringLiteral("この ONNX モデルには対応していません（%1）。").arg(QString::fromStdString(detail)));
}

// Multiplies the dimensions, dividing the limit before each multiplication so the product cannot
// overflow. With the limit of 2^28 that the message names, {65536, 8192} is refused at the second
// step: 2^28 / 8192 is 32768, and 65536 is larger. An empty shape gives 1, the count of a scalar.
Result<int64_t> checkedElementCount(const std::vector<int64_t>& shape)
{
    int64_t n = 1;
    for (int64_t d : shape) {
        if (d < 0) return malformed("negative dimension " + std::to_string(d));
        // The zero test guards the division. A zero dimension is legal and turns the count into 0.
        if (d != 0 && n > kMaxElements / d) return unsupported("tensor larger than 2^28 elements");
        n *= d;
    }
    if (n > kMaxElements) return unsupported("tensor larger than 2^28 elements");
    return n;
}

// Scans in file order, so the first of several attributes with the same name wins; null means
// there is none. The pointer refers into the attributes vector and is invalid once that vector is
// changed or destroyed.
const Attribute* NodeDef::attribute(std::string_view attributeName) const
{
    for (const Attribute& a : attributes)
        if (a.name == attributeName) return &a;
    return nullptr;
}

namespace {

// Reads one element of a repeated numeric field, packed or not, into `out`.
template <class T, class ReadOne>
void readRepeated(Reader& r, WireType wire, std::vector<T>& out, ReadOne readOne)
{
    // A length-delimited field holds a packed run of elements, while other wire types carry a
    // single element per field. Both forms append to out, because protobuf allows a repeated field
    // to be spread over several occurrences.
    if (wire == WireType::LengthDelimited) {
        Reader packed = r.message();
        while (!packed.atEnd()) {
            out.push_back(readOne(packed));
            // Counts everything gathered in out so far, not just this run, so splitting the data
            // over several runs does not get past the limit.
            if (out.size() > static_cast<std::size_t>(kMaxElements)) packed.fail("too many elements");
        }
        // The nested reader is dropped here, so its failure must be copied to the outer one or it
        // would be lost.
        if (packed.failed()) r.fail(packed.failure());
    } else {
        out.push_back(readOne(r));
    }
}

// Protobuf stores a negative int64 as its two's complement bits in an unsigned varint, without
// zigzag: -1 arrives as 2^64 - 1 and the cast turns it back.
int64_t readInt64(Reader& r) { return static_cast<int64_t>(r.varint()); }
float readFloat(Reader& r) { return r.asFloat(); }
double readDouble(Reader& r) { return r.asDouble(); }
uint64_t readUint64(Reader& r) { return r.varint(); }

// Checks the wire type before a value is consumed. A mismatch is recorded on the reader as well as
// returned, so callers can simply skip the assignment and leave reporting to the failed() check
// after their loop.
bool expect(Reader& r, WireType got, WireType want, const char* what)
{
    if (got != want) {
        r.fail(std::string("field ") + what + " has the wrong wire type");
        return false;
    }
    return true;
}

// Holds a tensor message as it was read, before its parts are checked against each other. The
// number of values can only be judged once dims, type and data are all present.
struct RawTensor {
    std::vector<int64_t> dims;
    int32_t dataType = 0;
    std::string name;
    // A view that owns nothing, so the buffer being parsed has to stay alive until buildTensor has
    // copied the bytes.
    std::string_view raw;
    bool hasRaw = false;
    bool external = false;
    bool segmented = false;
    std::vector<float> floatData;
    std::vector<int64_t> int32Data;  // varints, also the carrier of bool/int8/uint8/float16
    std::vector<int64_t> int64Data;
    std::vector<double> doubleData;
    std::vector<uint64_t> uint64Data;
    std::size_t stringCount = 0;
};

// Collects the fields without judging whether they fit together. The caller must check r.failed()
// before passing t to buildTensor.
void readRawTensor(Reader& r, RawTensor& t)
{
    uint32_t field;
    WireType wire;
    while (r.next(field, wire)) {
        switch (field) {
        case 1: readRepeated(r, wire, t.dims, readInt64); break;
        case 2: if (expect(r, wire, WireType::Varint, "data_type")) t.dataType = static_cast<int32_t>(r.varint()); break;
        // Segments and external data are only noted here, and buildTensor turns the notes into
        // errors. By then the tensor's name is known and can go into the message, wherever it
        // stood in the file.
        case 3: t.segmented = true; r.skip(wire); break;
        case 4:
            // Accepts both encodings: length-delimited for a packed run, Fixed32 for a lone float.
            // Other wire types make the reader fail.
            if (wire == WireType::LengthDelimited || expect(r, wire, WireType::Fixed32, "float_data"))
                readRepeated(r, wire, t.floatData, readFloat);
            break;
        case 5: readRepeated(r, wire, t.int32Data, readInt64); break;
        case 6: ++t.stringCount; r.skip(wire); break;
        case 7: readRepeated(r, wire, t.int64Data, readInt64); break;
        case 8: if (expect(r, wire, WireType::LengthDelimited, "name")) t.name = std::string(r.bytes()); break;
        case 9:
            if (expect(r, wire, WireType::LengthDelimited, "raw_data")) {
                t.raw = r.bytes();
                t.hasRaw = true;
            }
            break;
        case 10:
            if (wire == WireType::LengthDelimited || expect(r, wire, WireType::Fixed64, "double_data"))
                readRepeated(r, wire, t.doubleData, readDouble);
            break;
        case 11: readRepeated(r, wire, t.uint64Data, readUint64); break;
        case 13: t.external = true; r.skip(wire); break;
        case 14:
            // Location 1 means external storage in ONNX. Any other value leaves the flag alone, so
            // it does not undo a flag set by field 13.
            if (expect(r, wire, WireType::Varint, "data_location") && r.varint() == 1) t.external = true;
            break;
        default: r.skip(wire); break;
        }
        if (t.dims.size() > 64) r.fail("tensor with more than 64 dimensions");
    }
}


// Turns a type code into words for error texts. Positive codes are ONNX element types; negative
// ones are TypeProto field numbers negated by readValueInfo. The sign keeps the two ranges apart:
// 4 is uint16, whereas -4 is a sequence.
std::string fileTypeName(int32_t code)
{
    switch (code) {
    case -4: return "sequence";
    case -5: return "map";
    case -8: return "sparse tensor";
    case -9: return "optional";
    case 4: return "uint16";
    case 5: return "int16";
    case 8: return "string";
    case 10: return "float16";
    case 12: return "uint32";
    case 13: return "uint64";
    case 14: return "complex64";
    case 15: return "complex128";
    case 16: return "bfloat16";
    default: return "element type " + std::to_string(code);
    }
}

// Writes src.size() elements without a bounds check, so the caller must first make sure that t has
// exactly that many. The cast undoes the widening of small integers: an int8 of -5 is held as a
// 64-bit -5 and becomes -5 again.
template <class Dst, class Src>
void copyConverted(Tensor& t, const std::vector<Src>& src)
{
    Dst* d = t.mutableData<Dst>();
    for (std::size_t k = 0; k < src.size(); ++k) d[k] = static_cast<Dst>(src[k]);
}

// Checks a gathered tensor and copies its data into a new Tensor. External and segmented tensors
// are refused first, since their values are not in the usual fields and would otherwise be
// reported as a size mismatch. When raw data is present it is used and the typed arrays are
// ignored.
Result<Tensor> buildTensor(const RawTensor& raw)
{
    const std::string label = raw.name.empty() ? std::string("tensor") : "tensor \"" + raw.name + "\"";
    if (raw.external) return unsupported(label + " keeps its data in an external file");
    if (raw.segmented) return unsupported(label + " is split into segments");
    const ElementType type = elementTypeFromCode(raw.dataType);
    if (type == ElementType::Undefined) return unsupported(label + " has " + fileTypeName(raw.dataType) + " elements");
    auto count = checkedElementCount(raw.dims);
    if (!count) return count.error();
    const auto n = static_cast<std::size_t>(*count);

    Tensor t(type, raw.dims);
    if (raw.hasRaw) {
        // The byte count must match exactly: a Float tensor of shape {2, 3} needs 6 * 4 = 24
        // bytes. This check is also what keeps the memcpy below within the tensor's storage.
        if (raw.raw.size() != n * elementSize(type))
            return malformed(label + ": raw data holds " + std::to_string(raw.raw.size()) + " bytes, its shape needs "
                             + std::to_string(n * elementSize(type)));
        // The bytes are copied unchanged, so the host must use the little-endian order that ONNX
        // prescribes for raw data. An empty tensor skips the call, because memcpy must not be
        // given null pointers even for zero bytes.
        if (n > 0) std::memcpy(t.mutableRawData(), raw.raw.data(), raw.raw.size());
        if (type == ElementType::Bool) {
            auto* b = reinterpret_cast<uint8_t*>(t.mutableRawData());
            // A C++ bool may only hold 0 or 1, and reading another byte as bool is undefined. A
            // stored 2 therefore becomes 1.
            for (std::size_t k = 0; k < n; ++k) b[k] = b[k] != 0;
        }
        return t;
    }

    // Typed arrays must hold exactly n values. A tensor with no data at all ends up here as well,
    // with 0 values, unless its shape also needs 0.
    auto sizeMismatch = [&](std::size_t have) {
        return malformed(label + ": holds " + std::to_string(have) + " values, its shape needs " + std::to_string(n));
    };
    switch (type) {
    case ElementType::Float:
        if (raw.floatData.size() != n) return sizeMismatch(raw.floatData.size());
        copyConverted<float>(t, raw.floatData);
        break;
    case ElementType::Double:
        if (raw.doubleData.size() != n) return sizeMismatch(raw.doubleData.size());
        copyConverted<double>(t, raw.doubleData);
        break;
    case ElementType::Int64:
        if (raw.int64Data.size() != n) return sizeMismatch(raw.int64Data.size());
        copyConverted<int64_t>(t, raw.int64Data);
        break;
    // ONNX has no separate arrays for the small integer types and bool, so this case and the Int8,
    // Uint8 and Bool ones all draw on int32Data.
    case ElementType::Int32:
        if (raw.int32Data.size() != n) return sizeMismatch(raw.int32Data.size());
        copyConverted<int32_t>(t, raw.int32Data);
        break;
    case ElementType::Int8:
        if (raw.int32Data.size() != n) return sizeMismatch(raw.int32Data.size());
        copyConverted<int8_t>(t, raw.int32Data);
        break;
    case ElementType::Uint8:
        if (raw.int32Data.size() != n) return sizeMismatch(raw.int32Data.size());
        copyConverted<uint8_t>(t, raw.int32Data);
        break;
    case ElementType::Bool: {
        if (raw.int32Data.size() != n) return sizeMismatch(raw.int32Data.size());
        bool* d = t.mutableData<bool>();
        for (std::size_t k = 0; k < n; ++k) d[k] = raw.int32Data[k] != 0;
        break;
    }
    // Already refused above; listed so that the switch covers the enumerator.
    case ElementType::Undefined: break;
    }
    return t;
}

// Reads and builds in one step for tensors whose name the caller does not need. The reader is
// checked before building, so half-read fields are not taken for a tensor.
Result<Tensor> readTensor(Reader r)
{
    RawTensor raw;
    readRawTensor(r, raw);
    if (r.failed()) return malformed("TensorProto: " + r.failure());
    return buildTensor(raw);
}

// Walks down the nesting of value, type, tensor type, shape and dimension. typeCode receives the
// element code from the file, or a negated TypeProto field number for kinds that are not tensors,
// and stays as the caller set it if the type says neither. That lets readGraph name a type even
// where info.type is Undefined.
void readValueInfo(Reader r, ValueInfo& info, int32_t& typeCode)
{
    uint32_t field;
    WireType wire;
    while (r.next(field, wire)) {
        if (field == 1 && expect(r, wire, WireType::LengthDelimited, "ValueInfo.name")) {
            info.name = std::string(r.bytes());
        } else if (field == 2 && expect(r, wire, WireType::LengthDelimited, "ValueInfo.type")) {
            Reader type = r.message();
            uint32_t f2;
            WireType w2;
            while (type.next(f2, w2)) {
                if (f2 == 4 || f2 == 5 || f2 == 8 || f2 == 9) {
                    // sequence, map, sparse tensor or optional: values this runtime has no form for
                    typeCode = -static_cast<int32_t>(f2);
                    type.skip(w2);
                    continue;
                }
                if (f2 != 1 || !expect(type, w2, WireType::LengthDelimited, "TypeProto.tensor_type")) {
                    type.skip(w2);
                    continue;
                }
                Reader tensor = type.message();
                uint32_t f3;
                WireType w3;
                while (tensor.next(f3, w3)) {
                    if (f3 == 1 && expect(tensor, w3, WireType::Varint, "elem_type")) {
                        typeCode = static_cast<int32_t>(tensor.varint());
                        info.type = elementTypeFromCode(typeCode);
                    } else if (f3 == 2 && expect(tensor, w3, WireType::LengthDelimited, "shape")) {
                        // Set even if the shape turns out to have no dimensions, which separates a
                        // known scalar from a value whose shape is not stated.
                        info.hasShape = true;
                        Reader shape = tensor.message();
                        uint32_t f4;
                        WireType w4;
                        while (shape.next(f4, w4)) {
                            if (f4 != 1 || !expect(shape, w4, WireType::LengthDelimited, "dim")) {
                                shape.skip(w4);
                                continue;
                            }
                            Reader dim = shape.message();
                            // -1 stands for a size that is not fixed. A negative size in the file
                            // is folded into the same value, so -1 is the only negative entry in
                            // shape.
                            int64_t value = -1;
                            std::string param;
                            uint32_t f5;
                            WireType w5;
                            while (dim.next(f5, w5)) {
                                if (f5 == 1 && expect(dim, w5, WireType::Varint, "dim_value")) {
                                    value = static_cast<int64_t>(dim.varint());
                                    if (value < 0) value = -1;
                                } else if (f5 == 2 && expect(dim, w5, WireType::LengthDelimited, "dim_param")) {
                                    param = std::string(dim.bytes());
                                } else {
                                    dim.skip(w5);
                                }
                            }
                            if (dim.failed()) shape.fail(dim.failure());
                            // Both lists grow together, so index k refers to the same dimension in
                            // each. A dimension named batch followed by a fixed 3 gives shape {-1,
                            // 3} and dimNames {"batch", ""}.
                            info.shape.push_back(value);
                            info.dimNames.push_back(param);
                            if (info.shape.size() > 64) shape.fail("more than 64 dimensions");
                        }
                        if (shape.failed()) tensor.fail(shape.failure());
                    } else {
                        tensor.skip(w3);
                    }
                }
                if (tensor.failed()) type.fail(tensor.failure());
            }
            if (type.failed()) r.fail(type.failure());
        } else {
            r.skip(wire);
        }
    }
}

// Fills in the value fields and settles the kind. A stated type wins wherever it appears: if it
// comes first, typeGiven stops the value fields from changing the kind, and if it comes later, it
// overwrites the guess made from them.
Result<void> readAttribute(Reader r, Attribute& a)
{
    uint32_t field;
    WireType wire;
    bool typeGiven = false;
    // Held back until the loop is done, so that a wire failure later in the same attribute is
    // reported in preference to it.
    std::optional<Error> tensorError;
    while (r.next(field, wire)) {
        switch (field) {
        case 1: if (expect(r, wire, WireType::LengthDelimited, "Attribute.name")) a.name = std::string(r.bytes()); break;
        case 20:
            if (expect(r, wire, WireType::Varint, "Attribute.type")) {
                // The number is cast directly, so the Kind enumerators have to carry the same
                // values as ONNX's attribute types.
                a.kind = static_cast<Attribute::Kind>(static_cast<int>(r.varint() & 0xff));
                typeGiven = true;
            }
            break;
        case 2: if (expect(r, wire, WireType::Fixed32, "Attribute.f")) { a.f = r.asFloat(); if (!typeGiven) a.kind = Attribute::Kind::Float; } break;
        case 3: if (expect(r, wire, WireType::Varint, "Attribute.i")) { a.i = static_cast<int64_t>(r.varint()); if (!typeGiven) a.kind = Attribute::Kind::Int; } break;
        case 4: if (expect(r, wire, WireType::LengthDelimited, "Attribute.s")) { a.s = std::string(r.bytes()); if (!typeGiven) a.kind = Attribute::Kind::String; } break;
        case 5:
            if (expect(r, wire, WireType::LengthDelimited, "Attribute.t")) {
                auto t = readTensor(r.message());
                if (t) a.t = std::move(*t);
                else tensorError = t.error();
                if (!typeGiven) a.kind = Attribute::Kind::Tensor;
            }
            break;
        // The body of a subgraph is skipped and only the kind is kept, which still shows that the
        // attribute held one. Fields 10 and 11 are treated the same way.
        case 6: r.skip(wire); if (!typeGiven) a.kind = Attribute::Kind::Graph; break;
        case 7:
            if (wire == WireType::LengthDelimited || expect(r, wire, WireType::Fixed32, "Attribute.floats"))
                readRepeated(r, wire, a.floats, readFloat);
            if (!typeGiven) a.kind = Attribute::Kind::Floats;
            break;
        case 8: readRepeated(r, wire, a.ints, readInt64); if (!typeGiven) a.kind = Attribute::Kind::Ints; break;
        case 9:
            if (expect(r, wire, WireType::LengthDelimited, "Attribute.strings")) a.strings.emplace_back(r.bytes());
            if (!typeGiven) a.kind = Attribute::Kind::Strings;
            break;
        case 10: r.skip(wire); if (!typeGiven) a.kind = Attribute::Kind::Tensors; break;
        case 11: r.skip(wire); if (!typeGiven) a.kind = Attribute::Kind::Graphs; break;
        default: r.skip(wire); break;
        }
    }
    if (r.failed()) return malformed("AttributeProto: " + r.failure());
    if (tensorError) return *tensorError;
    // Catches an attribute that states the tensor type but carries no tensor, so code that sees
    // Kind::Tensor after a successful read can rely on a.t being set.
    if (a.kind == Attribute::Kind::Tensor && !a.t) return malformed("attribute \"" + a.name + "\" lacks its tensor");
    return {};
}

// Every field used here is length-delimited, so anything with another wire type is skipped up
// front and the cases can read without expect(). An attribute error ends the node at once.
Result<void> readNode(Reader r, NodeDef& node)
{
    uint32_t field;
    WireType wire;
    while (r.next(field, wire)) {
        if (wire != WireType::LengthDelimited) {
            r.skip(wire);
            continue;
        }
        switch (field) {
        // Empty names are kept, because ONNX uses them for omitted optional inputs and dropping
        // one would shift the position of those after it.
        case 1: node.inputs.emplace_back(r.bytes()); break;
        case 2: node.outputs.emplace_back(r.bytes()); break;
        case 3: node.name = std::string(r.bytes()); break;
        case 4: node.opType = std::string(r.bytes()); break;
        case 7: node.domain = std::string(r.bytes()); break;
        case 5: {
            Attribute a;
            auto ok = readAttribute(r.message(), a);
            if (!ok) return ok.error();
            node.attributes.push_back(std::move(a));
            break;
        }
        default: r.skip(wire); break;
        }
    }
    if (r.failed()) return malformed("NodeProto: " + r.failure());
    return {};
}

// Appends nodes, initializers, inputs and outputs in file order. The first error from a node or
// initializer ends the read, leaving graph partly filled, so it must not be used after a failure.
Result<void> readGraph(Reader r, GraphDef& graph)
{
    uint32_t field;
    WireType wire;
    while (r.next(field, wire)) {
        if (wire != WireType::LengthDelimited) {
            r.skip(wire);
            continue;
        }
        switch (field) {
        case 1: {
            NodeDef node;
            auto ok = readNode(r.message(), node);
            if (!ok) return ok.error();
            graph.nodes.push_back(std::move(node));
            break;
        }
        case 2: graph.name = std::string(r.bytes()); break;
        case 5: {
            // Uses the two tensor steps separately instead of readTensor, because the name lives
            // in RawTensor and is needed to store the initializer.
            RawTensor raw;
            Reader m = r.message();
            readRawTensor(m, raw);
            if (m.failed()) return malformed("initializer: " + m.failure());
            auto t = buildTensor(raw);
            if (!t) return t.error();
            // Nodes refer to initializers by name, so one without a name could not be reached.
            if (raw.name.empty()) return malformed("initializer without a name");
            graph.initializers.emplace_back(raw.name, std::move(*t));
            break;
        }
        case 15: return unsupported("sparse initializers");
        case 11:
        case 12: {
            ValueInfo info;
            Reader m = r.message();
            int32_t typeCode = 0;
            readValueInfo(m, info, typeCode);
            if (m.failed()) return malformed("ValueInfoProto: " + m.failure());
            // A type that cannot be represented is noted rather than refused here. Element code
            // 10, for example, maps to Undefined and is stored as "float16" under the value's
            // name. This has to come before info is moved into its list.
            if (typeCode != 0 && info.type == ElementType::Undefined) graph.unsupportedTypes[info.name] = fileTypeName(typeCode);
            (field == 11 ? graph.inputs : graph.outputs).push_back(std::move(info));
            break;
        }
        default: r.skip(wire); break;
        }
    }
    if (r.failed()) return malformed("GraphProto: " + r.failure());
    return {};
}

}  // namespace

// Reads the top-level message and hands the graph field to readGraph. Unknown fields are skipped.
// The bytes must stay valid during the call, since the nested readers work on them directly.
Result<ModelDef> parseModel(std::span<const std::byte> bytes)
{
    Reader r(bytes.data(), bytes.size());
    ModelDef model;
    bool haveGraph = false;
    uint32_t field;
    WireType wire;
    while (r.next(field, wire)) {
        if (field == 1 && expect(r, wire, WireType::Varint, "ir_version")) {
            model.irVersion = static_cast<int64_t>(r.varint());
        } else if (field == 2 && expect(r, wire, WireType::LengthDelimited, "producer_name")) {
            model.producerName = std::string(r.bytes());
        } else if (field == 7 && expect(r, wire, WireType::LengthDelimited, "graph")) {
            // Reading a second graph into the same GraphDef would append its nodes to those of the
            // first, so it is refused.
            if (haveGraph) return malformed("two graphs");
            auto ok = readGraph(r.message(), model.graph);
            if (!ok) return ok.error();
            haveGraph = true;
        } else if ((field == 8 || field == 14) && expect(r, wire, WireType::LengthDelimited, "opset/metadata")) {
            // Opset imports (field 8) and metadata entries (field 14) share one loop: both have a
            // string in field 1, while field 2 is a version number in the former and text in the
            // latter.
            Reader m = r.message();
            std::string key, text;
            int64_t version = 0;
            uint32_t f2;
            WireType w2;
            while (m.next(f2, w2)) {
                if (f2 == 1 && expect(m, w2, WireType::LengthDelimited, "key")) key = std::string(m.bytes());
                else if (f2 == 2 && field == 8 && expect(m, w2, WireType::Varint, "version")) version = static_cast<int64_t>(m.varint());
                else if (f2 == 2 && field == 14 && expect(m, w2, WireType::LengthDelimited, "value")) text = std::string(m.bytes());
                else m.skip(w2);
            }
            if (m.failed()) return malformed("ModelProto: " + m.failure());
            // ONNX treats "ai.onnx" and the empty domain as the same, so both go under the empty
            // key. If a domain or metadata key is repeated, the last entry wins.
            if (field == 8) model.opsets[key == "ai.onnx" ? std::string() : key] = version;
            else model.metadata[key] = text;
        } else {
            r.skip(wire);
        }
    }
    if (r.failed()) return malformed("ModelProto: " + r.failure());
    if (!haveGraph) return malformed("no graph");
    return model;
}

// For a tensor serialized on its own rather than inside a model. It goes through the same checks
// as an attribute's tensor, and the result holds its own copy of the data.
Result<Tensor> parseTensor(std::span<const std::byte> bytes)
{
    return readTensor(Reader(bytes.data(), bytes.size()));
}

// The single place that decides which ONNX element types are accepted, for tensors and value
// descriptions alike. All other codes, negative ones included, give Undefined. A type added here
// also needs a case in buildTensor, or its typed data would not be copied.
ElementType elementTypeFromCode(int64_t code)
{
    switch (code) {
    case 1: return ElementType::Float;
    case 2: return ElementType::Uint8;
    case 3: return ElementType::Int8;
    case 6: return ElementType::Int32;
    case 7: return ElementType::Int64;
    case 9: return ElementType::Bool;
    case 11: return ElementType::Double;
    default: return ElementType::Undefined;
    }
}

}  // namespace uvo::onnx

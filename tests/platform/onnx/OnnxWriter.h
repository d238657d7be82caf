/*
 * Encodes protobuf messages by hand and nests them into a complete ONNX model. Proto appends
 * encoded fields to a byte buffer, and the tensor and attribute helpers each return one finished
 * message. GraphWriter collects such messages in four lists, which graph() joins into a graph and
 * model() wraps with a version header. A nested message is written with its length in front, so
 * the inner one has to be complete before it goes into the outer one. Names and shapes are not
 * checked here.
 */
#pragma once
// Writes ONNX model files (protobuf) for tests and benchmarks: tiny graphs with chosen
// structure and random weights, in the real file format.
//
//   GraphWriter g;
//   g.input("x", 1, {1, 3, -1});                 // element type 1 = float, -1 = symbolic dim
//   g.initializer("w", {4, 3, 3}, weights);
//   g.node("Conv", {"x", "w"}, {"y"}, {attrInts("pads", {1, 1})});
//   g.output("y", 1, {});
//   std::string bytes = g.model(17);

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace uvo::onnx::test {

class Proto {
public:
    // Writes seven bits per byte, lowest first, with the high bit set while more bytes follow: 300
    // becomes 0xAC 0x02. Zero still takes one byte.
    void varint(uint64_t v)
    {
        while (v >= 0x80) {
            m_buf.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        m_buf.push_back(static_cast<char>(v));
    }
    // Packs the field number and the wire type into one varint: field 1 with wire type 2 is 0x0A,
    // while field 20 with wire type 0 needs two bytes.
    void key(uint32_t field, uint32_t wire) { varint((uint64_t{field} << 3) | wire); }
    // A negative value goes out as its 64-bit two's complement, so -1 takes ten bytes. This is the
    // int64 encoding of protobuf, not the zigzag one of sint64.
    Proto& i64(uint32_t field, int64_t v) { key(field, 0); varint(static_cast<uint64_t>(v)); return *this; }
    Proto& f32(uint32_t field, float v)
    {
        key(field, 5);
        char b[4];
        // The bytes keep the host's order, and protobuf wants them little-endian.
        std::memcpy(b, &v, 4);
        m_buf.append(b, 4);
        return *this;
    }
    // Strings, nested messages and packed arrays share this length-prefixed form. An empty value
    // still writes its key and a length of zero.
    Proto& bytes(uint32_t field, std::string_view v)
    {
        key(field, 2);
        varint(v.size());
        m_buf.append(v);
        return *this;
    }
    Proto& msg(uint32_t field, const Proto& p) { return bytes(field, p.m_buf); }
    Proto& packedI64(uint32_t field, const std::vector<int64_t>& v)
    {
        // Varints differ in size, so the values are encoded into a buffer of their own first to
        // learn the byte length.
        Proto p;
        for (int64_t x : v) p.varint(static_cast<uint64_t>(x));
        return bytes(field, p.m_buf);
    }
    Proto& packedF32(uint32_t field, const std::vector<float>& v)
    {
        return bytes(field, std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * 4));
    }
    const std::string& str() const { return m_buf; }

private:
    std::string m_buf;
};

// TensorProto with float data (raw form unless `typed`).
inline Proto tensorProto(const std::string& name, const std::vector<int64_t>& dims, const std::vector<float>& values,
                         bool typed = false)
{
    Proto t;
    // The ONNX schema numbers these fields: 1 holds the dimensions, 2 the element type (1 is
    // float) and 8 the name.
    t.packedI64(1, dims).i64(2, 1).bytes(8, name);
    // Both forms carry the same bytes and differ only in the field, 4 for float_data and 9 for
    // raw_data.
    if (typed) t.packedF32(4, values);
    else t.bytes(9, std::string_view(reinterpret_cast<const char*>(values.data()), values.size() * 4));
    return t;
}

inline Proto int64TensorProto(const std::string& name, const std::vector<int64_t>& dims, const std::vector<int64_t>& values)
{
    Proto t;
    t.packedI64(1, dims).i64(2, 7).bytes(8, name).packedI64(7, values);
    return t;
}

// n values drawn evenly from [-scale, scale], the same for the same seed.
inline std::vector<float> randomValues(std::size_t n, uint32_t seed, float scale = 1.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// In each attribute helper, field 20 states the type and the value sits in the field belonging to
// that type. The two must agree: type 2 is an integer and goes in field 3.
inline Proto attrInt(const std::string& name, int64_t v) { Proto a; a.bytes(1, name).i64(20, 2).i64(3, v); return a; }
inline Proto attrFloat(const std::string& name, float v) { Proto a; a.bytes(1, name).i64(20, 1).f32(2, v); return a; }
inline Proto attrString(const std::string& name, const std::string& v) { Proto a; a.bytes(1, name).i64(20, 3).bytes(4, v); return a; }
inline Proto attrInts(const std::string& name, const std::vector<int64_t>& v) { Proto a; a.bytes(1, name).i64(20, 7).packedI64(8, v); return a; }
inline Proto attrTensor(const std::string& name, const Proto& t) { Proto a; a.bytes(1, name).i64(20, 4).msg(5, t); return a; }

class GraphWriter {
public:
    // dims: -1 is a symbolic dimension named "d<index>"; an empty list with `noShape` gives no shape.
    void input(const std::string& name, int32_t type, const std::vector<int64_t>& dims) { m_inputs.push_back(valueInfo(name, type, dims)); }
    void output(const std::string& name, int32_t type, const std::vector<int64_t>& dims) { m_outputs.push_back(valueInfo(name, type, dims)); }
    void initializer(const Proto& tensor) { m_inits.push_back(tensor); }
    void initializer(const std::string& name, const std::vector<int64_t>& dims, const std::vector<float>& values)
    {
        m_inits.push_back(tensorProto(name, dims, values));
    }
    void initializerInt64(const std::string& name, const std::vector<int64_t>& dims, const std::vector<int64_t>& values)
    {
        m_inits.push_back(int64TensorProto(name, dims, values));
    }
    void node(const std::string& op, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
              const std::vector<Proto>& attrs = {}, const std::string& domain = "")
    {
        Proto n;
        for (const auto& i : inputs) n.bytes(1, i);
        for (const auto& o : outputs) n.bytes(2, o);
        // The list size before the push makes the name, so a Conv added as the fourth node is
        // called "Conv3".
        n.bytes(3, op + std::to_string(m_nodes.size())).bytes(4, op);
        if (!domain.empty()) n.bytes(7, domain);
        for (const auto& a : attrs) n.msg(5, a);
        m_nodes.push_back(n);
    }
    // Random weights in [-scale, scale] under `name`, returned for reference computations.
    std::vector<float> randomInitializer(const std::string& name, const std::vector<int64_t>& dims, float scale, std::mt19937& rng)
    {
        // Empty dims give a single value, and a zero dimension gives none.
        int64_t n = 1;
        for (int64_t d : dims) n *= d;
        std::uniform_real_distribution<float> dist(-scale, scale);
        std::vector<float> v(static_cast<std::size_t>(n));
        for (float& x : v) x = dist(rng);
        initializer(name, dims, v);
        return v;
    }

    std::string graph() const
    {
        Proto g;
        // Nodes keep the order of the calls. ONNX wants them sorted so that each result is
        // produced before it is read, which is up to the caller.
        for (const auto& n : m_nodes) g.msg(1, n);
        g.bytes(2, "test");
        for (const auto& t : m_inits) g.msg(5, t);
        for (const auto& i : m_inputs) g.msg(11, i);
        for (const auto& o : m_outputs) g.msg(12, o);
        return g.str();
    }

    std::string model(int64_t opset = 17) const
    {
        Proto m;
        m.i64(1, 8).bytes(2, "uvo-test");
        Proto op;
        op.bytes(1, "").i64(2, opset);
        m.msg(8, op);
        m.bytes(7, graph());
        return m.str();
    }

private:
    static Proto valueInfo(const std::string& name, int32_t type, const std::vector<int64_t>& dims)
    {
        Proto shape;
        for (std::size_t k = 0; k < dims.size(); ++k) {
            Proto d;
            // Zero counts as a fixed size; negative entries become names. {1, 3, -1} is written as
            // 1, 3 and "d2".
            if (dims[k] >= 0) d.i64(1, dims[k]);
            else d.bytes(2, std::string(1, 'd').append(std::to_string(k)));
            shape.msg(1, d);
        }
        Proto tensor;
        tensor.i64(1, type).msg(2, shape);
        Proto tp;
        tp.msg(1, tensor);
        Proto v;
        v.bytes(1, name).msg(2, tp);
        return v;
    }

    std::vector<Proto> m_nodes, m_inits, m_inputs, m_outputs;
};

}  // namespace uvo::onnx::test

/*
 * Walks protobuf data in memory: next() decodes a field key, then the caller takes the payload
 * with the read that fits the wire type, or drops it with skip(). The reads share one cursor and
 * check it against the end of the message before moving it. message() hands a nested range to a
 * new reader with a cursor of its own.
 */
#include "platform/onnx/ProtoReader.h"

#include <cstring>

namespace uvo::onnx::proto {

// Keeps the first reason, as later failures only follow from it. With the cursor at the end,
// remaining() is 0, so later reads fail their own bounds checks.
void Reader::fail(std::string why)
{
    if (!m_failed) {
        m_failed = true;
        m_failure = std::move(why);
    }
    m_p = m_end;
}

bool Reader::next(uint32_t& field, WireType& wire)
{
    if (atEnd()) return false;
    const uint64_t key = varint();
    if (m_failed) return false;
    const uint64_t number = key >> 3;
    const auto type = static_cast<uint8_t>(key & 7);
    if (number == 0 || number > 0x1fffffff) {
        fail("invalid field number");
        return false;
    }
    if (type != 0 && type != 1 && type != 2 && type != 5) {
        fail("unsupported wire type " + std::to_string(type));
        return false;
    }
    field = static_cast<uint32_t>(number);
    wire = static_cast<WireType>(type);
    return true;
}

uint64_t Reader::varint()
{
    uint64_t value = 0;
    // Seven bits per byte, lowest group first: 0x96 0x01 gives 0x16 + (1 << 7) = 150.
    for (int shift = 0; shift < 64; shift += 7) {
        if (m_p >= m_end) {
            fail("truncated varint");
            return 0;
        }
        const auto b = static_cast<uint8_t>(*m_p++);
        value |= static_cast<uint64_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) return value;
    }
    fail("varint longer than 10 bytes");
    return 0;
}

uint32_t Reader::fixed32()
{
    if (remaining() < 4) {
        fail("truncated fixed32");
        return 0;
    }
    uint32_t v;
    std::memcpy(&v, m_p, 4);
    m_p += 4;
    return v;
}

uint64_t Reader::fixed64()
{
    if (remaining() < 8) {
        fail("truncated fixed64");
        return 0;
    }
    uint64_t v;
    std::memcpy(&v, m_p, 8);
    m_p += 8;
    return v;
}

std::string_view Reader::bytes()
{
    const uint64_t n = varint();
    if (m_failed) return {};
    // Checked before the cursor moves, since m_p + n could otherwise pass the end.
    if (n > remaining()) {
        fail("length " + std::to_string(n) + " runs past the end of its message");
        return {};
    }
    std::string_view v(reinterpret_cast<const char*>(m_p), static_cast<std::size_t>(n));
    m_p += n;
    return v;
}

Reader Reader::message()
{
    const std::string_view b = bytes();
    Reader r(reinterpret_cast<const std::byte*>(b.data()), b.size());
    // A failure is handed down to the nested reader, but one inside it does not come back up:
    // check both.
    if (m_failed) r.fail(m_failure);
    return r;
}

void Reader::skip(WireType wire)
{
    switch (wire) {
    case WireType::Varint: varint(); break;
    case WireType::Fixed64: fixed64(); break;
    case WireType::Fixed32: fixed32(); break;
    case WireType::LengthDelimited: bytes(); break;
    }
}

float Reader::asFloat()
{
    const uint32_t bits = fixed32();
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

double Reader::asDouble()
{
    const uint64_t bits = fixed64();
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

}  // namespace uvo::onnx::proto

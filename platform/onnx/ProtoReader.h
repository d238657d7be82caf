#pragma once
// Reader for the protobuf wire format, as far as ONNX files need it. Every read is checked
// against the end of the enclosing message; a failed read leaves the reader in the failed state
// and every later read returns nothing, so callers check `failed()` once per message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace uvo::onnx::proto {

enum class WireType : uint8_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };

class Reader {
public:
    Reader(const std::byte* begin, std::size_t size) : m_p(begin), m_end(begin + size) {}

    bool atEnd() const { return m_p == m_end || m_failed; }
    bool failed() const { return m_failed; }
    const std::string& failure() const { return m_failure; }
    void fail(std::string why);

    // Reads the next field key; false at the end of the message or on failure.
    bool next(uint32_t& field, WireType& wire);

    uint64_t varint();
    uint32_t fixed32();
    uint64_t fixed64();
    // A length-delimited field: the bytes, checked against the end of the message.
    Reader message();
    std::string_view bytes();
    void skip(WireType wire);

    float asFloat();    // fixed32 payload as IEEE float
    double asDouble();  // fixed64 payload as IEEE double

    const std::byte* position() const { return m_p; }
    std::size_t remaining() const { return static_cast<std::size_t>(m_end - m_p); }

private:
    const std::byte* m_p;
    const std::byte* m_end;
    bool m_failed = false;
    std::string m_failure;
};

}  // namespace uvo::onnx::proto

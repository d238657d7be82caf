#pragma once
// Small checked accessors over nlohmann::json for the store decoders.
//
//   auto root = jsondecode::parse(bytes);              // numbers as doubles
//   auto root = jsondecode::parseFloats(bytes);        // numbers as 32-bit floats (voice vectors)
//   auto name = jsondecode::string(*obj, "displayName");
//   auto vector = jsondecode::floatArray(*obj, "embedding");

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace uvo::jsondecode {

// A document whose numbers are read straight into 32-bit floats: each number text is rounded once,
// to the nearest float. Through a double it would be rounded twice, and the shortest text of
// FLT_MAX ("3.4028235e+38") is, as a double, above FLT_MAX although it stands for it.
using FloatJson = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t, float>;

namespace detail {
inline bool continuesNumber(char c)
{
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// The parser reads the number "-0" as the integer 0 and so loses its sign; written "-0.0" it is the
// negative zero it stands for. Strings are skipped, so their text stays as it is.
inline QByteArray withSignedZeros(const QByteArray& in)
{
    if (!in.contains("-0")) return in;
    QByteArray out;
    out.reserve(in.size() + 16);
    bool inString = false;
    bool escaped = false;
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in[i];
        out += c;
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '-' && i + 1 < in.size() && in[i + 1] == '0' &&
                   (i + 2 == in.size() || !continuesNumber(in[i + 2]))) {
            out += "0.0";
            ++i;
        }
    }
    return out;
}

template <class Json>
std::optional<Json> parseAs(const QByteArray& bytes)
{
    Json j = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}
}  // namespace detail

// Parses without exceptions; nullopt for invalid JSON (including invalid UTF-8).
inline std::optional<nlohmann::json> parse(const QByteArray& bytes) { return detail::parseAs<nlohmann::json>(bytes); }

// The same with every number read as a 32-bit float, negative zero included.
inline std::optional<FloatJson> parseFloats(const QByteArray& bytes)
{
    return detail::parseAs<FloatJson>(detail::withSignedZeros(bytes));
}

template <class Json>
std::optional<QString> string(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->template get_ref<const std::string&>());
}

// Every element must be a number that rounds to a finite 32-bit float.
inline std::optional<std::vector<float>> floatArray(const FloatJson& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return std::nullopt;
    std::vector<float> out;
    out.reserve(it->size());
    for (const auto& v : *it) {
        if (!v.is_number()) return std::nullopt;
        // Integers convert with one rounding; a float text beyond the range has become infinity.
        const float f = v.get<float>();
        if (!std::isfinite(f)) return std::nullopt;
        out.push_back(f);
    }
    return out;
}

}  // namespace uvo::jsondecode

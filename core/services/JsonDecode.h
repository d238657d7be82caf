#pragma once
// Small checked accessors over nlohmann::json for the store decoders.

#include <QString>

#include <nlohmann/json.hpp>

#include <cfloat>
#include <cmath>
#include <optional>
#include <vector>

namespace uvo::jsondecode {

// Parses without exceptions; nullopt for invalid JSON (including invalid UTF-8).
inline std::optional<nlohmann::json> parse(const QByteArray& bytes)
{
    nlohmann::json j = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

inline std::optional<QString> string(const nlohmann::json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get_ref<const std::string&>());
}

inline std::optional<std::vector<float>> floatArray(const nlohmann::json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return std::nullopt;
    std::vector<float> out;
    out.reserve(it->size());
    for (const auto& v : *it) {
        if (!v.is_number()) return std::nullopt;
        const double d = v.get<double>();
        if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(FLT_MAX)) return std::nullopt;
        out.push_back(static_cast<float>(d));
    }
    return out;
}

}  // namespace uvo::jsondecode

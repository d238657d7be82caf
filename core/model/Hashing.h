#pragma once
// Equality and hashing helpers shared by the value types: times compare by numeric value (so
// negative and positive zero are equal) and hash by bit pattern with negative zero folded onto
// positive zero; voice vectors compare and hash by length, then element by element.

#include <QHashFunctions>
#include <QString>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace uvo::hashing {

inline void combine(std::size_t& seed, std::size_t h)
{
    seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

inline std::size_t ofDouble(double v)
{
    if (v == 0.0) v = 0.0;  // folds -0.0 onto +0.0
    return std::hash<uint64_t>{}(std::bit_cast<uint64_t>(v));
}

inline std::size_t ofFloat(float v)
{
    if (v == 0.0f) v = 0.0f;
    return std::hash<uint32_t>{}(std::bit_cast<uint32_t>(v));
}

inline std::size_t ofString(const QString& s) { return qHash(s); }

inline std::size_t ofEmbedding(const std::vector<float>& e)
{
    std::size_t seed = std::hash<std::size_t>{}(e.size());
    for (float v : e) combine(seed, ofFloat(v));
    return seed;
}

}  // namespace uvo::hashing

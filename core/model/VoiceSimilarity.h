#pragma once
// Cosine similarity of two voice vectors, computed the one way every comparison in the program uses:
// 32-bit floats, the three sums accumulated in index order, the denominator the product of the two
// square roots. Undefined (nullopt) for different lengths, empty vectors or a zero norm; each caller
// decides what undefined counts as.

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

namespace uvo {

inline std::optional<float> cosineSimilarity(const float* a, const float* b, std::size_t n)
{
    if (n == 0) return std::nullopt;
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
        dot += a[k] * b[k];
        na += a[k] * a[k];
        nb += b[k] * b[k];
    }
    const float denominator = std::sqrt(na) * std::sqrt(nb);
    if (!(denominator > 0.0f)) return std::nullopt;
    return dot / denominator;
}

inline std::optional<float> cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size()) return std::nullopt;
    return cosineSimilarity(a.data(), b.data(), a.size());
}

}  // namespace uvo

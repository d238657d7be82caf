#pragma once
// Walks the output of a numpy-broadcast operation row by row. Dimensions that broadcast the same
// way in every operand are merged first, so equal shapes become one long row and a per-channel
// operand becomes rows with a fixed stride.

#include "platform/onnx/Kernel.h"

#include <array>

namespace uvo::onnx {

template <std::size_t N>
class Broadcast {
public:
    Broadcast(const std::vector<int64_t>& outShape, const std::array<const std::vector<int64_t>*, N>& in)
    {
        const std::size_t rank = outShape.size();
        std::vector<int64_t> out = outShape;
        std::array<std::vector<int64_t>, N> dims;
        for (std::size_t k = 0; k < N; ++k) {
            dims[k].assign(rank, 1);
            std::copy(in[k]->begin(), in[k]->end(), dims[k].begin() + static_cast<std::ptrdiff_t>(rank - in[k]->size()));
        }
        // Merge dimension j into j-1 when every operand either spans both or is 1 in both.
        std::vector<int64_t> mergedOut;
        std::array<std::vector<int64_t>, N> mergedIn;
        for (std::size_t j = 0; j < rank; ++j) {
            bool merge = !mergedOut.empty();
            for (std::size_t k = 0; k < N && merge; ++k) {
                const bool prevFull = mergedIn[k].back() == mergedOut.back();
                const bool prevOne = mergedIn[k].back() == 1;
                const bool curFull = dims[k][j] == out[j];
                const bool curOne = dims[k][j] == 1;
                merge = (prevFull && curFull) || (prevOne && curOne);
            }
            if (merge) {
                mergedOut.back() *= out[j];
                for (std::size_t k = 0; k < N; ++k) mergedIn[k].back() *= dims[k][j];
            } else {
                mergedOut.push_back(out[j]);
                for (std::size_t k = 0; k < N; ++k) mergedIn[k].push_back(dims[k][j]);
            }
        }
        if (mergedOut.empty()) {
            mergedOut.push_back(1);
            for (std::size_t k = 0; k < N; ++k) mergedIn[k].push_back(1);
        }
        m_shape = mergedOut;
        const std::size_t r = m_shape.size();
        for (std::size_t k = 0; k < N; ++k) {
            m_strides[k].assign(r, 0);
            int64_t s = 1;
            for (std::size_t j = r; j-- > 0;) {
                m_strides[k][j] = (mergedIn[k][j] == 1 && m_shape[j] != 1) ? 0 : s;
                s *= mergedIn[k][j];
            }
            m_inner[k] = m_strides[k][r - 1];
        }
        m_rowLength = m_shape[r - 1];
        m_rows = 1;
        for (std::size_t j = 0; j + 1 < r; ++j) m_rows *= m_shape[j];
    }

    int64_t rows() const { return m_rows; }
    int64_t rowLength() const { return m_rowLength; }
    // Stride of each operand along a row: 0 (broadcast) or 1.
    const std::array<int64_t, N>& inner() const { return m_inner; }

    std::array<int64_t, N> offsets(int64_t row) const
    {
        std::array<int64_t, N> off{};
        int64_t rest = row;
        for (std::size_t j = m_shape.size() - 1; j-- > 0;) {
            const int64_t idx = rest % m_shape[j];
            rest /= m_shape[j];
            for (std::size_t k = 0; k < N; ++k) off[k] += idx * m_strides[k][j];
        }
        return off;
    }

private:
    std::vector<int64_t> m_shape;
    std::array<std::vector<int64_t>, N> m_strides;
    std::array<int64_t, N> m_inner{};
    int64_t m_rowLength = 1;
    int64_t m_rows = 1;
};

}  // namespace uvo::onnx

#include "platform/onnx/Onnx.h"

#include "platform/onnx/Kernel.h"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

namespace uvo::onnx {

std::size_t elementSize(ElementType type)
{
    switch (type) {
    case ElementType::Float: return 4;
    case ElementType::Uint8: return 1;
    case ElementType::Int8: return 1;
    case ElementType::Int32: return 4;
    case ElementType::Int64: return 8;
    case ElementType::Bool: return 1;
    case ElementType::Double: return 8;
    case ElementType::Undefined: break;
    }
    return 0;
}

const char* elementTypeName(ElementType type)
{
    switch (type) {
    case ElementType::Float: return "float";
    case ElementType::Uint8: return "uint8";
    case ElementType::Int8: return "int8";
    case ElementType::Int32: return "int32";
    case ElementType::Int64: return "int64";
    case ElementType::Bool: return "bool";
    case ElementType::Double: return "double";
    case ElementType::Undefined: break;
    }
    return "undefined";
}

namespace {

// Large blocks (intermediate values of a run) come from the system directly and go back to it,
// except for a bounded number of freed blocks kept for reuse. Left to malloc, concurrent runs
// on several threads make every thread's arena keep its largest working set for good (the peak
// of a diarization run grew by ~0.7 GB that way); returning every block would instead cost
// page faults for every value of every run.
class BlockPool {
public:
    static BlockPool& instance()
    {
        static BlockPool* pool = new BlockPool;  // never destroyed: tensors may outlive statics
        return *pool;
    }

    // Sizes are rounded up to classes an eighth of an octave apart, so that values of nearby
    // lengths reuse each other's blocks.
    static std::size_t sizeClass(std::size_t bytes)
    {
        const int octave = 63 - __builtin_clzll(bytes);
        const std::size_t step = std::size_t{1} << std::max(octave - 3, 12);
        return (bytes + step - 1) / step * step;
    }

    // A kept block of at least `size` bytes (and not much more), else a new one; `size` becomes
    // the block's size.
    std::byte* take(std::size_t& size)
    {
        {
            std::lock_guard lock(m_mutex);
            auto it = m_bySize.lower_bound(size);
            if (it != m_bySize.end() && it->first <= size * 2) {
                // Of the blocks of that size, the one freed last: the likeliest still in the caches.
                it = std::prev(m_bySize.upper_bound(it->first));
                const auto entry = it->second;
                std::byte* p = entry->block;
                size = entry->size;
                m_bySize.erase(it);
                m_byAge.erase(entry);
                m_kept -= size;
                return p;
            }
        }
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        // Huge pages for the blocks of large batches: a fresh one (up to hundreds of MB) then costs
        // a few hundred page faults instead of tens of thousands.
        if (size >= kHugePageBytes) madvise(p, size, MADV_HUGEPAGE);
        return static_cast<std::byte*>(p);
    }

    // Keeps the block; beyond the bound, the blocks freed longest ago go back to the system. (Were
    // the newest refused instead, blocks of sizes a run no longer uses would fill the pool for
    // good, and every block of the current sizes would be a fresh one, page faults and all.)
    void give(std::byte* p, std::size_t size)
    {
        std::vector<Free> released;
        {
            std::lock_guard lock(m_mutex);
            m_byAge.push_back({p, size, {}});
            const auto entry = std::prev(m_byAge.end());
            entry->place = m_bySize.emplace(size, entry);
            m_kept += size;
            while (m_kept > kKeptBytes) {
                Free& oldest = m_byAge.front();
                m_kept -= oldest.size;
                m_bySize.erase(oldest.place);
                released.push_back(oldest);
                m_byAge.pop_front();
            }
        }
        for (const Free& f : released) munmap(f.block, f.size);
    }

private:
    // Eight single-threaded runs side by side would like ~140 MB (their blocks then come and go
    // less often, with fewer page faults), but what is kept adds to the engine's peak memory,
    // which varies by ~0.2 GB from run to run with how the calls overlap.
    static constexpr std::size_t kKeptBytes = std::size_t{128} << 20;
    static constexpr std::size_t kHugePageBytes = std::size_t{16} << 20;
    struct Free;
    using Ages = std::list<Free>;
    using Sizes = std::multimap<std::size_t, Ages::iterator>;
    struct Free {
        std::byte* block;
        std::size_t size;
        Sizes::iterator place;
    };
    std::mutex m_mutex;
    Ages m_byAge;  // oldest first
    Sizes m_bySize;
    std::size_t m_kept = 0;
};

// 64-byte alignment keeps the vector kernels and oneDNN on their aligned paths.
std::shared_ptr<std::byte[]> allocate(std::size_t bytes, bool zeroed = true)
{
    if (bytes >= kPooledBytes) {
        auto block = allocateBuffer(bytes);
        if (zeroed) std::memset(block.get(), 0, bytes);
        return block;
    }
    const std::size_t size = bytes == 0 ? 64 : (bytes + 63) / 64 * 64;
    auto* p = static_cast<std::byte*>(::operator new[](size, std::align_val_t{64}));
    if (zeroed) std::memset(p, 0, size);
    return std::shared_ptr<std::byte[]>(p, [](std::byte* q) { ::operator delete[](q, std::align_val_t{64}); });
}

}  // namespace

std::shared_ptr<std::byte[]> allocateBuffer(std::size_t bytes)
{
    BlockPool& pool = BlockPool::instance();
    std::size_t size = BlockPool::sizeClass(std::max(bytes, kPooledBytes));
    std::byte* p = pool.take(size);
    return std::shared_ptr<std::byte[]>(p, [size](std::byte* q) { BlockPool::instance().give(q, size); });
}

namespace {

int64_t countOf(const std::vector<int64_t>& shape)
{
    int64_t n = 1;
    for (int64_t d : shape) {
        assert(d >= 0);
        n *= d;
    }
    return n;
}

template <class T>
constexpr ElementType typeOf()
{
    if constexpr (std::is_same_v<T, float>) return ElementType::Float;
    else if constexpr (std::is_same_v<T, double>) return ElementType::Double;
    else if constexpr (std::is_same_v<T, int64_t>) return ElementType::Int64;
    else if constexpr (std::is_same_v<T, int32_t>) return ElementType::Int32;
    else if constexpr (std::is_same_v<T, int8_t>) return ElementType::Int8;
    else if constexpr (std::is_same_v<T, uint8_t>) return ElementType::Uint8;
    else if constexpr (std::is_same_v<T, bool>) return ElementType::Bool;
    else return ElementType::Undefined;
}

}  // namespace

Tensor::Tensor() : Tensor(ElementType::Float, {0}) {}

Tensor::Tensor(ElementType type, std::vector<int64_t> shape)
    : m_type(type), m_shape(std::move(shape)), m_count(countOf(m_shape))
{
    m_storage = allocate(static_cast<std::size_t>(m_count) * elementSize(m_type));
}

Tensor Tensor::fromFloats(std::vector<int64_t> shape, std::span<const float> values)
{
    Tensor t(ElementType::Float, std::move(shape));
    assert(static_cast<int64_t>(values.size()) == t.m_count);
    if (!values.empty()) std::memcpy(t.m_storage.get(), values.data(), values.size_bytes());
    return t;
}

Tensor Tensor::fromInt64s(std::vector<int64_t> shape, std::span<const int64_t> values)
{
    Tensor t(ElementType::Int64, std::move(shape));
    assert(static_cast<int64_t>(values.size()) == t.m_count);
    if (!values.empty()) std::memcpy(t.m_storage.get(), values.data(), values.size_bytes());
    return t;
}

Tensor Tensor::scalarFloat(float v) { return fromFloats({}, std::span<const float>(&v, 1)); }
Tensor Tensor::scalarInt64(int64_t v) { return fromInt64s({}, std::span<const int64_t>(&v, 1)); }

template <class T> const T* Tensor::data() const
{
    assert(m_type == typeOf<T>());
    return reinterpret_cast<const T*>(m_storage.get());
}

template <class T> T* Tensor::mutableData()
{
    assert(m_type == typeOf<T>());
    return reinterpret_cast<T*>(mutableRawData());
}

std::size_t Tensor::storedBytes() const
{
    if (m_storedWidth == 0 || m_shape.empty() || m_shape.back() == 0) return byteSize();
    return byteSize() / static_cast<std::size_t>(m_shape.back()) * static_cast<std::size_t>(m_storedWidth);
}

std::byte* Tensor::mutableRawData()
{
    if (m_storage.use_count() > 1) {
        auto copy = allocate(storedBytes(), false);
        std::memcpy(copy.get(), m_storage.get(), storedBytes());
        m_storage = std::move(copy);
    }
    return m_storage.get();
}

Tensor TensorLayout::uninitialized(ElementType type, const std::vector<int64_t>& shape)
{
    Tensor t;
    t.m_type = type;
    t.m_shape = shape;
    t.m_count = countOf(shape);
    t.m_storage = allocate(static_cast<std::size_t>(t.m_count) * elementSize(type), false);
    return t;
}

Tensor TensorLayout::uninitializedWide(const std::vector<int64_t>& shape, int64_t storedWidth)
{
    Tensor t;
    t.m_type = ElementType::Float;
    t.m_shape = shape;
    t.m_count = countOf(shape);
    t.m_channelsLast = true;
    t.m_storedWidth = storedWidth;
    t.m_storage = allocate(t.storedBytes(), false);
    return t;
}

Tensor Tensor::reshaped(std::vector<int64_t> shape) const
{
    Tensor t = m_channelsLast ? TensorLayout::plain(*this) : *this;
    assert(countOf(shape) == m_count);
    t.m_shape = std::move(shape);
    return t;
}

template const float* Tensor::data<float>() const;
template const double* Tensor::data<double>() const;
template const int64_t* Tensor::data<int64_t>() const;
template const int32_t* Tensor::data<int32_t>() const;
template const int8_t* Tensor::data<int8_t>() const;
template const uint8_t* Tensor::data<uint8_t>() const;
template const bool* Tensor::data<bool>() const;
template float* Tensor::mutableData<float>();
template double* Tensor::mutableData<double>();
template int64_t* Tensor::mutableData<int64_t>();
template int32_t* Tensor::mutableData<int32_t>();
template int8_t* Tensor::mutableData<int8_t>();
template uint8_t* Tensor::mutableData<uint8_t>();
template bool* Tensor::mutableData<bool>();

}  // namespace uvo::onnx

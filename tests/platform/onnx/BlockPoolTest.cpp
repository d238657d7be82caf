// The pool of large working blocks: freed blocks of the sizes a run uses now must be reused, even
// when blocks of sizes used earlier fill the pool.
#include "platform/onnx/Kernel.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace uvo::onnx;

namespace {

long minorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

void touch(const std::shared_ptr<std::byte[]>& block, std::size_t bytes) { std::memset(block.get(), 1, bytes); }

}  // namespace

TEST(BlockPool, ReusesBlocksOfTheCurrentSizeWhenOlderSizesFillThePool)
{
    constexpr std::size_t kOldSize = std::size_t{2} << 20;
    constexpr std::size_t kNewSize = std::size_t{3} << 20;
    {
        // More than the pool keeps, all of one size that nothing asks for afterwards.
        std::vector<std::shared_ptr<std::byte[]>> old;
        for (int k = 0; k < 100; ++k) {
            old.push_back(allocateBuffer(kOldSize));
            touch(old.back(), kOldSize);
        }
    }
    touch(allocateBuffer(kNewSize), kNewSize);
    const long before = minorFaults();
    for (int round = 0; round < 4; ++round) touch(allocateBuffer(kNewSize), kNewSize);
    // A fresh 3 MB block would cost ~770 page faults each time.
    EXPECT_LT(minorFaults() - before, 200);
}

// The segmented sieve that verify trusts: every prime in order, across its segment
// boundaries, up to the end of the 32-bit range.
#include "eratosthenes.h"

#include "expected.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(SegmentedSieve, GivesThePlainSieveAcrossManySegments)
{
    // 4,000,000 spans about sixty segments of 65,536 numbers.
    constexpr int32_t kLimit = 4000000;
    const std::vector<int32_t> expected = expected::primesUpTo(kLimit);
    std::vector<uint32_t> all, segment;
    sieveStart();
    while (all.empty() || all.back() <= static_cast<uint32_t>(kLimit)) {
        sieveNext(segment);
        ASSERT_FALSE(segment.empty());
        all.insert(all.end(), segment.begin(), segment.end());
    }
    while (!all.empty() && all.back() > static_cast<uint32_t>(kLimit))
        all.pop_back();
    ASSERT_EQ(all.size(), expected.size());
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], static_cast<uint32_t>(expected[i])) << "prime of index " << i;
}

TEST(SegmentedSieve, EndsWithTheLargestPrimeOfThe32BitRange)
{
    // pi(2^31 - 1) = 105097565; the largest prime below 2^31 is 2^31 - 1 itself.
    sieveStart();
    std::vector<uint32_t> segment;
    uint64_t count = 0;
    uint32_t last = 0;
    for (;;) {
        sieveNext(segment);
        if (segment.empty())
            break;
        count += segment.size();
        last = segment.back();
    }
    EXPECT_EQ(count, 105097565u);
    EXPECT_EQ(last, 2147483647u);
    sieveNext(segment);
    EXPECT_TRUE(segment.empty());
}

TEST(SegmentedSieve, StartsAfreshAtTwo)
{
    std::vector<uint32_t> segment;
    sieveStart();
    sieveNext(segment);
    sieveNext(segment);
    sieveStart();
    sieveNext(segment);
    ASSERT_GE(segment.size(), 4u);
    EXPECT_EQ(segment[0], 2u);
    EXPECT_EQ(segment[1], 3u);
    EXPECT_EQ(segment[3], 7u);
}

} // namespace

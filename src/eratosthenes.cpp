// A segmented sieve of Eratosthenes over the odd numbers below 2^31.
#include "eratosthenes.h"

#include <algorithm>

namespace {

constexpr uint64_t kEnd = uint64_t(1) << 31; // every number of the sieve is below this
constexpr uint32_t kRootEnd = 46341;         // the first number whose square is at least kEnd
constexpr size_t kSegmentBytes = 32768;      // one byte per odd number: 65536 numbers a segment
constexpr uint64_t kSegmentSpan = 2 * kSegmentBytes;

std::vector<uint32_t> basePrimes;   // the odd primes below kRootEnd
std::vector<uint64_t> nextMultiple; // for each base prime, its next odd multiple to strike
std::vector<uint8_t> segment;       // 1 for each odd number of the segment not struck
uint64_t low = 0;                   // the segment covers low to low + kSegmentSpan - 1

} // namespace

void sieveStart()
{
    if (basePrimes.empty()) {
        std::vector<uint8_t> composite(kRootEnd, 0);
        for (uint32_t n = 3; n < kRootEnd; n += 2) {
            if (composite[n])
                continue;
            basePrimes.push_back(n);
            for (uint64_t m = uint64_t(n) * n; m < kRootEnd; m += 2 * n)
                composite[static_cast<size_t>(m)] = 1;
        }
    }
    nextMultiple.assign(basePrimes.size(), 0);
    for (size_t i = 0; i < basePrimes.size(); ++i)
        nextMultiple[i] = uint64_t(basePrimes[i]) * basePrimes[i]; // smaller multiples have a smaller factor
    segment.assign(kSegmentBytes, 1);
    low = 0;
}

void sieveNext(std::vector<uint32_t> &primes)
{
    primes.clear();
    if (low >= kEnd)
        return;
    const uint64_t high = low + kSegmentSpan < kEnd ? low + kSegmentSpan : kEnd;
    std::fill(segment.begin(), segment.end(), 1);
    for (size_t i = 0; i < basePrimes.size(); ++i) {
        const uint64_t p = basePrimes[i];
        if (p * p >= high)
            break;
        uint64_t m = nextMultiple[i];
        for (; m < high; m += 2 * p)
            segment[static_cast<size_t>((m - low) / 2)] = 0;
        nextMultiple[i] = m;
    }
    if (low == 0) {
        segment[0] = 0; // 1 is not prime, and 2 is the one even prime
        primes.push_back(2);
    }
    const size_t odds = static_cast<size_t>((high - low) / 2);
    for (size_t k = 0; k < odds; ++k)
        if (segment[k])
            primes.push_back(static_cast<uint32_t>(low + 2 * k + 1));
    low = high;
}

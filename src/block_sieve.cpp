// The block test of the engine: a segmented sieve of the odd numbers of a block by the
// divisor table, the first odd divisors crossed off at once by a repeating pattern.
#include "block_sieve.h"

#include <algorithm>
#include <cstring>

namespace {

// Odd numbers per segment: one byte each, so a segment stays in the first-level cache while
// the small divisors cross off their multiples in it; and per chunk of segments, which stays
// in the second-level cache while the large divisors cross off theirs.
constexpr uint32_t kSegment = 32768;
constexpr uint32_t kChunk = 16 * kSegment;
constexpr uint32_t kSmallDivisor = 8192;

// The odd divisors 3, 5, 7, 11 and 13 follow 2 in a table of primes: whether an odd number is
// a multiple of one of them repeats every 15015 odd numbers, so their multiples are crossed off
// a segment by copying the pattern. Only from 13 * 13 on are all of their multiples at least
// their squares.
constexpr uint32_t kPatternDivisors[] = {3, 5, 7, 11, 13};
constexpr size_t kPatternCount = sizeof kPatternDivisors / sizeof kPatternDivisors[0];
constexpr uint32_t kPatternPeriod = 3 * 5 * 7 * 11 * 13;
constexpr int64_t kPatternFrom = 13 * 13;

// The pattern from every phase on for a whole chunk: byte k is 1 when 2k + 1 is prime to
// the pattern's divisors.
const std::vector<uint8_t> &pattern()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(kPatternPeriod + kChunk, 1);
        for (uint32_t d : kPatternDivisors)
            for (uint32_t k = d / 2; k < b.size(); k += d) // 2k + 1 = d, 3d, 5d, ...
                b[k] = 0;
        return b;
    }();
    return bytes;
}

bool patternApplies(const uint32_t *divisors, size_t count, int64_t lo)
{
    if (lo < kPatternFrom || count <= kPatternCount)
        return false;
    for (size_t i = 0; i < kPatternCount; ++i)
        if (divisors[i + 1] != kPatternDivisors[i])
            return false;
    return true;
}

// Bit j of the result is the byte j of the 64 from bytes on, each 0 or 1.
inline uint64_t survivors(const uint8_t *bytes)
{
    uint64_t mask = 0;
    for (int w = 0; w < 8; ++w) {
        uint64_t eight;
        std::memcpy(&eight, bytes + 8 * w, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        eight = __builtin_bswap64(eight);
#endif
        // Each byte's low bit goes to bit b of the top byte, b the byte's place in memory.
        mask |= ((eight * 0x0102040810204080ULL) >> 56) << (8 * w);
    }
    return mask;
}

// The index of the square of odd d: the odd number 2k + 1 has index k.
inline uint64_t squareIndex(uint32_t d)
{
    return static_cast<uint64_t>(d) * d / 2;
}

// Crosses off the odd multiples of d in the length odd numbers from part on, from the one at
// index at (relative to part) on, d indexes apart; returns the index of the next, past the end.
inline uint32_t crossOff(uint8_t *part, uint32_t length, uint32_t at, uint32_t d)
{
    for (; at + 3 * d < length; at += 4 * d) {
        part[at] = 0;
        part[at + d] = 0;
        part[at + 2 * d] = 0;
        part[at + 3 * d] = 0;
    }
    for (; at < length; at += d)
        part[at] = 0;
    return at;
}

// Writes the odd numbers of a segment not crossed off to out and returns how many: byte k of
// seg, of length from s0 on, stands for 2 (s0 + k) + 1; zeros follow it up to the next
// multiple of 64.
size_t collect(const uint8_t *seg, uint32_t length, uint32_t s0, int32_t *out)
{
    int32_t *to = out;
    for (uint32_t g = 0; g < length; g += 64) {
        uint64_t bits = survivors(seg + g);
        const uint32_t base = s0 + g;
        while (bits != 0) {
            *to++ = static_cast<int32_t>(2 * (base + static_cast<uint32_t>(__builtin_ctzll(bits))) + 1);
            bits &= bits - 1;
        }
    }
    return static_cast<size_t>(to - out);
}

} // namespace

void BlockSieve::sieve(const uint32_t *divisors, size_t count, int64_t lo, int64_t hi, std::vector<int32_t> &primes)
{
    if (lo <= 2 && hi > 2)
        primes.push_back(2); // no divisor's square is at most 2
    // Odd number 2k + 1 has index k; the block's odd numbers have the indexes from first to end.
    const uint32_t first = static_cast<uint32_t>(lo / 2);
    const uint32_t end = static_cast<uint32_t>(hi / 2);
    if (first >= end)
        return;
    const bool patterned = patternApplies(divisors, count, lo);
    const size_t from = patterned ? kPatternCount + 1 : 1; // the odd divisors crossed off one by one

    // Each odd divisor d crosses off its odd multiples from max(d * d, lo) on; the even ones
    // are 2's. The squares increase with the divisors: those past the block are not needed.
    size_t bound = from;
    if (next_.size() < count)
        next_.resize(count);
    for (; bound < count; ++bound) {
        const uint64_t d = divisors[bound];
        const uint64_t square = d * d;
        if (square >= static_cast<uint64_t>(hi))
            break;
        const uint64_t start = std::max(square, static_cast<uint64_t>(lo));
        uint64_t multiple = (start + d - 1) / d;
        multiple += 1 - multiple % 2; // the next odd one
        next_[bound] = static_cast<uint32_t>(multiple * d / 2);
    }

    // The divisors below kSmallDivisor cross off their many multiples one segment at a time,
    // in the first-level cache; the larger ones their few multiples in the whole chunk at once,
    // so that no divisor costs a pass over each segment it does not touch.
    size_t split = from;
    while (split < bound && divisors[split] < kSmallDivisor)
        ++split;
    chunk_.resize(kChunk + 64);
    found_.resize(kSegment);
    uint8_t *const chunk = chunk_.data();
    const std::vector<uint8_t> &bytes = pattern();
    size_t smallReached = from, largeReached = split; // divisors whose square lies before the part's end
    for (uint32_t c0 = first; c0 < end; c0 += std::min(kChunk, end - c0)) {
        const uint32_t chunkLength = std::min(kChunk, end - c0);
        const uint32_t c1 = c0 + chunkLength;
        if (patterned)
            std::memcpy(chunk, bytes.data() + c0 % kPatternPeriod, chunkLength);
        else
            std::memset(chunk, 1, chunkLength);
        std::memset(chunk + chunkLength, 0, 64); // the scan below reads groups of 64
        while (largeReached < bound && squareIndex(divisors[largeReached]) < c1)
            ++largeReached;
        for (size_t i = split; i < largeReached; ++i)
            next_[i] = c0 + crossOff(chunk, chunkLength, next_[i] - c0, divisors[i]);
        for (uint32_t s0 = c0; s0 < c1; s0 += kSegment) {
            // Every segment but the chunk's last is whole, a multiple of 64.
            const uint32_t length = std::min(kSegment, c1 - s0);
            uint8_t *const seg = chunk + (s0 - c0);
            while (smallReached < split && squareIndex(divisors[smallReached]) < s0 + length)
                ++smallReached;
            for (size_t i = from; i < smallReached; ++i)
                next_[i] = s0 + crossOff(seg, length, next_[i] - s0, divisors[i]);
            const size_t found = collect(seg, length, s0, found_.data());
            primes.insert(primes.end(), found_.begin(), found_.begin() + static_cast<std::ptrdiff_t>(found));
        }
    }
}

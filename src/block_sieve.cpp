// The block test of the engine: a segmented sieve of a block by the divisor table, of the
// numbers prime to 30 when the table begins 2, 3, 5, of the odd numbers otherwise, the first
// divisors crossed off at once by a repeating pattern.
#include "block_sieve.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

// ---------------------------------------------------------------------------------------------
// The wheel of 30: of every 30 numbers, the eight prime to 2, 3 and 5, one bit each.

constexpr uint32_t kResidues[9] = {1, 7, 11, 13, 17, 19, 23, 29, 31}; // 31: the next turn's 1

// The place of a residue modulo 30 among the eight, or -1 when 2, 3 or 5 divides it.
constexpr int8_t kPlace[30] = {-1, 0,  -1, -1, -1, -1, -1, 1,  -1, -1, -1, 2,  -1, 3,  -1,
                               -1, -1, 4,  -1, 5,  -1, -1, -1, 6,  -1, -1, -1, -1, -1, 7};

// From a residue r modulo 30, how far it is to the next one prime to 30, 0 when r is.
constexpr uint8_t kToPrimeTo30[30] = {1, 0, 5, 4, 3, 2, 1, 0, 3, 2, 1, 0, 1, 0, 3,
                                      2, 1, 0, 1, 0, 3, 2, 1, 0, 5, 4, 3, 2, 1, 0};

// kFromPlace[r], r from 0 to 30: the bits of a byte whose residues are at least r.
constexpr uint8_t kFromPlace[31] = {0xFF, 0xFF, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFC, 0xFC, 0xFC,
                                    0xFC, 0xF8, 0xF8, 0xF0, 0xF0, 0xF0, 0xF0, 0xE0, 0xE0, 0xC0, 0xC0,
                                    0xC0, 0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};

// The wheel stands in for 2, 3 and 5 when they begin the table, from where every number that
// one of them divides is at least its square, and where the pattern below applies.
constexpr int64_t kWheelFrom = 17 * 17;
constexpr size_t kWheelTo = 3; // the table's first entries, 2, 3 and 5, are the wheel's

bool wheelApplies(const uint32_t *divisors, size_t count, int64_t lo)
{
    return lo >= kWheelFrom && count >= kWheelTo && divisors[0] == 2 && divisors[1] == 3 && divisors[2] == 5;
}

// Divisors of this many turns and more have few multiples in a segment: they cross them off in
// the whole chunk at once, the others one segment at a time.
constexpr uint32_t kManyTurns = 64;

// Bytes of a segment: the segment stays in the first-level cache while the divisors of few
// turns cross off their multiples in it; a block of the engine, 2^22 numbers, is four. And
// bytes of a chunk, which stays in the second-level cache while the others cross off theirs:
// a block of the engine is one.
constexpr uint32_t kWheelSegment = 36 * 1024;
constexpr uint32_t kWheelChunk = 8 * kWheelSegment;

// The primes after 5 up to 167, in the groups whose multiples a chunk starts without: whether
// a number prime to 30 is a multiple of one of a group repeats every product of the group
// bytes, so a chunk is the first group's pattern with each other's laid over it, instead of
// each prime crossing off its multiples. A group stands in for its primes when the table
// holds them, and every prime before them, in their places: a multiple p m of one of them
// below its square, m < p, has a smaller prime of the table among its factors, which trial
// division finds as well, and a block of the wheel, from 17 * 17 on, holds none of them
// itself.
constexpr uint32_t kPatternPrimes[] = {7,  11, 13, 17, 19,  23,  29,  31,  37,  41,  43,  47,  53,  59,  61,  67,
                                       71, 73, 79, 83, 89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149,
                                       151, 157, 163, 167};
// The end of each group in kPatternPrimes.
constexpr size_t kPatternGroupEnd[] = {4, 7, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36};
constexpr size_t kPatternGroups = sizeof kPatternGroupEnd / sizeof kPatternGroupEnd[0];

// Bytes of a chunk laid at once from each pattern, kept in the first-level cache meanwhile;
// no more than the shortest period.
constexpr uint32_t kPatternPiece = 2016;

// A group's pattern: one period, then its first kPatternPiece bytes again, so that a piece
// from any phase on is one stretch of it.
struct WheelPattern {
    uint32_t period = 1;
    std::vector<uint8_t> bytes;
};

using WheelPatterns = std::array<WheelPattern, kPatternGroups>;

const WheelPatterns &wheelPatterns()
{
    static const WheelPatterns patterns = [] {
        WheelPatterns all;
        size_t from = 0;
        for (size_t g = 0; g < kPatternGroups; ++g) {
            WheelPattern &w = all[g];
            for (size_t i = from; i < kPatternGroupEnd[g]; ++i)
                w.period *= kPatternPrimes[i];
            w.bytes.assign(w.period + kPatternPiece, 0xFF);
            // Each multiple p m of the group's primes with m prime to 30, within one period.
            const uint64_t numbers = 30 * static_cast<uint64_t>(w.period);
            for (size_t i = from; i < kPatternGroupEnd[g]; ++i) {
                const uint64_t p = kPatternPrimes[i];
                for (uint64_t base = 0; p * base < numbers; base += 30)
                    for (size_t j = 0; j < 8; ++j) {
                        const uint64_t n = p * (base + kResidues[j]);
                        if (n < numbers)
                            w.bytes[n / 30] &= static_cast<uint8_t>(~(1u << kPlace[n % 30]));
                    }
            }
            for (size_t k = w.period; k < w.bytes.size(); ++k)
                w.bytes[k] = w.bytes[k - w.period];
            from = kPatternGroupEnd[g];
        }
        return all;
    }();
    return patterns;
}

// How many groups stand in for the divisors after 2, 3 and 5: those whose primes, and all
// before them, the table holds in their places.
size_t patternGroups(const uint32_t *divisors, size_t count)
{
    size_t groups = 0;
    for (size_t i = 0; groups < kPatternGroups && kWheelTo + kPatternGroupEnd[groups] <= count; ++groups)
        for (; i < kPatternGroupEnd[groups]; ++i)
            if (divisors[kWheelTo + i] != kPatternPrimes[i])
                return groups;
    return groups;
}

// Where the machine has vectors of 32 bytes (x86-64 with AVX2), the patterns are laid and the
// numbers of a segment written with them, and its bits counted by the instruction that counts
// those of a word, by functions compiled for them beside those for every machine.
// Where it has AVX-512 as well (with its byte permutes and compress, VBMI and VBMI2), the
// numbers are written with vectors of 64 bytes.
#if defined(__x86_64__) && defined(__GNUC__)
#define KALTRO_WIDE_LANES 1
#define KALTRO_FOR_WIDE_LANES __attribute__((target("avx2,popcnt")))
#define KALTRO_FOR_WIDEST_LANES __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")))
bool haveWideLanes()
{
    static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    return wide;
}
bool haveWidestLanes()
{
    static const bool widest = haveWideLanes() && __builtin_cpu_supports("avx512f") &&
                               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
                               __builtin_cpu_supports("avx512vbmi2");
    return widest;
}
#else
bool haveWideLanes()
{
    return false;
}
bool haveWidestLanes()
{
    return false;
}
#endif

// Clears in `to` the bits that are clear in any of the four patterns at `from`.
inline void andInto(uint8_t *__restrict to, const uint8_t *__restrict const *from, uint32_t length)
{
    const uint8_t *__restrict a = from[0], *__restrict b = from[1], *__restrict c = from[2], *__restrict d = from[3];
    for (uint32_t i = 0; i < length; ++i)
        to[i] &= a[i] & b[i] & c[i] & d[i];
}

void andIntoNarrow(uint8_t *to, const uint8_t *const *from, uint32_t length)
{
    andInto(to, from, length);
}

#ifdef KALTRO_WIDE_LANES
KALTRO_FOR_WIDE_LANES void andIntoWide(uint8_t *to, const uint8_t *const *from, uint32_t length)
{
    andInto(to, from, length);
}
#endif

// Starts the chunk of `length` bytes from byte c0 on with the patterns of the first `groups`
// groups laid over each other, a piece at a time, four at once, with the wide vectors when
// `wide`; with none, with every bit set.
void layPatterns(uint8_t *chunk, uint32_t c0, uint32_t length, size_t groups, bool wide)
{
    if (groups == 0) {
        std::memset(chunk, 0xFF, length);
        return;
    }
    static const std::vector<uint8_t> none(kPatternPiece, 0xFF); // in place of a group beyond the last
    void (*const lay)(uint8_t *, const uint8_t *const *, uint32_t) =
#ifdef KALTRO_WIDE_LANES
        wide ? andIntoWide :
#endif
             andIntoNarrow;
    static_cast<void>(wide);
    const WheelPatterns &patterns = wheelPatterns();
    uint32_t phase[kPatternGroups];
    for (size_t g = 0; g < groups; ++g)
        phase[g] = c0 % patterns[g].period;
    for (uint32_t done = 0; done < length; done += kPatternPiece) {
        const uint32_t n = std::min(kPatternPiece, length - done);
        uint8_t *const piece = chunk + done;
        std::memcpy(piece, patterns[0].bytes.data() + phase[0], n);
        for (size_t g = 1; g < groups; g += 4) {
            const uint8_t *from[4];
            for (size_t i = 0; i < 4; ++i)
                from[i] = g + i < groups ? patterns[g + i].bytes.data() + phase[g + i] : none.data();
            lay(piece, from, n);
        }
        for (size_t g = 0; g < groups; ++g) {
            phase[g] += kPatternPiece;
            if (phase[g] >= patterns[g].period)
                phase[g] -= patterns[g].period;
        }
    }
}

// For a divisor of residue place R and a cofactor of place j: the bit that their product
// clears, and how many bytes further the product with the next cofactor lies beyond
// `turns` times the gap to it.
struct WheelStep {
    uint8_t keep[8];   // the byte's bits but the product's
    uint8_t carry[8];
};

constexpr WheelStep wheelStep(int R)
{
    WheelStep s{};
    const uint32_t b = kResidues[R];
    for (int j = 0; j < 8; ++j) {
        const uint32_t product = b * kResidues[j];
        s.keep[j] = static_cast<uint8_t>(~(1u << kPlace[product % 30]));
        s.carry[j] = static_cast<uint8_t>(b * kResidues[j + 1] / 30 - product / 30);
    }
    return s;
}

// The gaps between the residues, from each to the next.
constexpr uint32_t kGap[8] = {6, 4, 2, 4, 2, 4, 6, 2};

// Crosses off the multiples of the divisor 30 turns + kResidues[R] in the segment of `length`
// bytes from byte s0 on, from the one at byte `byte` with cofactor place `place` on; leaves
// them at the first beyond the segment. One by one to the end of the cofactor's turn of the
// wheel, then whole turns eight at a time at fixed distances as far as they fit, then the
// rest one by one.
template <int R>
inline void crossWheelAt(uint8_t *seg, uint32_t s0, uint32_t length, uint32_t &byte, uint32_t &place, uint32_t turns)
{
    static constexpr WheelStep s = wheelStep(R);
    size_t p = byte - s0; // 64 bits, so that seg + p serves every crossing of a turn
    uint32_t j = place;
    size_t step[8];
    for (int k = 0; k < 8; ++k)
        step[k] = turns * kGap[k] + s.carry[k];
    for (; j != 0; j = (j + 1) & 7) { // to the end of the turn
        if (p >= length)
            goto done;
        seg[p] &= s.keep[j];
        p += step[j];
    }
    {
        const size_t o1 = step[0], o2 = o1 + step[1], o3 = o2 + step[2], o4 = o3 + step[3];
        const size_t o5 = o4 + step[4], o6 = o5 + step[5], o7 = o6 + step[6];
        const size_t d = o7 + step[7];
        for (; p + o7 < length; p += d) {
            seg[p] &= s.keep[0];
            seg[p + o1] &= s.keep[1];
            seg[p + o2] &= s.keep[2];
            seg[p + o3] &= s.keep[3];
            seg[p + o4] &= s.keep[4];
            seg[p + o5] &= s.keep[5];
            seg[p + o6] &= s.keep[6];
            seg[p + o7] &= s.keep[7];
        }
    }
    // The rest, one crossing after another from place 0 on, each with its own constants; the
    // multiple beyond the segment stops it (within the turn, after the loop above).
#define KALTRO_CROSS(J)                                                                                                \
    if (p >= length) {                                                                                                 \
        j = J;                                                                                                         \
        goto done;                                                                                                     \
    }                                                                                                                  \
    seg[p] &= s.keep[J];                                                                                               \
    p += step[J];
    for (;;) {
        KALTRO_CROSS(0)
        KALTRO_CROSS(1)
        KALTRO_CROSS(2)
        KALTRO_CROSS(3)
        KALTRO_CROSS(4)
        KALTRO_CROSS(5)
        KALTRO_CROSS(6)
        KALTRO_CROSS(7)
    }
#undef KALTRO_CROSS
done:
    byte = s0 + static_cast<uint32_t>(p);
    place = j;
}

// For each value of a byte: how many of its bits are set, and the residues of those bits in
// increasing order, the rest 0.
struct ByteResidues {
    uint32_t residues[256][8] = {};
    uint8_t count[256] = {};
    constexpr ByteResidues()
    {
        for (int b = 0; b < 256; ++b)
            for (int j = 0; j < 8; ++j)
                if (b & (1 << j))
                    residues[b][count[b]++] = kResidues[j];
    }
};
constexpr ByteResidues kByteResidues;

// How many bits of the `length` bytes from seg on are set, eight bytes at a time (a count
// that the compiler makes one instruction where the machine has it).
inline size_t countBitsOf(const uint8_t *seg, uint32_t length)
{
    size_t count = 0;
    uint32_t k = 0;
    for (; k + 8 <= length; k += 8) {
        uint64_t x;
        std::memcpy(&x, seg + k, 8);
        x -= (x >> 1) & 0x5555555555555555ULL;
        x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
        x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
        count += static_cast<size_t>((x * 0x0101010101010101ULL) >> 56);
    }
    for (; k < length; ++k)
        count += kByteResidues.count[seg[k]];
    return count;
}

#ifdef KALTRO_WIDE_LANES
KALTRO_FOR_WIDE_LANES size_t countBitsWide(const uint8_t *seg, uint32_t length)
{
    return countBitsOf(seg, length);
}
#endif

// countBitsOf with the machine's count of a word's bits when `wide`.
size_t countBits(const uint8_t *seg, uint32_t length, bool wide)
{
#ifdef KALTRO_WIDE_LANES
    if (wide)
        return countBitsWide(seg, length);
#endif
    static_cast<void>(wide);
    return countBitsOf(seg, length);
}

// Values that collectLanes (8) and collectWidest (32) write beyond the last number of a segment.
constexpr size_t kCollectSpare = 32;

// Writes at `to` the numbers of a byte of the wheel whose bits are `bits` and whose turn
// begins at `base` (in every lane): eight values whatever its bits, in vectors of V. Returns
// the place after those whose bits are set.
template <typename V>
inline int32_t *writeByte(uint8_t bits, const V &base, int32_t *to)
{
    for (size_t h = 0; h < 8; h += sizeof(V) / sizeof(uint32_t)) {
        V values;
        std::memcpy(&values, kByteResidues.residues[bits] + h, sizeof values);
        values += base;
        std::memcpy(to + h, &values, sizeof values);
    }
    return to + kByteResidues.count[bits];
}

// Writes the numbers whose bits are left in the segment of `length` bytes from byte s0 on to
// out and returns how many; out has room for kCollectSpare more than that. Each byte writes
// eight values whatever its bits, and the next byte's overwrite those past its own.
template <typename V>
inline size_t collectLanes(const uint8_t *seg, uint32_t length, uint32_t s0, int32_t *out)
{
    int32_t *to = out;
    V base = V{} + 30 * s0;
    uint32_t k = 0;
    for (; k + 8 <= length; k += 8) {
        uint64_t eight; // the bytes from k on, byte k lowest
        std::memcpy(&eight, seg + k, sizeof eight);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        eight = __builtin_bswap64(eight);
#endif
        for (int b = 0; b < 8; ++b, eight >>= 8, base += 30)
            to = writeByte(static_cast<uint8_t>(eight), base, to);
    }
    for (; k < length; ++k, base += 30)
        to = writeByte(seg[k], base, to);
    return static_cast<size_t>(to - out);
}

// Four and eight values at once, in the lanes of a vector where the machine has them.
typedef uint32_t FourLanes __attribute__((vector_size(16)));
typedef uint32_t EightLanes __attribute__((vector_size(32)));

#ifdef KALTRO_WIDE_LANES
KALTRO_FOR_WIDE_LANES size_t collectWide(const uint8_t *seg, uint32_t length, uint32_t s0, int32_t *out)
{
    return collectLanes<EightLanes>(seg, length, s0, out);
}
#endif

#ifdef KALTRO_WIDE_LANES
// The places of the numbers of eight bytes of the wheel from the first one's turn on, 30 j +
// the i-th residue at byte 8 j + i: all below 256.
struct EightBytePlaces {
    alignas(64) uint8_t at[64] = {};
    constexpr EightBytePlaces()
    {
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 8; ++i)
                at[8 * j + i] = static_cast<uint8_t>(30 * j + kResidues[i]);
    }
};
constexpr EightBytePlaces kEightBytePlaces;

// The sixteen values base + the places from 16 c on, each place's byte moved to the low byte
// of its lane.
KALTRO_FOR_WIDEST_LANES __attribute__((always_inline)) inline __m512i valuesAt(__m512i places, int c, __m512i base)
{
    const __m512i from = _mm512_add_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                          _mm512_set1_epi32(16 * c));
    return _mm512_add_epi32(base, _mm512_maskz_permutexvar_epi8(0x1111111111111111ULL, from, places));
}

// Writes at `to` the numbers of the eight bytes whose bits are `bits` (the first byte's lowest)
// and whose turn begins at `base` (in every lane): the places of the bits set moved to the
// front in order, in the register (moved straight to memory they are slow on some machines),
// and written sixteen values at a time, 32 whatever the bits. Returns the place after them.
KALTRO_FOR_WIDEST_LANES __attribute__((always_inline)) inline int32_t *writeEight(uint64_t bits, __m512i base,
                                                                                  int32_t *to)
{
    const __m512i places = _mm512_maskz_compress_epi8(bits, _mm512_load_si512(kEightBytePlaces.at));
    const int count = __builtin_popcountll(bits);
    _mm512_storeu_si512(to, valuesAt(places, 0, base));
    _mm512_storeu_si512(to + 16, valuesAt(places, 1, base));
    if (count > 32) { // only where the primes are dense
        _mm512_storeu_si512(to + 32, valuesAt(places, 2, base));
        _mm512_storeu_si512(to + 48, valuesAt(places, 3, base));
    }
    return to + count;
}

// What collectLanes does, eight bytes at a time with AVX-512; out has room for kCollectSpare
// more than it returns.
KALTRO_FOR_WIDEST_LANES size_t collectWidest(const uint8_t *seg, uint32_t length, uint32_t s0, int32_t *out)
{
    __m512i base = _mm512_set1_epi32(static_cast<int>(30 * s0));
    int32_t *to = out;
    uint32_t k = 0;
    for (; k + 8 <= length; k += 8, base = _mm512_add_epi32(base, _mm512_set1_epi32(8 * 30))) {
        uint64_t eight; // the bytes from k on, byte k lowest
        std::memcpy(&eight, seg + k, sizeof eight);
        to = writeEight(eight, base, to);
    }
    if (k < length) { // the last bytes, the rest of the eight clear
        uint64_t rest = 0;
        std::memcpy(&rest, seg + k, length - k);
        to = writeEight(rest, base, to);
    }
    return static_cast<size_t>(to - out);
}
#endif

// collectWidest when `widest`, else collectLanes with the wide vectors when `wide`.
size_t collectWheel(const uint8_t *seg, uint32_t length, uint32_t s0, int32_t *out, bool wide, bool widest)
{
#ifdef KALTRO_WIDE_LANES
    if (widest)
        return collectWidest(seg, length, s0, out);
    if (wide)
        return collectWide(seg, length, s0, out);
#endif
    static_cast<void>(wide);
    static_cast<void>(widest);
    return collectLanes<FourLanes>(seg, length, s0, out);
}

} // namespace

void BlockSieve::sieve(const uint32_t *divisors, size_t count, int64_t lo, int64_t hi, BlockPrimes &primes)
{
    if (wheelApplies(divisors, count, lo))
        sieveWheel(divisors, count, lo, hi, primes);
    else
        sieveOdd(divisors, count, lo, hi, primes);
}

template <int R>
void BlockSieve::crossEach(uint8_t *seg, uint32_t s0, uint32_t length, std::vector<Crossing> &crossings)
{
    for (Crossing &x : crossings)
        crossWheelAt<R>(seg, s0, length, x.byte, x.place, x.turns);
}

void BlockSieve::crossAll(uint8_t *seg, uint32_t s0, uint32_t length, std::vector<Crossing> (&crossings)[8])
{
    crossEach<0>(seg, s0, length, crossings[0]);
    crossEach<1>(seg, s0, length, crossings[1]);
    crossEach<2>(seg, s0, length, crossings[2]);
    crossEach<3>(seg, s0, length, crossings[3]);
    crossEach<4>(seg, s0, length, crossings[4]);
    crossEach<5>(seg, s0, length, crossings[5]);
    crossEach<6>(seg, s0, length, crossings[6]);
    crossEach<7>(seg, s0, length, crossings[7]);
}

void BlockSieve::sieveWheel(const uint32_t *divisors, size_t count, int64_t lo, int64_t hi,
                            BlockPrimes &primes)
{
    // Byte k stands for the numbers 30 k + r prime to 30; the block's bytes are first to last.
    if (lo >= hi)
        return;
    const uint32_t first = static_cast<uint32_t>(lo / 30);
    const uint32_t last = static_cast<uint32_t>((hi - 1) / 30);
    const size_t groups = patternGroups(divisors, count);
    const bool wide = lanes_ != Lanes::Four && haveWideLanes();
    const bool widest = lanes_ == Lanes::Widest && haveWidestLanes();
    const size_t from = kWheelTo + (groups > 0 ? kPatternGroupEnd[groups - 1] : 0); // crossed off one by one

    // Each divisor d prime to 30 crosses off its multiples d m with m prime to 30, from the
    // first at least max(d * d, lo) on. A divisor that 3 or 5 divides has no such multiple:
    // all of its multiples are those of 3 or 5, which no candidate of the wheel is.
    for (size_t r = 0; r < 8; ++r) {
        small_[r].clear();
        large_[r].clear();
    }
    for (size_t i = from; i < count; ++i) {
        const uint32_t d = divisors[i];
        const uint64_t square = static_cast<uint64_t>(d) * d;
        if (square >= static_cast<uint64_t>(hi))
            break; // the squares increase with the divisors
        const int8_t residue = kPlace[d % 30];
        if (residue < 0)
            continue;
        const uint32_t start = static_cast<uint32_t>(std::max(square, static_cast<uint64_t>(lo)));
        uint32_t m = start / d + (start % d != 0);
        m += kToPrimeTo30[m % 30];
        const uint64_t multiple = static_cast<uint64_t>(d) * m;
        const Crossing x = {static_cast<uint32_t>(multiple / 30), d / 30, static_cast<uint32_t>(kPlace[m % 30])};
        (x.turns < kManyTurns ? small_ : large_)[residue].push_back(x);
    }

    // Chunks of equal length, and segments of equal length in each, each a multiple of 8
    // bytes but the last. The divisors with many multiples in a segment cross them off one
    // segment at a time, in the first-level cache; the others theirs in the whole chunk at
    // once, in the second, so that they cost no pass over each segment.
    const uint32_t bytes = last - first + 1;
    const uint32_t chunks = (bytes + kWheelChunk - 1) / kWheelChunk;
    const uint32_t chunkBytes = ((bytes + chunks - 1) / chunks + 7) / 8 * 8;
    bits_.resize(chunkBytes + 8);
    uint8_t *const chunk = bits_.data();
    for (uint32_t c0 = first; c0 <= last; c0 += chunkBytes) {
        const uint32_t chunkLength = std::min(chunkBytes, last + 1 - c0);
        layPatterns(chunk, c0, chunkLength, groups, wide);
        // The numbers of the first and last byte outside the block.
        if (c0 == first)
            chunk[0] &= kFromPlace[lo % 30];
        if (c0 + chunkLength == last + 1)
            chunk[chunkLength - 1] &= static_cast<uint8_t>(~kFromPlace[(hi - 1) % 30 + 1]);
        crossAll(chunk, c0, chunkLength, large_);
        const uint32_t segments = (chunkLength + kWheelSegment - 1) / kWheelSegment;
        const uint32_t segmentBytes = ((chunkLength + segments - 1) / segments + 7) / 8 * 8;
        for (uint32_t s0 = c0; s0 < c0 + chunkLength; s0 += segmentBytes) {
            const uint32_t length = std::min(segmentBytes, c0 + chunkLength - s0);
            uint8_t *const seg = chunk + (s0 - c0);
            crossAll(seg, s0, length, small_);
            // Straight into primes, which holds the values the collect writes beyond the last.
            const size_t found = countBits(seg, length, wide);
            const size_t before = primes.size();
            primes.resize(before + found + kCollectSpare);
            primes.resize(before + collectWheel(seg, length, s0, primes.data() + before, wide, widest));
        }
    }
}

void BlockSieve::sieveOdd(const uint32_t *divisors, size_t count, int64_t lo, int64_t hi, BlockPrimes &primes)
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

// The block sieve against trial division by the same divisor table, candidate by candidate:
// the first primes, the squares of the divisors and the numbers beside them, blocks across
// the sieve's segments and chunks and around page boundaries, the end of the 32-bit range,
// and tables that are short or not of primes at all.
#include "block_sieve.h"

#include "expected.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using Table = std::vector<uint32_t>;

// The candidates from lo to hi - 1 that trial division by the table accepts: c is rejected
// when a divisor whose square is at most c divides it, the divisors tried in table order.
std::vector<int32_t> trialDivision(const Table &table, int64_t lo, int64_t hi)
{
    std::vector<int32_t> accepted;
    for (int64_t c = lo; c < hi; ++c) {
        bool prime = true;
        for (uint32_t d : table) {
            if (static_cast<int64_t>(d) * d > c)
                break;
            if (c % d == 0) {
                prime = false;
                break;
            }
        }
        if (prime)
            accepted.push_back(static_cast<int32_t>(c));
    }
    return accepted;
}

// The first count primes as a divisor table.
Table firstPrimes(size_t count)
{
    const std::vector<int32_t> &p = expected::firstPrimes(count);
    return Table(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(count));
}

// Every prime up to the first one whose square is beyond the 32-bit range: 2 to 46349.
const Table &fullTable()
{
    static const Table table = [] {
        Table t;
        for (int32_t p : expected::primesUpTo(46349))
            t.push_back(static_cast<uint32_t>(p));
        return t;
    }();
    return table;
}

struct Block {
    int64_t lo, hi;
};

// The sieve of each block with one object (whose vectors are those given), as a worker sieves one block after another, and
// trial division by the same table.
::testing::AssertionResult sameAnswers(const Table &table, const std::vector<Block> &blocks,
                                       BlockSieve::Lanes lanes = BlockSieve::Lanes::Widest)
{
    BlockSieve sieve(lanes);
    for (const Block &b : blocks) {
        BlockPrimes got = {-1}; // what the sieve appends to stays in front
        sieve.sieve(table.data(), table.size(), b.lo, b.hi, got);
        const std::vector<int32_t> want = trialDivision(table, b.lo, b.hi);
        if (got.empty() || got[0] != -1)
            return ::testing::AssertionFailure() << "the block " << b.lo << ".." << b.hi << " lost what came before it";
        got.erase(got.begin());
        for (size_t i = 0; i < got.size() || i < want.size(); ++i) {
            if (i >= got.size() || i >= want.size() || got[i] != want[i]) {
                const bool extra = i < got.size() && (i >= want.size() || got[i] < want[i]);
                return ::testing::AssertionFailure()
                       << "block " << b.lo << ".." << b.hi << " of a table of " << table.size() << " divisors: "
                       << (extra ? std::to_string(got[i]) + " accepted, trial division rejects it"
                                 : std::to_string(want[i]) + " rejected, trial division accepts it");
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Blocks that begin at, end at and straddle the square of every divisor of the table.
std::vector<Block> aroundSquares(const Table &table, size_t step = 1)
{
    std::vector<Block> blocks;
    for (size_t i = 0; i < table.size(); i += step) {
        const int64_t square = static_cast<int64_t>(table[i]) * table[i];
        if (square >= (int64_t(1) << 31))
            break;
        blocks.push_back({std::max<int64_t>(2, square - 40), square});      // ends just before it
        blocks.push_back({square, square + 1});                              // the square alone
        blocks.push_back({square, std::min<int64_t>(square + 40, int64_t(1) << 31)}); // begins with it
        blocks.push_back({std::max<int64_t>(2, square - 21), std::min<int64_t>(square + 22, int64_t(1) << 31)});
    }
    return blocks;
}

} // namespace

TEST(BlockSieve, AcceptsWhatTrialDivisionAcceptsAmongTheFirstPrimes)
{
    // From 2 on, in blocks of every parity and length, before and after 13 * 13, from where the
    // first odd divisors are crossed off by their pattern.
    const std::vector<Block> blocks = {{2, 3},     {2, 4},     {2, 100},   {3, 169},   {168, 170}, {169, 170},
                                       {2, 20000}, {7, 8},     {9, 10},    {25, 26},   {170, 171}, {2, 65536}, {9, 200}, {12, 14},
                                       {65536, 200001}};
    for (size_t count : {1, 2, 3, 6, 7, 26, 100, 4793}) {
        SCOPED_TRACE(count);
        EXPECT_TRUE(sameAnswers(firstPrimes(count), blocks));
    }
}

TEST(BlockSieve, CrossesOffEachDivisorFromItsSquare)
{
    // Every divisor of the table: its square, the numbers beside it, and blocks that end or
    // begin there.
    EXPECT_TRUE(sameAnswers(fullTable(), aroundSquares(fullTable())));
    // Tables that hold not only primes: trial division by them still rejects exactly the
    // multiples of a divisor from its square on, and so must the sieve.
    const Table tables[] = {{2}, {2, 3}, {2, 7}, {2, 5, 7}, {2, 3, 9, 15, 25}, {2, 3, 5, 7, 11, 13, 15, 21, 221},
                            {2, 3, 5, 7, 11, 17}, {2, 35, 1001, 46339}};
    for (const Table &t : tables) {
        SCOPED_TRACE(t.back());
        EXPECT_TRUE(sameAnswers(t, aroundSquares(t)));
        EXPECT_TRUE(sameAnswers(t, {{2, 30000}, {300, 30000}, {1000001, 1003000}}));
    }
}

TEST(BlockSieve, AcceptsWhatTrialDivisionAcceptsAcrossSegmentsAndChunks)
{
    // Blocks of more than a chunk of odd numbers, from odd and even starts, so that divisors
    // carry their next multiple over segment and chunk ends; short tables too, whose divisors
    // all cross off segment by segment or chunk by chunk.
    const std::vector<Block> blocks = {{999983, 999983 + 2200001}, {1048576, 1048576 + 2 * 1048576 + 128}};
    EXPECT_TRUE(sameAnswers(fullTable(), blocks));
    EXPECT_TRUE(sameAnswers(firstPrimes(900), blocks)); // up to 6997: below the large divisors
    EXPECT_TRUE(sameAnswers({2, 3, 5, 7, 11, 13, 8501, 9001}, blocks));
    // The divisors from 8192 on cross off a whole chunk at a time: blocks of several chunks
    // beyond their squares, with a table of a few of them, some not prime.
    const Table large = {2, 3, 5, 7, 11, 13, 17, 8191, 8193, 8209, 9999, 10007, 40009, 46337};
    EXPECT_TRUE(sameAnswers(large, {{100000007, 100000007 + 2200001},
                                    {(int64_t(1) << 31) - 2200001, int64_t(1) << 31}}));
}

TEST(BlockSieve, AcceptsWhatTrialDivisionAcceptsAroundPageBoundaries)
{
    // The primes that end the first pages of 100000 and of 7, with the numbers around them.
    std::vector<Block> blocks;
    for (size_t page = 1; page <= 10; ++page) {
        const int64_t last = expected::prime(page * 100000 - 1);
        blocks.push_back({last - 300, last + 1});
        blocks.push_back({last, last + 300});
        blocks.push_back({last + 1, last + 300});
    }
    for (size_t page = 1; page <= 2000; page += 37) {
        const int64_t last = expected::prime(page * 7 - 1);
        blocks.push_back({std::max<int64_t>(2, last - 20), last + 1});
        blocks.push_back({last + 1, last + 40});
    }
    EXPECT_TRUE(sameAnswers(fullTable(), blocks));
}

TEST(BlockSieve, EndsWithTheLastPrimesOfThe32BitRange)
{
    const int64_t end = int64_t(1) << 31;
    EXPECT_TRUE(sameAnswers(fullTable(), {{end - 20000, end}, {end - 1, end}, {end - 30, end - 1}}));
    // Against the primes themselves, 2147483647 last.
    BlockSieve sieve;
    BlockPrimes got;
    sieve.sieve(fullTable().data(), fullTable().size(), end - (1 << 20), end, got);
    const std::vector<int32_t> last = expected::lastPrimesOfTheRange(100);
    ASSERT_GE(got.size(), last.size());
    EXPECT_EQ(std::vector<int32_t>(got.end() - static_cast<std::ptrdiff_t>(last.size()), got.end()), last);
}

TEST(BlockSieve, AcceptsWhatTrialDivisionAcceptsForTablesThatBeginWithTheWheel)
{
    // Tables that begin 2, 3, 5 are sieved on the wheel of 30 from 289 on, the next divisors
    // 7, 11, 13 and 17 by their pattern when they follow. Tables of primes and of others: 7
    // missing, 17 missing (no pattern), multiples of 3 and 5 (no multiple prime to 30),
    // squares and products of primes, the wheel alone.
    const Table tables[] = {{2, 3, 5},
                            {2, 3, 5, 7},
                            {2, 3, 5, 11, 13, 17, 19, 23},
                            {2, 3, 5, 7, 11, 13, 19, 23, 29},
                            {2, 3, 5, 9, 15, 21, 25, 35, 45, 49, 77, 121, 143},
                            {2, 3, 5, 7, 11, 13, 17, 25, 35, 49, 221, 1001, 1003, 30031, 46339},
                            {2, 3, 5, 7, 11, 13, 17, 31, 37, 41, 43, 47, 49, 53, 59, 61, 1861, 1867, 1871, 7681, 7691}};
    // Blocks that begin and end at every residue modulo 30, at and below 289, and blocks of
    // several segments of the wheel, whose ends fall inside a byte.
    std::vector<Block> blocks = {{288, 400}, {289, 290}, {289, 1000}, {290, 291}, {17 * 17 * 7, 17 * 17 * 7 + 30}};
    for (int64_t r = 0; r < 30; ++r)
        for (int64_t length : {1, 2, 29, 30, 31, 61, 240, 241})
            blocks.push_back({1000000 + r, 1000000 + r + length});
    blocks.push_back({10000019, 10000019 + 3 * 1105920 + 17});
    blocks.push_back({1 << 16, (1 << 16) + (1 << 20)});
    for (const Table &t : tables) {
        SCOPED_TRACE(t.back());
        EXPECT_TRUE(sameAnswers(t, blocks));
        EXPECT_TRUE(sameAnswers(t, aroundSquares(t)));
        for (size_t count = 3; count < t.size(); ++count) // the same table cut short
            EXPECT_TRUE(sameAnswers(Table(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(count)),
                                    {{289, 30000}, {1000003, 1000003 + 4000}}));
    }
    // Blocks of several chunks of the wheel (8.8 million numbers each), whose divisors of many
    // turns carry their next multiple from one chunk to the next and those of few from one
    // segment to the next.
    const Table chunked = {2, 3, 5, 7, 11, 13, 17, 19, 23, 7669, 7673, 7681, 7687, 9001, 30011, 46337};
    EXPECT_TRUE(sameAnswers(chunked, {{100000007, 100000007 + 22000001}, {(int64_t(1) << 31) - 18000001, int64_t(1) << 31}}));
    // Divisors of just below and just from 64 turns (1920), where those that cross off a whole
    // chunk at a time begin: both cross whole turns eight at a time as far as they fit.
    const Table turns64 = {2, 3, 5, 7, 11, 13, 17, 19, 23, 1901, 1907, 1913, 1919, 1931, 1933, 1949, 1951};
    EXPECT_TRUE(sameAnswers(turns64, {{100000007, 100000007 + 22000001}, {3999971, 3999971 + 1105920 + 29}}));
    // The full table by blocks of 2^20, from 2^16, as the engine hands them out, over the first
    // 2^23 numbers.
    std::vector<Block> engine;
    for (int64_t lo = 1 << 16; lo < (1 << 23); lo += 1 << 20)
        engine.push_back({lo, lo + (1 << 20)});
    EXPECT_TRUE(sameAnswers(fullTable(), engine));
}

TEST(BlockSieve, AcceptsWhatTrialDivisionAcceptsWhereThePatternsStandInForTheFirstPrimes)
{
    // The primes 7 to 167 start a chunk as patterns of a few at a time when the table holds
    // them, and all before them, in their places. The first primes up to 281, and the same
    // with one of them missing or replaced by a number that is no prime, early, in the middle
    // and at the end of the patterns; each cut short after every entry, so that a group is
    // whole, cut or absent.
    const Table primes = firstPrimes(60);
    std::vector<std::pair<std::string, Table>> tables = {{"the first primes", primes}};
    for (uint32_t missing : {7u, 19u, 43u, 101u, 163u, 167u}) {
        Table t;
        for (uint32_t p : primes)
            if (p != missing)
                t.push_back(p);
        tables.push_back({"without " + std::to_string(missing), t});
    }
    for (size_t at : {8u, 20u, 38u}) { // 23, 73 and 167 replaced by the next odd number
        Table t = primes;
        t[at] += 2;
        tables.push_back({std::to_string(t[at]) + " in place of " + std::to_string(primes[at]), t});
    }
    // Blocks from the first of the wheel on, below and beyond the squares of the patterns'
    // primes, across the pieces in which the patterns are laid, and across chunks.
    std::vector<Block> blocks = {{289, 30000}, {27889, 40000}, {1000003, 1000003 + 4000},
                                 {65537, 65537 + 3 * 1105920 + 29}};
    for (const auto &[name, t] : tables) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(sameAnswers(t, blocks));
        EXPECT_TRUE(sameAnswers(t, aroundSquares(t)));
        for (size_t count = 3; count < t.size() && count <= 42; ++count)
            EXPECT_TRUE(sameAnswers(Table(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(count)),
                                    {{289, 30000}, {1000003, 1000003 + 2000}}));
    }
}

TEST(BlockSieve, AcceptsWhatTrialDivisionAcceptsWithTheVectorsOfEveryMachine)
{
    // Where the machine has wider vectors, the sieve lays its patterns and writes its numbers
    // with them; those of four lanes, which every machine has, must give the same: blocks of
    // several chunks, blocks whose segments end inside a word of eight bytes, the end of the
    // range, with and without the patterns.
    std::vector<Block> blocks = {{1 << 16, (1 << 16) + (1 << 22)}, {10000019, 10000019 + 3 * 1105920 + 17},
                                 {(int64_t(1) << 31) - 3000001, int64_t(1) << 31}};
    for (int64_t length : {29, 31, 211, 241, 7 * 30 + 1})
        blocks.push_back({1000003, 1000003 + length});
    EXPECT_TRUE(sameAnswers(fullTable(), blocks, BlockSieve::Lanes::Four));
    EXPECT_TRUE(sameAnswers({2, 3, 5, 7, 11, 13, 17, 19, 23, 7669, 46337}, blocks, BlockSieve::Lanes::Four));
}

TEST(BlockSieve, WritesTheNumbersLeftWithEveryWidthOfVectors)
{
    // The widest vectors (AVX-512 where the machine has it), at most eight lanes (AVX2) and
    // four write a segment's numbers eight bytes, one byte, or part of one at a time: segments
    // of every length from 0 to 41 bytes, from the first byte of a turn and from inside it;
    // blocks whose last segment ends at every byte of a word of eight; and the numbers from
    // 289 on, dense enough for more than 32 in eight bytes.
    std::vector<Block> blocks = {{289, 1000}, {289, 529}, {293, 300}};
    for (int64_t bytes = 0; bytes <= 41; ++bytes) {
        blocks.push_back({30 * 33334, 30 * (33334 + bytes)});
        blocks.push_back({30 * 33334 + 13, 30 * (33334 + bytes) + 13});
        blocks.push_back({(int64_t(1) << 31) - 30 * bytes - 1, int64_t(1) << 31});
    }
    std::vector<Block> segmented;
    for (int64_t r = 0; r < 8; ++r)
        segmented.push_back({30 * 400000, 30 * (400000 + 2 * 36864 + 40 + r) - 11});
    for (BlockSieve::Lanes lanes : {BlockSieve::Lanes::Widest, BlockSieve::Lanes::Eight, BlockSieve::Lanes::Four}) {
        SCOPED_TRACE(static_cast<int>(lanes));
        EXPECT_TRUE(sameAnswers(fullTable(), blocks, lanes));
        EXPECT_TRUE(sameAnswers(firstPrimes(10), blocks, lanes));
        EXPECT_TRUE(sameAnswers(firstPrimes(100), segmented, lanes));
    }
}

// The engine's block test: the candidates of a block that trial division by a divisor table
// accepts, found by crossing off the multiples of each divisor from its square on.
#ifndef KALTRO_BLOCK_SIEVE_H
#define KALTRO_BLOCK_SIEVE_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Trial division by a table rejects a candidate c exactly when a divisor d of the table with
// d * d <= c divides c; crossing off the multiples m of every divisor d with m >= d * d gives
// the same answers, whatever the table holds, without one division per candidate.
//
// One object per thread: it keeps its scratch memory from one block to the next.
class BlockSieve {
public:
    // Appends to primes, in increasing order, every candidate c with lo <= c < hi that trial
    // division by the first count divisors accepts. The table begins with 2, and the entries
    // after it are odd and increasing; 2 <= lo and hi <= 2^31.
    void sieve(const uint32_t *divisors, size_t count, int64_t lo, int64_t hi, std::vector<int32_t> &primes);

private:
    std::vector<uint8_t> chunk_;     // one byte per odd number of a part of the block: 1 while not crossed off
    std::vector<uint32_t> next_;     // for each odd divisor, the index of its next odd multiple to cross off
    std::vector<int32_t> found_;     // the answers of one segment
};

#endif

// The engine's block test: the candidates of a block that trial division by a divisor table
// accepts, found by crossing off the multiples of each divisor from its square on.
#ifndef KALTRO_BLOCK_SIEVE_H
#define KALTRO_BLOCK_SIEVE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

// Memory for the numbers of a vector that leaves those it grows by unset, where the one who
// grows it writes each of them itself: the answers of a block cost no pass of zeros.
template <typename T>
struct LeftUnset {
    using value_type = T;
    LeftUnset() = default;
    template <typename U>
    LeftUnset(const LeftUnset<U> &) noexcept
    {
    }
    T *allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T *p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    template <typename U>
    void construct(U *p) noexcept
    {
        ::new (static_cast<void *>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args)
    {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U>
    bool operator==(const LeftUnset<U> &) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const LeftUnset<U> &) const noexcept
    {
        return false;
    }
};

// The primes of a block, in increasing order.
using BlockPrimes = std::vector<int32_t, LeftUnset<int32_t>>;

// Trial division by a table rejects a candidate c exactly when a divisor d of the table with
// d * d <= c divides c; crossing off the multiples m of every divisor d with m >= d * d gives
// the same answers, whatever the table holds, without one division per candidate.
//
// One object per block in flight, used by one thread at a time: it keeps its scratch memory
// from one block to the next.
class BlockSieve {
public:
    // The vectors with which the patterns are laid and a segment's numbers written: the
    // widest the machine has, at most eight lanes (AVX2, as on machines without AVX-512), or
    // the four lanes that every machine has.
    enum class Lanes { Widest, Eight, Four };
    explicit BlockSieve(Lanes lanes = Lanes::Widest) : lanes_(lanes) {}

    // Appends to primes, in increasing order, every candidate c with lo <= c < hi that trial
    // division by the first count divisors accepts. The table begins with 2, and the entries
    // after it are odd and increasing; 2 <= lo and hi <= 2^31.
    void sieve(const uint32_t *divisors, size_t count, int64_t lo, int64_t hi, BlockPrimes &primes);

private:
    // Where the next multiple of a divisor prime to 30 lies in the wheel's layout (one bit for
    // each number prime to 30, eight to a byte): its byte, and the place of its cofactor's
    // residue among the eight; the divisor is 30 * turns + its residue.
    struct Crossing {
        uint32_t byte;
        uint32_t turns;
        uint32_t place;
    };

    // A table that begins 2, 3, 5: only the numbers prime to 30 are sieved, from lo >= 289 on.
    void sieveWheel(const uint32_t *divisors, size_t count, int64_t lo, int64_t hi, BlockPrimes &primes);
    // Crosses off the multiples of the divisors of residue place R (of each place) in the part
    // of the wheel's bytes from s0 on, of length bytes, at seg.
    template <int R>
    static void crossEach(uint8_t *seg, uint32_t s0, uint32_t length, std::vector<Crossing> &crossings);
    static void crossAll(uint8_t *seg, uint32_t s0, uint32_t length, std::vector<Crossing> (&crossings)[8]);
    // Any other table, or a block that begins below 289: one byte per odd number.
    void sieveOdd(const uint32_t *divisors, size_t count, int64_t lo, int64_t hi, BlockPrimes &primes);

    Lanes lanes_;
    std::vector<uint8_t> chunk_;     // one byte per odd number of a part of the block: 1 while not crossed off
    std::vector<uint32_t> next_;     // for each odd divisor, the index of its next odd multiple to cross off
    std::vector<int32_t> found_;     // the answers of one segment
    std::vector<uint8_t> bits_;      // the wheel's chunk: bit j of byte k stands for 30 k + the j-th residue
    std::vector<Crossing> small_[8]; // the wheel's divisors of few turns, by the place of their residue
    std::vector<Crossing> large_[8]; // and those of many
};

#endif

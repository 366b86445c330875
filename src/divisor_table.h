// The engine's divisor table, shared by trial division (divisor_table.cpp, its owner) and the
// block pipeline (engine.cpp), which reads it and hands its entries to the blocks.
#ifndef KALTRO_DIVISOR_TABLE_H
#define KALTRO_DIVISOR_TABLE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine.h"

// The stored primes up to the square root of the largest candidate in range, in index order,
// filled through the source's divisor() as the candidates grow. Stored primes never change, so
// the table stays valid for the whole run. Beside each odd divisor d it keeps the inverse of d
// modulo 2^32 and (2^32 - 1) / d: c is a multiple of d exactly when c * inverse <= that limit,
// a multiply and a compare instead of a division.
//
// While workers run, the entries from `taken` on are a lookahead: stored primes read from the
// pages in memory without a file read or a message, so that workers may test candidates that
// need them. growDivisors takes each of them in turn, at the candidate where the fill on one
// thread would take it, and before any answer that needs it is used.
struct DivisorTable {
    std::vector<uint32_t> prime;
    std::vector<uint32_t> inverse;
    std::vector<uint32_t> limit;
    size_t taken = 0; // entries taken through divisor(); the rest are the lookahead
    bool complete = false; // every stored prime up to kMaxDivisor is in
    bool aheadComplete = false; // the lookahead reaches past kMaxDivisor
    bool oddAfterFirst = true; // 2 first, then odd primes only: the fast test applies
    bool increasing = true; // each entry above the one before
    bool wheelReady = false; // the table begins with the primes of the wheel
    size_t bound = 0; // divisors whose square is at most the last candidate
    uint64_t lowSquare = 1; // the last candidate lay in [lowSquare, highSquare)
    uint64_t highSquare = 0;
};

// The table, for reading; only divisor_table.cpp changes it.
extern const DivisorTable &divisors;

// The first divisors, which the wheel stands in for once the table begins with exactly them.
constexpr uint32_t kWheelPrimes[] = {2, 3, 5, 7, 11, 13};
constexpr size_t kWheelSize = sizeof kWheelPrimes / sizeof kWheelPrimes[0];

inline uint64_t square(uint32_t d)
{
    return static_cast<uint64_t>(d) * d;
}

// Takes the divisors from source from here on; true when it is another than the one before.
bool setDivisorSource(DivisorSource &source);

// The function that the table calls before it drops a lookahead found wrong: it must stop
// every reader of the lookahead (the blocks in flight) and drop the answers they gave.
void onWrongLookahead(void (*stopReaders)());

// Takes the next stored prime into the table; false when no further divisor is needed. This
// is the one place where a stored prime becomes a divisor.
bool growDivisors();

// Forgets the lookahead; no worker may be testing.
void dropLookahead();

// Gives the table room for every entry the fast test allows, so that it never moves while
// workers read it.
void reserveDivisors();

// The first candidate that needs a divisor beyond the table and its lookahead.
uint64_t tableReach();

// Extends the lookahead with the stored primes in memory until the table reaches `wanted`,
// as long as they keep the table in its fast form.
void lookAhead(uint64_t wanted);

// The first integer from `from` on that isPrime accepts, by trial division on this thread
// alone, or a value above kLastCandidate when the range holds none.
int64_t nextPrimeByDivision(int64_t from);

// Forgets the table.
void resetDivisors();

#endif

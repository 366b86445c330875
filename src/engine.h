// The engine: the divisor table taken from a source of divisors it knows only through
// DivisorSource, trial division by it for the first candidates, and blocks of candidates
// sieved by the same table, by the worker threads and the page fill, whose answers the page
// fill takes in order. The table and trial division live in divisor_table.cpp, the blocks in
// engine.cpp.
#ifndef KALTRO_ENGINE_H
#define KALTRO_ENGINE_H

#include <cstdint>

// The largest value a prime may have: the end of the signed 32-bit range.
constexpr int32_t kLastCandidate = 2147483647;

// Where the engine takes its divisors: the primes in index order (2 has index 0).
class DivisorSource {
public:
    virtual ~DivisorSource() = default;
    // The prime of index i, taken into the divisor table when the fill on one thread takes
    // it: the engine asks for each index once, in increasing order, at the candidate where
    // isPrime alone needs it. May read a file or end the program.
    virtual int32_t divisor(int32_t i) = 0;
    // The prime of index i when it is at hand without a file read or a message, for the
    // lookahead of the worker threads; false when it is not. Whatever it gives is taken again
    // through divisor() in its turn, and answers tested with a different value are dropped.
    virtual bool divisorInMemory(int32_t i, int32_t &value) = 0;
};

// Gives the engine its divisors from here on; a source other than the one before starts the
// divisor table afresh. The source must outlive its use.
void useDivisors(DivisorSource &source);

// Whether candidate is prime: trial division by the divisors whose square is at most the
// candidate, taken into the divisor table from the source as the candidates grow.
int isPrime(int32_t candidate);

// The first integer from `from` on that isPrime accepts, or a value above kLastCandidate when
// the range holds none. From 65536 on the answers come from blocks sieved by the same table
// (on the worker threads, or on this one when there are none), which reject exactly what
// trial division by it rejects. Whatever the number of threads, each stored prime is taken
// into the divisor table at the same candidate as isPrime alone takes it, so the page files
// read, the messages and the answers are those of trial division on one thread.
int64_t nextPrime(int64_t from);

// The primes from `from` on, at most `most` of them, that nextPrime would give one call after
// another from answers already tested, before the next divisor is due: primes points at them
// until the next call into the engine. Returns how many, 0 when nextPrime must go on. The page
// fill takes most primes this way, a run at a time.
int32_t readyPrimes(int64_t from, int32_t most, const int32_t *&primes);

// The number of threads that test candidates, the page fill's own included (threadCount() of
// the threads module); 1 is the fill on the calling thread alone. A worker that cannot be
// started leaves the ones that did.
void setTestingThreads(int32_t count);

// Drops the answers in flight and takes the blocks back from the worker threads (the threads
// module's, which stay until stopThreads), waiting for those they sieve; they get blocks again
// when next needed. Safe at any point, also while the run ends by an exception out of
// nextPrime.
void stopWorkers();

// Forgets the divisor table and every answer in flight (for a new run in tests).
void resetEngine();

#endif

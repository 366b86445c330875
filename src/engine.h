// The trial-division engine: the divisor table taken from the stored primes, the wheel of the
// first six primes, the vector blocks of divisor tests, and the worker threads that test
// blocks of candidates against the table while the page fill takes their answers in order.
#ifndef KALTRO_ENGINE_H
#define KALTRO_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <functional>

// Whether candidate is prime: trial division by the stored primes whose square is at most the
// candidate, taken into the divisor table through getPrime as the candidates grow.
int isPrime(int32_t candidate);

// The first integer from `from` on that isPrime accepts, or a value above kLastCandidate when
// the range holds none. Whatever the number of threads, each stored prime is taken into the
// divisor table at the same candidate as isPrime alone takes it, so the page files read, the
// messages and the answers are those of the fill on one thread.
int64_t nextPrime(int64_t from);

// The primes from `from` on, at most `most` of them, that nextPrime would give one call after
// another from answers already tested, before the next divisor is due: primes points at them
// until the next call into the engine. Returns how many, 0 when nextPrime must go on. The page
// fill takes most primes this way, a run at a time.
int32_t readyPrimes(int64_t from, int32_t most, const int32_t *&primes);

// The number of threads that test candidates, the page fill's own included; 1 is the fill on
// the calling thread alone. A worker that cannot be started leaves the ones that did.
void setTestingThreads(int32_t count);

// Runs part(0) to part(parts - 1), each once, on the calling thread and the worker threads
// that sieve blocks (started once, not per call), and returns when every part is done. part
// must not throw. Without workers every part runs on the calling thread.
void runParts(size_t parts, const std::function<void(size_t)> &part);

// Stops the worker threads and waits for them; they start again when next needed. Safe at any
// point, also while the run ends by an exception out of nextPrime.
void stopWorkers();

// Forgets the divisor table and every answer in flight (for a new run in tests).
void resetEngine();

#endif

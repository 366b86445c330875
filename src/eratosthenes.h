// The primes in increasing order by a segmented sieve of Eratosthenes: a check of the stored
// primes that shares nothing with the trial division that found them. Its memory is one
// segment of fixed size and the odd primes up to the square root of 2^31, however far it goes.
#ifndef KALTRO_ERATOSTHENES_H
#define KALTRO_ERATOSTHENES_H

#include <cstdint>
#include <vector>

// Starts the sieve afresh at 2.
void sieveStart();

// Replaces primes with the primes of the next segment, in increasing order; the segments
// follow each other without a gap and end at 2^31 - 1, after which primes is left empty.
void sieveNext(std::vector<uint32_t> &primes);

#endif

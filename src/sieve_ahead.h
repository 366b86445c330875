// The primes from 2 on, in the segments of the sieve of Eratosthenes, made on a thread of
// their own ahead of the reader that takes them, so that sieving and reading overlap.
#ifndef KALTRO_SIEVE_AHEAD_H
#define KALTRO_SIEVE_AHEAD_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

// The sieve's segments from 2 on, made up to about primesAhead primes ahead of the one who
// takes them. Where no thread can be started, the segments are made when they are taken. The
// sieve is one for the process: a SieveAhead waits until the one before it has ended.
class SieveAhead {
public:
    explicit SieveAhead(size_t primesAhead);
    ~SieveAhead();
    SieveAhead(const SieveAhead &) = delete;
    SieveAhead &operator=(const SieveAhead &) = delete;

    // Replaces primes with the next segment's; empty past the last prime of the 32-bit range.
    // Throws what the thread met making it (no memory).
    void next(std::vector<uint32_t> &primes);

private:
    void make();

    std::unique_lock<std::mutex> sieveOwned_; // the one sieve, held for the whole life
    std::mutex m_;
    std::condition_variable changed_;
    const size_t primesAhead_;
    std::deque<std::vector<uint32_t>> ready_; // made, in order
    size_t readyPrimes_ = 0;                  // the primes they hold
    std::exception_ptr failure_;
    bool stop_ = false;
    std::thread maker_;
};

#endif

// The sieve's segments made on a thread of their own, ahead of the reader that takes them.
#include "sieve_ahead.h"

#include <system_error>
#include <utility>

#include "eratosthenes.h"
#include "threads.h"

namespace {

// Guards the sieve, whose state is one for the process.
std::mutex sieveInUse;

} // namespace

SieveAhead::SieveAhead(size_t primesAhead) : sieveOwned_(sieveInUse), primesAhead_(primesAhead)
{
    sieveStart();
    try {
        const SignalsBlocked blocked; // a signal goes to the threads of the program
        maker_ = std::thread([this] { make(); });
    } catch (const std::system_error &) {
    }
}

SieveAhead::~SieveAhead()
{
    {
        const std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    changed_.notify_all();
    if (maker_.joinable())
        maker_.join();
}

void SieveAhead::next(std::vector<uint32_t> &primes)
{
    if (!maker_.joinable()) {
        sieveNext(primes);
        return;
    }
    std::unique_lock<std::mutex> lock(m_);
    changed_.wait(lock, [this] { return !ready_.empty() || failure_; });
    if (ready_.empty())
        std::rethrow_exception(failure_);
    primes.swap(ready_.front());
    ready_.pop_front();
    readyPrimes_ -= primes.size();
    changed_.notify_all();
}

void SieveAhead::make()
{
    try {
        for (bool end = false; !end;) {
            std::vector<uint32_t> segment;
            sieveNext(segment);
            end = segment.empty();
            std::unique_lock<std::mutex> lock(m_);
            changed_.wait(lock, [this] { return stop_ || ready_.empty() || readyPrimes_ < primesAhead_; });
            if (stop_)
                return;
            readyPrimes_ += segment.size();
            ready_.push_back(std::move(segment));
            changed_.notify_all();
        }
    } catch (...) { // no memory: the reader that waits for the segment gets the exception
        const std::lock_guard<std::mutex> lock(m_);
        failure_ = std::current_exception();
        changed_.notify_all();
    }
}

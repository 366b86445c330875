// The threads of a run beyond its own: the count, runParts and the blocked signals.
#include "threads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace {

int32_t count = 1;

} // namespace

int32_t threadCount()
{
    return count;
}

void setThreadCount(int32_t wanted)
{
    count = std::max<int32_t>(wanted, 1);
}

SignalsBlocked::SignalsBlocked()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before_);
}

SignalsBlocked::~SignalsBlocked()
{
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

void runParts(size_t parts, const std::function<void(size_t)> &part)
{
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t i = next++; i < parts; i = next++)
            part(i);
    };
    std::vector<std::thread> helpers;
    const size_t wanted = std::min(parts, static_cast<size_t>(count)) - (parts > 0 ? 1 : 0);
    if (wanted > 0) {
        const SignalsBlocked blocked;
        try {
            helpers.reserve(wanted);
            while (helpers.size() < wanted)
                helpers.emplace_back(work);
        } catch (const std::system_error &) {
            // The parts go to the threads that started.
        }
    }
    work();
    for (std::thread &h : helpers)
        h.join();
}

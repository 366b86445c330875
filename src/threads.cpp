// The threads of a run beyond its own: the count, the threads of runParts and the blocked
// signals.
#include "threads.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

int32_t count = 1;

// The threads that run the parts of runParts: started when a job first needs them, at most
// count - 1, and kept for the next job, so a run starts them once however many pages it
// formats. Between jobs they wait for the next; what a job's parts write is the caller's once
// runParts returns, since the last part's end is seen under the lock.
struct Helpers {
    std::mutex lock;
    std::condition_variable work; // the threads wait here for a part
    std::condition_variable done; // runParts waits here for the last part
    std::vector<std::thread> threads;
    bool startFailed = false; // a thread could not be started: no more attempts
    bool stopping = false;
    const std::function<void(size_t)> *job = nullptr;
    size_t parts = 0; // of the job
    size_t next = 0;  // the next part to run
    size_t left = 0;  // parts not yet done

    ~Helpers() { stop(); }

    void stop()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            stopping = true;
        }
        work.notify_all();
        for (std::thread &t : threads)
            t.join();
        threads.clear();
        stopping = false;
        startFailed = false;
    }
};
Helpers helpers;

// Runs the next part of the job on this thread; g holds the lock before and after.
void runPart(std::unique_lock<std::mutex> &g)
{
    Helpers &h = helpers;
    const std::function<void(size_t)> &part = *h.job;
    const size_t i = h.next++;
    g.unlock();
    part(i);
    g.lock();
    if (--h.left == 0)
        h.done.notify_all();
}

void helperLoop()
{
    Helpers &h = helpers;
    std::unique_lock<std::mutex> g(h.lock);
    for (;;) {
        h.work.wait(g, [&] { return h.stopping || (h.job != nullptr && h.next < h.parts); });
        if (h.stopping)
            return;
        runPart(g);
    }
}

} // namespace

int32_t threadCount()
{
    return count;
}

void setThreadCount(int32_t wanted)
{
    if (std::max<int32_t>(wanted, 1) != count)
        stopThreads();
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
    const size_t wanted = parts > 0 ? std::min(parts, static_cast<size_t>(count)) - 1 : 0;
    Helpers &h = helpers;
    std::unique_lock<std::mutex> g(h.lock);
    if (wanted > h.threads.size() && !h.startFailed) {
        const SignalsBlocked blocked;
        try {
            while (h.threads.size() < wanted)
                h.threads.emplace_back(helperLoop);
        } catch (const std::system_error &) {
            h.startFailed = true; // the parts go to the threads that started
        }
    }
    const size_t called = std::min(wanted, h.threads.size());
    h.job = &part;
    h.parts = parts;
    h.next = 0;
    h.left = parts;
    g.unlock();
    if (called == h.threads.size())
        h.work.notify_all();
    else
        for (size_t i = 0; i < called; ++i)
            h.work.notify_one();
    g.lock();
    while (h.next < h.parts)
        runPart(g);
    h.done.wait(g, [&] { return h.left == 0; });
    h.job = nullptr;
}

void stopThreads()
{
    helpers.stop();
}

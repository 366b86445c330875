// The threads of a run beyond its own: the count, the threads that run the parts of runParts
// and the background work, and the blocked signals.
#include "threads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform_files.h"

namespace {

int32_t count = 1;
int32_t cpus = 1; // that the process may run on, when the count was last changed

// The threads of JobsInOrder that run: they take a CPU from the others while they write.
std::atomic<int32_t> jobThreads{0};

// The threads beyond the caller's: started when first needed, at most count - 1, and kept for
// the run, so a run starts them once however many pages it fills and formats. They run the
// parts of runParts first and, while none waits, the pieces of the background work (the
// engine's blocks). What a job's parts write is the caller's once runParts returns, since the
// last part's end is seen under the lock.
struct Helpers {
    std::mutex lock;
    std::condition_variable work;  // the threads wait here for a part or a piece
    std::condition_variable done;  // runParts waits here for the last part
    std::condition_variable quiet; // setBackgroundWork waits here for the pieces running
    std::vector<std::thread> threads;
    bool startFailed = false; // a thread could not be started: no more attempts
    bool stopping = false;
    const std::function<void(size_t)> *job = nullptr;
    size_t parts = 0; // of the job
    size_t next = 0;  // the next part to run
    size_t left = 0;  // parts not yet done
    BackgroundWork *background = nullptr;
    uint64_t signals = 0;      // counts the calls of backgroundWaits
    size_t inBackground = 0;   // threads running a piece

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

// Constructed when first used, after every object of the program that hands it background
// work, so it is destroyed, and its threads stopped, before them.
Helpers &helpers()
{
    static Helpers h;
    return h;
}

bool partWaiting(const Helpers &h)
{
    return h.job != nullptr && h.next < h.parts;
}

// The helpers that may run pieces of the background work now.
int32_t backgroundRoom()
{
    return helpersInBackground(count, cpus, jobThreads.load(std::memory_order_relaxed) > 0);
}

// Runs the next part of the job on this thread; g holds the lock before and after.
void runPart(Helpers &h, std::unique_lock<std::mutex> &g)
{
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
    Helpers &h = helpers();
    std::unique_lock<std::mutex> g(h.lock);
    uint64_t seen = h.signals;
    bool more = false; // the last piece ran: another may wait
    for (;;) {
        if (!more)
            h.work.wait(g, [&] { return h.stopping || partWaiting(h) || (h.background && h.signals != seen); });
        if (h.stopping)
            return;
        if (partWaiting(h)) {
            runPart(h, g); // the page fill waits for it
            continue;
        }
        seen = h.signals;
        if (!h.background || static_cast<int32_t>(h.inBackground) >= backgroundRoom()) {
            more = false; // the page fill takes the pieces this thread leaves
            continue;
        }
        BackgroundWork *const w = h.background;
        ++h.inBackground;
        g.unlock();
        more = w->runOne();
        g.lock();
        if (--h.inBackground == 0)
            h.quiet.notify_all();
    }
}

// Starts the threads still missing up to wanted; g holds the lock.
void startUpTo(Helpers &h, size_t wanted)
{
    if (wanted <= h.threads.size() || h.startFailed)
        return;
    const SignalsBlocked blocked;
    try {
        while (h.threads.size() < wanted)
            h.threads.emplace_back(helperLoop);
    } catch (const std::system_error &) {
        h.startFailed = true; // the work goes to the threads that started
    }
}

} // namespace

int32_t threadCount()
{
    return count;
}

void setThreadCount(int32_t wanted)
{
    // The helpers read both, so they change while none runs.
    if (std::max<int32_t>(wanted, 1) != count) {
        stopThreads();
        count = std::max<int32_t>(wanted, 1);
        cpus = availableCpus();
    }
}

int32_t helpersInBackground(int32_t threads, int32_t cpus, bool jobThread)
{
    const int32_t helpers = std::max(threads, 1) - 1;
    return jobThread ? std::min(helpers, std::max(cpus - 2, 0)) : helpers;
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
    Helpers &h = helpers();
    std::unique_lock<std::mutex> g(h.lock);
    startUpTo(h, wanted);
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
        runPart(h, g);
    h.done.wait(g, [&] { return h.left == 0; });
    h.job = nullptr;
}

size_t startThreads()
{
    Helpers &h = helpers();
    std::lock_guard<std::mutex> g(h.lock);
    startUpTo(h, static_cast<size_t>(count) - 1);
    return h.threads.size();
}

void setBackgroundWork(BackgroundWork *work)
{
    Helpers &h = helpers();
    std::unique_lock<std::mutex> g(h.lock);
    h.background = work;
    h.quiet.wait(g, [&] { return h.inBackground == 0 || work != nullptr; });
}

void backgroundWaits(size_t pieces)
{
    Helpers &h = helpers();
    {
        std::lock_guard<std::mutex> g(h.lock);
        ++h.signals;
    }
    if (backgroundRoom() == 0)
        return; // the page fill tests them
    if (pieces > 1)
        h.work.notify_all();
    else if (pieces == 1)
        h.work.notify_one();
}

void stopThreads()
{
    helpers().stop();
}

JobsInOrder::~JobsInOrder()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
        jobs_.clear(); // the jobs not begun are dropped
    }
    posted_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
        --jobThreads;
    }
}

void JobsInOrder::loop()
{
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        posted_.wait(g, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty())
            return; // stopping
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        g.unlock();
        job.run();
        job.run = nullptr;
        g.lock();
        // The poster is woken when a job with a bound ends, which may make room for its post,
        // and when the last one ends, for its wait; not at every job without a bound that runs
        // while it waits for room.
        --unfinished_;
        bounded_ -= job.bounded ? 1 : 0;
        if (job.bounded || unfinished_ == 0)
            ran_.notify_all();
    }
}

void JobsInOrder::post(std::function<void()> job, size_t most)
{
    std::unique_lock<std::mutex> g(lock_);
    if (!thread_.joinable() && !startFailed_) {
        const SignalsBlocked blocked;
        try {
            thread_ = std::thread([this] { loop(); });
            ++jobThreads;
        } catch (const std::system_error &) {
            startFailed_ = true;
        }
    }
    if (startFailed_) {
        // No thread: the job runs here, after every one posted before it.
        ran_.wait(g, [&] { return unfinished_ == 0; });
        g.unlock();
        job();
        return;
    }
    const bool bounded = most != kNoBound;
    if (bounded)
        ran_.wait(g, [&] { return bounded_ < most; });
    jobs_.push_back(Job{std::move(job), bounded});
    ++unfinished_;
    bounded_ += bounded ? 1 : 0;
    g.unlock();
    posted_.notify_one();
}

void JobsInOrder::wait()
{
    std::unique_lock<std::mutex> g(lock_);
    ran_.wait(g, [&] { return unfinished_ == 0; });
}

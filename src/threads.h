// The threads of a run beyond its own: how many may work at once, the parts of a job run on
// them, and the signal mask that keeps interrupts on the page fill's thread.
#ifndef KALTRO_THREADS_H
#define KALTRO_THREADS_H

#include <signal.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// The number of threads that may work at once, the calling thread included; at least 1.
int32_t threadCount();
void setThreadCount(int32_t count);

// Runs part(0) to part(parts - 1), each once, on at most threadCount() threads at once, the
// calling thread among them, and returns when every part is done. part must not throw. The
// other threads are started by the first job that needs them and serve every later one, before
// any background work; parts that no thread could be started for run on the calling thread.
// One caller at a time.
void runParts(size_t parts, const std::function<void(size_t)> &part);

// Work that the same threads do whenever no part of a job of runParts waits: the engine's
// blocks, one piece at a time.
class BackgroundWork {
public:
    virtual ~BackgroundWork() = default;
    // Runs one piece on the calling thread if one waits; false when none did.
    virtual bool runOne() = 0;
};

// Hands the threads the work they do between the parts of jobs, or none (nullptr); with none,
// returns once no thread runs a piece any more.
void setBackgroundWork(BackgroundWork *work);

// How many of the threads beyond the caller's may run pieces of the background work at once,
// of a count of threads on cpus CPUs, where a thread of JobsInOrder runs (jobThread) or none:
// every one, but never so many that the page fill, the thread of the jobs and they need more
// CPUs than there are, since the page fill, woken with its next page ready, would wait for a
// CPU while the thread of the jobs waits for that page. The page fill tests the pieces they
// leave. The run uses its count, the CPUs when the count was set and whether the thread of
// any JobsInOrder runs.
int32_t helpersInBackground(int32_t threads, int32_t cpus, bool jobThread);

// Starts the threads still missing, up to threadCount() - 1; returns how many there are.
size_t startThreads();

// Wakes threads for pieces of the background work that now wait: one for one, all for more.
void backgroundWaits(size_t pieces);

// Stops the threads and waits for them, each after the part or piece it runs; they start
// again when next needed.
void stopThreads();

// A thread of its own that runs jobs one after another, in the order they were posted, while
// the thread that posts them goes on; it computes nothing for the page fill, it waits for the
// system (the saves' writes and syncs). Started by the first job, with every signal blocked,
// and stopped, after the job it runs, when destroyed; where it cannot be started, each job
// runs on the caller at its post. One poster, which alone may wait; a job must not throw.
class JobsInOrder {
public:
    JobsInOrder() = default;
    ~JobsInOrder();
    JobsInOrder(const JobsInOrder &) = delete;
    JobsInOrder &operator=(const JobsInOrder &) = delete;

    // Posts job, waiting first while `most` jobs posted with a bound (at least 1) have not run to
    // their end; a job posted with none (kNoBound) never waits, and counts for no bound.
    static constexpr size_t kNoBound = 0;
    void post(std::function<void()> job, size_t most);
    // Returns once every posted job has run; what they wrote is then the caller's.
    void wait();

private:
    struct Job {
        std::function<void()> run;
        bool bounded;
    };

    void loop();

    std::mutex lock_;
    std::condition_variable posted_, ran_;
    std::deque<Job> jobs_;
    size_t unfinished_ = 0; // posted and not yet run to their end
    size_t bounded_ = 0; // of them, those posted with a bound
    bool stopping_ = false;
    bool startFailed_ = false;
    std::thread thread_;
};

// Signals go to the page fill's thread alone: the threads it starts begin with every signal
// blocked, while one of these lives.
class SignalsBlocked {
public:
    SignalsBlocked();
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked &) = delete;
    SignalsBlocked &operator=(const SignalsBlocked &) = delete;

private:
    sigset_t before_;
};

#endif

// The threads of a run beyond its own: how many may work at once, the parts of a job run on
// them, and the signal mask that keeps interrupts on the page fill's thread.
#ifndef KALTRO_THREADS_H
#define KALTRO_THREADS_H

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <functional>

// The number of threads that may work at once, the calling thread included; at least 1.
int32_t threadCount();
void setThreadCount(int32_t count);

// Runs part(0) to part(parts - 1), each once, on at most threadCount() threads at once, the
// calling thread among them, and returns when every part is done. part must not throw. Parts
// that no thread could be started for run on the calling thread.
void runParts(size_t parts, const std::function<void(size_t)> &part);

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

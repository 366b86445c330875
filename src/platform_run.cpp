// The run's console, its signals and the end of the program,
// rebuilt on the standard library and POSIX.
#include "platform_run.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "general.h"

std::atomic<int> stopRequested{0};

namespace {

int firstConsoleError = 0;
std::atomic<int> firstInterrupt{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch lock-free atomics");

// A failed write to standard output is kept, and the run asked to stop.
void noteConsoleFailure()
{
    if (firstConsoleError == 0)
        firstConsoleError = errno != 0 ? errno : EIO;
    stopRequested = 1;
}

extern "C" void onInterrupt(int sig)
{
    int none = 0;
    firstInterrupt.compare_exchange_strong(none, sig);
    stopRequested = 1;
}

const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

} // namespace

void con(const char *fmt, std::initializer_list<Arg> args)
{
    // Names and words go out with their control characters as \xHH, as kaltro-query shows
    // them, so that a name planted in a settings file never reaches the terminal as an escape
    // sequence; the texts of the messages themselves hold none of them.
    std::vector<std::string> shown;
    shown.reserve(args.size()); // the texts stay where the arguments point to them
    std::vector<Arg> escaped(args.begin(), args.end());
    for (Arg &arg : escaped)
        if (arg.kind == Arg::Text) {
            shown.push_back(escapeControls(arg.s));
            arg.s = shown.back().c_str();
        }
    std::string bytes;
    appendText(bytes, format(fmt, escaped.data(), escaped.data() + escaped.size()));
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::ferror(stdout))
        noteConsoleFailure();
}

void flushConsole()
{
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        noteConsoleFailure();
}

int consoleError()
{
    return firstConsoleError;
}

void catchInterrupts()
{
    for (int sig : kInterrupts) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue; // as under nohup: the caller wants it ignored
        struct sigaction act {};
        act.sa_handler = onInterrupt;
        sigemptyset(&act.sa_mask);
        for (int other : kInterrupts)
            sigaddset(&act.sa_mask, other);
        act.sa_flags = SA_RESTART; // a save in progress goes on undisturbed
        ::sigaction(sig, &act, nullptr);
    }
}

void ignoreFileSizeSignal()
{
    struct sigaction act {};
    act.sa_handler = SIG_IGN;
    sigemptyset(&act.sa_mask);
    ::sigaction(SIGXFSZ, &act, nullptr);
}

int caughtInterrupt()
{
    return firstInterrupt;
}

void adviseLargePages(void *begin, size_t bytes)
{
#ifdef MADV_HUGEPAGE
    // The advice covers whole pages: those that lie inside the buffer.
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return;
    const uintptr_t unit = static_cast<uintptr_t>(page);
    const uintptr_t from = reinterpret_cast<uintptr_t>(begin);
    const uintptr_t first = (from + unit - 1) / unit * unit, last = (from + bytes) / unit * unit;
    if (first < last)
        (void)::madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#else
    (void)begin;
    (void)bytes;
#endif
}

void endBySignal(int sig)
{
    std::fflush(stdout);
    struct sigaction act {};
    act.sa_handler = SIG_DFL;
    sigemptyset(&act.sa_mask);
    ::sigaction(sig, &act, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(sig);
    ::_exit(128 + sig); // not reached: the default action of these signals ends the process
}

void endProgram(int status)
{
    throw ProgramEnd{status};
}

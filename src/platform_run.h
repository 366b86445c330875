// What the generator's run takes from the system beside its files: the console, the signals
// that stop a run between two saves, the advice on its large buffers, and the end of the
// program. The read library links none
// of it.
#ifndef KALTRO_PLATFORM_RUN_H
#define KALTRO_PLATFORM_RUN_H

#include <atomic>
#include <cstddef>
#include <initializer_list>

#include "text.h"

// Writes formatted text to standard output through the text stream. A write that fails
// is remembered (consoleError) and asks the run to stop (stopRequested).
void con(const char *fmt, std::initializer_list<Arg> args = {});
void flushConsole();

// The errno of the first write to standard output that failed, else 0.
int consoleError();

// Set by an interrupt or a failed write to standard output: the run stops at its next point
// between two saves. Atomic, since the handler may run on any thread of the process.
extern std::atomic<int> stopRequested;

// SIGINT, SIGTERM and SIGHUP only set stopRequested from here on (a signal that was ignored
// when the program started stays ignored).
void catchInterrupts();

// A write that would pass the limit on the size of a file fails with EFBIG from here on,
// instead of ending the process by SIGXFSZ, so the failure is reported like any other.
void ignoreFileSizeSignal();

// The first interrupt caught, or 0.
int caughtInterrupt();

// Asks the system to back the memory of the buffer at begin, bytes long, with its large pages
// where it can: a buffer of many megabytes filled from end to end then costs a fault per large
// page instead of one per page. Only advice: the memory, its contents and its owner stay as
// they are, and a system without large pages ignores it.
void adviseLargePages(void *begin, size_t bytes);

// Ends the process by sig with its default action, so the parent sees the signal.
[[noreturn]] void endBySignal(int sig);

// Thrown to end the program with a status; main catches it, so every file and buffer is
// closed by its owner on the way out.
struct ProgramEnd {
    int status;
};
[[noreturn]] void endProgram(int status);

#endif

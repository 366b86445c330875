// What the generator's run takes from the system beside its files: the console, the signals
// that stop a run between two saves, and the end of the program. The read library links none
// of it.
#ifndef KALTRO_PLATFORM_RUN_H
#define KALTRO_PLATFORM_RUN_H

#include <atomic>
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

// Ends the process by sig with its default action, so the parent sees the signal.
[[noreturn]] void endBySignal(int sig);

// Thrown to end the program with a status; main catches it, so every file and buffer is
// closed by its owner on the way out.
struct ProgramEnd {
    int status;
};
[[noreturn]] void endProgram(int status);

#endif

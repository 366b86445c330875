// What the files of libprime share among themselves: their console lines and failures, the
// run's saves, and the state of the page buffers that the page fill reads. All but the last
// four are defined in shared.cpp, with the run state, cannotRead and flushSaves of
// libprime.h; the last four in pages.cpp. Nothing outside libprime includes it.
#ifndef KALTRO_LIBPRIME_SHARED_H
#define KALTRO_LIBPRIME_SHARED_H

#include <cstdint>
#include <initializer_list>
#include <string>

#include "text.h"

class Saves;

// A console line of the store or the page fill: the control saves that wait come first, with
// their debug lines, so the lines keep the order of the old program.
void say(const char *fmt, std::initializer_list<Arg> args = {});

// A failed open that says the file is not there: no such name, or a name too long for the
// file system to have stored (which then fails as a write).
bool isAbsent(int err);

// A global index or count known to lie within the 32-bit range.
int32_t toIndex(int64_t value);

// Every page file and control file of this run is saved through it.
extern Saves saves;

// Sets the run state to nothing read and the saves to those of a new run (for resetStore).
void resetShared();

// A damaged page file ends the run: its name and what is wrong with it.
[[noreturn]] void damagedPage(const std::string &name, const std::string &what);

// The page size the two page buffers serve, set when they are allocated; 0 before.
int32_t bufferPageSize();

// When nothing is stored yet (maxPrime 1), the page fill starts on page 0 with the seed 2 in
// slot 0, which getPrime may serve as a divisor before it is stored; returns whether it did.
bool seedIfFresh();

// Forgets the page buffers and the cache.
void resetPages();

#endif

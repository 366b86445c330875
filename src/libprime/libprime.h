// The prime store and the page fill: the run state, every stored prime by its index through
// the one-page cache, the page fill with its quota stop and its checks, and the run's life
// around them (the lock, the control file read and checked, interrupts, the end of the range).
#ifndef KALTRO_LIBPRIME_H
#define KALTRO_LIBPRIME_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libprime/control_file.h"
#include "settings.h"

// Run state: written by this module alone, read by the driver and the tests.
extern int32_t pageSize;   // page size in force
extern int32_t icurPage;   // number of the page being filled
extern int32_t iloadPage;  // number of the page held in loadedPage
extern int32_t pageIndex;  // next free slot of curPage
extern int32_t size;       // primes in the current page (the control file's lastSize)
extern int32_t maxPrime;   // last prime stored, as the control file records it
extern std::vector<int32_t> curPage;
extern std::vector<int32_t> loadedPage;
extern std::string ctrlname;

// The control file of this run.
void useControlFile(const std::string &name);

// The index of the last prime of the range, 2147483647 itself (2 has index 0).
constexpr int32_t kLastPrimeIndex = 105097564;

// Prime store.
std::string pageName(int32_t number);
int32_t getPrime(int32_t primeIndex);
void pageSetPrime(int32_t newPrime);
// pageSetPrime of count primes at once, into the slots from pageIndex on; pageIndex stays.
void pageSetPrimes(const int32_t *primes, int32_t count);
// Room in curPage, up to a bound, for the primes a page fill may store from pageIndex on, so
// that a large page is not copied at every doubling.
void reserveFill(int64_t primes);
void copyPage(std::vector<int32_t> &target, const std::vector<int32_t> &source);
void loadPage(int32_t number, int32_t &start, int32_t &primeCount);
// As loadPage, but a page file that is not there gives false instead of ending the program.
bool loadPageIfThere(int32_t number, int32_t &start, int32_t &primeCount);
// Reads page number into the one-page cache, as getPrime does when it needs another page.
void cachePage(int32_t number, int32_t &start, int32_t &primeCount);
void savePage(int32_t number, int32_t start, int32_t primeCount);
// As savePage, with the page file's text given whole (for the benchmark's writes alone).
void savePageText(int32_t number, std::string_view text);

// Allocates loadedPage and curPage for pages of pageSize: each begins with its first slots
// (up to 1024, at most pageSize) and grows, up to pageSize, as slots are used, so a buffer
// costs memory only for the primes it holds. A buffer that cannot be allocated or grow ends
// the program with status 1. From here on the engine takes its divisors from the store.
void allocatePages();

// For the tests and the benchmark, which build stores in process: pages of pagesOf primes with
// their two buffers and nothing stored, without a control file; and the current page as page
// number holding the first count of primes, the state of a page fill that has stored them.
void openPages(int32_t pagesOf);
void fillCurrentPage(int32_t number, const int32_t *primes, int32_t count);

// Ends the program with status 1: the file name is there but cannot be read, for the reason
// of err (an errno, or kNotRegularFile).
[[noreturn]] void cannotRead(const std::string &name, int err);

// Ends the program with status 1 before anything is written when a name that the store may
// need for pages of pagesOf primes, the control file's or that of the last page the range can
// need, is too long for the directory as a temporary name: the store could never get past it.
void checkNameLengths(int32_t pagesOf);

// Generator (the primality test is the engine's isPrime).
int doPage();
void startControl();
// A fresh start with pages of pagesOf primes: nothing stored, and a fresh control file.
void startFresh(int32_t pagesOf);
int loadControl();
// The two flags of saveControl: whether the save is the fresh control file of a run, and
// whether the page it records is complete (size 0) or partly filled (size primes).
enum ControlSaveAt : int { kInRun = 0, kAtStart = 1 };
enum ControlPage : int { kPagePartial = 0, kPageDone = 1 };
void saveControl(ControlSaveAt atStart, ControlPage pageDone);

// Syncs the page files saved since the last sync and then does the control saves that wait
// for them; called before any other console line and at every end of a run.
void flushSaves();

// Ends the program when the control file just read contradicts itself or the run.
void checkControl();

// Ends the program with status 1, before anything is written, when a page file that the
// control file just read records is there but is no regular file, or has not the length that
// its recorded entries give in the page format (the partly filled page: of at least its
// recorded entries and at most a page), by one stat per page. A page file that is not there is
// left to the page fill, which ends the run where it needs it, as it always has.
void checkRecordedPages();

// Takes the lock of the directory for a generating run, or ends the program when another
// run holds it; from then on an interrupt only asks the run to stop between two saves.
void lockStore();

// Puts what this run saved on the disk: every page file, the control file and the
// directory. Called once, when a run ends after saving.
void syncRun();

// After an interrupt, the line that says where the store stands as the files record it, once:
// when the run stops for it, or when the signal came too late for that, as the run ends on
// its own. Never after a save that failed: that run ends with its own line.
void reportInterrupt();

// Whether a save of this run has failed: the run then ends with status 1, even after an
// interrupt.
bool saveFailed();

// Forgets everything the store, its saves and the engine hold in memory (for a new run in
// tests).
void resetStore();

#endif

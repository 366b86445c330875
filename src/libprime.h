// The prime store (pages in memory and on disk, the one-page cache) and the generator
// (primality test, page fill, control file), with the settings and run state they share.
#ifndef KALTRO_LIBPRIME_H
#define KALTRO_LIBPRIME_H

#include <cstdint>
#include <string>
#include <vector>

// The program's name and version, shown by -ver and written at the head of the control file.
extern const char *const kProgramName;
extern const char *const kVersion;

// Settings: defaults, then the settings file, then the options of the generation command.
extern int32_t cfgPageSize;
extern std::string prefixName;
extern int32_t freqout;
extern int32_t debug;
extern int32_t interact;
extern std::string uniqueName;
extern int32_t create;
extern int32_t timeout;

// Run state.
extern int32_t pageSize;   // page size in force
extern int32_t icurPage;   // number of the page being filled
extern int32_t iloadPage;  // number of the page held in loadedPage
extern int32_t pageIndex;  // next free slot of curPage
extern int32_t size;       // primes in the current page (the control file's lastSize)
extern int32_t maxPrime;   // last prime stored, as the control file records it
extern std::vector<int32_t> curPage;
extern std::vector<int32_t> loadedPage;
extern std::string ctrlname;

// The largest value a prime may have: the end of the signed 32-bit range.
constexpr int32_t kLastCandidate = 2147483647;
// The index of the last prime of the range, 2147483647 itself (2 has index 0).
constexpr int32_t kLastPrimeIndex = 105097564;

// Prime store.
std::string pageName(int32_t number);
int32_t getPrime(int32_t primeIndex);
// The stored prime of index primeIndex when the current page or the cached page holds it,
// as getPrime would give it, but without reading a file or ending the program; false when
// neither holds it.
bool storedPrimeInMemory(int32_t primeIndex, int32_t &value);
void pageSetPrime(int32_t newPrime);
void copyPage(std::vector<int32_t> &target, const std::vector<int32_t> &source);
void loadPage(int32_t number, int32_t &start, int32_t &primeCount);
// As loadPage, but a page file that is not there gives false instead of ending the program.
bool loadPageIfThere(int32_t number, int32_t &start, int32_t &primeCount);
// Reads the text of page file name, page number, into loadedPage, which grows to the count it
// reads; a damaged page ends the program with status 1.
void parsePage(const std::string &name, int32_t number, const std::string &text, int32_t &start,
               int32_t &primeCount);
// The checks of parsePage without its end of the program: reads the header of the text of
// page file number, in pages of pagesOf primes, and its first wanted entries (at most its
// count) into entries, which grows when it is shorter. Returns what is wrong with the page,
// or "" when nothing is.
std::string readPageText(int32_t number, const std::string &text, int32_t pagesOf, int32_t wanted,
                         std::vector<int32_t> &entries, int32_t &start, int32_t &primeCount);
void savePage(int32_t number, int32_t start, int32_t primeCount);

// Allocates loadedPage and curPage for pages of pageSize: each begins with its first slots
// (up to 1024, at most pageSize) and grows, up to pageSize, as slots are used, so a buffer
// costs memory only for the primes it holds. A buffer that cannot be allocated or grow ends
// the program with status 1.
void allocatePages();

// Ends the program with status 1 when the stored prime of primeIndex, about to serve as a
// divisor of the trial division, is not the prime of that index: a damaged page file would
// otherwise let the multiples of a composite through as primes.
void checkDivisor(int32_t primeIndex, int32_t prime);

// Ends the program with status 1: the file name is there but cannot be read, for the reason
// of err (an errno, or kNotRegularFile).
[[noreturn]] void cannotRead(const std::string &name, int err);

// Ends the program with status 1 before anything is written when a name that the store may
// need for pages of pageSize, the control file's or that of the last page the range can need,
// is too long for the directory as a temporary name: the store could never get past it.
void checkNameLengths();

// Generator (the primality test is the engine's isPrime).
int doPage();
void startControl();
int loadControl();
// Reads the four progress values from the text of a control file; returns how many were read.
int parseControl(const std::string &text);
void saveControl(int atStart, int pageDone);

// Syncs the page files saved since the last sync and then does the control saves that wait
// for them; called before any other console line and at every end of a run.
void flushSaves();

// Ends the program when the control file just read contradicts itself or the run.
void checkControl();
// What is wrong with the four values that parseControl read last, whatever run reads them,
// or "".
std::string controlProblem();

// Takes the lock of the directory for a generating run, or ends the program when another
// run holds it; from then on an interrupt only asks the run to stop between two saves.
void lockStore();

// Puts what this run saved on the disk: every page file, the control file and the
// directory. Called once, when a run ends after saving.
void syncRun();

// After an interrupt, the line that says where the store stands, once: when the run stops
// for it, or when the signal came too late for that, as the run ends on its own.
void reportInterrupt();

// Forgets everything the store and the generator hold in memory (for a new run in tests).
void resetStore();

#endif

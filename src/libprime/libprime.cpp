// The prime store and the page fill: the run state, getPrime with its one-page cache, doPage
// with its quota stop and its checks, and the run's life around them.
#include "libprime/libprime.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "engine.h"
#include "general.h"
#include "libprime/page_file.h"
#include "libprime/saves.h"
#include "platform.h"

int32_t pageSize = 0;
int32_t icurPage = 0;
int32_t iloadPage = 0;
int32_t pageIndex = 0;
int32_t size = 0;
int32_t maxPrime = 0;
std::vector<int32_t> curPage;
std::vector<int32_t> loadedPage;
std::string ctrlname;

namespace {

// Console lines.
const char *const kMissingPage = "ERROR: page \"%s\" do not exist";
const char *const kTimeOut = "time out:%D (page:%D, num prime:%D)\r\n";
const char *const kRangeEnd = "every prime up to %D is stored\r\n";
const char *const kCannotRead = "ERROR: cannot read \"%s\": %s\r\n";
const char *const kDamagedPage = "ERROR: damaged page file \"%s\": %s\r\n";
const char *const kDamagedControl = "ERROR: damaged control file \"%s\": %s\r\n";
const char *const kNoMemory = "ERROR: not enough memory for two pages of %D primes\r\n";
const char *const kNotStored = "ERROR: the prime of index %D is not stored yet\r\n";
const char *const kLocked = "ERROR: another kaltro run is generating in this directory\r\n";
const char *const kInterrupted = "interrupted: page %D, %D primes stored\r\n";

// What is wrong with a control file that contradicts the run or the page files.
const char *const kPageSizeChanged = "page size %D differs from the page size %D of this run";
const char *const kPageMismatch = "page file \"%s\" does not hold %D primes ending with %D";

// The page size the two page buffers serve, set when they are allocated; 0 before.
int32_t bufferPageSize = 0;

// The cache holds a page only once one has been read into it.
bool cacheValid = false;
int32_t loadedCount = 0;

// The text of the page file last parsed into the cache whole, with what the parse gave. Every
// page fill reads page 0 again; bytes equal to the last ones give the same cache and the same
// verdict, so they need no new parse. Only page texts of a modest size are kept.
constexpr size_t kMostKeptText = 8u << 20;
struct ParsedText {
    bool valid = false;
    std::string text;
    int32_t number = 0, pagesOf = 0, start = 0, count = 0;
};
ParsedText lastParsed;
int controlValuesRead = 0;
int controlBeyond = -1; // the place of a value beyond the 32-bit range in it, else -1
int controlError = 0; // errno of the last control-file read that failed, else 0
bool seeded = false; // slot 0 of curPage holds the seed 2 before any prime is stored
bool interruptReported = false;

// Every page file and control file this run writes.
Saves saves(diskFiles(), ctrlname);

// The four values of the control file as this run last saved them.
std::optional<Progress> lastSaved;

// The run state's four values of the control file.
Progress runProgress()
{
    return Progress{maxPrime, icurPage, pageSize, size};
}

// A failed open that says the file is not there: no such name, or a name too long for
// the file system to have stored (which then fails as a write).
bool isAbsent(int err)
{
    return err == ENOENT || err == ENAMETOOLONG;
}

// A console line of the generator: the control saves that wait come first, with their
// debug lines, so the lines keep the order of the old program.
void say(const char *fmt, std::initializer_list<Arg> args = {})
{
    flushSaves();
    con(fmt, args);
}

// A file that cannot be read ends the run: its name and the system's reason.
[[noreturn]] void readFailure(const std::string &name, int err)
{
    say(kCannotRead, {name, errorText(err)});
    endProgram(1);
}

[[noreturn]] void damagedPage(const std::string &name, const std::string &what)
{
    say(kDamagedPage, {name, what});
    endProgram(1);
}

[[noreturn]] void damagedControl(const std::string &what)
{
    say(kDamagedControl, {ctrlname, what});
    endProgram(1);
}

int32_t toIndex(int64_t value)
{
    return static_cast<int32_t>(value);
}

[[noreturn]] void noMemory()
{
    say(kNoMemory, {pageSize});
    endProgram(1);
}

// The page buffers begin with this many slots, or pageSize when that is fewer, and grow with
// use, so that a page size of 2147483647 costs memory only for the primes a page holds.
constexpr size_t kFirstSlots = 1024;

// Gives a page buffer at least count slots: it doubles, up to the page size, and never
// shrinks. A buffer that cannot grow ends the run before anything more is written.
void holdSlots(std::vector<int32_t> &buffer, size_t count)
{
    if (count <= buffer.size())
        return;
    try {
        if (count > buffer.capacity())
            buffer.reserve(std::min(static_cast<size_t>(bufferPageSize), std::max(count, 2 * buffer.capacity())));
        buffer.resize(count);
    } catch (const std::exception &) { // bad_alloc, or length_error beyond the address space
        noMemory();
    }
}

// The primes up to the first one past floor(sqrt(2147483647)), sieved once when first needed:
// the true primes that the divisor table must hold, index by index.
const std::vector<int32_t> &trueDivisors()
{
    static const std::vector<int32_t> primes = [] {
        constexpr int32_t kEnd = 46349; // the first prime past 46340
        std::vector<bool> composite(static_cast<size_t>(kEnd) + 1);
        std::vector<int32_t> found;
        for (int32_t n = 2; n <= kEnd; ++n) {
            if (composite[static_cast<size_t>(n)])
                continue;
            found.push_back(n);
            if (static_cast<int64_t>(n) * n <= kEnd)
                for (int32_t m = n * n; m <= kEnd; m += n)
                    composite[static_cast<size_t>(m)] = true;
        }
        return found;
    }();
    return primes;
}

// Ends the program with status 1 when the stored prime of primeIndex, about to serve as a
// divisor of the trial division, is not the prime of that index: a damaged page file would
// otherwise let the multiples of a composite through as primes.
void checkDivisor(int32_t primeIndex, int32_t prime)
{
    const std::vector<int32_t> &expected = trueDivisors();
    const size_t i = static_cast<size_t>(primeIndex);
    if (i < expected.size() && prime != expected[i]) {
        const int32_t number = primeIndex / pageSize;
        damagedPage(pageName(number), entryNotThePrime(primeIndex - number * pageSize, prime, expected[i]));
    }
}

// The engine's divisors: the stored primes, each checked as it becomes a divisor.
class StoredDivisors : public DivisorSource {
public:
    int32_t divisor(int32_t i) override
    {
        const int32_t p = getPrime(i);
        checkDivisor(i, p);
        return p;
    }
    bool divisorInMemory(int32_t i, int32_t &value) override { return storedPrimeInMemory(i, value); }
};
StoredDivisors storedDivisors;

// Reads the four values of a control file's text into the run state; returns how many.
int readControlText(const std::string &text)
{
    Progress values = runProgress();
    controlValuesRead = parseControl(text, values, &controlBeyond);
    maxPrime = values.maxPrime;
    icurPage = values.icurPage;
    pageSize = values.pageSize;
    size = values.size;
    return controlValuesRead;
}

// The control file as the page fill reads it again: the newest control save of this run that
// waits for its page files, or the file itself.
void reloadControl()
{
    std::string newest;
    if (saves.pendingControl(newest)) {
        controlError = 0;
        readControlText(newest);
        return;
    }
    loadControl();
}

// The page the next fill works on, and the primes stored, as the control file in place
// records them.
int32_t recordedPage()
{
    return toIndex(nextFillPage(*saves.recorded()));
}

int32_t recordedPrimes()
{
    return toIndex(static_cast<int64_t>(recordedPage()) * saves.recorded()->pageSize + saves.recorded()->size);
}

// An interrupt or a failed write to standard output: what was saved goes on the disk, and
// the run ends (by the signal, or with status 1 for the output; the driver sees to both).
[[noreturn]] void stopRun()
{
    syncRun();
    reportInterrupt();
    endProgram(1);
}

// A point between two saves, where the run may stop.
inline void stopPoint()
{
    if (stopRequested)
        stopRun();
}

// Reads the text of page file name, page number, into loadedPage, which grows to the count it
// reads; a damaged page ends the program with status 1.
void parsePage(const std::string &name, int32_t number, const std::string &text, int32_t &start,
               int32_t &primeCount)
{
    // The cache is refilled from here on; until the page has been read whole it holds
    // nothing that getPrime may serve.
    cacheValid = false;
    loadedCount = 0;
    lastParsed.valid = false;
    std::string problem;
    try {
        // loadedPage grows with the entries the file holds.
        problem = readPageText(number, text, pageSize, pageSize, loadedPage, start, primeCount);
    } catch (const std::bad_alloc &) {
        noMemory();
    }
    if (!problem.empty())
        damagedPage(name, problem);
    loadedCount = primeCount;
}

} // namespace

void useControlFile(const std::string &name)
{
    ctrlname = name;
}

std::string pageName(int32_t number)
{
    return pageFileName(prefixName, number);
}

void cannotRead(const std::string &name, int err)
{
    readFailure(name, err);
}

void checkNameLengths(int32_t pagesOf)
{
    saves.checkName(ctrlname);
    saves.checkName(pageName(kLastPrimeIndex / pagesOf));
}

int32_t getPrime(int32_t primeIndex)
{
    // Only primes already stored may serve: a page file beyond them may be left over from
    // a run that was stopped between its page save and its control save.
    const int64_t stored = static_cast<int64_t>(icurPage) * pageSize + pageIndex;
    if (primeIndex < 0 || (primeIndex >= stored && !(seeded && primeIndex == 0))) {
        say(kNotStored, {primeIndex});
        endProgram(1);
    }
    int32_t b = primeIndex / pageSize;
    int32_t slot = primeIndex - b * pageSize;
    if (b == icurPage)
        return curPage[static_cast<size_t>(slot)];
    if (b != iloadPage || !cacheValid) {
        int32_t start = 0, count = 0;
        cachePage(b, start, count);
    }
    if (slot >= loadedCount)
        damagedPage(pageName(iloadPage), slotMissing(loadedCount, primeIndex));
    return loadedPage[static_cast<size_t>(slot)];
}

bool storedPrimeInMemory(int32_t primeIndex, int32_t &value)
{
    const int64_t stored = static_cast<int64_t>(icurPage) * pageSize + pageIndex;
    if (primeIndex < 0 || primeIndex >= stored)
        return false;
    const int32_t b = primeIndex / pageSize;
    const int32_t slot = primeIndex - b * pageSize;
    if (b == icurPage)
        value = curPage[static_cast<size_t>(slot)];
    else if (b == iloadPage && cacheValid && slot < loadedCount)
        value = loadedPage[static_cast<size_t>(slot)];
    else
        return false;
    return true;
}

void pageSetPrime(int32_t newPrime)
{
    holdSlots(curPage, static_cast<size_t>(pageIndex) + 1);
    curPage[static_cast<size_t>(pageIndex)] = newPrime;
}

void copyPage(std::vector<int32_t> &target, const std::vector<int32_t> &source)
{
    // Slots that source has never held were never set, so there is nothing to copy for them.
    const size_t count = std::min(source.size(), static_cast<size_t>(pageSize));
    holdSlots(target, count);
    std::copy(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(count), target.begin());
}

void loadPage(int32_t number, int32_t &start, int32_t &primeCount)
{
    if (!loadPageIfThere(number, start, primeCount)) {
        say(kMissingPage, {pageName(number)});
        endProgram(0);
    }
}

bool loadPageIfThere(int32_t number, int32_t &start, int32_t &primeCount)
{
    const std::string name = pageName(number);
    std::string text;
    bool opened = false;
    if (int err = readWholeFile(name, text, opened)) {
        if (!opened && isAbsent(err))
            return false;
        readFailure(name, err);
    }
    const ParsedText &last = lastParsed;
    if (last.valid && last.number == number && last.pagesOf == pageSize && last.text == text) {
        start = last.start;
        primeCount = loadedCount = last.count;
    } else {
        parsePage(name, number, text, start, primeCount);
        if (text.size() <= kMostKeptText)
            lastParsed = ParsedText{true, std::move(text), number, pageSize, start, primeCount};
    }
    cacheValid = number == iloadPage;
    return true;
}

void cachePage(int32_t number, int32_t &start, int32_t &primeCount)
{
    iloadPage = number;
    loadPage(number, start, primeCount);
}

void savePage(int32_t number, int32_t start, int32_t primeCount)
{
    std::unique_ptr<char[]> text;
    const std::string_view bytes = formatPage(start, curPage.data(), primeCount, text);
    saves.savePage(number, pageName(number), bytes);
}

void allocatePages()
{
    bufferPageSize = pageSize;
    const size_t first = std::min(static_cast<size_t>(pageSize), kFirstSlots);
    try {
        lastParsed.valid = false;
        loadedPage.assign(first, 0);
        curPage.assign(first, 0);
    } catch (const std::exception &) {
        loadedPage = std::vector<int32_t>();
        curPage = std::vector<int32_t>();
        noMemory();
    }
    useDivisors(storedDivisors);
}

void openPages(int32_t pagesOf)
{
    pageSize = pagesOf;
    allocatePages();
}

void fillCurrentPage(int32_t number, const int32_t *primes, int32_t count)
{
    icurPage = number;
    for (pageIndex = 0; pageIndex < count; ++pageIndex)
        pageSetPrime(primes[pageIndex]);
    size = count;
}

int loadControl()
{
    std::string text;
    bool opened = false;
    controlError = readWholeFile(ctrlname, text, opened);
    // Only a control file that is not there means a fresh start: one that is there but
    // cannot be read holds progress that a fresh start would overwrite.
    if (controlError != 0 && (opened || !isAbsent(controlError)))
        readFailure(ctrlname, controlError);
    if (controlError != 0)
        return 0;
    readControlText(text);
    // A value beyond the 32-bit range is damage before anything else is compared with it.
    if (controlBeyond >= 0)
        damagedControl(controlProblem(runProgress(), controlValuesRead, controlBeyond));
    return 1;
}

void checkControl()
{
    if (controlError != 0)
        readFailure(ctrlname, controlError);
    // Only a run holds page buffers: the size they were made with binds its control file.
    if (controlValuesRead == 4 && bufferPageSize != 0 && pageSize != bufferPageSize)
        damagedControl(format(kPageSizeChanged, {pageSize, bufferPageSize}));
    const std::string problem = controlProblem(runProgress(), controlValuesRead, controlBeyond);
    if (!problem.empty())
        damagedControl(problem);
    saves.controlRead(runProgress());
}

void saveControl(int atStart, int pageDone)
{
    const int32_t last = atStart ? 1 : curPage[static_cast<size_t>(size - 1)];
    if (pageDone)
        size = 0;
    lastSaved = Progress{last, icurPage, pageSize, size};
    saves.saveControl(*lastSaved, !curPage.empty(), atStart != 0);
}

void flushSaves()
{
    saves.flush();
}

void startControl()
{
    saveControl(1, 1);
}

void startFresh(int32_t pagesOf)
{
    pageSize = pagesOf;
    size = 0;
    startControl();
}

void lockStore()
{
    if (int err = lockCurrentDirectory()) {
        if (err == EWOULDBLOCK) {
            say(kLocked);
            endProgram(1);
        }
        readFailure(".", err);
    }
    catchInterrupts();
}

bool saveFailed()
{
    return saves.failed();
}

void reportInterrupt()
{
    // Only once the store has been read is there a record to report; a save that failed ends
    // the run with its own line.
    if (caughtInterrupt() != 0 && !interruptReported && saves.recorded() && !saves.failed()) {
        interruptReported = true;
        say(kInterrupted, {recordedPage(), recordedPrimes()});
    }
}

void syncRun()
{
    saves.syncRun();
}

namespace {

// A completed page must end with the last prime recorded, or the next page would store
// primes again or skip some. It is read after page 0, as the page fill has always read
// page 0 first, and only when its file is there: the page fill itself needs no more of it
// than its divisors.
void checkCompletedPage(int32_t number)
{
    int32_t start = 0, count = 0;
    if (loadPageIfThere(number, start, count) &&
        (count != pageSize || loadedPage[static_cast<size_t>(pageSize - 1)] != maxPrime))
        damagedControl(format(kPageMismatch, {pageName(number), pageSize, maxPrime}));
}

// The entries copied forward from the partly filled page, in curPage, are found again one by
// one, as this run would have found them, from the last prime of the page before (from the
// seed 2 for page 0, and from the page's own first entry when the file of the page before is
// not there), so that no composite and no gap is carried into the rewritten page. Each entry
// serves the trial division of the next only once it has been found again.
void recheckPartialPage()
{
    const std::string name = pageName(icurPage);
    int64_t candidate = curPage[0];
    pageIndex = 0;
    if (icurPage == 0) {
        if (curPage[0] != 2)
            damagedPage(name, entryNotThePrime(0, curPage[0], 2));
        pageIndex = 1;
        candidate = 3;
    } else {
        const int32_t before = icurPage - 1;
        int32_t start = 0, count = 0;
        if (loadPageIfThere(before, start, count)) {
            if (count != pageSize)
                damagedPage(pageName(before),
                            slotMissing(count, toIndex(static_cast<int64_t>(icurPage) * pageSize - 1)));
            const int32_t last = loadedPage[static_cast<size_t>(pageSize - 1)];
            if (curPage[0] <= last)
                damagedPage(name, entryNotIncreasing(0, curPage[0]));
            candidate = static_cast<int64_t>(last) + 1;
        }
    }
    // The entries increase up to 2147483647, itself a prime, so the next prime is always in
    // range.
    for (; pageIndex < size; ++pageIndex) {
        candidate = nextPrime(candidate);
        const int32_t entry = curPage[static_cast<size_t>(pageIndex)];
        if (candidate != entry)
            damagedPage(name, entryNotThePrime(pageIndex, entry, static_cast<int32_t>(candidate)));
        ++candidate;
    }
}

} // namespace

int doPage()
{
    stopPoint();
    // Progress comes from the control file alone; without it the run cannot go on safely.
    reloadControl();
    checkControl();

    int32_t start = 0, count = 0;
    const bool resumed = size != 0;
    if (resumed) {
        loadPage(icurPage, start, count);
        if (count < size || loadedPage[static_cast<size_t>(size - 1)] != maxPrime)
            damagedControl(format(kPageMismatch, {pageName(icurPage), size, maxPrime}));
        copyPage(curPage, loadedPage);
    }
    // What this run saved itself needs no new look.
    const bool checkCompleted = !resumed && maxPrime > 1 && !(lastSaved && *lastSaved == runProgress());
    const int32_t completed = icurPage;
    if (!resumed)
        ++icurPage;
    seeded = maxPrime == 1;
    if (seeded) {
        icurPage = 0;
        curPage[0] = 2;
    } else {
        cachePage(0, start, count);
    }
    if (checkCompleted)
        checkCompletedPage(completed);
    if (resumed)
        recheckPartialPage();

    pageIndex = size;
    int64_t candidate = static_cast<int64_t>(maxPrime) + 1;
    int32_t stored = 0;
    const int32_t pageStart = toIndex(static_cast<int64_t>(icurPage) * pageSize);
    while (pageIndex < pageSize) {
        stopPoint();
        // The primes already tested go in a run at a time, short of the last slot of the page
        // and of the prime after which the quota stops the fill, so that the prime at which
        // either ends the fill comes through nextPrime and the checks below.
        const int64_t quotaRoom = std::max<int64_t>(static_cast<int64_t>(timeout) + 1 - stored, 1);
        const int64_t room = std::min<int64_t>(pageSize - pageIndex, quotaRoom);
        const int32_t *ready = nullptr;
        const int32_t run = readyPrimes(candidate, toIndex(room - 1), ready);
        if (run > 0) {
            for (int32_t i = 0; i < run; ++i, ++pageIndex)
                pageSetPrime(ready[i]);
            size = pageIndex;
            stored += run;
            candidate = static_cast<int64_t>(ready[run - 1]) + 1;
        }
        candidate = nextPrime(candidate);
        if (candidate > kLastCandidate) {
            // The range is exhausted: keep what this fill stored, and say so.
            if (stored > 0) {
                saves.lastSaves();
                savePage(icurPage, pageStart, pageIndex);
                saveControl(0, 0);
            }
            say(kRangeEnd, {kLastCandidate});
            syncRun();
            endProgram(0);
        }
        pageSetPrime(static_cast<int32_t>(candidate));
        ++pageIndex;
        size = pageIndex;
        ++stored;
        if (stored > timeout) {
            say(kTimeOut, {timeout, icurPage, toIndex(static_cast<int64_t>(pageStart) + size)});
            saves.lastSaves();
            savePage(icurPage, pageStart, pageIndex);
            saveControl(0, 0);
            syncRun();
            endProgram(0);
        }
        ++candidate;
    }
    savePage(icurPage, pageStart, pageSize);
    saveControl(0, 1);
    return 0;
}

void resetStore()
{
    pageSize = icurPage = iloadPage = pageIndex = size = maxPrime = 0;
    curPage.clear();
    loadedPage.clear();
    bufferPageSize = 0;
    cacheValid = false;
    loadedCount = 0;
    lastParsed = ParsedText();
    controlValuesRead = 0;
    controlBeyond = -1;
    controlError = 0;
    seeded = false;
    interruptReported = false;
    saves = Saves(diskFiles(), ctrlname);
    lastSaved.reset();
    resetEngine();
}

// The prime store and the generator: page files, the one-page cache, the primality test,
// the page fill with its quota stop, and the control file that carries progress.
#include "libprime.h"

#include <cstring>
#include <limits>
#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "general.h"
#include "platform.h"

const char *const kProgramName = "kaltro";
const char *const kVersion = "v0.16.07082002";

int32_t cfgPageSize = 100;
std::string prefixName = "prime";
int32_t freqout = 5;
int32_t debug = 4;
int32_t interact = 0;
std::string uniqueName = "unique.txt";
int32_t create = 0;
int32_t timeout = 60;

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

// Page file layout.
const char *const kPageStartLine = "startindex %D \r\n";
const char *const kPageSizeLine = "size %D \r\n";
const char *const kPageEntry = "%10D ";
const char *const kPageBreak = "\r\n";
const char *const kPageHeaderFormat = "%s %D ";
const char *const kPageEntryFormat = "%D";
const char *const kPageSuffix = ".klt";
constexpr int kPageDigits = 4;

// Control file layout.
const char *const kControlHeader = "%s %s \r\n\r\n";
const char *const kControlMaxPrime = "maxprimi: %D \r\n";
const char *const kControlLastPage = "lastpage:  %D \r\n";
const char *const kControlPageSize = "pageSize: %D \r\n";
const char *const kControlLastSize = "lastSize: %D \r\n";
const char *const kControlHeaderFormat = "%s %s";
const char *const kControlValueFormat = "%s %D ";

// Console lines.
const char *const kMissingPage = "ERROR: page \"%s\" do not exist";
const char *const kTimeOut = "time out:%D (page:%D, num prime:%D)\r\n";
const char *const kSaveLine = "*Save page #%D sec: %f ";
const char *const kSaveMaxPrime = "maxPrime: %D\r\n";
const char *const kSaveNoMaxPrime = "maxPrime: not avaiable\r\n";
const char *const kRangeEnd = "every prime up to %D is stored\r\n";
const char *const kCannotWrite = "ERROR: cannot write \"%s\": %s\r\n";
const char *const kCannotRead = "ERROR: cannot read \"%s\": %s\r\n";
const char *const kDamagedPage = "ERROR: damaged page file \"%s\": %s\r\n";
const char *const kDamagedControl = "ERROR: damaged control file \"%s\": %s\r\n";
const char *const kNoMemory = "ERROR: not enough memory for two pages of %D primes\r\n";
const char *const kNotStored = "ERROR: the prime of index %D is not stored yet\r\n";

// What is wrong with a damaged file.
const char *const kBadStart = "its start index cannot be read";
const char *const kBadCount = "its count cannot be read";
const char *const kCountRange = "count %D is outside 0 to %D";
const char *const kStartMismatch = "start index %D is not %D";
const char *const kTooFewNumbers = "it holds fewer numbers than its count %D";
const char *const kBadNumber = "entry %D is not a number";
const char *const kNumberTooSmall = "entry %D is %D, below 2";
const char *const kNotIncreasing = "entry %D is %D, not above the entry before it";
const char *const kMissingSlot = "it holds %D primes, the prime of index %D is not among them";
const char *const kValuesUnread = "its four values cannot all be read as numbers";
const char *const kSizeRange = "lastSize %D is outside 0 to %D";
const char *const kMaxPrimeRange = "maxprimi %D is below 1";
const char *const kLastPageRange = "lastpage %D is below 0";
const char *const kFreshWithSize = "maxprimi 1 with lastSize %D";
const char *const kTooManyPrimes = "lastpage %D and lastSize %D record more primes than the range holds";
const char *const kPageSizeChanged = "page size %D differs from the page size %D of this run";
const char *const kPartialMismatch = "page file \"%s\" does not hold %D primes ending with %D";

// The cache holds a page only once one has been read into it.
bool cacheValid = false;
int32_t loadedCount = 0;
int controlValuesRead = 0;
int controlError = 0; // errno of the last control-file read that failed, else 0
bool pagesAllocated = false;
bool seeded = false; // slot 0 of curPage holds the seed 2 before any prime is stored

// What this run saved, for the sync at its end.
bool savedThisRun = false;
std::string lastSavedPage;

// The stored primes up to the square root of the largest candidate in range, in index
// order, filled through getPrime as the candidates grow. Stored primes never change, so
// the table stays valid for the whole run.
constexpr int32_t kMaxDivisor = 46340; // floor(sqrt(2147483647))
std::vector<int32_t> divisors;
bool divisorsComplete = false;

[[noreturn]] void damagedPage(const std::string &name, const std::string &what)
{
    con(kDamagedPage, {name, what});
    endProgram(1);
}

[[noreturn]] void damagedControl(const std::string &what)
{
    con(kDamagedControl, {ctrlname, what});
    endProgram(1);
}

void saveFile(const std::string &name, const std::string &raw)
{
    std::string bytes;
    appendText(bytes, raw);
    if (int err = writeFileAtomic(name, bytes)) {
        con(kCannotWrite, {name, std::strerror(err)});
        endProgram(1);
    }
    savedThisRun = true;
}

int32_t toIndex(int64_t value)
{
    return static_cast<int32_t>(value);
}

} // namespace

std::string pageName(int32_t number)
{
    int width = kPageDigits;
    for (int32_t rest = number / 10000; rest > 0; rest /= 10)
        ++width;
    return prefixName + toString(number, width) + kPageSuffix;
}

int32_t getPrime(int32_t primeIndex)
{
    int32_t b = primeIndex / pageSize;
    int32_t slot = primeIndex - b * pageSize;
    if (b == icurPage) {
        if (slot >= pageIndex && !(seeded && slot == 0)) {
            con(kNotStored, {primeIndex});
            endProgram(1);
        }
        return curPage[static_cast<size_t>(slot)];
    }
    if (b != iloadPage || !cacheValid) {
        iloadPage = b;
        int32_t start = 0, count = 0;
        loadPage(b, start, count);
    }
    if (slot >= loadedCount)
        damagedPage(pageName(iloadPage), format(kMissingSlot, {loadedCount, primeIndex}));
    return loadedPage[static_cast<size_t>(slot)];
}

void pageSetPrime(int32_t newPrime)
{
    curPage[static_cast<size_t>(pageIndex)] = newPrime;
}

void copyPage(std::vector<int32_t> &target, const std::vector<int32_t> &source)
{
    std::copy(source.begin(), source.begin() + pageSize, target.begin());
}

void loadPage(int32_t number, int32_t &start, int32_t &primeCount)
{
    const std::string name = pageName(number);
    std::string text;
    bool opened = false;
    if (int err = readWholeFile(name, text, opened)) {
        if (!opened) {
            con(kMissingPage, {name});
            endProgram(0);
        }
        con(kCannotRead, {name, std::strerror(err)});
        endProgram(1);
    }
    parsePage(name, number, text, start, primeCount);
    cacheValid = number == iloadPage;
}

void parsePage(const std::string &name, int32_t number, const std::string &text, int32_t &start,
               int32_t &primeCount)
{
    // The cache is refilled from here on; until the page has been read whole it holds
    // nothing that getPrime may serve.
    cacheValid = false;
    loadedCount = 0;
    Reader in(text);
    std::string label;
    if (in.scan(kPageHeaderFormat, {label, start}) != 2)
        damagedPage(name, kBadStart);
    if (in.scan(kPageHeaderFormat, {label, primeCount}) != 2)
        damagedPage(name, kBadCount);
    if (primeCount < 0 || primeCount > pageSize)
        damagedPage(name, format(kCountRange, {primeCount, pageSize}));
    const int64_t expected = static_cast<int64_t>(number) * pageSize;
    if (start != expected)
        damagedPage(name, format(kStartMismatch, {start, toIndex(expected)}));
    int32_t before = 1;
    for (int32_t i = 0; i < primeCount; ++i) {
        int32_t value = 0;
        if (in.scan(kPageEntryFormat, {value}) != 1) {
            in.skipSpace();
            if (in.position() >= text.size())
                damagedPage(name, format(kTooFewNumbers, {primeCount}));
            damagedPage(name, format(kBadNumber, {i}));
        }
        if (value < 2)
            damagedPage(name, format(kNumberTooSmall, {i, value}));
        if (value <= before)
            damagedPage(name, format(kNotIncreasing, {i, value}));
        loadedPage[static_cast<size_t>(i)] = value;
        before = value;
    }
    loadedCount = primeCount;
}

void savePage(int32_t number, int32_t start, int32_t primeCount)
{
    std::string raw = format(kPageStartLine, {start});
    raw += format(kPageSizeLine, {primeCount});
    for (int32_t i = 0; i < primeCount; ++i) {
        raw += format(kPageEntry, {curPage[static_cast<size_t>(i)]});
        if (i % 5 == 0)
            raw += kPageBreak;
    }
    const std::string name = pageName(number);
    saveFile(name, raw);
    lastSavedPage = name;
}

void allocatePages()
{
    try {
        loadedPage.assign(static_cast<size_t>(pageSize), 0);
        curPage.assign(static_cast<size_t>(pageSize), 0);
    } catch (const std::exception &) { // bad_alloc, or length_error beyond the address space
        loadedPage = std::vector<int32_t>();
        curPage = std::vector<int32_t>();
        con(kNoMemory, {pageSize});
        endProgram(1);
    }
    pagesAllocated = true;
}

int isPrime(int32_t candidate)
{
    for (size_t i = 0;; ++i) {
        if (i == divisors.size()) {
            if (divisorsComplete)
                return 1;
            int32_t p = getPrime(static_cast<int32_t>(i));
            if (p > kMaxDivisor) {
                // Its square is beyond the range, so no candidate needs a larger divisor.
                divisorsComplete = true;
                return 1;
            }
            divisors.push_back(p);
        }
        const int64_t p = divisors[i];
        if (p * p > candidate)
            return 1;
        if (candidate % p == 0)
            return 0;
    }
}

int loadControl()
{
    std::string text;
    bool opened = false;
    controlError = readWholeFile(ctrlname, text, opened);
    if (controlError != 0 && opened) {
        con(kCannotRead, {ctrlname, std::strerror(controlError)});
        endProgram(1);
    }
    if (controlError != 0)
        return 0;
    parseControl(text);
    return 1;
}

int parseControl(const std::string &text)
{
    Reader in(text);
    std::string word1, word2;
    in.scan(kControlHeaderFormat, {word1, word2});
    int32_t *values[] = {&maxPrime, &icurPage, &pageSize, &size};
    controlValuesRead = 0;
    for (int32_t *value : values) {
        std::string label;
        if (in.scan(kControlValueFormat, {label, *value}) == 2)
            ++controlValuesRead;
    }
    return controlValuesRead;
}

void checkControl()
{
    if (controlError != 0) {
        con(kCannotRead, {ctrlname, std::strerror(controlError)});
        endProgram(1);
    }
    if (controlValuesRead != 4)
        damagedControl(kValuesUnread);
    if (pagesAllocated && pageSize != static_cast<int32_t>(curPage.size()))
        damagedControl(format(kPageSizeChanged, {pageSize, static_cast<int32_t>(curPage.size())}));
    if (size < 0 || size > pageSize)
        damagedControl(format(kSizeRange, {size, pageSize}));
    if (maxPrime < 1)
        damagedControl(format(kMaxPrimeRange, {maxPrime}));
    if (icurPage < 0)
        damagedControl(format(kLastPageRange, {icurPage}));
    if (maxPrime == 1 && size != 0)
        damagedControl(format(kFreshWithSize, {size}));
    const int64_t recorded = static_cast<int64_t>(icurPage) * pageSize + size;
    if (recorded > std::numeric_limits<int32_t>::max())
        damagedControl(format(kTooManyPrimes, {icurPage, size}));
}

void saveControl(int atStart, int pageDone)
{
    const int32_t last = atStart ? 1 : curPage[static_cast<size_t>(size - 1)];
    std::string raw = format(kControlHeader, {kProgramName, kVersion});
    raw += format(kControlMaxPrime, {last});
    raw += format(kControlLastPage, {icurPage});
    raw += format(kControlPageSize, {pageSize});
    if (pageDone)
        size = 0;
    raw += format(kControlLastSize, {size});
    saveFile(ctrlname, raw);
    if (debug > 0) {
        con(kSaveLine, {icurPage, timer()});
        if (pagesAllocated)
            con(kSaveMaxPrime, {last});
        else
            con(kSaveNoMaxPrime);
    }
}

void startControl()
{
    saveControl(1, 1);
}

void syncRun()
{
    if (!savedThisRun)
        return;
    for (const std::string &name : {lastSavedPage, ctrlname}) {
        if (name.empty())
            continue;
        if (int err = syncFile(name)) {
            con(kCannotWrite, {name, std::strerror(err)});
            endProgram(1);
        }
    }
    if (int err = syncCurrentDirectory()) {
        con(kCannotWrite, {".", std::strerror(err)});
        endProgram(1);
    }
}

int doPage()
{
    // Progress comes from the control file alone; without it the run cannot go on safely.
    loadControl();
    checkControl();

    int32_t start = 0, count = 0;
    if (size != 0) {
        loadPage(icurPage, start, count);
        if (count < size || loadedPage[static_cast<size_t>(size - 1)] != maxPrime)
            damagedControl(format(kPartialMismatch, {pageName(icurPage), size, maxPrime}));
        copyPage(curPage, loadedPage);
    } else {
        ++icurPage;
    }
    seeded = maxPrime == 1;
    if (seeded) {
        icurPage = 0;
        curPage[0] = 2;
    } else {
        iloadPage = 0;
        loadPage(0, start, count);
    }

    pageIndex = size;
    int64_t candidate = static_cast<int64_t>(maxPrime) + 1;
    int32_t stored = 0;
    const int32_t pageStart = toIndex(static_cast<int64_t>(icurPage) * pageSize);
    while (pageIndex < pageSize) {
        if (candidate > kLastCandidate) {
            // The range is exhausted: keep what this fill stored, and say so.
            if (stored > 0) {
                savePage(icurPage, pageStart, pageIndex);
                saveControl(0, 0);
            }
            con(kRangeEnd, {kLastCandidate});
            syncRun();
            endProgram(0);
        }
        const int32_t c = static_cast<int32_t>(candidate);
        if (isPrime(c)) {
            pageSetPrime(c);
            ++pageIndex;
            size = pageIndex;
            ++stored;
            if (stored > timeout) {
                con(kTimeOut, {timeout, icurPage, toIndex(static_cast<int64_t>(pageStart) + size)});
                savePage(icurPage, pageStart, pageIndex);
                saveControl(0, 0);
                syncRun();
                endProgram(0);
            }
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
    cacheValid = false;
    loadedCount = 0;
    controlValuesRead = 0;
    controlError = 0;
    pagesAllocated = false;
    seeded = false;
    savedThisRun = false;
    lastSavedPage.clear();
    divisors.clear();
    divisorsComplete = false;
}

// The prime store and the generator: page files, the one-page cache, the primality test,
// the page fill with its quota stop, and the control file that carries progress.
#include "libprime.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>

#include "engine.h"
#include "general.h"
#include "platform.h"

const char *const kProgramName = "kaltro";
const char *const kVersion = "v0.16.07082002";

// The driver gives the settings their defaults (setDefaults) before anything reads them.
int32_t cfgPageSize = 0;
std::string prefixName;
int32_t freqout = 0;
int32_t debug = 0;
int32_t interact = 0;
std::string uniqueName;
int32_t create = 0;
int32_t timeout = 0;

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
constexpr size_t kPageEntryWidth = 10; // an entry is "%10D ": right-aligned in 10, then a blank
constexpr int32_t kPageEntriesPerLine = 5;
const char *const kPageBreak = "\r\n";
const char *const kPageHeaderFormat = "%s %D ";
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
const char *const kNotThePrime = "entry %D is %D, not the prime %D";
const char *const kMissingSlot = "it holds %D primes, the prime of index %D is not among them";
const char *const kValuesUnread = "its four values cannot all be read as numbers";
const char *const kPageSizeRange = "pageSize %D is below 1";
const char *const kSizeRange = "lastSize %D is outside 0 to %D";
const char *const kMaxPrimeRange = "maxprimi %D is below 1";
const char *const kLastPageRange = "lastpage %D is below 0";
const char *const kFreshWithSize = "maxprimi 1 with lastSize %D";
const char *const kPageBeyondRange = "lastpage %D with page size %D lies beyond the 32-bit range of indexes";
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
int controlError = 0; // errno of the last control-file read that failed, else 0
bool seeded = false; // slot 0 of curPage holds the seed 2 before any prime is stored

// What this run saved, for the sync at its end.
std::string lastSavedPage;

// The four values of the control file as this run last wrote them.
struct Progress {
    int32_t maxPrime = 0, icurPage = 0, pageSize = 0, size = 0;
    bool valid = false;
    bool operator==(const Progress &o) const
    {
        return maxPrime == o.maxPrime && icurPage == o.icurPage && pageSize == o.pageSize &&
               size == o.size;
    }
};
Progress lastSaved;

// A failed open that says the file is not there: no such name, or a name too long for
// the file system to have stored (which then fails as a write).
bool isAbsent(int err)
{
    return err == ENOENT || err == ENAMETOOLONG;
}

// A file that cannot be read or written ends the run: its name and the system's reason.
[[noreturn]] void fileFailure(const char *message, const std::string &name, int err)
{
    con(message, {name, errorText(err)});
    endProgram(1);
}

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

// Writes the bytes of a file, already as the text stream puts them on disk.
void saveFile(const std::string &name, const std::string &bytes)
{
    if (int err = writeFileAtomic(name, bytes))
        fileFailure(kCannotWrite, name, err);
}

int32_t toIndex(int64_t value)
{
    return static_cast<int32_t>(value);
}

[[noreturn]] void noMemory()
{
    con(kNoMemory, {pageSize});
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

// The primes up to the first one past kMaxDivisor, sieved once when first needed: the true
// primes that the divisor table must hold, index by index.
const std::vector<int32_t> &trueDivisors()
{
    static const std::vector<int32_t> primes = [] {
        constexpr int32_t kEnd = 46349; // the first prime past kMaxDivisor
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

} // namespace

std::string pageName(int32_t number)
{
    int width = kPageDigits;
    for (int32_t rest = number / 10000; rest > 0; rest /= 10)
        ++width;
    return prefixName + toString(number, width) + kPageSuffix;
}

void checkDivisor(int32_t primeIndex, int32_t prime)
{
    const std::vector<int32_t> &expected = trueDivisors();
    const size_t i = static_cast<size_t>(primeIndex);
    if (i < expected.size() && prime != expected[i]) {
        const int32_t number = primeIndex / pageSize;
        damagedPage(pageName(number), format(kNotThePrime, {primeIndex - number * pageSize, prime, expected[i]}));
    }
}

void cannotRead(const std::string &name, int err)
{
    fileFailure(kCannotRead, name, err);
}

int32_t getPrime(int32_t primeIndex)
{
    // Only primes already stored may serve: a page file beyond them may be left over from
    // a run that was stopped between its page save and its control save.
    const int64_t stored = static_cast<int64_t>(icurPage) * pageSize + pageIndex;
    if (primeIndex < 0 || (primeIndex >= stored && !(seeded && primeIndex == 0))) {
        con(kNotStored, {primeIndex});
        endProgram(1);
    }
    int32_t b = primeIndex / pageSize;
    int32_t slot = primeIndex - b * pageSize;
    if (b == icurPage)
        return curPage[static_cast<size_t>(slot)];
    if (b != iloadPage || !cacheValid) {
        iloadPage = b;
        int32_t start = 0, count = 0;
        loadPage(b, start, count);
    }
    if (slot >= loadedCount)
        damagedPage(pageName(iloadPage), format(kMissingSlot, {loadedCount, primeIndex}));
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
        con(kMissingPage, {pageName(number)});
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
        fileFailure(kCannotRead, name, err);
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

std::string readPageText(int32_t number, const std::string &text, int32_t pagesOf, int32_t wanted,
                         std::vector<int32_t> &entries, int32_t &start, int32_t &primeCount)
{
    Reader in(text);
    std::string label;
    if (in.scan(kPageHeaderFormat, {label, start}) != 2)
        return kBadStart;
    if (in.scan(kPageHeaderFormat, {label, primeCount}) != 2)
        return kBadCount;
    if (primeCount < 0 || primeCount > pagesOf)
        return format(kCountRange, {primeCount, pagesOf});
    const int64_t expected = static_cast<int64_t>(number) * pagesOf;
    if (start != expected)
        return format(kStartMismatch, {start, toIndex(expected)});
    const int32_t read = std::min(primeCount, wanted);
    int32_t before = 1;
    for (int32_t i = 0; i < read; ++i) {
        int32_t value = 0;
        if (!in.number(value)) {
            in.skipSpace();
            if (in.position() >= text.size())
                return format(kTooFewNumbers, {primeCount});
            return format(kBadNumber, {i});
        }
        if (value < 2)
            return format(kNumberTooSmall, {i, value});
        if (value <= before)
            return format(kNotIncreasing, {i, value});
        // Grows only with what the file really holds, never with what its header claims.
        if (static_cast<size_t>(i) >= entries.size())
            entries.resize(static_cast<size_t>(i) + 1);
        entries[static_cast<size_t>(i)] = value;
        before = value;
    }
    return std::string();
}

void savePage(int32_t number, int32_t start, int32_t primeCount)
{
    // The whole file goes into one buffer, formatted by hand: this runs once per page.
    std::string lineBreak;
    appendText(lineBreak, kPageBreak);
    std::string bytes;
    appendText(bytes, format(kPageStartLine, {start}));
    appendText(bytes, format(kPageSizeLine, {primeCount}));
    const size_t count = primeCount > 0 ? static_cast<size_t>(primeCount) : 0;
    bytes.reserve(bytes.size() + count * (kPageEntryWidth + 1) +
                  (count / kPageEntriesPerLine + 1) * lineBreak.size());
    for (size_t i = 0; i < count; ++i) {
        // Primes are positive, so ten digits always fit the field.
        uint32_t value = static_cast<uint32_t>(curPage[i]);
        const size_t field = bytes.size();
        bytes.append(kPageEntryWidth + 1, ' ');
        size_t at = field + kPageEntryWidth;
        do {
            bytes[--at] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && at > field);
        if (i % kPageEntriesPerLine == 0)
            bytes += lineBreak;
    }
    const std::string name = pageName(number);
    saveFile(name, bytes);
    lastSavedPage = name;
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
}

int loadControl()
{
    std::string text;
    bool opened = false;
    controlError = readWholeFile(ctrlname, text, opened);
    // Only a control file that is not there means a fresh start: one that is there but
    // cannot be read holds progress that a fresh start would overwrite.
    if (controlError != 0 && (opened || !isAbsent(controlError))) {
        fileFailure(kCannotRead, ctrlname, controlError);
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
        fileFailure(kCannotRead, ctrlname, controlError);
    }
    // Only a run holds page buffers: the size they were made with binds its control file.
    if (controlValuesRead == 4 && bufferPageSize != 0 && pageSize != bufferPageSize)
        damagedControl(format(kPageSizeChanged, {pageSize, bufferPageSize}));
    const std::string problem = controlProblem();
    if (!problem.empty())
        damagedControl(problem);
}

std::string controlProblem()
{
    if (controlValuesRead != 4)
        return kValuesUnread;
    if (pageSize < 1)
        return format(kPageSizeRange, {pageSize});
    if (size < 0 || size > pageSize)
        return format(kSizeRange, {size, pageSize});
    if (maxPrime < 1)
        return format(kMaxPrimeRange, {maxPrime});
    if (icurPage < 0)
        return format(kLastPageRange, {icurPage});
    if (maxPrime == 1 && size != 0)
        return format(kFreshWithSize, {size});
    // Every index of the page that the next fill works on must be a 32-bit value: lastpage
    // itself while it is partly filled or nothing is stored, else the page after it.
    const int64_t next = (size == 0 && maxPrime > 1) ? static_cast<int64_t>(icurPage) + 1 : icurPage;
    if ((next + 1) * pageSize - 1 > std::numeric_limits<int32_t>::max())
        return format(kPageBeyondRange, {icurPage, pageSize});
    return std::string();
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
    std::string bytes;
    appendText(bytes, raw);
    saveFile(ctrlname, bytes);
    lastSaved = Progress{last, icurPage, pageSize, size, true};
    if (debug > 0) {
        con(kSaveLine, {icurPage, timer()});
        if (!curPage.empty()) // the fresh control file is saved before the buffers exist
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
    if (!lastSaved.valid && lastSavedPage.empty())
        return; // nothing saved in this run
    for (const std::string &name : {lastSavedPage, ctrlname}) {
        if (name.empty())
            continue;
        if (int err = syncFile(name))
            fileFailure(kCannotWrite, name, err);
    }
    if (int err = syncCurrentDirectory())
        fileFailure(kCannotWrite, ".", err);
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
            damagedPage(name, format(kNotThePrime, {0, curPage[0], 2}));
        pageIndex = 1;
        candidate = 3;
    } else {
        const int32_t before = icurPage - 1;
        int32_t start = 0, count = 0;
        if (loadPageIfThere(before, start, count)) {
            if (count != pageSize)
                damagedPage(pageName(before),
                            format(kMissingSlot, {count, toIndex(static_cast<int64_t>(icurPage) * pageSize - 1)}));
            const int32_t last = loadedPage[static_cast<size_t>(pageSize - 1)];
            if (curPage[0] <= last)
                damagedPage(name, format(kNotIncreasing, {0, curPage[0]}));
            candidate = static_cast<int64_t>(last) + 1;
        }
    }
    // The entries increase up to 2147483647, itself a prime, so the next prime is always in
    // range.
    for (; pageIndex < size; ++pageIndex) {
        candidate = nextPrime(candidate);
        const int32_t entry = curPage[static_cast<size_t>(pageIndex)];
        if (candidate != entry)
            damagedPage(name, format(kNotThePrime, {pageIndex, entry, static_cast<int32_t>(candidate)}));
        ++candidate;
    }
}

} // namespace

int doPage()
{
    // Progress comes from the control file alone; without it the run cannot go on safely.
    loadControl();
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
    const Progress read{maxPrime, icurPage, pageSize, size};
    const bool checkCompleted = !resumed && maxPrime > 1 && !(lastSaved.valid && lastSaved == read);
    const int32_t completed = icurPage;
    if (!resumed)
        ++icurPage;
    seeded = maxPrime == 1;
    if (seeded) {
        icurPage = 0;
        curPage[0] = 2;
    } else {
        iloadPage = 0;
        loadPage(0, start, count);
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
        candidate = nextPrime(candidate);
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
        pageSetPrime(static_cast<int32_t>(candidate));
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
    controlError = 0;
    seeded = false;
    lastSavedPage.clear();
    lastSaved = Progress();
    resetEngine();
}

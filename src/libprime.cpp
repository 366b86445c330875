// The prime store and the generator: page files, the one-page cache, the primality test,
// the page fill with its quota stop, and the control file that carries progress.
#include "libprime.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>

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
const char *const kLocked = "ERROR: another kaltro run is generating in this directory\r\n";
const char *const kInterrupted = "interrupted: page %D, %D primes stored\r\n";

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

// Saves in groups. A page file is renamed into place at once, but the control save that
// follows it waits until the page files saved before it are on the disk: several page
// files are synced together, then the control saves that record them are done in order,
// each with its debug line. So the page files run ahead of the control file by at most
// kMaxGroup pages, never the other way round, and a power failure never leaves a control
// file that records a page whose data was lost. A group grows from one page, doubling after
// every sync up to kMaxGroup, and is synced once it is full or kGroupSeconds after the last
// sync, so slow page fills are saved one by one.
struct PendingControl {
    std::string bytes;
    int32_t page;
    int32_t last; // the prime on the maxprimi line, for the debug line
    bool buffers; // the page buffers existed at the save
    int32_t size; // the lastSize line
};
std::vector<std::string> groupPages; // page files saved since the last sync
std::vector<PendingControl> groupControls; // control saves that wait for them
size_t groupLimit = 1;
double lastSync = 0;
bool flushing = false;
constexpr size_t kMaxGroup = 1024;
constexpr double kGroupSeconds = 0.2;
// Up to this many page files are synced each on its own, with the directory; beyond, one
// sync of the whole file system costs less than a call per file.
constexpr size_t kSyncEachUpTo = 2;
std::string writtenControl; // the bytes this run last put in place as the control file
bool controlWritten = false;
bool controlSynced = false; // the control file in place is on the disk
bool lastSaves = false; // the saves before the end of the run: they wait for its sync
bool pageWritten = false;
bool interruptReported = false;
// The page that the control file in place records as partly filled, else -1. Its page file
// is replaced in place by a longer one, whose data must reach the disk before the rename: a
// power failure could otherwise leave the primes recorded in an empty file.
int32_t recordedPartial = -1;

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
Progress recorded; // what the control file records: as last read and checked, or saved

// A failed open that says the file is not there: no such name, or a name too long for
// the file system to have stored (which then fails as a write).
bool isAbsent(int err)
{
    return err == ENOENT || err == ENAMETOOLONG;
}

// Syncs the page files that wait and does the control saves that wait for them.
void flushGroup();

// A console line of the generator: the control saves that wait come first, with their
// debug lines, so the lines keep the order of the old program.
void say(const char *fmt, std::initializer_list<Arg> args = {})
{
    flushSaves();
    con(fmt, args);
}

// A file that cannot be read or written ends the run: its name and the system's reason.
[[noreturn]] void fileFailure(const char *message, const std::string &name, int err)
{
    say(message, {name, errorText(err)});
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

// Writes the bytes of a file, already as the text stream puts them on disk. A failure at
// the temporary file names that file, the one the system refused.
void saveFile(const std::string &name, std::string_view bytes, bool durable = false)
{
    bool atTemp = false;
    if (int err = writeFileAtomic(name, bytes, atTemp, durable))
        fileFailure(kCannotWrite, atTemp ? name + kTempSuffix : name, err);
}

// Puts a control file in place. The fresh control file goes to a new name and every later
// one replaces the one before it, so either way its data is synced before the rename when
// durable: a power failure must not find an empty control file there.
void putControl(const PendingControl &c, bool durable)
{
    saveFile(ctrlname, c.bytes, durable);
    writtenControl = c.bytes;
    controlWritten = true;
    controlSynced = durable;
    recordedPartial = c.size != 0 ? c.page : -1;
}

// The debug line of a control save.
void saveLine(const PendingControl &c)
{
    if (debug > 0) {
        con(kSaveLine, {c.page, timer()});
        if (c.buffers) // the fresh control file is saved before the buffers exist
            con(kSaveMaxPrime, {c.last});
        else
            con(kSaveNoMaxPrime);
    }
}

void writeControl(const PendingControl &c, bool durable)
{
    putControl(c, durable);
    saveLine(c);
}

// The page files of the group on the disk, then the names in the directory.
void syncPages(const std::vector<std::string> &pages)
{
    if (pages.size() > kSyncEachUpTo) {
        if (int err = syncFileSystem())
            fileFailure(kCannotWrite, ".", err);
        return;
    }
    for (const std::string &name : pages)
        if (int err = syncFile(name))
            fileFailure(kCannotWrite, name, err);
    if (int err = syncCurrentDirectory())
        fileFailure(kCannotWrite, ".", err);
}

// The control file as the page fill reads it again. While control saves wait, the file on
// the disk must be the one this run last put there; the fill then goes on from the newest
// save that waits. A control file changed or removed from outside is read as it is, and the
// saves that wait are dropped, never written over it.
void reloadControl()
{
    if (!groupControls.empty()) {
        std::string text;
        bool opened = false;
        if (readWholeFile(ctrlname, text, opened) == 0 && text == writtenControl) {
            controlError = 0;
            parseControl(groupControls.back().bytes);
            return;
        }
        groupControls.clear();
    }
    loadControl();
}

// The page the next fill works on, and the primes stored, as the control file records them.
int32_t recordedPage()
{
    return recorded.size == 0 && recorded.maxPrime > 1 ? recorded.icurPage + 1 : recorded.icurPage;
}

int32_t recordedPrimes()
{
    return toIndex(static_cast<int64_t>(recordedPage()) * recorded.pageSize + recorded.size);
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

// Where entry i of a page text begins, counted from the first entry: each entry is its field
// and a blank, and a line break follows the first entry and then every fifth.
size_t entryOffset(size_t i, size_t lineBreak)
{
    return i * (kPageEntryWidth + 1) + (i + kPageEntriesPerLine - 1) / kPageEntriesPerLine * lineBreak;
}

// The decimal digits of 0 to 99, two by two.
const char kDigitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                           "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                           "8081828384858687888990919293949596979899";

// Entries from to to - 1 of curPage, formatted from out on.
void formatEntries(char *out, size_t from, size_t to, const std::string &lineBreak)
{
    for (size_t i = from; i < to; ++i) {
        // Primes are positive, so ten digits always fit the field; they go in two at a time.
        uint32_t value = static_cast<uint32_t>(curPage[i]);
        char *const field = out;
        std::fill(field, field + kPageEntryWidth + 1, ' ');
        char *at = field + kPageEntryWidth;
        for (; value >= 100; value /= 100) {
            at -= 2;
            std::copy_n(kDigitPairs + 2 * (value % 100), 2, at);
        }
        if (value >= 10) {
            at -= 2;
            std::copy_n(kDigitPairs + 2 * value, 2, at);
        } else {
            *--at = static_cast<char>('0' + value);
        }
        out += kPageEntryWidth + 1;
        if (i % kPageEntriesPerLine == 0)
            out = std::copy(lineBreak.begin(), lineBreak.end(), out);
    }
}

// Entries formatted on one thread: a large page's text is formatted in parts of this many on
// several threads at once, each part into its own place in the one buffer.
constexpr size_t kEntriesPerPart = 1 << 16;

// The text of a page file of the first primeCount entries of curPage, formatted by hand into
// one buffer that text comes to hold: this runs once per page.
std::string_view pageText(int32_t start, int32_t primeCount, std::unique_ptr<char[]> &text)
{
    std::string lineBreak;
    appendText(lineBreak, kPageBreak);
    std::string header;
    appendText(header, format(kPageStartLine, {start}));
    appendText(header, format(kPageSizeLine, {primeCount}));
    const size_t count = primeCount > 0 ? static_cast<size_t>(primeCount) : 0;
    const size_t total = header.size() + entryOffset(count, lineBreak.size());
    // Left unfilled: every byte is written once, by the part that holds it.
    text.reset(new char[total]);
    char *const entries = std::copy(header.begin(), header.end(), text.get());
    const size_t parts = (count + kEntriesPerPart - 1) / kEntriesPerPart;
    const auto part = [&](size_t n) {
        const size_t from = n * kEntriesPerPart;
        formatEntries(entries + entryOffset(from, lineBreak.size()), from, std::min(count, from + kEntriesPerPart),
                      lineBreak);
    };
    if (parts > 1)
        runParts(parts, part);
    else if (parts == 1)
        part(0);
    return std::string_view(text.get(), total);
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

void checkNameLengths()
{
    const long most = nameLimit();
    const std::string names[] = {ctrlname + kTempSuffix, pageName(kLastPrimeIndex / pageSize) + kTempSuffix};
    for (const std::string &name : names)
        if (most > 0 && static_cast<long>(name.size()) > most)
            fileFailure(kCannotWrite, name, ENAMETOOLONG);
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
    std::unique_ptr<char[]> text;
    const std::string_view bytes = pageText(start, primeCount, text);
    const std::string name = pageName(number);
    saveFile(name, bytes, number == recordedPartial);
    pageWritten = true;
    groupPages.push_back(name);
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
    recorded = Progress{maxPrime, icurPage, pageSize, size, true};
    if (!controlWritten) // the control file as an earlier run left it
        recordedPartial = size != 0 ? icurPage : -1;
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
    PendingControl save{std::string(), icurPage, last, !curPage.empty(), size};
    appendText(save.bytes, raw);
    lastSaved = Progress{last, icurPage, pageSize, size, true};
    recorded = lastSaved;
    if (groupPages.empty()) {
        writeControl(save, atStart != 0);
        return;
    }
    groupControls.push_back(std::move(save));
    if (!lastSaves && (groupPages.size() >= groupLimit || clockSeconds() - lastSync >= kGroupSeconds))
        flushSaves();
}

void flushSaves()
{
    flushGroup();
}

namespace {

void flushGroup()
{
    if (flushing || (groupPages.empty() && groupControls.empty()))
        return;
    flushing = true; // a failure below prints its message without coming back here
    std::vector<std::string> pages;
    std::vector<PendingControl> controls;
    pages.swap(groupPages);
    controls.swap(groupControls);
    if (!pages.empty())
        syncPages(pages);
    // The control saves of a group follow each other at once, each replacing the one before
    // it, so only the newest is put in place, synced before its rename: a control file that
    // was never synced could come back empty after a power failure. Then the debug lines of
    // all of them, in order.
    if (!controls.empty())
        putControl(controls.back(), true);
    for (const PendingControl &c : controls)
        saveLine(c);
    lastSync = clockSeconds();
    groupLimit = std::min(groupLimit * 2, kMaxGroup);
    flushing = false;
}

} // namespace

void startControl()
{
    saveControl(1, 1);
}

void lockStore()
{
    if (int err = lockCurrentDirectory()) {
        if (err == EWOULDBLOCK) {
            say(kLocked);
            endProgram(1);
        }
        fileFailure(kCannotRead, ".", err);
    }
    catchInterrupts();
}

void reportInterrupt()
{
    // Only once the store has been read is there a record to report.
    if (caughtInterrupt() != 0 && !interruptReported && recorded.valid) {
        interruptReported = true;
        say(kInterrupted, {recordedPage(), recordedPrimes()});
    }
}

void syncRun()
{
    // The page files of the last group and the control saves that wait for them, the last
    // of them synced before its rename, then the directory; every earlier page file was
    // synced with its group.
    flushGroup();
    if (!controlWritten && !pageWritten)
        return; // nothing saved in this run
    if (controlWritten && !controlSynced)
        if (int err = syncFile(ctrlname))
            fileFailure(kCannotWrite, ctrlname, err);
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
                lastSaves = true;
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
            lastSaves = true;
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
    groupPages.clear();
    groupControls.clear();
    groupLimit = 1;
    lastSync = 0;
    flushing = false;
    writtenControl.clear();
    controlWritten = controlSynced = pageWritten = lastSaves = false;
    recordedPartial = -1;
    interruptReported = false;
    lastSaved = Progress();
    recorded = Progress();
    resetEngine();
}

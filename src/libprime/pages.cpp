// The prime store's pages: the two page buffers, the one-page cache of getPrime, the page
// files read and saved, and the stored primes as the engine's divisors.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>

#include "engine.h"
#include "libprime/libprime.h"
#include "libprime/page_file.h"
#include "libprime/saves.h"
#include "libprime/shared.h"
#include "platform_files.h"
#include "platform_run.h"
#include "threads.h"

namespace {

const char *const kMissingPage = "ERROR: page \"%s\" do not exist";
const char *const kDamagedPage = "ERROR: damaged page file \"%s\": %s\r\n";
const char *const kNoMemory = "ERROR: not enough memory for two pages of %D primes\r\n";
const char *const kNotStored = "ERROR: the prime of index %D is not stored yet\r\n";

// The page size the two page buffers serve, set when they are allocated; 0 before.
int32_t pageSizeOfBuffers = 0;

// The cache holds a page only once one has been read into it.
bool cacheValid = false;
int32_t loadedCount = 0;

// The page file last parsed into the cache whole, with what the parse gave. Every page fill
// reads page 0 again; the same version of the file, as its stamp tells where that is sure, or
// else bytes equal to the last ones, give the same cache and the same verdict, so they need
// neither a new parse nor, with a sure stamp, a new read. Only page texts of a modest size are
// kept.
constexpr size_t kMostKeptText = 8u << 20;
struct ParsedText {
    bool valid = false;
    int32_t number = 0, pagesOf = 0, start = 0, count = 0;
    FileStamp stamp;
    bool kept = false; // text holds the bytes parsed
    std::string text;
};
ParsedText lastParsed;
std::string readText; // the memory of the last page text read, for the next read

// Page files of this size and more leave the system's cache once they are on the disk, all
// but page 0: every page fill reads page 0 again, and the divisors that getPrime reads from
// other pages lie in page files smaller than this (a page file of this size belongs to pages
// of more primes than there are divisors, so page 0 holds them all). A run over the whole
// range then reuses a few megabytes of cache instead of filling more than a gigabyte that the
// system must first make ready.
constexpr size_t kReleasedFrom = 256 * 1024;

// Slot 0 of curPage holds the seed 2 before any prime is stored.
bool seeded = false;

[[noreturn]] void noMemory()
{
    say(kNoMemory, {pageSize});
    endProgram(1);
}

// The page buffers begin with this many slots, or pageSize when that is fewer, and grow with
// use, so that a page size of 2147483647 costs memory only for the primes a page holds.
constexpr size_t kFirstSlots = 1024;

// Slots that a page fill reserves in curPage at most before it begins, for the primes it
// may store: beyond them the buffer doubles as it fills.
constexpr size_t kMostReserved = size_t(1) << 24;

// Page buffers of this many bytes and more are backed by the system's large pages where it
// has them. The first touch of each small page of a fill's memory costs about as much as
// formatting its primes: a fill of one page of ten million primes spent a sixth of its time
// on the faults of its 40 MB. The fill's reservation is what it stores, so a large page costs
// at most the part of one that it leaves unused.
constexpr size_t kLargePagesFrom = 8u << 20;

// Gives a page buffer room for at least count slots: it doubles, up to the page size, and
// never shrinks. A buffer that cannot grow ends the run before anything more is written.
void roomFor(std::vector<int32_t> &buffer, size_t count)
{
    if (count <= buffer.capacity())
        return;
    try {
        buffer.reserve(std::min(static_cast<size_t>(pageSizeOfBuffers), std::max(count, 2 * buffer.capacity())));
    } catch (const std::exception &) { // bad_alloc, or length_error beyond the address space
        noMemory();
    }
    // Before the slots past the size are first touched.
    const size_t bytes = buffer.capacity() * sizeof(int32_t);
    if (bytes >= kLargePagesFrom)
        adviseLargePages(buffer.data(), bytes);
}

// Gives a page buffer at least count slots, as roomFor.
void holdSlots(std::vector<int32_t> &buffer, size_t count)
{
    if (count <= buffer.size())
        return;
    roomFor(buffer, count);
    buffer.resize(count);
}

// The primes up to the first one past floor(sqrt(2147483647)), sieved once when first needed:
// the true primes that the divisor table must hold, index by index.
constexpr int32_t kDivisorCount = 4793; // the primes up to 46349
static_assert(pageBytesAtMost(kDivisorCount - 1) < kReleasedFrom, "pages that hold fewer primes stay cached");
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
    // The stored prime of index primeIndex when the current page or the cached page holds it, as
    // getPrime would give it, but without reading a file or ending the program.
    bool divisorInMemory(int32_t primeIndex, int32_t &value) override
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
};
StoredDivisors storedDivisors;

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

void damagedPage(const std::string &name, const std::string &what)
{
    say(kDamagedPage, {name, what});
    endProgram(1);
}

int32_t bufferPageSize()
{
    return pageSizeOfBuffers;
}

bool seedIfFresh()
{
    seeded = maxPrime == 1;
    if (seeded) {
        icurPage = 0;
        curPage[0] = 2;
    }
    return seeded;
}

void resetPages()
{
    curPage.clear();
    loadedPage.clear();
    pageSizeOfBuffers = 0;
    cacheValid = false;
    loadedCount = 0;
    lastParsed = ParsedText();
    readText = std::string();
    seeded = false;
}

std::string pageName(int32_t number)
{
    return pageFileName(prefixName, number);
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

void pageSetPrime(int32_t newPrime)
{
    holdSlots(curPage, static_cast<size_t>(pageIndex) + 1);
    curPage[static_cast<size_t>(pageIndex)] = newPrime;
}

void pageSetPrimes(const int32_t *primes, int32_t count)
{
    // Slots the buffer has never held are appended, not first set to zero.
    const size_t at = static_cast<size_t>(pageIndex), end = at + static_cast<size_t>(count);
    roomFor(curPage, end);
    const size_t inside = std::min(end, std::max(curPage.size(), at)) - at;
    if (at > curPage.size())
        curPage.resize(at);
    std::copy(primes, primes + inside, curPage.begin() + static_cast<std::ptrdiff_t>(at));
    curPage.insert(curPage.end(), primes + inside, primes + count);
}

void reserveFill(int64_t primes)
{
    const size_t most = static_cast<size_t>(std::clamp<int64_t>(primes, 0, static_cast<int64_t>(kMostReserved)));
    roomFor(curPage, static_cast<size_t>(pageIndex) + most);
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
    // The bytes of the page file go into the memory of the last one read; a large text does
    // not stay.
    std::string &text = readText;
    struct Release {
        std::string &text;
        ~Release()
        {
            if (text.size() > kMostKeptText)
                std::string().swap(text);
        }
    } release{text};
    saves.awaitPage(number);
    bool opened = false;
    // No page of pageSize primes is longer than this: the rest of a longer file, however long,
    // is never read, and the file is damage.
    const size_t most = pageBytesAtMost(pageSize);
    ParsedText &last = lastParsed;
    const bool sameFile = last.valid && last.number == number && last.pagesOf == pageSize;
    FileStamp stamp = sameFile ? last.stamp : FileStamp();
    bool unchanged = false;
    if (int err = readFileHeadIfChanged(name, most + 1, text, opened, stamp, unchanged)) {
        if (!opened && isAbsent(err))
            return false;
        cannotRead(name, err);
    }
    if (!unchanged && text.size() > most)
        damagedPage(name, pageTooLong(most, pageSize));
    if (unchanged || (sameFile && last.kept && last.text == text)) {
        start = last.start;
        primeCount = loadedCount = last.count;
        last.stamp = stamp;
    } else {
        parsePage(name, number, text, start, primeCount);
        lastParsed = ParsedText{true, number, pageSize, start, primeCount, stamp, false, std::string()};
        if (text.size() <= kMostKeptText) {
            lastParsed.kept = true;
            lastParsed.text.swap(text);
        }
    }
    cacheValid = number == iloadPage;
    return true;
}

void cachePage(int32_t number, int32_t &start, int32_t &primeCount)
{
    iloadPage = number;
    loadPage(number, start, primeCount);
}

namespace {

// Whether page file number, of size bytes, stays in the system's cache: page 0 and small pages
// do.
bool keepCached(int32_t number, size_t size)
{
    return number == 0 || size < kReleasedFrom;
}

// Puts page file number in place with the size bytes of slices.
void putPage(int32_t number, size_t size, const Slices &slices)
{
    saves.savePage(number, pageName(number), slices, keepCached(number, size));
}

// Page texts of this size and less are formatted whole and left to the thread of the saves
// when the run has more threads than the page fill's: the page fill goes on with the next
// page while the system takes the text (the copy into its cache and the start of the
// write-back cost about as much as formatting it). From kReleasedFrom on, where that matters.
constexpr size_t kMostInBackground = 8u << 20;

} // namespace

void savePage(int32_t number, int32_t start, int32_t primeCount)
{
    PageText text(start, curPage.data(), primeCount);
    if (threadCount() > 1 && text.size() >= kReleasedFrom && text.size() <= kMostInBackground) {
        // Memory that cannot be had goes on to the run's end, as from the slices below.
        std::unique_ptr<char[]> whole;
        const size_t size = formatPage(start, curPage.data(), primeCount, whole).size();
        saves.savePageInBackground(number, pageName(number), std::move(whole), size, keepCached(number, size));
        return;
    }
    putPage(number, text.size(), [&text] { return text.next(); });
}

void savePageText(int32_t number, std::string_view text)
{
    putPage(number, text.size(), oneSlice(text));
}

namespace {

// What a recorded page file is found to be by its length: "" when it is as its entries give it,
// else what is wrong with it; err is set, instead, when it cannot be looked at (0 when it is
// not there, which the page fill meets where it needs it).
std::string recordedPageProblem(int32_t number, int &err)
{
    int64_t bytes = 0;
    err = fileSize(pageName(number), bytes);
    if (err != 0) {
        if (isAbsent(err))
            err = 0;
        return std::string();
    }
    const int32_t start = toIndex(static_cast<int64_t>(number) * pageSize);
    const int64_t full = kaltro::detail::pageFileBytes(start, pageSize);
    if (number != icurPage || size == 0)
        return bytes == full ? std::string() : pageSizeWrong(bytes, full, pageSize);
    // The partly filled page may hold more than is recorded, up to a whole page: the run that
    // saved it may have been stopped before its control save.
    const int64_t fewest = kaltro::detail::pageFileBytes(start, size);
    return bytes >= fewest && bytes <= full ? std::string() : partialSizeWrong(bytes, fewest, full, size);
}

// Page files looked at by one part of the check on a thread.
constexpr size_t kPagesPerPart = 1024;

} // namespace

void checkRecordedPages()
{
    if (maxPrime == 1)
        return; // a fresh control file records no page
    // The recorded pages that are there, from one read of the directory: a store may record
    // millions of pages, of which a test or a clean-up left only a few.
    std::vector<std::string> names;
    if (int err = listDirectory(names))
        cannotRead(".", err);
    std::vector<int32_t> present;
    for (const std::string &name : names)
        if (int32_t number = 0; pageNumberOf(prefixName, name, number) && number <= icurPage)
            present.push_back(number);
    std::vector<std::string>().swap(names);
    std::sort(present.begin(), present.end());
    // Looked at on the threads of the run, a part at a time; each part keeps its first page in
    // order that fails, so the run names the first of all, whatever the number of threads.
    const size_t parts = (present.size() + kPagesPerPart - 1) / kPagesPerPart;
    std::vector<size_t> firstFailed(parts, SIZE_MAX);
    runParts(parts, [&](size_t part) {
        const size_t end = std::min(present.size(), (part + 1) * kPagesPerPart);
        for (size_t i = part * kPagesPerPart; i < end; ++i) {
            int err = 0;
            try {
                if (!recordedPageProblem(present[i], err).empty() || err != 0) {
                    firstFailed[part] = i;
                    return;
                }
            } catch (const std::bad_alloc &) { // looked at again below, on the page fill's thread
                firstFailed[part] = i;
                return;
            }
        }
    });
    // From the first page that failed on, again in order here, where the run may end: a page
    // gone since is no failure.
    const size_t first = parts > 0 ? *std::min_element(firstFailed.begin(), firstFailed.end()) : SIZE_MAX;
    for (size_t i = first; i < present.size(); ++i) {
        int err = 0;
        const std::string problem = recordedPageProblem(present[i], err);
        if (err != 0)
            cannotRead(pageName(present[i]), err);
        if (!problem.empty())
            damagedPage(pageName(present[i]), problem);
    }
}

void allocatePages()
{
    pageSizeOfBuffers = pageSize;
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
    holdSlots(curPage, static_cast<size_t>(count));
    std::copy(primes, primes + count, curPage.begin());
    pageIndex = size = count;
}

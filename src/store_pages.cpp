// The page files of a store as the read library reads them: checked once, then read by the
// offsets of their entries; the control file watched.
#include "store_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "general.h"
#include "kaltro/store.h"
#include "libprime/page_entries.h"
#include "libprime/page_file.h"
#include "platform_files.h"
#include "text.h"

namespace kaltro::detail {

namespace {

// What is wrong with a page that the control file, or the page before it, contradicts.
const char *const kCountDisagrees = "count %D disagrees with the control file, which records %D";
const char *const kNotAboveLast = "entry 0 is %D, not above %D, the last entry of %s";
const char *const kLastNotMax = "entry %D is %D, but the control file records maxprimi %D";
const char *const kHeaderWrong = "its header is not laid out as kaltro writes it";
const char *const kShrunk = "it now records %s primes in pages of %D, not the %s in pages of %D that it recorded "
                            "when the store was opened";

// A page that this many questions have searched gets a sample of its entries in memory, every
// kSampled-th: the searches after it find their stretch of kSampled entries there, in memory
// that stays in the processor's cache, and read only that stretch of the page, in order,
// instead of reading entries across the page. A sample takes less than a 45th of the page's
// own bytes, and is dropped with the page's mapping.
constexpr uint32_t kSampleAfter = 16;
constexpr int32_t kSampled = 16;

// kManyAtOnce questions of one page or more, asked together, are each searched by a walk from
// a guess between the page's marks, every kMarked-th entry, kept beside the page once such
// questions come (a 2800th of its size): the guess lies a few entries from the place of x
// (at most about 45 in pages of the whole range), where one between the page's first and last
// entries alone lies up to about 160 away, and making the marks reads a 16th of what making
// a sample reads. A walk that goes further than kWalkAtMost is left to the search of one
// question.
constexpr int32_t kMarked = 256;
constexpr size_t kManyAtOnce = 32;
constexpr int32_t kWalkAtMost = 2 * kMarked;

// The search within a page: rounds of a guess and a read kStride entries beyond it, toward x.
constexpr int32_t kStride = 32;
constexpr int kGuesses = 3;

// Bytes of a page's head read by its check: the header and the first entry with its line break.
constexpr size_t kHeadRead = kPageHeaderBytesAtMost + kEntryBytes + kLineBreakBytes;

// How many of the samples entries of sample are at most x (at least one): found by a guess
// where x would lie if the primes were spread evenly, and a walk from it.
int32_t samplesUpTo(const int32_t *sample, int32_t samples, int64_t x)
{
    const int64_t span = std::max<int64_t>(static_cast<int64_t>(sample[samples - 1]) - sample[0], 1);
    int32_t k = static_cast<int32_t>(std::clamp<int64_t>((x - sample[0]) * (samples - 1) / span, 0, samples - 1));
    while (k + 1 < samples && sample[k + 1] <= x)
        ++k;
    while (k > 0 && sample[k] > x)
        --k;
    return k + 1;
}

// Where the stretch of entries from sampled entry k - 1 of a page begins, in its text of a
// header of that many bytes.
const char *stretchOf(const char *text, size_t header, int32_t k)
{
    return text + header + pageEntryOffset(static_cast<size_t>((k - 1) * kSampled));
}

// The key of the field that value would have.
EntryKey keyOf(int64_t value)
{
    char field[kEntryBytes];
    formatField(field, static_cast<uint32_t>(value));
    field[kEntryBytes - 1] = ' ';
    EntryKey key;
    pageEntryKey(field, key);
    return key;
}

// The slot of a page of count entries, its marks n and its last entry last, where x would lie
// if the primes between the marks around it were spread evenly; -1 when x is not between the
// page's first and last entries.
int32_t guessOf(const int32_t *marks, int32_t n, int32_t count, int32_t last, int64_t x)
{
    if (x <= marks[0] || x >= last)
        return -1;
    const int32_t k = samplesUpTo(marks, n, x) - 1;
    const int64_t fromSlot = static_cast<int64_t>(k) * kMarked, from = marks[k];
    const int64_t toSlot = k + 1 < n ? fromSlot + kMarked : count - 1, to = k + 1 < n ? marks[k + 1] : last;
    if (to <= from)
        return -1;
    return static_cast<int32_t>(std::clamp<int64_t>(fromSlot + (x - from) * (toSlot - fromSlot) / (to - from), 0,
                                                    count - 1));
}

// Whether x, between the first and the last of count entries beginning at entries, is one of
// them, by a walk from slot guess to the two entries around x, compared by their keys. False,
// with isStored not certain, unless every field read is a number of kaltro's layout and they
// increase over the whole walk and one entry beyond it on each side (at the page's ends, to
// them), all from 2 to 2^31 - 1; the reads that say what is wrong are left to the caller.
bool walkFrom(const char *entries, int32_t count, int32_t guess, int64_t x, bool &isStored)
{
    static const EntryKey least = keyOf(2), most = keyOf(INT32_MAX);
    const EntryKey wanted = keyOf(x);
    const auto keyAt = [&](int32_t slot, EntryKey &key) {
        return pageEntryKey(entries + pageEntryOffset(static_cast<size_t>(slot)), key);
    };
    EntryKey atGuess, low, high, beyond;
    if (!keyAt(guess, atGuess))
        return false;
    int32_t lo = guess, hi = guess; // the entries at most x and above it: slots lo and lo + 1
    low = high = atGuess;
    if (!(wanted < atGuess)) { // up from the guess
        for (;;) {
            if (hi + 1 >= count || hi + 1 - guess > kWalkAtMost || !keyAt(hi + 1, beyond) || !(high < beyond))
                return false;
            lo = hi++;
            low = high;
            high = beyond;
            if (wanted < high)
                break;
        }
    } else { // down from it
        for (;;) {
            if (lo == 0 || guess - (lo - 1) > kWalkAtMost || !keyAt(lo - 1, beyond) || !(beyond < low))
                return false;
            hi = lo--;
            high = low;
            low = beyond;
            if (!(wanted < low))
                break;
        }
    }
    // The walk read slots from min(lo, guess) to max(hi, guess); one more on each side.
    const int32_t first = std::min(lo, guess), end = std::max(hi, guess);
    EntryKey below = first == lo ? low : atGuess, above = end == hi ? high : atGuess;
    if (first > 0 && (!keyAt(first - 1, beyond) || !(beyond < below)))
        return false;
    if (first > 0)
        below = beyond;
    if (end + 1 < count && (!keyAt(end + 1, beyond) || !(above < beyond)))
        return false;
    if (end + 1 < count)
        above = beyond;
    if (below < least || most < above)
        return false;
    isStored = low == wanted;
    return true;
}

FileStamp stampOf(const struct stat &st)
{
    FileStamp stamp;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.bytes = static_cast<int64_t>(st.st_size);
    stamp.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return stamp;
}

// The pages a store keeps mapped, far below the system's limit of mappings, and their bytes,
// well within the address space.
constexpr size_t kMappedAtMost = 4096;
constexpr uint64_t kMappedBytesAtMost = sizeof(void *) >= 8 ? uint64_t(1) << 40 : uint64_t(1) << 29;

// Entries read at once by an iteration from which the mapping's memory is given back after:
// a walk over the whole store keeps no more of it resident than a block.
constexpr int32_t kReleasedFrom = 8192;

} // namespace

std::string countDisagrees(int32_t count, int32_t recorded)
{
    return format(kCountDisagrees, {count, recorded});
}

std::string notAboveLast(int32_t first, int32_t last, const std::string &pageBefore)
{
    return format(kNotAboveLast, {first, last, pageBefore});
}

std::string lastNotMax(int32_t slot, int32_t entry, int32_t maxPrime)
{
    return format(kLastNotMax, {slot, entry, maxPrime});
}

std::string StoreFiles::pageName(int32_t number) const
{
    return pageFileName(prefix, number);
}

ControlRead readControl(const StoreFiles &files)
{
    ControlRead read;
    bool opened = false;
    const std::string path = files.path(files.control);
    if (int err = readWholeFile(path, read.text, opened))
        cannotRead(files.control, err);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        read.stamp = stampOf(st);
    int beyond = -1;
    const int values = parseControl(read.text, read.recorded, &beyond);
    read.problem = controlProblem(read.recorded, values, beyond);
    return read;
}

int64_t recordedPrimes(const ::Progress &c)
{
    if (c.size > 0)
        return static_cast<int64_t>(c.icurPage) * c.pageSize + c.size;
    return c.maxPrime > 1 ? (static_cast<int64_t>(c.icurPage) + 1) * c.pageSize : 0;
}

int32_t recordedPages(const ::Progress &c)
{
    return recordedPrimes(c) > 0 ? c.icurPage + 1 : 0;
}

// ---- one page ----------------------------------------------------------------------------------

// A page file checked and mapped: what its check found, and its bytes, mapped read-only and
// unmapped with it. kaltro replaces a page file by renaming a new one over it, so the mapping
// goes on holding the file that was checked.
struct StorePages::Page {
    std::string name;
    int fd = -1;              // while it is checked
    const char *text = nullptr; // its bytes, mapped
    size_t mapped = 0;
    int32_t number = 0;
    int32_t count = 0;  // the entries it holds, the recorded ones or more
    int32_t first = 0;  // its entry 0
    int32_t last = 0;   // its last recorded entry
    size_t header = 0;  // the bytes of its header
    int64_t bytes = 0;
    mutable std::atomic<uint32_t> lookups{0}; // questions that searched it, up to kSampleAfter
    mutable std::atomic<const int32_t *> sample{nullptr}; // entries 0, kSampled, ..., once made
    mutable std::atomic<const int32_t *> marks{nullptr};  // entries 0, kMarked, ..., once made

    Page() = default;
    Page(const Page &) = delete;
    Page &operator=(const Page &) = delete;
    ~Page()
    {
        if (fd >= 0)
            ::close(fd);
        if (text)
            ::munmap(const_cast<char *>(text), mapped);
        delete[] sample.load();
        delete[] marks.load();
    }
};

StorePages::StorePages(StoreFiles files, const ControlRead &control)
    : files_(std::move(files)), recorded_(control.recorded), primes_(recordedPrimes(control.recorded)),
      pages_(recordedPages(control.recorded)), controlStamp_(control.stamp),
      firsts_(new std::atomic<int32_t>[static_cast<size_t>(pages_)])
{
    for (int32_t number = 0; number < pages_; ++number)
        firsts_[static_cast<size_t>(number)].store(0, std::memory_order_relaxed);
}

StorePages::~StorePages() = default;

int32_t StorePages::recordedCount(int32_t number) const
{
    return number == recorded_.icurPage && recorded_.size > 0 ? recorded_.size : recorded_.pageSize;
}

void StorePages::readAt(const Page &page, int64_t offset, size_t length, char *out) const
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(page.fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            cannotRead(page.name, errno);
        if (n == 0) { // cut short since its check
            struct stat st;
            const int64_t now = ::fstat(page.fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
            damagedPage(page.name, pageSizeWrong(now, page.bytes, page.count));
        }
        done += static_cast<size_t>(n);
    }
}

// The control file is looked at again whenever a page is opened: answers may go on from the
// values of the open only while the file in place still records at least as much.
void StorePages::noticeControl() const
{
    struct stat st;
    const std::string path = files_.path(files_.control);
    if (::stat(path.c_str(), &st) != 0)
        cannotRead(files_.control, errno);
    const FileStamp now = stampOf(st);
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (now == controlStamp_)
            return;
    }
    const ControlRead again = readControl(files_);
    if (!again.problem.empty())
        damagedControl(files_.control, again.problem);
    const int64_t primes = recordedPrimes(again.recorded);
    if (again.recorded.pageSize != recorded_.pageSize || primes < primes_)
        damagedControl(files_.control, format(kShrunk, {decimal(primes), again.recorded.pageSize, decimal(primes_),
                                                        recorded_.pageSize}));
    std::lock_guard<std::mutex> hold(mutex_);
    controlStamp_ = again.stamp;
}

// Opens page number and checks it: a regular file whose header names its own number, the page
// size and the count the control file records, of exactly the length that count gives, its
// first and its last recorded entries readable, and in the last page that last entry maxprimi.
std::shared_ptr<const StorePages::Page> StorePages::openPage(int32_t number) const
{
    noticeControl();
    auto page = std::make_shared<Page>();
    page->name = files_.pageName(number);
    page->number = number;
    const std::string &name = page->name;
    page->fd = ::open(files_.path(name).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (page->fd < 0) {
        const int err = errno;
        struct stat st;
        cannotRead(name, ::stat(files_.path(name).c_str(), &st) == 0 && !S_ISREG(st.st_mode) ? kNotRegularFile : err);
    }
    struct stat st;
    if (::fstat(page->fd, &st) != 0)
        cannotRead(name, errno);
    if (!S_ISREG(st.st_mode))
        cannotRead(name, kNotRegularFile);
    page->bytes = static_cast<int64_t>(st.st_size);

    std::string head(static_cast<size_t>(std::min<int64_t>(page->bytes, static_cast<int64_t>(kHeadRead))), '\0');
    readAt(*page, 0, head.size(), &head[0]);
    int32_t start = 0;
    std::vector<int32_t> none;
    std::string problem = readPageText(number, head, recorded_.pageSize, 0, none, start, page->count);
    const int32_t recorded = recordedCount(number);
    // The partly filled page may hold more than is recorded: kaltro may be saving it now.
    const bool partial = number == recorded_.icurPage && recorded_.size > 0;
    if (problem.empty() && (partial ? page->count < recorded : page->count != recorded))
        problem = countDisagrees(page->count, recorded);
    if (!problem.empty())
        damagedPage(name, problem);
    const int64_t expected = pageFileBytes(start, page->count);
    if (page->bytes != expected)
        damagedPage(name, pageSizeWrong(page->bytes, expected, page->count));
    const std::string header = pageHeader(start, page->count);
    if (head.compare(0, header.size(), header) != 0)
        damagedPage(name, kHeaderWrong);
    page->header = header.size();
    void *mapped = ::mmap(nullptr, static_cast<size_t>(page->bytes), PROT_READ, MAP_SHARED, page->fd, 0);
    if (mapped == MAP_FAILED)
        cannotRead(name, errno);
    page->text = static_cast<const char *>(mapped);
    page->mapped = static_cast<size_t>(page->bytes);
    ::close(page->fd);
    page->fd = -1;

    problem = readPageEntries(page->text + header.size(), 0, 1, 1, &page->first);
    if (!problem.empty())
        damagedPage(name, problem);
    page->last = page->first;
    if (recorded > 1)
        read(*page, recorded - 1, 1, page->first, &page->last);
    if (number == pages_ - 1 && page->last != recorded_.maxPrime)
        damagedPage(name, lastNotMax(recorded - 1, page->last, recorded_.maxPrime));
    return page;
}

std::shared_ptr<const StorePages::Page> StorePages::page(int32_t number) const
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto found = open_.find(number);
        if (found != open_.end()) {
            found->second.second = ++uses_;
            return found->second.first;
        }
    }
    std::shared_ptr<const Page> opened = openPage(number);
    std::lock_guard<std::mutex> hold(mutex_);
    firsts_[static_cast<size_t>(number)].store(opened->first, std::memory_order_relaxed);
    // The pages used longest ago make room.
    while (!open_.empty() && (open_.size() >= kMappedAtMost || mappedBytes_ + opened->mapped > kMappedBytesAtMost)) {
        auto oldest = open_.begin();
        for (auto it = open_.begin(); it != open_.end(); ++it)
            if (it->second.second < oldest->second.second)
                oldest = it;
        mappedBytes_ -= oldest->second.first->mapped;
        open_.erase(oldest);
    }
    auto &slot = open_[number];
    if (!slot.first) { // another thread may have opened it meanwhile
        mappedBytes_ += opened->mapped;
        slot.first = std::move(opened);
    }
    slot.second = ++uses_;
    return slot.first;
}

void StorePages::read(int32_t number, int32_t slot, int32_t count, int32_t before, int32_t *out) const
{
    const std::shared_ptr<const Page> p = page(number);
    read(*p, slot, count, before, out);
}

void StorePages::read(const Page &page, int32_t slot, int32_t count, int32_t before, int32_t *out) const
{
    // The check of the page's length puts every entry up to its count within the mapping.
    const char *text = page.text + page.header + pageEntryOffset(static_cast<size_t>(slot));
    const std::string problem = readPageEntries(text, slot, count, before, out);
    if (!problem.empty())
        damagedPage(page.name, problem);
    // A walk in order gives back the memory of the mapping behind it (a mapped file loses no
    // byte by that): each large read from the start of the memory page it began in to that of
    // its end, and the read that ends the page the whole mapping.
    const bool toTheEnd = count > 1 && slot + count == recordedCount(page.number);
    if (count >= kReleasedFrom || toTheEnd) {
        const uintptr_t unit = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        const uintptr_t begin = toTheEnd ? reinterpret_cast<uintptr_t>(page.text)
                                         : reinterpret_cast<uintptr_t>(text) / unit * unit;
        const uintptr_t end = toTheEnd ? reinterpret_cast<uintptr_t>(page.text) + page.mapped
                                       : (reinterpret_cast<uintptr_t>(text) + pageEntryOffset(static_cast<size_t>(count))) /
                                             unit * unit;
        if (end > begin)
            ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
    }
}

int32_t StorePages::entry(const Page &page, int32_t slot) const
{
    const int64_t value = pageEntryValue(page.text + page.header + pageEntryOffset(static_cast<size_t>(slot)));
    if (value >= 2 && value <= INT32_MAX)
        return static_cast<int32_t>(value);
    int32_t refused = 0;
    read(page, slot, 1, 1, &refused); // says what is wrong
    return refused;
}

void StorePages::checkLastPage() const
{
    if (lastChecked_.load(std::memory_order_acquire) || pages_ == 0)
        return;
    page(pages_ - 1);
    lastChecked_.store(true, std::memory_order_release);
}

const int32_t *StorePages::makeSample(const Page &page, int32_t count) const
{
    // The sample reads every part of the page's memory: mapped all at once, it costs less than
    // entering the system for each part. (Where the system cannot, each part is mapped as it
    // is read.)
#ifdef MADV_POPULATE_READ
    ::madvise(const_cast<char *>(page.text), page.mapped, MADV_POPULATE_READ);
#endif
    return keepEvery(page, count, kSampled, page.sample);
}

const int32_t *StorePages::keepEvery(const Page &page, int32_t count, int32_t step,
                                     std::atomic<const int32_t *> &kept) const
{
    const int32_t n = (count + step - 1) / step;
    std::unique_ptr<int32_t[]> made(new int32_t[static_cast<size_t>(n)]);
    for (int32_t k = 0; k < n; ++k) {
        made[static_cast<size_t>(k)] = entry(page, k * step);
        if (k > 0 && made[static_cast<size_t>(k)] <= made[static_cast<size_t>(k - 1)])
            damagedPage(page.name, entryNotIncreasing(k * step, made[static_cast<size_t>(k)]));
    }
    const int32_t *expected = nullptr;
    if (kept.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel))
        return made.release();
    return expected; // another thread made them first
}

int32_t StorePages::firstOf(int32_t number) const
{
    const int32_t first = firsts_[static_cast<size_t>(number)].load(std::memory_order_relaxed);
    return first != 0 ? first : page(number)->first;
}

int32_t StorePages::prime(int64_t index) const
{
    const std::shared_ptr<const Page> p = page(static_cast<int32_t>(index / recorded_.pageSize));
    return entry(*p, static_cast<int32_t>(index % recorded_.pageSize));
}

void StorePages::primes(const int64_t *n, size_t count, int64_t *out) const
{
    // The entries of a group are far apart in memory: asking for them all before reading
    // any lets their fetches overlap instead of waiting for each in turn.
    constexpr size_t kGroup = 32;
    std::shared_ptr<const Page> held[kGroup];
    for (size_t done = 0; done < count; done += kGroup) {
        const size_t group = std::min(kGroup, count - done);
        for (size_t i = 0; i < group; ++i) {
            const int64_t index = n[done + i] - 1;
            held[i] = page(static_cast<int32_t>(index / recorded_.pageSize));
            __builtin_prefetch(held[i]->text + held[i]->header +
                               pageEntryOffset(static_cast<size_t>(index % recorded_.pageSize)));
        }
        for (size_t i = 0; i < group; ++i)
            out[done + i] = entry(*held[i], static_cast<int32_t>((n[done + i] - 1) % recorded_.pageSize));
    }
}

// The page that holds x or, when x is not stored, the largest prime below it: a binary search
// over the first entries of the pages, which stay known once read. 2 <= x <= maxprimi.
int32_t StorePages::pageOf(int64_t x) const
{
    int32_t lo = 0, hi = pages_ - 1;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo + 1) / 2;
        if (firstOf(mid) <= x)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// The first entry of the page after number, checked against the last of number: the answers
// of number stand on both. INT64_MAX for the last page.
int64_t StorePages::firstAfter(int32_t number, const Page &p) const
{
    if (number + 1 >= pages_)
        return INT64_MAX;
    const int32_t next = firstOf(number + 1);
    if (next <= p.last)
        damagedPage(files_.pageName(number + 1), notAboveLast(next, p.last, p.name));
    return next;
}

int64_t StorePages::countUpTo(int64_t x, bool &isStored) const
{
    const int32_t number = pageOf(x);
    const std::shared_ptr<const Page> p = page(number);
    if (firstAfter(number, *p) <= x)
        damagedPage(files_.pageName(number + 1), entryNotIncreasing(0, firsts_[static_cast<size_t>(number + 1)]));
    const int32_t *sample = x >= p->first && x < p->last ? lookedUp(*p, 1) : nullptr;
    return static_cast<int64_t>(number) * recorded_.pageSize + upToInPage(*p, x, isStored, sample);
}

// Counts a search of page p, as many as questions of it; its sample once that makes it.
const int32_t *StorePages::lookedUp(const Page &p, uint32_t questions) const
{
    const int32_t *sample = p.sample.load(std::memory_order_acquire);
    if (!sample && p.lookups.fetch_add(questions, std::memory_order_relaxed) + questions >= kSampleAfter)
        sample = makeSample(p, recordedCount(p.number));
    return sample;
}

int32_t StorePages::upToInPage(const Page &p, int64_t x, bool &isStored, const int32_t *sample, int32_t k) const
{
    const int32_t count = recordedCount(p.number);
    isStored = false;
    if (p.first > x) // only page 0 can begin above x
        return 0;
    if (p.last <= x) {
        isStored = p.last == x;
        return count;
    }
    if (sample) {
        // The stretch from the last sampled entry at most x, read whole and in order: its
        // entries must increase, and those up to x count.
        // The sample is found by a guess too, and a walk from it to the place of x: a few
        // neighbouring entries of the sample instead of a binary search across it.
        const int32_t samples = (count + kSampled - 1) / kSampled;
        if (k == 0)
            k = samplesUpTo(sample, samples, x);
        const int32_t from = (k - 1) * kSampled, end = std::min(count, from + kSampled);
        int32_t upTo = from + 1, value = sample[k - 1];
        for (int32_t next = from + 1; next < end; ++next) {
            const int32_t after = entry(p, next);
            if (after <= value)
                damagedPage(p.name, entryNotIncreasing(next, after));
            if (after <= x) {
                upTo = next + 1;
                isStored = after == x;
            }
            value = after;
        }
        if (upTo == from + 1)
            isStored = sample[k - 1] == x;
        return upTo;
    }
    // entries[lo] <= x < entries[hi]: a search over the entries between, each read and checked
    // to lie between the two it is read between. While many lie between, the next is read
    // where x would lie if the primes were spread evenly, which they nearly are within a page,
    // and one a few entries beyond it on the side of x: most searches then end in a stretch
    // of a few cache lines instead of jumping across the page.
    int32_t lo = 0, hi = count - 1;
    int32_t low = p.first, high = p.last;
    // Reads the entry of slot, between lo and hi, and narrows them by it; true when it is at
    // most x.
    const auto probe = [&](int32_t slot) {
        const int32_t value = entry(p, slot);
        if (value <= low || value >= high)
            damagedPage(p.name, entryNotIncreasing(value <= low ? slot : hi, value <= low ? value : high));
        if (value > x) {
            hi = slot;
            high = value;
            return false;
        }
        lo = slot;
        low = value;
        return true;
    };
    for (int round = 0; round < kGuesses && hi - lo > 2 * kStride; ++round) {
        const int64_t guess = lo + (x - low) * (hi - lo) / (static_cast<int64_t>(high) - low);
        if (probe(static_cast<int32_t>(std::clamp<int64_t>(guess, lo + 1, hi - 1)))) {
            if (lo + kStride < hi)
                probe(lo + kStride);
        } else if (hi - kStride > lo) {
            probe(hi - kStride);
        }
    }
    while (hi - lo > 1)
        probe(lo + (hi - lo) / 2);
    isStored = low == x;
    return lo + 1;
}

void StorePages::containsInOrder(const int64_t *x, size_t count, bool *answers) const
{
    // The questions of one page at a time, that page looked up and checked against the next
    // once for all of them; within it, many at once from guesses between its marks, a few as
    // each alone, through the page's sample once it is made, in groups: the place of each in
    // the sample first, and its stretch asked of the memory, then the stretches read, each
    // while the memory brings those after it.
    constexpr size_t kGroup = 16;
    int32_t places[kGroup];
    for (size_t at = 0; at < count;) {
        const int32_t number = pageOf(x[at]);
        const std::shared_ptr<const Page> p = page(number);
        const int64_t next = firstAfter(number, *p);
        if (next <= x[at])
            damagedPage(files_.pageName(number + 1), entryNotIncreasing(0, static_cast<int32_t>(next)));
        const size_t end = static_cast<size_t>(std::lower_bound(x + at, x + count, next) - x);
        if (end - at >= kManyAtOnce) {
            containsMany(*p, x + at, end - at, answers + at);
            at = end;
            continue;
        }
        const int32_t *sample = lookedUp(*p, static_cast<uint32_t>(end - at));
        const int32_t samples = (recordedCount(number) + kSampled - 1) / kSampled;
        for (size_t group; at < end; at += group) {
            group = std::min(kGroup, end - at);
            for (size_t i = 0; i < group; ++i) {
                const int64_t one = x[at + i];
                places[i] = sample && one > p->first && one < p->last ? samplesUpTo(sample, samples, one) : 0;
                if (places[i] > 0) {
                    const char *stretch = stretchOf(p->text, p->header, places[i]);
                    for (size_t line = 0; line < pageEntryOffset(kSampled); line += 64)
                        __builtin_prefetch(stretch + line);
                }
            }
            for (size_t i = 0; i < group; ++i)
                upToInPage(*p, x[at + i], answers[at + i], sample, places[i]);
        }
    }
}

const int32_t *StorePages::marksOf(const Page &page) const
{
    const int32_t *marks = page.marks.load(std::memory_order_acquire);
    return marks ? marks : keepEvery(page, recordedCount(page.number), kMarked, page.marks);
}

void StorePages::containsMany(const Page &page, const int64_t *x, size_t count, bool *answers) const
{
    // Each question's guess, and the memory asked for its entries, kAhead questions before
    // its walk, so that the memory brings several at once.
    constexpr size_t kAhead = 8;
    const int32_t *marks = marksOf(page);
    const int32_t entries = recordedCount(page.number), n = (entries + kMarked - 1) / kMarked;
    const char *text = page.text + page.header;
    const size_t lastByte = page.mapped - page.header - 1;
    int32_t guesses[kAhead]; // of questions i - kAhead to i - 1, each at its place modulo kAhead
    for (size_t i = 0; i < count + kAhead; ++i) {
        int32_t &guess = guesses[i % kAhead];
        if (i >= kAhead) {
            const size_t j = i - kAhead;
            if (guess < 0 || !walkFrom(text, entries, guess, x[j], answers[j]))
                upToInPage(page, x[j], answers[j], page.sample.load(std::memory_order_acquire));
        }
        if (i >= count)
            continue;
        guess = guessOf(marks, n, entries, page.last, x[i]);
        if (guess >= 0) {
            const size_t at = pageEntryOffset(static_cast<size_t>(guess));
            __builtin_prefetch(text + at);
            __builtin_prefetch(text + std::min(at + 64, lastByte));
            __builtin_prefetch(text + (at >= 64 ? at - 64 : 0));
        }
    }
}

int64_t StorePages::bytes() const
{
    int64_t total = 0;
    struct stat st;
    if (::stat(files_.path(files_.control).c_str(), &st) != 0)
        cannotRead(files_.control, errno);
    total += static_cast<int64_t>(st.st_size);
    for (int32_t number = 0; number < pages_; ++number) {
        if (number == pages_ - 1) {
            total += page(number)->bytes;
            break;
        }
        const std::string name = files_.pageName(number);
        if (::stat(files_.path(name).c_str(), &st) != 0)
            cannotRead(name, errno);
        if (!S_ISREG(st.st_mode))
            cannotRead(name, kNotRegularFile);
        const int64_t expected = pageFileBytes(static_cast<int32_t>(static_cast<int64_t>(number) * recorded_.pageSize),
                                               recorded_.pageSize);
        if (static_cast<int64_t>(st.st_size) != expected)
            damagedPage(name, pageSizeWrong(static_cast<int64_t>(st.st_size), expected, recorded_.pageSize));
        total += expected;
    }
    return total;
}

} // namespace kaltro::detail

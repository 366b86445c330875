// The read library of a store (kaltro/store.h): opens the control file, answers from the page
// files and proves them whole, every file read through kaltro's own readers.
#include "kaltro/store.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "general.h"
#include "libprime/control_file.h"
#include "libprime/page_file.h"
#include "platform_files.h"
#include "text.h"
#include "settings_file.h"
#include "sieve_ahead.h"

namespace kaltro {

namespace {

// What cannot be read or is damaged, after the name of the file.
const char *const kCannotRead = "cannot read \"%s\": %s";
const char *const kDamagedControl = "damaged control file \"%s\": %s";
const char *const kDamagedPage = "damaged page file \"%s\": %s";

// A prefix that kaltro would not use.
const char *const kBadPrefix = "prefix \"%s\" is one that kaltro refuses";

// What the store cannot answer.
const char *const kFromOne = "N counts from 1";
const char *const kHoldsPrimes = "the store holds %s primes, up to %D";
const char *const kHoldsUpTo = "the store holds the primes up to %D";

// What verify finds wrong, after the name of the file: the page file's own reasons are
// kaltro's; these compare a page with the control file, its neighbour and the sieve.
const char *const kProblem = "%s: %s";
const char *const kUnreadable = "cannot be read: %s";
const char *const kCountDisagrees = "count %D disagrees with the control file, which records %D";
const char *const kNotAboveLast = "entry 0 is %D, not above %D, the last entry of %s";
const char *const kComposite = "entry %D is %D, which is not prime";
const char *const kPrimeMissing = "entry %D is %D, but the prime %D comes before it";
const char *const kLastNotMax = "entry %D is %D, but the control file records maxprimi %D";
const char *const kNotAsWritten = "byte %s differs from what kaltro writes for these values";
const char *const kVerified = "verified: %s primes in %D pages, 2 to %D";

// The first byte at which text differs from expected, or -1 when they are the same.
int64_t firstDifference(std::string_view text, std::string_view expected)
{
    if (text == expected) // the usual case, compared at memcmp's speed
        return -1;
    const size_t common = std::min(text.size(), expected.size());
    const size_t at = static_cast<size_t>(
        std::mismatch(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(common), expected.begin()).first -
        text.begin());
    return at < common || text.size() != expected.size() ? static_cast<int64_t>(at) : -1;
}

[[noreturn]] void cannotRead(const std::string &name, int err)
{
    const std::string reason = errorText(err);
    throw Error(Error::Kind::CannotRead, name, reason, format(kCannotRead, {escapeControls(name), reason}));
}

[[noreturn]] void notStored(const std::string &reason)
{
    throw Error(Error::Kind::NotStored, std::string(), reason, reason);
}

} // namespace

Error::Error(Kind kind, std::string file, std::string reason, const std::string &message)
    : std::runtime_error(message), kind_(kind), file_(std::move(file)), reason_(std::move(reason))
{
}

// ---- the store, as the control file records it ---------------------------------------------

struct Store::State {
    std::string directory; // "" for the current directory, else ending in '/'
    std::string control;   // the control file's name
    std::string prefix;    // the page files' prefix
    ::Progress recorded;     // the control file's values
    std::string controlText; // and its bytes
    int64_t primes = 0; // primes stored in all pages
    int32_t pages = 0;  // pages 0 to pages - 1 hold them

    std::string path(const std::string &name) const { return directory + name; }

    std::string pageName(int32_t number) const { return pageFileName(prefix, number); }

    // How many primes the control file records in page number.
    int32_t recordedCount(int32_t number) const
    {
        return number == recorded.icurPage && recorded.size > 0 ? recorded.size : recorded.pageSize;
    }

    // Reads the first wanted entries of page number from its text, and its start index and
    // count; returns what is wrong with the page, or "".
    std::string pageProblem(int32_t number, const std::string &text, int32_t wanted, std::vector<int32_t> &entries,
                            int32_t &start, int32_t &count) const
    {
        const std::string problem = readPageText(number, text, recorded.pageSize, wanted, entries, start, count);
        if (!problem.empty())
            return problem;
        // The partly filled page may hold more than is recorded: kaltro may be saving it now.
        const int32_t expected = recordedCount(number);
        if (number == recorded.icurPage && recorded.size > 0 ? count < expected : count != expected)
            return format(kCountDisagrees, {count, expected});
        return std::string();
    }

    std::string pageProblem(int32_t number, const std::string &text, int32_t wanted,
                            std::vector<int32_t> &entries) const
    {
        int32_t start = 0, count = 0;
        return pageProblem(number, text, wanted, entries, start, count);
    }

    [[noreturn]] void damagedPage(const std::string &name, const std::string &problem) const
    {
        throw Error(Error::Kind::DamagedPage, name, problem,
                    format(kDamagedPage, {escapeControls(name), problem}));
    }

    // Reads the first wanted entries of page number into entries.
    void readPage(int32_t number, int32_t wanted, std::vector<int32_t> &entries) const
    {
        const std::string name = pageName(number);
        std::string text;
        bool opened = false;
        if (int err = readWholeFile(path(name), text, opened))
            cannotRead(name, err);
        const std::string problem = pageProblem(number, text, wanted, entries);
        if (!problem.empty())
            damagedPage(name, problem);
    }

    // The first prime of page number, from the head of its file.
    int32_t firstOfPage(int32_t number) const
    {
        const std::string name = pageName(number);
        std::string text;
        bool opened = false;
        if (int err = readFileHead(path(name), kPageHeadBytes, text, opened))
            cannotRead(name, err);
        const bool cut = text.size() == kPageHeadBytes;
        if (cut) {
            // The head may end inside a word: keep it up to its last white space only.
            size_t end = text.size();
            while (end > 0 && !isSpace(text[end - 1]))
                --end;
            text.resize(end);
        }
        std::vector<int32_t> first;
        const std::string what = pageProblem(number, text, 1, first);
        if (!what.empty() && !cut)
            damagedPage(name, what);
        if (!what.empty())
            readPage(number, 1, first); // a page laid out by hand: its whole file says what is wrong
        return first[0];
    }

    // The page that holds x or, when x is not stored, the largest prime below it: a binary
    // search over the first primes of the pages. 2 <= x <= maxPrime.
    int32_t pageOf(int64_t x) const
    {
        int32_t lo = 0, hi = pages - 1;
        while (lo < hi) {
            const int32_t mid = lo + (hi - lo + 1) / 2;
            if (firstOfPage(mid) <= x)
                lo = mid;
            else
                hi = mid - 1;
        }
        return lo;
    }

    void needStored(int64_t x) const
    {
        if (x > recorded.maxPrime)
            notStored(format(kHoldsUpTo, {recorded.maxPrime}));
    }

    // How many primes are at most x and whether x is one of them; x <= maxPrime.
    int64_t countUpTo(int64_t x, bool &isStored) const
    {
        isStored = false;
        if (x < 2)
            return 0;
        const int32_t number = pageOf(x);
        std::vector<int32_t> entries;
        const int32_t count = recordedCount(number);
        readPage(number, count, entries);
        const auto end = entries.begin() + count;
        const auto after = std::upper_bound(entries.begin(), end, x);
        isStored = after != entries.begin() && *(after - 1) == x;
        return static_cast<int64_t>(number) * recorded.pageSize + (after - entries.begin());
    }

    Report verify(const ProgressCallback &progress) const;
};

namespace {

// Reads the settings file and the control file of where; problem is what is wrong with the
// control file's values, or "".
std::shared_ptr<Store::State> openState(const Location &where, std::string &problem)
{
    auto state = std::make_shared<Store::State>();
    if (!where.directory.empty() && where.directory != ".")
        state->directory = where.directory.back() == '/' ? where.directory : where.directory + "/";
    Settings settings;
    int err = 0;
    readSettingsFile(state->directory, settings, err);
    if (err != 0)
        cannotRead(kConfigName, err);
    state->control = controlFileName(settings.prefixName);
    state->prefix = where.pagePrefix ? *where.pagePrefix : settings.prefixName;
    for (const std::string *prefix : {&settings.prefixName, &state->prefix})
        if (prefixRefused(*prefix))
            throw Error(Error::Kind::BadPrefix, *prefix, format(kBadPrefix, {*prefix}),
                        format(kBadPrefix, {escapeControls(*prefix)}));
    std::string text;
    bool opened = false;
    err = readWholeFile(state->path(state->control), text, opened);
    if (err != 0)
        cannotRead(state->control, err);
    ::Progress &c = state->recorded;
    int beyond = -1;
    const int read = parseControl(text, c, &beyond);
    problem = controlProblem(c, read, beyond);
    state->controlText = std::move(text);
    if (!problem.empty())
        return state;
    if (c.size > 0)
        state->primes = static_cast<int64_t>(c.icurPage) * c.pageSize + c.size;
    else if (c.maxPrime > 1)
        state->primes = (static_cast<int64_t>(c.icurPage) + 1) * c.pageSize;
    state->pages = state->primes > 0 ? c.icurPage + 1 : 0;
    return state;
}

Report problemIn(const std::string &file, const std::string &what, int64_t offset = -1)
{
    Report report;
    report.file = file;
    report.problem = what;
    report.offset = offset;
    return report;
}

// The bytes of a file against those kaltro writes for the values read from it.
Report notAsWritten(const std::string &file, std::string_view text, std::string_view written)
{
    const int64_t at = firstDifference(text, written);
    return at < 0 ? Report() : problemIn(file, format(kNotAsWritten, {decimal(at)}), at);
}

} // namespace

Report Store::State::verify(const ProgressCallback &progress) const
{
    // Enough primes ahead for the page after the one being read, up to 4 MB of them: the sieve
    // works on it meanwhile.
    SieveAhead sieve(std::min<size_t>(std::max<size_t>(2 * static_cast<size_t>(recorded.pageSize), 65536), 1 << 20));
    std::vector<uint32_t> primes; // the sieve's current segment
    size_t next = 0;              // the next prime of it to meet
    std::vector<int32_t> entries;
    std::string text, before;
    std::unique_ptr<char[]> written; // the page as kaltro writes it
    int32_t last = 0;
    int32_t shownPercent = -1;
    Report report = notAsWritten(control, controlText, formatControl(recorded));
    if (!report.file.empty())
        return report;
    // A longer file is no page: verify reads no further.
    const size_t most = pageBytesAtMost(recorded.pageSize);
    for (int32_t number = 0; number < pages; ++number) {
        const std::string name = pageName(number);
        bool opened = false;
        if (int err = readFileHead(path(name), most + 1, text, opened))
            return problemIn(name, format(kUnreadable, {errorText(err)}));
        // Every entry the file holds, the ones of the partly filled page beyond its recorded
        // count too: each byte of the file is proved, only the recorded primes are counted.
        const int32_t count = recordedCount(number);
        int32_t start = 0, held = 0;
        const std::string what = pageProblem(number, text, recorded.pageSize, entries, start, held);
        if (!what.empty())
            return problemIn(name, what);
        report = notAsWritten(name, text, formatPage(start, entries.data(), held, written));
        if (!report.file.empty())
            return report;
        if (number > 0 && entries[0] <= last)
            return problemIn(name, format(kNotAboveLast, {entries[0], last, before}));
        for (int32_t i = 0; i < count; ++i) {
            if (next == primes.size()) {
                sieve.next(primes);
                next = 0;
            }
            const int32_t entry = entries[static_cast<size_t>(i)];
            if (primes.empty()) // past the last prime of the 32-bit range
                return problemIn(name, format(kComposite, {i, entry}));
            // Every prime below the sieve's has met its entry, and the entries increase.
            if (static_cast<uint32_t>(entry) < primes[next])
                return problemIn(name, format(kComposite, {i, entry}));
            if (static_cast<uint32_t>(entry) > primes[next])
                return problemIn(name, format(kPrimeMissing, {i, entry, static_cast<int32_t>(primes[next])}));
            ++next;
        }
        last = entries[static_cast<size_t>(count - 1)];
        before = name;
        if (number == pages - 1 && last != recorded.maxPrime)
            return problemIn(name, format(kLastNotMax, {count - 1, last, recorded.maxPrime}));
        const int32_t percent = static_cast<int32_t>((static_cast<int64_t>(number) + 1) * 100 / pages);
        if (percent != shownPercent && progress)
            progress(shownPercent = percent);
    }
    report.whole = true;
    return report;
}

std::string Report::text() const
{
    if (whole)
        return format(kVerified, {decimal(primes), pages, largest});
    return format(kProblem, {escapeControls(file), problem});
}

// ---- the store -------------------------------------------------------------------------------

Store::Store(const Location &where)
{
    std::string problem;
    std::shared_ptr<State> state = openState(where, problem);
    if (!problem.empty())
        throw Error(Error::Kind::DamagedControl, state->control, problem,
                    format(kDamagedControl, {escapeControls(state->control), problem}));
    state_ = std::move(state);
}

int64_t Store::primes() const
{
    return state_->primes;
}

int32_t Store::pages() const
{
    return state_->pages;
}

int32_t Store::pageSize() const
{
    return state_->recorded.pageSize;
}

int32_t Store::largest() const
{
    return state_->recorded.maxPrime;
}

const std::string &Store::controlFile() const
{
    return state_->control;
}

std::string Store::pageFile(int32_t number) const
{
    return state_->pageName(number);
}

int64_t Store::bytes() const
{
    int64_t bytes = 0;
    for (int32_t number = -1; number < state_->pages; ++number) {
        const std::string name = number < 0 ? state_->control : state_->pageName(number);
        int64_t one = 0;
        if (int err = fileSize(state_->path(name), one))
            cannotRead(name, err);
        bytes += one;
    }
    return bytes;
}

int32_t Store::nth(int64_t n) const
{
    if (n < 1)
        notStored(kFromOne);
    if (n > state_->primes)
        notStored(format(kHoldsPrimes, {decimal(state_->primes), state_->recorded.maxPrime}));
    const int64_t index = n - 1;
    const int32_t number = static_cast<int32_t>(index / state_->recorded.pageSize);
    const int32_t slot = static_cast<int32_t>(index % state_->recorded.pageSize);
    std::vector<int32_t> entries;
    state_->readPage(number, slot + 1, entries);
    return entries[static_cast<size_t>(slot)];
}

int64_t Store::count(int64_t x) const
{
    state_->needStored(x);
    bool isStored = false;
    return state_->countUpTo(x, isStored);
}

bool Store::contains(int64_t x) const
{
    state_->needStored(x);
    bool isStored = false;
    state_->countUpTo(x, isStored);
    return isStored;
}

Range Store::range(int64_t from, int64_t to) const
{
    state_->needStored(to);
    return Range(state_, std::max<int64_t>(from, 2), to);
}

Report Store::verify(const ProgressCallback &progress) const
{
    Report report = state_->verify(progress);
    report.primes = state_->primes;
    report.pages = state_->pages;
    report.largest = state_->recorded.maxPrime;
    return report;
}

Report verify(const Location &where, const ProgressCallback &progress)
{
    std::string problem;
    const std::shared_ptr<Store::State> state = openState(where, problem);
    if (!problem.empty())
        return problemIn(state->control, problem);
    return Store(state).verify(progress);
}

// ---- the primes of a range -------------------------------------------------------------------

Range::iterator Range::begin() const
{
    iterator it;
    if (from_ > to_ || state_->pages == 0)
        return it;
    it.state_ = state_;
    it.to_ = to_;
    it.page_ = state_->pageOf(from_);
    it.count_ = static_cast<size_t>(state_->recordedCount(it.page_));
    state_->readPage(it.page_, static_cast<int32_t>(it.count_), it.entries_);
    const auto first = std::lower_bound(it.entries_.begin(), it.entries_.begin() + it.count_, from_);
    it.slot_ = static_cast<size_t>(first - it.entries_.begin());
    if (it.slot_ == it.count_ || *first > to_)
        it.advance();
    return it;
}

void Range::iterator::advance()
{
    if (slot_ < count_ || page_ + 1 >= state_->pages) { // past `to`, or past the last page
        *this = iterator();
        return;
    }
    const int32_t last = entries_[count_ - 1];
    ++page_;
    count_ = static_cast<size_t>(state_->recordedCount(page_));
    state_->readPage(page_, static_cast<int32_t>(count_), entries_);
    slot_ = 0;
    // The primes increase within a page (its reader checks them) and from page to page.
    if (entries_[0] <= last)
        state_->damagedPage(state_->pageName(page_),
                            format(kNotAboveLast, {entries_[0], last, state_->pageName(page_ - 1)}));
    if (entries_[0] > to_)
        *this = iterator();
}

} // namespace kaltro

// The read library of a store (kaltro/store.h): opens the control file, answers from the page
// files by the offsets of their entries (store_pages.h), and proves them whole, every file
// read through kaltro's own readers.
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
#include "store_pages.h"

namespace kaltro {

using detail::cannotRead;
using detail::damagedPage;
using detail::notStored;

namespace {

// A prefix that kaltro would not use.
const char *const kBadPrefix = "prefix \"%s\" is one that kaltro refuses";

// What the store cannot answer.
const char *const kFromOne = "N counts from 1";
const char *const kHoldsPrimes = "the store holds %s primes, up to %D";
const char *const kHoldsOnePrime = "the store holds 1 prime, up to %D";
const char *const kHoldsUpTo = "the store holds the primes up to %D";
const char *const kLeastPrime = "the least prime is 2";

// What verify finds wrong, after the name of the file: the page file's own reasons are
// kaltro's; these compare a page with the control file, its neighbour and the sieve.
const char *const kProblem = "%s: %s";
const char *const kUnreadable = "cannot be read: %s";
const char *const kComposite = "entry %D is %D, which is not prime";
const char *const kPrimeMissing = "entry %D is %D, but the prime %D comes before it";
const char *const kNotAsWritten = "byte %s differs from what kaltro writes for these values";
const char *const kVerified = "verified: %s primes in %D pages, 2 to %D";
const char *const kVerifiedOnePage = "verified: %s primes in 1 page, 2 to %D";
const char *const kVerifiedOnePrime = "verified: 1 prime in 1 page, 2 to %D";

// Entries that a block of an iteration holds at most: about 90 KB of a page's text.
constexpr int32_t kBlockEntries = 8192;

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

// Questions of many numbers are answered this many at a time, in increasing order.
constexpr size_t kInOrder = size_t(1) << 18;

// Sorts keys, numbers below 2^31 in their upper 32 bits, by those numbers: three passes of
// 11 bits each, through scratch, which takes as many.
void sortNumbers(std::vector<uint64_t> &keys, std::vector<uint64_t> &scratch)
{
    constexpr unsigned kBits = 11;
    constexpr size_t kBuckets = size_t(1) << kBits;
    scratch.resize(keys.size());
    std::vector<size_t> starts(kBuckets);
    for (unsigned shift = 32; shift < 63; shift += kBits) {
        std::fill(starts.begin(), starts.end(), 0);
        for (const uint64_t key : keys)
            ++starts[(key >> shift) & (kBuckets - 1)];
        size_t sum = 0;
        for (size_t &start : starts)
            sum += std::exchange(start, sum);
        for (const uint64_t key : keys)
            scratch[starts[(key >> shift) & (kBuckets - 1)]++] = key;
        keys.swap(scratch);
    }
}

} // namespace

// ---- the store, as the control file records it ---------------------------------------------

// Hidden, as everything in the library but what the header exports.
struct __attribute__((visibility("hidden"))) Store::Block {
    std::vector<int32_t> entries;
};

struct __attribute__((visibility("hidden"))) Store::State {
    detail::StoreFiles files;
    ::Progress recorded;     // the control file's values
    std::string controlText; // and its bytes
    int64_t primes = 0; // primes stored in all pages
    int32_t pages = 0;  // pages 0 to pages - 1 hold them
    std::unique_ptr<detail::StorePages> seek; // the pages, once the control file is sound

    std::string path(const std::string &name) const { return files.path(name); }
    std::string pageName(int32_t number) const { return files.pageName(number); }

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
            return detail::countDisagrees(count, expected);
        return std::string();
    }

    void needStored(int64_t x) const
    {
        if (x > recorded.maxPrime)
            notStored(format(kHoldsUpTo, {recorded.maxPrime}));
    }

    // How many primes are at most x, whether x is one of them; x <= maxPrime.
    int64_t countUpTo(int64_t x, bool &isStored) const
    {
        isStored = false;
        return x < 2 ? 0 : seek->countUpTo(x, isStored);
    }

    int64_t countUpTo(int64_t x) const
    {
        bool isStored = false;
        return countUpTo(x, isStored);
    }

    // The block of entries from index on, to the end of its page and kBlockEntries at most;
    // before is the prime of index - 1 when it is known, else 0.
    std::shared_ptr<const Block> block(int64_t index, int32_t before, int64_t upTo = INT64_MAX) const
    {
        const int32_t number = static_cast<int32_t>(index / recorded.pageSize);
        const int32_t slot = static_cast<int32_t>(index % recorded.pageSize);
        const int64_t n = std::min<int64_t>({recordedCount(number) - slot, kBlockEntries, upTo - index});
        auto read = std::make_shared<Block>();
        read->entries.resize(static_cast<size_t>(n));
        entries(number, slot, static_cast<int32_t>(n), before, read->entries.data());
        return read;
    }

    // Entries slot on of page number into out; the primes increase from page to page too.
    void entries(int32_t number, int32_t slot, int32_t n, int32_t before, int32_t *out) const
    {
        seek->read(number, slot, n, slot > 0 && before > 0 ? before : 1, out);
        if (slot == 0 && before > 0 && out[0] <= before)
            damagedPage(pageName(number), detail::notAboveLast(out[0], before, pageName(number - 1)));
    }

    // The primes from index first to last - 1 appended to primes, a part of a page at a time.
    template <typename T>
    void appendPrimes(int64_t first, int64_t last, std::vector<T> &primes) const
    {
        primes.reserve(primes.size() + static_cast<size_t>(last - first));
        std::vector<int32_t> part;
        int32_t before = 0;
        for (int64_t index = first; index < last;) {
            const int32_t number = static_cast<int32_t>(index / recorded.pageSize);
            const int32_t slot = static_cast<int32_t>(index % recorded.pageSize);
            const int32_t n = static_cast<int32_t>(
                std::min<int64_t>({recordedCount(number) - slot, 8 * kBlockEntries, last - index}));
            const size_t at = primes.size();
            if constexpr (std::is_same_v<T, int32_t>) {
                primes.resize(at + static_cast<size_t>(n));
                entries(number, slot, n, before, primes.data() + at);
            } else {
                part.resize(static_cast<size_t>(n));
                entries(number, slot, n, before, part.data());
                primes.insert(primes.end(), part.begin(), part.end());
            }
            before = static_cast<int32_t>(primes.back());
            index += n;
        }
    }

    Report verify(const ProgressCallback &progress) const;
};

namespace {

// Reads the settings file and the control file of where; problem is what is wrong with the
// control file's values, or "".
std::shared_ptr<Store::State> openState(const Location &where, std::string &problem)
{
    auto state = std::make_shared<Store::State>();
    detail::StoreFiles &files = state->files;
    if (!where.directory.empty() && where.directory != ".")
        files.directory = where.directory.back() == '/' ? where.directory : where.directory + "/";
    Settings settings;
    int err = 0;
    readSettingsFile(files.directory, settings, err);
    if (err != 0)
        cannotRead(kConfigName, err);
    files.control = controlFileName(settings.prefixName);
    files.prefix = where.pagePrefix ? *where.pagePrefix : settings.prefixName;
    for (const std::string *prefix : {&settings.prefixName, &files.prefix})
        if (prefixRefused(*prefix))
            throw Error(Error::Kind::BadPrefix, *prefix, format(kBadPrefix, {*prefix}),
                        format(kBadPrefix, {escapeControls(*prefix)}));
    detail::ControlRead control = detail::readControl(files);
    problem = control.problem;
    state->recorded = control.recorded;
    state->controlText = std::move(control.text);
    if (!problem.empty())
        return state;
    state->primes = detail::recordedPrimes(state->recorded);
    state->pages = detail::recordedPages(state->recorded);
    state->seek = std::make_unique<detail::StorePages>(files, control);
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
    Report report = notAsWritten(files.control, controlText, formatControl(recorded));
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
            return problemIn(name, detail::notAboveLast(entries[0], last, before));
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
            return problemIn(name, detail::lastNotMax(count - 1, last, recorded.maxPrime));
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
    {
        const int32_t last = static_cast<int32_t>(largest);
        if (primes == 1)
            return format(kVerifiedOnePrime, {last});
        return pages == 1 ? format(kVerifiedOnePage, {decimal(primes), last})
                          : format(kVerified, {decimal(primes), pages, last});
    }
    return format(kProblem, {escapeControls(file), problem});
}

// ---- the store -------------------------------------------------------------------------------

Store::Store(const Location &where)
{
    std::string problem;
    std::shared_ptr<State> state = openState(where, problem);
    if (!problem.empty())
        detail::damagedControl(state->files.control, problem);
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

int64_t Store::largest() const
{
    return state_->recorded.maxPrime;
}

const std::string &Store::controlFile() const
{
    return state_->files.control;
}

std::string Store::pageFile(int32_t number) const
{
    return state_->pageName(number);
}

int64_t Store::bytes() const
{
    return state_->seek->bytes();
}

int64_t Store::nth(int64_t n) const
{
    if (n < 1)
        notStored(kFromOne);
    if (n > state_->primes)
        notStored(state_->primes == 1 ? format(kHoldsOnePrime, {state_->recorded.maxPrime})
                                      : format(kHoldsPrimes, {decimal(state_->primes), state_->recorded.maxPrime}));
    const int32_t prime = state_->seek->prime(n - 1);
    state_->seek->checkLastPage();
    return prime;
}

void Store::nth(const int64_t *n, size_t count, int64_t *primes) const
{
    for (size_t i = 0; i < count; ++i)
        if (n[i] < 1 || n[i] > state_->primes)
            nth(n[i]); // throws what it throws
    state_->seek->primes(n, count, primes);
    state_->seek->checkLastPage();
}

int64_t Store::count(int64_t x) const
{
    state_->needStored(x);
    const int64_t count = state_->countUpTo(x);
    state_->seek->checkLastPage();
    return count;
}

bool Store::contains(int64_t x) const
{
    state_->needStored(x);
    bool isStored = false;
    state_->countUpTo(x, isStored);
    state_->seek->checkLastPage();
    return isStored;
}

void Store::contains(const int64_t *x, size_t count, bool *answers) const
{
    // A part of the numbers at a time, answered in increasing order: the pages, and the
    // stretches of each page, are then read in the order they lie in, each once for all the
    // questions of it, and the memory brings what comes next meanwhile. A part in which a
    // question throws is asked again one question at a time, so that it throws as alone, the
    // answers before it given.
    std::vector<uint64_t> keys, sorted;
    std::vector<int64_t> ordered;
    std::unique_ptr<bool[]> found;
    for (size_t done = 0; done < count; done += kInOrder) {
        const size_t part = std::min(kInOrder, count - done);
        const int64_t *in = x + done;
        bool *to = answers + done;
        try {
            keys.clear();
            for (size_t i = 0; i < part; ++i) {
                state_->needStored(in[i]);
                if (in[i] < 2)
                    to[i] = false;
                else // below 2^31: the number above, its place in the part below
                    keys.push_back(static_cast<uint64_t>(in[i]) << 32 | i);
            }
            sortNumbers(keys, sorted);
            ordered.resize(keys.size());
            for (size_t i = 0; i < keys.size(); ++i)
                ordered[i] = static_cast<int64_t>(keys[i] >> 32);
            found.reset(new bool[keys.size()]);
            state_->seek->containsInOrder(ordered.data(), ordered.size(), found.get());
            state_->seek->checkLastPage();
            for (size_t i = 0; i < keys.size(); ++i)
                to[keys[i] & 0xffffffff] = found[i];
        } catch (const Error &) {
            for (size_t i = 0; i < part; ++i)
                to[i] = contains(in[i]);
        }
    }
}

int64_t Store::count(int64_t a, int64_t b) const
{
    state_->needStored(b);
    if (a > b)
        return 0;
    const int64_t count = state_->countUpTo(b) - (a > 2 ? state_->countUpTo(a - 1) : 0);
    state_->seek->checkLastPage();
    return count;
}

int64_t Store::next(int64_t x) const
{
    if (x >= state_->recorded.maxPrime || state_->primes == 0)
        notStored(format(kHoldsUpTo, {state_->recorded.maxPrime}));
    const int32_t prime = state_->seek->prime(state_->countUpTo(x));
    state_->seek->checkLastPage();
    return prime;
}

int64_t Store::prev(int64_t x) const
{
    if (x <= 2)
        notStored(kLeastPrime);
    if (x - 1 > state_->recorded.maxPrime)
        notStored(format(kHoldsUpTo, {state_->recorded.maxPrime}));
    const int64_t below = state_->countUpTo(x - 1);
    if (below == 0) // a page 0 that does not begin with 2
        notStored(kLeastPrime);
    const int32_t prime = state_->seek->prime(below - 1);
    state_->seek->checkLastPage();
    return prime;
}

Range Store::range(int64_t from, int64_t to) const
{
    state_->needStored(to);
    return Range(state_, std::max<int64_t>(from, 2), to);
}

template <typename T>
static void appendRange(const Store::State &state, int64_t from, int64_t to, std::vector<T> &primes)
{
    state.needStored(to);
    from = std::max<int64_t>(from, 2);
    if (from > to || state.pages == 0)
        return;
    const int64_t first = state.countUpTo(from - 1);
    const int64_t last = state.countUpTo(to);
    state.seek->checkLastPage();
    state.appendPrimes(first, last, primes);
}

void Store::append(int64_t from, int64_t to, std::vector<int32_t> &primes) const
{
    appendRange(*state_, from, to, primes);
}

void Store::append(int64_t from, int64_t to, std::vector<int64_t> &primes) const
{
    appendRange(*state_, from, to, primes);
}

Cursor Store::cursor(int64_t x) const
{
    const int64_t index = x <= 2 ? 0 : x - 1 > state_->recorded.maxPrime ? state_->primes : state_->countUpTo(x - 1);
    state_->seek->checkLastPage();
    return Cursor(state_, index);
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
        return problemIn(state->files.control, problem);
    return Store(state).verify(progress);
}

// ---- the primes of a range -------------------------------------------------------------------

Range::iterator Range::begin() const
{
    iterator it;
    if (from_ > to_ || state_->pages == 0)
        return it;
    const int64_t index = state_->countUpTo(from_ - 1);
    if (index >= state_->primes)
        return it;
    it.block_ = state_->block(index, 0);
    const std::vector<int32_t> &entries = it.block_->entries;
    it.at_ = entries.data();
    it.end_ = std::upper_bound(entries.data(), entries.data() + entries.size(), to_);
    if (it.at_ == it.end_)
        return iterator();
    it.state_ = state_;
    it.index_ = index;
    it.to_ = to_;
    return it;
}

void Range::iterator::advance()
{
    const std::vector<int32_t> &entries = block_->entries;
    // Past `to`, or past the last stored prime.
    if (end_ != entries.data() + entries.size() || index_ >= state_->primes) {
        *this = iterator();
        return;
    }
    block_ = state_->block(index_, at_[-1]);
    const std::vector<int32_t> &next = block_->entries;
    at_ = next.data();
    end_ = std::upper_bound(next.data(), next.data() + next.size(), to_);
    if (at_ == end_)
        *this = iterator();
}

// ---- the cursor ------------------------------------------------------------------------------

int32_t Cursor::at(int64_t index)
{
    if (!block_ || index < first_ || index >= first_ + static_cast<int64_t>(block_->entries.size())) {
        // A block that goes on in the direction of the walk: from index on, or up to it.
        const int64_t pageStart = index - index % state_->recorded.pageSize;
        first_ = index >= index_ ? index : std::max<int64_t>(pageStart, index - kBlockEntries + 1);
        block_ = state_->block(first_, 0, index >= index_ ? INT64_MAX : index + 1);
    }
    return block_->entries[static_cast<size_t>(index - first_)];
}

int64_t Cursor::next()
{
    if (index_ >= state_->primes)
        return 0;
    const int32_t prime = at(index_);
    ++index_;
    return prime;
}

int64_t Cursor::prev()
{
    if (index_ <= 0)
        return 0;
    const int32_t prime = at(index_ - 1);
    --index_;
    return prime;
}

} // namespace kaltro

// The engine's answers against trial division, candidate by candidate: with its table taken
// from stores in pages of 1, 7 and 100000 and on one thread and on four (the first primes, the
// squares of the divisors and the numbers beside them, those at the ends of the store's pages
// among them, and the last primes of the range); and through its seam alone, over divisors held
// in memory: the primes, damaged tables, and a memory that holds few of them or none.
#include "engine.h"
#include "kaltro.h"
#include "libprime/libprime.h"

#include "expected.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

using harness::TempDir;

namespace {

constexpr int64_t kEnd = int64_t(1) << 31;
constexpr size_t kDivisors = 4800; // 2 to beyond 46349, the first prime past sqrt(2^31 - 1)

struct Window {
    int64_t lo, hi;
};

// Trial division of c by the divisors of table whose square is at most c, in their order.
bool acceptedBy(const std::vector<int32_t> &table, int64_t c)
{
    for (int32_t d : table) {
        if (static_cast<int64_t>(d) * d > c)
            return true;
        if (c % d == 0)
            return false;
    }
    return true;
}

// A store of the first primes in pages of pageSize, enough for every divisor of the range, with
// the page after them being filled and page 0 in the cache, as at the start of a page fill.
class EngineOverStore : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override
    {
        resetStore();
        setDefaults();
        const int32_t n = GetParam();
        openPages(n);
        const int32_t pages = static_cast<int32_t>((kDivisors + static_cast<size_t>(n) - 1) / static_cast<size_t>(n));
        for (int32_t p = 0; p < pages; ++p)
            dir_.put(pageName(p), expected::primePage(p, n, static_cast<size_t>(n)));
        fillCurrentPage(pages, nullptr, 0);
        // The table trial division uses, read from the store as the engine reads it.
        for (int32_t i = 0; table_.empty() || static_cast<int64_t>(table_.back()) * table_.back() < kEnd; ++i)
            table_.push_back(getPrime(i));
        int32_t start = 0, count = 0;
        cachePage(0, start, count);
    }
    void TearDown() override
    {
        resetStore();
        setTestingThreads(1);
    }

    bool trialDivision(int64_t c) const { return acceptedBy(table_, c); }

    // Every candidate of each window, in increasing order, through nextPrime and the runs
    // of readyPrimes as the page fill takes them.
    ::testing::AssertionResult sameAnswers(const std::vector<Window> &windows) const
    {
        for (const Window &w : windows) {
            int64_t c = w.lo;
            while (c < w.hi) {
                std::vector<int64_t> answers = {nextPrime(c)};
                const int32_t *ready = nullptr;
                const int32_t run = readyPrimes(answers[0] + 1, 40, ready);
                for (int32_t i = 0; i < run; ++i)
                    answers.push_back(ready[i]);
                for (int64_t p : answers) {
                    for (; c < p && c < w.hi; ++c)
                        if (trialDivision(c))
                            return ::testing::AssertionFailure() << c << " skipped, trial division accepts it";
                    if (c >= w.hi)
                        break;
                    if (!trialDivision(p))
                        return ::testing::AssertionFailure() << p << " given, trial division rejects it";
                    c = p + 1;
                }
            }
        }
        return ::testing::AssertionSuccess();
    }

    // Windows in increasing order: the first primes, then around the squares of the first
    // divisors, of those at the ends of the store's pages and of a sample of the rest, then
    // the end of the range.
    std::vector<Window> windows() const
    {
        std::vector<Window> w = {{2, 70000}};
        const size_t n = static_cast<size_t>(GetParam());
        for (size_t i = 6; i < table_.size(); ++i) {
            const bool pageEnd = n > 1 && (i % n == 0 || i % n == n - 1) && i < 60 * n;
            if (i < 40 || pageEnd || i % 157 == 0 || i + 2 >= table_.size()) {
                const int64_t square = static_cast<int64_t>(table_[i]) * table_[i];
                if (square < kEnd && square - 30 > w.back().hi)
                    w.push_back({square - 30, std::min(square + 31, kEnd)});
            }
        }
        w.push_back({kEnd - 4000, kEnd});
        return w;
    }

    TempDir dir_;
    expected::InDirectory inside_{dir_.path()};
    std::vector<int32_t> table_;
};

} // namespace

TEST_P(EngineOverStore, AcceptsWhatTrialDivisionByTheStoredPrimesAccepts)
{
    for (int32_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        resetEngine();
        setTestingThreads(threads);
        EXPECT_TRUE(sameAnswers(windows()));
        // Past the end of the range there is no answer.
        EXPECT_GT(nextPrime(kEnd), kLastCandidate);
    }
}

INSTANTIATE_TEST_SUITE_P(PagesOf, EngineOverStore, ::testing::Values(1, 7, 100000));

// ---------------------------------------------------------------------------------------------
// The engine through its seam alone: a source of divisors held in memory, without a store.

namespace {

// The divisors as a vector: divisor() gives the table's entry (and a value past the last
// divisor beyond it), divisorInMemory the entries below inMemory, with the lookahead's own
// values where they differ. Every call of divisor() is recorded with the number of answers
// the caller had taken by then.
class MemoryDivisors : public DivisorSource {
public:
    MemoryDivisors(std::vector<int32_t> table, size_t inMemory, const int64_t &taken)
        : table_(std::move(table)), inMemory_(inMemory), taken_(taken)
    {
    }
    int32_t divisor(int32_t i) override
    {
        requests.push_back({i, taken_});
        return entry(static_cast<size_t>(i));
    }
    bool divisorInMemory(int32_t i, int32_t &value) override
    {
        const size_t k = static_cast<size_t>(i);
        if (k >= inMemory_)
            return false;
        const auto other = aheadValues.find(k);
        value = other != aheadValues.end() ? other->second : entry(k);
        return true;
    }
    int32_t entry(size_t i) const { return i < table_.size() ? table_[i] : kLastDivisorPast; }

    struct Request {
        int32_t index;
        int64_t taken;
    };
    std::vector<Request> requests;
    std::map<size_t, int32_t> aheadValues;
    // Past floor(sqrt(2^31 - 1)): no candidate of the range needs it.
    static constexpr int32_t kLastDivisorPast = 46349;

private:
    std::vector<int32_t> table_;
    size_t inMemory_;
    const int64_t &taken_;
};

// Every answer of nextPrime and the runs of readyPrimes from `from` to below `to`, as the page
// fill takes them; taken counts them as they are taken.
std::vector<int64_t> answersFrom(int64_t from, int64_t to, int64_t &taken)
{
    std::vector<int64_t> answers;
    int64_t c = from;
    while (c < to) {
        const int64_t p = nextPrime(c);
        if (p >= to)
            break;
        answers.push_back(p);
        ++taken;
        const int32_t *ready = nullptr;
        const int32_t run = readyPrimes(p + 1, 40, ready);
        for (int32_t i = 0; i < run && ready[i] < to; ++i, ++taken)
            answers.push_back(ready[i]);
        c = answers.back() + 1;
    }
    return answers;
}

// The two lists of answers are the same; else the first that differs.
::testing::AssertionResult sameList(const std::vector<int64_t> &given, const std::vector<int64_t> &wanted)
{
    const auto at = std::mismatch(given.begin(), given.end(), wanted.begin(), wanted.end());
    if (at.first == given.end() && at.second == wanted.end())
        return ::testing::AssertionSuccess();
    auto shown = [](const std::vector<int64_t> &v, std::vector<int64_t>::const_iterator i) {
        return i == v.end() ? std::string("none") : std::to_string(*i);
    };
    return ::testing::AssertionFailure() << "answer " << (at.first - given.begin()) << " is "
                                         << shown(given, at.first) << ", trial division gives "
                                         << shown(wanted, at.second);
}

std::vector<int64_t> acceptedBetween(const std::vector<int32_t> &table, int64_t from, int64_t to)
{
    std::vector<int64_t> accepted;
    for (int64_t c = std::max<int64_t>(from, 2); c < to; ++c)
        if (acceptedBy(table, c))
            accepted.push_back(c);
    return accepted;
}

// The primes up to the first one past the square root of the range: the table of a whole store.
std::vector<int32_t> divisorPrimes()
{
    return expected::primesUpTo(MemoryDivisors::kLastDivisorPast);
}

class EngineOverMemory : public ::testing::TestWithParam<int32_t> {
protected:
    void TearDown() override
    {
        resetEngine();
        setTestingThreads(1);
    }
    // Starts the engine afresh over source on the threads of the parameter.
    void use(MemoryDivisors &source)
    {
        useDivisors(source);
        resetEngine();
        setTestingThreads(GetParam());
    }
    int64_t taken_ = 0;
};

} // namespace

// Over the primes, the answers are the primes, and each divisor is asked for once, in index
// order, when the caller has taken exactly the primes below the square of the one before it,
// as trial division on one thread asks for it: the reads and messages of a store do not depend
// on the threads or on what the memory holds ahead.
TEST_P(EngineOverMemory, OverThePrimesAsksForEachDivisorWhereTrialDivisionNeedsIt)
{
    constexpr int64_t kTo = int64_t(1) << 22;
    const std::vector<int32_t> table = divisorPrimes();
    const std::vector<char> isPrime = expected::primality(static_cast<int32_t>(kTo));
    std::vector<int64_t> primes;
    for (int64_t c = 2; c < kTo; ++c)
        if (isPrime[static_cast<size_t>(c)])
            primes.push_back(c);
    for (size_t inMemory : {table.size(), size_t(100), size_t(0)}) {
        SCOPED_TRACE(inMemory);
        taken_ = 0;
        MemoryDivisors source(table, inMemory, taken_);
        use(source);
        ASSERT_TRUE(sameList(answersFrom(2, kTo, taken_), primes));
        ASSERT_FALSE(source.requests.empty());
        for (size_t k = 0; k < source.requests.size(); ++k) {
            const MemoryDivisors::Request &r = source.requests[k];
            ASSERT_EQ(r.index, static_cast<int32_t>(k));
            const int64_t before = k == 0 ? 0 : int64_t(table[k - 1]) * table[k - 1];
            const int64_t expectedTaken = std::lower_bound(primes.begin(), primes.end(), before) - primes.begin();
            ASSERT_EQ(r.taken, expectedTaken) << "divisor " << k;
        }
    }
}

// A table that is not the primes: the engine still rejects exactly what trial division by it
// rejects, whichever of its forms the table has, at the start of the range and at its end.
TEST_P(EngineOverMemory, OverADamagedTableAcceptsWhatTrialDivisionByItAccepts)
{
    struct Damage {
        const char *name;
        std::vector<int32_t> table;
        std::map<size_t, int32_t> ahead; // values the memory holds instead
    };
    const std::vector<int32_t> primes = divisorPrimes();
    auto with = [&](size_t at, int32_t value) {
        std::vector<int32_t> t = primes;
        t[at] = value;
        return t;
    };
    auto without = [&](size_t at) {
        std::vector<int32_t> t = primes;
        t.erase(t.begin() + static_cast<std::ptrdiff_t>(at));
        return t;
    };
    std::vector<int32_t> swapped = primes;
    std::swap(swapped[4], swapped[5]); // 13 before 11: the wheel does not apply
    std::vector<int32_t> swappedLate = primes;
    std::swap(swappedLate[300], swappedLate[301]);
    const std::vector<Damage> damages = {
        {"SevenMissing", without(3), {}},
        {"NineForSeven", with(3, 9), {}},
        {"AnEvenDivisor", with(10, 32), {}},
        {"TwoLeftOut", without(0), {}},
        {"ThirteenBeforeEleven", swapped, {}},
        {"TwoLateDivisorsSwapped", swappedLate, {}},
        {"ACompositeLate", with(250, 1591), {}}, // 37 * 43
        // The page in memory held another prime than the page file read: the answers that
        // used it are dropped.
        {"MemoryHoldsALaterPrime", primes, {{100, 557}}}, // 547 missing: 547^2 in the window
        {"MemoryHoldsAComposite", primes, {{60, 287}}}, // 7 * 41 for 283
        // The table ends early: no divisor is due after 97.
        {"EndsAfterNinetySeven", expected::primesUpTo(97), {}},
    };
    const std::vector<Window> windows = {{2, 1 << 20}, {kEnd - 3000, kEnd}};
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        MemoryDivisors source(d.table, d.table.size(), taken_);
        source.aheadValues = d.ahead;
        use(source);
        for (const Window &w : windows)
            ASSERT_TRUE(sameList(answersFrom(w.lo, w.hi, taken_), acceptedBetween(d.table, w.lo, w.hi))) << w.lo;
        EXPECT_GT(nextPrime(kEnd), kLastCandidate);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, EngineOverMemory, ::testing::Values(1, 4));

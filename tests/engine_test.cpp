// The engine's answers against trial division by the divisors of a store, candidate by
// candidate, with its table taken from stores in pages of 1, 7 and 100000 and on one thread
// and on four: the first primes, the squares of the divisors and the numbers beside them
// (those at the ends of the store's pages among them), and the last primes of the range.
#include "engine.h"
#include "kaltro.h"
#include "libprime/libprime.h"

#include "expected.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using harness::TempDir;

namespace {

constexpr int64_t kEnd = int64_t(1) << 31;
constexpr size_t kDivisors = 4800; // 2 to beyond 46349, the first prime past sqrt(2^31 - 1)

struct Window {
    int64_t lo, hi;
};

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

    bool trialDivision(int64_t c) const
    {
        for (int32_t d : table_) {
            if (static_cast<int64_t>(d) * d > c)
                return true;
            if (c % d == 0)
                return false;
        }
        return true;
    }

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

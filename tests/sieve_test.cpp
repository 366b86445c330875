// The page fill over thousands of small pages against a plain sieve: the divisor table,
// filled through getPrime and its one-page cache, and the resumed and completed pages must
// together give exactly the primes, page file by page file.
#include "general.h"
#include "libprime/libprime.h"
#include "platform_run.h"

#include "console.h"
#include "expected.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using harness::TempDir;

namespace {

// Pages of 7 cross a page boundary every few primes, and the divisors up to the square root
// of the last candidate (about 490 at 3000 pages) lie in the first 14 page files.
constexpr int32_t kPage = 7;
constexpr int32_t kPages = 3000;

// A page file of the sieve's primes as kaltro writes it.
std::string pageBytes(int32_t number, int32_t count)
{
    return expected::primePage(number, kPage, static_cast<size_t>(count));
}

// The control file after page lastPage is complete.
std::string controlBytes(int32_t lastPage)
{
    return expected::controlFile(expected::prime(static_cast<size_t>((lastPage + 1) * kPage - 1)), lastPage,
                                 kPage, 0);
}

// Each test in a directory of its own, entered for the page fills and left at the end.
class PageFill : public ::testing::Test {
protected:
    void TearDown() override { resetStore(); }

    // One run as the driver makes it, with pages of 7 and the quota given: the control file
    // or a fresh start, the two buffers, then up to `fills` page fills. Returns true when a
    // page fill ended the run at its quota.
    bool run(int32_t quota, int32_t fills)
    {
        resetStore();
        readConfig(console::quietSettings(kPage, quota));
        useControlFile("prime.ctl");
        if (expected::setUpRun()) {
            EXPECT_EQ(pageSize, kPage);
        }
        try {
            for (int32_t i = 0; i < fills; ++i)
                doPage();
            flushSaves(); // the run ends: the control saves that wait for their pages are done
        } catch (const ProgramEnd &end) {
            EXPECT_EQ(end.status, 0);
            return true;
        }
        return false;
    }

    // Every page file holds its 7 primes of the sieve, the control file records the last
    // page complete, and nothing else is left in the directory.
    void expectPagesOfTheSieve()
    {
        const harness::Files files = dir_.files();
        EXPECT_EQ(files.size(), static_cast<size_t>(kPages) + 1);
        for (int32_t n = 0; n < kPages; ++n) {
            const auto file = files.find(pageName(n));
            ASSERT_NE(file, files.end()) << pageName(n);
            ASSERT_EQ(file->second, pageBytes(n, kPage)) << pageName(n);
        }
        const auto control = files.find("prime.ctl");
        ASSERT_NE(control, files.end());
        EXPECT_EQ(control->second, controlBytes(kPages - 1));
    }

    TempDir dir_;
    expected::InDirectory inside_{dir_.path()};
};

} // namespace

// One run: the divisor table lives across all the page fills and grows through the cache.
TEST_F(PageFill, ThousandsOfPagesInOneRunHoldThePrimesOfASieve)
{
    EXPECT_FALSE(run(1000, kPages));
    expectPagesOfTheSieve();
}

// Runs that stop at the quota part-way through a page: each new run builds its divisors
// afresh from the page files, resumes the partial page from its file and completes it.
TEST_F(PageFill, RunsStoppedAtTheQuotaResumeWithThePrimesOfASieve)
{
    constexpr int32_t kFirstPages = 1000;
    constexpr int32_t kQuotaRuns = 30;
    EXPECT_FALSE(run(1000, kFirstPages));

    // Quota 3: a fill from slot 0 stops after 4 primes; the next run completes that page with
    // its 3 free slots and stops 4 primes into the page after it.
    for (int32_t r = 0; r < kQuotaRuns; ++r) {
        const int32_t page = kFirstPages + r;
        testing::internal::CaptureStdout();
        const bool stopped = run(3, 10);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(stopped) << "run " << r;
        EXPECT_EQ(out, "time out:3 (page:" + std::to_string(page) + ", num prime:" +
                           std::to_string(page * kPage + 4) + ")\r\r\n");
        ASSERT_EQ(dir_.get(pageName(page)), pageBytes(page, 4)) << "run " << r;
    }

    // The last run completes the partial page and goes on to the end.
    EXPECT_FALSE(run(1000, kPages - kFirstPages - kQuotaRuns + 1));
    expectPagesOfTheSieve();
}

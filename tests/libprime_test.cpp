// Tests of the prime store where the command line shows too little: the one-page cache of
// getPrime, the primality test on the stored primes and the page-file writer.
#include "engine.h"
#include "general.h"
#include "kaltro.h"
#include "libprime/libprime.h"
#include "libprime/page_file.h"
#include "platform_run.h"

#include "console.h"
#include "expected.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

using harness::TempDir;

namespace {

using expected::pageFile;
using expected::prime;
using expected::primesFrom;

// Runs each test in a directory of its own with a store that holds nothing.
class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetStore();
        setDefaults(); // the prefix "prime"
    }
    void TearDown() override { resetStore(); }

    // Page buffers of pageSize entries, as the driver allocates them.
    void pages(int32_t n)
    {
        openPages(n);
    }

    // The page file of page number, holding the real primes of that page.
    void putPage(int32_t number)
    {
        dir_.put(pageName(number), expected::primePage(number, pageSize, static_cast<size_t>(pageSize)));
    }

    // Fills the cache as a page fill does at its start.
    void cachePage(int32_t number)
    {
        int32_t start = -1, count = -1;
        ::cachePage(number, start, count);
    }

    // Pages of 100 with pages 0 and 1 on disk, page 0 in the cache, and the page being
    // filled at slot index.
    void pagesZeroAndOneOnDisk(int32_t current, int32_t index)
    {
        pages(100);
        putPage(0);
        putPage(1);
        fillCurrentPage(current, std::vector<int32_t>(static_cast<size_t>(index)).data(), index);
        cachePage(0);
    }

    TempDir dir_;
    expected::InDirectory inside_{dir_.path()};
};

using PageCache = Store;
using PageFile = Store;
using IsPrime = Store;

} // namespace

// The case with the current page 3 and page 0 in the cache: a miss reads its page once, a
// hit reads nothing, and going back to page 0 reads page 0 again.
TEST_F(PageCache, OnePageServesHitsAndEveryMissReplacesIt)
{
    pagesZeroAndOneOnDisk(3, 40);

    EXPECT_EQ(getPrime(150), prime(150)); // slot 50 of page 1
    EXPECT_EQ(iloadPage, 1);

    // Page 1 is in the cache: without its file the next index of page 1 is still served.
    ASSERT_EQ(::unlink(pageName(1).c_str()), 0);
    EXPECT_EQ(getPrime(160), prime(160));
    EXPECT_EQ(getPrime(199), prime(199));
    EXPECT_EQ(iloadPage, 1);

    // Page 0 on disk now holds other values: index 5 must come from a fresh read of it.
    std::vector<int32_t> other;
    for (int32_t i = 0; i < 100; ++i)
        other.push_back(1000 + 3 * i);
    dir_.put(pageName(0), pageFile(0, 100, other));
    EXPECT_EQ(getPrime(5), 1015);
    EXPECT_EQ(iloadPage, 0);
    ASSERT_EQ(::unlink(pageName(0).c_str()), 0);
    EXPECT_EQ(getPrime(99), 1297); // a hit again, no file needed

    // Back to page 1, whose file is gone: the miss reads it, and its absence ends the program.
    testing::internal::CaptureStdout();
    int status = -1;
    try {
        getPrime(150);
    } catch (const ProgramEnd &end) {
        status = end.status;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: page \"prime0001.klt\" do not exist");
    EXPECT_EQ(status, 0);
}

TEST_F(PageCache, CurrentPageComesFromCurPageEvenWhenTheCacheHoldsItsNumber)
{
    pages(100);
    putPage(1);
    cachePage(1); // loadedPage: an older copy of page 1, the real primes
    std::vector<int32_t> newer;
    for (int32_t i = 0; i < 100; ++i)
        newer.push_back(5000 + i);
    fillCurrentPage(1, newer.data(), 100);
    ASSERT_EQ(::unlink(pageName(1).c_str()), 0);

    EXPECT_EQ(getPrime(100), 5000);
    EXPECT_EQ(getPrime(150), 5050);
    EXPECT_EQ(getPrime(199), 5099);
    EXPECT_EQ(iloadPage, 1);
}

TEST_F(PageCache, MissingPageFileEndsTheProgramWithStatusZero)
{
    pages(100);
    testing::internal::CaptureStdout();
    int status = -1;
    try {
        int32_t start = 0, count = 0;
        loadPage(3, start, count);
    } catch (const ProgramEnd &end) {
        status = end.status;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: page \"prime0003.klt\" do not exist");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(dir_.files().empty()); // nothing written on the way out
}

// A page file longer than a page of the page size can be, here one grown to 2 GiB after the
// start of the run looked at it, is damage: the page fill reads no more of it than a page
// holds and a few bytes, so it ends the run at once, its memory bounded by the page size.
TEST_F(PageCache, PageFileLongerThanAPageIsDamageAndIsNotReadToItsEnd)
{
    pages(100);
    putPage(0);
    ASSERT_EQ(::truncate(dir_.file(pageName(0)).c_str(), int64_t(2) << 30), 0);
    testing::internal::CaptureStdout();
    int status = -1;
    try {
        cachePage(0);
    } catch (const ProgramEnd &end) {
        status = end.status;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              harness::crlf("ERROR: damaged page file \"prime0000.klt\": it is longer than the " +
                            std::to_string(pageBytesAtMost(100)) + " bytes that a page of 100 primes takes at most\r\n"));
    EXPECT_EQ(status, 1);
    ::unlink(dir_.file(pageName(0)).c_str());
}

TEST_F(IsPrime, SquaresOfPrimesRejectedAndEveryNumberAsTheSieveSays)
{
    pages(100);
    fillCurrentPage(0, primesFrom(0, 100).data(), 100); // 2 to 541

    // A divisor equal to the square root is still tried. (The stored primes reach past the
    // square root of every candidate here, as the page fill guarantees.)
    for (int32_t p : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 97, 139, 523})
        EXPECT_EQ(isPrime(p * p), 0) << p << " squared";
    for (int32_t p : {2, 3, 5, 7, 541, 547})
        EXPECT_EQ(isPrime(p), 1) << p;
    for (int32_t n : {6, 15, 35, 143, 323, 521 * 523})
        EXPECT_EQ(isPrime(n), 0) << n;

    const std::vector<char> sieved = expected::primality(20000);
    for (int32_t n = 2; n <= 20000; ++n)
        ASSERT_EQ(isPrime(n), sieved[static_cast<size_t>(n)] ? 1 : 0) << n;
}

TEST_F(IsPrime, TwoAndThreeAcceptedOnTheFirstStoredPrime)
{
    pages(100);
    const int32_t two = 2; // only 2 stored: 2 and 3 lie below its square, so it is past their roots
    fillCurrentPage(0, &two, 1);
    EXPECT_EQ(isPrime(2), 1);
    EXPECT_EQ(isPrime(3), 1);
}

TEST_F(IsPrime, DivisorsBeyondTheFirstPageComeFromThePageFiles)
{
    // With the current page 2, the divisors come from pages 0 and 1 on disk; candidates from
    // 541 squared on need page 1 (547 is index 100).
    pagesZeroAndOneOnDisk(2, 0);
    EXPECT_EQ(isPrime(541 * 541), 0);
    EXPECT_EQ(isPrime(547 * 547), 0);
    EXPECT_EQ(isPrime(541 * 547), 0);
    const int32_t from = 541 * 541, to = 547 * 547 + 1000;
    const std::vector<char> sieved = expected::primality(to);
    for (int32_t n = from; n <= to; ++n)
        ASSERT_EQ(isPrime(n), sieved[static_cast<size_t>(n)] ? 1 : 0) << n;
}

// A line break after the entries 0, 5, 10, ...: the file ends with one only when count mod 5
// is 1, otherwise with the blank behind its last entry.
TEST_F(PageFile, WriterLayout)
{
    struct Row {
        int32_t number, count;
        std::string bytes;
    };
    const std::string h0 = "startindex 0 \r\r\nsize ";
    const Row rows[] = {
        {0, 0, h0 + "0 \r\r\n"}, // the header lines alone
        {0, 1, h0 + "1 \r\r\n         2 \r\r\n"},
        {0, 2, h0 + "2 \r\r\n         2 \r\r\n         3 "},
        {0, 6, h0 + "6 \r\r\n         2 \r\r\n         3          5          7         11         13 \r\r\n"},
        {0, 7, h0 + "7 \r\r\n         2 \r\r\n         3          5          7         11         13 \r\r\n"
                    "        17 "},
        {3, 1, "startindex 300 \r\r\nsize 1 \r\r\n         2 \r\r\n"}, // start index as given
    };
    pages(100);
    fillCurrentPage(0, primesFrom(0, 100).data(), 100);
    for (const Row &row : rows) {
        dir_.put(pageName(row.number), std::string(3000, 'x')); // an older, longer file
        savePage(row.number, row.number * 100, row.count);
        const harness::Files files = dir_.files();
        EXPECT_EQ(files.size(), 1u) << "count " << row.count;
        EXPECT_EQ(dir_.get(pageName(row.number)), row.bytes) << "count " << row.count;
        ::unlink(pageName(row.number).c_str());
    }

    // A whole page 0 of 100: 22 line breaks of CR CR LF and nothing but header and entries.
    savePage(0, 0, 100);
    const std::string page0 = dir_.get("prime0000.klt");
    EXPECT_EQ(page0, pageFile(0, 100, primesFrom(0, 100)));
    EXPECT_EQ(page0.size(), 16u + 12u + 100u * 11u + 20u * 3u);
    EXPECT_EQ(page0.substr(page0.size() - 11), "       541 ");
    // 61 entries: the last line holds entries 56 to 60 and ends with a line break.
    savePage(0, 0, 61);
    const std::string partial = dir_.get("prime0000.klt");
    EXPECT_EQ(partial, pageFile(0, 100, primesFrom(0, 61)));
    EXPECT_EQ(partial.size(), 16u + 11u + 61u * 11u + 13u * 3u);
    EXPECT_EQ(partial.substr(partial.size() - 14), "       283 \r\r\n");
}

// The contract of the read library (kaltro/store.h) where it says more than kaltro-query's
// command line shows: a store in another directory without a change of directory, the kinds
// of errors with their file and reason, the values as they were at the open, the iterator's
// forward semantics and several threads on one store.
#include "kaltro/store.h"

#include "expected.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using harness::TempDir;

namespace {

// A store of 36 primes up to 151 in pages of 10: pages 0 to 2 complete, page 3 holds 6.
void putPartialStore(const TempDir &dir, const std::string &prefix = "prime")
{
    for (int32_t n = 0; n < 4; ++n)
        dir.put(expected::pageFileName(n, prefix), expected::primePage(n, 10, n < 3 ? 10 : 6));
    dir.put(prefix + ".ctl", expected::controlFile(151, 3, 10, 6));
    if (prefix != "prime")
        dir.put("config.klt", "size 10 prefix " + prefix + " freq 5 debug 0 interact 0 unique u create 0 quota 5\n");
}

std::vector<int32_t> all(const kaltro::Range &range)
{
    return std::vector<int32_t>(range.begin(), range.end());
}

// The kind, file and reason of the error that f throws, as "kind file: reason".
template <typename F>
std::string errorOf(F f)
{
    try {
        f();
    } catch (const kaltro::Error &e) {
        return std::to_string(static_cast<int>(e.kind())) + " " + e.file() + ": " + e.reason();
    }
    return "no error";
}

const std::string kCannotRead = std::to_string(static_cast<int>(kaltro::Error::Kind::CannotRead));
const std::string kDamagedControl = std::to_string(static_cast<int>(kaltro::Error::Kind::DamagedControl));
const std::string kDamagedPage = std::to_string(static_cast<int>(kaltro::Error::Kind::DamagedPage));
const std::string kNotStored = std::to_string(static_cast<int>(kaltro::Error::Kind::NotStored));

TEST(Store, AnswersFromAnotherDirectoryWithTheSettingsFilesPrefix)
{
    const TempDir dir;
    putPartialStore(dir, "pg");
    const kaltro::Store store(dir.path());
    EXPECT_EQ(store.primes(), 36);
    EXPECT_EQ(store.pages(), 4);
    EXPECT_EQ(store.pageSize(), 10);
    EXPECT_EQ(store.largest(), 151);
    EXPECT_EQ(store.controlFile(), "pg.ctl");
    EXPECT_EQ(store.pageFile(3), "pg0003.klt");
    EXPECT_EQ(store.nth(1), 2);
    EXPECT_EQ(store.nth(36), 151);
    EXPECT_EQ(store.count(30), 10);
    EXPECT_EQ(store.count(-9223372036854775807 - 1), 0);
    EXPECT_TRUE(store.contains(31));
    EXPECT_FALSE(store.contains(49));
    EXPECT_EQ(all(store.range(140, 151)), (std::vector<int32_t>{149, 151}));
    const kaltro::Report report = store.verify();
    EXPECT_TRUE(report.whole);
    EXPECT_EQ(report.text(), "verified: 36 primes in 4 pages, 2 to 151");
    int64_t bytes = 0;
    for (const char *name : {"pg.ctl", "pg0000.klt", "pg0001.klt", "pg0002.klt", "pg0003.klt"})
        bytes += static_cast<int64_t>(dir.get(name).size());
    EXPECT_EQ(store.bytes(), bytes);
}

TEST(Store, ErrorsNameTheirKindFileAndReason)
{
    const TempDir empty, dir;
    putPartialStore(dir);
    const kaltro::Store store(dir.path());
    const struct {
        std::string error, expected;
    } rows[] = {
        {errorOf([&] { kaltro::Store(empty.path()); }), kCannotRead + " prime.ctl: No such file or directory"},
        {errorOf([&] { store.nth(0); }), kNotStored + " : N counts from 1"},
        {errorOf([&] { store.nth(37); }), kNotStored + " : the store holds 36 primes, up to 151"},
        {errorOf([&] { store.count(152); }), kNotStored + " : the store holds the primes up to 151"},
        {errorOf([&] { store.contains(152); }), kNotStored + " : the store holds the primes up to 151"},
        {errorOf([&] { store.range(0, 152); }), kNotStored + " : the store holds the primes up to 151"},
        {errorOf([&] { kaltro::Store(kaltro::Location(dir.path(), "none")).nth(1); }),
         kCannotRead + " none0000.klt: No such file or directory"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(row.error, row.expected);

    dir.put("prime0003.klt", expected::pageFile(3, 10, {127, 131}));
    const std::string damage = kDamagedPage + " prime0003.klt: count 2 disagrees with the control file, which records 6";
    EXPECT_EQ(errorOf([&] { store.nth(32); }), damage);
    // An iteration meets the damage only when it reaches the page.
    const kaltro::Range range = store.range(2, 151);
    auto it = range.begin();
    std::advance(it, 29);
    EXPECT_EQ(*it, 113);
    EXPECT_EQ(errorOf([&] { ++it; }), damage);
    dir.put("prime.ctl", expected::controlFile(151, 3, 10, 11));
    EXPECT_EQ(errorOf([&] { kaltro::Store(dir.path()); }), kDamagedControl + " prime.ctl: lastSize 11 is outside 0 to 10");
    const kaltro::Report report = kaltro::verify(dir.path());
    EXPECT_FALSE(report.whole);
    EXPECT_EQ(report.file, "prime.ctl");
    EXPECT_EQ(report.text(), "prime.ctl: lastSize 11 is outside 0 to 10");
}

// A report names the file and the first byte that is not what kaltro writes; a problem of
// the numbers has no byte.
TEST(Store, VerifyReportsTheFirstByteThatDiffers)
{
    const TempDir dir;
    putPartialStore(dir);
    const std::string page1 = dir.get("prime0001.klt");
    dir.put("prime0001.klt", page1 + " ");
    kaltro::Report report = kaltro::Store(dir.path()).verify();
    EXPECT_FALSE(report.whole);
    EXPECT_EQ(report.file, "prime0001.klt");
    EXPECT_EQ(report.offset, static_cast<int64_t>(page1.size()));
    EXPECT_EQ(report.problem, "byte " + std::to_string(page1.size()) + " differs from what kaltro writes for these values");
    dir.put("prime0001.klt", expected::pageFile(1, 10, {31, 37, 39, 41, 43, 47, 53, 59, 61, 67}));
    report = kaltro::Store(dir.path()).verify();
    EXPECT_EQ(report.text(), "prime0001.klt: entry 2 is 39, which is not prime");
    EXPECT_EQ(report.offset, -1);
}

// A name keeps its bytes in file(); what() and the report's line show its control characters
// escaped.
TEST(Store, MessagesEscapeWhatFileKeeps)
{
    const TempDir dir;
    putPartialStore(dir);
    const std::string prefix = "a\x1b[2J";
    try {
        kaltro::Store(kaltro::Location(dir.path(), prefix)).nth(1);
        ADD_FAILURE() << "no error";
    } catch (const kaltro::Error &e) {
        EXPECT_EQ(e.file(), prefix + "0000.klt");
        EXPECT_EQ(std::string(e.what()), "cannot read \"a\\x1b[2J0000.klt\": No such file or directory");
    }
    const kaltro::Report report = kaltro::verify(kaltro::Location(dir.path(), prefix));
    EXPECT_EQ(report.file, prefix + "0000.klt");
    EXPECT_EQ(report.text(), "a\\x1b[2J0000.klt: cannot be read: No such file or directory");
}

// The values of the control file are those of the open: a store that grows meanwhile answers
// as it was until it is opened again.
TEST(Store, KeepsTheControlFileAsItWasAtTheOpen)
{
    const TempDir dir;
    putPartialStore(dir);
    const kaltro::Store before(dir.path());
    dir.put("prime0003.klt", expected::primePage(3, 10, 10));
    dir.put("prime.ctl", expected::controlFile(173, 3, 10, 0));
    EXPECT_EQ(before.primes(), 36);
    EXPECT_EQ(all(before.range(150, 151)), std::vector<int32_t>{151});
    EXPECT_TRUE(before.verify().whole);
    EXPECT_EQ(kaltro::Store(dir.path()).primes(), 40);
}

TEST(Range, IsAForwardRangePageByPage)
{
    const TempDir dir;
    putPartialStore(dir);
    const kaltro::Store store(dir.path());
    EXPECT_EQ(all(store.range(-5, 151)), expected::primesUpTo(151));
    EXPECT_EQ(all(store.range(29, 31)), (std::vector<int32_t>{29, 31})); // the end and the start of a page
    EXPECT_EQ(all(store.range(30, 30)), std::vector<int32_t>{});
    EXPECT_EQ(all(store.range(20, 10)), std::vector<int32_t>{});
    EXPECT_EQ(all(store.range(114, 126)), std::vector<int32_t>{}); // the gap between two pages
    EXPECT_TRUE(store.range(114, 126).begin() == kaltro::Range::iterator());

    // Two copies of an iterator go on on their own, each with its own page.
    const kaltro::Range range = store.range(25, 80);
    auto a = range.begin();
    auto b = a;
    std::advance(a, 3);
    EXPECT_EQ(*a, 41);
    EXPECT_EQ(*b, 29);
    EXPECT_EQ(*b++, 29);
    EXPECT_EQ(*b, 31);
    EXPECT_TRUE(std::next(b, 2) == a);
    EXPECT_EQ(std::distance(range.begin(), range.end()), 13);
    EXPECT_EQ(*std::max_element(range.begin(), range.end()), 79);
}

// Answers and proofs from several threads at once on one store, and on two.
TEST(Store, ServesSeveralThreadsAtOnce)
{
    const TempDir one, two;
    putPartialStore(one);
    putPartialStore(two);
    const kaltro::Store first(one.path()), second({two.path()});
    std::vector<std::thread> threads;
    std::vector<int> good(8, 0);
    for (size_t t = 0; t < good.size(); ++t)
        threads.emplace_back([&, t] {
            const kaltro::Store &store = t % 2 ? first : second;
            bool ok = true;
            for (int round = 0; round < 20; ++round) {
                ok = ok && store.verify().whole && store.nth(11 + round) == expected::prime(10 + round) &&
                     store.count(100) == 25 && all(store.range(2, 151)).size() == 36;
            }
            good[t] = ok;
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(std::count(good.begin(), good.end(), 1), 8);
}

} // namespace

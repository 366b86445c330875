// The contract of the read library (kaltro/store.h) where it says more than kaltro-query's
// command line shows: a store in another directory without a change of directory, the kinds
// of errors with their file and reason, the values as they were at the open, the iterator's
// forward semantics and several threads on one store.
#include "kaltro/store.h"

#include "expected.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

using harness::TempDir;

// Every allocation of the test program is counted: a copy of an iterator must make none. The
// thread sanitizer's runtime has an operator new of its own, which cannot be replaced.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define KALTRO_SANITIZER_NEW 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KALTRO_SANITIZER_NEW 1
#endif

namespace {
std::atomic<long> allocations{0};
}

#ifndef KALTRO_SANITIZER_NEW
void *operator new(std::size_t size)
{
    ++allocations;
    if (void *memory = std::malloc(size != 0 ? size : 1))
        return memory;
    throw std::bad_alloc();
}

// g++ takes the free of what operator new gave for a mismatch, not seeing that this operator
// new is malloc's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void operator delete(void *memory) noexcept
{
    std::free(memory);
}

void operator delete(void *memory, std::size_t) noexcept
{
    std::free(memory);
}

#endif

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

// The questions of the library beside nth and count: count over an interval, next and prev, at
// the first and last stored primes, around page boundaries and the gap between pages 2 and 3,
// and beyond the store.
TEST(Store, CountsIntervalsAndFindsTheNextAndPreviousPrime)
{
    const TempDir dir;
    putPartialStore(dir);
    const kaltro::Store store(dir.path());
    static_assert(std::is_same_v<decltype(store.largest()), std::int64_t>, "largest() + 1 is safe");
    static_assert(std::is_same_v<decltype(store.nth(1)), std::int64_t>, "nth(n) + 1 is safe");
    EXPECT_EQ(store.largest() + 1, 152);
    const struct {
        int64_t a, b, count;
    } counts[] = {{10, 30, 6}, {29, 31, 2}, {-5, 151, 36}, {127, 127, 1}, {128, 130, 0}, {30, 10, 0},
                  {INT64_MIN, 2, 1}, {2, 2, 1}, {114, 126, 0}};
    for (const auto &c : counts)
        EXPECT_EQ(store.count(c.a, c.b), c.count) << c.a << " to " << c.b;
    const struct {
        int64_t x, next, prev;
    } neighbours[] = {{3, 5, 2}, {29, 31, 23}, {30, 31, 29}, {31, 37, 29}, {113, 127, 109}, {127, 131, 113},
                      {120, 127, 113}, {149, 151, 139}};
    for (const auto &n : neighbours) {
        EXPECT_EQ(store.next(n.x), n.next) << n.x;
        EXPECT_EQ(store.prev(n.x), n.prev) << n.x;
    }
    EXPECT_EQ(store.next(INT64_MIN), 2);
    EXPECT_EQ(store.prev(152), 151);
    const std::string holds = kNotStored + " : the store holds the primes up to 151";
    EXPECT_EQ(errorOf([&] { store.count(0, 152); }), holds);
    EXPECT_EQ(errorOf([&] { store.next(151); }), holds);
    EXPECT_EQ(errorOf([&] { store.prev(153); }), holds);
    EXPECT_EQ(errorOf([&] { store.prev(2); }), kNotStored + " : the least prime is 2");
    EXPECT_EQ(errorOf([&] { store.prev(INT64_MIN); }), kNotStored + " : the least prime is 2");
}

// append gives what range gives, in one pass, after what the vector held.
TEST(Store, AppendsTheRangeToAVector)
{
    const TempDir dir;
    putPartialStore(dir);
    const kaltro::Store store(dir.path());
    for (const auto &[from, to] : std::vector<std::pair<int64_t, int64_t>>{
             {-5, 151}, {25, 80}, {29, 31}, {114, 126}, {30, 30}, {20, 10}, {150, 151}}) {
        std::vector<int32_t> primes{-1};
        store.append(from, to, primes);
        std::vector<int32_t> expected{-1};
        for (const int32_t p : store.range(from, to))
            expected.push_back(p);
        EXPECT_EQ(primes, expected) << from << " to " << to;
        std::vector<int64_t> wide;
        store.append(from, to, wide);
        EXPECT_EQ(wide, std::vector<int64_t>(expected.begin() + 1, expected.end()));
    }
    std::vector<int32_t> none;
    EXPECT_EQ(errorOf([&] { store.append(0, 152, none); }), kNotStored + " : the store holds the primes up to 151");
}

// A cursor stands between two primes and walks both ways, across pages, to either end.
TEST(Cursor, WalksBothWaysFromAnyNumber)
{
    const TempDir dir;
    putPartialStore(dir);
    const kaltro::Store store(dir.path());
    kaltro::Cursor at30 = store.cursor(30);
    EXPECT_EQ(at30.index(), 10);
    EXPECT_EQ(at30.next(), 31);
    EXPECT_EQ(at30.prev(), 31);
    EXPECT_EQ(at30.prev(), 29);
    kaltro::Cursor copy = at30; // goes on on its own
    EXPECT_EQ(copy.prev(), 23);
    EXPECT_EQ(at30.next(), 29);
    kaltro::Cursor at31 = store.cursor(31);
    EXPECT_EQ(at31.next(), 31);

    const std::vector<int32_t> all = expected::primesUpTo(151);
    kaltro::Cursor walk = store.cursor(INT64_MIN);
    EXPECT_EQ(walk.prev(), 0);
    std::vector<int64_t> forward;
    for (int64_t p; (p = walk.next()) != 0;)
        forward.push_back(p);
    EXPECT_EQ(forward, std::vector<int64_t>(all.begin(), all.end()));
    EXPECT_EQ(walk.next(), 0);
    std::vector<int64_t> backward;
    for (int64_t p; (p = walk.prev()) != 0;)
        backward.push_back(p);
    EXPECT_EQ(backward, std::vector<int64_t>(all.rbegin(), all.rend()));
    kaltro::Cursor beyond = store.cursor(INT64_MAX);
    EXPECT_EQ(beyond.next(), 0);
    EXPECT_EQ(beyond.prev(), 151);
    EXPECT_EQ(store.cursor(151).next(), 151);
    EXPECT_EQ(store.cursor(152).prev(), 151);
}

// The store answers from the values of its open while the control file in place records at
// least as much, and refuses once it records less.
TEST(Store, RefusesOnceTheControlFileRecordsLessThanAtItsOpen)
{
    const TempDir dir;
    putPartialStore(dir);
    const kaltro::Store store(dir.path());
    EXPECT_EQ(store.nth(1), 2);
    dir.put("prime.ctl", expected::controlFile(113, 2, 10, 0));
    EXPECT_EQ(errorOf([&] { store.nth(11); }),
              kDamagedControl +
                  " prime.ctl: it now records 30 primes in pages of 10, not the 36 in pages of 10 that it recorded when "
                  "the store was opened");
    dir.put("prime.ctl", expected::controlFile(173, 3, 10, 0));
    EXPECT_EQ(store.nth(21), 73);
    EXPECT_EQ(store.primes(), 36);
}

// An iterator shares the block of its page: a copy, and the standard algorithms that take
// iterators by value, cost a reference count, never a page or an allocation.
TEST(Range, CopyingAnIteratorInAPageOf100000AllocatesNothing)
{
#ifdef KALTRO_SANITIZER_NEW
    GTEST_SKIP() << "the sanitizer's operator new cannot be replaced";
#endif
    const TempDir dir;
    dir.put(expected::pageFileName(0), expected::primePage(0, 100000, 100000));
    dir.put("prime.ctl", expected::controlFile(expected::prime(99999), 0, 100000, 0));
    const kaltro::Store store(dir.path());
    const kaltro::Range range = store.range(2, store.largest());
    auto it = range.begin();
    std::advance(it, 50000);
    const long before = allocations;
    auto copy = it;
    auto post = copy++;
    const auto end = std::next(it, 1000);
    const bool sorted = std::is_sorted(it, end);
    const auto ones = std::count_if(it, end, [](int32_t p) { return p % 4 == 1; });
    const auto pair = std::adjacent_find(it, end);
    EXPECT_EQ(allocations - before, 0);
    EXPECT_EQ(*post, expected::prime(50000));
    EXPECT_EQ(*copy, expected::prime(50001));
    EXPECT_TRUE(sorted);
    EXPECT_GT(ones, 0);
    EXPECT_TRUE(pair == end);
    EXPECT_EQ(std::distance(range.begin(), range.end()), 100000);
}

// A store of 1000 primes in pages of 100, put in dir, page 4 with its entries 50 and 51 in
// the other order when swapped.
void putTenPages(const TempDir &dir, bool swapped = false)
{
    for (int32_t n = 0; n < 10; ++n) {
        std::vector<int32_t> entries = expected::primesFrom(static_cast<size_t>(n) * 100, 100);
        if (swapped && n == 4)
            std::swap(entries[50], entries[51]);
        dir.put(expected::pageFileName(n), expected::pageFile(n, 100, entries));
    }
    dir.put("prime.ctl", expected::controlFile(expected::prime(999), 9, 100, 0));
}

// Every number of the store asked of one Store, so that its pages are searched again and again
// (and through the sample of their entries that the searches come to use): the answers of the
// sieve.
TEST(Store, AnswersEveryNumberOfItsPagesAsTheSieveDoes)
{
    const TempDir dir;
    putTenPages(dir);
    const kaltro::Store store(dir.path());
    const std::vector<int32_t> primes = expected::primesFrom(0, 1000);
    const int64_t last = primes.back();
    size_t below = 0; // primes below x
    bool good = true;
    for (int64_t x = -2; x <= last && good; ++x) {
        const bool prime = below < primes.size() && primes[below] == x;
        const size_t upTo = below + (prime ? 1 : 0);
        good = store.count(x) == static_cast<int64_t>(upTo) && store.contains(x) == prime &&
               (x >= last || store.next(x) == primes[upTo]) && (x <= 2 || store.prev(x) == primes[below - 1]) &&
               store.count(x, last) == static_cast<int64_t>(primes.size() - below);
        EXPECT_TRUE(good) << x;
        below = upTo;
    }
}

// The nth and contains of many numbers at once: each as the question alone gives it, in groups
// larger than the ones read together and across pages in any order; a number the store cannot
// answer is refused as the question alone refuses it.
TEST(Store, AnswersManyQuestionsAtOnceAsOneAtATime)
{
    const TempDir dir;
    putTenPages(dir);
    const kaltro::Store store(dir.path());
    const std::vector<int32_t> primes = expected::primesFrom(0, 1000);
    std::vector<int64_t> n;
    for (int64_t i = 0; i < static_cast<int64_t>(primes.size()); ++i)
        n.push_back((i * 37) % static_cast<int64_t>(primes.size()) + 1);
    std::vector<int64_t> answers(n.size());
    store.nth(n.data(), n.size(), answers.data());
    for (size_t i = 0; i < n.size(); ++i)
        EXPECT_EQ(answers[i], primes[static_cast<size_t>(n[i] - 1)]) << n[i];
    store.nth(n.data(), 0, nullptr);
    const int64_t beyond[] = {1, static_cast<int64_t>(primes.size()) + 1}, zero[] = {1, 0};
    EXPECT_EQ(errorOf([&] { store.nth(beyond, 2, answers.data()); }), errorOf([&] { store.nth(beyond[1]); }));
    EXPECT_EQ(errorOf([&] { store.nth(zero, 2, answers.data()); }), errorOf([&] { store.nth(0); }));

    // contains likewise, on pages opened or not, searched through their samples or not.
    std::vector<int64_t> x;
    for (int64_t i = 0; i <= primes.back() + 1; ++i)
        x.push_back((i * 7919) % (primes.back() + 1) - 1);
    for (int pass = 0; pass < 3; ++pass) { // the later ones with the pages open and sampled
        std::unique_ptr<bool[]> answers(new bool[x.size()]);
        store.contains(x.data(), x.size(), answers.get());
        for (size_t i = 0; i < x.size(); ++i)
            EXPECT_EQ(answers[i], std::binary_search(primes.begin(), primes.end(), x[i])) << x[i];
    }
    const int64_t above[] = {2, primes.back() + 1};
    bool found[2] = {false, false};
    EXPECT_EQ(errorOf([&] { store.contains(above, 2, found); }), errorOf([&] { store.contains(above[1]); }));
    EXPECT_TRUE(found[0]);
}

// Many questions of each page at once, in no order, are each searched by a walk from a guess
// between the page's marks: on pages of real primes the walks are short; on a page whose
// entries grow as squares the guesses lie far from their places and the walks long, also in
// the last part of the page, beyond its last mark. Every answer as the sieve, or the entries,
// give it; a part larger than those answered together, and questions of a page too few to be
// many, as well.
TEST(Store, AnswersManyQuestionsOfEachPageAtOnce)
{
    const TempDir primes, squares;
    const std::vector<int32_t> stored = expected::primesFrom(0, 20 * 1000);
    for (int32_t n = 0; n < 20; ++n)
        primes.put(expected::pageFileName(n), expected::primePage(n, 1000, 1000));
    primes.put("prime.ctl", expected::controlFile(stored.back(), 19, 1000, 0));
    std::vector<int32_t> grown; // 2, 3, 6, 11, ...: increasing, ever further apart
    for (int32_t i = 0; i < 1000; ++i)
        grown.push_back(i * i + 2);
    squares.put(expected::pageFileName(0), expected::pageFile(0, 1000, grown));
    squares.put("prime.ctl", expected::controlFile(grown.back(), 0, 1000, 0));
    for (const auto &[dir, entries] : {std::pair<const TempDir &, const std::vector<int32_t> &>{primes, stored},
                                       std::pair<const TempDir &, const std::vector<int32_t> &>{squares, grown}}) {
        const kaltro::Store store(dir.path());
        std::vector<int64_t> x;
        for (int64_t i = 0; i < 300000; ++i)
            x.push_back((i * 7919) % (entries.back() + 3) - 2);
        x.push_back(9); // alone in its part: few questions of its page
        std::unique_ptr<bool[]> answers(new bool[x.size()]);
        for (int pass = 0; pass < 2; ++pass) { // the second with the marks made
            store.contains(x.data(), x.size(), answers.get());
            size_t wrong = 0;
            for (size_t i = 0; i < x.size(); ++i)
                wrong += answers[i] != std::binary_search(entries.begin(), entries.end(), x[i]);
            EXPECT_EQ(wrong, 0u) << dir.path();
        }
    }
}

// Threads asking many questions of one Store at once make the marks and samples of its pages
// once each, and every answer is the sieve's.
TEST(Store, ThreadsAskManyQuestionsAtOnceOfOneStore)
{
    const TempDir dir;
    putTenPages(dir);
    const kaltro::Store store(dir.path());
    const std::vector<int32_t> primes = expected::primesFrom(0, 1000);
    std::vector<std::thread> threads;
    std::vector<int> good(6, 0);
    for (size_t t = 0; t < good.size(); ++t)
        threads.emplace_back([&, t] {
            std::vector<int64_t> x;
            for (int64_t i = 0; i < 20000; ++i)
                x.push_back((i * 7919 + static_cast<int64_t>(t)) % (primes.back() + 1));
            std::unique_ptr<bool[]> answers(new bool[x.size()]);
            bool ok = true;
            for (int round = 0; round < 3; ++round) {
                store.contains(x.data(), t % 2 ? x.size() : 20, answers.get()); // few of each page, or many
                for (size_t i = 0; i < (t % 2 ? x.size() : 20); ++i)
                    ok = ok && answers[i] == std::binary_search(primes.begin(), primes.end(), x[i]);
            }
            good[t] = ok;
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(std::count(good.begin(), good.end(), 1), 6);
}

// Two entries in the wrong order are damage for the searches that meet them, however often the
// page has been searched before.
TEST(Store, ASearchMeetsEntriesOutOfOrder)
{
    const TempDir dir;
    putTenPages(dir, true);
    const kaltro::Store store(dir.path());
    const int32_t at50 = expected::prime(450), at51 = expected::prime(451);
    for (int round = 0; round < 40; ++round)
        EXPECT_EQ(store.count(expected::prime(420)), 421);
    for (const int32_t x : {at50, at51}) {
        const std::string error = errorOf([&] { store.contains(x); });
        EXPECT_EQ(error.substr(0, error.find(':')), kDamagedPage + " prime0004.klt") << error;
        EXPECT_NE(error.find("not above the entry before it"), std::string::npos) << error;
    }
}

// Many questions of the page at once meet them too, by the walks that they make, and then as
// the questions alone meet them; what they answer before is answered.
TEST(Store, ManyQuestionsAtOnceMeetEntriesOutOfOrder)
{
    const TempDir dir;
    putTenPages(dir, true);
    const kaltro::Store store(dir.path());
    for (int round = 0; round < 40; ++round) // page 4 searched through its sample
        EXPECT_EQ(store.count(expected::prime(420)), 421);
    for (const int32_t x : {expected::prime(450), expected::prime(451)}) {
        std::vector<int64_t> many = {expected::prime(10)};
        for (int32_t i = 400; i < 500; ++i)
            many.push_back(expected::prime(i) + 1);
        many.push_back(x);
        std::unique_ptr<bool[]> answers(new bool[many.size()]);
        const std::string error = errorOf([&] { store.contains(many.data(), many.size(), answers.get()); });
        EXPECT_EQ(error, errorOf([&] { store.contains(x); }));
        EXPECT_EQ(error.substr(0, error.find(':')), kDamagedPage + " prime0004.klt") << error;
        EXPECT_TRUE(answers[0]);
    }
}

} // namespace

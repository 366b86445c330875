// Files that would lead kaltro astray: page files holding a number that is not the next
// prime, where a divisor or the partly filled page would carry it forward; names that are no
// regular files, which must never hold a run up; and a page size of 2147483647, whose
// buffers must cost only what they hold.
#include "expected.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using harness::crlf;
using harness::Files;
using harness::Result;
using harness::TempDir;
using harness::with;
using harness::without;

namespace {

using expected::controlFile;
using expected::pageFile;
using expected::pageFileName;
using expected::prime;
using expected::primePage;
using expected::primesFrom;

// No settings file: the warning, then the defaults.
const std::string kDefaults = crlf("WARNING: config file (config.klt)not exist\n\r"
                                   "Config loaded page size:100, prefix:prime, frequency out:5\r\n"
                                   "debug state:ALL, interact state:false, unique name:unique.txt\r\n"
                                   "create flag:false, time out sec:60\r\n");

std::string trace(const std::string &word, int index)
{
    return crlf("DEBUG: go " + word + ":" + std::to_string(index) + "\n\r");
}

std::string damagedPage(const std::string &name, const std::string &what)
{
    return crlf("ERROR: damaged page file \"" + name + "\": " + what + "\r\n");
}

std::string damagedControl(const std::string &what)
{
    return crlf("ERROR: damaged control file \"prime.ctl\": " + what + "\r\n");
}

std::string notRegular(const std::string &name)
{
    return crlf("ERROR: cannot read \"" + name + "\": not a regular file\r\n");
}

// Page number of pages of pageSize, complete, with the entry at slot replaced by value.
std::string pageWith(int32_t number, int32_t pageSize, size_t count, size_t slot, int32_t value)
{
    std::vector<int32_t> entries = primesFrom(static_cast<size_t>(number * pageSize), count);
    entries.at(slot) = value;
    return pageFile(number, pageSize, entries);
}

// Pages 0 to last - 1 complete and page last with count primes, pages of pageSize, with the
// control file that records them.
Files store(int32_t last, size_t count, int32_t pageSize = 100)
{
    Files files;
    for (int32_t n = 0; n < last; ++n)
        files[pageFileName(n)] = primePage(n, pageSize, static_cast<size_t>(pageSize));
    files[pageFileName(last)] = primePage(last, pageSize, count);
    const size_t lastIndex = static_cast<size_t>(last * pageSize) + count - 1;
    files["prime.ctl"] = controlFile(prime(lastIndex), last, pageSize,
                                     count == static_cast<size_t>(pageSize) ? 0 : static_cast<int64_t>(count));
    return files;
}

// Pages 0 to last - 1 complete, and page last partly filled with entries, the last of which
// the control file records.
Files partlyFilled(int32_t last, const std::vector<int32_t> &entries)
{
    Files files = store(last, entries.size());
    files[pageFileName(last)] = pageFile(last, 100, entries);
    files["prime.ctl"] = controlFile(entries.back(), last, 100, static_cast<int64_t>(entries.size()));
    return files;
}

// The name of the last page of the whole range.
std::string wholeRangePage()
{
    return pageFileName(1050975);
}

std::vector<int32_t> withoutEntry(std::vector<int32_t> entries, size_t slot)
{
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(slot));
    return entries;
}

// ---------------------------------------------------------------------------------------------
// A number that is not the next prime: refused with status 1, nothing written.

struct BadEntryCase {
    const char *name;
    Files files;
    std::vector<std::string> words;
    std::string message; // after the settings echo and the option lines
};

void PrintTo(const BadEntryCase &c, std::ostream *os) { *os << c.name; }

std::vector<BadEntryCase> badEntryCases()
{
    // prime(7) is 19, prime(11) 37, prime(110) 607 and prime(200) 1229.
    const std::vector<std::string> pages10 = {"G", "-m", "10"};
    const std::string size10 = trace("-m", 2) + crlf("set pageSize to 10\n\r");
    return {
        // 21 for 19 in page 0, complete: as a divisor it would let 19 * 1993 = 37867 and
        // every other multiple of 19 through. It enters the divisor table at once, for 542.
        {"CompositeInPageZero", with(store(0, 100), "prime0000.klt", pageWith(0, 100, 100, 7, 21)), {"G"},
         damagedPage("prime0000.klt", "entry 7 is 21, not the prime 19")},
        // Pages of 10, pages 0 to 16 complete: the first candidate, 1014, needs the divisors up
        // to 37, index 11, the entry 1 of page 1. The entry counts in its own page file.
        {"CompositeInALaterDivisorPage", with(store(16, 10, 10), "prime0001.klt", pageWith(1, 10, 10, 1, 39)),
         pages10, size10 + damagedPage("prime0001.klt", "entry 1 is 39, not the prime 37")},
        // 603 = 3 * 201 for 607 in the partly filled page 1: too large to be a divisor here, it
        // would be copied into the rewritten page.
        {"CompositeInThePartlyFilledPage", with(store(1, 61), "prime0001.klt", pageWith(1, 100, 61, 10, 603)),
         {"G"}, damagedPage("prime0001.klt", "entry 10 is 603, not the prime 607")},
        // A prime left out of the partly filled page: 613 where 607 belongs, then the rest up
        // to 953, which the control file records.
        {"PrimeLeftOutOfThePartlyFilledPage", partlyFilled(1, withoutEntry(primesFrom(100, 62), 10)), {"G"},
         damagedPage("prime0001.klt", "entry 10 is 613, not the prime 607")},
        // The partly filled page 0 begins with the seed 2, or it is not page 0 of the primes.
        {"PartlyFilledPageZeroStartingAtThree", partlyFilled(0, primesFrom(1, 61)), {"G"},
         damagedPage("prime0000.klt", "entry 0 is 3, not the prime 2")},
        // The partly filled page must go on after the page before it.
        {"PartlyFilledPageNotAfterThePageBefore",
         with(store(1, 61), "prime0001.klt", pageWith(1, 100, 61, 0, 541)), {"G"},
         damagedPage("prime0001.klt", "entry 0 is 541, not above the entry before it")},
        // Without the file of the page before, the page's own first entry is found again.
        {"CompositeFirstEntryWithoutThePageBefore",
         without(with(store(2, 61), "prime0002.klt", pageWith(2, 100, 61, 0, 1227)), "prime0001.klt"), {"G"},
         damagedPage("prime0002.klt", "entry 0 is 1227, not the prime 1229")},
        // Numbers beyond the signed 32-bit range are damage, never the nearest bound: the last
        // entry of the whole range, 2147483647, written 2147483649 or 99999999999, would read
        // as the prime it should be.
        {"EntryJustBeyondTheRange", expected::wholeRangeWith(wholeRangePage(), "2147483647", "2147483649"), {"G"},
         damagedPage(wholeRangePage(), "entry 64 lies outside the 32-bit range")},
        {"EntryFarBeyondTheRange", expected::wholeRangeWith(wholeRangePage(), "2147483647", "99999999999"), {"G"},
         damagedPage(wholeRangePage(), "entry 64 lies outside the 32-bit range")},
        {"StartIndexBeyondTheRange", expected::wholeRangeWith(wholeRangePage(), "startindex 105097500", "startindex 4400064796"),
         {"G"}, damagedPage(wholeRangePage(), "its start index lies outside the 32-bit range")},
        {"CountBelowTheRange", with(store(1, 61), "prime0001.klt",
                                    expected::replacedLast(primePage(1, 100, 61), "size 61", "size -4294967235")),
         {"G"}, damagedPage("prime0001.klt", "its count lies outside the 32-bit range")},
        {"MaxprimiBeyondTheRange", expected::wholeRangeWith("prime.ctl", "2147483647", "2147483649"), {"G"},
         damagedControl("its maxprimi lies outside the 32-bit range")},
        {"LastSizeBeyondTheRange", expected::wholeRangeWith("prime.ctl", "lastSize: 65", "lastSize: 4294967361"), {"G"},
         damagedControl("its lastSize lies outside the 32-bit range")},
    };
}

class BadEntry : public ::testing::TestWithParam<BadEntryCase> {};

TEST_P(BadEntry, IsADamagedPageFileAndNothingIsWritten)
{
    const BadEntryCase &c = GetParam();
    TempDir dir;
    dir.put(c.files);
    // With pages of 10 no page fill reaches the quota: a composite let through would make
    // that run go on page after page.
    const Result result = harness::run(dir.path(), c.words, [] { ::alarm(10); });
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, kDefaults + c.message);
    EXPECT_EQ(dir.files(), c.files);
}

INSTANTIATE_TEST_SUITE_P(PageFiles, BadEntry, ::testing::ValuesIn(badEntryCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A store whose entries are right resumes as before, the page before the partly filled one
// missing too: the primes found again are the ones copied.
TEST(PartlyFilledPage, RightEntriesResumeAsBefore)
{
    TempDir dir;
    dir.put(without(store(2, 61), "prime0001.klt"));
    const Result result = harness::run(dir.path(), {"G", "-d", "0"}, [] { ::alarm(10); });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kDefaults + trace("-d", 2) + crlf("time out:60 (page:3, num prime:361)\r\n"));
    Files after = without(store(3, 61), "prime0001.klt");
    EXPECT_EQ(dir.files(), after);
}

// ---------------------------------------------------------------------------------------------
// Names that are no regular files, or files that cannot be read: refused at once.

// A UNIX socket bound at path, which stays after the socket is closed.
void bindSocket(const std::string &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(NotARegularFile, RefusedWithinASecondAndNothingIsWritten)
{
    struct Row {
        const char *name;
        std::string target; // the name that is no regular file
        std::function<void(const std::string &)> make;
        std::string out;
    };
    const auto fifo = [](const std::string &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); };
    const auto device = [](const std::string &path) { ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0); };
    const auto directory = [](const std::string &path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); };
    // A regular file whose first read fails with EIO, whoever reads it, root included.
    const auto unreadable = [](const std::string &path) { ASSERT_EQ(::symlink("/proc/self/mem", path.c_str()), 0); };
    const std::string run = kDefaults + crlf("Using default config (config.klt) \r\n");
    const Row rows[] = {
        // The settings file is read first of all, before the echo.
        {"FIFO settings file", "config.klt", fifo, notRegular("config.klt")},
        {"FIFO control file", "prime.ctl", fifo, run + notRegular("prime.ctl")},
        {"FIFO partly filled page", "prime0001.klt", fifo, run + notRegular("prime0001.klt")},
        {"FIFO page 0", "prime0000.klt", fifo, run + notRegular("prime0000.klt")},
        {"socket control file", "prime.ctl", bindSocket, run + notRegular("prime.ctl")},
        {"device page file", "prime0001.klt", device, run + notRegular("prime0001.klt")},
        {"directory settings file", "config.klt", directory, notRegular("config.klt")},
        // A settings file that is there but cannot be read is no missing one: the defaults
        // would work on another store. Nothing is echoed, nothing written.
        {"unreadable settings file", "config.klt", unreadable,
         crlf("ERROR: cannot read \"config.klt\": Input/output error\r\n")},
        {"unreadable control file", "prime.ctl", unreadable,
         run + crlf("ERROR: cannot read \"prime.ctl\": Input/output error\r\n")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const Files files = store(1, 61); // page 1 partly filled
        dir.put(without(files, row.target));
        row.make(dir.file(row.target));
        const Files before = dir.files();
        // Blocked in an open or a read, the run would be ended by the alarm.
        const Result result = harness::run(dir.path(), {}, [] { ::alarm(1); });
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(dir.files(), before);
        ::rmdir(dir.file(row.target).c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// Page buffers that cost what they hold.

// Pages of 2147483647 primes: the first run stores 61 and the second 61 more, each within an
// address space of 1 GiB, where buffers of the whole page would take 16 GiB.
TEST(PageBuffers, LargestPageSizeStoresItsPrimesWithinOneGiB)
{
#ifdef KALTRO_TEST_ASAN
    GTEST_SKIP() << "the address limit does not hold under AddressSanitizer";
#endif
    const auto limit = [] {
        ::alarm(60);
        const rlimit space{1u << 30, 1u << 30};
        ::setrlimit(RLIMIT_AS, &space);
    };
    const std::vector<std::string> words = {"G", "-m", "2147483647", "-d", "0"};
    const std::string options = trace("-m", 2) + crlf("set pageSize to 2147483647\n\r") + trace("-d", 4);
    TempDir dir;
    Result result = harness::run(dir.path(), words, limit);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kDefaults + options + crlf("time out:60 (page:0, num prime:61)\r\n"));
    EXPECT_EQ(dir.files(), (Files{{"prime0000.klt", primePage(0, 2147483647, 61)},
                                  {"prime.ctl", controlFile(283, 0, 2147483647, 61)}}));

    result = harness::run(dir.path(), words, limit);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kDefaults + options + crlf("time out:60 (page:0, num prime:122)\r\n"));
    EXPECT_EQ(dir.files(), (Files{{"prime0000.klt", primePage(0, 2147483647, 122)},
                                  {"prime.ctl", controlFile(prime(121), 0, 2147483647, 122)}}));
}

} // namespace

// Files that would lead kaltro astray: damaged control files and page files, among them page
// files holding a number that is not the next prime, where a divisor or the partly filled
// page would carry it forward; names that are no regular files, which must never hold a run
// up; and a page size of 2147483647, whose buffers must cost only what they hold.
#include "console.h"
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
#include <stdexcept>
#include <utility>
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
using expected::primeWords;
using expected::typedControl;
using expected::typedPage;
using console::damagedControl;

using console::damagedPage;
using console::kDefaults;
using console::trace;

std::string notRegular(const std::string &name)
{
    return console::cannotRead(name, "not a regular file");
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
    if (count == static_cast<size_t>(pageSize))
        return expected::stores::complete(last, pageSize);
    return expected::stores::partial(last, static_cast<int32_t>(count), pageSize);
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
// Damaged stores: a control file or a page file that contradicts itself, the run or the
// primes, refused with its message and status 1, nothing written.

struct DamagedStoreCase {
    const char *name;
    Files files;
    std::vector<std::string> words;
    std::string message;         // after the settings echo and the option lines
    std::string echo = kDefaults; // no settings file: the defaults
};

void PrintTo(const DamagedStoreCase &c, std::ostream *os) { *os << c.name; }

// A number that is not the next prime, where a divisor or the partly filled page would carry
// it forward.
std::vector<DamagedStoreCase> badEntryCases()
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

// A damaged file of a store after one run with the defaults, read by a run without a command
// word under a settings file of debug 0.
struct DamagedFileRow {
    const char *name;
    std::string control;
    std::string page0;
    std::string message;
    std::string page1 = ""; // prime0001.klt, when the row needs it
};

// text with each of the changes made at its first place; each keeps the length.
std::string changed(std::string text, const std::vector<std::pair<std::string, std::string>> &changes)
{
    for (const auto &change : changes) {
        const size_t at = text.find(change.first);
        if (at == std::string::npos)
            throw std::logic_error("no " + change.first);
        text.replace(at, change.first.size(), change.second);
    }
    return text;
}

// A page text of page 0 followed by blanks up to the length of a page of count primes as
// kaltro writes it: the text's own count is what its reader finds.
std::string paddedTo(const std::string &text, size_t count)
{
    const size_t length = primePage(0, 100, count).size();
    return text + std::string(length > text.size() ? length - text.size() : 0, ' ');
}

std::vector<DamagedFileRow> damagedFileRows()
{
    // After a first run with the defaults: page 0 holds 61 primes, 2 to 283.
    const std::string control61 = typedControl("283", "0", "100", "61");
    const std::string page61 = primePage(0, 100, 61);
    return {
        // Control files. pageSize is read in every row, so the page-size check passes first.
        {"ControlLastSizeNotANumber", typedControl("283", "0", "100", "many"), page61,
         damagedControl("its four values cannot all be read as numbers")},
        {"ControlCutAfterThePageSize",
         "kaltro v0.16.07082002\n\nmaxprimi: 283\nlastpage: 0\npageSize: 100\n", page61,
         damagedControl("its four values cannot all be read as numbers")},
        {"ControlLastSizeAbovePageSize", typedControl("283", "0", "100", "101"), page61,
         damagedControl("lastSize 101 is outside 0 to 100")},
        {"ControlLastSizeNegative", typedControl("283", "0", "100", "-1"), page61,
         damagedControl("lastSize -1 is outside 0 to 100")},
        {"ControlMaxprimiBelowOne", typedControl("0", "0", "100", "0"), page61,
         damagedControl("maxprimi 0 is below 1")},
        {"ControlLastpageNegative", typedControl("283", "-1", "100", "61"), page61,
         damagedControl("lastpage -1 is below 0")},
        {"ControlFreshWithPrimesRecorded", typedControl("1", "0", "100", "5"), page61,
         damagedControl("maxprimi 1 with lastSize 5")},
        // Page 30000000 of 100 would start at index 3000000000: no index may overflow.
        {"ControlLastpageBeyondTheIndexRange", typedControl("283", "30000000", "100", "50"), page61,
         damagedControl("lastpage 30000000 with page size 100 lies beyond the 32-bit range of indexes")},
        {"ControlLastSizeAboveThePartialPage", typedControl("283", "0", "100", "62"), paddedTo(page61, 62),
         damagedControl("page file \"prime0000.klt\" does not hold 62 primes ending with 283")},
        {"ControlMaxprimiNotThePartialPagesLast", typedControl("281", "0", "100", "61"), page61,
         damagedControl("page file \"prime0000.klt\" does not hold 61 primes ending with 281")},
        // Page files, read to resume page 0; each of the length that its recorded entries give,
        // so that the reader of its text, not the check of its length, finds what is wrong.
        {"PageStartIndexNotANumber", control61, changed(page61, {{"startindex 0 ", "startindex x "}}),
         damagedPage("prime0000.klt", "its start index cannot be read")},
        {"PageCountNotANumber", control61, changed(page61, {{"size 61 ", "size xx "}}),
         damagedPage("prime0000.klt", "its count cannot be read")},
        {"PageCountNegative", control61, changed(page61, {{"size 61 ", "size -1 "}}),
         damagedPage("prime0000.klt", "count -1 is outside 0 to 100")},
        {"PageCountAbovePageSize", control61, changed(page61, {{"size 61 ", "size 101"}}),
         damagedPage("prime0000.klt", "count 101 is outside 0 to 100")},
        {"PageStartIndexNotPageTimesPageSize", control61,
         changed(page61, {{"startindex 0 ", "startindex 100"}, {"size 61 ", "size 61"}}),
         damagedPage("prime0000.klt", "start index 100 is not 0")},
        {"PageFewerNumbersThanItsCount", control61, changed(page61, {{"       283 ", "           "}}),
         damagedPage("prime0000.klt", "it holds fewer numbers than its count 61")},
        {"PageNumberNotANumber", control61, changed(page61, {{"         7 ", "         x "}}),
         damagedPage("prime0000.klt", "entry 3 is not a number")},
        {"PageNumberBelowTwo", control61, changed(page61, {{"         2 ", "         1 "}}),
         damagedPage("prime0000.klt", "entry 0 is 1, below 2")},
        {"PageNumberNotAboveTheOneBefore", control61, changed(page61, {{"         5 ", "         3 "}}),
         damagedPage("prime0000.klt", "entry 2 is 3, not above the entry before it")},
        // Page 1 is complete, so the next fill tries 1224 and needs the divisors 2 to 31,
        // indexes 0 to 10; a page 0 of ten primes lacks index 10 and must not serve a stale slot.
        {"PageLacksADivisor", typedControl("1223", "1", "100", "0"),
         paddedTo(primePage(0, 100, 10), 100),
         damagedPage("prime0000.klt", "it holds 10 primes, the prime of index 10 is not among them"),
         primePage(1, 100, 100)},
        // A completed page must end with maxprimi: a record of page 0 complete over a page of
        // 61 primes would skip 39 primes, and a smaller maxprimi would store primes again.
        {"ControlCompleteOverAPartialPage", typedControl("283", "0", "100", "0"), paddedTo(page61, 100),
         damagedControl("page file \"prime0000.klt\" does not hold 100 primes ending with 283")},
        {"ControlCompleteMaxprimiNotThePagesLast", typedControl("100", "0", "100", "0"),
         primePage(0, 100, 100),
         damagedControl("page file \"prime0000.klt\" does not hold 100 primes ending with 100")},
        // Page 21474835 complete: it ends at index 2147483599, but the page after it, which the
        // next fill would fill, reaches past 2147483647.
        {"ControlNextPageBeyondTheIndexRange", typedControl("541", "21474835", "100", "0"), page61,
         damagedControl("lastpage 21474835 with page size 100 lies beyond the 32-bit range of indexes")},
    };
}

// Every case: the bad entries, then the damaged files.
std::vector<DamagedStoreCase> damagedStoreCases()
{
    std::vector<DamagedStoreCase> cases = badEntryCases();
    for (const DamagedFileRow &row : damagedFileRows()) {
        Files files{{"config.klt", console::quietSettings(100, 60)}, {"prime.ctl", row.control},
                    {"prime0000.klt", row.page0}};
        if (!row.page1.empty())
            files["prime0001.klt"] = row.page1;
        cases.push_back({row.name, files, {}, row.message, console::quietEcho(100, 60) + console::kDefaultConfig});
    }
    return cases;
}

class DamagedStore : public ::testing::TestWithParam<DamagedStoreCase> {};

TEST_P(DamagedStore, EndsWithItsMessageAndChangesNoFile)
{
    const DamagedStoreCase &c = GetParam();
    TempDir dir;
    dir.put(c.files);
    // With pages of 10 no page fill reaches the quota: a composite let through would make
    // that run go on page after page.
    const Result result = harness::run(dir.path(), c.words, [] { ::alarm(10); });
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.echo + c.message);
    EXPECT_EQ(dir.files(), c.files);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedStore, ::testing::ValuesIn(damagedStoreCases()),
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
// Every recorded page file that is there is checked by its length at the start of the run.

// The reason for a complete page of 100 of the wrong length, and for the partly filled page
// number of recorded entries.
std::string lengthWrong(int64_t bytes, int32_t number)
{
    return "its length " + std::to_string(bytes) + " is not the " +
           std::to_string(primePage(number, 100, 100).size()) + " bytes of its 100 entries as kaltro writes them";
}

std::string partialLengthWrong(int64_t bytes, int32_t number, size_t recorded)
{
    return "its length " + std::to_string(bytes) + " is outside the " +
           std::to_string(primePage(number, 100, recorded).size()) + " to " +
           std::to_string(primePage(number, 100, 100).size()) + " bytes of its " + std::to_string(recorded) +
           " recorded entries up to a whole page as kaltro writes them";
}

// A recorded page file empty, short, long, typed by hand or no regular file, as a power
// failure, a full disk or a bad file system leaves it, anywhere in the store: the run ends
// with one line naming it and status 1 before anything is written, whether the page fill
// would ever have read it or not. A recorded page that is not there is met where the page
// fill needs it, as it always was: nowhere for page 3, with the old line for the partly
// filled page.
TEST(RecordedPages, OfTheWrongLengthEndTheRunBeforeAnythingIsWritten)
{
    const Files whole = store(5, 61); // pages 0 to 4 complete, page 5 holds 61 primes
    const std::string page3 = whole.at("prime0003.klt"), page5 = whole.at("prime0005.klt");
    std::string typed = "startindex 300\nsize 100\n"; // LF alone, one blank between the numbers
    for (int32_t p : primesFrom(300, 100))
        typed += std::to_string(p) + " ";
    struct Row {
        const char *name;
        Files files;
        std::string message; // after the echo; "" when the run resumes
        int status;
    };
    const std::string run = kDefaults + trace("-d", 2);
    const Row rows[] = {
        {"empty complete page", with(whole, "prime0003.klt", ""), damagedPage("prime0003.klt", lengthWrong(0, 3)), 1},
        {"short complete page", with(whole, "prime0003.klt", page3.substr(0, 700)),
         damagedPage("prime0003.klt", lengthWrong(700, 3)), 1},
        {"long complete page", with(whole, "prime0003.klt", page3 + "7 "),
         damagedPage("prime0003.klt", lengthWrong(static_cast<int64_t>(page3.size()) + 2, 3)), 1},
        {"page typed by hand", with(whole, "prime0003.klt", typed),
         damagedPage("prime0003.klt", lengthWrong(static_cast<int64_t>(typed.size()), 3)), 1},
        {"empty partly filled page", with(whole, "prime0005.klt", ""),
         damagedPage("prime0005.klt", partialLengthWrong(0, 5, 61)), 1},
        {"torn partly filled page", with(whole, "prime0005.klt", page5.substr(0, 500)),
         damagedPage("prime0005.klt", partialLengthWrong(500, 5, 61)), 1},
        {"partly filled page longer than a page", with(whole, "prime0005.klt", primePage(5, 100, 100) + "\r\r\n"),
         damagedPage("prime0005.klt",
                     partialLengthWrong(static_cast<int64_t>(primePage(5, 100, 100).size()) + 3, 5, 61)),
         1},
        {"missing complete page", without(whole, "prime0003.klt"), "", 0},
        {"missing partly filled page", without(whole, "prime0005.klt"), "ERROR: page \"prime0005.klt\" do not exist",
         0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        dir.put(row.files);
        const Files before = dir.files();
        const Result result = harness::run(dir.path(), {"G", "-d", "0"}, [] { ::alarm(10); });
        EXPECT_EQ(result.status, row.status);
        if (!row.message.empty() || row.status != 0) {
            EXPECT_EQ(result.out, run + row.message);
            EXPECT_EQ(dir.files(), before);
        } else {
            EXPECT_EQ(result.out, run + crlf("time out:60 (page:6, num prime:661)\r\n"));
            EXPECT_EQ(dir.files(), without(store(6, 61), "prime0003.klt"));
        }
    }
    // A directory in place of a recorded page that the page fill never reads.
    TempDir dir;
    dir.put(without(whole, "prime0003.klt"));
    ASSERT_EQ(::mkdir(dir.file("prime0003.klt").c_str(), 0755), 0);
    const Files before = dir.files();
    const Result result = harness::run(dir.path(), {"G", "-d", "0"}, [] { ::alarm(10); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, run + notRegular("prime0003.klt"));
    EXPECT_EQ(dir.files(), before);
    ::rmdir(dir.file("prime0003.klt").c_str());
}

// ---------------------------------------------------------------------------------------------
// Names and words with control characters: shown as \xHH, as kaltro-query shows them, so that
// a prefix planted in a settings file or given on the command line never reaches the terminal
// as an escape sequence; the files keep the names as they are.

TEST(ControlCharacters, InNamesAndWordsAreShownAsHexEscapes)
{
    const std::string prefix = "pr\x1b[2Jime", shown = "pr\\x1b[2Jime";
    struct Row {
        const char *name;
        Files files;
        std::vector<std::string> words;
        std::string out;
        int status;
        Files after; // besides the files before
    };
    const Files settings{{"config.klt", console::quietSettings(100, 60, prefix)}};
    Files damaged = settings;
    damaged[prefix + ".ctl"] = controlFile(541, 0, 100, 0);
    damaged[prefix + "0000.klt"] = "";
    const std::string quiet = console::quietEcho(100, 60, shown);
    const Row rows[] = {
        {"prefix of the settings file, in the echo", settings, {}, quiet + console::kDefaultConfig +
         crlf("time out:60 (page:0, num prime:61)\r\n"), 0,
         {{prefix + ".ctl", controlFile(283, 0, 100, 61)}, {prefix + "0000.klt", primePage(0, 100, 61)}}},
        {"the name of a damaged page", damaged, {}, quiet + console::kDefaultConfig +
         damagedPage(shown + "0000.klt", "its length 0 is not the " + std::to_string(primePage(0, 100, 100).size()) +
                                              " bytes of its 100 entries as kaltro writes them"), 1, {}},
        {"a command word", {}, {"X\a"}, kDefaults + crlf("ERROR: Bad command \"X\\x07\", for help kaltro --help\n\r"),
         0, {}},
        {"the prefix of -p, echoed", {}, {"G", "-p", "a\x1b" "b", "-c", "u\tv"},
         kDefaults + trace("-p", 2) + crlf("set prefix a\\x1bb\n\r") + trace("-c", 4) +
             crlf("create unique name u\\x09v\n\r") + "create uniquefile u\\x09v, [NOT IMPLEMENTED]",
         0, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        dir.put(row.files);
        const Result result = harness::run(dir.path(), row.words, [] { ::alarm(10); });
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.out, row.out);
        Files after = row.files;
        for (const auto &file : row.after)
            after[file.first] = file.second;
        EXPECT_EQ(dir.files(), after);
    }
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

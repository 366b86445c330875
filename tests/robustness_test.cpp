// Robustness of kaltro: saves that survive SIGKILL at any instant, write failures, damaged
// control and page files, refused prefixes, an allocation failure, page numbers from 10000 on
// and the end of the signed 32-bit range. Expected files are built from the page-file and
// control-file layouts with primes from a sieve, never copied from the program's output.
#include "console.h"
#include "expected.h"
#include "harness.h"
#include "libprime/libprime.h"
#include "platform_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using harness::crlf;
using harness::Files;
using harness::Result;
using harness::TempDir;

// ---------------------------------------------------------------------------------------------
// Known answers: the primes, and the files and lines the program must write for them.

using expected::controlFile;
using expected::firstPrimes;
using expected::pageFile;
using expected::pageFileName;
using expected::primePage;
using expected::primeWords;
using expected::typedControl;

// 2147483647 is the 105097565th prime, so its global index is 105097564.
constexpr int64_t kIndexOfLastPrime = 105097564;

// Settings file entries; debug 0, so no line with a time follows a save.
struct Settings {
    int32_t pageSize = 100;
    std::string prefix = "prime";
    int32_t freqout = 5;
    int32_t timeout = 60;
};

std::string configFile(const Settings &s)
{
    return console::quietSettings(s.pageSize, s.timeout, s.prefix, s.freqout);
}

// The settings echo of configFile(s).
std::string echo(const Settings &s)
{
    return console::quietEcho(s.pageSize, s.timeout, s.prefix, s.freqout);
}

// The echo, then the line of a run without a command word.
std::string echoAndDefault(const Settings &s)
{
    return echo(s) + console::kDefaultConfig;
}

using console::cannotWrite;
using console::damagedControl;
using console::damagedPage;
using console::kRangeEndLine;
using console::timeOutLine;

// ---------------------------------------------------------------------------------------------
// Running the program.

// Every run ends within this many seconds: a run that never stops fails instead of hanging.
constexpr unsigned kWatchdogSeconds = 120;

Result runKaltro(const TempDir &dir, const std::vector<std::string> &words,
                 const std::function<void()> &inChild = nullptr, long killAfterMicros = 0)
{
    return harness::run(
        dir.path(), words,
        [&inChild] {
            ::alarm(kWatchdogSeconds); // survives exec
            if (inChild)
                inChild();
        },
        killAfterMicros);
}

// Compares two directories by name and bytes and names the first difference, instead of
// printing thousands of files.
::testing::AssertionResult sameFiles(const Files &actual, const Files &expected)
{
    for (const auto &entry : expected) {
        auto found = actual.find(entry.first);
        if (found == actual.end())
            return ::testing::AssertionFailure() << entry.first << " is missing";
        if (found->second != entry.second)
            return ::testing::AssertionFailure()
                   << entry.first << " differs:\n--- expected\n" << entry.second.substr(0, 400)
                   << "\n--- actual\n" << found->second.substr(0, 400);
    }
    for (const auto &entry : actual)
        if (!expected.count(entry.first))
            return ::testing::AssertionFailure() << entry.first << " should not be there";
    return ::testing::AssertionSuccess();
}

// A directory in the place of a file name: saving that name fails, so a generation that never
// ends by itself stops right after the page before it.
class Fence {
public:
    explicit Fence(std::string path) : path_(std::move(path))
    {
        if (::mkdir(path_.c_str(), 0700) != 0)
            throw std::runtime_error("mkdir " + path_);
    }
    ~Fence() { remove(); }
    void remove()
    {
        if (!path_.empty())
            ::rmdir(path_.c_str());
        path_.clear();
    }
    Fence(const Fence &) = delete;
    Fence &operator=(const Fence &) = delete;

private:
    std::string path_;
};

// The inode of every file: a save renames a new file over its name, so an unchanged inode
// shows that the file was not written again, not even with the same bytes.
std::map<std::string, ino_t> inodes(const TempDir &dir)
{
    std::map<std::string, ino_t> all;
    for (const auto &entry : dir.files()) {
        struct stat st {};
        if (::stat(dir.file(entry.first).c_str(), &st) == 0)
            all[entry.first] = st.st_ino;
    }
    return all;
}

::testing::AssertionResult notWrittenAgain(const std::map<std::string, ino_t> &now,
                                           const std::map<std::string, ino_t> &before)
{
    for (const auto &entry : now) {
        auto was = before.find(entry.first);
        if (was == before.end() || was->second != entry.second)
            return ::testing::AssertionFailure() << entry.first << " was written";
    }
    return ::testing::AssertionSuccess();
}

bool endsWith(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// ---------------------------------------------------------------------------------------------
// Saves that survive a crash.

constexpr int32_t kCrashPages = 1000;
constexpr int32_t kCrashPageSize = 100;

// The state a killed run may leave: every page file and the control file either absent or
// complete as generated, the control file never ahead of the page files, and the page files
// at most one group of saves (1024 pages) ahead of it, since the control saves of a group
// wait until its page files are synced. Temporary files of a killed save may lie beside them.
constexpr int32_t kPagesAhead = 1024;

::testing::AssertionResult consistentAfterKill(const Files &files, const Files &expected,
                                               int32_t &lastPage)
{
    const auto &primes = firstPrimes(static_cast<size_t>(kCrashPages) * kCrashPageSize);
    lastPage = -1; // fresh, or no control file yet
    int32_t highestPage = -1;
    for (const auto &entry : files) {
        const std::string &name = entry.first;
        if (endsWith(name, ".tmp") || name == "prime.ctl" || name == pageFileName(kCrashPages))
            continue; // the fence is a directory
        auto want = expected.find(name);
        if (want == expected.end() || want->second != entry.second)
            return ::testing::AssertionFailure() << name << " is not a complete page file:\n"
                                                 << entry.second.substr(0, 300);
        if (name != "config.klt")
            highestPage = std::max(highestPage, std::stoi(name.substr(5, name.size() - 9)));
    }
    auto control = files.find("prime.ctl");
    if (control == files.end()) {
        if (highestPage >= 0)
            return ::testing::AssertionFailure() << "a page file without a control file";
        return ::testing::AssertionSuccess();
    }
    const std::string &ctl = control->second;
    if (ctl != controlFile(1, 0, kCrashPageSize, 0)) {
        const size_t at = ctl.find("lastpage:");
        lastPage = at == std::string::npos ? -2 : std::atoi(ctl.c_str() + at + 9);
        if (lastPage < 0 || lastPage >= kCrashPages ||
            ctl != controlFile(primes[static_cast<size_t>(lastPage + 1) * kCrashPageSize - 1],
                               lastPage, kCrashPageSize, 0))
            return ::testing::AssertionFailure() << "prime.ctl is not a complete control file:\n"
                                                 << ctl;
    }
    for (int32_t page = 0; page <= lastPage; ++page)
        if (!files.count(pageFileName(page)))
            return ::testing::AssertionFailure()
                   << "prime.ctl records page " << lastPage << " but " << pageFileName(page)
                   << " is missing";
    if (highestPage > lastPage + kPagesAhead)
        return ::testing::AssertionFailure()
               << "page " << highestPage << " on disk while prime.ctl records page " << lastPage;
    return ::testing::AssertionSuccess();
}

TEST(CrashSafety, KilledAtRandomInstantsAndResumedEndsWithTheFilesOfARunNeverKilled)
{
    // A quota above the page size: a run goes page after page and never stops by itself, so
    // a directory named like page 1000 ends both generations right after page 999.
    Settings settings;
    settings.timeout = 1000;
    const auto &primes = firstPrimes(static_cast<size_t>(kCrashPages) * kCrashPageSize);
    Files expected{{"config.klt", configFile(settings)}};
    for (int32_t page = 0; page < kCrashPages; ++page)
        expected[pageFileName(page)] = primePage(page, kCrashPageSize, kCrashPageSize);
    expected["prime.ctl"] = controlFile(primes[kCrashPages * kCrashPageSize - 1], kCrashPages - 1,
                                        kCrashPageSize, 0);
    ASSERT_EQ(primes[kCrashPages * kCrashPageSize - 1], 1299709); // the 100000th prime
    const std::string endOfBoth = echoAndDefault(settings) +
                                  cannotWrite(pageFileName(kCrashPages), "Is a directory");

    // The run that is never killed.
    TempDir reference;
    reference.put("config.klt", configFile(settings));
    Fence referenceFence(reference.file(pageFileName(kCrashPages)));
    const auto began = std::chrono::steady_clock::now();
    const Result whole = runKaltro(reference, {});
    const long referenceMicros = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                       std::chrono::steady_clock::now() - began)
                                                       .count());
    ASSERT_EQ(whole.signal, 0);
    EXPECT_EQ(whole.status, 1);
    EXPECT_EQ(whole.out, endOfBoth);
    referenceFence.remove();
    const Files referenceFiles = reference.files();
    ASSERT_TRUE(sameFiles(referenceFiles, expected));

    // The same generation killed again and again, each time at a random instant of a run
    // that resumes from what the last one left. The kills together take about half of the
    // time of the whole generation, so the last resume still has pages to fill; should a
    // slow reference make the kills overtake it, the attempt is repeated with shorter ones.
    std::mt19937 random(20020708u);
    long longestDelay = std::max(referenceMicros / 25, 200L);
    for (int attempt = 0; attempt < 4; ++attempt, longestDelay /= 2) {
        TempDir crashed;
        crashed.put("config.klt", configFile(settings));
        Fence fence(crashed.file(pageFileName(kCrashPages)));
        std::uniform_int_distribution<long> delay(1, longestDelay);
        int kills = 0;
        bool endedByItself = false;
        int32_t lastPage = -1;
        while (kills < 30) {
            const Result killed = runKaltro(crashed, {}, nullptr, delay(random));
            if (killed.signal != SIGKILL) {
                ASSERT_EQ(killed.status, 1) << killed.out;
                endedByItself = true;
                break;
            }
            ++kills;
            ASSERT_TRUE(consistentAfterKill(crashed.files(), expected, lastPage))
                << "after kill " << kills;
        }
        // The last resume must still have pages to save, or nothing replaces the planted
        // temporary files below.
        if (endedByItself)
            continue;

        // Temporary files of a save are never read as data; the next save replaces them.
        crashed.put("prime.ctl.tmp", controlFile(7, 3, kCrashPageSize, 0));
        crashed.put(pageFileName(lastPage + 1) + ".tmp", pageFile(lastPage + 1, 100, {4, 6, 8}));

        const Result last = runKaltro(crashed, {});
        ASSERT_EQ(last.signal, 0);
        EXPECT_EQ(last.status, 1);
        EXPECT_EQ(last.out, endOfBoth);
        fence.remove();
        EXPECT_TRUE(sameFiles(crashed.files(), referenceFiles))
            << kills << " kills, the last one at page " << lastPage;
        return;
    }
    FAIL() << "every attempt reached page " << kCrashPages << " before its 20th kill";
}

// A link left at a temporary name is removed, never followed: the file it points to, outside
// the directory, stays as it was.
TEST(CrashSafety, LinkAtATemporaryNameIsNeverWrittenThrough)
{
    TempDir outside;
    outside.put("victim.txt", "precious data\n");
    Settings settings;
    TempDir dir;
    dir.put("config.klt", configFile(settings));
    for (const char *temp : {"prime.ctl.tmp", "prime0000.klt.tmp"})
        ASSERT_EQ(::symlink(outside.file("victim.txt").c_str(), dir.file(temp).c_str()), 0);
    const Result result = runKaltro(dir, {});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(outside.get("victim.txt"), "precious data\n");
    EXPECT_EQ(dir.files(), (Files{{"config.klt", configFile(settings)},
                                  {"prime0000.klt", primePage(0, 100, 61)},
                                  {"prime.ctl", controlFile(283, 0, 100, 61)}}));
}

// ---------------------------------------------------------------------------------------------
// Saves that fail: the message, status 1 and every file as it was.

struct WriteFailureCase {
    const char *name;
    Settings settings;
    Files state;             // besides config.klt
    rlim_t fileSizeLimit;    // RLIM_INFINITY: none
    bool readOnlyDirectory;
    std::string expectedOut; // after the settings echo and the default-config line
};

void PrintTo(const WriteFailureCase &c, std::ostream *os) { *os << c.name; }

std::vector<WriteFailureCase> writeFailureCases()
{
    const Files afterFirstRun{{"prime0000.klt", primePage(0, 100, 61)},
                              {"prime.ctl", controlFile(283, 0, 100, 61)}};
    Settings twoPerPage;
    twoPerPage.pageSize = 2;
    twoPerPage.freqout = 1;
    // A save fails at its temporary file, and the message names that file.
    return {
        // The completed page 0 (1190 bytes) is the first save and passes the limit.
        {"PageFileOfACompletedPage", Settings(), afterFirstRun, 200, false,
         cannotWrite("prime0000.klt.tmp", "File too large")},
        // The partial page 1 of the quota stop, after its time-out line.
        {"PageFileOfAQuotaStop", Settings(),
         {{"prime0000.klt", primePage(0, 100, 100)}, {"prime.ctl", controlFile(541, 0, 100, 0)}},
         200, false, timeOutLine(60, 1, 161) + cannotWrite("prime0001.klt.tmp", "File too large")},
        // Page 0 of two primes (51 bytes) is rewritten as it was; the control file (89 bytes)
        // that would record it complete is the save that fails.
        {"ControlFileAfterAPageSave", twoPerPage,
         {{"prime0000.klt", pageFile(0, 2, {2, 3})}, {"prime.ctl", controlFile(3, 0, 2, 2)}}, 64,
         false, cannotWrite("prime.ctl.tmp", "File too large")},
        // The fresh control file (91 bytes) of a fresh start.
        {"FreshControlFile", Settings(), {}, 64, false, cannotWrite("prime.ctl.tmp", "File too large")},
        {"ReadOnlyDirectory", Settings(), afterFirstRun, RLIM_INFINITY, true,
         cannotWrite("prime0000.klt.tmp", "Permission denied")},
    };
}

class WriteFailure : public ::testing::TestWithParam<WriteFailureCase> {};

TEST_P(WriteFailure, ReportsTheFileAndLeavesEveryFileAsItWas)
{
    const WriteFailureCase &c = GetParam();
    if (c.readOnlyDirectory && ::geteuid() == 0)
        GTEST_SKIP() << "permission checks do not apply to root";
    TempDir dir;
    dir.put("config.klt", configFile(c.settings));
    dir.put(c.state);
    const Files before = dir.files();
    if (c.readOnlyDirectory)
        ::chmod(dir.path().c_str(), 0555);
    const rlim_t limit = c.fileSizeLimit;
    const Result result = runKaltro(dir, {}, [limit] {
        if (limit != RLIM_INFINITY) {
            const rlimit small{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &small);
            ::signal(SIGXFSZ, SIG_IGN); // the write fails with EFBIG instead
        }
    });
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, echoAndDefault(c.settings) + c.expectedOut);
    EXPECT_EQ(dir.files(), before);
}

INSTANTIATE_TEST_SUITE_P(Saves, WriteFailure, ::testing::ValuesIn(writeFailureCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Damaged control files (the table of damaged files is in hostile_files_test.cpp).

// A page size of 0 or below in the control file passes the page-size check when the settings
// ask for the same size; a page fill with buffers of no entries must never start.
TEST(DamagedControl, PageSizeBelowOneEndsTheRunBeforeAnyPageFill)
{
    for (const int32_t recorded : {0, -5}) {
        SCOPED_TRACE(recorded);
        Settings settings;
        settings.pageSize = recorded;
        settings.freqout = -1; // a negative frequency out passes its two checks
        TempDir dir;
        dir.put("config.klt", configFile(settings));
        dir.put("prime.ctl", typedControl("1", "0", std::to_string(recorded), "0"));
        const Files before = dir.files();
        const Result result = runKaltro(dir, {});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, echoAndDefault(settings) +
                                  damagedControl("pageSize " + std::to_string(recorded) + " is below 1"));
        EXPECT_EQ(dir.files(), before);
    }
}

// A file that is there but cannot be opened is no missing file: a control file taken for
// absent would restart from nothing over the progress it records. A link to itself fails to
// open for every user, root included.
TEST(UnreadableFile, ControlOrPageThatCannotBeOpenedEndsTheRunAndChangesNoFile)
{
    const struct {
        const char *link;
        const char *message;
    } rows[] = {
        {"prime.ctl", "ERROR: cannot read \"prime.ctl\": Too many levels of symbolic links\r\n"},
        {"prime0000.klt", "ERROR: cannot read \"prime0000.klt\": Too many levels of symbolic links\r\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.link);
        TempDir dir;
        dir.put("config.klt", configFile(Settings()));
        dir.put("prime.ctl", typedControl("283", "0", "100", "61"));
        dir.put("prime0000.klt", primePage(0, 100, 61));
        ::unlink(dir.file(row.link).c_str());
        ASSERT_EQ(::symlink(row.link, dir.file(row.link).c_str()), 0);
        const Files before = dir.files();
        const Result result = runKaltro(dir, {});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, echoAndDefault(Settings()) + crlf(row.message));
        EXPECT_EQ(dir.files(), before);
    }
}

// The variants of the control file that the reader has always taken still resume as the files
// the program writes: other labels, LF alone; and a partly filled page holding one number more
// than its count, blanks where kaltro writes its last entry. A page file must have the length
// of a page as kaltro writes it, so the layouts of a page typed by hand, LF alone or all
// numbers on one line, are no longer taken: the start of the run refuses them.
TEST(AcceptedFile, OtherLabelsAndLayoutsStillResume)
{
    TempDir dir;
    dir.put("config.klt", configFile(Settings()));
    dir.put("prime.ctl", "kaltro v0.16.07082002\n\nlargest: 283\npage: 0\nper_page: 100\nfilled: 61\n");
    std::string page = "first 0 \r\r\nhow_many 61 \r\r\n";
    for (const std::string &n : primeWords(62)) // one number more than the count
        page += n + ' ';
    const std::string laidOut = primePage(0, 100, 62);
    ASSERT_LE(page.size(), laidOut.size());
    dir.put("prime0000.klt", page + std::string(laidOut.size() - page.size(), ' '));
    const Result result = runKaltro(dir, {});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, echoAndDefault(Settings()) + timeOutLine(60, 1, 161));
    const Files expected{{"config.klt", configFile(Settings())},
                         {"prime0000.klt", primePage(0, 100, 100)},
                         {"prime0001.klt", primePage(1, 100, 61)},
                         {"prime.ctl", controlFile(947, 1, 100, 61)}};
    EXPECT_EQ(dir.files(), expected);
}

// ---------------------------------------------------------------------------------------------
// Refused before any file is read or written.

// A directory inside a test directory, removed with what it holds.
class SubDirectory {
public:
    explicit SubDirectory(std::string path) : path_(std::move(path))
    {
        if (::mkdir(path_.c_str(), 0700) != 0)
            throw std::runtime_error("mkdir " + path_);
    }
    ~SubDirectory()
    {
        for (const std::string &name : names())
            ::unlink((path_ + "/" + name).c_str());
        ::rmdir(path_.c_str());
    }
    SubDirectory(const SubDirectory &) = delete;
    SubDirectory &operator=(const SubDirectory &) = delete;
    std::vector<std::string> names() const
    {
        std::vector<std::string> all;
        if (DIR *dir = ::opendir(path_.c_str())) {
            while (dirent *entry = ::readdir(dir))
                if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                    all.push_back(entry->d_name);
            ::closedir(dir);
        }
        std::sort(all.begin(), all.end());
        return all;
    }

private:
    std::string path_;
};

std::string refusedPrefix(const std::string &prefix)
{
    return crlf("ERROR: prefix \"" + prefix + "\" must not contain '/' or '\\'\r\n");
}

// The create flag ends the run before any file is looked at, as it always has; only a run
// that goes on to its files refuses the prefix.
TEST(Prefix, CreateFlagStillEndsTheRunFirst)
{
    Settings settings;
    TempDir dir;
    dir.put("config.klt", configFile(settings));
    const Files before = dir.files();
    const Result result = runKaltro(dir, {"G", "-p", "sub/p", "-c", "u"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, echo(settings) + crlf("DEBUG: go -p:2\n\rDEBUG: go -c:4\n\r") +
                              "create uniquefile u, [NOT IMPLEMENTED]");
    EXPECT_EQ(dir.files(), before);
}

// A name the file system refuses is a write failure, for the control file as for a page;
// the first name it refuses is the temporary one.
TEST(Prefix, TooLongForTheFileSystemIsAWriteFailure)
{
    Settings settings;
    settings.prefix = std::string(300, 'a');
    TempDir dir;
    dir.put("config.klt", configFile(settings));
    const Files before = dir.files();
    const Result result = runKaltro(dir, {});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, echoAndDefault(settings) +
                              cannotWrite(settings.prefix + ".ctl.tmp", "File name too long"));
    EXPECT_EQ(dir.files(), before);
}

TEST(Prefix, WithAPathSeparatorRefusedBeforeAnyFileIsReadOrWritten)
{
    struct Row {
        const char *name;
        std::string configPrefix;
        std::vector<std::string> words;
        std::string afterEcho;
    };
    Settings slashed;
    slashed.prefix = "sub/p";
    const Row rows[] = {
        {"from the settings file", "sub/p", {}, crlf("Using default config (config.klt) \r\n") +
                                                    refusedPrefix("sub/p")},
        {"from -p", "prime", {"G", "-p", "sub/p"}, crlf("DEBUG: go -p:2\n\r") + refusedPrefix("sub/p")},
        {"with a backslash", "prime", {"G", "-p", "sub\\p"},
         crlf("DEBUG: go -p:2\n\r") + refusedPrefix("sub\\p")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Settings settings;
        settings.prefix = row.configPrefix;
        TempDir dir;
        dir.put("config.klt", configFile(settings));
        // Empty control files: read, either would end the run with the page-size message.
        dir.put("prime.ctl", "");
        SubDirectory sub(dir.file("sub"));
        dir.put("sub/p.ctl", "");
        const Files before = dir.files();
        const Result result = runKaltro(dir, row.words);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, echo(settings) + row.afterEcho);
        EXPECT_EQ(dir.files(), before);
        EXPECT_EQ(sub.names(), std::vector<std::string>{"p.ctl"});
        EXPECT_EQ(dir.get("sub/p.ctl"), "");
    }
}

// ---------------------------------------------------------------------------------------------
// Page buffers that cannot grow.

// The buffers take memory only for the primes they hold, so a page size of 2147483647 runs
// until the page being filled outgrows the memory: with a quota no fill reaches, a few
// hundred thousand primes into page 0 under a limit of 16 MiB.
TEST(PageBuffers, AllocationFailureEndsWithItsMessage)
{
#ifdef KALTRO_TEST_ASAN
    GTEST_SKIP() << "the address limit does not hold under AddressSanitizer";
#endif
    struct Row {
        const char *name;
        const char *threads;
        Settings settings;
        Files state;
        std::vector<std::string> words;
        std::string afterEcho;
        Files written;
    };
    Settings huge;
    huge.pageSize = 2147483647;
    huge.timeout = 2147483647;
    const std::string noMemory =
        crlf("ERROR: not enough memory for two pages of 2147483647 primes\r\n");
    const std::string freshOptions = crlf("DEBUG: go -m:2\n\r") + crlf("DEBUG: go -t:4\n\r");
    const Files freshControl{{"prime.ctl", controlFile(1, 0, 2147483647, 0)}};
    const Row rows[] = {
        {"resuming", "1", huge, freshControl, {}, crlf("Using default config (config.klt) \r\n") + noMemory, {}},
        // The fresh control file comes before the buffers, as on every fresh start.
        {"fresh start", "1", Settings(), {}, {"G", "-m", "2147483647", "-t", "35791394"}, freshOptions + noMemory,
         freshControl},
        // With workers, the answer of a block may be what no longer fits: the run ends as a
        // file too large does, never by an abort.
        {"fresh start, four threads", "4", Settings(), {}, {"G", "-m", "2147483647", "-t", "35791394"},
         freshOptions, freshControl},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        dir.put("config.klt", configFile(row.settings));
        dir.put(row.state);
        Files after = dir.files();
        for (const auto &entry : row.written)
            after[entry.first] = entry.second;
        const Result result = runKaltro(dir, row.words, [&row] {
            ::setenv("KALTRO_THREADS", row.threads, 1);
            const rlimit space{16u << 20, 16u << 20};
            ::setrlimit(RLIMIT_AS, &space);
        });
        EXPECT_EQ(result.status, 1);
        const std::string before = echo(row.settings) + row.afterEcho;
        if (row.threads == std::string("1"))
            EXPECT_EQ(result.out, before);
        else
            EXPECT_TRUE(result.out == before + noMemory || result.out == before + crlf("ERROR: not enough memory\r\n"))
                << result.out;
        EXPECT_EQ(dir.files(), after);
    }
}

// A page file far longer than a page can be is damage, refused at once and in bounded memory,
// however long: never read, never an abort. The page file is sparse, 2 GiB made by truncate,
// so it takes no room on the disk.
TEST(Memory, FileTooLargeToReadEndsWithItsMessage)
{
#ifdef KALTRO_TEST_ASAN
    GTEST_SKIP() << "the address limit does not hold under AddressSanitizer";
#endif
    TempDir dir;
    dir.put("config.klt", configFile(Settings()));
    const std::string control = typedControl("283", "0", "100", "61");
    dir.put("prime.ctl", control);
    const int fd = ::open(dir.file("prime0000.klt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
    ::close(fd);
    const Result result = runKaltro(dir, {}, [] {
        const rlimit space{256u << 20, 256u << 20};
        ::setrlimit(RLIMIT_AS, &space);
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              echoAndDefault(Settings()) +
                  crlf("ERROR: damaged page file \"prime0000.klt\": its length 2147483648 is outside the 737 to 1188 "
                       "bytes of its 61 recorded entries up to a whole page as kaltro writes them\r\n"));
    EXPECT_EQ(dir.get("prime.ctl"), control);
    EXPECT_FALSE(dir.has("prime0000.klt.tmp"));
    ::unlink(dir.file("prime0000.klt").c_str()); // before the directory reads its files back
}

// ---------------------------------------------------------------------------------------------
// The control file between two page fills of one run, driven in this process.

// Runs part of a run with standard output captured; gives the status it ended with (-1
// when it returned).
int captured(const std::function<void()> &part, std::string &out)
{
    flushConsole();
    ::testing::internal::CaptureStdout();
    int status = -1;
    try {
        part();
    } catch (const ProgramEnd &end) {
        status = end.status;
    }
    out = ::testing::internal::GetCapturedStdout();
    return status;
}

TEST(ControlFileBetweenFills, ChangedOrRemovedEndsTheRunWithoutStaleProgress)
{
    struct Row {
        const char *name;
        std::function<void(const TempDir &)> change;
        std::string message;
    };
    const Row rows[] = {
        // Going on from memory would fill page 0 again from 542 on and store it as page 1.
        {"removed", [](const TempDir &dir) { ::unlink(dir.file("prime.ctl").c_str()); },
         crlf("ERROR: cannot read \"prime.ctl\": No such file or directory\r\n")},
        {"page size changed",
         [](const TempDir &dir) { dir.put("prime.ctl", controlFile(541, 0, 50, 0)); },
         damagedControl("page size 50 differs from the page size 100 of this run")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        expected::InDirectory inside(dir.path());
        resetStore();
        readConfig(console::quietSettings(100, 1000)); // no quota stop: the fill completes its page and returns
        useControlFile("prime.ctl");
        std::string out;
        ASSERT_EQ(captured([] { startFresh(100); allocatePages(); doPage(); }, out), -1) << out;
        EXPECT_EQ(out, "");
        ASSERT_EQ(dir.files(), (Files{{"prime.ctl", controlFile(541, 0, 100, 0)},
                                      {"prime0000.klt", primePage(0, 100, 100)}}));

        row.change(dir);
        const Files before = dir.files();
        EXPECT_EQ(captured([] { doPage(); }, out), 1);
        EXPECT_EQ(out, row.message);
        EXPECT_EQ(dir.files(), before);
        resetStore();
    }
}

// Page 0, which every page fill reads again, changed between two fills once the fills have
// found it unchanged: changed in place to the same length, or replaced by another file at its
// name, it is read again and its damage ends the run, however long either version had stayed.
TEST(PageZeroBetweenFills, ChangedInPlaceOrReplacedIsReadAgain)
{
    const auto damage = [](std::string text) {
        const std::string seven = "         7 ", four = "         4 ";
        text.replace(text.find(seven), seven.size(), four);
        return text;
    };
    struct Row {
        const char *name;
        std::function<void(const TempDir &, const std::string &)> change;
    };
    const Row rows[] = {
        {"in place",
         [](const TempDir &dir, const std::string &text) {
             const int fd = ::open(dir.file("prime0000.klt").c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
             ::close(fd);
         }},
        {"replaced",
         [](const TempDir &dir, const std::string &text) {
             dir.put("other.klt", text);
             ASSERT_EQ(::rename(dir.file("other.klt").c_str(), dir.file("prime0000.klt").c_str()), 0);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        expected::InDirectory inside(dir.path());
        resetStore();
        readConfig(console::quietSettings(100, 1000)); // no quota stop: each fill completes its page
        useControlFile("prime.ctl");
        std::string out;
        ASSERT_EQ(captured([] { startFresh(100); allocatePages(); doPage(); }, out), -1) << out;
        // Page 0 as the next fills find it, older than the clock's tick.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(captured([] { doPage(); doPage(); }, out), -1) << out;
        EXPECT_EQ(out, "");
        ASSERT_EQ(dir.files(), (Files{{"prime.ctl", controlFile(expected::prime(299), 2, 100, 0)},
                                      {"prime0000.klt", primePage(0, 100, 100)},
                                      {"prime0001.klt", primePage(1, 100, 100)},
                                      {"prime0002.klt", primePage(2, 100, 100)}}));

        row.change(dir, damage(primePage(0, 100, 100)));
        // The change, too, older than the tick: only the stamp tells it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const Files before = dir.files();
        EXPECT_EQ(captured([] { doPage(); }, out), 1);
        EXPECT_EQ(out, damagedPage("prime0000.klt", "entry 3 is 4, not above the entry before it"));
        EXPECT_EQ(dir.files(), before);
        resetStore();
    }
}

// Page files of 256 KiB and more, which a run of several threads leaves to the thread of the
// saves: a run with one thread and one with four leave the same files and print the same
// lines, when a directory at the name of page 5 makes its save fail there, and when the next
// run, the directory gone, resumes and stops at the quota in the last slot of page 5.
TEST(PagesInBackground, TheSameFilesAndLinesAsOnOneThread)
{
    struct Runs {
        Result failed, resumed;
        Files afterFailed, afterResumed;
    };
    const auto runs = [](const char *threads) {
        TempDir dir;
        dir.put("config.klt", console::quietSettings(30000, 1000000));
        ::mkdir(dir.file("prime0005.klt").c_str(), 0700);
        const auto withThreads = [threads] { ::setenv("KALTRO_THREADS", threads, 1); };
        Runs r;
        r.failed = runKaltro(dir, {}, withThreads);
        ::rmdir(dir.file("prime0005.klt").c_str());
        r.afterFailed = dir.files();
        dir.put("config.klt", console::quietSettings(30000, 29999));
        r.resumed = runKaltro(dir, {}, withThreads);
        r.afterResumed = dir.files();
        return r;
    };
    const Runs one = runs("1"), four = runs("4");
    EXPECT_EQ(one.failed.status, 1);
    EXPECT_NE(one.failed.out.find("ERROR: cannot write \"prime0005.klt\""), std::string::npos) << one.failed.out;
    EXPECT_EQ(one.afterFailed.size(), 7u) << "pages 0 to 4, the control file and the settings";
    EXPECT_EQ(four.failed.status, one.failed.status);
    EXPECT_EQ(four.failed.out, one.failed.out);
    EXPECT_TRUE(sameFiles(four.afterFailed, one.afterFailed));
    EXPECT_EQ(one.resumed.status, 0);
    EXPECT_EQ(four.resumed.status, one.resumed.status);
    EXPECT_EQ(four.resumed.out, one.resumed.out);
    EXPECT_TRUE(sameFiles(four.afterResumed, one.afterResumed));
    EXPECT_EQ(one.afterResumed.at("prime.ctl"), controlFile(expected::prime(179999), 5, 30000, 30000));
}

// ---------------------------------------------------------------------------------------------
// The limits of the range.

TEST(RangeLimits, PageTenThousandGetsItsOwnNameAndResumesFromIt)
{
    // Pages 0 to 5 hold the primes up to 4409, past the square root of every candidate here;
    // page 9999 holds 95 of its primes. Only these pages exist.
    const auto &p = firstPrimes(1000161);
    ASSERT_EQ(p[999999], 15485863); // the millionth prime, last of page 9999
    TempDir dir;
    dir.put("config.klt", configFile(Settings()));
    for (int page = 0; page <= 5; ++page)
        dir.put(pageFileName(page), primePage(page, 100, 100));
    dir.put("prime9999.klt", primePage(9999, 100, 95));
    dir.put("prime.ctl", controlFile(p[999994], 9999, 100, 95));
    Files expected = dir.files();

    // Completes page 9999, then stops on page 10000 at the quota.
    Result result = runKaltro(dir, {});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, echoAndDefault(Settings()) + timeOutLine(60, 10000, 1000061));
    expected["prime9999.klt"] = primePage(9999, 100, 100);
    expected["prime10000.klt"] = primePage(10000, 100, 61);
    expected["prime.ctl"] = controlFile(p[1000060], 10000, 100, 61);
    EXPECT_EQ(dir.files(), expected); // prime0000.klt among them, unchanged

    // Reads page 10000 back under its name, completes it and stops on page 10001.
    result = runKaltro(dir, {});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, echoAndDefault(Settings()) + timeOutLine(60, 10001, 1000161));
    expected["prime10000.klt"] = primePage(10000, 100, 100);
    expected["prime10001.klt"] = primePage(10001, 100, 61);
    expected["prime.ctl"] = controlFile(p[1000160], 10001, 100, 61);
    EXPECT_EQ(dir.files(), expected);
}

TEST(RangeLimits, EndOfTheSignedRangeSavesOnceAndThenWritesNothing)
{
    struct Row {
        const char *name;
        int32_t pageSize;
        int32_t filled; // primes of the last page stored before the run
    };
    const Row rows[] = {
        // Page 1050975 starts at index 105097500: 2147483647 is its 65th prime, so the page
        // stays partial.
        {"partial page", 100, 60},
        // Page 21019512 of five starts at index 105097560 and ends with 2147483647: the page
        // is completed, and the next fill finds no candidate left.
        {"page completed by the last prime", 5, 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const int64_t lastPage = kIndexOfLastPrime / row.pageSize;
        const size_t onLastPage = static_cast<size_t>(kIndexOfLastPrime - lastPage * row.pageSize + 1);
        const std::vector<int32_t> last = expected::lastPrimesOfTheRange(onLastPage);
        ASSERT_EQ(last.back(), INT32_MAX);
        Settings settings;
        settings.pageSize = row.pageSize;
        TempDir dir;
        dir.put("config.klt", configFile(settings));
        // The divisors: every prime up to 46349, the first beyond the square root of the range.
        for (int64_t page = 0; page <= 4792 / row.pageSize; ++page)
            dir.put(pageFileName(page), primePage(page, row.pageSize, static_cast<size_t>(row.pageSize)));
        const std::vector<int32_t> before(last.begin(), last.begin() + row.filled);
        dir.put(pageFileName(lastPage), pageFile(lastPage, row.pageSize, before));
        dir.put("prime.ctl", controlFile(before.back(), lastPage, row.pageSize, row.filled));
        Files expected = dir.files();

        Result result = runKaltro(dir, {});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, echoAndDefault(settings) + kRangeEndLine);
        expected[pageFileName(lastPage)] = pageFile(lastPage, row.pageSize, last);
        const bool complete = onLastPage == static_cast<size_t>(row.pageSize);
        expected["prime.ctl"] = controlFile(INT32_MAX, lastPage, row.pageSize,
                                            complete ? 0 : static_cast<int64_t>(onLastPage));
        EXPECT_TRUE(sameFiles(dir.files(), expected));

        const auto written = inodes(dir);
        result = runKaltro(dir, {});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, echoAndDefault(settings) + kRangeEndLine);
        EXPECT_TRUE(sameFiles(dir.files(), expected));
        EXPECT_TRUE(notWrittenAgain(inodes(dir), written));
    }
}

} // namespace

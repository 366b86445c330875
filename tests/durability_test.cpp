// One run at a time, clean interrupts and a failing standard output: the lock of the
// directory against runs started alongside, SIGINT, SIGTERM and SIGHUP at random instants of
// a long run, /dev/full and a closed pipe, a temporary name taken by a directory, and the
// order of the save protocol's system calls. The expected files come from the sieve and the
// file layouts, never from the program's output.
#include "console.h"
#include "expected.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using expected::controlFile;
using expected::pageFileName;
using expected::primePage;
using harness::crlf;
using harness::Files;
using harness::TempDir;
using harness::without;

using console::cannotWrite;
using console::interrupted;
using console::kDefaultConfig;
using console::kLocked;
using console::timeOutLine;

// ---------------------------------------------------------------------------------------------
// Settings, lines and files.

// A settings file with debug 0, so no line with a time follows a save, and its echo.
std::string configText(int32_t pageSize, int32_t freqout, int32_t timeout)
{
    return console::settingsText(pageSize, "prime", freqout, 0, 0, "u", 0, timeout);
}

std::string echo(int32_t pageSize, int32_t freqout, int32_t timeout)
{
    return console::echo(pageSize, "prime", freqout, "NODEBUG", "false", "u", "false", timeout);
}

// The long run of these tests: pages of 100 and a quota that no page fill reaches, so it
// goes page after page until it is stopped.
const std::string kLongConfig = configText(100, 10, 1000);
const std::string kLongEcho = echo(100, 10, 1000);

// Whether files hold a store that pages of pageSize build: the control file records page
// lastpage and lastSize, every page before it is complete, and no other file is there.
// Page files ahead of the control file are allowed up to ahead pages. Gives the primes the
// control file records (0 for a fresh one, -1 for none).
::testing::AssertionResult rightStore(const Files &files, int32_t pageSize, int64_t &recorded,
                                      int32_t ahead = 0)
{
    recorded = -1;
    auto ctl = files.find("prime.ctl");
    if (ctl == files.end())
        return ::testing::AssertionFailure() << "no control file";
    int64_t page = 0, lastSize = 0, maxprimi = 0;
    if (std::sscanf(ctl->second.c_str(), "kaltro v0.16.07082002 \r\r\n\r\r\nmaxprimi: %ld \r\r\nlastpage:  %ld "
                                         "\r\r\npageSize: %*d \r\r\nlastSize: %ld",
                    &maxprimi, &page, &lastSize) != 3)
        return ::testing::AssertionFailure() << "control file unreadable: " << ctl->second;
    recorded = maxprimi == 1 ? 0 : (lastSize == 0 ? page + 1 : page) * pageSize + lastSize;
    const int64_t last = recorded > 0 ? expected::prime(static_cast<size_t>(recorded - 1)) : 1;
    if (ctl->second != controlFile(last, page, pageSize, lastSize))
        return ::testing::AssertionFailure() << "control file wrong: " << ctl->second;
    const int64_t full = recorded / pageSize;
    for (const auto &entry : files) {
        const std::string &name = entry.first;
        if (name == "prime.ctl" || name == "config.klt")
            continue;
        if (name.size() < 9 || name.compare(0, 5, "prime") != 0 || name.compare(name.size() - 4, 4, ".klt") != 0)
            return ::testing::AssertionFailure() << "unexpected file " << name;
        const int64_t n = std::stoll(name.substr(5, name.size() - 9));
        if (n < full) {
            if (entry.second != primePage(n, pageSize, static_cast<size_t>(pageSize)))
                return ::testing::AssertionFailure() << name << " is not complete and right";
        } else if (n == full && recorded % pageSize != 0) {
            if (entry.second != primePage(n, pageSize, static_cast<size_t>(recorded % pageSize)) &&
                entry.second != primePage(n, pageSize, static_cast<size_t>(pageSize)))
                return ::testing::AssertionFailure() << name << " does not hold its recorded primes";
        } else if (n >= full + ahead) {
            return ::testing::AssertionFailure() << name << " lies beyond the control file's record";
        } else if (entry.second != primePage(n, pageSize, static_cast<size_t>(pageSize))) {
            return ::testing::AssertionFailure() << name << " ahead of the control file is not complete";
        }
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------------
// Running kaltro in the background.

using harness::Child;
using harness::finish;
using harness::Output;
using Ended = harness::Result;

// Runs kaltro with words in dir, standard error read too; with a tracer given, kaltro runs
// under it (the tracer's words first, then kaltro's path and its words).
Child start(const TempDir &dir, const std::vector<std::string> &words, Output output = Output::Capture,
            bool ignorePipe = false, const std::vector<std::string> &tracer = {})
{
    harness::Start how;
    how.output = output;
    how.captureErr = true;
    how.under = tracer;
    how.inChild = [ignorePipe, traced = !tracer.empty()] {
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            ::signal(sig, SIG_DFL);
        ::signal(SIGPIPE, ignorePipe ? SIG_IGN : SIG_DFL);
        ::alarm(120); // a run that never stops fails instead of hanging the suite
        if (traced) // the leak check of a sanitizer build cannot run under a tracer
            ::setenv("ASAN_OPTIONS", "allocator_may_return_null=1:detect_leaks=0", 1);
    };
    return harness::start(dir.path(), words, how);
}

Ended runToEnd(const TempDir &dir, const std::vector<std::string> &words, Output output = Output::Capture,
               bool ignorePipe = false)
{
    Child child = start(dir, words, output, ignorePipe);
    return finish(child);
}

ino_t inodeOf(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Waits until the control file is there under another inode than before: the run has saved
// it, so it holds the lock and catches interrupts.
bool waitForSave(const TempDir &dir, ino_t before, pid_t pid)
{
    for (int i = 0; i < 60000; ++i) {
        const ino_t now = inodeOf(dir.file("prime.ctl"));
        if (now != 0 && now != before)
            return true;
        int wstatus = 0;
        if (::waitpid(pid, &wstatus, WNOHANG) == pid)
            return false; // must not be reaped here; the caller's finish would hang
        ::usleep(100);
    }
    return false;
}

// Waits until the control file records page target or a later one.
bool waitForPage(const TempDir &dir, int64_t target, pid_t pid)
{
    for (int i = 0; i < 600000; ++i) {
        const std::string ctl = harness::readFile(dir.file("prime.ctl"));
        const size_t at = ctl.find("lastpage:");
        if (at != std::string::npos && std::atoll(ctl.c_str() + at + 9) >= target)
            return true;
        int wstatus = 0;
        if (::waitpid(pid, &wstatus, WNOHANG) == pid)
            return false;
        ::usleep(100);
    }
    return false;
}

// The lock of a directory, held by this process.
class HeldLock {
public:
    explicit HeldLock(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0)
            throw std::runtime_error("cannot lock " + path);
    }
    ~HeldLock() { ::close(fd_); }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

private:
    int fd_;
};

// ---------------------------------------------------------------------------------------------
// The lock.

// While another process holds the directory's lock, every generating run refuses with one
// line and touches no file; the paths that never touch the store answer as always.
TEST(Lock, HeldLockRefusesGenerationAndNothingElse)
{
    struct Row {
        const char *name;
        std::vector<std::string> words;
        std::string afterEcho;
        int status;
    };
    const Row rows[] = {
        {"generation", {"G"}, kLocked, 1},
        {"no word", {}, kDefaultConfig + kLocked, 1},
        {"after options", {"G", "-t", "1"}, crlf("DEBUG: go -t:2\n\r") + kLocked, 1},
        {"version", {"-ver"}, crlf("   kaltro version v0.16.07082002\n\r"), 0},
        {"help", {"--help"},
         crlf("usage  : kaltro -ver  \r\n") + crlf("         kaltro --help \r\n") +
             crlf("         kaltro G -[c name|d val|f val|i|m val|p name|f val]]* \r\n"),
         0},
        {"bad command", {"x"}, crlf("ERROR: Bad command \"x\", for help kaltro --help\n\r"), 0},
        {"no such option", {"G", "-x"},
         crlf("DEBUG: go -x:2\n\r") + crlf("ERROR: command doesn't exist -x:2\n\r"), 0},
        {"value missing", {"G", "-d"}, crlf("DEBUG: go -d:2\n\r") + crlf("ERROR: -d:2 value missing\n\r"), 1},
        {"create stop", {"G", "-c", "v"}, crlf("DEBUG: go -c:2\n\r") + "create uniquefile v, [NOT IMPLEMENTED]", 0},
    };
    TempDir dir;
    dir.put("config.klt", kLongConfig);
    dir.put(pageFileName(0), primePage(0, 100, 61));
    dir.put("prime.ctl", controlFile(283, 0, 100, 61));
    const Files before = dir.files();
    {
        HeldLock lock(dir.path());
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            const Ended ended = runToEnd(dir, row.words);
            EXPECT_EQ(ended.signal, 0);
            EXPECT_EQ(ended.status, row.status);
            EXPECT_EQ(ended.out, kLongEcho + row.afterEcho);
            EXPECT_EQ(ended.err, "");
            EXPECT_EQ(dir.files(), before);
        }
    }
    // Released, the same directory generates again.
    const Ended ended = runToEnd(dir, {"G", "-t", "0"});
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.out, kLongEcho + crlf("DEBUG: go -t:2\n\r") + timeOutLine(0, 0, 62));
}

// A long run holds the lock while short runs try, one after another: every short run is
// refused, and the long run's store stays whole.
TEST(Lock, ShortRunsBesideALongRunAreRefused)
{
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(trial);
        TempDir dir;
        dir.put("config.klt", kLongConfig);
        Child longRun = start(dir, {});
        ASSERT_TRUE(waitForSave(dir, 0, longRun.pid));
        int refused = 0;
        for (int i = 0; i < 60; ++i) {
            const Ended shortRun = runToEnd(dir, {"G", "-t", "1"});
            EXPECT_EQ(shortRun.status, 1);
            EXPECT_EQ(shortRun.out, kLongEcho + crlf("DEBUG: go -t:2\n\r") + kLocked);
            refused += shortRun.status == 1;
        }
        ::kill(longRun.pid, SIGTERM);
        const Ended ended = finish(longRun);
        EXPECT_EQ(ended.signal, SIGTERM);
        EXPECT_EQ(refused, 60);
        int64_t recorded = 0;
        EXPECT_TRUE(rightStore(dir.files(), 100, recorded));
        EXPECT_EQ(ended.out, kLongEcho + kDefaultConfig + interrupted(recorded / 100, recorded));
    }
}

// Runs started at once, each storing one prime: those that get the lock store exactly one
// prime each, in turn, and the others are refused; the store holds as many primes as runs
// stored.
TEST(Lock, RunsStartedAtOnceStoreOnePrimeEachOrAreRefused)
{
    const std::string config = configText(2, 1, 0);
    TempDir dir;
    dir.put("config.klt", config);
    std::set<int64_t> counts; // the num prime of every run that stored
    int refused = 0;
    for (int round = 0; round < 25; ++round) {
        std::vector<Child> children;
        for (int i = 0; i < 8; ++i)
            children.push_back(start(dir, {}));
        for (Child &child : children) {
            const Ended ended = finish(child);
            ASSERT_EQ(ended.signal, 0);
            if (ended.status == 1) {
                EXPECT_EQ(ended.out, echo(2, 1, 0) + kDefaultConfig + kLocked);
                ++refused;
                continue;
            }
            ASSERT_EQ(ended.status, 0) << ended.out;
            const std::string head = echo(2, 1, 0) + kDefaultConfig + "time out:0 (page:";
            ASSERT_EQ(ended.out.compare(0, head.size(), head), 0) << ended.out;
            const size_t at = ended.out.find("num prime:");
            ASSERT_NE(at, std::string::npos);
            const int64_t n = std::stoll(ended.out.substr(at + 10));
            EXPECT_EQ(ended.out, echo(2, 1, 0) + kDefaultConfig + timeOutLine(0, (n - 1) / 2, n));
            EXPECT_TRUE(counts.insert(n).second) << "two runs stored prime number " << n;
        }
    }
    const int64_t stored = static_cast<int64_t>(counts.size());
    ASSERT_GT(stored, 0);
    EXPECT_EQ(*counts.rbegin(), stored); // 1, 2, ..., stored: none lost, none twice
    EXPECT_GT(refused, 0);
    int64_t recorded = 0;
    EXPECT_TRUE(rightStore(dir.files(), 2, recorded));
    EXPECT_EQ(recorded, stored);
}

// ---------------------------------------------------------------------------------------------
// Interrupts.

constexpr int32_t kFencePage = 400;

// The long run stopped by a directory at the name of page 400: the store of pages 0 to 399.
const Files &reference()
{
    static Files files = [] {
        TempDir dir;
        dir.put("config.klt", kLongConfig);
        ::mkdir(dir.file(pageFileName(kFencePage)).c_str(), 0700);
        const Ended ended = runToEnd(dir, {});
        ::rmdir(dir.file(pageFileName(kFencePage)).c_str());
        EXPECT_EQ(ended.status, 1);
        EXPECT_EQ(ended.out, kLongEcho + kDefaultConfig + cannotWrite(pageFileName(kFencePage), "Is a directory"));
        return dir.files();
    }();
    return files;
}

// Interrupts one run of dir at a random instant once the control file records page target
// (the run then holds the lock and catches interrupts): the line, the signal, a right store
// with nothing ahead of the control file and no temporary file.
void interruptOnce(const TempDir &dir, int sig, std::mt19937 &random, int64_t target, bool second = false)
{
    const ino_t before = inodeOf(dir.file("prime.ctl"));
    Child child = start(dir, {});
    ASSERT_TRUE(waitForSave(dir, before, child.pid));
    ASSERT_TRUE(waitForPage(dir, target, child.pid));
    std::uniform_int_distribution<long> delay(0, 2000); // microseconds: a few page fills
    ::usleep(static_cast<useconds_t>(delay(random)));
    ::kill(child.pid, sig);
    const int other = sig == SIGINT ? SIGTERM : SIGINT;
    if (second)
        ::kill(child.pid, other); // cuts no save short
    const Ended ended = finish(child);
    // Two signals pending at once are taken in the order of their numbers.
    if (!second || ended.signal != other) {
        ASSERT_EQ(ended.signal, sig) << ended.out;
    }
    int64_t recorded = 0;
    ASSERT_TRUE(rightStore(without(dir.files(), pageFileName(kFencePage)), 100, recorded));
    ASSERT_LT(recorded, kFencePage * 100) << "the run ended by itself";
    EXPECT_EQ(ended.out, kLongEcho + kDefaultConfig + interrupted(recorded / 100, recorded));
    EXPECT_EQ(ended.err, "");
}

TEST(Interrupt, AtRandomInstantsStopsBetweenSavesAndResumesAsNeverInterrupted)
{
    const Files &ref = reference();
    std::mt19937 random(20021207u);
    struct Row {
        const char *name;
        int sig;
        bool second; // another signal right after the first
    };
    const Row rows[] = {
        {"SIGINT", SIGINT, false}, {"SIGTERM", SIGTERM, false}, {"SIGHUP", SIGHUP, false},
        {"SIGTERM, then SIGINT", SIGTERM, true},
    };
    for (const Row &row : rows) {
        for (int trial = 0; trial < 3; ++trial) {
            SCOPED_TRACE(std::string(row.name) + " trial " + std::to_string(trial));
            TempDir dir;
            dir.put("config.klt", kLongConfig);
            ::mkdir(dir.file(pageFileName(kFencePage)).c_str(), 0700);
            // Twice, in the first half of the generation, so pages are left to the resume.
            std::uniform_int_distribution<int64_t> page(0, kFencePage / 4);
            const int64_t first = page(random);
            interruptOnce(dir, row.sig, random, first, row.second);
            interruptOnce(dir, row.sig, random, first + page(random), row.second);
            const Ended last = runToEnd(dir, {});
            ::rmdir(dir.file(pageFileName(kFencePage)).c_str());
            EXPECT_EQ(last.status, 1);
            EXPECT_EQ(dir.files(), ref);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Standard output.

TEST(StandardOutput, FailedWriteEndsTheRunWithOneLineOnStandardError)
{
    struct Row {
        const char *name;
        Output output;
        std::string err; // empty: no failure
    };
    const Row rows[] = {
        {"/dev/full", Output::DevFull, "kaltro: cannot write to standard output: No space left on device\n"},
        {"closed pipe", Output::ClosedPipe, "kaltro: cannot write to standard output: Broken pipe\n"},
        {"/dev/null", Output::DevNull, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The first run of a directory: the output fails when it is flushed at the end.
        TempDir dir;
        Ended ended = runToEnd(dir, {"G"}, row.output, true);
        EXPECT_EQ(ended.signal, 0);
        EXPECT_EQ(ended.status, row.err.empty() ? 0 : 1);
        EXPECT_EQ(ended.err, row.err);
        EXPECT_EQ(dir.files(), (Files{{pageFileName(0), primePage(0, 100, 61)},
                                      {"prime.ctl", controlFile(283, 0, 100, 61)}}));

        // A run that never ends by itself, with a line after every save: it stops at the
        // first point between two saves after the output failed, its store whole.
        if (row.err.empty())
            continue;
        TempDir endless;
        endless.put("config.klt", "page_size 100 prefix prime frequency_out 10 debug_state 1 interact_state 0 "
                                  "unique_name u create_flag 0 time_out_sec 1000");
        ended = runToEnd(endless, {}, row.output, true);
        EXPECT_EQ(ended.signal, 0);
        EXPECT_EQ(ended.status, 1);
        EXPECT_EQ(ended.err, row.err);
        int64_t recorded = 0;
        EXPECT_TRUE(rightStore(endless.files(), 100, recorded));
        EXPECT_GT(recorded, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// A save that fails at its temporary file names that file.

TEST(TemporaryFile, DirectoryAtATemporaryNameIsNamedInTheMessage)
{
    struct Row {
        const char *name;
        Files before;
        std::string temp;
        std::string afterEcho;
    };
    const Row rows[] = {
        // The fresh control file of a fresh start.
        {"control file", {}, "prime.ctl.tmp", kDefaultConfig + cannotWrite("prime.ctl.tmp", "Is a directory")},
        // The page completed by the second run.
        {"page file",
         {{pageFileName(0), primePage(0, 100, 61)}, {"prime.ctl", controlFile(283, 0, 100, 61)}},
         "prime0000.klt.tmp", kDefaultConfig + cannotWrite("prime0000.klt.tmp", "Is a directory")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        dir.put("config.klt", kLongConfig);
        dir.put(row.before);
        ASSERT_EQ(::mkdir(dir.file(row.temp).c_str(), 0700), 0);
        const Files before = dir.files();
        const Ended ended = runToEnd(dir, {});
        struct stat st {};
        EXPECT_TRUE(::stat(dir.file(row.temp).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        ::rmdir(dir.file(row.temp).c_str());
        EXPECT_EQ(ended.status, 1);
        EXPECT_EQ(ended.out, kLongEcho + row.afterEcho);
        EXPECT_EQ(without(dir.files(), row.temp), without(before, row.temp));
    }
}

// A limit on the size of the files a process may write makes the write fail that would pass it:
// the run ends with the line of the file it could not write, and no temporary file is left.
TEST(TemporaryFile, FileSizeLimitIsAWriteFailureAndLeavesNoTemporaryFile)
{
    struct Row {
        const char *name;
        rlim_t limit;
        std::string afterEcho;
        Files after; // besides the settings file
    };
    const Row rows[] = {
        // The fresh control file takes 91 bytes, page 0 of 100 primes more than 1000.
        {"page file", 500, kDefaultConfig + cannotWrite("prime0000.klt.tmp", "File too large"),
         {{"prime.ctl", controlFile(1, 0, 100, 0)}}},
        {"control file", 50, kDefaultConfig + cannotWrite("prime.ctl.tmp", "File too large"), {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        dir.put("config.klt", kLongConfig);
        const rlim_t limit = row.limit;
        const harness::Result result = harness::run(dir.path(), {}, [limit] {
            const rlimit size{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &size);
            ::alarm(60);
        });
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, kLongEcho + row.afterEcho);
        EXPECT_EQ(dir.files(), harness::with(row.after, "config.klt", kLongConfig));
    }
}

// Allocation failure during a page save, in the manner of the fault table below: the address
// space of a run that saves a page of 200000 primes, partly filled, limited from 8 MiB to
// 40 MiB in steps of 256 KiB, so that some limit lets the run create the page's temporary file
// and then refuses the memory of its text. Every run ends as a run without the limit or with
// one line that memory is short and status 1, its files as they were: no temporary file left.
TEST(FaultInjection, AddressSpaceLimitsAcrossAPageSaveLeaveNoTemporaryFile)
{
#ifdef KALTRO_TEST_ASAN
    GTEST_SKIP() << "the address limit does not hold under the sanitizers";
#else
    TempDir first;
    first.put("config.klt", configText(200000, 10, 150000));
    ASSERT_EQ(runToEnd(first, {}).status, 0);
    first.put("config.klt", configText(200000, 10, 60));
    const Files before = first.files();
    const Ended reference = runToEnd(first, {});
    ASSERT_EQ(reference.status, 0);
    const Files after = first.files();
    int shortOfMemory = 0;
    for (rlim_t limit = rlim_t(8) << 20; limit <= rlim_t(40) << 20; limit += rlim_t(256) << 10) {
        SCOPED_TRACE(limit);
        TempDir dir;
        dir.put(before);
        const harness::Result result = harness::run(dir.path(), {}, [limit] {
            ::setenv("KALTRO_THREADS", "1", 1); // no thread stacks: the same limits fail each time
            const rlimit space{limit, limit};
            ::setrlimit(RLIMIT_AS, &space);
            ::alarm(60);
        });
        EXPECT_EQ(result.signal, 0);
        if (result.status == 0) {
            EXPECT_EQ(result.out, reference.out);
            EXPECT_EQ(dir.files(), after);
            continue;
        }
        ++shortOfMemory;
        EXPECT_EQ(result.status, 1);
        const std::string line = "ERROR: not enough memory";
        EXPECT_NE(result.out.find(line), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("ERROR:"), result.out.rfind("ERROR:")) << result.out;
        EXPECT_EQ(dir.files(), before);
    }
    EXPECT_GT(shortOfMemory, 0);
#endif
}

// ---------------------------------------------------------------------------------------------
// The order of the save protocol, as the system calls of a real run show it.

#ifdef KALTRO_STRACE
// A call of a trace by strace -f -y that succeeded: its name, and the last name of the path
// of the file it acts on (for a rename, of its target).
struct TracedCall {
    std::string call, name;
};

std::vector<TracedCall> successfulCalls(const std::string &trace)
{
    std::vector<TracedCall> calls;
    std::istringstream lines(trace);
    // A call that another thread's call interrupted in the trace comes in two lines, joined
    // here: "PID call(args <unfinished ...>" and "PID <... call resumed>rest".
    const std::string unfinished = " <unfinished ...>", resumed = " resumed>";
    std::map<std::string, std::string> begun; // by process id
    for (std::string line; std::getline(lines, line);) {
        const std::string pid = line.substr(0, line.find(' '));
        if (line.size() > unfinished.size() &&
            line.compare(line.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
            begun[pid] = line.substr(0, line.size() - unfinished.size());
            continue;
        }
        const size_t rest = line.find(resumed);
        if (line.find("<... ") != std::string::npos && rest != std::string::npos) {
            line = begun[pid] + line.substr(rest + resumed.size());
            begun.erase(pid);
        }
        const size_t open = line.find('(');
        if (open == std::string::npos || line.find(" = 0") == std::string::npos)
            continue; // failed or unfinished calls change nothing
        const size_t space = line.rfind(' ', open);
        const std::string call = line.substr(space + 1, open - space - 1);
        std::string path;
        if (call.compare(0, 6, "rename") == 0) {
            const size_t end = line.rfind('"'), begin = line.rfind('"', end - 1);
            path = line.substr(begin + 1, end - begin - 1);
        } else {
            const size_t lt = line.find('<', open), gt = line.find('>', lt);
            path = lt == std::string::npos ? "" : line.substr(lt + 1, gt - lt - 1);
        }
        calls.push_back(TracedCall{call, path.substr(path.rfind('/') + 1)});
    }
    return calls;
}

// What the calls of one traced run break of the protocol: a control file renamed into place
// while a page file renamed before it, or the name of one in the directory, may not be on
// the disk yet; a fresh control file renamed before its data is synced; the page file that
// the control file records as partly filled (partial, if any) replaced before the data of the
// new one is synced; a run that ends after saving without syncing the last control file and
// the directory. Empty when none. Without syncfsHolds a syncfs is no barrier, as on a FUSE
// mount, where it reaches no file's data.
std::string protocolFaults(const std::string &trace, bool controlBefore, const std::string &partial,
                           bool endsSynced, bool syncfsHolds = true)
{
    std::set<std::string> syncedTemps; // temporary page files synced since their creation
    std::set<std::string> unsyncedPages; // renamed into place since their last sync
    bool namesUnsynced = false;          // page renames since the last sync of the directory
    bool controlThere = controlBefore, controlTempSynced = false, controlUnsynced = false;
    bool directoryUnsynced = false;
    int controlRenames = 0;
    std::string faults;
    for (const TracedCall &c : successfulCalls(trace)) {
        const std::string &call = c.call;
        if (call == "rename") {
            const std::string &target = c.name;
            directoryUnsynced = true;
            if (target == "prime.ctl") {
                ++controlRenames;
                for (const std::string &page : unsyncedPages)
                    faults += "prime.ctl renamed while " + page + " is not synced\n";
                if (namesUnsynced)
                    faults += "prime.ctl renamed while a page rename is not synced\n";
                if (!controlThere && !controlTempSynced)
                    faults += "the fresh prime.ctl renamed before its data is synced\n";
                controlThere = true;
                controlUnsynced = !controlTempSynced; // its data, synced before or after
                controlTempSynced = false;
            } else {
                if (target == partial && !syncedTemps.count(target + ".tmp"))
                    faults += partial + " replaced before the data of the new one is synced\n";
                syncedTemps.erase(target + ".tmp");
                unsyncedPages.insert(target);
                namesUnsynced = true;
            }
        } else if (call == "fsync" || call == "fdatasync") {
            const std::string &name = c.name;
            if (name == "prime.ctl.tmp") {
                controlTempSynced = true;
            } else if (name == "prime.ctl") {
                controlUnsynced = false;
            } else if (name.size() > 8 && name.compare(name.size() - 8, 8, ".klt.tmp") == 0) {
                syncedTemps.insert(name);
            } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".klt") == 0) {
                unsyncedPages.erase(name);
            } else if (name.find('.') == std::string::npos || name.compare(0, 5, "prime") != 0) {
                namesUnsynced = false; // the directory itself
                directoryUnsynced = false;
            }
        } else if (call == "syncfs" && syncfsHolds) {
            unsyncedPages.clear();
            namesUnsynced = controlUnsynced = directoryUnsynced = false;
        }
    }
    if (controlRenames == 0)
        faults += "no control file was saved\n";
    if (endsSynced && (controlUnsynced || directoryUnsynced || !unsyncedPages.empty()))
        faults += "the run ended without syncing what it saved\n";
    return faults;
}

// A store of pages of 100 just before the end of the signed range: the divisor pages 0 to
// 47 (every prime up to 46349) and page 1050975 holding its first 60 primes, of the 65 it
// gets; 2147483647 is the prime of index 105097564.
Files nearTheEndOfTheRange()
{
    const std::vector<int32_t> last = expected::lastPrimesOfTheRange(65); // 2147483647 last
    Files files{{"config.klt", configText(100, 5, 60)}};
    for (int32_t page = 0; page <= 47; ++page)
        files[pageFileName(page)] = primePage(page, 100, 100);
    const std::vector<int32_t> before(last.begin(), last.begin() + 60);
    files[pageFileName(1050975)] = expected::pageFile(1050975, 100, before);
    files["prime.ctl"] = controlFile(before.back(), 1050975, 100, 60);
    return files;
}

// The child of the tracer that runs kaltro (the tracer may start helpers of its own first).
pid_t kaltroUnder(pid_t tracer)
{
    for (int i = 0; i < 100000; ++i) {
        const std::string self = std::to_string(tracer);
        std::istringstream children(harness::readFile("/proc/" + self + "/task/" + self + "/children"));
        for (long child = 0; children >> child;) {
            std::string exe(4096, '\0');
            const ssize_t n = ::readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), &exe[0], exe.size());
            char real[PATH_MAX];
            if (n > 0 && ::realpath(KALTRO_BIN, real) && exe.compare(0, static_cast<size_t>(n), real) == 0 &&
                std::strlen(real) == static_cast<size_t>(n))
                return static_cast<pid_t>(child);
        }
        ::usleep(100);
    }
    return -1;
}
#endif

TEST(SaveProtocol, EveryPageIsSyncedBeforeTheControlFileThatRecordsIt)
{
#ifndef KALTRO_STRACE
    GTEST_SKIP() << "strace was not found when the tests were configured";
#else
    const std::string sevens = configText(7, 5, 1000);
    struct Row {
        const char *name;
        Files before;
        bool prepare;        // one untraced run first
        const char *interrupt; // SIGTERM once this file is there; nullptr: the run ends by itself
        const char *fence;   // a directory at this page's name ends the run
        const char *partial; // the page file that the control file records as partly filled
        bool endsSynced;
    };
    const Row rows[] = {
        // A fresh directory: the fresh control file, page 0 and the quota stop.
        {"first run", {}, false, nullptr, nullptr, "", true},
        // The partly filled page resumed and completed, page 1 and the quota stop.
        {"second run", {}, true, nullptr, nullptr, "prime0000.klt", true},
        // Pages of 7 go by in groups, synced together, until the interrupt.
        {"interrupted", {{"config.klt", sevens}}, false, "prime0300.klt", nullptr, "", true},
        // A save that fails ends the run: the saves before it are done in order first.
        {"failed save", {{"config.klt", sevens}}, false, nullptr, "prime0050.klt", "", false},
        // The last page of the range, saved with the line that every prime is stored.
        {"end of the range", nearTheEndOfTheRange(), false, nullptr, nullptr, "prime1050975.klt", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        dir.put(row.before);
        if (row.prepare) {
            ASSERT_EQ(runToEnd(dir, {"G"}).status, 0);
        }
        if (row.fence)
            ::mkdir(dir.file(row.fence).c_str(), 0700);
        const bool controlBefore = dir.has("prime.ctl");
        TempDir traceDir;
        const std::string traceFile = traceDir.file("trace.txt");
        Child traced = start(dir, {"G"}, Output::Capture, false,
                             {KALTRO_STRACE, "-f", "-y", "-o", traceFile, "-e",
                              "trace=rename,renameat,renameat2,fsync,fdatasync,syncfs"});
        if (row.interrupt) {
            const pid_t kaltro = kaltroUnder(traced.pid);
            ASSERT_GT(kaltro, 0);
            for (int i = 0; i < 200000 && !dir.has(row.interrupt); ++i)
                ::usleep(100);
            ::kill(kaltro, SIGTERM);
        }
        const Ended ended = finish(traced);
        if (row.fence)
            ::rmdir(dir.file(row.fence).c_str());
        // strace ends as its tracee did, by the same signal.
        EXPECT_EQ(ended.status, row.fence ? 1 : row.interrupt ? -1 : 0) << ended.out;
        EXPECT_EQ(ended.signal, row.interrupt ? SIGTERM : 0);
        const std::string trace = harness::readFile(traceFile);
        ASSERT_NE(trace.find("rename("), std::string::npos) << trace.substr(0, 2000);
        EXPECT_EQ(protocolFaults(trace, controlBefore, row.partial, row.endsSynced), "");
    }
#endif
}

// A FUSE mount by bindfs of a scratch directory, for the life of the object; where FUSE or
// bindfs is missing, or the mount fails, mounted() is false and why() says so.
class FuseMount {
public:
    FuseMount()
    {
#if !defined(KALTRO_BINDFS) || !defined(KALTRO_FUSERMOUNT)
        why_ = "bindfs or fusermount was not found when the tests were configured (Debian: bindfs, fuse3)";
#else
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "no FUSE here: /dev/fuse cannot be opened";
            return;
        }
        if (runQuietly({KALTRO_BINDFS, backing_.path(), point_.path()}) != 0) {
            why_ = "bindfs could not mount a scratch directory";
            return;
        }
        mounted_ = true;
        struct statfs fs {};
        if (::statfs(point_.path().c_str(), &fs) != 0 || static_cast<unsigned long>(fs.f_type) != FUSE_SUPER_MAGIC)
            why_ = "the mount of bindfs is no FUSE file system";
#endif
    }
    ~FuseMount()
    {
#ifdef KALTRO_FUSERMOUNT
        if (mounted_)
            runQuietly({KALTRO_FUSERMOUNT, "-u", point_.path()});
#endif
    }
    FuseMount(const FuseMount &) = delete;
    FuseMount &operator=(const FuseMount &) = delete;

    bool mounted() const { return mounted_ && why_.empty(); }
    const std::string &why() const { return why_; }
    // The directory as the mount shows it.
    const TempDir &dir() const { return point_; }

private:
    // Runs a program to its end, its output discarded: its exit status, or -1.
    static int runQuietly(const std::vector<std::string> &words)
    {
        harness::Start how;
        how.output = harness::Output::DevNull;
        how.program = words[0];
        how.inChild = [] {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            if (null > 2)
                ::close(null);
        };
        try {
            harness::Child child = harness::start(".", {words.begin() + 1, words.end()}, how);
            return harness::finish(child).status;
        } catch (const std::runtime_error &) { // no pipe or no fork
            return -1;
        }
    }

    TempDir backing_, point_; // the mount ends first, then the directories go
    bool mounted_ = false;
    std::string why_;
};

// The largest group of page files renamed between two control files of a traced run, and
// whether every group of more than two was synced by one syncfs alone, no page file of it by
// a sync of its own.
struct Groups {
    size_t largest = 0;
    bool eachOneSyncfs = true;
};

Groups groupsOf(const std::string &trace)
{
    Groups groups;
    size_t pages = 0, syncfs = 0, pageSyncs = 0;
    for (const TracedCall &c : successfulCalls(trace)) {
        const bool rename = c.call.compare(0, 6, "rename") == 0;
        if (rename && c.name == "prime.ctl") {
            groups.largest = std::max(groups.largest, pages);
            if (pages > 2 && (syncfs != 1 || pageSyncs != 0))
                groups.eachOneSyncfs = false;
            pages = syncfs = pageSyncs = 0;
        } else if (rename) {
            ++pages;
        } else if (c.call == "syncfs") {
            ++syncfs;
        } else if (c.name.size() > 4 && c.name.compare(c.name.size() - 4, 4, ".klt") == 0) {
            ++pageSyncs;
        }
    }
    return groups;
}

// On a FUSE mount a sync of the file system reaches no file's data: a run in pages of 100,
// long enough for groups of many pages, syncs every page file of every group by its own fsync
// or fdatasync, then the directory, before the rename of the control file that records it
// (a syncfs counts for nothing). On ext4 a group of more than two pages is still one syncfs.
TEST(SaveProtocol, OnAFuseMountEveryPageOfEveryGroupIsSyncedOnItsOwn)
{
#ifndef KALTRO_STRACE
    GTEST_SKIP() << "strace was not found when the tests were configured";
#else
    const FuseMount fuse;
    for (const bool onFuse : {false, true}) {
        SCOPED_TRACE(onFuse ? "FUSE" : "ext4");
        const TempDir scratch;
        const TempDir &dir = onFuse ? fuse.dir() : scratch;
        struct statfs fs {};
        ASSERT_EQ(::statfs(dir.path().c_str(), &fs), 0);
        if (onFuse && !fuse.mounted()) {
            std::printf("[  SKIPPED ] the half on a FUSE mount: %s\n", fuse.why().c_str());
            continue;
        }
        if (!onFuse && static_cast<unsigned long>(fs.f_type) != EXT4_SUPER_MAGIC) {
            std::printf("[  SKIPPED ] the half on ext4: the scratch directories are not on ext4\n");
            continue;
        }
        dir.put("config.klt", kLongConfig);
        TempDir traceDir;
        const std::string traceFile = traceDir.file("trace.txt");
        Child traced = start(dir, {"G"}, Output::Capture, false,
                             {KALTRO_STRACE, "-f", "-y", "-o", traceFile, "-e",
                              "trace=rename,renameat,renameat2,fsync,fdatasync,syncfs"});
        const pid_t kaltro = kaltroUnder(traced.pid);
        ASSERT_GT(kaltro, 0);
        for (int i = 0; i < 600000 && !dir.has("prime0300.klt"); ++i)
            ::usleep(100);
        ::kill(kaltro, SIGTERM);
        const Ended ended = finish(traced);
        EXPECT_EQ(ended.signal, SIGTERM) << ended.out;
        const std::string trace = harness::readFile(traceFile);
        EXPECT_EQ(protocolFaults(trace, false, "", true, !onFuse), "");
        const Groups groups = groupsOf(trace);
        EXPECT_GE(groups.largest, 16u);
        EXPECT_EQ(groups.eachOneSyncfs, !onFuse);
        EXPECT_EQ(trace.find("syncfs(") == std::string::npos, onFuse);
        int64_t recorded = 0;
        EXPECT_TRUE(rightStore(dir.files(), 100, recorded));
        EXPECT_GE(recorded, 30000);
        for (const std::string &name : dir.names())
            ::unlink(dir.file(name).c_str());
    }
#endif
}

// A page file of 256 KB or more, page 0 aside, leaves the system's cache, and only once it is
// synced and the control file that records it is in place; smaller page files, which may hold
// the divisors that the page fill reads again, stay. A directory at page 3's name ends each run
// after pages 0 to 2.
TEST(SaveProtocol, LargePageFilesLeaveTheCacheOnlyOnceTheyAreOnTheDisk)
{
#ifndef KALTRO_STRACE
    GTEST_SKIP() << "strace was not found when the tests were configured";
#else
    struct Row {
        int32_t pageSize; // pages of 50000 are about 400 KB, pages of 1000 about 6 KB
        std::vector<std::string> released;
    };
    const Row rows[] = {
        {50000, {"prime0001.klt", "prime0002.klt"}},
        {1000, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.pageSize);
        TempDir dir;
        dir.put({{"config.klt", configText(row.pageSize, 5, row.pageSize)}});
        ::mkdir(dir.file("prime0003.klt").c_str(), 0700);
        TempDir traceDir;
        const std::string traceFile = traceDir.file("trace.txt");
        Child traced = start(dir, {"G"}, Output::Capture, false,
                             {KALTRO_STRACE, "-f", "-y", "-o", traceFile, "-e",
                              "trace=rename,renameat,renameat2,fsync,fdatasync,syncfs,fadvise64"});
        const Ended ended = finish(traced);
        ::rmdir(dir.file("prime0003.klt").c_str());
        EXPECT_EQ(ended.status, 1) << ended.out;
        const std::vector<TracedCall> calls = successfulCalls(harness::readFile(traceFile));
        std::vector<std::string> released;
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].call != "fadvise64")
                continue;
            const std::string &page = calls[i].name;
            released.push_back(page);
            // Back from the release: the control save, then the sync of the page (or of the
            // whole file system) before it.
            size_t at = i;
            while (at > 0 && !(calls[at].call.compare(0, 6, "rename") == 0 && calls[at].name == "prime.ctl"))
                --at;
            const auto synced = [&](const TracedCall &c) {
                return c.call == "syncfs" || (c.call == "fsync" && c.name == page);
            };
            while (at > 0 && !synced(calls[at]))
                --at;
            EXPECT_TRUE(synced(calls[at]))
                << page << " released before it is synced and recorded";
        }
        EXPECT_EQ(released, row.released);
    }
#endif
}

// A page file of tens of megabytes is started on its way to the disk a stretch at a time as
// its slices are written, each stretch once and in order, the last from where the one before
// ended to the end of the file, so that the disk works while the page is still being made.
TEST(SaveProtocol, ALargePageFileStartsItsWriteBackWhileItIsWritten)
{
#ifndef KALTRO_STRACE
    GTEST_SKIP() << "strace was not found when the tests were configured";
#else
    constexpr int32_t kPage = 2000000; // a text of about 23 MB
    constexpr long kStretch = 8L << 20;
    TempDir dir;
    dir.put({{"config.klt", configText(kPage, 5, kPage - 1)}});
    TempDir traceDir;
    const std::string traceFile = traceDir.file("trace.txt");
    Child traced = start(dir, {"G"}, Output::Capture, false,
                         {KALTRO_STRACE, "-f", "-y", "-o", traceFile, "-e", "trace=write,sync_file_range,rename"});
    const Ended ended = finish(traced);
    EXPECT_EQ(ended.status, 0) << ended.out;
    int64_t recorded = 0;
    EXPECT_TRUE(rightStore(dir.files(), kPage, recorded));
    EXPECT_EQ(recorded, kPage);
    const long size = static_cast<long>(dir.files().at("prime0000.klt").size());
    // The page's writes and starts, in the order they were made, up to its rename.
    const std::string temp = "prime0000.klt.tmp>";
    std::istringstream lines(harness::readFile(traceFile));
    long written = 0, startedTo = 0;
    int starts = 0;
    bool renamed = false, writtenAfterAStart = false;
    for (std::string line; std::getline(lines, line) && !renamed;) {
        if (line.find("rename(\"prime0000.klt.tmp\"") != std::string::npos) {
            renamed = true;
        } else if (line.find("write(") != std::string::npos && line.find(temp) != std::string::npos) {
            const size_t eq = line.rfind(" = ");
            ASSERT_NE(eq, std::string::npos) << line;
            written += std::stol(line.substr(eq + 3));
            writtenAfterAStart = writtenAfterAStart || starts > 0;
        } else if (line.find("sync_file_range(") != std::string::npos && line.find(temp) != std::string::npos) {
            long from = -1, length = -1;
            const size_t args = line.find(temp) + temp.size();
            ASSERT_EQ(std::sscanf(line.c_str() + args, ", %ld, %ld", &from, &length), 2) << line;
            SCOPED_TRACE(line);
            EXPECT_EQ(from, startedTo); // each stretch once, in order
            EXPECT_TRUE(length == 0 ? written == size : length >= kStretch && from + length == written);
            startedTo = length == 0 ? size : from + length;
            ++starts;
        }
    }
    EXPECT_TRUE(renamed);
    EXPECT_EQ(written, size);
    EXPECT_EQ(startedTo, size);
    EXPECT_GE(starts, static_cast<int>(size / kStretch));
    EXPECT_TRUE(writtenAfterAStart) << "the write-back started only once the page was written";
#endif
}

// ---------------------------------------------------------------------------------------------
// A save that fails while an interrupt waits.

// The interrupt comes with the rename that fails, of a page file or a control file, early or
// after several groups: the run ends with the line of that save and status 1, not by the
// signal, and no line claims progress that the files do not record.
TEST(Interrupt, FailedSaveAfterTheSignalEndsWithItsLineAndStatusOne)
{
#ifndef KALTRO_STRACE
    GTEST_SKIP() << "strace was not found when the tests were configured";
#else
    const std::regex failed("ERROR: cannot write \"prime[0-9]*\\.(klt|ctl)\": Input/output error\r\r\n");
    for (int rename : {2, 3, 4, 6, 9, 14}) {
        SCOPED_TRACE("rename " + std::to_string(rename));
        TempDir dir;
        dir.put("config.klt", kLongConfig);
        Child child = start(dir, {"G"}, Output::Capture, false,
                            {KALTRO_STRACE, "-qq", "-o", "/dev/null", "-e",
                             "inject=rename:error=EIO:signal=SIGTERM:when=" + std::to_string(rename)});
        const Ended ended = finish(child);
        EXPECT_EQ(ended.signal, 0);
        EXPECT_EQ(ended.status, 1);
        ASSERT_EQ(ended.out.compare(0, kLongEcho.size(), kLongEcho), 0) << ended.out;
        EXPECT_TRUE(std::regex_match(ended.out.substr(kLongEcho.size()), failed)) << ended.out;
        int64_t recorded = 0;
        EXPECT_TRUE(rightStore(dir.files(), 100, recorded, 1024));
    }
#endif
}

// ---------------------------------------------------------------------------------------------
// Every call that can fail, failed.

#ifdef KALTRO_STRACE
// Under the sanitizers every run is slower: a few faults of each kind stand for them all.
#if defined(KALTRO_TEST_ASAN) || !defined(NDEBUG)
constexpr size_t kFaultsPerCall = 3;
#else
constexpr size_t kFaultsPerCall = 16;
#endif
// A fault whose run failed no call of the store is run again, up to this many runs in all.
constexpr int kRunsPerFault = 3;

// The system call of a line of a trace by strace -y, or "" where the line tells of a signal
// or of the end of the process.
std::string callOf(const std::string &line)
{
    const size_t open = line.find('(');
    if (open == std::string::npos || open == 0 || line.find_first_of(" +-") < open)
        return "";
    return line.substr(0, open);
}

// Whether the call of a line of a trace by strace -y acts on the store in dir: it names a file
// of the working directory (the loader and the C runtime name theirs by absolute paths) or
// takes a descriptor of one.
bool actsOnStore(const std::string &line, const std::string &call, const std::string &dir)
{
    const size_t open = call.size();
    if (call == "openat" || call == "rename") {
        const size_t quote = line.find('"', open);
        return quote != std::string::npos && line[quote + 1] != '/';
    }
    const size_t lt = line.find('<', open), gt = line.find('>', lt);
    const std::string path = lt < gt && gt != std::string::npos ? line.substr(lt + 1, gt - lt - 1) : "";
    return path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// The calls of a traced run that act on the store in dir, by system call: each as its place
// among all the calls of its kind, counted from 1 as strace -e inject counts them.
std::map<std::string, std::vector<int>> storeCalls(const std::string &trace, const std::string &dir)
{
    std::map<std::string, int> seen;
    std::map<std::string, std::vector<int>> calls;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const std::string call = callOf(line);
        if (call.empty())
            continue;
        const int index = ++seen[call];
        if (actsOnStore(line, call, dir))
            calls[call].push_back(index);
    }
    return calls;
}

// The line of the call that strace -e inject made fail in a traced run, or "" where none
// failed (the run made fewer calls of that kind).
std::string injectedCall(const std::string &trace)
{
    const std::string mark = " (INJECTED)";
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > mark.size() && line.compare(line.size() - mark.size(), mark.size(), mark) == 0)
            return line;
    return "";
}

// The name of a directory as strace -y shows it, its links resolved.
std::string realPath(const TempDir &dir)
{
    char real[PATH_MAX];
    return ::realpath(dir.path().c_str(), real) ? real : "";
}
#endif

// In the manner of SQLite's I/O-error tests: each system call that opens, reads, writes, syncs,
// renames or closes a file of the store fails once, in runs of three shapes. Each run ends with
// status 1 and one ERROR line, or as a run in which nothing failed, its store byte for byte;
// and a run after it, with nothing failing, brings the store to that of a run never failed.
// Each fault is placed by its index in a traced run and judged by the call that failed.
TEST(FaultInjection, EveryFailedCallEndsWithOneErrorLineOrAsIfNothingFailed)
{
#ifndef KALTRO_STRACE
    GTEST_SKIP() << "strace was not found when the tests were configured";
#else
    struct Shape {
        const char *name;
        Files before;
        const char *fence; // a directory at this page's name ends the run
    };
    // The settings are not the defaults: a run on the defaults fills another store.
    const std::string config = configText(100, 5, 30);
    const Shape shapes[] = {
        // The fresh control file and page 0 with 31 primes.
        {"first run", {{"config.klt", config}}, nullptr},
        // Page 0 resumed from 80 primes and completed, then page 1 with 31.
        {"later run",
         {{"config.klt", config}, {pageFileName(0), primePage(0, 100, 80)},
          {"prime.ctl", controlFile(expected::prime(79), 0, 100, 80)}},
         nullptr},
        // Pages of 100 saved in groups, up to the directory at the name of page 40.
        {"pages of 100 in groups", {{"config.klt", kLongConfig}}, "prime0040.klt"},
    };
    const struct {
        const char *call;
        const char *error;
    } faults[] = {
        {"openat", "EACCES"}, {"read", "EIO"},  {"write", "ENOSPC"}, {"fsync", "EIO"},
        {"fdatasync", "EIO"}, {"syncfs", "EIO"}, {"rename", "EIO"},  {"close", "EIO"},
    };
    std::map<std::string, size_t> injected;
    std::mt19937 random(20021207u);
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        const auto prepare = [&shape](const TempDir &dir) {
            dir.put(shape.before);
            if (shape.fence)
                ::mkdir(dir.file(shape.fence).c_str(), 0700);
        };
        const auto store = [&shape](const TempDir &dir) {
            return shape.fence ? without(dir.files(), shape.fence) : dir.files();
        };
        const auto clear = [&shape](const TempDir &dir) {
            if (shape.fence)
                ::rmdir(dir.file(shape.fence).c_str());
        };
        TempDir first;
        prepare(first);
        const Ended reference = runToEnd(first, {"G"});
        const Files referenceStore = store(first);
        clear(first);
        ASSERT_EQ(reference.status, shape.fence ? 1 : 0) << reference.out;

        TempDir traced, traceDir;
        prepare(traced);
        const std::string traceFile = traceDir.file("trace.txt");
        Child tracing = start(traced, {"G"}, Output::Capture, false,
                              {KALTRO_STRACE, "-y", "-o", traceFile, "-e",
                               "trace=openat,read,write,fsync,fdatasync,syncfs,rename,close"});
        ASSERT_EQ(finish(tracing).status, reference.status);
        clear(traced);
        const std::string real = realPath(traced);
        ASSERT_NE(real, "");
        std::map<std::string, std::vector<int>> calls = storeCalls(harness::readFile(traceFile), real);

        for (const auto &fault : faults) {
            std::vector<int> &indexes = calls[fault.call];
            if (indexes.size() > kFaultsPerCall) {
                std::shuffle(indexes.begin(), indexes.end(), random);
                indexes.resize(kFaultsPerCall);
                std::sort(indexes.begin(), indexes.end());
            }
            for (int index : indexes) {
                const std::string inject =
                    std::string("inject=") + fault.call + ":error=" + fault.error + ":when=" + std::to_string(index);
                SCOPED_TRACE(inject);
                // The saves are grouped and flushed on a timer, so under load a run may make
                // its calls in another order or number than the traced one, and the index fall
                // on another call of the store, or on none of it (the write of standard output,
                // or past the last call). The run is traced too, and judged by the call that
                // failed in it; one that missed the store is no case here and is run again.
                for (int attempt = 0; attempt < kRunsPerFault; ++attempt) {
                    TempDir dir;
                    prepare(dir);
                    const std::string injectedTrace = traceDir.file("injected.txt");
                    Child child = start(dir, {"G"}, Output::Capture, false,
                                        {KALTRO_STRACE, "-qq", "-y", "-o", injectedTrace, "-e",
                                         std::string("trace=") + fault.call, "-e", inject});
                    const Ended ended = finish(child);
                    const std::string failed = injectedCall(harness::readFile(injectedTrace));
                    if (failed.empty() || !actsOnStore(failed, fault.call, realPath(dir))) {
                        clear(dir);
                        continue;
                    }
                    SCOPED_TRACE(failed);
                    const Files after = store(dir);
                    const bool asIfNothingFailed =
                        ended.status == reference.status && ended.out == reference.out && after == referenceStore;
                    size_t errors = 0;
                    for (size_t at = ended.out.find("ERROR:"); at != std::string::npos;
                         at = ended.out.find("ERROR:", at + 1))
                        ++errors;
                    EXPECT_EQ(ended.signal, 0);
                    EXPECT_EQ(ended.err, "");
                    EXPECT_TRUE(asIfNothingFailed || (ended.status == 1 && errors == 1))
                        << "status " << ended.status << ", output:\n" << ended.out;
                    if (after != referenceStore) {
                        const Ended again = runToEnd(dir, {"G"});
                        EXPECT_EQ(again.status, reference.status) << again.out;
                        EXPECT_EQ(store(dir), referenceStore);
                    }
                    clear(dir);
                    ++injected[fault.call];
                    break;
                }
            }
        }
    }
    // Every kind of call failed somewhere: the trace was read right.
    for (const auto &fault : faults)
        EXPECT_GT(injected[fault.call], 0u) << fault.call;
#endif
}

} // namespace

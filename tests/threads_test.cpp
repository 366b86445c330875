// The worker threads change nothing that a run shows: the same generations with one thread and
// with four print the same bytes, end with the same status and leave the same files, on fresh
// starts over thousands of small pages, resumes, quota stops, the interactive stop, page
// numbers from 10000 on, a damaged page file met half-way and a failed save; and a thread that
// cannot be started leaves the run as it is with one. The helpers that sieve leave the thread
// of the saves a CPU, and a run on one CPU whose fill sieves every block itself, with four
// threads, is the run with one.
#include "console.h"
#include "expected.h"
#include "harness.h"

#include "threads.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KALTRO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KALTRO_TEST_SANITIZED 1
#endif
#endif

using harness::Files;
using harness::Result;
using harness::TempDir;

namespace {

std::string configText(int32_t pageSize, int32_t debug, int32_t quota)
{
    return console::settingsText(pageSize, "prime", 5, debug, 0, "unique.txt", 0, quota);
}

// The seconds of the save lines differ from run to run.
std::string withoutSeconds(const std::string &out)
{
    static const std::regex seconds("sec: [0-9]+\\.[0-9]+ ");
    return std::regex_replace(out, seconds, "sec: - ");
}

// One step of a generation: a run with these words, or a change to the directory.
struct Step {
    std::vector<std::string> words;
    std::function<void(const TempDir &)> change;
};

Step runWith(std::vector<std::string> words)
{
    return {std::move(words), nullptr};
}

// A directory in the place of a page file: its save fails, which ends a run that goes on page
// after page. Removed again by lift().
Step fence(int64_t page)
{
    return {{}, [page](const TempDir &dir) { ::mkdir(dir.file(expected::pageFileName(page)).c_str(), 0700); }};
}

Step lift(int64_t page)
{
    return {{}, [page](const TempDir &dir) { ::rmdir(dir.file(expected::pageFileName(page)).c_str()); }};
}

// What every run printed and how it ended, and the files at the end.
struct Outcome {
    std::vector<std::string> out;
    std::vector<int> status;
    Files files;
};

struct Generation {
    const char *name;
    std::string config;
    std::vector<Step> steps;
    // What the generation must have reached, so that the comparison covers what it names.
    std::function<void(const Outcome &)> reached;
};

// inChild: what the child does before it starts kaltro, beside setting KALTRO_THREADS;
// program: the kaltro to run.
Outcome generate(const Generation &g, const char *threads, const std::function<void()> &inChild = nullptr,
                 const std::string &program = KALTRO_BIN)
{
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777); // for a run as another user
    dir.put("config.klt", g.config);
    Outcome o;
    for (const Step &step : g.steps) {
        if (step.change) {
            step.change(dir);
            continue;
        }
        const Result r = harness::run(
            dir.path(), step.words,
            [threads, &inChild] {
                ::alarm(300); // a run that never ends fails instead of holding the suite up
                ::setenv("KALTRO_THREADS", threads, 1);
                if (inChild)
                    inChild();
            },
            0, program);
        o.out.push_back(withoutSeconds(r.out));
        o.status.push_back(r.signal ? -r.signal : r.status);
    }
    o.files = dir.files();
    return o;
}

::testing::AssertionResult sameOutcome(const Outcome &one, const Outcome &four)
{
    for (size_t i = 0; i < one.out.size(); ++i) {
        if (one.out[i] != four.out[i])
            return ::testing::AssertionFailure() << "run " << i << " printed\n"
                                                 << four.out[i].substr(0, 2000) << "\ninstead of\n"
                                                 << one.out[i].substr(0, 2000);
        if (one.status[i] != four.status[i])
            return ::testing::AssertionFailure() << "run " << i << " ended with " << four.status[i]
                                                 << " instead of " << one.status[i];
    }
    if (one.files.size() != four.files.size())
        return ::testing::AssertionFailure() << four.files.size() << " files instead of " << one.files.size();
    for (const auto &entry : one.files) {
        auto found = four.files.find(entry.first);
        if (found == four.files.end())
            return ::testing::AssertionFailure() << entry.first << " is missing";
        if (found->second != entry.second)
            return ::testing::AssertionFailure() << entry.first << " differs";
    }
    return ::testing::AssertionSuccess();
}

const std::vector<std::string> kG = {"G"};

// Entry 3 of page 12 of pages of 10 below entry 2: a run that needs a divisor from that page
// (661 is its first, for the candidates from 661 squared on) ends there.
void damagePage12(const TempDir &dir)
{
    std::vector<int32_t> entries = expected::primesFrom(120, 10);
    entries[3] = entries[2] - 2;
    dir.put(expected::pageFileName(12), expected::pageFile(12, 10, entries));
}

} // namespace

TEST(Threads, OneAndFourPrintAndSaveTheSameBytes)
{
    const Generation generations[] = {
        // Thousands of pages of 7, every save with its line, up to page 10002; then runs that
        // store one prime each (-t 0), and one that completes its page and stops (-i).
        {"pages of 7 past page 10000", configText(7, 4, 1000),
         {fence(10003), runWith(kG), lift(10003), runWith({"G", "-t", "0"}), runWith({"G", "-t", "0"}),
          runWith({"G", "-i"})},
         [](const Outcome &o) {
             EXPECT_EQ(o.status, (std::vector<int>{1, 0, 0, 0}));
             EXPECT_EQ(o.files.at(expected::pageFileName(10003)), expected::primePage(10003, 7, 7));
             EXPECT_EQ(o.files.at("prime.ctl"), expected::controlFile(expected::prime(10004 * 7 - 1), 10003, 7, 0));
         }},
        // Pages of 1 and 2: every prime, or every second one, completes a page.
        {"pages of 1", configText(1, 1, 1000), {fence(3000), runWith(kG)}, nullptr},
        {"pages of 2", configText(2, 0, 1000), {fence(3000), runWith(kG)}, nullptr},
        // Quota stops part-way through a page, forty runs that each resume the last: 301 primes
        // a run, and a page completed now and then on the way.
        {"quota stops of pages of 997", configText(997, 4, 300), std::vector<Step>(40, runWith(kG)),
         [](const Outcome &o) {
             EXPECT_EQ(o.files.at("prime.ctl"), expected::controlFile(expected::prime(13 * 997 + 300), 13, 997, 301));
         }},
        // The quota passed by the prime that fills the last slot, then the next run.
        {"quota stop at the last slot", configText(5000, 4, 4999), std::vector<Step>(3, runWith(kG)), nullptr},
        // Large pages: many blocks in flight, the quota stop within them.
        {"large pages", configText(30000, 4, 20000), std::vector<Step>(4, runWith(kG)), nullptr},
        {"the interactive stop", configText(3000, 4, 5000), std::vector<Step>(5, runWith({"G", "-i"})), nullptr},
        // Pages of more primes than one thread formats: a quota stop, a resumed page completed
        // while the workers go on, and the quota stop in the next page.
        {"pages formatted in parts", configText(150000, 1, 100000), std::vector<Step>(3, runWith(kG)),
         [](const Outcome &o) {
             EXPECT_EQ(o.files.at(expected::pageFileName(0)), expected::primePage(0, 150000, 150000));
             EXPECT_EQ(o.files.at(expected::pageFileName(1)), expected::primePage(1, 150000, 150000));
             EXPECT_EQ(o.files.at(expected::pageFileName(2)), expected::primePage(2, 150000, 100001));
             EXPECT_EQ(o.files.at("prime.ctl"), expected::controlFile(expected::prime(400000), 2, 150000, 100001));
         }},
        // A damaged page met at the divisor it holds, once the fill has gone far.
        {"damaged divisor page", configText(10, 0, 1000),
         {fence(2000), runWith(kG), lift(2000), {{}, damagePage12}, fence(6000), runWith(kG)},
         [](const Outcome &o) {
             EXPECT_EQ(o.status, (std::vector<int>{1, 1}));
             const std::string message = harness::crlf(
                 "ERROR: damaged page file \"prime0012.klt\": entry 3 is 675, not above the entry before it\r\n");
             ASSERT_GE(o.out[1].size(), message.size());
             EXPECT_EQ(o.out[1].substr(o.out[1].size() - message.size()), message);
             EXPECT_EQ(o.files.at("prime3000.klt"), expected::primePage(3000, 10, 10));
             EXPECT_EQ(o.files.count("prime5000.klt"), 0u);
         }},
    };
    for (const Generation &g : generations) {
        SCOPED_TRACE(g.name);
        const Outcome one = generate(g, "1");
        const Outcome four = generate(g, "4");
        EXPECT_TRUE(sameOutcome(one, four));
        if (g.reached)
            g.reached(four);
    }
}

namespace {

// The user the test of threads that cannot start runs kaltro as.
constexpr uid_t kNobody = 65534;

// Becomes the user nobody, in a child about to exec.
void becomeNobody()
{
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
        ::_exit(126);
}

// Whether the user nobody may do mode (as access() takes it) to path.
bool nobodyMay(const std::string &path, int mode)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        becomeNobody();
        ::_exit(::access(path.c_str(), mode) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

// Threads that cannot be started: the run goes on with those it has, down to its own, and
// prints and saves what a run with one thread does.
TEST(Threads, ThreadsThatCannotStartLeaveTheRunAsWithOne)
{
#ifdef KALTRO_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizers start threads of their own";
#endif
    if (::geteuid() != 0)
        GTEST_SKIP() << "a process limit binds only a process that can change its user";
    // The build's kaltro may lie under a home that only its owner may enter (root's, of mode
    // 700): the user nobody runs a copy of it, in a directory of its own.
    const TempDir bin;
    ::chmod(bin.path().c_str(), 0755);
    bin.put("kaltro", harness::readFile(KALTRO_BIN));
    ::chmod(bin.file("kaltro").c_str(), 0755);
    const TempDir probe;
    ::chmod(probe.path().c_str(), 0777);
    if (!nobodyMay(bin.file("kaltro"), X_OK) || !nobodyMay(probe.path(), W_OK | X_OK))
        GTEST_SKIP() << "the user nobody cannot enter the temporary directory " << probe.path()
                     << ": set TMPDIR to one that every user may enter";
    // Pages of 150000 are also formatted in parts, on threads when they start.
    for (const std::string &config : {configText(30000, 4, 20000), configText(150000, 4, 100000)}) {
        SCOPED_TRACE(config);
        const Generation g{"", config, std::vector<Step>(2, runWith(kG)), nullptr};
        const Outcome one = generate(g, "1");
        // As the user nobody with a limit of one process for that user: no thread can start.
        const Outcome limited = generate(
            g, "8",
            [] {
                const rlimit one{1, 1};
                if (::setrlimit(RLIMIT_NPROC, &one) != 0)
                    ::_exit(126);
                becomeNobody();
            },
            bin.file("kaltro"));
        EXPECT_TRUE(sameOutcome(one, limited));
        EXPECT_EQ(limited.status, (std::vector<int>{0, 0}));
    }
}

// The helpers that may sieve at once: every one, but with the thread of the saves running, no
// more than leave a CPU each to it and the page fill.
TEST(Threads, TheSievingHelpersLeaveTheThreadOfTheSavesACpu)
{
    struct Case {
        int32_t threads, cpus;
        bool savesThread;
        int32_t sieving;
    };
    const Case cases[] = {
        {1, 1, false, 0}, {1, 8, true, 0},     {2, 2, false, 1},  {2, 2, true, 0},   {2, 1, true, 0},
        {3, 2, true, 0},  {3, 3, true, 1},     {3, 8, true, 2},   {4, 4, true, 2},   {4, 4, false, 3},
        {3, 1, false, 2}, {15, 15, true, 13}, {15, 15, false, 14}, {16, 15, true, 13}, {0, 4, true, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(helpersInBackground(c.threads, c.cpus, c.savesThread), c.sieving)
            << c.threads << " threads on " << c.cpus << " CPUs, thread of the saves " << c.savesThread;
}

// Four threads on one CPU: once the thread of the saves writes the pages (of 150000 primes), no
// helper sieves and the page fill sieves every block itself, with the same bytes as one thread.
TEST(Threads, FourOnOneCpuPrintAndSaveWhatOneDoes)
{
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all))
        ++first;
    const Generation g{"", configText(150000, 1, 100000), std::vector<Step>(3, runWith(kG)), nullptr};
    const Outcome one = generate(g, "1");
    const Outcome four = generate(g, "4", [first] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0)
            ::_exit(126);
    });
    EXPECT_TRUE(sameOutcome(one, four));
    EXPECT_EQ(four.files.at("prime.ctl"), expected::controlFile(expected::prime(400000), 2, 150000, 100001));
}

// The benchmark of kaltro: how fast the page fills find and save the primes, against the
// bare writes of the same files and against two sieve tools, by the number of threads, and
// whether memory stays flat however many primes are stored. Known answers: the 1,000,000th prime is 15485863, the
// 10,000,000th is 179424673.
#include "engine.h"
#include "eratosthenes.h"
#include "general.h"
#include "kaltro.h"
#include "libprime/libprime.h"
#include "libprime/page_entries.h"
#include "libprime/page_file.h"
#include "libprime/saves.h"
#include "libprime/shared.h"
#include "platform_files.h"
#include "platform_run.h"
#include "threads.h"
#include "kaltro/store.h"

#include "console.h"
#include "expected.h"
#include "harness.h"
#include "measure.h"
#include "reader_bench.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using bench::Child;
using harness::TempDir;

namespace {

// The known primes below hold for exactly 10^6 and 10^7 stored primes, so a section checked
// against them must choose page size times pages to match: 10,000 pages of 100 in (1), 10 and 100
// pages of 100,000 in (5). A page size changed alone makes those checks fail.
constexpr int32_t kMillion = 1000000;
constexpr int32_t kMillionthPrime = 15485863;
constexpr int32_t kTenMillionthPrime = 179424673;
// The name that the watched runs are polled by and that the checks read. The runs inside this
// process build theirs with controlFileName(prefixName) in setUpRun instead, so the settings used
// must lead to this same name.
const char *const kControlName = "prime.ctl";
const char *const kConfigName = "config.klt";

// Filled by main from the command line. The programs start in temporary directories of their own,
// so main turns the paths into absolute ones before a section uses them. An empty before skips
// section (6), and an empty store makes the sections that need one build it.
struct Options {
    int runs = 5;
    std::string kaltro = KALTRO_BIN;
    std::string primes = "/usr/games/primes";
    std::string primesieve = "/usr/bin/primesieve";
    std::string before; // a kaltro built with the save protocol before grouped syncs, if given
    std::string query = KALTRO_QUERY_BIN;
    std::string store;     // a store to query instead of building one
    bool queryOnly = false; // only the measurements of kaltro-query
    std::string rows;       // the sections to run, by number; empty for all
    // A section is picked if its character occurs anywhere in rows, so "24" and "42" both mean (2)
    // and (4). A section's name therefore has to stay a single character.
    bool wants(char section) const { return rows.empty() || rows.find(section) != std::string::npos; }
};

// Counts wrong results, not missed targets. main turns a count above zero into exit status 1 once
// the sections are done.
int failures = 0;

// Reports and carries on: nothing is thrown, so the timings that follow still run. A caller for
// which the rest would be meaningless has to return by itself, as queryStore does when it finds no
// store.
void fail(const std::string &what)
{
    std::printf("  CHECK FAILED: %s\n", what.c_str());
    ++failures;
}


// The driver's run set-up, in this process: the settings of a settings file, the control
// file's name, a fresh control file (the directory holds none), the two page buffers and the
// first clock reading.
void setUpRun(const std::string &config)
{
    // Sections call this again and again in one process, each time for a new directory, so what
    // the previous run left is reset before the settings are read. The control file's name comes
    // after readConfig because it is built from prefixName as it stands then.
    resetStore();
    readConfig(config);
    useControlFile(controlFileName(prefixName));
    expected::setUpRun();
}

// Wall and CPU seconds of something done in this process.
struct Span {
    // Both clocks are read by the member initialisers, so the time starts where a Span is
    // declared: set-up that should not count has to come before it.
    double wall0 = bench::wallSeconds();
    double cpu0 = bench::cpuSeconds();
    Child done() const
    {
        // Fills the times and the status. Peak memory is not measured for work done in this
        // process, so a Stats of such runs is good for printTime and printRatio but not for
        // printPeaks.
        Child c;
        c.wall = bench::wallSeconds() - wall0;
        c.cpu = bench::cpuSeconds() - cpu0;
        c.status = 0;
        return c;
    }
};

// Runs the program's own code in this process; a ProgramEnd counts as a failed check.
template <typename F>
Child inProcess(const std::string &dir, const char *what, F body)
{
    // Constructed before the Span and destroyed after done() has read the clocks, so its own work
    // stays outside the measured time.
    expected::InDirectory in(dir);
    Span span;
    // Only ProgramEnd is caught, which is how the program's code ends a run. Another exception
    // goes on to main, which stops the benchmark. After a ProgramEnd the time up to that point is
    // still returned, so the caller adds it to its Stats along with the failed check.
    try {
        body();
    } catch (const ProgramEnd &end) {
        flushConsole();
        fail(std::string(what) + " ended the program with status " + std::to_string(end.status));
    }
    return span.done();
}

// The write-only baseline: the page files and the control file that the page fills would
// leave, written through savePage and saveControl from primes found beforehand.
void writePages(const std::vector<int32_t> &primes, int32_t pages, bool quotaStop)
{
    // pageSize is the program's own setting, so setUpRun must have run before, and primes must
    // hold at least pages * pageSize values. With pages of 100, page 3 starts at index 300 and
    // takes the primes at 300 to 399; the same 300 goes to savePage as the number of primes before
    // the page.
    for (int32_t n = 0; n < pages; ++n) {
        const size_t first = static_cast<size_t>(n) * static_cast<size_t>(pageSize);
        fillCurrentPage(n, primes.data() + first, pageSize);
        savePage(n, n * pageSize, pageSize);
        // Section (1) passes false and section (2) true with a single page. The flag has to match
        // how the kaltro run beside it ends, or the baseline would leave another control file and
        // pay for fewer or more syncs than the run it is compared with.
        if (quotaStop) {
            // The quota stop: the control file keeps lastSize, and the run syncs what it saved.
            saveControl(kInRun, kPagePartial);
            syncRun();
        } else {
            saveControl(kInRun, kPageDone);
        }
    }
    flushSaves(); // the control saves that wait for their page files, as at a run's end
}

// Median, smallest and largest of what several runs measured.
struct Stats {
    // One entry per run, in the same order in the three vectors. The medians are taken per column,
    // so the median wall time and the median CPU time printed on one line may come from different
    // runs.
    std::vector<double> wall, cpu;
    std::vector<long> peak;
    void add(const Child &c)
    {
        wall.push_back(c.wall);
        cpu.push_back(c.cpu);
        peak.push_back(c.peakKiB);
    }
    // Takes a copy because it sorts, which leaves the runs in their order. Five runs give the
    // third smallest; an even count gives the mean of the two in the middle, so 1, 2, 3 and 4 give
    // 2.5. Without runs the result is 0.
    static double median(std::vector<double> v)
    {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    double medianWall() const { return median(wall); }
    double medianCpu() const { return median(cpu); }
    double medianPeak() const { return median(std::vector<double>(peak.begin(), peak.end())); }
    // The test for empty matters: min_element and max_element return the end iterator for an empty
    // range, which must not be dereferenced.
    double minWall() const { return wall.empty() ? 0 : *std::min_element(wall.begin(), wall.end()); }
    double maxWall() const { return wall.empty() ? 0 : *std::max_element(wall.begin(), wall.end()); }
};

// The widths match those of printTime, with 34 characters for the label, so a change to one format
// needs the same change in the other.
void printHeader()
{
    std::printf("  %-34s %10s  %-19s %9s\n", "", "wall", "(min .. max)", "cpu");
}

void printTime(const char *label, const Stats &s)
{
    std::printf("  %-34s %8.3f s  (%6.3f .. %6.3f)  %7.3f s\n", label, s.medianWall(), s.minWall(),
                s.maxWall(), s.medianCpu());
}

// Divides the median wall times and compares the quotient with target; a target of 0 prints the
// ratio alone. A top of 3.0 s over a bottom of 2.5 s gives 1.20x, which meets a target of 1.5. NOT
// MET is printed but does not count as a failure, so a slow machine does not change the exit
// status.
void printRatio(const char *label, const Stats &top, const Stats &bottom, double target)
{
    const double ratio = bottom.medianWall() > 0 ? top.medianWall() / bottom.medianWall() : 0;
    if (target > 0)
        std::printf("  %-34s %8.2fx   target <= %gx: %s\n", label, ratio, target,
                    ratio <= target ? "met" : "NOT MET");
    else
        std::printf("  %-34s %8.2fx\n", label, ratio);
}

// For programs that should end by themselves. The status decides, and the signal is added to the
// message to tell a killed program from one that gave up. Watched runs go through checkWatched
// instead.
void checkChild(const Child &c, const char *what)
{
    if (c.status != 0)
        fail(std::string(what) + " ended with status " + std::to_string(c.status) + ", signal " +
             std::to_string(c.signal));
}

// A watched run must have been stopped at the page asked for; the control file seen then
// must record the known last prime.
void checkWatched(const Child &c, const char *what, int64_t lastPrime, int64_t lastPage)
{
    // A watched run is killed when the page is seen, so its exit status says nothing about
    // success; whether the page was reached does. If it was not, the control file is not compared.
    if (!c.reached) {
        fail(std::string(what) + " ended by itself (status " + std::to_string(c.status) + ", signal " +
             std::to_string(c.signal) + ") before page " + std::to_string(lastPage) + " was complete");
        return;
    }
    // The run goes on while it is being watched, so the control file seen may already name a later
    // page. The known prime belongs to lastPage alone, hence the comparison only when the two page
    // numbers agree.
    if (bench::controlValue(c.control, "lastpage:") == lastPage &&
        bench::controlValue(c.control, "maxprimi:") != lastPrime)
        fail(std::string(what) + ": the control file at page " + std::to_string(lastPage) +
             " records maxprimi " + std::to_string(bench::controlValue(c.control, "maxprimi:")) +
             ", not " + std::to_string(lastPrime));
}

// Every file of expected (but the settings file and the console output) is in actual with
// the same bytes.
void checkSameFiles(const TempDir &expected, const TempDir &actual, const char *what)
{
    // Counts the files that were really compared, so that an empty or failed reference run cannot
    // pass as agreement below.
    size_t compared = 0;
    // The comparison goes one way: it walks the reference directory, and a file that exists only
    // in actual is not looked at.
    for (const auto &entry : expected.files()) {
        const std::string &name = entry.first;
        if (name == kConfigName || name == "console.txt")
            continue;
        // Stops at the first difference: a run that went wrong early would otherwise print up to
        // 10,000 messages.
        if (harness::readFile(actual.file(name)) != entry.second) {
            fail(std::string(what) + ": " + name + " differs from the write-only baseline's");
            return;
        }
        ++compared;
    }
    if (compared == 0)
        fail(std::string(what) + ": no files to compare");
}

void pagesOfHundred(const Options &opt, const std::vector<int32_t> &primes)
{
    constexpr int32_t kPages = 10000;
    const std::string config = console::quietSettings(100, 1000);
    std::printf("\n(1) The first 1,000,000 primes into 10,000 pages of 100\n"
                "  page fills  doPage() called 10,000 times in this process after the driver's run\n"
                "              set-up (page size 100, debug 0, quota 1000, which no page fill of 100\n"
                "              reaches): each fill re-reads the control file and page 0, tests its\n"
                "              candidates and saves its page file and the control file, as in the\n"
                "              program's own loop of page fills.\n"
                "  kaltro      the program itself, `kaltro G` with the same settings in a fresh\n"
                "              directory; it would go on page after page, so the benchmark ends it\n"
                "              (SIGKILL) once its control file records page 9999 complete.\n"
                "  baseline    savePage and saveControl of the same 10,000 pages, in this process,\n"
                "              from the primes of a sieve made beforehand: the writes alone.\n");
    Stats fills, binary, baseline;
    for (int r = 0; r < opt.runs; ++r) {
        // New directories for each run: setUpRun expects no control file, and a program that found
        // one would meet the pages of the run before.
        TempDir base, gen, real;
        // The baseline, the page fills and the program take turns within each run, so a slow drift
        // of the machine falls on all three instead of on whichever came last.
        baseline.add(inProcess(base.path(), "the write-only baseline", [&] {
            setUpRun(config);
            writePages(primes, kPages, false);
        }));
        fills.add(inProcess(gen.path(), "the page fills", [&] {
            setUpRun(config);
            for (int32_t n = 0; n < kPages; ++n)
                doPage();
            // Inside the timed body, as in writePages, so both sides pay for the control saves
            // still waiting. It also makes the control file complete before it is compared below.
            flushSaves();
        }));
        harness::writeFile(real.file(kConfigName), config);
        // Pages count from 0, so page 9999 is the 10,000th. It holds the 999,901st to the
        // 1,000,000th prime, which is why its last prime must be 15485863.
        const Child c = bench::runUntilPage(real.path(), {opt.kaltro, "G"}, kControlName, kPages - 1);
        checkWatched(c, "kaltro", kMillionthPrime, kPages - 1);
        binary.add(c);
        if (r == 0) {
            // Every page file and the control file, byte for byte.
            checkSameFiles(base, gen, "the page fills");
            // The program's control file is left out because the kill comes some time after page
            // 9999 was recorded, and by then the file may describe a later page. The 10,000 page
            // files are finished by then and must be the same.
            for (const auto &entry : base.files())
                if (entry.first != kControlName && harness::readFile(real.file(entry.first)) != entry.second)
                    fail("kaltro: " + entry.first + " differs from the write-only baseline's");
        } else if (harness::readFile(gen.file(kControlName)) != harness::readFile(base.file(kControlName))) {
            fail("the page fills: the control file differs from the write-only baseline's");
        }
    }
    printHeader();
    printTime("page fills, in this process", fills);
    printTime("kaltro, stopped at page 9999", binary);
    printTime("write-only baseline", baseline);
    printRatio("page fills / baseline", fills, baseline, 1.5);
    printRatio("kaltro / baseline", binary, baseline, 1.2);
}

// KALTRO_THREADS for the programs the benchmark starts: a count, or none for the default.
void setThreads(const std::string &count)
{
    // Changes this process's own environment, which the programs started afterwards inherit. A
    // section that sets a count has to clear it again, or the sections after it would run with
    // that count.
    if (count.empty())
        ::unsetenv("KALTRO_THREADS");
    else
        ::setenv("KALTRO_THREADS", count.c_str(), 1);
}

// A tool that is not there leads to a message and a skipped comparison, not to a failed check, so
// the benchmark still gives its own figures on a machine without the sieve tools.
bool installed(const std::string &tool, const char *package)
{
    if (::access(tool.c_str(), X_OK) == 0)
        return true;
    std::printf("  %s is not installed (Debian: apt-get install %s): skipped.\n", tool.c_str(), package);
    return false;
}

// The primes, a line each, as kaltro-query's range and the sieve tools print them.
std::string primeLines(const std::vector<int32_t> &primes)
{
    std::string lines;
    for (int32_t prime : primes)
        lines += std::to_string(prime) + "\n";
    return lines;
}

const char *const kTaskset = "/usr/bin/taskset";

// argv on the CPUs of list (taskset's list), or as it is for an empty list.
std::vector<std::string> pinned(const std::string &list, std::vector<std::string> argv)
{
    // For the list "0,1" and the command `kaltro G` this gives `/usr/bin/taskset -c 0,1 kaltro G`.
    // taskset sets the CPUs and then becomes the program, so the times and peak memory measured
    // are the program's, plus the short start of taskset.
    if (!list.empty())
        argv.insert(argv.begin(), {kTaskset, "-c", list});
    return argv;
}

// `kaltro G` with one page of `count` primes and a quota of count - 1 in a fresh directory:
// its one page fill stops at the quota with the last prime, saves the page file and the
// control file, syncs them and ends by itself. Checked against the control file of that
// prime and against the page file of the first run.
Child onePage(const Options &opt, int32_t count, int32_t lastPrime, std::string &firstPage,
              const std::string &cpus = "")
{
    TempDir real;
    harness::writeFile(real.file(kConfigName), console::quietSettings(count, count - 1));
    // The console output goes to a file in the run's own directory, so it disappears with it.
    const Child c = bench::runChild(real.path(), pinned(cpus, {opt.kaltro, "G"}), real.file("console.txt"));
    checkChild(c, "kaltro");
    // The page is full, yet the control file must record page 0 with lastSize equal to count
    // rather than 0: a run that stops at its quota keeps lastSize, as the quota branch of
    // writePages does. A page that is complete in a run that goes on leaves 0, which section (5)
    // checks.
    if (harness::readFile(real.file(kControlName)) != expected::controlFile(lastPrime, 0, count, count))
        fail("kaltro: the control file after " + std::to_string(count) + " primes is not the expected one");
    const std::string page = harness::readFile(real.file(expected::pageFileName(0)));
    // firstPage belongs to the caller and starts empty. The first call stores the page file in it
    // and the later calls compare with it, so one string must be used for one count only. Keeping
    // it across thread counts, as threadTable does, also compares the runs of different thread
    // counts.
    if (firstPage.empty())
        firstPage = page;
    else if (page != firstPage)
        fail("kaltro: the page file of " + std::to_string(count) + " primes differs from run to run");
    return c;
}

// A sieve tool writing the primes up to lastPrime into a file; the first run is checked
// against the known primes, if given.
Child sieveTool(const std::vector<std::string> &argv, const std::string &expectedLines)
{
    TempDir tool;
    // The tool's output goes into a file, so it pays for writing as kaltro does, but the file is
    // not synced. Section (8) adds the sync through durable for a stricter comparison.
    const Child p = bench::runChild(tool.path(), argv, tool.file("primes.txt"));
    checkChild(p, argv[0].c_str());
    // Empty expected lines mean that there is nothing to compare with. The callers pass them after
    // the first run, and for 10,000,000 primes, where the known list is too short.
    if (!expectedLines.empty() && harness::readFile(tool.file("primes.txt")) != expectedLines)
        fail(argv[0] + " did not print the primes it was asked for");
    return p;
}

void onePageOfMillion(const Options &opt, const std::vector<int32_t> &primes)
{
    // Used by the baseline alone. The program gets its settings from onePage, which builds them
    // from the same count and count - 1; the two must stay equal for the page files to agree.
    const std::string config = console::quietSettings(kMillion, kMillion - 1);
    std::printf("\n(2) The first 1,000,000 primes into one page of 1,000,000\n"
                "  kaltro      `kaltro G` with page size 1000000 and quota 999999 in a fresh directory,\n"
                "              KALTRO_THREADS unset: its one page fill stops at the quota with the\n"
                "              millionth prime, 15485863, saves the page file and the control file,\n"
                "              syncs them and ends by itself.\n"
                "  baseline    savePage, saveControl and the sync of the quota stop, in this process,\n"
                "              from the primes of the sieve.\n"
                "  primes      `%s 1 15485864 > file` in a fresh directory.\n"
                "  primesieve  `%s 1 15485863 -p > file` in a fresh directory.\n",
                opt.primes.c_str(), opt.primesieve.c_str());
    // Asked once before the loop, so a missing tool is reported once and not in every run.
    const bool havePrimes = installed(opt.primes, "bsdgames");
    const bool haveSieve = installed(opt.primesieve, "primesieve-bin");
    const std::string lines = primeLines(primes);
    Stats binary, baseline, primesTool, sieve;
    std::string firstPage;
    for (int r = 0; r < opt.runs; ++r) {
        TempDir base;
        baseline.add(inProcess(base.path(), "the write-only baseline", [&] {
            setUpRun(config);
            writePages(primes, 1, true);
        }));
        binary.add(onePage(opt, kMillion, kMillionthPrime, firstPage));
        // Compared with the baseline in the first run only. onePage compares the later page files
        // with firstPage, so they are tied to the baseline through it.
        if (r == 0 && firstPage != harness::readFile(base.file(expected::pageFileName(0))))
            fail("kaltro: the page file differs from the write-only baseline's");
        // primes stops before its second number and primesieve includes it. Hence 15485864 for one
        // and 15485863 for the other: both then print the same 1,000,000 primes, the last of them
        // 15485863.
        if (havePrimes)
            primesTool.add(sieveTool({opt.primes, "1", "15485864"}, r == 0 ? lines : ""));
        if (haveSieve)
            sieve.add(sieveTool({opt.primesieve, "1", "15485863", "-p"}, r == 0 ? lines : ""));
    }
    printHeader();
    printTime("kaltro", binary);
    printTime("write-only baseline", baseline);
    if (havePrimes)
        printTime("primes", primesTool);
    if (haveSieve)
        printTime("primesieve -p", sieve);
    // Target 0, so the ratio is printed without a verdict.
    printRatio("kaltro / baseline", binary, baseline, 0);
    if (havePrimes)
        printRatio("kaltro / primes", binary, primesTool, 1.0);
    if (haveSieve)
        printRatio("kaltro / primesieve -p", binary, sieve, 1.0);
}

void onePageOfTenMillion(const Options &opt)
{
    std::printf("\n(3) The first 10,000,000 primes into one page of 10,000,000\n"
                "  kaltro      `kaltro G` with page size 10000000 and quota 9999999, KALTRO_THREADS\n"
                "              unset; it stops at the quota with the 10,000,000th prime, 179424673.\n"
                "  primes      `%s 1 179424674 > file`.\n"
                "  primesieve  `%s 1 179424673 -p > file`.\n",
                opt.primes.c_str(), opt.primesieve.c_str());
    const bool havePrimes = installed(opt.primes, "bsdgames");
    const bool haveSieve = installed(opt.primesieve, "primesieve-bin");
    Stats binary, primesTool, sieve;
    std::string firstPage;
    for (int r = 0; r < opt.runs; ++r) {
        // No write-only baseline in this section: the sieve of main holds the first 1,000,000
        // primes and not ten times as many. What is checked is the control file with 179424673 as
        // the last prime, and that the page file is the same from run to run.
        binary.add(onePage(opt, 10 * kMillion, kTenMillionthPrime, firstPage));
        if (havePrimes)
            primesTool.add(sieveTool({opt.primes, "1", "179424674"}, ""));
        if (haveSieve)
            sieve.add(sieveTool({opt.primesieve, "1", "179424673", "-p"}, ""));
    }
    printHeader();
    printTime("kaltro", binary);
    if (havePrimes)
        printTime("primes", primesTool);
    if (haveSieve)
        printTime("primesieve -p", sieve);
    if (havePrimes)
        printRatio("kaltro / primes", binary, primesTool, 0.8);
    if (haveSieve)
        printRatio("kaltro / primesieve -p", binary, sieve, 0);
}

// Rows (2) and (3) of kaltro with 1, 2, 4, 8 and all CPUs as KALTRO_THREADS; every run must
// leave the same page file.
void threadTable(const Options &opt)
{
    const int32_t cpus = availableCpus();
    std::printf("\n(4) Rows (2) and (3) of kaltro by KALTRO_THREADS (%d CPUs); medians of wall time\n", cpus);
    std::vector<int32_t> counts = {1, 2, 4, 8};
    // Adds the machine's own CPU count unless it is in the list already, so no count is measured
    // twice: 12 CPUs give 1, 2, 4, 8, 12, and 8 CPUs leave the list as it is.
    if (std::find(counts.begin(), counts.end(), cpus) == counts.end())
        counts.push_back(cpus);
    std::printf("  %-18s %14s %14s\n", "KALTRO_THREADS", "1,000,000", "10,000,000");
    // Declared outside the loop over the counts, so the page files of all thread counts are
    // compared with that of the first run on one thread.
    std::string page1, page10;
    std::vector<double> one, ten;
    for (int32_t count : counts) {
        setThreads(std::to_string(count));
        // New Stats per thread count, so the medians of one count do not mix with those of the one
        // before.
        Stats s1, s10;
        for (int r = 0; r < opt.runs; ++r) {
            s1.add(onePage(opt, kMillion, kMillionthPrime, page1));
            s10.add(onePage(opt, 10 * kMillion, kTenMillionthPrime, page10));
        }
        one.push_back(s1.medianWall());
        ten.push_back(s10.medianWall());
        std::printf("  %-18d %12.3f s %12.3f s\n", count, s1.medianWall(), s10.medianWall());
    }
    // Back to the default count for the sections that follow, which are described as running with
    // KALTRO_THREADS unset.
    setThreads("");
    const double best1 = *std::min_element(one.begin(), one.end());
    const double best10 = *std::min_element(ten.begin(), ten.end());
    std::printf("  %-18s %13.2fx %13.2fx   target <= 1.25x: %s\n", "all CPUs / best", one.back() / best1,
                ten.back() / best10, one.back() <= 1.25 * best1 && ten.back() <= 1.25 * best10 ? "met" : "NOT MET");
}

void printPeaks(const char *label, const Stats &low, const Stats &high)
{
    // The difference is judged in both directions. Holding the primes in memory at 4 bytes each
    // would show: 9,000,000 more of them are about 35,000 KiB, far outside the 1024 KiB allowed.
    const double diff = high.medianPeak() - low.medianPeak();
    std::printf("  %-26s %9.0f KiB %9.0f KiB %+9.0f KiB   target within 1024 KiB: %s\n", label,
                low.medianPeak(), high.medianPeak(), diff, diff <= 1024 && diff >= -1024 ? "met" : "NOT MET");
}

void flatMemory(const Options &opt)
{
    constexpr int32_t kPage = 100000;
    // A quota equal to the page size is not reached by a full page, while one less, as in onePage,
    // stops the fill at its last prime. Lowering the quota by one would thus end the single run
    // after its first page.
    const std::string config = console::quietSettings(kPage, kPage);
    std::printf("\n(5) Peak memory (ru_maxrss from wait4) with pages of 100,000\n"
                "  one run     `kaltro G` with page size 100000 and quota 100000, which no page fill\n"
                "              reaches, so one process goes page after page; the benchmark ends it\n"
                "              (SIGKILL) once the control file records page 9 complete (1,000,000\n"
                "              primes stored), and another run once page 99 is (10,000,000 stored).\n"
                "  resumed     `kaltro G -i` runs one after another in one directory: each resumes\n"
                "              from the control file, fills one page and ends by itself; the 10th run\n"
                "              ends at 1,000,000 primes stored, the 100th at 10,000,000.\n");
    Stats one1, one10, resumed1, resumed10, resumedAll;
    for (int r = 0; r < opt.runs; ++r) {
        // Pages 9 and 99 complete stand for 10 and 100 pages of 100,000, that is 10^6 and 10^7
        // primes. Two separate processes are needed because ru_maxrss is the peak of a whole
        // process life and cannot be read for the first million alone.
        for (int32_t lastPage : {9, 99}) {
            TempDir dir;
            harness::writeFile(dir.file(kConfigName), config);
            const Child c = bench::runUntilPage(dir.path(), {opt.kaltro, "G"}, kControlName, lastPage);
            checkWatched(c, "kaltro", lastPage == 9 ? kMillionthPrime : kTenMillionthPrime, lastPage);
            (lastPage == 9 ? one1 : one10).add(c);
        }
        TempDir dir;
        harness::writeFile(dir.file(kConfigName), config);
        // Adds up the 100 processes as if they were one: the times are summed and the peak is the
        // largest, since the processes do not run at the same time. The checks between the runs
        // are not part of the sums.
        Child all;
        // The runs share one directory on purpose: each one finds its place in the control file
        // that the one before left, so a run that fails also shows in the checks after the 10th
        // and the 100th.
        for (int k = 1; k <= 100; ++k) {
            const Child c = bench::runChild(dir.path(), {opt.kaltro, "G", "-i"}, "/dev/null");
            checkChild(c, "kaltro G -i");
            all.wall += c.wall;
            all.cpu += c.cpu;
            all.peakKiB = std::max(all.peakKiB, c.peakKiB);
            if (k == 10 || k == 100) {
                const std::string control = harness::readFile(dir.file(kControlName));
                const int64_t expected = k == 10 ? kMillionthPrime : kTenMillionthPrime;
                // Run k completes page k - 1, so after the 10th the control file must say lastpage
                // 9, lastSize 0 and maxprimi 15485863. lastSize 0 marks the page as complete;
                // another value would mean that the run stopped inside it.
                if (bench::controlValue(control, "maxprimi:") != expected ||
                    bench::controlValue(control, "lastpage:") != k - 1 ||
                    bench::controlValue(control, "lastSize:") != 0)
                    fail("kaltro G -i: the control file after run " + std::to_string(k) + " is not page " +
                         std::to_string(k - 1) + " complete with maxprimi " + std::to_string(expected));
                (k == 10 ? resumed1 : resumed10).add(c);
            }
        }
        resumedAll.add(all);
    }
    std::printf("  %-26s %13s %13s %13s\n", "", "1,000,000", "10,000,000", "difference");
    printPeaks("one run", one1, one10);
    printPeaks("resumed runs (10th, 100th)", resumed1, resumed10);
    std::printf("  largest peak of the 100 resumed runs: %.0f KiB\n", resumedAll.medianPeak());
    printHeader();
    printTime("one run to 10,000,000", one10);
    printTime("100 resumed runs to 10,000,000", resumedAll);
}

// One measurement of the side by side comparison: the same settings and command for both
// programs, each in a fresh directory, alternating; the stores they leave must agree.
void sideBySide(const Options &opt, const char *label, const std::string &config, int runs,
                const std::string &fence, int wantStatus, Stats &now, Stats &before)
{
    for (int r = 0; r < runs; ++r) {
        TempDir a, b;
        for (const TempDir *dir : {&a, &b}) {
            // An empty config writes no settings file, so both programs run with their default
            // settings. The measurement called a default run uses this.
            if (!config.empty())
                harness::writeFile(dir->file(kConfigName), config);
            if (!fence.empty())
                ::mkdir(dir->file(fence).c_str(), 0700);
        }
        const Child c = bench::runChild(a.path(), {opt.kaltro, "G"}, "/dev/null");
        const Child d = bench::runChild(b.path(), {opt.before, "G"}, "/dev/null");
        // The status expected depends on the measurement: 1 where the directory at a page's name
        // ends the run, 0 where the run ends by itself. Both programs have to end in the same way,
        // or their times would cover different work.
        if (c.status != wantStatus || d.status != wantStatus)
            fail(std::string(label) + ": status " + std::to_string(c.status) + " and " + std::to_string(d.status) +
                 ", not " + std::to_string(wantStatus));
        now.add(c);
        before.add(d);
        // The second directory, left by the program given with --before, is the reference, and the
        // first must hold the same files. The reading is done for the first run only.
        if (r == 0)
            checkSameFiles(b, a, label);
        if (!fence.empty()) {
            ::rmdir(a.file(fence).c_str());
            ::rmdir(b.file(fence).c_str());
        }
    }
}

void printDifference(const char *label, const Stats &top, const Stats &bottom, double limitMs)
{
    // An absolute difference instead of a ratio, for runs so short that a few milliseconds would
    // make a large quotient. 0.025 s against 0.020 s prints +5.00 ms, within a limit of 10; a
    // faster top gives a negative number, which also meets it.
    const double ms = (top.medianWall() - bottom.medianWall()) * 1000;
    std::printf("  %-34s %+8.2f ms  target <= %.0f ms: %s\n", label, ms, limitMs, ms <= limitMs ? "met" : "NOT MET");
}

void saveProtocol(const Options &opt)
{
    // Without --before there is no program to compare with, and the section prints nothing at all.
    if (opt.before.empty())
        return;
    std::printf("\n(6) The save protocol side by side: this kaltro (page files synced in groups before the\n"
                "    control saves that record them) against %s, the saves without those syncs;\n"
                "    both `kaltro G` in fresh directories, one after the other, output to /dev/null.\n",
                opt.before.c_str());
    Stats hundredNow, hundredBefore, millionNow, millionBefore, rangeNow, rangeBefore, defNow, defBefore;
    // A directory at the name of page 10000 ends both after page 9999: status 1.
    sideBySide(opt, "1,000,000 primes in pages of 100", console::quietSettings(100, 1000), opt.runs, "prime10000.klt", 1,
               hundredNow, hundredBefore);
    sideBySide(opt, "one page of 1,000,000", console::quietSettings(kMillion, kMillion - 1), opt.runs, "", 0, millionNow,
               millionBefore);
    // At most three runs, because each one writes the page files of the whole range twice, once
    // per program. The quota equals the page size and is not reached, so the runs end by
    // themselves at the end of the range with status 0.
    sideBySide(opt, "the full range in pages of 100000", console::quietSettings(100000, 100000), std::min(opt.runs, 3), "", 0,
               rangeNow, rangeBefore);
    // At least 20 runs: a default run is short, and its target is a difference of milliseconds
    // that a handful of runs would not settle.
    sideBySide(opt, "a default run", "", std::max(opt.runs, 20), "", 0, defNow, defBefore);
    printHeader();
    printTime("pages of 100, now", hundredNow);
    printTime("pages of 100, before", hundredBefore);
    printRatio("pages of 100: now / before", hundredNow, hundredBefore, 2.0);
    printTime("one page of 1,000,000, now", millionNow);
    printTime("one page of 1,000,000, before", millionBefore);
    printRatio("one page: now / before", millionNow, millionBefore, 1.1);
    printTime("full range, pages of 100000, now", rangeNow);
    printTime("full range, pages of 100000, before", rangeBefore);
    printRatio("full range: now / before", rangeNow, rangeBefore, 1.1);
    printTime("default run, now", defNow);
    printTime("default run, before", defBefore);
    printDifference("default run: now - before", defNow, defBefore, 10);
}

// ---------------------------------------------------------------------------------------------
// (8) The whole 32-bit range and single pages on 1, 2, 4, 8 and all CPUs.

constexpr int32_t kRangePage = 100000;
constexpr int32_t kRangeLastPage = 1050;    // 105,097,565 primes below 2^31: 1050 full pages
constexpr int32_t kRangeLastSize = 97565;   // and 97,565 in the last
// 2^31 - 1 is itself a prime, so the last prime of the range and the end of the range are the same
// number.
constexpr int32_t kRangeLastPrime = INT32_MAX;
const char *const kShell = "/bin/sh";

// The first n CPUs this process may run on, as taskset's list; all of them for n 0.
std::string cpuList(size_t n)
{
    // The numbers come from the affinity mask, so gaps are possible: with CPUs 2, 3, 6 and 7
    // allowed, n 2 gives "2,3" and n 0 gives "2,3,6,7". An n beyond the count gives them all. If
    // the mask cannot be read the list is empty, and pinned then leaves a command as it is.
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                cpus.push_back(c);
    std::string list;
    for (size_t i = 0; i < cpus.size() && (n == 0 || i < n); ++i)
        list += (list.empty() ? "" : ",") + std::to_string(cpus[i]);
    return list;
}

// A tool that prints the primes, its output into file and synced before the command ends, as
// kaltro syncs its own files.
std::vector<std::string> durable(const std::vector<std::string> &tool, const std::string &file)
{
    // The shell takes the first word after the script as $0 and the rest as "$@", so the tool and
    // its arguments reach it unchanged by quoting. Only file is pasted into the script, so it must
    // be a plain word such as primes.txt. The && keeps a failing tool's status instead of hiding
    // it behind that of sync.
    std::vector<std::string> argv = {kShell, "-c", "\"$0\" \"$@\" > " + file + " && sync " + file};
    argv.insert(argv.end(), tool.begin(), tool.end());
    return argv;
}

// Lets the disk finish what earlier commands left to it (the write-back of their files, the
// discards of those removed), so that no command pays for another's.
void settle()
{
    ::sync();
    ::usleep(500 * 1000);
}

// `kaltro G` over the whole range in pages of 100000 in dir, on the CPUs of list, with
// KALTRO_THREADS unset; it ends by itself at 2147483647. The control file and the last page
// are checked against the known primes.
Child fullRange(const Options &opt, const std::string &list, const TempDir &dir, const std::string &lastPage)
{
    // The quota is the largest number an int32_t holds, more than the size of a page, so it does
    // not end a fill.
    harness::writeFile(dir.file(kConfigName), console::quietSettings(kRangePage, INT32_MAX));
    // Before the clock starts, so the wait is not part of the run's time.
    settle();
    const Child c = bench::runChild(dir.path(), pinned(list, {opt.kaltro, "G"}), dir.file("console.txt"));
    checkChild(c, "kaltro over the range");
    // The control file must give lastSize 97565 on page 1050. A single prime missed or added on an
    // earlier page would change the size of the last page, so this also tests the count of the
    // 105,000,000 primes before it.
    if (harness::readFile(dir.file(kControlName)) !=
        expected::controlFile(kRangeLastPrime, kRangeLastPage, kRangePage, kRangeLastSize))
        fail("kaltro over the range: the control file is not that of the end of the range");
    if (harness::readFile(dir.file(expected::pageFileName(kRangeLastPage))) != lastPage)
        fail("kaltro over the range: the last page file does not hold the last primes of the range");
    return c;
}

Child tool(const std::string &list, const std::vector<std::string> &argv)
{
    TempDir out;
    settle();
    // taskset stands outermost, so the shell, the tool and the sync all run on the CPUs of list.
    // The primes go to the file through the shell's redirection, which leaves nothing but stray
    // output for /dev/null.
    const Child c = bench::runChild(out.path(), pinned(list, durable(argv, "primes.txt")), "/dev/null");
    checkChild(c, argv[0].c_str());
    return c;
}

// The page files of a range run, read into memory, with the last prime of each.
struct RangeStore {
    // Both vectors are indexed by page number, 0 to 1050. The texts take as much memory as the
    // page files take on the disk, more than a gigabyte, for as long as the store lives.
    std::vector<std::string> pages;
    std::vector<int32_t> lastPrimes;
};

RangeStore readRangeStore(const TempDir &dir)
{
    RangeStore store;
    for (int32_t n = 0; n <= kRangeLastPage; ++n) {
        store.pages.push_back(harness::readFile(dir.file(expected::pageFileName(n))));
        const std::string &text = store.pages.back();
        // Finds the last number in the text from behind: the last digit, then the last character
        // before it that is not one. In "12 97\n" the last digit is at 4 and the blank at 2, so
        // the number starts at 3 and is 97. A text that is nothing but the number also works, as
        // npos + 1 is 0. A text without digits gives 0.
        const size_t end = text.find_last_of("0123456789");
        const size_t begin = text.find_last_not_of("0123456789", end) + 1;
        store.lastPrimes.push_back(end == std::string::npos ? 0 : std::atoi(text.substr(begin, end + 1 - begin).c_str()));
    }
    return store;
}

// Runs body with this thread on the CPUs of list (taskset's list of numbers), as taskset
// would start a program.
template <typename F>
Child pinnedHere(const std::string &list, F body)
{
    cpu_set_t before, on;
    CPU_ZERO(&on);
    // atoi stops at the comma, so the list is read number by number: in "0,2,5" the reading starts
    // at 0, 2 and 4 and sets the CPUs 0, 2 and 5.
    for (size_t at = 0; at < list.size();) {
        CPU_SET(std::atoi(list.c_str() + at), &on);
        const size_t comma = list.find(',', at);
        at = comma == std::string::npos ? list.size() : comma + 1;
    }
    // The old mask is read first, and the new one is set only if that worked, since it could not
    // be put back otherwise. The 0 means the calling thread; threads that body starts inherit its
    // mask. An empty list gives an empty mask, which the kernel refuses, and that is reported
    // below.
    const bool pinned = ::sched_getaffinity(0, sizeof before, &before) == 0 && ::sched_setaffinity(0, sizeof on, &on) == 0;
    if (!pinned)
        fail("the floor could not be pinned to the CPUs " + list);
    const Child c = body();
    // The mask must be put back, because cpuList reads it: otherwise a later call would find only
    // the CPUs of this measurement.
    if (pinned)
        ::sched_setaffinity(0, sizeof before, &before);
    return c;
}

// The floor of the range: the page files of a range run, read into memory beforehand, and its
// control saves put on the disk by the program's own save code, with nothing computed: the
// temporary names, groups, syncs, renames and cache release of `kaltro G` over the range, in
// this process on the CPUs of list. The files left must be the run's.
Child rangeFloor(const RangeStore &store, const std::string &list)
{
    TempDir dir;
    const std::string config = console::quietSettings(kRangePage, INT32_MAX);
    harness::writeFile(dir.file(kConfigName), config);
    settle();
    // The whole last page, where the full pages below get by with their last prime. It is saved as
    // partial, and the control file then records its size, so the current page has to hold 97,565
    // primes and not one.
    const std::vector<int32_t> last = expected::lastPrimesOfTheRange(static_cast<size_t>(kRangeLastSize));
    // The pinning is outside and inProcess inside, so setting the CPUs is not timed, while the
    // set-up of the run is, as it is for the program itself.
    const Child c = pinnedHere(list, [&] {
        return inProcess(dir.path(), "the floor", [&] {
            setUpRun(config);
            for (int32_t n = 0; n < kRangeLastPage; ++n) {
                // The current page as a page fill leaves it: its last prime is what the
                // control file records.
                fillCurrentPage(n, &store.lastPrimes[static_cast<size_t>(n)], 1);
                // Saves a text that is ready, so neither the search for primes nor the formatting
                // of the page is part of the floor.
                savePageText(n, store.pages[static_cast<size_t>(n)]);
                saveControl(kInRun, kPageDone);
            }
            // The end of the range: the partial last page, as the page fill saves it.
            fillCurrentPage(kRangeLastPage, last.data(), kRangeLastSize);
            saves.startLastSaves();
            savePageText(kRangeLastPage, store.pages[static_cast<size_t>(kRangeLastPage)]);
            saveControl(kInRun, kPagePartial);
            // Part of the timed body: the floor ends when its files are on the disk, like the run
            // it is compared with.
            syncRun();
        });
    });
    if (harness::readFile(dir.file(kControlName)) !=
        expected::controlFile(kRangeLastPrime, kRangeLastPage, kRangePage, kRangeLastSize))
        fail("the floor: the control file is not that of the end of the range");
    // The first two pages, the middle one, 525, and the partial last one stand for the rest;
    // together with the control file they show that the texts went to the right names.
    for (int32_t n : {0, 1, kRangeLastPage / 2, kRangeLastPage})
        if (harness::readFile(dir.file(expected::pageFileName(n))) != store.pages[static_cast<size_t>(n)])
            fail("the floor: page file " + std::to_string(n) + " is not the range run's");
    return c;
}

// The primes from 2 on, by the sieve, whole segments of them until there are at least most, or
// to the end of the 32-bit range.
std::vector<int32_t> sievedPrimes(size_t most)
{
    // The argument is a lower bound: a segment is taken whole, so more primes than asked for may
    // come back. SIZE_MAX asks for everything up to the end of the range. The sieve has no handle
    // to tell its users apart, so two walks through it must not be interleaved.
    std::vector<int32_t> primes;
    sieveStart();
    for (std::vector<uint32_t> segment; primes.size() < most;) {
        sieveNext(segment);
        if (segment.empty())
            break;
        primes.insert(primes.end(), segment.begin(), segment.end());
    }
    return primes;
}

// The compute of the range alone, as a page fill on one thread does it: the engine's answers
// from 2 to the end of the range, taken a run at a time, and each page's text formatted in
// memory, nothing written; in this process, on the CPUs of list. The last prime of every page
// and the texts of a few pages must be the range run's.
Child rangeCompute(const RangeStore &store, const std::string &list)
{
    // The divisors from the sieve, in index order: the primes up to the root of the range.
    struct Sieved : DivisorSource {
        // The root of 2^31 is about 46,341, and 4,792 primes lie below it, so 5000 covers all the
        // divisors that can be needed. divisor() indexes without a test, so a smaller number here
        // could lead to a read past the end.
        std::vector<int32_t> primes = sievedPrimes(5000);
        int32_t divisor(int32_t i) override { return primes[static_cast<size_t>(i)]; }
        bool divisorInMemory(int32_t i, int32_t &value) override
        {
            value = primes[static_cast<size_t>(i)];
            return true;
        }
    } divisors;
    // Remembered because the engine's thread count belongs to the whole process; it is set to 1
    // for this measurement and put back at the end.
    const int32_t threads = threadCount();
    resetEngine();
    setTestingThreads(1);
    useDivisors(divisors);
    std::vector<int32_t> page(static_cast<size_t>(kRangePage)), lastPrimes;
    // One slot per page, of which four get a text. The others stay empty, and the comparison at
    // the end takes empty as not kept.
    std::vector<std::string> kept(static_cast<size_t>(kRangeLastPage) + 1);
    std::unique_ptr<char[]> text;
    // Takes the page's number from the count of last primes so far, so push_back must remain the
    // last step. The first page is number 0, and page 1050 starts at index 105,000,000, which
    // still fits an int32_t. The text is copied for four pages only, as the copying falls into the
    // measured time.
    const auto pageDone = [&](int32_t count) {
        const int32_t number = static_cast<int32_t>(lastPrimes.size());
        const std::string_view bytes = formatPage(number * kRangePage, page.data(), count, text);
        if (number == 0 || number == 1 || number == kRangeLastPage / 2 || number == kRangeLastPage)
            kept[static_cast<size_t>(number)] = std::string(bytes);
        lastPrimes.push_back(page[static_cast<size_t>(count - 1)]);
    };
    const Child c = pinnedHere(list, [&] {
        const Span span;
        int32_t filled = 0;
        // 64 bits, because the last prime is 2147483647 and the candidate after it would overflow
        // an int32_t. The loop has no condition: nextPrime ends it with a value beyond
        // kLastCandidate.
        for (int64_t candidate = 2;;) {
            const int32_t *ready = nullptr;
            // Two ways to the next primes. Those already found are copied as a run, with the room
            // left in the page as the limit, so the copy cannot pass its end. If none are ready,
            // nextPrime searches for a single one, and the next turn asks for a run again.
            const int32_t run = readyPrimes(candidate, kRangePage - filled, ready);
            if (run > 0) {
                std::copy(ready, ready + run, page.begin() + filled);
                filled += run;
                // Continues right after the last prime copied, so no prime is taken twice and none
                // is passed over.
                candidate = static_cast<int64_t>(ready[run - 1]) + 1;
            } else {
                candidate = nextPrime(candidate);
                if (candidate > kLastCandidate)
                    break;
                page[static_cast<size_t>(filled++)] = static_cast<int32_t>(candidate++);
            }
            if (filled == kRangePage) {
                pageDone(filled);
                filled = 0;
            }
        }
        // The last page is not full: 97,565 primes remain after page 1049. Without this they would
        // lack a text and a last prime, and the comparison with the range run would fail.
        if (filled > 0)
            pageDone(filled);
        return span.done();
    });
    // The engine was given divisors, a local object, so it is reset before that object goes out of
    // scope.
    resetEngine();
    setTestingThreads(threads);
    // Compares the number of pages as well as the last prime of each, so a prime lost or doubled
    // on one page shows in the pages after it too.
    if (lastPrimes != store.lastPrimes)
        fail("the compute of the range: the last primes of its pages are not the range run's");
    for (size_t n = 0; n < kept.size(); ++n)
        if (!kept[n].empty() && kept[n] != store.pages[n])
            fail("the compute of the range: the text of page " + std::to_string(n) + " is not the range run's");
    return c;
}

void printCpu(const char *label, const Stats &s)
{
    std::printf("  %-34s %8.3f s  (%6.3f .. %6.3f)  %7.3f s\n", label, s.medianWall(), s.minWall(), s.maxWall(),
                s.medianCpu());
}

// Like printRatio, but over CPU time, which adds up the work of all threads. More threads shorten
// the wall time and leave this ratio about the same, so it shows what the threads themselves cost.
void printCpuRatio(const char *label, const Stats &top, const Stats &bottom, double target)
{
    const double ratio = bottom.medianCpu() > 0 ? top.medianCpu() / bottom.medianCpu() : 0;
    std::printf("  %-34s %8.2fx   target <= %gx: %s\n", label, ratio, target, ratio <= target ? "met" : "NOT MET");
}

void rangeByCpus(const Options &opt)
{
    std::printf("\n(8) The whole range in pages of 100000, and one page of 10,000,000 and of 1,000,000, on\n"
                "    1, 2, 4, 8 and all CPUs (`taskset -c CPUS` before every command), side by side; every\n"
                "    output durable: kaltro syncs its files, the tools end with `sync FILE`.\n"
                "  kaltro range  `kaltro G`, page size 100000, quota 2147483647, KALTRO_THREADS unset:\n"
                "                it ends by itself at 2147483647 (1051 page files, 1.16 GB).\n"
                "  kaltro page   `kaltro G`, one page of 10000000 (of 1000000), quota one less;\n"
                "                the page of 10^7 of kaltro and of primesieve timed on a second run.\n"
                "  primes        `sh -c '%s 1 2147483648 > f && sync f'` (179424674, 15485864).\n"
                "  primesieve    `sh -c '%s 1 2147483647 -p > f && sync f'` (179424673, 15485863).\n"
                "  write-only    `sh -c 'cat prime*.klt > f && sync f'` over the page files of the\n"
                "                last kaltro range run.\n"
                "  floor         the page files of the first kaltro range run, read into memory\n"
                "                beforehand, and its control saves, put on the disk in this process,\n"
                "                on the same CPUs, by the program's own save code: the temporary\n"
                "                names, groups, syncs, renames and cache release of the range run,\n"
                "                nothing computed.\n"
                "  compute       on one CPU, in this process: the engine's primes of the range as\n"
                "                a page fill on one thread takes them, and every page's text\n"
                "                formatted in memory, nothing written. Where nothing overlaps, as\n"
                "                on one CPU, the range takes about the floor and this: an estimate,\n"
                "                for the floor reads its texts from memory where a run has them in\n"
                "                the processor's cache, and runs have taken less.\n",
                opt.primes.c_str(), opt.primesieve.c_str());
    // This section needs all three tools, since its table and ratios set them side by side. The
    // test stops at the first one not found, so only that one is named.
    if (!installed(opt.primes, "bsdgames") || !installed(opt.primesieve, "primesieve-bin") ||
        !installed(kTaskset, "util-linux"))
        return;
    const std::string lastPage = expected::pageFile(
        kRangeLastPage, kRangePage, expected::lastPrimesOfTheRange(static_cast<size_t>(kRangeLastSize)));
    const int32_t cpus = availableCpus();
    // Drops the counts that reach the machine's own and then adds 0, which cpuList reads as all.
    // With 12 CPUs the list is 1, 2, 4, 8, 0; with 4 it is 1, 2, 0, so the full machine is not
    // measured twice.
    std::vector<size_t> counts = {1, 2, 4, 8};
    while (!counts.empty() && counts.back() >= static_cast<size_t>(cpus))
        counts.pop_back();
    counts.push_back(0); // all
    const int runs = std::min(opt.runs, 3);
    setThreads("");
    // Per count of CPUs: kaltro's range, its floor and primesieve's range; kaltro's page of 10^7
    // and primesieve's.
    std::vector<Stats> range(counts.size()), floor(counts.size()), sieveRange(counts.size());
    std::vector<Stats> page(counts.size()), sievePage(counts.size());
    RangeStore store;
    Stats compute1, primes1, primes2, primesAll, writeOnly, millionAll, sieveMillion;
    std::string page10, page1;
    for (int r = 0; r < runs; ++r) {
        for (size_t i = 0; i < counts.size(); ++i) {
            const std::string list = cpuList(counts[i]);
            {
                // The block ends the life of the directory before the floor starts, so the page
                // files of the run and those of the floor are not on the disk at the same time.
                TempDir dir;
                range[i].add(fullRange(opt, list, dir, lastPage));
                // Filled by the first range run and kept for the whole section: each floor writes
                // these texts and each compute is compared with them.
                if (store.pages.empty())
                    store = readRangeStore(dir);
                // Has to be inside the block, because cat reads the page files that the range run
                // has just left there.
                if (counts[i] == 0) {
                    settle();
                    writeOnly.add(bench::runChild(
                        dir.path(), pinned(list, {kShell, "-c", "cat prime*.klt > f && sync f"}), "/dev/null"));
                }
            }
            floor[i].add(rangeFloor(store, list));
            settle();
            // A page of 10^7 is measured on its second run: the first after the release of more
            // than a gigabyte (the floor's page files, the range tools' outputs) takes the
            // machine's first touch of the memory freed, up to 2.5 times the second's time here.
            onePage(opt, 10 * kMillion, kTenMillionthPrime, page10, list);
            page[i].add(onePage(opt, 10 * kMillion, kTenMillionthPrime, page10, list));
            // Measured on one CPU only, as it sets the engine to a single thread.
            if (counts[i] == 1)
                compute1.add(rangeCompute(store, list));
            sieveRange[i].add(tool(list, {opt.primesieve, "1", "2147483647", "-p"}));
            tool(list, {opt.primesieve, "1", "179424673", "-p"}); // its second run, as kaltro's
            sievePage[i].add(tool(list, {opt.primesieve, "1", "179424673", "-p"}));
            // primes is run on one CPU, on two and on all, not on the counts between. Its stop of
            // 2147483648 is exclusive, so it prints 2147483647 as its last prime.
            if (counts[i] == 1) {
                primes1.add(tool(list, {opt.primes, "1", "2147483648"}));
            } else if (counts[i] == 2) {
                primes2.add(tool(list, {opt.primes, "1", "2147483648"}));
            } else if (counts[i] == 0) {
                primesAll.add(tool(list, {opt.primes, "1", "2147483648"}));
                settle();
                millionAll.add(onePage(opt, kMillion, kMillionthPrime, page1, list));
                sieveMillion.add(tool(list, {opt.primesieve, "1", "15485863", "-p"}));
            }
        }
    }
    // The whole range and the page of 10^7, wall and cpu, by the count of CPUs.
    const struct {
        // Refers to the vectors above without copying them. The header and the rows both walk this
        // array, so a new column needs one line here and nothing further down.
        const char *name;
        const std::vector<Stats> &stats;
    } columns[] = {{"kaltro range", range},
                   {"floor", floor},
                   {"primesieve range", sieveRange},
                   {"kaltro 10^7 page", page},
                   {"primesieve 10^7", sievePage}};
    std::printf("  %-8s", "CPUs");
    for (const auto &column : columns)
        std::printf(" %21s", column.name);
    std::printf("\n  %-8s", "");
    for (size_t n = 0; n < std::size(columns); ++n)
        std::printf(" %9s   %7s  ", "wall", "cpu");
    std::printf("\n");
    for (size_t i = 0; i < counts.size(); ++i) {
        // The strings built in the arguments live until the printf call is over, so their c_str()
        // can be used in it. A count of 0 is shown as the number of CPUs with "(all)".
        std::printf("  %-8s", counts[i] == 0 ? (std::to_string(cpus) + " (all)").c_str() : std::to_string(counts[i]).c_str());
        for (const auto &column : columns)
            std::printf(" %9.3f s %7.3f s", column.stats[i].medianWall(), column.stats[i].medianCpu());
        std::printf("\n");
    }
    // Index 0 is the entry for one CPU. On a machine with a single CPU the list holds nothing but
    // the entry for all, which is then the same thing.
    const Stats &sieve1 = sieveRange[0], &sievePage1 = sievePage[0];
    printHeader();
    printCpu("1 CPU: compute of the range", compute1);
    printCpu("1 CPU: primesieve -p, range", sieve1);
    printCpu("1 CPU: primes, range", primes1);
    printCpu("1 CPU: primesieve -p, 10^7 page", sievePage1);
    // With more than two entries the list starts 1, 2, so index 1 is two CPUs. With exactly two it
    // is 1 and all, and index 1 would be the wrong line.
    if (counts.size() > 2)
        printCpu("2 CPUs: primesieve -p, range", sieveRange[1]);
    printCpu("2 CPUs: primes, range", primes2);
    printCpu("all: primesieve -p, range", sieveRange.back());
    printCpu("all: primes, range", primesAll);
    printCpu("all: write-only, range", writeOnly);
    printCpu("all: kaltro, 10^6 page", millionAll);
    printCpu("all: primesieve -p, 10^6 page", sieveMillion);
    for (size_t i = 0; i < counts.size(); ++i) {
        // The target is wider on one CPU, 1.3 against 1.1, since computing and saving have to
        // share it and cannot overlap.
        const std::string label = "range / floor on " + (counts[i] == 0 ? std::string("all") : std::to_string(counts[i]));
        printRatio(label.c_str(), range[i], floor[i], counts[i] == 1 ? 1.3 : 1.1);
    }
    // What a run on one CPU would take if it computed and saved strictly in turn: a floor of 4 s
    // and a compute of 1 s give 1.25x, to be read beside the measured range / floor above.
    if (floor[0].medianWall() > 0)
        std::printf("  %-34s %8.2fx   (floor + compute) / floor: one CPU where nothing overlaps\n",
                    "range / floor on 1, estimate", (floor[0].medianWall() + compute1.medianWall()) / floor[0].medianWall());
    printRatio("1 CPU: 10^7 page / primesieve -p", page[0], sievePage1, 0.25);
    printCpuRatio("1 CPU: range cpu / primesieve -p cpu", range[0], sieve1, 0.35);
    printRatio("1 CPU: range / primesieve -p", range[0], sieve1, 0.7);
    printRatio("1 CPU: range / primes", range[0], primes1, 0.4);
    printRatio("1 CPU: 10^7 page / primesieve -p", page[0], sievePage1, 0.8);
    if (counts.size() > 2)
        printRatio("2 CPUs: range / primesieve -p", range[1], sieveRange[1], 0.5);
    printRatio("all: range / write-only", range.back(), writeOnly, 1.5);
    printRatio("all: 10^6 page / primesieve -p", millionAll, sieveMillion, 0.8);
    for (size_t i = 0; i < counts.size(); ++i) {
        const std::string label = "cpu of the range on " +
                                  (counts[i] == 0 ? std::string("all") : std::to_string(counts[i])) + " / 1-CPU primesieve";
        // Each count of CPUs is divided by primesieve on one CPU, not on the same number, so the
        // lines show whether the total work grows as threads are added.
        printCpuRatio(label.c_str(), range[i], sieve1, 1.0);
    }
}

// The answers of kaltro-query on a store, against its start-up and a classic sieve tool.
constexpr int32_t kQueryPage = 100000;

// The four values of a store's control file.
struct StoreFacts {
    int64_t maxprimi = -1, lastpage = -1, lastSize = -1;
    // With lastSize 0 the last page is complete and counts in full: lastpage 99 gives 100 *
    // 100,000 = 10,000,000. Otherwise the pages before it count in full and lastSize is added:
    // 1050 and 97565 give 105,097,565. This holds for pages of 100,000, so a store given with
    // --store must have them.
    int64_t primes() const { return (lastpage + (lastSize == 0 ? 1 : 0)) * kQueryPage + lastSize; }
};

StoreFacts storeFacts(const std::string &dir)
{
    const std::string control = harness::readFile(dir + "/" + kControlName);
    StoreFacts f;
    f.maxprimi = bench::controlValue(control, "maxprimi:");
    f.lastpage = bench::controlValue(control, "lastpage:");
    f.lastSize = bench::controlValue(control, "lastSize:");
    return f;
}

// A store that kaltro builds in pages of 100,000 until page lastPage is complete.
void buildStore(const Options &opt, const std::string &dir, int32_t lastPage, int64_t lastPrime)
{
    // The quota equals the page size and is not reached, so the program goes on from page to page
    // until it is ended after lastPage.
    harness::writeFile(dir + "/" + kConfigName, console::quietSettings(kQueryPage, kQueryPage));
    const Child c = bench::runUntilPage(dir, {opt.kaltro, "G"}, kControlName, lastPage);
    checkWatched(c, "kaltro", lastPrime, lastPage);
    std::printf("  built by kaltro in %.1f s: %s", c.wall, c.control.c_str());
}

// Runs kaltro-query with words in dir, runs times; each answer must be expected.
Stats timeQuery(const Options &opt, const std::string &dir, const std::vector<std::string> &words,
                const std::string &expected, int runs, int wantStatus = 0)
{
    Stats stats;
    const TempDir answers;
    for (int r = 0; r < runs; ++r) {
        std::vector<std::string> argv = {opt.query};
        argv.insert(argv.end(), words.begin(), words.end());
        const Child c = bench::runChild(dir, argv, answers.file("answer"));
        if (c.status != wantStatus)
            fail("kaltro-query " + words[0] + " ended with status " + std::to_string(c.status));
        // The status is tested in every run and the text in the first one only. Empty expected
        // means that the text is not compared. The message is cut to 40 characters because the
        // answer to range is the whole list of primes.
        if (r == 0 && !expected.empty() && harness::readFile(answers.file("answer")) != expected)
            fail("kaltro-query " + words[0] + " did not answer " + expected.substr(0, 40));
        stats.add(c);
    }
    return stats;
}

void queryStore(const Options &opt)
{
    const bool havePrimes = ::access(opt.primes.c_str(), X_OK) == 0;
    std::printf("\n(7) kaltro-query on a store in pages of 100,000 built by kaltro\n"
                "  start-up    `kaltro-query --version`, the cost of a process.\n"
                "  nth, count, is   one question each, near the middle and at the end of the store.\n"
                "  range       `kaltro-query range 2 MAX > file`, every stored prime, against\n"
                "              `primes 2 MAX+1 > file` printing the same primes.\n"
                "  verify      `kaltro-query verify`, against the same run of primes; its peak memory\n"
                "              on a store of 1,000,000 primes and on one of 10,000,000.\n"
                "  stats --json, plot   one pass over every page each (the first prime, the gaps,\n"
                "              pi(x) sampled), against range; their peak memory as verify's.\n");
    if (!havePrimes)
        std::printf("  primes      %s is not installed (Debian: apt-get install bsdgames): skipped.\n",
                    opt.primes.c_str());
    // Two stores are built unless one is given: the large one for the timings, the small one only
    // for the peak memory, to show whether it grows with the store.
    TempDir small, large;
    std::string storeDir = opt.store;
    if (storeDir.empty()) {
        buildStore(opt, small.path(), 9, kMillionthPrime);
        buildStore(opt, large.path(), 99, kTenMillionthPrime);
        storeDir = large.path();
    }
    // Taken from the control file and not from the page numbers asked for, because a store that
    // was given can have any size and one just built may have gone a page further before it was
    // ended.
    const StoreFacts f = storeFacts(storeDir);
    if (f.maxprimi < 2) {
        fail("no store in " + storeDir);
        return;
    }
    const int32_t last = static_cast<int32_t>(f.maxprimi);
    const int64_t n = f.primes();
    std::printf("  the store: %lld primes, up to %d\n", static_cast<long long>(n), last);
    // Questions answered in about the time a process takes to start need more runs for a steady
    // median: 5 runs become 21 and 10 become 40.
    const int quick = std::max(21, opt.runs * 4);
    // Found independently of the store, and the source of the answers expected below. If the count
    // does not agree with the control file the section ends, since its expected answers would not
    // belong to this store.
    const std::vector<int32_t> primes = expected::primesUpTo(last);
    if (static_cast<int64_t>(primes.size()) != n) {
        fail("the store records " + std::to_string(n) + " primes up to " + std::to_string(last) + ", not " +
             std::to_string(primes.size()));
        return;
    }
    const std::string all = primeLines(primes);
    // nth counts from 1 and the vector from 0. With 10,000,000 primes middle is 5,000,000 and its
    // prime stands at index 4,999,999. count of that prime must then give middle back, so the two
    // questions check each other.
    const int64_t middle = n / 2;
    const int32_t middlePrime = primes[static_cast<size_t>(middle - 1)];
    const Stats version = timeQuery(opt, storeDir, {"--version"}, "", quick);
    const Stats nthQ = timeQuery(opt, storeDir, {"nth", std::to_string(middle)}, std::to_string(middlePrime) + "\n", quick);
    const Stats countQ = timeQuery(opt, storeDir, {"count", std::to_string(middlePrime)}, std::to_string(middle) + "\n", quick);
    const Stats isQ = timeQuery(opt, storeDir, {"is", std::to_string(last)}, std::to_string(last) + " is prime\n", quick);
    // The number before the largest prime is even and so not a prime, for a store that goes beyond
    // 3. A negative answer ends with status 1, which is why the wanted status is given here.
    const Stats isNotQ = timeQuery(opt, storeDir, {"is", std::to_string(last - 1)}, std::to_string(last - 1) + " is not prime\n", quick, 1);
    const Stats rangeQ = timeQuery(opt, storeDir, {"range", "2", std::to_string(last)}, all, opt.runs);
    const std::string verified = "verified: " + std::to_string(n) + " primes in " + std::to_string(f.lastpage + 1) +
                                 " pages, 2 to " + std::to_string(last) + "\n";
    const Stats verifyQ = timeQuery(opt, storeDir, {"verify"}, verified, opt.runs);
    const TempDir pictures; // outside the store, which plot leaves as it is
    const std::string picture = pictures.file("primes.svg");
    const Stats jsonQ = timeQuery(opt, storeDir, {"stats", "--json"}, "", opt.runs);
    const Stats plotQ = timeQuery(opt, storeDir, {"plot", picture}, "", opt.runs);
    // Hides the function sieveTool inside this method, so the runs of primes below are started
    // with runChild directly.
    Stats sieveTool;
    if (havePrimes) {
        const TempDir tool;
        for (int r = 0; r < opt.runs; ++r) {
            // Widened before the addition: on a store of the whole range last is 2147483647, and
            // adding 1 to an int32_t would overflow. The 1 is needed because primes stops before
            // its second number.
            const Child p = bench::runChild(tool.path(), {opt.primes, "2", std::to_string(int64_t(last) + 1)},
                                            tool.file("primes.txt"));
            checkChild(p, "primes");
            sieveTool.add(p);
            if (r == 0 && harness::readFile(tool.file("primes.txt")) != all)
                fail("primes did not print the same primes as range");
        }
    }
    printHeader();
    printTime("kaltro-query --version", version);
    printTime("nth (middle)", nthQ);
    printTime("count (middle)", countQ);
    printTime("is (the largest, a prime)", isQ);
    printTime("is (the largest - 1)", isNotQ);
    printTime("range, whole store", rangeQ);
    printTime("verify", verifyQ);
    printTime("stats --json", jsonQ);
    printTime("plot", plotQ);
    if (havePrimes)
        printTime("primes, the same range", sieveTool);
    printRatio("nth / --version", nthQ, version, 10);
    printRatio("count / --version", countQ, version, 10);
    printRatio("is / --version", isQ, version, 10);
    printRatio("is (not prime) / --version", isNotQ, version, 10);
    if (havePrimes) {
        printRatio("range / primes", rangeQ, sieveTool, 1.5);
        printRatio("verify / primes", verifyQ, sieveTool, 2.0);
    }
    // Both read what range reads and print next to nothing.
    printRatio("stats --json / range", jsonQ, rangeQ, 1.0);
    printRatio("plot / range", plotQ, rangeQ, 1.0);
    // Growth can only be shown with two stores, so the comparison is left out for a store that was
    // given, and its own peaks are printed instead.
    if (opt.store.empty()) {
        const StoreFacts s = storeFacts(small.path());
        const std::string smallVerified = "verified: " + std::to_string(s.primes()) + " primes in " +
                                          std::to_string(s.lastpage + 1) + " pages, 2 to " +
                                          std::to_string(s.maxprimi) + "\n";
        const Stats verifySmall = timeQuery(opt, small.path(), {"verify"}, smallVerified, opt.runs);
        std::printf("  %-26s %13s %13s %13s\n", "peak memory", "1,000,000", "10,000,000", "difference");
        printPeaks("verify", verifySmall, verifyQ);
        printPeaks("range (whole store)",
                   timeQuery(opt, small.path(), {"range", "2", std::to_string(s.maxprimi)}, "", opt.runs), rangeQ);
        printPeaks("stats --json", timeQuery(opt, small.path(), {"stats", "--json"}, "", opt.runs), jsonQ);
        printPeaks("plot", timeQuery(opt, small.path(), {"plot", picture}, "", opt.runs), plotQ);
    } else {
        std::printf("  peak memory of verify: %.0f KiB, of range: %.0f KiB\n", verifyQ.medianPeak(),
                    rangeQ.medianPeak());
    }
}

// The Python module on a store, against a sieve tool and against the library's own calls.
void pythonModule(const Options &opt)
{
    std::printf("\n(P) The Python module kaltro on a store in pages of 100,000, on one CPU (`taskset -c`)\n"
                "  primes()    `store.primes(0, store.largest)`: every stored prime into one array,\n"
                "              against `%s 0 MAX -p -t 1 > /dev/null`; its peak memory above\n"
                "              that of a process that opens the store, against the array's 4 bytes\n"
                "              a prime.\n"
                "  per call    nth, count and `in` from Python, against the same calls of the\n"
                "              library in this process, over the same 100,000 random numbers, warm.\n",
                opt.primesieve.c_str());
#ifndef KALTRO_PYTHON_MODULE_DIR
    std::printf("  the Python module is not built: skipped.\n");
#else
    if (!installed(opt.primesieve, "primesieve-bin") || !installed(kTaskset, "util-linux"))
        return;
    TempDir large;
    std::string storeDir = opt.store;
    if (storeDir.empty()) {
        buildStore(opt, large.path(), 99, kTenMillionthPrime);
        storeDir = large.path();
    }
    // Opened in this process too, for its size and largest prime and later for the calls that the
    // Python ones are compared with.
    const kaltro::Store store(storeDir);
    const int64_t n = store.primes(), last = store.largest();
    std::printf("  the store: %lld primes, up to %lld\n", static_cast<long long>(n), static_cast<long long>(last));
    // A single CPU for the scripts, for primesieve and later for the library's calls in this
    // process, so the two sides of each comparison run on the same one.
    const std::string cpu = cpuList(1);
    ::setenv("PYTHONPATH", KALTRO_PYTHON_MODULE_DIR, 1);
    const std::vector<std::string> python = {KALTRO_PYTHON, KALTRO_SOURCE_DIR "/bench/python_bench.py"};
    // Builds the command from the interpreter, the script and its words, and runs it pinned.
    // Scripts start in storeDir, so out and the file names among the words have to be absolute.
    const auto script = [&](std::vector<std::string> words, const std::string &out) {
        std::vector<std::string> argv = python;
        argv.insert(argv.end(), words.begin(), words.end());
        const Child c = bench::runChild(storeDir, pinned(cpu, argv), out);
        checkChild(c, "python_bench.py");
        return c;
    };
    const TempDir work;
    Stats primesQ, opened, sieve;
    for (int r = 0; r < opt.runs; ++r) {
        // A process that opens the store and does not ask for the primes. Its peak is subtracted
        // from that of primes() below, so the interpreter and the module do not count as memory of
        // the array.
        opened.add(script({"import", storeDir}, "/dev/null"));
        primesQ.add(script({"primes", storeDir, std::to_string(n)}, "/dev/null"));
        const Child p = bench::runChild(work.path(),
                                        pinned(cpu, {opt.primesieve, "0", std::to_string(last), "-p", "-t", "1"}),
                                        "/dev/null");
        checkChild(p, "primesieve");
        sieve.add(p);
    }
    // The same random numbers for both sides: an n from 1 to n, an x from 2 to the largest.
    const int32_t kCalls = 100000;
    std::vector<int64_t> ns, xs;
    // A fixed start, so each run of the benchmark asks the same questions. It must not be 0:
    // shifting and xoring would keep it at 0 and all the numbers would be the same.
    uint64_t seed = 88172645463325252ULL;
    std::string numbers;
    for (int32_t i = 0; i < kCalls; ++i) {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        // The remainder is 0 to n - 1, so the 1 added gives a valid position in the store. Below,
        // the remainder by last - 1 plus 2 gives 2 up to last. The remainders are taken unsigned,
        // so they cannot be negative.
        ns.push_back(1 + static_cast<int64_t>(seed % static_cast<uint64_t>(n)));
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        xs.push_back(2 + static_cast<int64_t>(seed % static_cast<uint64_t>(last - 1)));
        numbers += std::to_string(ns.back()) + " " + std::to_string(xs.back()) + "\n";
    }
    harness::writeFile(work.file("numbers"), numbers);
    script({"calls", storeDir, work.file("numbers")}, work.file("python"));
    // Microseconds per call for nth, count and in, in this order. libraryUs and names below keep
    // the same order, and the table matches them by index.
    double pythonUs[3] = {0, 0, 0};
    if (std::sscanf(harness::readFile(work.file("python")).c_str(), "%lf %lf %lf", &pythonUs[0], &pythonUs[1],
                    &pythonUs[2]) != 3)
        fail("python_bench.py calls printed no three figures");
    // The library in this process, on the CPU of the script.
    cpu_set_t saved;
    ::sched_getaffinity(0, sizeof saved, &saved);
    cpu_set_t one;
    CPU_ZERO(&one);
    // The list holds a single number here, so atoi reads all of it.
    CPU_SET(std::atoi(cpu.c_str()), &one);
    ::sched_setaffinity(0, sizeof one, &one);
    // Collects the results of the library calls. It is tested after the timing, so the compiler
    // cannot drop the calls as unused.
    int64_t sink = 0;
    // One untimed pass first, so caches and pages are warm, and then the best of three. 100,000
    // calls in 0.05 s come to 0.5 microseconds each. The call through a function pointer is part
    // of the figure.
    const auto perCall = [&](const std::vector<int64_t> &args, int64_t (*call)(const kaltro::Store &, int64_t)) {
        for (const int64_t a : args)
            sink += call(store, a);
        double best = 1e30;
        for (int r = 0; r < 3; ++r) {
            const double start = bench::wallSeconds();
            for (const int64_t a : args)
                sink += call(store, a);
            best = std::min(best, (bench::wallSeconds() - start) * 1e6 / static_cast<double>(args.size()));
        }
        return best;
    };
    const double libraryUs[3] = {
        perCall(ns, [](const kaltro::Store &s, int64_t a) { return s.nth(a); }),
        perCall(xs, [](const kaltro::Store &s, int64_t a) { return s.count(a); }),
        perCall(xs, [](const kaltro::Store &s, int64_t a) { return static_cast<int64_t>(s.contains(a)); }),
    };
    ::sched_setaffinity(0, sizeof saved, &saved);
    // The only use of sink: what it prints does not matter, but the output depends on the sum of
    // the results.
    if (sink == 42)
        std::printf(" ");
    printHeader();
    printTime("store.primes(0, largest)", primesQ);
    printTime("primesieve -p -t 1", sieve);
    printRatio("primes() / primesieve -p -t 1", primesQ, sieve, 0.5);
    // The array alone takes 4 bytes a prime: 10,000,000 primes are 39,062.5 KiB. What the peak
    // shows beyond that is memory used beside the array.
    const double above = primesQ.medianPeak() - opened.medianPeak(), array = static_cast<double>(n) * 4 / 1024;
    std::printf("  peak memory of primes(): %.0f KiB above the %.0f KiB of opening the store; the array "
                "%.0f KiB; %.0f KiB beside it\n",
                above, opened.medianPeak(), array, above - array);
    const char *const names[3] = {"nth", "count", "in"};
    std::printf("  %-26s %12s %12s %12s\n", "per call, microseconds", "Python", "library", "above");
    for (int i = 0; i < 3; ++i) {
        // What a call costs on top of the library's own work when it comes from Python. The
        // difference is judged and not the quotient, since the library's part can be very small.
        const double gap = pythonUs[i] - libraryUs[i];
        std::printf("  %-26s %12.3f %12.3f %12.3f   target <= 2: %s\n", names[i], pythonUs[i], libraryUs[i], gap,
                    gap <= 2 ? "met" : "NOT MET");
    }
#endif
}

// Section (F): the entries of the page texts of the whole range in pages of 100,000, formatted
// in memory in parts of 4096 as a page's text is, each way formatEntries has on this machine,
// the ways interleaved; every page's bytes compared between the ways. Nanoseconds per prime of
// the fastest pass of each: steady only on a CPU of its own (taskset -c).
void formattingInMemory(const Options &opt)
{
    constexpr size_t kPageOf = 100000, kPart = 4096;
    std::printf("\n(F) The entries of every page of the whole range in pages of 100,000 formatted in memory,\n"
                "in parts of %zu, each way; fastest of %d passes\n",
                kPart, opt.runs);
    // Every prime of the range, 105,097,565 of them, which is about 420 MB held while the section
    // runs.
    const std::vector<int32_t> primes = sievedPrimes(SIZE_MAX);
    const std::string lineBreak = "\r\r\n";
    // Where the entry number count starts in a page's text, and so also the size of a text of
    // count entries. Because this follows from the number alone, the parts of a page can be
    // formatted one by one straight into their places.
    const auto textBytes = [&](size_t count) { return entryOffset(count, lineBreak.size()); };
    std::vector<EntryWay> ways;
    // Only the ways this machine has. On one with neither AVX2 nor AVX-512 the portable way may be
    // the only one, and the comparison below is then with itself.
    for (EntryWay way : {EntryWay::Portable, EntryWay::Avx2, EntryWay::Avx512})
        if (hasEntryWay(way))
            ways.push_back(way);
    // One buffer per way, large enough for a full page and used again for each page. The last page
    // is shorter and leaves the end of the page before it in place, which is the same in all
    // buffers, so whole buffers can still be compared.
    std::vector<std::string> texts(ways.size(), std::string(textBytes(kPageOf), '\0'));
    // Formats page text number page one way, in its parts; its seconds.
    const auto format = [&](size_t page, size_t w) {
        // The last page gets what is left: 105,097,565 - 1050 * 100,000 = 97,565 entries.
        const size_t first = page * kPageOf, count = std::min(kPageOf, primes.size() - first);
        const double start = bench::wallSeconds();
        // A full page takes 25 parts: 24 of 4096 entries up to 98,304 and one of the remaining
        // 1,696.
        for (size_t from = 0; from < count; from += kPart)
            formatEntries(&texts[w][textBytes(from)], primes.data() + first, from, std::min(count, from + kPart),
                          lineBreak, ways[w]);
        return bench::wallSeconds() - start;
    };
    // Rounded up, so the partial last page counts: 105,097,565 primes give 1051 pages.
    const size_t pages = (primes.size() + kPageOf - 1) / kPageOf;
    // The comparison is a pass of its own before the timing, so it does not fall into the times,
    // and the buffers and primes have been touched once when the timing starts.
    for (size_t page = 0; page < pages; ++page) {
        for (size_t w = 0; w < ways.size(); ++w)
            format(page, w);
        // The ways agree if all the texts equal the first one. The loop ends at the first page
        // that differs, so one broken way gives one message and not a thousand.
        if (std::count(texts.begin(), texts.end(), texts.front()) != static_cast<std::ptrdiff_t>(texts.size())) {
            fail("the ways of formatEntries wrote different texts for page " + std::to_string(page));
            break;
        }
    }
    std::vector<double> fastest(ways.size(), 1e9);
    for (int run = 0; run < opt.runs; ++run)
        for (size_t w = 0; w < ways.size(); ++w) {
            double seconds = 0;
            for (size_t page = 0; page < pages; ++page)
                seconds += format(page, w);
            fastest[w] = std::min(fastest[w], seconds);
        }
    const auto name = [](EntryWay way) {
        return way == EntryWay::Avx512 ? "AVX-512 lines" : way == EntryWay::Avx2 ? "AVX2 lines" : "way for every machine";
    };
    // Seconds are turned into nanoseconds and divided by the primes: 0.21 s for 105,097,565 primes
    // are about 2.00 ns each.
    for (size_t w = 0; w < ways.size(); ++w)
        std::printf("  %-28s %6.3f s, %5.2f ns per prime\n", name(ways[w]), fastest[w],
                    fastest[w] * 1e9 / static_cast<double>(primes.size()));
}

// Returns the exit status 2, so main can return its result directly. Status 2 stands for a wrong
// call or a missing program, 1 for a failed check or an exception, 0 for a run whose checks
// passed.
int usage(const char *self)
{
    std::printf("usage: %s [--runs N] [--kaltro PATH] [--primes PATH] [--primesieve PATH] [--query-only]\n"
                "       [--store DIR] [--before PATH] [--rows DIGITS]\n"
                "  --runs N           runs of each measurement (default 5)\n"
                "  --kaltro PATH      the kaltro program (default %s)\n"
                "  --primes PATH      the primes program of bsdgames (default /usr/games/primes)\n"
                "  --primesieve PATH  primesieve of primesieve-bin (default /usr/bin/primesieve)\n"
                "  --query-only       only the measurements of kaltro-query\n"
                "  --store DIR        measure kaltro-query and the Python module on the store in DIR\n"
                "                     (with --query-only)\n"
                "  --before PATH      a kaltro whose saves are not synced in groups, for the side by\n"
                "                     side comparison of the save protocol (skipped without it)\n"
                "  --rows DIGITS      only the sections numbered, e.g. --rows 24 for (2) and (4), P\n"
                "                     for the Python module's and F for the formatting in memory\n",
                self, KALTRO_BIN);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // The benchmark hands its own path to setLauncher below, and a start with --launch is that
    // second role. It has to be tested before the options are read, because the arguments after it
    // belong to the launcher.
    if (argc >= 2 && std::strcmp(argv[1], "--launch") == 0)
        return bench::launcherMain(argc - 2, argv + 2);
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // An option with a value is recognised only if another word follows, so `--runs` at the
        // very end leads to the usage text. A value that is not a number is read as 0 and is
        // refused as well.
        if (i + 1 < argc && word == "--runs") {
            opt.runs = std::atoi(argv[++i]);
            if (opt.runs < 1)
                return usage(argv[0]);
        } else if (i + 1 < argc && word == "--kaltro") {
            opt.kaltro = argv[++i];
        } else if (i + 1 < argc && word == "--primes") {
            opt.primes = argv[++i];
        } else if (i + 1 < argc && word == "--primesieve") {
            opt.primesieve = argv[++i];
        } else if (i + 1 < argc && word == "--before") {
            opt.before = argv[++i];
        } else if (word == "--query-only") {
            opt.queryOnly = true;
        } else if (i + 1 < argc && word == "--store") {
            opt.store = argv[++i];
        } else if (i + 1 < argc && word == "--rows") {
            opt.rows = argv[++i];
        } else {
            return usage(argv[0]);
        }
    }
    // The programs run in directories of their own, so their paths must not be relative.
    char resolved[PATH_MAX];
    // Needed for --query-only too, where kaltro builds the stores. resolved is one buffer used for
    // all the paths, so each result is copied into opt before the next call overwrites it.
    if (::access(opt.kaltro.c_str(), X_OK) != 0 || !::realpath(opt.kaltro.c_str(), resolved)) {
        std::printf("kaltro is not at %s: build it first (cmake --build build --target bench)\n",
                    opt.kaltro.c_str());
        return 2;
    }
    opt.kaltro = resolved;
    if (::access(opt.query.c_str(), X_OK) != 0 || !::realpath(opt.query.c_str(), resolved)) {
        std::printf("kaltro-query is not at %s: build it first\n", opt.query.c_str());
        return 2;
    }
    opt.query = resolved;
    // A store may be given only together with --query-only, and it must exist; otherwise the usage
    // text is printed.
    if (!opt.store.empty()) {
        if (!opt.queryOnly || !::realpath(opt.store.c_str(), resolved))
            return usage(argv[0]);
        opt.store = resolved;
    }
    // The sieve tools may be absent, so a path that cannot be resolved is kept as it was given,
    // and installed() reports it when a section asks for the tool.
    if (::realpath(opt.primes.c_str(), resolved))
        opt.primes = resolved;
    if (::realpath(opt.primesieve.c_str(), resolved))
        opt.primesieve = resolved;
    if (!opt.before.empty() && ::realpath(opt.before.c_str(), resolved))
        opt.before = resolved;
    char self[PATH_MAX];
    // readlink does not end the text with a zero, so one byte is kept free for it and set below.
    const ssize_t selfLength = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (selfLength <= 0) {
        std::printf("cannot find the benchmark's own path in /proc/self/exe\n");
        return 2;
    }
    self[selfLength] = '\0';
    // Handed to the launcher by its path, so it must live as long as programs are started: it is
    // declared in main and outlasts all the sections.
    const TempDir reports;
    bench::setLauncher(self, reports.path());
    const double started = bench::wallSeconds();
    // Each line goes out as soon as it is complete, even into a file or a pipe, so the progress of
    // a long run can be followed. It has to come before other output on stdout; the messages above
    // are printed on paths that leave main.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("kaltro benchmark: %d run%s of each measurement; medians of wall time (smallest ..\n"
                "largest), cpu is user + system seconds; every run in a fresh directory below %s\n"
                "kaltro: %s\n",
                opt.runs, opt.runs == 1 ? "" : "s", std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp",
                opt.kaltro.c_str());

    // The sieve is tested against the known millionth prime and its position before it serves as
    // the reference in sections (1) and (2). If it were wrong, the checks against it would mean
    // nothing, so the benchmark ends at once.
    std::vector<int32_t> primes = expected::primesUpTo(kMillionthPrime);
    if (primes.size() != static_cast<size_t>(kMillion) || primes.back() != kMillionthPrime) {
        std::printf("the sieve did not find the first 1,000,000 primes\n");
        return 1;
    }
    try {
        // With --query-only just the sections 7, 9 and P further down can run, still subject to
        // --rows.
        if (!opt.queryOnly) {
            setThreads(""); // the default count, unless a row says otherwise
            if (opt.wants('1'))
                pagesOfHundred(opt, primes);
            if (opt.wants('2'))
                onePageOfMillion(opt, primes);
            if (opt.wants('3'))
                onePageOfTenMillion(opt);
            if (opt.wants('4'))
                threadTable(opt);
            if (opt.wants('5'))
                flatMemory(opt);
            if (opt.wants('6'))
                saveProtocol(opt);
            if (opt.wants('8'))
                rangeByCpus(opt);
            if (opt.wants('F'))
                formattingInMemory(opt);
        }
        // Its progress goes to standard error on a terminal only: measure it without.
        const int savedErr = ::dup(2);
        // The redirection is made on this process's descriptor 2, which the programs started
        // afterwards inherit. It covers sections 7, 9 and P and is undone after them.
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, 2);
        if (opt.wants('7'))
            queryStore(opt);
        if (opt.wants('9')) {
            // The readers need a store of the whole range: the one given, or one built here.
            const TempDir built;
            bench::ReaderOptions reader{opt.runs, opt.query, opt.primesieve, opt.store};
            // built is declared outside this test because the reader's measurements need its
            // directory until readerSpeed returns. Here, too, the quota is beyond the size of a
            // page, so the program runs to the end of the range and ends by itself.
            if (reader.store.empty()) {
                harness::writeFile(built.file("config.klt"), console::quietSettings(100000, INT32_MAX));
                checkChild(bench::runChild(built.path(), {opt.kaltro, "G"}, "/dev/null"), "kaltro over the range");
                reader.store = built.path();
            }
            bench::readerSpeed(reader);
        }
        if (opt.wants('P'))
            pythonModule(opt);
        ::dup2(savedErr, 2);
        ::close(devNull);
        ::close(savedErr);
    } catch (const std::exception &e) {
        // An exception ends the remaining sections as well, because it comes from outside the
        // checks, which report through fail and go on.
        std::printf("benchmark stopped: %s\n", e.what());
        return 1;
    }
    std::printf("\nwhole benchmark: %.1f s; %s\n", bench::wallSeconds() - started,
                failures ? "SOME CHECKS FAILED" : "every result checked against the sieve");
    // Checks that failed set the status; targets that were not met are visible in the output only.
    return failures ? 1 : 0;
}

// Section (9) of the benchmark: the readers at the speed of a lookup. On a store of the whole
// range in pages of 100000 (given, or built by kaltro), one CPU: the library's questions per
// call, warm, in this process; a range of 10^7 numbers through the library against
// primesieve -p over the same numbers; kaltro-query with 10^6 questions from standard input
// against PARI/GP's isprime and against the library's own per-call figure; one count per run
// against primecount; and the whole range printed against primesieve -p -t 1.
#include "reader_bench.h"

#include "kaltro/store.h"

#include "harness.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace bench {

namespace {

constexpr int64_t kLastPrime = 2147483647;
constexpr int64_t kPrimes = 105097565; // primes up to 2^31 - 1
constexpr int kQuestions = 1000000;

// Per call, in microseconds: the median of runs over the same questions.
template <typename Ask>
double microsPerCall(int runs, const std::vector<int64_t> &numbers, Ask ask, int64_t &sum)
{
    std::vector<double> each;
    for (int r = 0; r < runs; ++r) {
        const double start = wallSeconds();
        for (const int64_t x : numbers)
            sum += ask(x);
        each.push_back((wallSeconds() - start) * 1e6 / static_cast<double>(numbers.size()));
    }
    std::sort(each.begin(), each.end());
    return each[each.size() / 2];
}

// The first CPU this process may run on (taskset's choice of CPUs for the whole benchmark):
// every measurement of this section runs on it.
int firstCpu()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                return c;
    return 0;
}

// The median wall seconds of a shell command line run on cpu, and what it printed last.
double commandSeconds(int runs, int cpu, const std::string &dir, const std::string &line, int &status)
{
    std::vector<double> each;
    for (int r = 0; r < runs; ++r) {
        const Child c =
            runChild(dir, {"/usr/bin/taskset", "-c", std::to_string(cpu), "/bin/sh", "-c", line}, "/dev/null");
        status = c.status;
        each.push_back(c.wall);
    }
    std::sort(each.begin(), each.end());
    return each[each.size() / 2];
}

void row(const char *label, double value, const char *unit, double target)
{
    std::printf("  %-46s %10.3f %-3s%s\n", label, value, unit, target > 0 && value > target ? "  MISSED" : "");
}

void ratio(const char *label, double top, double bottom, double target)
{
    const double r = bottom > 0 ? top / bottom : 0;
    std::printf("  %-46s %10.2fx   target at most %.2fx%s\n", label, r, target, r > target ? "  MISSED" : "");
}

} // namespace

void readerSpeed(const ReaderOptions &opt)
{
    const int cpu = firstCpu();
    std::printf("\n(9) The readers on the whole range in pages of 100,000, on CPU %d (%s)\n", cpu, opt.store.c_str());
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);

    const kaltro::Store store(opt.store);
    if (store.largest() != kLastPrime || store.primes() != kPrimes) {
        std::printf("  the store in %s does not hold the whole range\n", opt.store.c_str());
        return;
    }
    std::mt19937_64 random(26);
    std::vector<int64_t> indexes(kQuestions), numbers(kQuestions);
    for (int i = 0; i < kQuestions; ++i) {
        indexes[static_cast<size_t>(i)] = static_cast<int64_t>(random() % kPrimes) + 1;
        numbers[static_cast<size_t>(i)] = static_cast<int64_t>(random() % (kLastPrime - 3)) + 3;
    }
    int64_t sum = 0;
    for (int32_t page = 0; page < store.pages(); ++page) // warm: every page checked and open
        sum += store.nth(static_cast<int64_t>(page) * store.pageSize() + 1);
    const int runs = std::max(1, std::min(opt.runs, 3));
    std::printf("  the library in this process, warm, %d random questions, us per call (target 5):\n", kQuestions);
    const double nth = microsPerCall(runs, indexes, [&](int64_t n) { return store.nth(n); }, sum);
    row("nth", nth, "us", 5);
    row("count", microsPerCall(runs, numbers, [&](int64_t x) { return store.count(x); }, sum), "us", 5);
    row("contains", microsPerCall(runs, numbers, [&](int64_t x) { return store.contains(x) ? 1 : 0; }, sum), "us", 5);
    row("next", microsPerCall(runs, numbers, [&](int64_t x) { return store.next(x - 1); }, sum), "us", 5);
    row("prev", microsPerCall(runs, numbers, [&](int64_t x) { return store.prev(x); }, sum), "us", 5);

    // A range of 10^7 numbers in the middle of the range, by the library and by primesieve.
    const int64_t from = 1000000000, to = from + 10000000;
    std::vector<double> ranged, appended;
    std::vector<int32_t> primes;
    for (int r = 0; r < runs; ++r) {
        double start = wallSeconds();
        int64_t n = 0;
        for (const int32_t p : store.range(from, to))
            n += p & 1;
        ranged.push_back(wallSeconds() - start);
        start = wallSeconds();
        primes.clear();
        store.append(from, to, primes);
        appended.push_back(wallSeconds() - start);
        sum += n + static_cast<int64_t>(primes.size());
    }
    std::sort(ranged.begin(), ranged.end());
    std::sort(appended.begin(), appended.end());
    const harness::TempDir scratch;
    int status = 0;
    const double sieve = commandSeconds(runs, cpu, scratch.path(),
                                        opt.primesieve + " -p -t 1 " + std::to_string(from) + " " +
                                            std::to_string(to) + " > /dev/null",
                                        status);
    std::printf("  range of 10^7 numbers from 10^9 (%zu primes):\n", primes.size());
    row("Range iteration", ranged[ranged.size() / 2], "s", 0);
    row("append to a std::vector", appended[appended.size() / 2], "s", 0);
    row("primesieve -p -t 1, the same numbers", sieve, "s", 0);
    ratio("Range iteration / primesieve -p", ranged[ranged.size() / 2], sieve, 0.5);

    // kaltro-query with the questions from standard input.
    std::string isText, nthText;
    for (int i = 0; i < kQuestions; ++i) {
        isText += std::to_string(numbers[static_cast<size_t>(i)]) + "\n";
        nthText += std::to_string(indexes[static_cast<size_t>(i)]) + "\n";
    }
    harness::writeFile(scratch.file("is.txt"), isText);
    harness::writeFile(scratch.file("nth.txt"), nthText);
    // gp reads its script from standard input, a line at a time, with room for the numbers.
    harness::writeFile(scratch.file("is.gp"), "v=readvec(\"is.txt\");\ns=0;for(i=1,#v,s+=isprime(v[i]));\nprint(s);\n");
    const std::string query = opt.query + " -C " + opt.store;
    const double bulkIs = commandSeconds(runs, cpu, scratch.path(), query + " is < is.txt > /dev/null", status);
    const double gp = commandSeconds(runs, cpu, scratch.path(),
                                     "gp -q --default parisizemax=1000000000 < is.gp > /dev/null 2>&1", status);
    const bool haveGp = status == 0;
    const double bulkNth = commandSeconds(runs, cpu, scratch.path(), query + " nth < nth.txt > /dev/null", status);
    std::printf("  kaltro-query, %d questions from standard input:\n", kQuestions);
    row("is", bulkIs, "s", haveGp ? 0 : 2);
    if (haveGp) {
        row("gp, isprime of the same numbers", gp, "s", 0);
        ratio("is / gp", bulkIs, gp, 1.5);
    }
    row("nth", bulkNth, "s", 0);
    ratio("nth / the library's nth, per call", bulkNth / kQuestions * 1e6, nth, 1.5);

    // One question, one run; and the whole range printed.
    const double countRun = commandSeconds(std::max(runs, 5), cpu, scratch.path(), query + " count 2147483647", status);
    const double primecount = commandSeconds(std::max(runs, 5), cpu, scratch.path(), "primecount 2147483647", status);
    std::printf("  one question, one run:\n");
    row("kaltro-query count 2147483647", countRun, "s", 0);
    row("primecount 2147483647", primecount, "s", 0);
    ratio("count / primecount", countRun, primecount, 1.2);
    const double printed = commandSeconds(runs, cpu, scratch.path(), query + " range 0 2147483647 > /dev/null", status);
    const double sievePrinted =
        commandSeconds(runs, cpu, scratch.path(), opt.primesieve + " -p -t 1 2147483647 > /dev/null", status);
    std::printf("  every prime of the range printed:\n");
    row("kaltro-query range 0 2147483647 > /dev/null", printed, "s", 0);
    row("primesieve -p -t 1 2147483647 > /dev/null", sievePrinted, "s", 0);
    ratio("range / primesieve -p -t 1", printed, sievePrinted, 0.3);
    if (sum == 0)
        std::printf("  (no answer)\n");
}

} // namespace bench

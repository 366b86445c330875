// Known answers for the tests and the benchmark: the primes by a sieve of their own, and the
// bytes of page files and control files as their documented layouts say, never made by the
// program's own writers; with the working directory and the run set-up of page fills driven
// in the test's own process.
#ifndef KALTRO_TESTS_EXPECTED_H
#define KALTRO_TESTS_EXPECTED_H

#include "general.h"
#include "harness.h"
#include "kaltro.h"
#include "libprime/libprime.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace expected {

// ---------------------------------------------------------------------------------------------
// The primes.

// Whether each number from 0 to limit is prime (1) or not (0), by a sieve of Eratosthenes.
inline std::vector<char> primality(int32_t limit)
{
    if (limit < 0)
        return {};
    std::vector<char> prime(static_cast<size_t>(limit) + 1, 1);
    prime[0] = 0;
    if (limit >= 1)
        prime[1] = 0;
    for (int64_t p = 2; p * p <= limit; ++p)
        if (prime[static_cast<size_t>(p)])
            for (int64_t m = p * p; m <= limit; m += p)
                prime[static_cast<size_t>(m)] = 0;
    return prime;
}

// The primes from 2 to limit, in increasing order.
inline std::vector<int32_t> primesUpTo(int32_t limit)
{
    const std::vector<char> prime = primality(limit);
    std::vector<int32_t> out;
    for (size_t n = 2; n < prime.size(); ++n)
        if (prime[n])
            out.push_back(static_cast<int32_t>(n));
    return out;
}

// At least the first count primes in order (2 has index 0), sieved once per program and again
// only when more are asked for. Every list sieved stays alive, so a reference taken before a
// longer list was needed still holds.
inline const std::vector<int32_t> &firstPrimes(size_t count)
{
    static std::deque<std::vector<int32_t>> lists(1);
    if (lists.back().size() < count) {
        // At least twice as many as before, so a growing index sieves only a few times; the
        // n-th prime lies below n * (ln n + ln ln n) from n = 6 on.
        const double n = static_cast<double>(std::max<size_t>({count, 2 * lists.back().size(), 6}));
        lists.push_back(primesUpTo(static_cast<int32_t>(n * (std::log(n) + std::log(std::log(n)))) + 10));
    }
    return lists.back();
}

// The largest primes of the signed 32-bit range, in increasing order, 2147483647 last; found
// by trial division by the primes up to its square root.
inline std::vector<int32_t> lastPrimesOfTheRange(size_t count)
{
    const std::vector<int32_t> &small = firstPrimes(4800); // 2 to beyond 46340
    std::vector<int32_t> found;
    for (int64_t n = INT32_MAX; found.size() < count; n -= 2) {
        bool prime = true;
        for (int32_t d : small) {
            if (static_cast<int64_t>(d) * d > n)
                break;
            if (n % d == 0) {
                prime = false;
                break;
            }
        }
        if (prime)
            found.push_back(static_cast<int32_t>(n));
    }
    std::reverse(found.begin(), found.end());
    return found;
}

// The prime of index (0 gives 2).
inline int32_t prime(size_t index)
{
    return firstPrimes(index + 1)[index];
}

// The count primes from index first on.
inline std::vector<int32_t> primesFrom(size_t first, size_t count)
{
    const std::vector<int32_t> &all = firstPrimes(first + count);
    return std::vector<int32_t>(all.begin() + static_cast<std::ptrdiff_t>(first),
                                all.begin() + static_cast<std::ptrdiff_t>(first + count));
}

// ---------------------------------------------------------------------------------------------
// The files.

// The name of a page file: the prefix, the page number in at least four digits, ".klt".
inline std::string pageFileName(int64_t number, const std::string &prefix = "prime")
{
    std::string digits = std::to_string(number);
    if (digits.size() < 4)
        digits.insert(0, 4 - digits.size(), '0');
    return prefix + digits + ".klt";
}

// Page number of pages of pageSize holding entries: "startindex %D \r\n" with number *
// pageSize, "size %D \r\n", then each entry as "%10D " (right-aligned in ten characters and a
// blank) with a "\r\n" after the entries 0, 5, 10, ...; every LF on disk is CR LF, so each line
// break is CR CR LF.
inline std::string pageFile(int64_t number, int32_t pageSize, const std::vector<int32_t> &entries)
{
    std::string raw = "startindex " + std::to_string(number * pageSize) + " \r\n";
    raw += "size " + std::to_string(entries.size()) + " \r\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string digits = std::to_string(entries[i]);
        raw += std::string(digits.size() < 10 ? 10 - digits.size() : 0, ' ') + digits + ' ';
        if (i % 5 == 0)
            raw += "\r\n";
    }
    return harness::crlf(raw);
}

// Page number of pages of pageSize holding its first count primes.
inline std::string primePage(int64_t number, int32_t pageSize, size_t count)
{
    return pageFile(number, pageSize, primesFrom(static_cast<size_t>(number * pageSize), count));
}

// The control file: the header line, an empty line, then "maxprimi: %D \r\n", "lastpage:  %D
// \r\n" (two blanks), "pageSize: %D \r\n" and "lastSize: %D \r\n"; every LF on disk is CR LF.
inline std::string controlFile(int64_t maxprimi, int64_t lastpage, int64_t pageSize, int64_t lastSize)
{
    return harness::crlf("kaltro v0.16.07082002 \r\n\r\n"
                         "maxprimi: " + std::to_string(maxprimi) + " \r\n" +
                         "lastpage:  " + std::to_string(lastpage) + " \r\n" +
                         "pageSize: " + std::to_string(pageSize) + " \r\n" +
                         "lastSize: " + std::to_string(lastSize) + " \r\n");
}

// A control file as a person might type it: LF alone, the values as given.
inline std::string typedControl(const std::string &maxprimi, const std::string &lastpage,
                         const std::string &pageSize, const std::string &lastSize)
{
    return "kaltro v0.16.07082002\n\nmaxprimi: " + maxprimi + "\nlastpage: " + lastpage +
           "\npageSize: " + pageSize + "\nlastSize: " + lastSize + "\n";
}

// The store of the whole range in pages of 100, as far as a run needs it: the pages of the
// divisors, 0 to 47 (every prime up to 46349), and the last page, 1050975, holding its 65
// primes up to 2147483647, the prime of index 105097564; the control file records them all.
inline harness::Files storeOfTheWholeRange()
{
    const std::vector<int32_t> last = lastPrimesOfTheRange(65);
    harness::Files files;
    for (int32_t page = 0; page <= 47; ++page)
        files[pageFileName(page)] = primePage(page, 100, 100);
    files[pageFileName(1050975)] = pageFile(1050975, 100, last);
    files["prime.ctl"] = controlFile(last.back(), 1050975, 100, 65);
    return files;
}

// text with the last occurrence of what replaced by by.
inline std::string replacedLast(std::string text, const std::string &what, const std::string &by)
{
    const size_t at = text.rfind(what);
    if (at == std::string::npos)
        throw std::runtime_error("no " + what + " to replace");
    return text.replace(at, what.size(), by);
}

// The store of the whole range with the last what of file name replaced by by.
inline harness::Files wholeRangeWith(const std::string &name, const std::string &what, const std::string &by)
{
    harness::Files files = storeOfTheWholeRange();
    files[name] = replacedLast(files[name], what, by);
    return files;
}

// A page file as a person might type it: the header as given, the numbers on one line.
inline std::string typedPage(const std::string &header, const std::vector<std::string> &numbers)
{
    std::string text = header;
    for (const std::string &n : numbers)
        text += n + ' ';
    return text + '\n';
}

// The first count primes as words, with word at replaced when given.
inline std::vector<std::string> primeWords(size_t count, size_t at = SIZE_MAX, const std::string &word = "")
{
    std::vector<std::string> words;
    for (size_t i = 0; i < count; ++i)
        words.push_back(i == at ? word : std::to_string(firstPrimes(count)[i]));
    return words;
}

// ---------------------------------------------------------------------------------------------
// Stores as kaltro leaves them, file by file.
namespace stores {

using harness::Files;

// Page number of pages of pageSize, holding its first count primes.
inline Files page(int32_t number, int32_t count, int32_t pageSize = 100, const std::string &prefix = "prime")
{
    return {{pageFileName(number, prefix),
             primePage(number, pageSize, static_cast<size_t>(count))}};
}

inline Files control(int32_t maxprimi, int32_t lastpage, int32_t pageSize, int32_t lastSize,
                     const std::string &prefix = "prime")
{
    return {{prefix + ".ctl", controlFile(maxprimi, lastpage, pageSize, lastSize)}};
}

// The control file of a fresh start.
inline Files fresh(int32_t pageSize = 100, const std::string &prefix = "prime")
{
    return control(1, 0, pageSize, 0, prefix);
}

inline Files operator+(Files a, const Files &b)
{
    for (const auto &entry : b)
        a[entry.first] = entry.second;
    return a;
}

// Progress with the page lastpage holding lastSize primes: every earlier page complete.
inline Files partial(int32_t lastpage, int32_t lastSize, int32_t pageSize = 100,
                     const std::string &prefix = "prime")
{
    Files files = page(lastpage, lastSize, pageSize, prefix);
    for (int32_t n = 0; n < lastpage; ++n)
        files = files + page(n, pageSize, pageSize, prefix);
    const size_t last = static_cast<size_t>(lastpage * pageSize + lastSize - 1);
    return files + control(prime(last), lastpage, pageSize, lastSize, prefix);
}

// Progress with the pages 0 to lastpage complete.
inline Files complete(int32_t lastpage, int32_t pageSize = 100, const std::string &prefix = "prime")
{
    Files files;
    for (int32_t n = 0; n <= lastpage; ++n)
        files = files + page(n, pageSize, pageSize, prefix);
    const size_t last = static_cast<size_t>((lastpage + 1) * pageSize - 1);
    return files + control(prime(last), lastpage, pageSize, 0, prefix);
}

} // namespace stores

// ---------------------------------------------------------------------------------------------
// Page fills in the test's own process.

// Makes path the working directory for as long as it lives, then goes back; the store opens
// its files by name in the working directory.
class InDirectory {
public:
    explicit InDirectory(const std::string &path)
    {
        char buf[PATH_MAX];
        if (!::getcwd(buf, sizeof buf) || ::chdir(path.c_str()) != 0)
            throw std::runtime_error("cannot enter " + path);
        back_ = buf;
    }
    ~InDirectory()
    {
        // Staying elsewhere would run every later test in a removed directory.
        if (::chdir(back_.c_str()) != 0) {
            std::perror(("cannot go back to " + back_).c_str());
            std::abort();
        }
    }
    InDirectory(const InDirectory &) = delete;
    InDirectory &operator=(const InDirectory &) = delete;

private:
    std::string back_;
};

// The driver's run set-up once the settings are in force, without the lock and the signal
// handlers of a run: the threads of KALTRO_THREADS, the store (setUpStore), then the first
// clock reading. Returns whether a control file was read.
inline bool setUpRun()
{
    loadThreadSetting();
    const bool resumed = setUpStore();
    timer();
    return resumed;
}

} // namespace expected

#endif

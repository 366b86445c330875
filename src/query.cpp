// kaltro-query: answers questions from the primes that kaltro has stored, and proves that the
// store is whole. It reads the settings file, the control file and the page files through
// kaltro's own readers, only as far as the control file records, and never writes a file.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kaltro.h"
#include "libprime/control_file.h"
#include "libprime/page_file.h"
#include "platform.h"
#include "settings.h"
#include "eratosthenes.h"
#include "query_plot.h"

namespace {

const char *const kHelp[] = {
    "Usage: kaltro-query [-C DIR] [-p PREFIX] COMMAND [NUMBER]...",
    "Answer questions from the primes that kaltro stored, or check the whole store.",
    "  nth N        the N-th prime; nth 1 is 2",
    "  count X      how many primes are at most X",
    "  is X         whether X is prime (status 0 if it is, 1 if not)",
    "  range A B    every prime from A to B, one per line",
    "  stats        what the store holds",
    "  stats --json the same, with the first prime and the largest gap, as JSON",
    "  plot FILE    draw pi(x) and the gaps between the primes as SVG into FILE",
    "  verify       check every page against a sieve (status 0 if whole, 1 if not)",
    "  -C DIR       use the store in DIR",
    "  -p PREFIX    the prefix of the page files (else the settings file's, or prime)",
    "  --help       show this help",
    "  --version    show the version",
    "Exit status: 0 for an answer, 1 for a negative one, 2 for trouble.",
};
const char *const kVersionLine = "kaltro-query (kaltro) %s";

// Errors, on standard error after the program's name.
const char *const kErrorLead = "kaltro-query: ";
const char *const kTryHelp = "Try 'kaltro-query --help' for more information.";
const char *const kNoCommand = "no command given";
const char *const kUnknownCommand = "unknown command \"%s\"";
const char *const kUnknownOption = "unknown option \"%s\"";
const char *const kOptionValue = "option %s needs a value";
const char *const kArgumentCount = "%s takes %D number(s)";
const char *const kNotInteger = "%s: not an integer: \"%s\"";
const char *const kNthFromOne = "nth %s: N counts from 1";
const char *const kNthBeyond = "nth %s: the store holds %s primes, up to %D";
const char *const kAboveStore = "%s %s: the store holds the primes up to %D";
const char *const kCannotEnter = "cannot change to \"%s\": %s";
const char *const kCannotRead = "cannot read \"%s\": %s";
const char *const kDamagedControl = "damaged control file \"%s\": %s";
const char *const kDamagedPage = "damaged page file \"%s\": %s";
const char *const kNoMemory = "not enough memory";
const char *const kCannotWrite = "cannot write the answer: %s";

// Answers.
const char *const kIsPrime = "%s is prime";
const char *const kIsNotPrime = "%s is not prime";
const char *const kStats[] = {
    "primes: %s", "pages: %D", "page size: %D", "largest prime: %D", "bytes: %s",
};
const char *const kStatsNoPrime = "largest prime: none";
const char *const kVerified = "verified: %s primes in %D pages, 2 to %D";

// What verify finds wrong, after the name of the file: the page file's own reasons are the
// library's; these compare a page with the control file, its neighbour and the sieve.
const char *const kProblem = "%s: %s";
const char *const kUnreadable = "cannot be read: %s";
const char *const kCountDisagrees = "count %D disagrees with the control file, which records %D";
const char *const kNotAboveLast = "entry 0 is %D, not above %D, the last entry of %s";
const char *const kComposite = "entry %D is %D, which is not prime";
const char *const kPrimeMissing = "entry %D is %D, but the prime %D comes before it";
const char *const kLastNotMax = "entry %D is %D, but the control file records maxprimi %D";
const char *const kProgress = "\rverifying: %D%%";
const char *const kProgressClear = "\r                 \r";

constexpr int kAnswer = 0, kNegative = 1, kTrouble = 2;

// Standard output goes out in pieces of this size, so memory stays the same however many
// primes a range prints.
constexpr size_t kOutChunk = 65536;

// Enough of a page file's head for its two header lines and first entry as kaltro writes them.
constexpr size_t kHeadBytes = 4096;

// Ends the program with an answer's status.
struct QueryEnd {
    int status;
};

std::string out; // standard output, written in large pieces

// A write that fails shows in the check of standard output at the end.
void flushOut()
{
    if (!out.empty())
        std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
}

void say(const char *fmt, std::initializer_list<Arg> args = {})
{
    out += format(fmt, args);
    out += '\n';
}

[[noreturn]] void fail(const char *fmt, std::initializer_list<Arg> args = {}, bool hint = false)
{
    flushOut();
    std::fflush(stdout);
    std::string line = kErrorLead + format(fmt, args) + "\n";
    if (hint)
        line += std::string(kTryHelp) + "\n";
    std::fputs(line.c_str(), stderr);
    throw QueryEnd{kTrouble};
}

std::string decimal(int64_t value)
{
    return std::to_string(value);
}

// A whole word as a signed decimal integer of 64 bits.
int64_t integerArgument(const std::string &command, const std::string &word)
{
    size_t pos = 0;
    const bool negative = !word.empty() && word[0] == '-';
    if (!word.empty() && (word[0] == '-' || word[0] == '+'))
        pos = 1;
    if (pos >= word.size())
        fail(kNotInteger, {command, word});
    uint64_t magnitude = 0;
    for (; pos < word.size(); ++pos) {
        const char c = word[pos];
        if (c < '0' || c > '9' || magnitude > (UINT64_C(1) << 62) / 5)
            fail(kNotInteger, {command, word}); // not a digit, or beyond 2^63 - 1
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    }
    if (magnitude > static_cast<uint64_t>(INT64_MAX))
        fail(kNotInteger, {command, word});
    const int64_t value = static_cast<int64_t>(magnitude);
    return negative ? -value : value;
}

// ---- the store, as the control file records it ---------------------------------------------

Progress control;         // the control file's values
std::string controlName;  // the control file's name
std::string pagePrefix;   // the prefix of the page files
int64_t storedPrimes = 0; // primes stored in all pages
int32_t storedPages = 0;  // pages 0 to storedPages - 1 hold them

std::string pageName(int32_t number)
{
    return pageFileName(pagePrefix, number);
}

// How many primes the control file records in page number.
int32_t recordedCount(int32_t number)
{
    return number == control.icurPage && control.size > 0 ? control.size : control.pageSize;
}

// Reads the control file named by the settings file's prefix, or "prime"; the page files take
// prefix when it is given. Returns what is wrong with the control file, or "". One that
// cannot be read ends the program.
std::string openStore(const std::string *prefix)
{
    int err = 0;
    readConfigFile(err);
    if (err != 0)
        fail(kCannotRead, {kConfigName, errorText(err)});
    controlName = controlFileName(prefixName);
    pagePrefix = prefix ? *prefix : prefixName;
    std::string text;
    bool opened = false;
    if (int err = readWholeFile(controlName, text, opened))
        fail(kCannotRead, {controlName, errorText(err)});
    int beyond = -1;
    const int read = parseControl(text, control, &beyond);
    const std::string problem = controlProblem(control, read, beyond);
    if (!problem.empty())
        return problem;
    if (control.size > 0)
        storedPrimes = static_cast<int64_t>(control.icurPage) * control.pageSize + control.size;
    else if (control.maxPrime > 1)
        storedPrimes = (static_cast<int64_t>(control.icurPage) + 1) * control.pageSize;
    storedPages = storedPrimes > 0 ? control.icurPage + 1 : 0;
    return std::string();
}

// Reads the first wanted entries of page number from its text; returns what is wrong with
// the page, or "".
std::string pageProblem(int32_t number, const std::string &text, int32_t wanted, std::vector<int32_t> &entries)
{
    int32_t start = 0, count = 0;
    const std::string problem = readPageText(number, text, control.pageSize, wanted, entries, start, count);
    if (!problem.empty())
        return problem;
    // The partly filled page may hold more than is recorded: kaltro may be saving it now.
    const int32_t recorded = recordedCount(number);
    if (number == control.icurPage && control.size > 0 ? count < recorded : count != recorded)
        return format(kCountDisagrees, {count, recorded});
    return std::string();
}

// Reads the first wanted entries of page number into entries; trouble ends the program.
void readPage(int32_t number, int32_t wanted, std::vector<int32_t> &entries)
{
    const std::string name = pageName(number);
    std::string text;
    bool opened = false;
    if (int err = readWholeFile(name, text, opened))
        fail(kCannotRead, {name, errorText(err)});
    const std::string problem = pageProblem(number, text, wanted, entries);
    if (!problem.empty())
        fail(kDamagedPage, {name, problem});
}

// The first prime of page number, from the head of its file.
int32_t firstOfPage(int32_t number)
{
    const std::string name = pageName(number);
    std::string text;
    bool opened = false;
    if (int err = readFileHead(name, kHeadBytes, text, opened))
        fail(kCannotRead, {name, errorText(err)});
    const bool cut = text.size() == kHeadBytes;
    if (cut) {
        // The head may end inside a word: keep it up to its last white space only.
        size_t end = text.size();
        while (end > 0 && !isSpace(text[end - 1]))
            --end;
        text.resize(end);
    }
    std::vector<int32_t> first;
    const std::string what = pageProblem(number, text, 1, first);
    if (!what.empty() && !cut)
        fail(kDamagedPage, {name, what});
    if (!what.empty())
        readPage(number, 1, first); // a page laid out by hand: its whole file says what is wrong
    return first[0];
}

// The page that holds x or, when x is not stored, the largest prime below it: a binary search
// over the first primes of the pages. 2 <= x <= maxPrime.
int32_t pageOf(int64_t x)
{
    int32_t lo = 0, hi = storedPages - 1;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo + 1) / 2;
        if (firstOfPage(mid) <= x)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// Ends with trouble when x lies above the largest stored prime.
void needStored(const std::string &command, int64_t x)
{
    if (x > control.maxPrime)
        fail(kAboveStore, {command, decimal(x), control.maxPrime});
}

// How many primes are at most x, 2 <= x <= maxPrime, and whether x is one of them.
int64_t countUpTo(int64_t x, bool &isStored)
{
    const int32_t number = pageOf(x);
    std::vector<int32_t> entries;
    const int32_t count = recordedCount(number);
    readPage(number, count, entries);
    const auto end = entries.begin() + count;
    const auto after = std::upper_bound(entries.begin(), end, x);
    isStored = after != entries.begin() && *(after - 1) == x;
    return static_cast<int64_t>(number) * control.pageSize + (after - entries.begin());
}

// ---- the commands ---------------------------------------------------------------------------

// Each command gets its own name and its numbers, as given: words[0] is the name.
using Words = std::vector<std::string>;

int nth(const Words &words)
{
    const std::string &word = words[1];
    const int64_t n = integerArgument(words[0], word);
    if (n < 1)
        fail(kNthFromOne, {word});
    if (n > storedPrimes)
        fail(kNthBeyond, {word, decimal(storedPrimes), control.maxPrime});
    const int64_t index = n - 1;
    const int32_t number = static_cast<int32_t>(index / control.pageSize);
    const int32_t slot = static_cast<int32_t>(index % control.pageSize);
    std::vector<int32_t> entries;
    readPage(number, slot + 1, entries);
    say("%D", {entries[static_cast<size_t>(slot)]});
    return kAnswer;
}

int count(const Words &words)
{
    const int64_t x = integerArgument(words[0], words[1]);
    needStored(words[0], x);
    bool isStored = false;
    say("%s", {decimal(x < 2 ? 0 : countUpTo(x, isStored))});
    return kAnswer;
}

int is(const Words &words)
{
    const int64_t x = integerArgument(words[0], words[1]);
    needStored(words[0], x);
    bool isStored = false;
    if (x >= 2)
        countUpTo(x, isStored);
    say(isStored ? kIsPrime : kIsNotPrime, {decimal(x)});
    return isStored ? kAnswer : kNegative;
}

// Appends value and a line feed; the fast path of range, which prints millions of lines.
void appendLine(std::string &to, uint32_t value)
{
    size_t digits = 1;
    for (uint32_t rest = value; rest >= 10; rest /= 10)
        ++digits;
    to.append(digits, '0');
    for (size_t at = to.size(); digits-- > 0; value /= 10)
        to[--at] = static_cast<char>('0' + value % 10);
    to += '\n';
}

int range(const Words &words)
{
    const int64_t from = std::max<int64_t>(integerArgument(words[0], words[1]), 2);
    const int64_t to = integerArgument(words[0], words[2]);
    needStored(words[0], to);
    if (from > to)
        return kAnswer;
    std::vector<int32_t> entries;
    for (int32_t number = pageOf(from); number < storedPages; ++number) {
        const int32_t count = recordedCount(number);
        readPage(number, count, entries);
        for (int32_t i = 0; i < count; ++i) {
            const int32_t p = entries[static_cast<size_t>(i)];
            if (p > to) {
                flushOut();
                return kAnswer;
            }
            if (p >= from)
                appendLine(out, static_cast<uint32_t>(p));
            if (out.size() >= kOutChunk)
                flushOut();
        }
        flushOut();
    }
    return kAnswer;
}

// What the control file and the sizes of the files say about the store.
survey::StoreFigures storeFigures()
{
    survey::StoreFigures figures;
    for (int32_t number = -1; number < storedPages; ++number) {
        const std::string name = number < 0 ? controlName : pageName(number);
        int64_t one = 0;
        if (int err = fileSize(name, one))
            fail(kCannotRead, {name, errorText(err)});
        figures.bytes += one;
    }
    figures.primes = storedPrimes;
    figures.pages = storedPages;
    figures.pageSize = control.pageSize;
    figures.maxPrime = control.maxPrime;
    return figures;
}

// Hands every stored prime, in increasing order, to take, a page at a time; a page that does
// not go on above the one before it is damaged.
void walkStore(const survey::PrimeRun &take)
{
    std::vector<int32_t> entries;
    for (int32_t number = 0; number < storedPages; ++number) {
        const int32_t count = recordedCount(number);
        const int32_t last = number > 0 ? entries[entries.size() - 1] : 0;
        readPage(number, count, entries);
        entries.resize(static_cast<size_t>(count));
        if (number > 0 && entries[0] <= last)
            fail(kDamagedPage, {pageName(number), format(kNotAboveLast, {entries[0], last, pageName(number - 1)})});
        take(entries.data(), entries.size());
    }
}

int stats(const Words &words)
{
    const survey::StoreFigures figures = storeFigures();
    if (words.size() > 1) { // --json
        survey::Survey all(figures.maxPrime, 0);
        walkStore([&all](const int32_t *primes, size_t count) { all.take(primes, count); });
        all.finish();
        out += survey::statsJson(figures, all);
        return kAnswer;
    }
    say(kStats[0], {decimal(figures.primes)});
    say(kStats[1], {figures.pages});
    say(kStats[2], {figures.pageSize});
    if (figures.primes > 0)
        say(kStats[3], {figures.maxPrime});
    else
        say(kStatsNoPrime);
    say(kStats[4], {decimal(figures.bytes)});
    return kAnswer;
}

int plot(const Words &words)
{
    const std::string problem = survey::writePlot(words[1], storeFigures(), walkStore);
    if (!problem.empty())
        fail("%s", {problem});
    return kAnswer;
}

bool progressShown = false;

// Shows how far verify has come, on a terminal only.
void progress(int32_t percent)
{
    if (!::isatty(2))
        return;
    const std::string line = format(kProgress, {percent});
    std::fputs(line.c_str(), stderr);
    progressShown = true;
}

void clearProgress()
{
    if (progressShown)
        std::fputs(kProgressClear, stderr);
    progressShown = false;
}

int problem(const std::string &file, const std::string &what)
{
    say(kProblem, {file, what});
    return kNegative;
}

// Every page, against the control file, its neighbours and the sieve; the first problem
// found is the answer.
int verifyPages()
{
    sieveStart();
    std::vector<uint32_t> primes; // the sieve's current segment
    size_t next = 0;              // the next prime of it to meet
    std::vector<int32_t> entries;
    std::string text, before;
    int32_t last = 0;
    int32_t shownPercent = -1;
    for (int32_t number = 0; number < storedPages; ++number) {
        const std::string name = pageName(number);
        bool opened = false;
        if (int err = readWholeFile(name, text, opened))
            return problem(name, format(kUnreadable, {errorText(err)}));
        const int32_t count = recordedCount(number);
        const std::string what = pageProblem(number, text, count, entries);
        if (!what.empty())
            return problem(name, what);
        if (number > 0 && entries[0] <= last)
            return problem(name, format(kNotAboveLast, {entries[0], last, before}));
        for (int32_t i = 0; i < count; ++i) {
            if (next == primes.size()) {
                sieveNext(primes);
                next = 0;
            }
            if (primes.empty()) // past the last prime of the 32-bit range
                return problem(name, format(kComposite, {i, entries[static_cast<size_t>(i)]}));
            // Every prime below the sieve's has met its entry, and the entries increase.
            const uint32_t entry = static_cast<uint32_t>(entries[static_cast<size_t>(i)]);
            if (entry < primes[next])
                return problem(name, format(kComposite, {i, entries[static_cast<size_t>(i)]}));
            if (entry > primes[next])
                return problem(name, format(kPrimeMissing, {i, entries[static_cast<size_t>(i)],
                                                            static_cast<int32_t>(primes[next])}));
            ++next;
        }
        last = entries[static_cast<size_t>(count - 1)];
        before = name;
        if (number == storedPages - 1 && last != control.maxPrime)
            return problem(name, format(kLastNotMax, {count - 1, last, control.maxPrime}));
        const int32_t percent = static_cast<int32_t>((static_cast<int64_t>(number) + 1) * 100 / storedPages);
        if (percent != shownPercent)
            progress(shownPercent = percent);
    }
    say(kVerified, {decimal(storedPrimes), storedPages, control.maxPrime});
    return kAnswer;
}

int verify(const Words &)
{
    const int status = verifyPages();
    clearProgress();
    return status;
}

int runCommand(const Words &words, const std::string *pagePrefix)
{
    const std::string &command = words[0];
    struct Command {
        const char *name;
        int32_t numbers;
        int (*answer)(const Words &);
        bool checks; // a control file that is not whole is a problem found, not trouble
        const char *flag = nullptr; // a word that may follow the name, as its only one
    };
    const Command commands[] = {
        {"nth", 1, nth, false},     {"count", 1, count, false}, {"is", 1, is, false},
        {"range", 2, range, false}, {"stats", 0, stats, false, "--json"}, {"verify", 0, verify, true},
        {"plot", 1, plot, false},
    };
    const Command *found = nullptr;
    for (const Command &c : commands)
        if (command == c.name)
            found = &c;
    if (!found)
        fail(kUnknownCommand, {command}, true);
    const bool flagged = found->flag && words.size() == 2 && words[1] == found->flag;
    if (static_cast<int32_t>(words.size()) - 1 != found->numbers && !flagged)
        fail(kArgumentCount, {command, found->numbers}, true);

    const std::string controlTrouble = openStore(pagePrefix);
    if (!controlTrouble.empty()) {
        if (found->checks)
            return problem(controlName, controlTrouble);
        fail(kDamagedControl, {controlName, controlTrouble});
    }
    return found->answer(words);
}

int run(int argc, char **argv)
{
    std::string pagePrefix;
    bool prefixGiven = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--help") {
            for (const char *line : kHelp)
                say(line);
            return kAnswer;
        }
        if (word == "--version") {
            say(kVersionLine, {kVersion});
            return kAnswer;
        }
        if (word == "--") {
            ++i;
            break;
        }
        if (word.size() < 2 || word[0] != '-')
            break;
        if (word != "-C" && word != "-p")
            fail(kUnknownOption, {word}, true);
        if (i + 1 >= argc)
            fail(kOptionValue, {word}, true);
        const std::string value = argv[++i];
        if (word == "-p") {
            pagePrefix = value;
            prefixGiven = true;
        } else if (::chdir(value.c_str()) != 0) {
            fail(kCannotEnter, {value, std::strerror(errno)});
        }
    }
    if (i >= argc)
        fail(kNoCommand, {}, true);
    return runCommand(std::vector<std::string>(argv + i, argv + argc), prefixGiven ? &pagePrefix : nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    int status = kTrouble;
    try {
        status = run(argc, argv);
    } catch (const QueryEnd &end) {
        status = end.status;
    } catch (const std::bad_alloc &) {
        out.clear();
        std::fprintf(stderr, "%s%s\n", kErrorLead, kNoMemory);
    }
    flushOut();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s%s\n", kErrorLead, format(kCannotWrite, {std::strerror(errno)}).c_str());
        return kTrouble;
    }
    return status;
}

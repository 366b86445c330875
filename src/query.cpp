// kaltro-query: answers questions from the primes that kaltro has stored, and proves that the
// store is whole. A thin program over the read library (kaltro/store.h), which reads the
// settings file, the control file and the page files through kaltro's own readers, only as
// far as the control file records, and never writes a file.
#include "query.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "general.h"
#include "libprime/control_file.h"
#include "query_plot.h"
#include "store_survey.h"

namespace query {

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
    "  -C, --directory=DIR  change to DIR first: the store and plot's FILE are there",
    "  -p, --prefix=PREFIX  the prefix of the page files (else the settings file's, or prime)",
    "  -h, --help   show this help",
    "  -V, --version  show the version",
    "Numbers are integers, also written as 1e9, 2.5e6 or 10^9.",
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
const char *const kAbout = "%s %s:"; // the command and its number, before what the store cannot answer
const char *const kCannotEnter = "cannot change to \"%s\": %s";
const char *const kNoMemory = "not enough memory";
const char *const kCannotWrite = "cannot write the answer: %s";

// Answers.
const char *const kIsPrime = "%s is prime";
const char *const kIsNotPrime = "%s is not prime";
const char *const kStats[] = {
    "primes: %s", "pages: %D", "page size: %D", "largest prime: %D", "bytes: %s",
};
const char *const kStatsNoPrime = "largest prime: none";
const char *const kProgress = "\rverifying: %D%%";
const char *const kProgressClear = "\r                 \r";

// Standard output goes out in pieces of this size, so memory stays the same however many
// primes a range prints.
constexpr size_t kOutChunk = 65536;

// Ends the program with an answer's status.
struct QueryEnd {
    int status;
};

[[noreturn]] void failLine(const std::string &text, bool hint = false)
{
    flushOut();
    std::fflush(stdout);
    std::string line = kErrorLead + escapeControls(text) + "\n";
    if (hint)
        line += std::string(kTryHelp) + "\n";
    std::fputs(line.c_str(), stderr);
    throw QueryEnd{kTrouble};
}

// The value of a word of decimal digits alone, or limit + 1 when it is above limit.
bool digitsValue(const std::string &digits, uint64_t limit, uint64_t &value)
{
    if (digits.empty())
        return false;
    value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        value = value > (limit - digit) / 10 ? limit + 1 : value * 10 + digit;
    }
    return true;
}

// The magnitude of a word without its sign, when it is an exact integer of at most limit:
// digits, digits^digits, or digits[.digits] followed by e or E and a power of ten.
bool magnitudeOf(const std::string &word, uint64_t limit, uint64_t &value)
{
    constexpr uint64_t kPowerLimit = 1000000; // a power beyond this is as good as infinite
    const size_t caret = word.find('^');
    if (caret != std::string::npos) {
        uint64_t base = 0, power = 0;
        if (!digitsValue(word.substr(0, caret), limit, base) ||
            !digitsValue(word.substr(caret + 1), kPowerLimit, power))
            return false;
        value = 1;
        for (uint64_t i = 0; i < power && value != 0; ++i) {
            if (base > 1 && value > limit / base)
                return false;
            value *= base;
            if (base == 1)
                break;
        }
        return value <= limit;
    }
    const size_t e = word.find_first_of("eE");
    if (e == std::string::npos)
        return digitsValue(word, limit, value) && value <= limit;
    std::string mantissa = word.substr(0, e);
    const size_t point = mantissa.find('.');
    int64_t shift = 0;
    if (point != std::string::npos) {
        shift = -static_cast<int64_t>(mantissa.size() - point - 1);
        mantissa.erase(point, 1);
    }
    std::string power = word.substr(e + 1);
    const bool down = !power.empty() && power[0] == '-';
    if (!power.empty() && (power[0] == '-' || power[0] == '+'))
        power.erase(0, 1);
    uint64_t exponent = 0;
    if (!digitsValue(mantissa, limit, value) || (point != std::string::npos && mantissa.size() == 0) ||
        !digitsValue(power, kPowerLimit, exponent))
        return false;
    shift += down ? -static_cast<int64_t>(exponent) : static_cast<int64_t>(exponent);
    // Exact only when the digits that a negative shift would cut off are zeros.
    const size_t nonZero = mantissa.find_first_not_of('0');
    if (nonZero == std::string::npos) {
        value = 0;
        return true;
    }
    mantissa.erase(0, nonZero);
    while (shift < 0 && mantissa.back() == '0') {
        mantissa.pop_back();
        ++shift;
    }
    if (shift < 0 || static_cast<int64_t>(mantissa.size()) + shift > 19) // 10^19 is beyond the range
        return false;
    digitsValue(mantissa, limit, value);
    for (; shift > 0; --shift) {
        if (value > limit / 10)
            return false;
        value *= 10;
    }
    return value <= limit;
}

} // namespace

std::string out;

void flushOut()
{
    // A write that fails shows in the check of standard output at the end.
    if (!out.empty())
        std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
}

void say(const char *fmt, std::initializer_list<Arg> args)
{
    out += format(fmt, args);
    out += '\n';
}

void fail(const char *fmt, std::initializer_list<Arg> args, bool hint)
{
    failLine(format(fmt, args), hint);
}

kaltro::Store openStore(const kaltro::Location &where)
{
    try {
        return kaltro::Store(where);
    } catch (const kaltro::Error &e) {
        failLine(e.what());
    }
}

int64_t integerArgument(const std::string &command, const std::string &word)
{
    const bool negative = !word.empty() && word[0] == '-';
    const bool sign = !word.empty() && (word[0] == '-' || word[0] == '+');
    // The magnitude of INT64_MIN is one more than INT64_MAX.
    const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0);
    uint64_t magnitude = 0;
    if (!magnitudeOf(word.substr(sign ? 1 : 0), limit, magnitude))
        fail(kNotInteger, {command, word});
    if (!negative)
        return static_cast<int64_t>(magnitude);
    return magnitude == limit ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

namespace {

// What the store cannot answer about the number word of a command is trouble, after them.
template <typename Answer>
auto askAbout(const Words &words, const std::string &word, Answer answer) -> decltype(answer())
{
    try {
        return answer();
    } catch (const kaltro::Error &e) {
        if (e.kind() != kaltro::Error::Kind::NotStored)
            throw;
        failLine(format(kAbout, {words[0], word}) + " " + e.reason());
    }
}

// ---- the commands ---------------------------------------------------------------------------

int nth(const Words &words, const kaltro::Location &where)
{
    const kaltro::Store store = openStore(where);
    const int64_t n = integerArgument(words[0], words[1]);
    say("%s", {decimal(askAbout(words, words[1], [&] { return store.nth(n); }))});
    return kAnswer;
}

int count(const Words &words, const kaltro::Location &where)
{
    const kaltro::Store store = openStore(where);
    const int64_t x = integerArgument(words[0], words[1]);
    say("%s", {decimal(askAbout(words, decimal(x), [&] { return store.count(x); }))});
    return kAnswer;
}

int is(const Words &words, const kaltro::Location &where)
{
    const kaltro::Store store = openStore(where);
    const int64_t x = integerArgument(words[0], words[1]);
    const bool prime = askAbout(words, decimal(x), [&] { return store.contains(x); });
    say(prime ? kIsPrime : kIsNotPrime, {decimal(x)});
    return prime ? kAnswer : kNegative;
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

int range(const Words &words, const kaltro::Location &where)
{
    const kaltro::Store store = openStore(where);
    const int64_t from = integerArgument(words[0], words[1]);
    const int64_t to = integerArgument(words[0], words[2]);
    const kaltro::Range primes = askAbout(words, decimal(to), [&] { return store.range(from, to); });
    for (const int32_t p : primes) {
        appendLine(out, static_cast<uint32_t>(p));
        if (out.size() >= kOutChunk)
            flushOut();
    }
    return kAnswer;
}

int stats(const Words &words, const kaltro::Location &where)
{
    const kaltro::Store store = openStore(where);
    if (words.size() > 1) { // --json
        out += survey::storeStatsJson(store);
        return kAnswer;
    }
    const survey::StoreFigures figures = survey::storeFigures(store);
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

int plot(const Words &words, const kaltro::Location &where)
{
    const kaltro::Store store = openStore(where);
    const std::string problem = survey::writePlot(words[1], survey::storeFigures(store),
                                                  [&store](const survey::PrimeRun &take) { survey::walkStore(store, take); });
    if (!problem.empty())
        failLine(problem);
    return kAnswer;
}

bool progressShown = false;

// Shows how far verify has come, on a terminal only.
void progress(int32_t percent)
{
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

int verify(const Words &, const kaltro::Location &where)
{
    const kaltro::ProgressCallback shown = ::isatty(2) ? kaltro::ProgressCallback(progress) : kaltro::ProgressCallback();
    const kaltro::Report report = kaltro::verify(where, shown);
    clearProgress();
    say("%s", {report.text()});
    return report.whole ? kAnswer : kNegative;
}

// The commands; a new one is a row here.
const Command kCommands[] = {
    {"nth", 1, nth},     {"count", 1, count},           {"is", 1, is},
    {"range", 2, range}, {"stats", 0, stats, "--json"}, {"verify", 0, verify},
    {"plot", 1, plot},
};

int runCommand(const Words &words, const kaltro::Location &where)
{
    const std::string &command = words[0];
    const Command *found = nullptr;
    for (const Command &c : kCommands)
        if (command == c.name)
            found = &c;
    if (!found)
        fail(kUnknownCommand, {command}, true);
    const bool flagged = found->flag && words.size() == 2 && words[1] == found->flag;
    if (static_cast<int32_t>(words.size()) - 1 != found->numbers && !flagged)
        fail(kArgumentCount, {command, found->numbers}, true);
    try {
        return found->answer(words, where);
    } catch (const kaltro::Error &e) {
        failLine(e.what());
    }
}

int run(int argc, char **argv)
{
    static const option kOptions[] = {
        {"directory", required_argument, nullptr, 'C'},
        {"prefix", required_argument, nullptr, 'p'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    kaltro::Location where;
    ::opterr = 0;
    for (;;) {
        // The word being read, for the messages: an option's own word, or the last of a group.
        const int at = ::optind;
        const int c = ::getopt_long(argc, argv, "+:C:p:hV", kOptions, nullptr);
        if (c < 0)
            break;
        const std::string word = at < argc ? argv[at] : "";
        const bool isLong = word.compare(0, 2, "--") == 0;
        switch (c) {
        case 'h':
            for (const char *line : kHelp)
                say(line);
            return kAnswer;
        case 'V':
            say(kVersionLine, {kVersion});
            return kAnswer;
        case 'p':
            where.pagePrefix = std::string(::optarg);
            break;
        case 'C':
            if (::chdir(::optarg) != 0)
                fail(kCannotEnter, {::optarg, std::strerror(errno)});
            break;
        case ':':
            fail(kOptionValue, {isLong ? word : std::string("-") + static_cast<char>(::optopt)}, true);
        default:
            fail(kUnknownOption, {isLong || ::optopt == 0 ? word : std::string("-") + static_cast<char>(::optopt)},
                 true);
        }
    }
    if (::optind >= argc)
        fail(kNoCommand, {}, true);
    return runCommand(Words(argv + ::optind, argv + argc), where);
}

} // namespace

int queryMain(int argc, char **argv)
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

} // namespace query

// kaltro-query: answers questions from the primes that kaltro has stored, and proves that the
// store is whole. A thin program over the read library (kaltro/store.h), which reads the
// settings file, the control file and the page files through kaltro's own readers, only as
// far as the control file records, and writes no file but the picture of plot and the control
// file that repair (query_repair.cpp) replaces.
#include "query.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "general.h"
#include "libprime/control_file.h"
#include "query_plot.h"
#include "store_survey.h"

namespace query {

namespace {

// Printed line by line for -h. The commands and options are listed here by hand, apart from
// kCommands and kOptions, so a new row in either needs its line here too.
const char *const kHelp[] = {
    "Usage: kaltro-query [-C DIR] [-p PREFIX] COMMAND [NUMBER]...",
    "Answer questions from the primes that kaltro stored, or check the whole store.",
    "  nth N...     the N-th prime; nth 1 is 2",
    "  count X      how many primes are at most X",
    "  count A B    how many primes are from A to B",
    "  is X...      whether X is prime (status 0 if it is, 1 if not)",
    "  is --primes X...  the numbers X that are prime, one per line",
    "  next X...    the least prime above X",
    "  prev X...    the greatest prime below X",
    "  range A B... every prime from A to B, one per line",
    "  stats        what the store holds",
    "  stats --json the same, with the first prime and the largest gap, as JSON",
    "  plot FILE    draw pi(x) and the gaps between the primes as SVG into FILE",
    "  verify       check every page against a sieve (status 0 if whole, 1 if not)",
    "  repair       make the control file record the longest run of whole pages",
    "  repair --dry-run  only say what repair would keep",
    "  -C, --directory=DIR  change to DIR first: the store and plot's FILE are there",
    "  -p, --prefix=PREFIX  the prefix of the page files (else the settings file's, or prime)",
    "  -h, --help   show this help",
    "  -V, --version  show the version",
    "Numbers are integers, also written as 1e9, 2.5e6, 7.0 or 10^9. With - or no number, and",
    "standard input not a terminal, the questions come from standard input, one a line.",
    "Exit status: 0 for an answer, 1 for a negative one, 2 for trouble (the highest of all).",
};
const char *const kVersionLine = "kaltro-query (kaltro) %s";

// Errors, on standard error after the program's name.
const char *const kNoCommand = "no command given";
const char *const kUnknownCommand = "unknown command \"%s\"";
const char *const kUnknownOption = "unknown option \"%s\"";
const char *const kOptionValue = "option %s needs a value";
const char *const kOptionAfter = "option \"%s\" comes before the command";
const char *const kCannotEnter = "cannot change to \"%s\": %s";
const char *const kNoMemory = "not enough memory";
const char *const kCannotWrite = "cannot write the answer: %s";

// Answers.
const char *const kStats[] = {
    "primes: %s", "pages: %D", "page size: %D", "largest prime: %D", "bytes: %s",
};
const char *const kStatsNoPrime = "largest prime: none";
const char *const kProgress = "\rverifying: %D%%";
// The blanks must cover the longest progress line, "verifying: 100%" with its 15 characters; the
// carriage return after them puts the cursor back at the start for whatever is written next.
const char *const kProgressClear = "\r                 \r";

// ---- the commands ---------------------------------------------------------------------------

int stats(const Words &words, const kaltro::Location &where)
{
    const kaltro::Store store = openStore(where);
    // The word count alone is enough: runCommand lets a second word through for stats only when it
    // is the row's flag.
    if (words.size() > 1) { // --json
        out += survey::storeStatsJson(store);
        return kAnswer;
    }
    const survey::StoreFigures figures = survey::storeFigures(store);
    say(kStats[0], {decimal(figures.primes)});
    say(kStats[1], {figures.pages});
    say(kStats[2], {figures.pageSize});
    // A store without primes has no largest one, so the line says so instead of showing a number.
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
    // The survey gets the walk over the store as a function that hands each run of primes to take.
    // words[1] exists because the row of plot asks for one word. An empty result means success.
    const std::string problem = survey::writePlot(words[1], survey::storeFigures(store),
                                                  [&store](const survey::PrimeRun &take) { survey::walkStore(store, take); });
    if (!problem.empty())
        failLine(problem);
    return kAnswer;
}

// Set once a progress line is drawn, so that clearProgress writes its blanks only where there is
// something to wipe.
bool progressShown = false;

// Shows how far verify has come, on a terminal only.
void progress(int32_t percent)
{
    // The text begins with a carriage return and has no line end, so each call overwrites the last
    // one.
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
    // The test is on descriptor 2 because progress writes to standard error; when that is not a
    // terminal, verify gets an empty callback.
    const kaltro::ProgressCallback shown = ::isatty(2) ? kaltro::ProgressCallback(progress) : kaltro::ProgressCallback();
    const kaltro::Report report = kaltro::verify(where, shown);
    // Wiped before the report is printed, or on a terminal its first line would run into the
    // progress line.
    clearProgress();
    say("%s", {report.text()});
    return report.whole ? kAnswer : kNegative;
}

int repairStore(const Words &words, const kaltro::Location &where)
{
    try {
        return repair(words, where, out);
    } catch (const std::runtime_error &e) {
        failLine(e.what());
    }
}

// A long option returns the letter of its short form, so both share one case in run. The row of
// nulls ends the table for getopt_long and for isOption.
const option kOptions[] = {
    {"directory", required_argument, nullptr, 'C'},
    {"prefix", required_argument, nullptr, 'p'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The commands; a new one is a row here.
const Command kCommands[] = {
    {"nth", kQuestionNumbers, questions},  {"count", kQuestionNumbers, questions},
    {"is", kQuestionNumbers, questions, "--primes"}, {"next", kQuestionNumbers, questions},
    {"prev", kQuestionNumbers, questions}, {"range", kQuestionNumbers, questions},
    {"stats", 0, stats, "--json"},         {"verify", 0, verify},
    {"plot", 1, plot},                     {"repair", 0, repairStore, "--dry-run"},
};

// A word after the command that is one of the options, put there: -C, -p, -h, -V with what
// follows them, or a long option as getopt_long takes it, shortened or with its value.
bool isOption(const std::string &word, const option *options)
{
    // A lone - is no option but asks for the questions on standard input.
    if (word.size() < 2 || word[0] != '-')
        return false;
    // Only the letter after the dash counts: -pabc is taken for -p, while -5 matches no letter and
    // stays a number for the command.
    for (const option *o = options; word[1] != '-' && o->name; ++o)
        if (o->val == word[1])
            return true;
    if (word[1] != '-')
        return false;
    // The name between the dashes and any equals sign: in --prefix=ab the sign is at 8, so 6
    // characters from 2 give prefix. Without a sign the length is huge and substr stops at the
    // word's end.
    const std::string name = word.substr(2, word.find('=') - 2);
    // A beginning is enough, as --dir for directory. An empty name, from -- alone, would match
    // every row and is ruled out.
    for (const option *o = options; !name.empty() && o->name; ++o)
        if (std::string(o->name).compare(0, name.size(), name) == 0)
            return true;
    return false;
}

int runCommand(const Words &words, const kaltro::Location &where)
{
    const std::string &command = words[0];
    const Command *found = nullptr;
    for (const Command &c : kCommands)
        if (command == c.name)
            found = &c;
    if (!found)
        fail(kUnknownCommand, {command}, true);
    // The flag counts only directly after the command; a row without one has a null flag and is
    // never flagged.
    const bool flagged = found->flag && words.size() >= 2 && words[1] == found->flag;
    // Option reading stops at the command, so a misplaced option arrives here as a plain word and
    // is refused before the command runs.
    for (size_t i = flagged ? 2 : 1; i < words.size(); ++i)
        if (isOption(words[i], kOptions))
            fail(kOptionAfter, {words[i]}, true);
    // Rows marked kQuestionNumbers leave the count to questions. For stats, which takes 0 words,
    // --json alone passes as the flag, but --json with another word after it fails.
    if (found->numbers != kQuestionNumbers && static_cast<int32_t>(words.size()) - 1 != found->numbers &&
        !(flagged && words.size() == 2))
        fail(argumentCount(), {command, found->numbers}, true);
    try {
        return found->answer(words, where);
    } catch (const kaltro::Error &e) {
        failLine(e.what());
    }
}

int run(int argc, char **argv)
{
    kaltro::Location where;
    ::opterr = 0;
    for (;;) {
        // The word being read, for the messages: an option's own word, or the last of a group.
        const int at = ::optind;
        // The plus stops at the first word that is no option, which keeps negative numbers after
        // the command out of getopt's reach. The colon makes a missing value come back as ':'
        // instead of '?'.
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
            // Takes effect at once, so -C a -C b ends in a/b, and the store is opened only after
            // all options are read.
            if (::chdir(::optarg) != 0)
                fail(kCannotEnter, {::optarg, std::strerror(errno)});
            break;
        case ':':
            fail(kOptionValue, {isLong ? word : std::string("-") + static_cast<char>(::optopt)}, true);
        default:
            // A long option is shown as typed; from a group of short ones only the offending
            // letter is named.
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
    // Stays in force when memory runs out, since run then never returns a status.
    int status = kTrouble;
    try {
        status = run(argc, argv);
    } catch (const QueryEnd &end) {
        status = end.status;
    } catch (const std::bad_alloc &) {
        // Drops the unfinished text still waiting, so that flushOut does not print part of an
        // answer.
        out.clear();
        errorLine(kNoMemory, false);
    }
    flushOut();
    // ferror also catches an earlier write that failed, even when this last flush succeeds. An
    // answer that could not be written overrides whatever status the command gave.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        errorLine(format(kCannotWrite, {std::strerror(errno)}), false);
        return kTrouble;
    }
    return status;
}

} // namespace query

// Black-box tests of kaltro-query over small stores that the built kaltro makes: standard
// output, standard error and exit status byte for byte, and every file of the directory
// unchanged afterwards, since kaltro-query never writes one.
#include "console.h"
#include "expected.h"
#include "harness.h"
#include "query_plot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using harness::Files;
using harness::TempDir;
using harness::with;
using harness::without;

namespace {

struct Outcome {
    std::string out, err;
    int status = -1;
};

// Runs kaltro-query (or the program that starts the words of program) with the given words
// in dir, standard output and standard error into the descriptors given, standard input from
// the file input (/dev/null when none); returns its exit status, or -1 when a signal ended it.
int runQuery(const std::string &dir, const std::vector<std::string> &words, int outFd, int errFd,
             const std::vector<std::string> &program = {KALTRO_QUERY_BIN}, const std::string &input = "/dev/null")
{
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = ::open(input.c_str(), O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0 || ::chdir(dir.c_str()) != 0)
            ::_exit(127);
        harness::execWords(program, words);
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// Runs kaltro-query with standard output and standard error into files of a directory of
// their own, and standard input from input when it is given.
Outcome query(const std::string &dir, const std::vector<std::string> &words, const char *outPath = nullptr,
              const std::vector<std::string> &program = {KALTRO_QUERY_BIN}, const char *input = nullptr)
{
    const TempDir capture;
    if (input)
        capture.put("in", input);
    const int out = ::open(outPath ? outPath : capture.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(capture.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0)
        throw std::runtime_error("cannot open the capture files");
    Outcome result;
    result.status = runQuery(dir, words, out, err, program, input ? capture.file("in") : "/dev/null");
    ::close(out);
    ::close(err);
    result.out = outPath ? "" : capture.get("out");
    result.err = capture.get("err");
    return result;
}

// ---- stores made by kaltro -----------------------------------------------------------------

// A settings file: pages of 10, debug 0, and the quota given.
std::string settingsText(const std::string &prefix, int32_t freqout, int32_t quota)
{
    return console::settingsText(10, prefix, freqout, 0, 0, "u", 0, quota);
}

// The files that kaltro leaves after runs with these command lines under this settings file.
Files madeByKaltro(const std::string &settings, const std::vector<std::vector<std::string>> &runs)
{
    const TempDir dir;
    dir.put("config.klt", settings);
    for (const std::vector<std::string> &words : runs)
        harness::run(dir.path(), words);
    return dir.files();
}

// Four runs with a quota of 5: pages 0 to 2 complete, page 3 holds 6 primes, 36 in all, up
// to 151. The pages hold 2..29, 31..71, 73..113 and 127..151.
Files partial()
{
    static const Files files = madeByKaltro(settingsText("prime", 5, 5), {{"G"}, {"G"}, {"G"}, {"G"}});
    return files;
}

// Three interactive runs with a quota that no page of 10 reaches: pages 0 to 2 complete, 30
// primes up to 113.
Files complete()
{
    static const Files files =
        madeByKaltro(settingsText("prime", 5, 100), {{"G", "-i"}, {"G", "-i"}, {"G", "-i"}});
    return files;
}

// A fresh start stopped by a frequency out of 0: the control file records nothing stored.
Files fresh()
{
    static const Files files = madeByKaltro(settingsText("prime", 0, 5), {{"G"}});
    return files;
}

// The control file ctl.ctl of the settings file's prefix, and page files pg0000.klt and
// pg0001.klt: 16 primes, up to 53.
Files split()
{
    static const Files files = madeByKaltro(settingsText("ctl", 5, 5), {{"G", "-p", "pg"}, {"G", "-p", "pg"}});
    return files;
}

Files none()
{
    return {};
}

// Page number of pages of 10 holding these entries, as kaltro lays it out.
std::string page(int32_t number, const std::vector<int32_t> &entries)
{
    return expected::pageFile(number, 10, entries);
}

// The partial store with one of its files replaced.
Files partialWith(const std::string &name, const std::string &bytes)
{
    return with(partial(), name, bytes);
}

// Page 1 of the partial store laid out by hand: LF line ends and blanks before its first
// entry, 31, whose digits straddle the first 4096 bytes, all that a binary search reads of
// a page as kaltro writes it.
Files partialWithPageByHand()
{
    const std::string header = "startindex 10\nsize 10\n";
    return partialWith("prime0001.klt",
                       header + std::string(4095 - header.size(), ' ') + "31 37 41 43 47 53 59 61 67 71\n");
}

// One prime, 2, stored in page 0.
Files onePrime()
{
    return {{"prime.ctl", expected::controlFile(2, 0, 10, 1)}, {"prime0000.klt", page(0, {2})}};
}

// The partial store whose page 2 starts with 71, the last entry of page 1.
Files partialOutOfOrder()
{
    return partialWith("prime0002.klt", page(2, {71, 79, 83, 89, 97, 101, 103, 107, 109, 113}));
}

// Page 1 and the control file of the partial store as kaltro writes them, and the same with
// one change each that reads back to the same values; each with the byte where it differs.
const std::string kPage1 = page(1, expected::primesFrom(10, 10));
const std::string kControl = expected::controlFile(151, 3, 10, 6);

struct Altered {
    std::string bytes;
    size_t at; // the first byte that differs from what kaltro writes
};

Altered replaced(const std::string &text, const std::string &from, const std::string &to)
{
    const size_t at = text.find(from);
    if (at == std::string::npos)
        throw std::logic_error("no " + from);
    Altered altered{text, at};
    altered.bytes.replace(at, from.size(), to);
    while (altered.bytes[altered.at] == text[altered.at])
        ++altered.at;
    return altered;
}

const Altered kPageWithLineFeeds = replaced(kPage1, "\r\r\n", "\n");      // the first line break
const Altered kPageWithALeadingZero = replaced(kPage1, "  37 ", " 037 "); // the same number
const Altered kPageWithAShortHeader = replaced(kPage1, "startindex 10 ", "startindex 10");
const Altered kControlWithOneBlank = replaced(kControl, "lastpage:  ", "lastpage: ");
const Altered kControlOfAnotherVersion = replaced(kControl, "v0.16.07082002", "v0.17.01012030");

std::string notAsWritten(const std::string &file, size_t at)
{
    return file + ": byte " + std::to_string(at) + " differs from what kaltro writes for these values\n";
}

// ---- the table -----------------------------------------------------------------------------

struct Case {
    const char *name;
    Files (*store)();
    std::vector<std::string> words;
    std::string out;
    std::string err;
    int status;
    const char *input = nullptr; // standard input, when not /dev/null
};

std::ostream &operator<<(std::ostream &os, const Case &c)
{
    return os << c.name;
}

const std::string kHint = "Try 'kaltro-query --help' for more information.\n";

std::string lines(const std::vector<int32_t> &values)
{
    std::string text;
    for (int32_t v : values)
        text += std::to_string(v) + "\n";
    return text;
}

const std::string kHelpText =
     "Usage: kaltro-query [-C DIR] [-p PREFIX] COMMAND [NUMBER]...\n"
     "Answer questions from the primes that kaltro stored, or check the whole store.\n"
     "  nth N...     the N-th prime; nth 1 is 2\n"
     "  count X      how many primes are at most X\n"
     "  count A B    how many primes are from A to B\n"
     "  is X...      whether X is prime (status 0 if it is, 1 if not)\n"
     "  is --primes X...  the numbers X that are prime, one per line\n"
     "  next X...    the least prime above X\n"
     "  prev X...    the greatest prime below X\n"
     "  range A B... every prime from A to B, one per line\n"
     "  stats        what the store holds\n"
     "  stats --json the same, with the first prime and the largest gap, as JSON\n"
     "  plot FILE    draw pi(x) and the gaps between the primes as SVG into FILE\n"
     "  verify       check every page against a sieve (status 0 if whole, 1 if not)\n"
     "  repair       make the control file record the longest run of whole pages\n"
     "  repair --dry-run  only say what repair would keep\n"
     "  -C, --directory=DIR  change to DIR first: the store and plot's FILE are there\n"
     "  -p, --prefix=PREFIX  the prefix of the page files (else the settings file's, or prime)\n"
     "  -h, --help   show this help\n"
     "  -V, --version  show the version\n"
     "Numbers are integers, also written as 1e9, 2.5e6, 7.0 or 10^9. With - or no number, and\n"
     "standard input not a terminal, the questions come from standard input, one a line.\n"
     "Exit status: 0 for an answer, 1 for a negative one, 2 for trouble (the highest of all).\n";

const std::vector<Case> kCases = {
    // nth: the first and last stored prime, both sides of a page boundary, beyond the store.
    {"NthFirst", partial, {"nth", "1"}, "2\n", "", 0},
    {"NthLastOfPage0", partial, {"nth", "10"}, "29\n", "", 0},
    {"NthFirstOfPage1", partial, {"nth", "11"}, "31\n", "", 0},
    {"NthLastStored", partial, {"nth", "36"}, "151\n", "", 0},
    {"NthLastOfCompletePage", complete, {"nth", "30"}, "113\n", "", 0},
    {"NthBeyondTheStore", partial, {"nth", "37"}, "",
     "kaltro-query: nth 37: the store holds 36 primes, up to 151\n", 2},
    {"NthBeyondACompleteStore", complete, {"nth", "31"}, "",
     "kaltro-query: nth 31: the store holds 30 primes, up to 113\n", 2},
    {"NthOfAnEmptyStore", fresh, {"nth", "1"}, "", "kaltro-query: nth 1: the store holds 0 primes, up to 1\n", 2},
    {"NthZero", partial, {"nth", "0"}, "", "kaltro-query: nth 0: N counts from 1\n", 2},

    // count: below 2, at and between primes around a page boundary, at and above the end.
    {"CountNegative", partial, {"count", "-3"}, "0\n", "", 0},
    {"CountOne", partial, {"count", "1"}, "0\n", "", 0},
    {"CountTwo", partial, {"count", "2"}, "1\n", "", 0},
    {"CountBelowLastOfPage0", partial, {"count", "28"}, "9\n", "", 0},
    {"CountLastOfPage0", partial, {"count", "29"}, "10\n", "", 0},
    {"CountBetweenPages", partial, {"count", "30"}, "10\n", "", 0},
    {"CountFirstOfPage1", partial, {"count", "31"}, "11\n", "", 0},
    {"CountLastStored", partial, {"count", "151"}, "36\n", "", 0},
    {"CountBelowLastStored", partial, {"count", "150"}, "35\n", "", 0},
    {"CountLastOfCompleteStore", complete, {"count", "113"}, "30\n", "", 0},
    {"CountAboveTheStore", partial, {"count", "152"}, "",
     "kaltro-query: count 152: the store holds the primes up to 151\n", 2},
    {"CountOfAnEmptyStore", fresh, {"count", "1"}, "0\n", "", 0},
    {"CountAboveAnEmptyStore", fresh, {"count", "2"}, "", "kaltro-query: count 2: the store holds the primes up to 1\n", 2},

    // is: status 0 for a prime, 1 for anything else, 2 beyond the store.
    {"IsTwo", partial, {"is", "2"}, "2 is prime\n", "", 0},
    {"IsOne", partial, {"is", "1"}, "1 is not prime\n", "", 1},
    {"IsNegative", partial, {"is", "-7"}, "-7 is not prime\n", "", 1},
    {"IsLastOfPage0", partial, {"is", "29"}, "29 is prime\n", "", 0},
    {"IsBetweenPages", partial, {"is", "30"}, "30 is not prime\n", "", 1},
    {"IsFirstOfPage1", partial, {"is", "31"}, "31 is prime\n", "", 0},
    {"IsSquareOfAPrime", partial, {"is", "49"}, "49 is not prime\n", "", 1},
    {"IsLastStored", partial, {"is", "151"}, "151 is prime\n", "", 0},
    {"IsFirstOfLastCompletePage", complete, {"is", "73"}, "73 is prime\n", "", 0},
    // A page laid out by hand is not of the length its count gives: trouble, even for a
    // question that the page before it answers, since its binary search reads its head.
    {"IsBeforeAPageLaidOutByHand", partialWithPageByHand, {"is", "29"}, "",
     "kaltro-query: damaged page file \"prime0001.klt\": its length 4125 is not the 144 bytes of its 10 entries "
     "as kaltro writes them\n",
     2},
    {"IsInAPageLaidOutByHand", partialWithPageByHand, {"is", "31"}, "",
     "kaltro-query: damaged page file \"prime0001.klt\": its length 4125 is not the 144 bytes of its 10 entries "
     "as kaltro writes them\n",
     2},
    {"IsAboveTheStore", partial, {"is", "152"}, "", "kaltro-query: is 152: the store holds the primes up to 151\n", 2},

    // count A B: the primes from A to B, around a page boundary, over the whole store, beyond it.
    {"CountFromTo", partial, {"count", "10", "30"}, "6\n", "", 0},
    {"CountFromToAcrossABoundary", partial, {"count", "29", "31"}, "2\n", "", 0},
    {"CountFromToTheWholeStore", partial, {"count", "-5", "151"}, "36\n", "", 0},
    {"CountFromToAPrimeAlone", partial, {"count", "127", "127"}, "1\n", "", 0},
    {"CountFromToReversed", partial, {"count", "30", "10"}, "0\n", "", 0},
    {"CountFromToAboveTheStore", partial, {"count", "1", "152"}, "",
     "kaltro-query: count 152: the store holds the primes up to 151\n", 2},
    {"CountOfThreeNumbers", partial, {"count", "1", "2", "3"}, "",
     "kaltro-query: count takes 1 or 2 number(s)\n" + kHint, 2},

    // next and prev: across page boundaries and the gap between pages 2 and 3, at the first
    // and last stored primes, beyond them.
    {"NextBelowTwo", partial, {"next", "-9223372036854775808"}, "2\n", "", 0},
    {"NextOfTwo", partial, {"next", "2"}, "3\n", "", 0},
    {"NextAcrossABoundary", partial, {"next", "29"}, "31\n", "", 0},
    {"NextToTheLastOfAPage", partial, {"next", "28"}, "29\n", "", 0},
    {"NextAcrossTheGap", partial, {"next", "113"}, "127\n", "", 0},
    {"NextToTheLastStored", partial, {"next", "150"}, "151\n", "", 0},
    {"NextOfTheLastStored", partial, {"next", "151"}, "",
     "kaltro-query: next 151: the store holds the primes up to 151\n", 2},
    {"NextOfAnEmptyStore", fresh, {"next", "0"}, "", "kaltro-query: next 0: the store holds the primes up to 1\n", 2},
    {"PrevOfThree", partial, {"prev", "3"}, "2\n", "", 0},
    {"PrevOfTwo", partial, {"prev", "2"}, "", "kaltro-query: prev 2: the least prime is 2\n", 2},
    {"PrevAcrossABoundary", partial, {"prev", "31"}, "29\n", "", 0},
    {"PrevOfTheFirstAfterABoundary", partial, {"prev", "32"}, "31\n", "", 0},
    {"PrevAcrossTheGap", partial, {"prev", "127"}, "113\n", "", 0},
    {"PrevOfTheLastStored", partial, {"prev", "151"}, "149\n", "", 0},
    {"PrevJustAboveTheStore", partial, {"prev", "152"}, "151\n", "", 0},
    {"PrevAboveTheStore", partial, {"prev", "153"}, "",
     "kaltro-query: prev 153: the store holds the primes up to 151\n", 2},

    // Several questions at once: each answered in order, a refused one on standard error
    // without stopping the others, and the highest status of them all.
    {"NthOfSeveral", partial, {"nth", "1", "10", "11", "36", "37", "0", "x", "30"}, "2\n29\n31\n151\n113\n",
     "kaltro-query: nth 37: the store holds 36 primes, up to 151\nkaltro-query: nth 0: N counts from 1\n"
     "kaltro-query: nth: not an integer: \"x\"\n",
     2},
    {"IsOfSeveral", partial, {"is", "7", "8", "9"}, "7 is prime\n8 is not prime\n9 is not prime\n", "", 1},
    {"IsOfSeveralPrimes", partial, {"is", "7", "31", "151"}, "7 is prime\n31 is prime\n151 is prime\n", "", 0},
    {"IsOfSeveralPrimesOnly", partial, {"is", "--primes", "7", "8", "9", "11"}, "7\n11\n", "", 1},
    {"NextOfSeveral", partial, {"next", "1", "29", "151", "113"}, "2\n31\n127\n",
     "kaltro-query: next 151: the store holds the primes up to 151\n", 2},
    {"RangeOfTwoPairs", partial, {"range", "2", "10", "25", "35"}, lines({2, 3, 5, 7, 29, 31}), "", 0},
    {"RangeOfAnOddNumber", partial, {"range", "2", "10", "25"}, "", "kaltro-query: range takes 2 number(s)\n" + kHint, 2},

    // Questions from standard input, one a line: with - or with no number at all.
    {"NthFromInput", partial, {"nth", "-"}, "2\n29\n31\n151\n",
     "kaltro-query: nth: not an integer: \"x\"\nkaltro-query: nth: not a question: \"1 2\"\n"
     "kaltro-query: nth 37: the store holds 36 primes, up to 151\n",
     2, "1\n10\n\n 11\t\nx\n1 2\n37\n36"},
    {"CountFromInputWithoutANumber", partial, {"count"}, "10\n6\n36\n",
     "kaltro-query: count: not a question: \"1 2 3\"\n", 2, "30\n10 30\n1 2 3\n-5 151\n"},
    {"IsFromInputWithCrLf", partial, {"is", "--primes", "-"}, "7\n11\n", "", 1, "7\r\n8\r\n11\r\n"},
    {"IsFromInputAllPrime", partial, {"is"}, "2 is prime\n151 is prime\n", "", 0, "2\n151\n"},
    {"RangeFromInput", partial, {"range", "-"}, lines({29, 31, 2, 3, 5}),
     "kaltro-query: range 152: the store holds the primes up to 151\n", 2, "25 35\n140 152\n2 5\n"},
    {"PrevAndNextFromInput", partial, {"prev"}, "29\n149\n", "kaltro-query: prev 2: the least prime is 2\n", 2,
     "30\n2\n151\n"},
    {"NthFromAnEmptyInput", partial, {"nth", "-"}, "", "", 0, ""},

    // range: from below 2, across a boundary, up to the end, empty, beyond the store.
    {"RangeFromBelowTwo", partial, {"range", "-5", "12"}, lines({2, 3, 5, 7, 11}), "", 0},
    {"RangeAcrossABoundary", partial, {"range", "25", "35"}, lines({29, 31}), "", 0},
    {"RangeToTheLastStored", partial, {"range", "140", "151"}, lines({149, 151}), "", 0},
    {"RangeOfTheWholeStore", partial, {"range", "2", "151"}, lines(expected::primesUpTo(151)), "", 0},
    {"RangeBetweenPrimes", partial, {"range", "24", "28"}, "", "", 0},
    {"RangeReversed", partial, {"range", "20", "10"}, "", "", 0},
    {"RangeAboveTheStore", partial, {"range", "150", "152"}, "",
     "kaltro-query: range 152: the store holds the primes up to 151\n", 2},

    // verify: good stores.
    {"VerifyPartialStore", partial, {"verify"}, "verified: 36 primes in 4 pages, 2 to 151\n", "", 0},
    {"VerifyCompleteStore", complete, {"verify"}, "verified: 30 primes in 3 pages, 2 to 113\n", "", 0},
    {"VerifyEmptyStore", fresh, {"verify"}, "verified: 0 primes in 0 pages, 2 to 1\n", "", 0},
    // The partly filled page may already hold more than the control file records, as when
    // kaltro is saving it: only what is recorded counts.
    {"VerifyReadsOnlyWhatIsRecorded",
     [] { return partialWith("prime0003.klt", page(3, expected::primesFrom(30, 10))); },
     {"verify"}, "verified: 36 primes in 4 pages, 2 to 151\n", "", 0},

    // verify: damaged stores, each problem named with status 1.
    {"VerifyPageMissing", [] { return without(partial(), "prime0001.klt"); }, {"verify"},
     "prime0001.klt: cannot be read: No such file or directory\n", "", 1},
    {"VerifyCompositeStored",
     [] { return partialWith("prime0001.klt", page(1, {31, 37, 39, 41, 43, 47, 53, 59, 61, 67})); },
     {"verify"}, "prime0001.klt: entry 2 is 39, which is not prime\n", "", 1},
    {"VerifyPrimeMissing",
     [] { return partialWith("prime0001.klt", page(1, {31, 37, 43, 47, 53, 59, 61, 67, 71, 73})); },
     {"verify"}, "prime0001.klt: entry 2 is 43, but the prime 41 comes before it\n", "", 1},
    {"VerifyOutOfOrderAcrossABoundary",
     [] { return partialWith("prime0002.klt", page(2, {71, 79, 83, 89, 97, 101, 103, 107, 109, 113})); },
     {"verify"}, "prime0002.klt: entry 0 is 71, not above 71, the last entry of prime0001.klt\n", "", 1},
    {"VerifyCompletePageCountDisagrees",
     [] { return partialWith("prime0001.klt", page(1, {31, 37, 41, 43, 47, 53, 59, 61, 67})); },
     {"verify"}, "prime0001.klt: count 9 disagrees with the control file, which records 10\n", "", 1},
    {"VerifyPartialPageCountBelowLastSize",
     [] { return partialWith("prime0003.klt", page(3, {127, 131, 137, 139, 149})); },
     {"verify"}, "prime0003.klt: count 5 disagrees with the control file, which records 6\n", "", 1},
    {"VerifyLastEntryIsNotMaxprimi",
     [] { return partialWith("prime.ctl", expected::controlFile(149, 3, 10, 6)); },
     {"verify"}, "prime0003.klt: entry 5 is 151, but the control file records maxprimi 149\n", "", 1},
    {"VerifyControlFileInconsistent",
     [] { return partialWith("prime.ctl", expected::controlFile(151, 3, 10, 11)); },
     {"verify"}, "prime.ctl: lastSize 11 is outside 0 to 10\n", "", 1},
    {"VerifyEntryNotANumber",
     [] {
         return partialWith("prime0002.klt", harness::crlf("startindex 20 \r\nsize 10 \r\n 73 79 83 x89 97 "
                                                          "101 103 107 109 113 "));
     },
     {"verify"}, "prime0002.klt: entry 3 is not a number\n", "", 1},

    // verify proves the bytes: a file that reads back to the same values but is not what
    // kaltro writes for them is a problem at its first byte that differs.
    {"VerifyBytesAfterTheLastEntry", [] { return partialWith("prime0001.klt", kPage1 + "\r\r\n"); }, {"verify"},
     notAsWritten("prime0001.klt", kPage1.size()), "", 1},
    {"VerifyLineFeedsWhereKaltroWritesCrCrLf", [] { return partialWith("prime0001.klt", kPageWithLineFeeds.bytes); },
     {"verify"}, notAsWritten("prime0001.klt", kPageWithLineFeeds.at), "", 1},
    {"VerifyAnEntryWithALeadingZero", [] { return partialWith("prime0001.klt", kPageWithALeadingZero.bytes); },
     {"verify"}, notAsWritten("prime0001.klt", kPageWithALeadingZero.at), "", 1},
    {"VerifyAHeaderWithoutItsBlank", [] { return partialWith("prime0001.klt", kPageWithAShortHeader.bytes); },
     {"verify"}, notAsWritten("prime0001.klt", kPageWithAShortHeader.at), "", 1},
    {"VerifyAControlFileWithOneBlankLess", [] { return partialWith("prime.ctl", kControlWithOneBlank.bytes); },
     {"verify"}, notAsWritten("prime.ctl", kControlWithOneBlank.at), "", 1},
    {"VerifyAControlFileOfAnotherVersion", [] { return partialWith("prime.ctl", kControlOfAnotherVersion.bytes); },
     {"verify"}, notAsWritten("prime.ctl", kControlOfAnotherVersion.at), "", 1},
    {"VerifyAControlFileShortOfItsLastLineBreak",
     [] { return partialWith("prime.ctl", kControl.substr(0, kControl.size() - 3)); }, {"verify"},
     notAsWritten("prime.ctl", kControl.size() - 3), "", 1},
    // The partly filled page may run ahead of the control file, but only as kaltro writes it:
    // its entries beyond lastSize are proved too.
    {"VerifyUnrecordedEntriesOfThePartlyFilledPage",
     [] {
         return partialWith("prime0003.klt", harness::crlf("startindex 30 \r\nsize 8 \r\n       127 \r\n       131 "
                                                          "       137        139        149        151 x157 "));
     },
     {"verify"}, "prime0003.klt: entry 6 is not a number\n", "", 1},
    // The other commands read entries by their offsets: a page laid out otherwise is refused.
    {"NthOfAPageLaidOutOtherwise", [] { return partialWith("prime0001.klt", kPageWithLineFeeds.bytes); },
     {"nth", "12"}, "",
     "kaltro-query: damaged page file \"prime0001.klt\": its length 142 is not the 144 bytes of its 10 entries as "
     "kaltro writes them\n",
     2},
    {"VerifyWithoutControlFile", none, {"verify"}, "",
     "kaltro-query: cannot read \"prime.ctl\": No such file or directory\n", 2},

    // The other commands on damaged stores: trouble, with the file and the reason.
    {"NthInMissingPage", [] { return without(partial(), "prime0001.klt"); }, {"nth", "15"}, "",
     "kaltro-query: cannot read \"prime0001.klt\": No such file or directory\n", 2},
    {"CountInPageOfWrongCount",
     [] { return partialWith("prime0001.klt", page(1, {31, 37, 41, 43, 47, 53, 59, 61, 67})); },
     {"count", "40"}, "",
     "kaltro-query: damaged page file \"prime0001.klt\": count 9 disagrees with the control file, which "
     "records 10\n",
     2},
    {"NthWithDamagedControlFile",
     [] { return partialWith("prime.ctl", expected::controlFile(151, 3, 10, 11)); }, {"nth", "1"}, "",
     "kaltro-query: damaged control file \"prime.ctl\": lastSize 11 is outside 0 to 10\n", 2},
    {"NthWithoutControlFile", none, {"nth", "1"}, "",
     "kaltro-query: cannot read \"prime.ctl\": No such file or directory\n", 2},
    // A number beyond the signed 32-bit range is damage, never the nearest bound: the last
    // prime of the range, 2147483647, written 2147483649 in its page or in the control file.
    {"NthOfANumberBeyondTheRange",
     [] { return expected::wholeRangeWith(expected::pageFileName(1050975), "2147483647", "2147483649"); },
     {"nth", "105097565"}, "",
     "kaltro-query: damaged page file \"prime1050975.klt\": entry 64 lies outside the 32-bit range\n", 2},
    {"StatsOfAMaxprimiBeyondTheRange", [] { return expected::wholeRangeWith("prime.ctl", "2147483647", "2147483649"); },
     {"stats"}, "", "kaltro-query: damaged control file \"prime.ctl\": its maxprimi lies outside the 32-bit range\n",
     2},

    // The prefixes: the control file's from the settings file, the page files' from -p.
    {"PrefixOfTheSettingsFile", split, {"nth", "16"}, "",
     "kaltro-query: cannot read \"ctl0001.klt\": No such file or directory\n", 2},
    {"PrefixOption", split, {"-p", "pg", "nth", "16"}, "53\n", "", 0},
    {"PrefixOptionVerify", split, {"-p", "pg", "verify"}, "verified: 16 primes in 2 pages, 2 to 53\n", "", 0},

    // The prefixes that kaltro refuses, of the settings file or of -p, before any file is read.
    {"PrefixOptionOutsideTheDirectory", partial, {"-p", "../x", "nth", "1"}, "",
     "kaltro-query: prefix \"../x\" is one that kaltro refuses\n", 2},
    {"PrefixOptionWithABackslash", partial, {"--prefix=a\\b", "verify"}, "",
     "kaltro-query: prefix \"a\\b\" is one that kaltro refuses\n", 2},
    {"SettingsFilePrefixAbsolute", [] { return partialWith("config.klt", settingsText("/tmp/x", 5, 5)); },
     {"stats"}, "", "kaltro-query: prefix \"/tmp/x\" is one that kaltro refuses\n", 2},
    {"SettingsFilePrefixOutsideEvenWithAGoodOption",
     [] { return partialWith("config.klt", settingsText("../prime", 5, 5)); }, {"-p", "prime", "verify"}, "",
     "kaltro-query: prefix \"../prime\" is one that kaltro refuses\n", 2},

    // stats --json: the figures of stats and the first prime and largest gap, from every page;
    // the largest gap of the partial store lies across the boundary of pages 2 and 3.
    {"StatsJson", partial, {"stats", "--json"},
     "{\n"
     "  \"primes\": 36,\n"
     "  \"pages\": 4,\n"
     "  \"page_size\": 10,\n"
     "  \"largest_prime\": 151,\n"
     "  \"bytes\": 622,\n"
     "  \"first_prime\": 2,\n"
     "  \"largest_gap\": {\"size\": 14, \"from\": 113, \"to\": 127}\n"
     "}\n",
     "", 0},
    {"StatsJsonOfACompleteStore", complete, {"stats", "--json"},
     "{\n"
     "  \"primes\": 30,\n"
     "  \"pages\": 3,\n"
     "  \"page_size\": 10,\n"
     "  \"largest_prime\": 113,\n"
     "  \"bytes\": 523,\n"
     "  \"first_prime\": 2,\n"
     "  \"largest_gap\": {\"size\": 8, \"from\": 89, \"to\": 97}\n"
     "}\n",
     "", 0},
    {"StatsJsonOfAnEmptyStore", fresh, {"stats", "--json"},
     "{\n"
     "  \"primes\": 0,\n"
     "  \"pages\": 0,\n"
     "  \"page_size\": 10,\n"
     "  \"largest_prime\": null,\n"
     "  \"bytes\": 90,\n"
     "  \"first_prime\": null,\n"
     "  \"largest_gap\": null\n"
     "}\n",
     "", 0},
    {"StatsJsonOfOnePrime", onePrime, {"stats", "--json"},
     "{\n"
     "  \"primes\": 1,\n"
     "  \"pages\": 1,\n"
     "  \"page_size\": 10,\n"
     "  \"largest_prime\": 2,\n"
     "  \"bytes\": 130,\n"
     "  \"first_prime\": 2,\n"
     "  \"largest_gap\": null\n"
     "}\n",
     "", 0},
    {"StatsJsonOutOfOrderAcrossABoundary", partialOutOfOrder, {"stats", "--json"}, "",
     "kaltro-query: damaged page file \"prime0002.klt\": entry 0 is 71, not above 71, the last entry of "
     "prime0001.klt\n",
     2},
    {"StatsJsonPageMissing", [] { return without(partial(), "prime0003.klt"); }, {"stats", "--json"}, "",
     "kaltro-query: cannot read \"prime0003.klt\": No such file or directory\n", 2},
    {"StatsJsonThenMore", partial, {"stats", "--json", "1"}, "", "kaltro-query: stats takes 0 number(s)\n" + kHint, 2},
    {"StatsOtherFlag", partial, {"stats", "--xml"}, "", "kaltro-query: stats takes 0 number(s)\n" + kHint, 2},

    // plot: the failures, each before a file is written (the picture itself is checked below).
    {"PlotNotSvg", partial, {"plot", "prime.ctl"}, "", "kaltro-query: plot: \"prime.ctl\" does not end in .svg\n", 2},
    {"PlotNoFile", partial, {"plot"}, "", "kaltro-query: plot takes 1 number(s)\n" + kHint, 2},
    {"PlotOfAnEmptyStore", fresh, {"plot", "out.svg"}, "",
     "kaltro-query: plot: the store holds 0 prime(s), too few to draw\n", 2},
    {"PlotOfOnePrime", onePrime, {"plot", "out.svg"}, "",
     "kaltro-query: plot: the store holds 1 prime(s), too few to draw\n", 2},
    {"PlotOutOfOrderAcrossABoundary", partialOutOfOrder, {"plot", "out.svg"}, "",
     "kaltro-query: damaged page file \"prime0002.klt\": entry 0 is 71, not above 71, the last entry of "
     "prime0001.klt\n",
     2},
    {"PlotIntoAMissingDirectory", partial, {"plot", "none/out.svg"}, "",
     "kaltro-query: cannot write \"none/out.svg.tmp\": No such file or directory\n", 2},

    // The command line.
    {"NoCommand", partial, {}, "", "kaltro-query: no command given\n" + kHint, 2},
    {"UnknownCommand", partial, {"frob"}, "", "kaltro-query: unknown command \"frob\"\n" + kHint, 2},
    {"UnknownOption", partial, {"-x", "nth", "1"}, "", "kaltro-query: unknown option \"-x\"\n" + kHint, 2},
    {"OptionWithoutValue", partial, {"-C"}, "", "kaltro-query: option -C needs a value\n" + kHint, 2},
    // No number, and standard input (here /dev/null) not a terminal: its questions, none.
    {"MissingNumber", partial, {"nth"}, "", "", 0},
    {"ExtraNumber", partial, {"stats", "1"}, "", "kaltro-query: stats takes 0 number(s)\n" + kHint, 2},
    {"NotAnInteger", partial, {"nth", "1x"}, "", "kaltro-query: nth: not an integer: \"1x\"\n", 2},
    {"SignAlone", partial, {"is", "+"}, "", "kaltro-query: is: not an integer: \"+\"\n", 2},
    {"BeyondSixtyFourBits", partial, {"count", "9223372036854775808"}, "",
     "kaltro-query: count: not an integer: \"9223372036854775808\"\n", 2},
    {"LargestSixtyFourBitNumber", partial, {"count", "9223372036854775807"}, "",
     "kaltro-query: count 9223372036854775807: the store holds the primes up to 151\n", 2},
    {"NegativeNumberAfterOptionEnd", partial, {"--", "is", "-2"}, "-2 is not prime\n", "", 1},
    // An option after the command is named as what it is; a negative number is none.
    {"OptionAfterTheCommand", partial, {"nth", "5", "-C", "."}, "",
     "kaltro-query: option \"-C\" comes before the command\n" + kHint, 2},
    {"LongOptionAfterTheCommand", split, {"stats", "--pre=pg"}, "",
     "kaltro-query: option \"--pre=pg\" comes before the command\n" + kHint, 2},
    {"NegativeNumberAfterTheCommand", partial, {"is", "-2", "-x"}, "-2 is not prime\n",
     "kaltro-query: is: not an integer: \"-x\"\n", 2},
    // Every command echoes the value of its number, not the word typed.
    {"NthEchoesTheValue", partial, {"nth", "3.7e1"}, "", "kaltro-query: nth 37: the store holds 36 primes, up to 151\n", 2},
    {"NthOfOneBeyondOnePrime", onePrime, {"nth", "2"}, "", "kaltro-query: nth 2: the store holds 1 prime, up to 2\n", 2},
    {"VerifyOnePrime", onePrime, {"verify"}, "verified: 1 prime in 1 page, 2 to 2\n", "", 0},
    {"VerifyOnePage", [] { return with(partial(), "prime.ctl", expected::controlFile(29, 0, 10, 0)); }, {"verify"},
     "verified: 10 primes in 1 page, 2 to 29\n", "", 0},
    {"Version", none, {"--version"}, "kaltro-query (kaltro) v0.16.07082002\n", "", 0},
    {"Help", none, {"--help"}, kHelpText, "", 0},

    // The short and long forms of the options, as getopt_long reads them.
    {"ShortVersion", none, {"-V"}, "kaltro-query (kaltro) v0.16.07082002\n", "", 0},
    {"ShortHelpAsTheHelp", none, {"-h"}, kHelpText, "", 0},
    {"LongOptionWithItsValue", split, {"--prefix=pg", "nth", "16"}, "53\n", "", 0},
    {"LongOptionWithTheNextWord", split, {"--prefix", "pg", "nth", "16"}, "53\n", "", 0},
    {"LongOptionShortened", split, {"--pre=pg", "verify"}, "verified: 16 primes in 2 pages, 2 to 53\n", "", 0},
    {"ShortOptionWithItsValueJoined", split, {"-ppg", "nth", "16"}, "53\n", "", 0},
    {"DirectoryAsALongOption", partial, {"--directory=.", "nth", "36"}, "151\n", "", 0},
    {"UnknownLongOption", partial, {"--frob=1", "nth", "1"}, "",
     "kaltro-query: unknown option \"--frob=1\"\n" + kHint, 2},
    {"LongOptionWithoutValue", partial, {"--prefix"}, "", "kaltro-query: option --prefix needs a value\n" + kHint, 2},
    {"ValueForAnOptionWithout", partial, {"--help=1"}, "", "kaltro-query: unknown option \"--help=1\"\n" + kHint, 2},
    {"UnknownOptionInAGroup", partial, {"-xV"}, "", "kaltro-query: unknown option \"-x\"\n" + kHint, 2},

    // Numbers in powers of ten and as powers: exact integers only.
    {"NthInAPowerOfTen", partial, {"nth", "3e1"}, "113\n", "", 0},
    {"NthInAPowerOfTenWithAFraction", partial, {"nth", "3.6E+1"}, "151\n", "", 0},
    {"NthInANegativePowerOfTenThatIsExact", partial, {"nth", "100e-1"}, "29\n", "", 0},
    {"CountAsAPower", partial, {"count", "2^7"}, "31\n", "", 0},
    {"CountOfZeroTimesAHugePower", partial, {"count", "0e999999999999"}, "0\n", "", 0},
    {"IsOfTheNegativeEndAsAPower", partial, {"is", "-2^63"}, "-9223372036854775808 is not prime\n", "", 1},
    {"CountOfAPowerOfTenAboveTheStore", partial, {"count", "1e9"}, "",
     "kaltro-query: count 1000000000: the store holds the primes up to 151\n", 2},
    {"NotExactInAPowerOfTen", partial, {"nth", "1.5e0"}, "", "kaltro-query: nth: not an integer: \"1.5e0\"\n", 2},
    {"NotExactInANegativePowerOfTen", partial, {"nth", "1e-3"}, "", "kaltro-query: nth: not an integer: \"1e-3\"\n", 2},
    // One rule for decimal forms: 1.0 is as exact as 1.0e0.
    {"AFractionWithoutAPower", partial, {"nth", "1.0"}, "2\n", "", 0},
    {"APowerBeyondSixtyFourBits", partial, {"count", "2^63"}, "", "kaltro-query: count: not an integer: \"2^63\"\n", 2},
    {"APowerOfTenBeyondSixtyFourBits", partial, {"count", "1e19"}, "",
     "kaltro-query: count: not an integer: \"1e19\"\n", 2},
    {"APowerWithoutItsExponent", partial, {"count", "10^"}, "", "kaltro-query: count: not an integer: \"10^\"\n", 2},
    {"APowerOfTenWithoutItsExponent", partial, {"count", "1e"}, "", "kaltro-query: count: not an integer: \"1e\"\n", 2},

    // The whole signed 64-bit range, and no further.
    {"CountOfTheSmallestSixtyFourBitNumber", partial, {"count", "-9223372036854775808"}, "0\n", "", 0},
    {"IsOfTheSmallestSixtyFourBitNumber", partial, {"is", "-9223372036854775808"},
     "-9223372036854775808 is not prime\n", "", 1},
    {"BelowSixtyFourBits", partial, {"count", "-9223372036854775809"}, "",
     "kaltro-query: count: not an integer: \"-9223372036854775809\"\n", 2},

    // Control characters of names and words are shown escaped, never sent to the terminal.
    {"UnknownCommandEscaped", partial, {"fr\x1b[2Job"}, "", "kaltro-query: unknown command \"fr\\x1b[2Job\"\n" + kHint, 2},
    {"PageFileNameEscaped", partial, {"-p", "a\x1b]0;\x07", "nth", "1"}, "",
     "kaltro-query: cannot read \"a\\x1b]0;\\x070000.klt\": No such file or directory\n", 2},
    {"ProblemFileNameEscaped", partial, {"-p", "\t\x7f", "verify"},
     "\\x09\\x7f0000.klt: cannot be read: No such file or directory\n", "", 1},
    {"NotAnIntegerEscaped", partial, {"nth", "1\r"}, "", "kaltro-query: nth: not an integer: \"1\\x0d\"\n", 2},
};

class QueryTable : public ::testing::TestWithParam<Case> {};

TEST_P(QueryTable, AnswersAndWritesNothing)
{
    const Case &c = GetParam();
    const TempDir dir;
    const Files before = c.store();
    dir.put(before);
    const Outcome result = query(dir.path(), c.words, nullptr, {KALTRO_QUERY_BIN}, c.input);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(dir.files(), before);
}

INSTANTIATE_TEST_SUITE_P(Query, QueryTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// The bytes of every file but the settings file.
std::string storeBytes(const Files &files)
{
    size_t bytes = 0;
    for (const auto &entry : files)
        if (entry.first != "config.klt")
            bytes += entry.second.size();
    return std::to_string(bytes);
}

TEST(QueryStats, CountsPrimesPagesAndBytes)
{
    struct Row {
        Files (*store)();
        std::string head, largest;
    };
    const Row rows[] = {
        {partial, "primes: 36\npages: 4\n", "largest prime: 151\n"},
        {complete, "primes: 30\npages: 3\n", "largest prime: 113\n"},
        {fresh, "primes: 0\npages: 0\n", "largest prime: none\n"},
    };
    for (const Row &row : rows) {
        const TempDir dir;
        const Files files = row.store();
        dir.put(files);
        const Outcome result = query(dir.path(), {"stats"});
        EXPECT_EQ(result.out, row.head + "page size: 10\n" + row.largest + "bytes: " + storeBytes(files) + "\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(dir.files(), files);
    }
}

TEST(QueryDirectory, WorksOnTheStoreInAnotherDirectory)
{
    const TempDir store, elsewhere;
    store.put(partial());
    EXPECT_EQ(query(elsewhere.path(), {"-C", store.path(), "nth", "36"}).out, "151\n");
    const Outcome missing = query(elsewhere.path(), {"-C", store.file("none"), "nth", "1"});
    EXPECT_EQ(missing.err, "kaltro-query: cannot change to \"" + store.file("none") + "\": No such file or directory\n");
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(elsewhere.files().empty());
}

// A store of 2000 primes in pages of 7 (many page boundaries) and a partly filled last page.
Files manyPages()
{
    constexpr int32_t kPage = 7;
    const std::vector<int32_t> &primes = expected::firstPrimes(2000);
    Files files;
    for (int32_t n = 0; n * kPage < 2000; ++n)
        files[expected::pageFileName(n)] =
            expected::primePage(n, kPage, static_cast<size_t>(std::min(kPage, 2000 - n * kPage)));
    files["prime.ctl"] = expected::controlFile(primes[1999], 1999 / kPage, kPage, 2000 % kPage);
    return files;
}

// Over many pages every answer of nth, count and is agrees with the sieve, and range gives
// every prime.
TEST(QueryAnswers, AgreeWithTheSieveOverManyPages)
{
    const std::vector<int32_t> &primes = expected::firstPrimes(2000);
    const TempDir dir;
    dir.put(manyPages());
    const int32_t last = primes[1999];
    const std::vector<char> isPrime = expected::primality(last);
    for (int32_t n : {1, 7, 8, 14, 15, 1000, 1995, 1996, 2000})
        EXPECT_EQ(query(dir.path(), {"nth", std::to_string(n)}).out, std::to_string(primes[static_cast<size_t>(n - 1)]) + "\n");
    int32_t count = 0;
    for (int32_t x = 0; x <= last; x += (x < 200 ? 1 : 97)) {
        while (static_cast<size_t>(count) < 2000 && primes[static_cast<size_t>(count)] <= x)
            ++count;
        EXPECT_EQ(query(dir.path(), {"count", std::to_string(x)}).out, std::to_string(count) + "\n") << x;
        EXPECT_EQ(query(dir.path(), {"is", std::to_string(x)}).status, isPrime[static_cast<size_t>(x)] ? 0 : 1) << x;
    }
    std::vector<int32_t> all(primes.begin(), primes.begin() + 2000);
    EXPECT_EQ(query(dir.path(), {"range", "0", std::to_string(last)}).out, lines(all));
    EXPECT_EQ(query(dir.path(), {"verify"}).out, "verified: 2000 primes in 286 pages, 2 to 17389\n");
}

// is and nth with every question from standard input, each number many times over in no
// order: the store answers them gathered, many of a page at once, and every line comes out as
// the sieve says, in the order asked.
TEST(QueryAnswers, ManyFromStandardInputAgreeWithTheSieve)
{
    const std::vector<int32_t> &primes = expected::firstPrimes(2000);
    const TempDir dir;
    dir.put(manyPages());
    const int32_t last = primes[1999];
    const std::vector<char> isPrime = expected::primality(last);
    std::string numbers, indexes, isLines, nthLines;
    for (int64_t i = 0; i < 100000; ++i) {
        const int64_t x = i * 7919 % (last + 1), n = i * 37 % 2000 + 1;
        numbers += std::to_string(x) + "\n";
        isLines += std::to_string(x) + (isPrime[static_cast<size_t>(x)] ? " is prime\n" : " is not prime\n");
        indexes += std::to_string(n) + "\n";
        nthLines += std::to_string(primes[static_cast<size_t>(n - 1)]) + "\n";
    }
    const Outcome is = query(dir.path(), {"is"}, nullptr, {KALTRO_QUERY_BIN}, numbers.c_str());
    EXPECT_TRUE(is.out == isLines) << "not the sieve's answers";
    EXPECT_EQ(is.status, 1);
    const Outcome nth = query(dir.path(), {"nth", "-"}, nullptr, {KALTRO_QUERY_BIN}, indexes.c_str());
    EXPECT_TRUE(nth.out == nthLines) << "not the sieve's answers";
    EXPECT_EQ(nth.status, 0);
}

// The questions from a pipe are gathered only while more input is there: the answer to each
// line comes before the program at the other end writes the next.
TEST(QueryAnswers, EachLineFromAPipeIsAnsweredBeforeTheNext)
{
    const TempDir dir;
    dir.put(manyPages());
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::chdir(dir.path().c_str()) != 0)
            ::_exit(127);
        ::close(in[1]);
        ::close(out[0]);
        harness::execWords({KALTRO_QUERY_BIN}, {"is"});
    }
    ::close(in[0]);
    ::close(out[1]);
    ::alarm(10); // an answer held back ends this test program instead of hanging it
    std::string answers;
    for (const char *line : {"7\n", "8\n", "17389\n"}) {
        ASSERT_EQ(::write(in[1], line, std::strlen(line)), static_cast<ssize_t>(std::strlen(line)));
        const size_t before = answers.size();
        while (answers.find('\n', before) == std::string::npos) {
            char got[256];
            const ssize_t n = ::read(out[0], got, sizeof got);
            ASSERT_GT(n, 0);
            answers.append(got, static_cast<size_t>(n));
        }
    }
    ::alarm(0);
    ::close(in[1]);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ::close(out[0]);
    EXPECT_EQ(answers, "7 is prime\n8 is not prime\n17389 is prime\n");
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 1);
}

// What a picture that plot drew shows, as tests/svg_check.py reads it: pi(x) at the values
// of x of the curve, and the number of gaps of each size; problems holds what that script
// found wrong with the document (not well-formed XML, not 800 by 600, not self-contained, a
// curve that falls, a label missing).
struct Picture {
    std::vector<std::pair<int64_t, int64_t>> pi;
    std::map<int64_t, int64_t> gaps;
    std::string problems;
};

Picture readPicture(const std::string &file)
{
    const TempDir here;
    const Outcome checked = query(here.path(), {file}, nullptr, {KALTRO_PYTHON, KALTRO_SVG_CHECK});
    Picture picture;
    if (checked.status != 0) {
        picture.problems = checked.out + checked.err;
        return picture;
    }
    std::istringstream lines(checked.out);
    std::string kind;
    int64_t key = 0, value = 0;
    while (lines >> kind >> key >> value) {
        if (kind == "pi")
            picture.pi.emplace_back(key, value);
        else
            picture.gaps[key] += value;
    }
    return picture;
}

// The picture of a store shows pi(x) of the store at a few hundred values of x from 2 to
// the largest prime, and the gaps between every two consecutive primes, also across the
// boundaries of the pages; drawn again over an old picture and over a temporary file left
// behind, it comes out the same, and only the file named is written.
TEST(QueryPlot, ShowsPiAndTheGapsOfTheStore)
{
    struct Row {
        const char *name;
        Files (*store)();
        std::vector<int32_t> primes; // that it holds
        size_t samples;              // how many values of x
    };
    const Row rows[] = {{"partial", partial, expected::primesUpTo(151), 150},
                        {"many pages", manyPages, {expected::firstPrimes(2000).begin(), expected::firstPrimes(2000).begin() + 2000}, 401}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const TempDir dir;
        const Files before = row.store();
        dir.put(before);
        const Outcome drawn = query(dir.path(), {"plot", "primes.svg"});
        EXPECT_EQ(drawn.out, "");
        EXPECT_EQ(drawn.err, "");
        EXPECT_EQ(drawn.status, 0);
        const Files after = dir.files();
        ASSERT_EQ(after.count("primes.svg"), 1u);
        EXPECT_EQ(without(after, "primes.svg"), before);

        const Picture picture = readPicture(dir.file("primes.svg"));
        ASSERT_EQ(picture.problems, "");
        const std::vector<int32_t> &primes = row.primes;
        ASSERT_EQ(picture.pi.size(), row.samples);
        EXPECT_EQ(picture.pi.front().first, 2);
        EXPECT_EQ(picture.pi.back().first, primes.back());
        for (const auto &sample : picture.pi)
            EXPECT_EQ(sample.second, std::upper_bound(primes.begin(), primes.end(), sample.first) - primes.begin())
                << "pi(" << sample.first << ")";
        std::map<int64_t, int64_t> gaps;
        for (size_t i = 1; i < primes.size(); ++i)
            ++gaps[primes[i] - primes[i - 1]];
        EXPECT_EQ(picture.gaps, gaps);

        dir.put("primes.svg.tmp", "left behind");
        EXPECT_EQ(query(dir.path(), {"plot", "primes.svg"}).status, 0);
        EXPECT_EQ(dir.files(), after);
    }
}

// li(x) of the picture, against known values.
TEST(QueryPlot, LogIntegralOfKnownValues)
{
    EXPECT_NEAR(survey::logIntegral(2), 1.045163780117492, 1e-12);
    EXPECT_NEAR(survey::logIntegral(1000), 177.609657990152, 1e-9);
    EXPECT_NEAR(survey::logIntegral(1e8), 5762209.375448, 1e-5);
    EXPECT_NEAR(survey::logIntegral(2147483647), 105100230.629696, 1e-2); // pi(2^31 - 1) is 105097565
}

} // namespace

namespace {

TEST(QueryOutput, AFailedWriteIsTrouble)
{
    const TempDir dir;
    dir.put(partial());
    const Outcome result = query(dir.path(), {"range", "2", "151"}, "/dev/full");
    EXPECT_EQ(result.err, "kaltro-query: cannot write the answer: No space left on device\n");
    EXPECT_EQ(result.status, 2);
}

// On a terminal verify shows the percent of pages checked on standard error, then blanks it.
// A page file grown by junk to gigabytes (a sparse file, so the test writes nothing of it) is
// found at the end of its page as kaltro writes it; verify reads no more of it than a page
// of ten primes can hold.
TEST(QueryVerify, ReadsNoMoreOfAPageFileThanAPageHolds)
{
    const TempDir dir;
    dir.put(partialWith("prime0001.klt", kPage1));
    ASSERT_EQ(::truncate(dir.file("prime0001.klt").c_str(), int64_t(3) << 30), 0);
    const Outcome result = query(dir.path(), {"verify"});
    EXPECT_EQ(result.out, notAsWritten("prime0001.klt", kPage1.size()));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
}

TEST(QueryVerify, ShowsItsProgressOnATerminal)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    const TempDir dir, capture;
    dir.put(partial());
    const int out = ::open(capture.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(runQuery(dir.path(), {"verify"}, out, terminal), 0);
    ::close(out);
    ::close(terminal);
    std::string shown;
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) // ends with EIO once the terminal is closed
        shown.append(buf, static_cast<size_t>(n));
    ::close(master);
    EXPECT_EQ(shown, "\rverifying: 25%\rverifying: 50%\rverifying: 75%\rverifying: 100%\r                 \r");
    EXPECT_EQ(capture.get("out"), "verified: 36 primes in 4 pages, 2 to 151\n");
}

// kaltro saves every file whole and the page files before the control file, and
// kaltro-query reads only what the control file records: whenever it looks, the store it
// sees is whole.
TEST(QueryVerify, SeesAWholeStoreWhileKaltroGenerates)
{
    const TempDir dir;
    dir.put("config.klt", settingsText("prime", 5, 5));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int run = 0; run < 150; ++run)
            harness::run(dir.path(), {"G"});
        done = true;
    });
    for (;;) {
        const bool finished = done; // read before the look, so the last look sees every run
        const Outcome result = query(dir.path(), {"verify"});
        if (result.err == "kaltro-query: cannot read \"prime.ctl\": No such file or directory\n") {
            if (!finished)
                continue; // the first run has not written it yet
            ADD_FAILURE() << "no run of kaltro wrote the control file";
            break;
        }
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.out.compare(0, 10, "verified: "), 0) << result.out;
        if (finished)
            break;
    }
    writer.join();
    EXPECT_EQ(query(dir.path(), {"verify"}).out, "verified: 1496 primes in 150 pages, 2 to 12527\n");
}

// A FIFO in place of the settings file, the control file or a page file is trouble at once:
// reading it would wait for a writer for ever.
TEST(QueryFiles, NotARegularFileIsTroubleAtOnce)
{
    struct Row {
        const char *fifo;
        std::vector<std::string> words;
        bool unreadable = false; // a regular file whose read fails instead of a FIFO
    };
    const Row rows[] = {
        {"config.klt", {"stats"}},
        {"prime.ctl", {"stats"}},
        {"prime0002.klt", {"is", "100"}}, // the binary search reads the head of page 2 first
        // Plain stats counts no page file that is not one, as stats --json reads none.
        {"prime0001.klt", {"stats"}},
        {"prime0001.klt", {"stats", "--json"}},
        // A settings file that cannot be read is no missing one: the defaults could name
        // another store.
        {"config.klt", {"stats"}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fifo);
        const TempDir dir;
        dir.put(partial());
        ::unlink(dir.file(row.fifo).c_str());
        if (row.unreadable)
            ASSERT_EQ(::symlink("/proc/self/mem", dir.file(row.fifo).c_str()), 0); // EIO at offset 0
        else
            ASSERT_EQ(::mkfifo(dir.file(row.fifo).c_str(), 0644), 0);
        ::alarm(5); // a query held up in an open ends this test program instead of hanging it
        const Outcome result = query(dir.path(), row.words);
        ::alarm(0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "kaltro-query: cannot read \"" + std::string(row.fifo) + "\": " +
                                  (row.unreadable ? "Input/output error" : "not a regular file") + "\n");
        EXPECT_EQ(result.status, 2);
    }
}

// ---- stores that the readers refuse ---------------------------------------------------------

// The store that ten runs of kaltro with the defaults leave: 961 primes up to 7573 in pages of
// 100, page 9 holding 61.
Files tenPages()
{
    Files files;
    for (int32_t n = 0; n < 10; ++n)
        files[expected::pageFileName(n)] = expected::primePage(n, 100, n < 9 ? 100 : 61);
    files["prime.ctl"] = expected::controlFile(7573, 9, 100, 61);
    return files;
}

// Runs each command line in a directory holding files, and expects trouble: nothing on standard
// output (but the primes a range printed before the damage), a line on standard error, status
// 2, and no file changed.
void expectTrouble(const Files &files, const std::vector<std::vector<std::string>> &commands)
{
    for (const std::vector<std::string> &words : commands) {
        SCOPED_TRACE(words[0] + (words.size() > 1 ? " " + words[1] : ""));
        const TempDir dir;
        dir.put(files);
        const Outcome result = query(dir.path(), words);
        if (words[0] != "range") {
            EXPECT_EQ(result.out, "");
        }
        EXPECT_NE(result.err, "");
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(dir.files(), files);
    }
}

// Every command that reads page 4 (the primes of index 400 to 499, 2749 to 3571), and every
// one at all for the last page, which each question checks.
const std::vector<std::vector<std::string>> kUsingPage4 = {
    {"nth", "450"}, {"count", "3000"}, {"is", "3001"},         {"range", "2000", "4000"},
    {"stats"},      {"stats", "--json"}, {"plot", "out.svg"},
};
const std::vector<std::vector<std::string>> kUsingTheLastPage = {
    {"nth", "1"},   {"nth", "961"},      {"count", "7573"},    {"count", "10"},       {"is", "7573"},
    {"range", "7500", "7573"}, {"stats"}, {"stats", "--json"}, {"plot", "out.svg"},
};

// A recorded page that is empty, cut short by a byte or longer by an entry is damage for every
// command that uses it, whatever it holds; verify names it too.
TEST(QueryDamage, APageNotOfItsLengthIsTroubleForEveryCommandThatUsesIt)
{
    const Files good = tenPages();
    for (const int32_t number : {4, 9}) {
        const std::string name = expected::pageFileName(number);
        const std::string page = good.at(name);
        for (const std::string &bytes : {std::string(), page.substr(0, page.size() - 1), page + "      7577 "}) {
            SCOPED_TRACE(name + " of " + std::to_string(bytes.size()) + " bytes");
            expectTrouble(with(good, name, bytes), number == 4 ? kUsingPage4 : kUsingTheLastPage);
            const TempDir dir;
            dir.put(with(good, name, bytes));
            EXPECT_EQ(query(dir.path(), {"verify"}).status, 1);
        }
    }
}

// A control file whose last entry, or any one of its fields, is off by one gives trouble,
// never an answer: maxprimi 7577 made nth 961 print 7577 and count 7573 print 960.
TEST(QueryDamage, AControlFileOffByOneIsTroubleNeverAnAnswer)
{
    const std::string controls[] = {
        expected::controlFile(7577, 9, 100, 61), expected::controlFile(7574, 9, 100, 61),
        expected::controlFile(7572, 9, 100, 61), expected::controlFile(7573, 8, 100, 61),
        expected::controlFile(7573, 10, 100, 61), expected::controlFile(7573, 9, 99, 61),
        expected::controlFile(7573, 9, 101, 61), expected::controlFile(7573, 9, 100, 60),
        expected::controlFile(7573, 9, 100, 62),
    };
    for (const std::string &control : controls) {
        SCOPED_TRACE(control);
        expectTrouble(with(tenPages(), "prime.ctl", control), kUsingTheLastPage);
    }
}

// A page file made 2 GiB long by truncate, with no disk space behind it, is refused at once
// by every reader, which reads no more of it than a page holds.
TEST(QueryDamage, APageOfTwoGiBIsRefusedInBoundedMemory)
{
    for (const std::vector<std::string> &words : kUsingTheLastPage) {
        SCOPED_TRACE(words[0]);
        const TempDir dir;
        dir.put(tenPages());
        ASSERT_EQ(::truncate(dir.file("prime0009.klt").c_str(), int64_t(2) << 30), 0);
        const int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(dir.path().c_str()) != 0)
                ::_exit(127);
            harness::execWords({KALTRO_QUERY_BIN}, words);
        }
        int wstatus = 0;
        struct rusage usage;
        ASSERT_EQ(::wait4(pid, &wstatus, 0, &usage), pid);
        ::close(out);
        ::close(err);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 2);
        EXPECT_LT(usage.ru_maxrss, 256 * 1024) << "kilobytes";
        EXPECT_EQ(dir.get("err"), "kaltro-query: damaged page file \"prime0009.klt\": its length 2147483648 is not the " +
                                      std::to_string(tenPages().at("prime0009.klt").size()) +
                                      " bytes of its 61 entries as kaltro writes them\n");
    }
}

// ---- repair --------------------------------------------------------------------------------

// Pages of 100 and a quota that no page fill reaches, up to the directory at the name of page
// 30, whose save ends the run: the store of pages 0 to 29.
const std::string kRepairSettings = console::quietSettings(100, 1000, "prime", 10);
const char *const kRepairFence = "prime0030.klt";

// kaltro run in dir up to the fence; its exit status.
int runToFence(const TempDir &dir)
{
    ::mkdir(dir.file(kRepairFence).c_str(), 0700);
    const harness::Result result = harness::run(dir.path(), {});
    ::rmdir(dir.file(kRepairFence).c_str());
    return result.status;
}

// The store that a run up to the fence writes without faults.
const Files &storeToFence()
{
    static const Files files = [] {
        const TempDir dir;
        dir.put("config.klt", kRepairSettings);
        EXPECT_EQ(runToFence(dir), 1);
        return dir.files();
    }();
    return files;
}

// The lines of repair after the problem that verify finds: what it keeps, and from which page
// the next run generates again.
std::string keptLines(int32_t pages, bool dryRun)
{
    const std::string kept = pages == 0 ? "kept: no whole page\n"
                                        : "kept: " + std::to_string(pages * 100) + " primes in " +
                                              std::to_string(pages) + " whole pages, up to " +
                                              std::to_string(expected::prime(static_cast<size_t>(pages) * 100 - 1)) +
                                              "\n";
    const std::string page = std::to_string(pages);
    return kept + (dryRun ? "with --dry-run nothing is written: a repair would record them, and the next run of "
                            "kaltro would generate again from page " + page + "\n"
                          : "the control file records them now: the next run of kaltro generates again from page " +
                                page + "\n");
}

// Stores as a power failure, a full disk or a bad file system leaves them: repair finds the
// longest run of whole pages from page 0 and, with --dry-run, only says so; then it makes the
// control file record exactly those, as kaltro writes it, and removes nothing. The store
// verifies, and kaltro resumes it to the very files that a run without faults writes.
TEST(QueryRepair, BringsADamagedStoreBackToItsLongestWholePrefix)
{
    struct Row {
        const char *name;
        void (*damage)(const TempDir &dir);
        int32_t kept; // whole pages
    };
    const Row rows[] = {
        {"page files empty from page 4 on", [](const TempDir &dir) {
             for (int32_t page = 4; page < 30; ++page)
                 dir.put(expected::pageFileName(page), "");
         }, 4},
        {"a page file missing", [](const TempDir &dir) { ::unlink(dir.file("prime0017.klt").c_str()); }, 17},
        {"the partly filled page torn", [](const TempDir &dir) {
             const std::string page = expected::primePage(29, 100, 50);
             dir.put("prime0029.klt", page.substr(0, page.size() / 2));
             dir.put("prime.ctl", expected::controlFile(expected::prime(2949), 29, 100, 50));
         }, 29},
        {"the last prime recorded off by one", [](const TempDir &dir) {
             dir.put("prime.ctl", expected::controlFile(expected::prime(2999) + 1, 29, 100, 0));
         }, 29},
        {"page 0 empty", [](const TempDir &dir) { dir.put("prime0000.klt", ""); }, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const TempDir dir;
        dir.put(storeToFence());
        row.damage(dir);
        const Files damaged = dir.files();
        const Outcome verified = query(dir.path(), {"verify"});
        ASSERT_EQ(verified.status, 1) << verified.out;

        const Outcome dryRun = query(dir.path(), {"repair", "--dry-run"});
        EXPECT_EQ(dryRun.out, verified.out + keptLines(row.kept, true));
        EXPECT_EQ(dryRun.err, "");
        EXPECT_EQ(dryRun.status, 1);
        EXPECT_EQ(dir.files(), damaged);

        const Outcome repaired = query(dir.path(), {"repair"});
        EXPECT_EQ(repaired.out, verified.out + keptLines(row.kept, false));
        EXPECT_EQ(repaired.err, "");
        EXPECT_EQ(repaired.status, 0);
        const std::string control = row.kept == 0 ? expected::controlFile(1, 0, 100, 0)
                                                  : expected::controlFile(expected::prime(
                                                                              static_cast<size_t>(row.kept) * 100 - 1),
                                                                          row.kept - 1, 100, 0);
        EXPECT_EQ(dir.files(), with(damaged, "prime.ctl", control));
        EXPECT_EQ(query(dir.path(), {"verify"}).status, 0);

        EXPECT_EQ(runToFence(dir), 1);
        EXPECT_EQ(dir.files(), storeToFence());
    }
}

// On a whole store repair changes nothing, not even the control file's inode, and says so.
TEST(QueryRepair, LeavesAWholeStoreAsItIs)
{
    const TempDir dir;
    dir.put(storeToFence());
    struct stat before {}, after {};
    ASSERT_EQ(::stat(dir.file("prime.ctl").c_str(), &before), 0);
    for (const std::vector<std::string> &words : {std::vector<std::string>{"repair"}, {"repair", "--dry-run"}}) {
        const Outcome result = query(dir.path(), words);
        EXPECT_EQ(result.out, "the store is whole: 3000 primes in 30 pages, 2 to " +
                                  std::to_string(expected::prime(2999)) + "; nothing to repair\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
    ASSERT_EQ(::stat(dir.file("prime.ctl").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(dir.files(), storeToFence());
}

// While kaltro generates in the directory, repair is refused by the lock that the run holds,
// and touches nothing, whatever the store holds.
TEST(QueryRepair, IsRefusedWhileKaltroGenerates)
{
    const TempDir dir;
    dir.put("config.klt", kRepairSettings);
    ::mkdir(dir.file(kRepairFence).c_str(), 0700);
    const pid_t kaltro = ::fork();
    ASSERT_GE(kaltro, 0);
    if (kaltro == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::chdir(dir.path().c_str()) != 0)
            ::_exit(127);
        ::alarm(60);
        harness::execWords({KALTRO_BIN}, {});
    }
    // Stopped once it has saved a page, the run holds the lock; a page emptied meanwhile would
    // be repaired.
    for (int i = 0; i < 100000 && !dir.has("prime0001.klt"); ++i)
        ::usleep(100);
    ::kill(kaltro, SIGSTOP);
    dir.put("prime0000.klt", "");
    const Files before = dir.files();
    const Outcome result = query(dir.path(), {"repair"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "kaltro-query: another kaltro run is generating in this directory\n");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(dir.files(), before);
    ::kill(kaltro, SIGKILL);
    int wstatus = 0;
    while (::waitpid(kaltro, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ::rmdir(dir.file(kRepairFence).c_str());
}

} // namespace

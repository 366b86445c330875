// Black-box tests: the built kaltro runs in a fresh directory, and its standard output, exit
// status and every file it leaves behind are compared byte for byte with what kaltro must
// write. Expected page files and control files come from the sieve and the documented
// formats in expected.h.
#include "console.h"
#include "expected.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

using harness::crlf;
using harness::Files;
using harness::TempDir;
using harness::without;

namespace {

using namespace console;
using namespace expected::stores;

// ---------------------------------------------------------------------------------------
// Known answers

// The first primes in order: P(0) is 2.
int32_t P(size_t index)
{
    return expected::prime(index);
}

// ---------------------------------------------------------------------------------------
// Files as kaltro writes them

// The files after run n of a directory where every run has the defaults: run n completes
// page n - 2 and leaves page n - 1 with 61 primes.
Files afterRun(int32_t n)
{
    return partial(n - 1, 61);
}

Files settings(const std::string &text)
{
    return {{"config.klt", text}};
}

// ---------------------------------------------------------------------------------------
// Console output as kaltro prints it (the lines that other tests print too are in
// console.h). The seconds of a debug line after a page or quota save vary and are written
// <sec> here.

const std::string kFreshLine = crlf("*Save page #0 sec: 0.000000 maxPrime: not avaiable\r\n");

std::string saveLine(int32_t pageNumber, int32_t maxPrime)
{
    return crlf("*Save page #" + num(pageNumber) + " sec: <sec> maxPrime: " + num(maxPrime) + "\r\n");
}

// What the first run with the defaults prints after its settings and options.
const std::string kRun1 = kFreshLine + timeOutLine(60, 0, 61) + saveLine(0, 283);

const std::string kVersion = crlf("   kaltro version v0.16.07082002\n\r");
const std::string kHelp = crlf("usage  : kaltro -ver  \r\n") + crlf("         kaltro --help \r\n") +
                          crlf("         kaltro G -[c name|d val|f val|i|m val|p name|f val]]* \r\n");
const std::string kInteractStop = "interactive stop [NOT IMPLEMENTED]";

std::string wrongPlace(const std::string &word)
{
    return crlf("ERROR: Wrong place for command \"" + word + "\", or not exist\n\r") +
           crlf("       for help kaltro --help\n\r") + crlf("       hint: start with (-ver, --help) or (R, D)\r\n");
}

std::string badCommand(const std::string &word)
{
    return crlf("ERROR: Bad command \"" + word + "\", for help kaltro --help\n\r");
}

std::string missingPage(const std::string &name)
{
    return "ERROR: page \"" + name + "\" do not exist";
}

std::string createStop(const std::string &unique)
{
    return "create uniquefile " + unique + ", [NOT IMPLEMENTED]";
}

std::string noSuchCommand(const std::string &word, int index)
{
    return crlf("ERROR: command doesn't exist " + word + ":" + num(index) + "\n\r");
}

std::string valueMissing(const std::string &word, int index)
{
    return crlf("ERROR: " + word + ":" + num(index) + " value missing\n\r");
}

// An option's message or echo, from its literal.
std::string line(const std::string &text)
{
    return crlf(text);
}

// ---------------------------------------------------------------------------------------
// Running a row

struct CliCase {
    std::string name;
    Files before;
    std::vector<std::string> words;
    std::string out;
    int status;
    Files after;
};

std::ostream &operator<<(std::ostream &os, const CliCase &c)
{
    return os << c.name;
}

// The seconds of each debug line that shows a prime, as <sec>. The debug line of a fresh
// control file ("not avaiable") is left as it is: it must show exactly 0.000000.
std::string maskSeconds(const std::string &out)
{
    static const std::regex seconds("sec: [0-9]+\\.[0-9]{6} maxPrime: ([0-9-])");
    return std::regex_replace(out, seconds, "sec: <sec> maxPrime: $1");
}

// The longest file name that the directories of the tests allow, as TempDir makes them.
long testNameMax()
{
    const char *base = std::getenv("TMPDIR");
    const long most = ::pathconf(base && *base ? base : "/tmp", _PC_NAME_MAX);
    return most > 0 ? most : 255;
}

// A fault that makes kaltro loop must not hold the suite up.
void limitCpu()
{
    rlimit limit{5, 6};
    ::setrlimit(RLIMIT_CPU, &limit);
}

void expectFiles(const Files &actual, const Files &expected)
{
    for (const auto &entry : expected) {
        auto found = actual.find(entry.first);
        if (found == actual.end()) {
            ADD_FAILURE() << "missing file " << entry.first;
            continue;
        }
        EXPECT_EQ(found->second, entry.second) << "file " << entry.first;
    }
    for (const auto &entry : actual)
        if (!expected.count(entry.first))
            ADD_FAILURE() << "unexpected file " << entry.first << " holding " << ::testing::PrintToString(entry.second);
}

// threads: the value of KALTRO_THREADS for the run, or null to leave the environment as it is.
void runCase(const CliCase &c, const char *threads = nullptr)
{
    TempDir dir;
    dir.put(c.before);
    const harness::Result result = harness::run(dir.path(), c.words, [threads] {
        limitCpu();
        if (threads)
            ::setenv("KALTRO_THREADS", threads, 1);
    });
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(maskSeconds(result.out), c.out);
    EXPECT_EQ(result.status, c.status);
    expectFiles(dir.files(), c.after);
}

class Cli : public ::testing::TestWithParam<CliCase> {};

TEST_P(Cli, OutputStatusAndFiles)
{
    runCase(GetParam());
}

std::string rowName(const ::testing::TestParamInfo<CliCase> &info)
{
    return info.param.name;
}

// ---------------------------------------------------------------------------------------
// The command word

std::vector<CliCase> commandWordCases()
{
    const Files run1 = afterRun(1);
    return {
        // Exact "-ver": the settings echo first, then the version line; nothing read or written.
        {"Ver", {}, {"-ver"}, kDefaults + kVersion, 0, {}},
        // Words after -ver are never looked at.
        {"VerIgnoresLaterWords", {}, {"-ver", "G", "-x"}, kDefaults + kVersion, 0, {}},
        // -ver leaves an existing run alone.
        {"VerLeavesFilesAlone", run1, {"-ver"}, kDefaults + kVersion, 0, run1},
        // Exact "--help": the three usage lines.
        {"Help", {}, {"--help"}, kDefaults + kHelp, 0, {}},
        {"HelpIgnoresLaterWords", run1, {"--help", "-ver"}, kDefaults + kHelp, 0, run1},
        // A lone minus sign is no command: the three-line answer.
        {"LoneMinus", {}, {"-"}, kDefaults + wrongPlace("-"), 0, {}},
        // The comparison is case-sensitive.
        {"UpperVer", {}, {"-VER"}, kDefaults + wrongPlace("-VER"), 0, {}},
        {"UpperHelp", {}, {"--HELP"}, kDefaults + wrongPlace("--HELP"), 0, {}},
        // A comparison of the first four bytes only would take -verbose for -ver.
        {"Verbose", {}, {"-verbose"}, kDefaults + wrongPlace("-verbose"), 0, {}},
        // ... and a comparison over the shorter word would take -ve.
        {"VerPrefix", {}, {"-ve"}, kDefaults + wrongPlace("-ve"), 0, {}},
        {"HelpLonger", {}, {"--helpme"}, kDefaults + wrongPlace("--helpme"), 0, {}},
        {"DoubleMinus", run1, {"--"}, kDefaults + wrongPlace("--"), 0, run1},
        // Only the capital G generates: lower-case g, and R and D that the hint names, do not.
        {"LowerG", {}, {"g"}, kDefaults + badCommand("g"), 0, {}},
        {"R", {}, {"R"}, kDefaults + badCommand("R"), 0, {}},
        {"D", run1, {"D"}, kDefaults + badCommand("D"), 0, run1},
        {"Word", {}, {"generate"}, kDefaults + badCommand("generate"), 0, {}},
        // An empty word: its first character is the end of the word, no minus sign and no G.
        {"EmptyWord", {}, {""}, kDefaults + badCommand(""), 0, {}},
        // No word: the default-config line, then a fresh run.
        {"NoWord", {}, {}, kDefaults + kDefaultConfig + kRun1, 0, run1},
        // G with no further words: no trace line and no default-config line.
        {"G", {}, {"G"}, kDefaults + kRun1, 0, run1},
        // Only the first character counts.
        {"Go", {}, {"Go"}, kDefaults + kRun1, 0, run1},
        {"GENERATE", {}, {"GENERATE"}, kDefaults + kRun1, 0, run1},
    };
}
INSTANTIATE_TEST_SUITE_P(CommandWord, Cli, ::testing::ValuesIn(commandWordCases()), rowName);

// ---------------------------------------------------------------------------------------
// The control file and the page files

std::vector<CliCase> controlFileCases()
{
    const Files run1 = afterRun(1);
    const Files run2 = afterRun(2);
    const Files quota1 = settings(settingsText(4, "prime", 4, 4, 0, "unique.txt", 0, 1));
    return {
        // An empty control file still counts as read: its page size stays 0.
        {"EmptyControlFile", {{"prime.ctl", ""}}, {"G"},
         kDefaults + "NOT IMPLEMENTED page size change (0 --> 100)", 0, {{"prime.ctl", ""}}},
        // Another page size in the control file: first its own, then the asked one; nothing changes.
        {"OtherPageSize", partial(0, 30, 50), {"G"}, kDefaults + "NOT IMPLEMENTED page size change (50 --> 100)", 0,
         partial(0, 30, 50)},
        // The partly filled page recorded by the control file is missing.
        {"MissingPartialPage", control(283, 0, 100, 61), {"G"}, kDefaults + missingPage("prime0000.klt"), 0,
         control(283, 0, 100, 61)},
        {"MissingPartialPage2", without(partial(2, 61), "prime0002.klt"), {"G"},
         kDefaults + missingPage("prime0002.klt"), 0, without(partial(2, 61), "prime0002.klt")},
        // A completed page: the next page fill reads page 0 for its divisors.
        {"MissingPageZero", control(541, 0, 100, 0), {"G"}, kDefaults + missingPage("prime0000.klt"), 0,
         control(541, 0, 100, 0)},
        // The partial page 1 is read first, then page 0, which is missing.
        {"MissingPageZeroAfterPartialPage", page(1, 61) + control(947, 1, 100, 61), {"G"},
         kDefaults + missingPage("prime0000.klt"), 0, page(1, 61) + control(947, 1, 100, 61)},
        // Labels and header words are read and ignored: only the order of the four values counts.
        {"OtherLabels", page(0, 61) + Files{{"prime.ctl", "some header\nA 283\nB: 0\nc 100 d 61"}}, {"G"},
         kDefaults + saveLine(0, 541) + timeOutLine(60, 1, 161) + saveLine(1, 947), 0, run2},
        // The control file as kaltro writes it, read back: run 2 of the sequence.
        {"ResumeAfterRun1", run1, {"G"}, kDefaults + saveLine(0, 541) + timeOutLine(60, 1, 161) + saveLine(1, 947), 0,
         run2},
        // The fresh control file that a run stopped before its first page fill left behind.
        {"FreshControlFile", fresh(), {"G"}, kDefaults + timeOutLine(60, 0, 61) + saveLine(0, 283), 0, run1},
        // A later run of the sequence, resuming page 6 and filling page 7.
        {"Run8", afterRun(7), {"G"},
         kDefaults + saveLine(6, P(699)) + timeOutLine(60, 7, 761) + saveLine(7, P(760)), 0, afterRun(8)},
        // Page 0 is read before the completed page 2, so the missing page named is page 0 of
        // the other prefix, as it always was.
        {"PageZeroReadBeforeTheCompletedPage", complete(2), {"G", "-p", "q"},
         kDefaults + trace("-p", 2) + line("set prefix q\n\r") + missingPage("q0000.klt"), 0, complete(2)},
        // The completed page 1 is checked only when its file is there: page 2 is filled from the
        // divisors of page 0, 23 and 29, up to the quota of 1.
        {"CompletedPageWithoutItsFile", quota1 + without(complete(1, 4), "prime0001.klt"), {"G"},
         echo(4, "prime", 4, "ALL", "false", "unique.txt", "false", 1) + timeOutLine(1, 2, 10) + saveLine(2, 29), 0,
         quota1 + without(complete(1, 4), "prime0001.klt") + page(2, 2, 4) + control(29, 2, 4, 2)},
    };
}
INSTANTIATE_TEST_SUITE_P(ControlFile, Cli, ::testing::ValuesIn(controlFileCases()), rowName);

// The first three runs of the run sequence, chained in one directory.
TEST(RunSequence, FirstThreeRunsChainInOneDirectory)
{
    TempDir dir;
    // Run 1: a fresh start, 61 primes (2 to 283) and the quota stop.
    harness::Result r = harness::run(dir.path(), {"G"}, limitCpu);
    EXPECT_EQ(maskSeconds(r.out), kDefaults + kRun1);
    EXPECT_EQ(r.status, 0);
    expectFiles(dir.files(), afterRun(1));
    // The control file after run 1, byte for byte: 94 bytes.
    const std::string control1 = "kaltro v0.16.07082002 \r\r\n"
                                 "\r\r\n"
                                 "maxprimi: 283 \r\r\n"
                                 "lastpage:  0 \r\r\n"
                                 "pageSize: 100 \r\r\n"
                                 "lastSize: 61 \r\r\n";
    EXPECT_EQ(control1.size(), 94u);
    EXPECT_EQ(dir.get("prime.ctl"), control1);
    // The partial page 0 ends with the line of the entries 56 to 60, 283 last, and a line break.
    const std::string partial0 = dir.get("prime0000.klt");
    EXPECT_EQ(partial0.substr(0, 41), "startindex 0 \r\r\nsize 61 \r\r\n         2 \r\r\n");
    EXPECT_EQ(partial0.substr(partial0.size() - 14), "       283 \r\r\n");

    // Run 2: page 0 completed with 39 primes up to 541, then 61 primes of page 1.
    r = harness::run(dir.path(), {"G"}, limitCpu);
    EXPECT_EQ(maskSeconds(r.out), kDefaults + saveLine(0, 541) + timeOutLine(60, 1, 161) + saveLine(1, 947));
    EXPECT_EQ(r.status, 0);
    expectFiles(dir.files(), afterRun(2));
    EXPECT_EQ(dir.get("prime.ctl"), expected::controlFile(947, 1, 100, 61));
    // Page 0 holds 2 to 541 with 22 line breaks, each CR CR LF, and nothing else but entries.
    const std::string page0 = dir.get("prime0000.klt");
    size_t breaks = 0;
    for (size_t at = page0.find("\r\r\n"); at != std::string::npos; at = page0.find("\r\r\n", at + 3))
        ++breaks;
    EXPECT_EQ(breaks, 22u);
    EXPECT_EQ(page0.size(), 16u + 12u + 100u * 11u + 20u * 3u);
    EXPECT_EQ(page0.substr(0, 28), "startindex 0 \r\r\nsize 100 \r\r\n");
    EXPECT_EQ(page0.substr(page0.size() - 44), "       509        521        523        541 ");
    EXPECT_EQ(dir.get("prime0001.klt").substr(0, 18), "startindex 100 \r\r\n");

    // Run 3: page 1 completed up to 1223, then 61 primes of page 2 up to 1663.
    r = harness::run(dir.path(), {"G"}, limitCpu);
    EXPECT_EQ(maskSeconds(r.out), kDefaults + saveLine(1, 1223) + timeOutLine(60, 2, 261) + saveLine(2, 1663));
    EXPECT_EQ(r.status, 0);
    expectFiles(dir.files(), afterRun(3));
    EXPECT_EQ(dir.get("prime.ctl"), expected::controlFile(1663, 2, 100, 61));
}

// The sieve agrees with the known answers the rows rely on.
TEST(RunSequence, KnownPrimes)
{
    EXPECT_EQ(P(0), 2);
    EXPECT_EQ(P(60), 283);
    EXPECT_EQ(P(99), 541);
    EXPECT_EQ(P(160), 947);
    EXPECT_EQ(P(199), 1223);
    EXPECT_EQ(P(260), 1663);
}

// ---------------------------------------------------------------------------------------
// The settings file

std::vector<CliCase> settingsFileCases()
{
    // The settings of the rows that set every entry: page size 200, prefix abc, frequency out
    // 7, debug 2, interactive 1, unique name u.txt, create 3, time out 90.
    const std::string mine = settingsText(200, "abc", 7, 2, 1, "u.txt", 3, 90);
    const std::string mineEcho = echo(200, "abc", 7, "GOTPRIME", "true", "u.txt", "true", 90);
    const std::string example = settingsText(100, "prime", 5, 4, 0, "unique.txt", 0, 60);
    const std::string longLabel(40, 'L');
    const std::string longPrefix = "prefix_of_forty_characters_0123456789abc";
    const std::string longUnique = "a_unique_name_of_thirty_five_chars.";

    std::vector<CliCase> rows = {
        // No settings file: exactly these four lines.
        {"NoFile", {}, {"-ver"},
         "WARNING: config file (config.klt)not exist\r\n\r"
         "Config loaded page size:100, prefix:prime, frequency out:5\r\r\n"
         "debug state:ALL, interact state:false, unique name:unique.txt\r\r\n"
         "create flag:false, time out sec:60\r\r\n" + kVersion,
         0, {}},
        // The echo comes first for every command word.
        {"NoFileHelp", {}, {"--help"}, kDefaults + kHelp, 0, {}},
        {"NoFileBadCommand", {}, {"x"}, kDefaults + badCommand("x"), 0, {}},
        // An empty file is a file: no warning, the defaults.
        {"EmptyFile", settings(""), {"-ver"}, echo() + kVersion, 0, settings("")},
        // The example file sets the defaults.
        {"ExampleFile", settings(example), {"-ver"}, echo() + kVersion, 0, settings(example)},
        // Every entry read from its place.
        {"OneEntryPerLine", settings(mine), {"-ver"}, mineEcho + kVersion, 0, settings(mine)},
        {"AllOnOneLine", settings("page_size 200 prefix abc frequency_out 7 debug_state 2 interact_state 1 "
                                  "unique_name u.txt create_flag 3 time_out_sec 90"),
         {"--help"}, mineEcho + kHelp, 0,
         settings("page_size 200 prefix abc frequency_out 7 debug_state 2 interact_state 1 "
                  "unique_name u.txt create_flag 3 time_out_sec 90")},
        // Labels are read and compared with nothing.
        {"OtherLabels", settings("a 200 b abc c 7 d 2\ne 1 f u.txt g 3 h 90\n"), {"-ver"}, mineEcho + kVersion, 0,
         settings("a 200 b abc c 7 d 2\ne 1 f u.txt g 3 h 90\n")},
        // CR LF line ends and tabs are white space too.
        {"CrLfAndTabs",
         settings("page_size\t200\r\nprefix\tabc\r\nfrequency_out\t\t7\r\ndebug_state 2\r\n\tinteract_state\t1\r\n"
                  "unique_name\tu.txt\r\ncreate_flag\t3\r\ntime_out_sec\t90\r\n"),
         {"-ver"}, mineEcho + kVersion, 0,
         settings("page_size\t200\r\nprefix\tabc\r\nfrequency_out\t\t7\r\ndebug_state 2\r\n\tinteract_state\t1\r\n"
                  "unique_name\tu.txt\r\ncreate_flag\t3\r\ntime_out_sec\t90\r\n")},
        // A file that ends early: the missing entries keep their defaults, the unique name too.
        {"OnlyThreeEntries", settings("page_size 200\nprefix abc\nfrequency_out 7\n"), {"-ver"},
         echo(200, "abc", 7) + kVersion, 0, settings("page_size 200\nprefix abc\nfrequency_out 7\n")},
        // The file ends after a label: that entry keeps its default.
        {"EndsAfterALabel", settings("page_size 200\nprefix"), {"-ver"}, echo(200) + kVersion, 0,
         settings("page_size 200\nprefix")},
        // Words after the eighth entry change nothing.
        {"ExtraWords", settings(mine + "extra 999\nmore_words 5 -1 x\n"), {"-ver"}, mineEcho + kVersion, 0,
         settings(mine + "extra 999\nmore_words 5 -1 x\n")},
        // A time out from the file is taken as it is, not times 60.
        {"TimeOut5", settings(settingsText(100, "prime", 5, 4, 0, "unique.txt", 0, 5)), {"-ver"},
         echo(100, "prime", 5, "ALL", "false", "unique.txt", "false", 5) + kVersion, 0,
         settings(settingsText(100, "prime", 5, 4, 0, "unique.txt", 0, 5))},
        // Flags: 0 false, anything else true, negative included.
        {"FlagsTwo", settings(settingsText(100, "prime", 5, 4, 2, "unique.txt", 2, 60)), {"-ver"},
         echo(100, "prime", 5, "ALL", "true", "unique.txt", "true") + kVersion, 0,
         settings(settingsText(100, "prime", 5, 4, 2, "unique.txt", 2, 60))},
        {"FlagsMinusOne", settings(settingsText(100, "prime", 5, 4, -1, "unique.txt", -1, 60)), {"-ver"},
         echo(100, "prime", 5, "ALL", "true", "unique.txt", "true") + kVersion, 0,
         settings(settingsText(100, "prime", 5, 4, -1, "unique.txt", -1, 60))},
        // A page-size word of letters: page size stays 100 and every later entry is read one
        // word late: "abc" labels the prefix entry, whose value is the word "prefix", and so on.
        {"PageSizeWordOfLetters",
         settings("page_size abc\nprefix xyz\nfrequency_out 7\ndebug_state 2\ninteract_state 0\n"
                  "unique_name u.txt\ncreate_flag 0\ntime_out_sec 90\n"),
         {"-ver"}, echo(100, "prefix", 5, "BADDEBUG", "true", "0", "false", 60) + kVersion, 0,
         settings("page_size abc\nprefix xyz\nfrequency_out 7\ndebug_state 2\ninteract_state 0\n"
                  "unique_name u.txt\ncreate_flag 0\ntime_out_sec 90\n")},
        // Digits then letters: the leading number, and the letters label the next entry.
        {"DigitsThenLetters",
         settings("page_size 200abc\nprefix xyz\nfrequency_out 7\ndebug_state 2\ninteract_state 0\n"
                  "unique_name u.txt\ncreate_flag 0\ntime_out_sec 90\n"),
         {"-ver"}, echo(200, "prefix", 5, "BADDEBUG", "true", "0", "false", 60) + kVersion, 0,
         settings("page_size 200abc\nprefix xyz\nfrequency_out 7\ndebug_state 2\ninteract_state 0\n"
                  "unique_name u.txt\ncreate_flag 0\ntime_out_sec 90\n")},
        // A lone sign is dropped without a shift: only the page size keeps its default.
        {"LoneSign",
         settings("page_size -\nprefix abc\nfrequency_out 7\ndebug_state 2\ninteract_state 1\n"
                  "unique_name u.txt\ncreate_flag 3\ntime_out_sec 90\n"),
         {"-ver"}, echo(100, "abc", 7, "GOTPRIME", "true", "u.txt", "true", 90) + kVersion, 0,
         settings("page_size -\nprefix abc\nfrequency_out 7\ndebug_state 2\ninteract_state 1\n"
                  "unique_name u.txt\ncreate_flag 3\ntime_out_sec 90\n")},
        // Words longer than 31 characters are read whole, as label and as text value.
        {"LongWords",
         settings(longLabel + " 200\nprefix " + longPrefix + "\nfo 7 db 2 in 1\nun " + longUnique + "\ncr 3 to 90\n"),
         {"-ver"}, echo(200, longPrefix, 7, "GOTPRIME", "true", longUnique, "true", 90) + kVersion, 0,
         settings(longLabel + " 200\nprefix " + longPrefix + "\nfo 7 db 2 in 1\nun " + longUnique + "\ncr 3 to 90\n")},
        // Numbers beyond the 32-bit range read as the nearest bound; 2^32 + 100 and 2^32 + 60
        // would read as 100 and 60 if the digits wrapped around.
        {"NumbersBeyondRange",
         settings("ps 4294967396 pre p fo -99999999999 db 2147483648 in 0 un u cr 0 to 4294967356"), {"-ver"},
         echo(2147483647, "p", -2147483647 - 1, "BADDEBUG", "false", "u", "false", 2147483647) + kVersion, 0,
         settings("ps 4294967396 pre p fo -99999999999 db 2147483648 in 0 un u cr 0 to 4294967356")},
        // The prefix from the file names the page files and the control file.
        {"PrefixNamesEveryFile", settings(settingsText(100, "abc", 5, 4, 0, "unique.txt", 0, 60)), {"G"},
         echo(100, "abc") + kRun1, 0,
         settings(settingsText(100, "abc", 5, 4, 0, "unique.txt", 0, 60)) + page(0, 61, 100, "abc") +
             control(283, 0, 100, 61, "abc")},
        // A value word holding a NUL byte ends there, as a text does: the prefix is "abc",
        // so the page files and the control file keep names of their own and never meet
        // in one file named "abc".
        {"PrefixWithANulByteEndsAtIt", settings(settingsText(100, std::string("abc\0x", 5), 5, 4, 0, "unique.txt", 0, 60)),
         {"G"}, echo(100, "abc") + kRun1, 0,
         settings(settingsText(100, std::string("abc\0x", 5), 5, 4, 0, "unique.txt", 0, 60)) +
             page(0, 61, 100, "abc") + control(283, 0, 100, 61, "abc")},
        // A time out of 5 from the file is the quota itself: 6 primes, 2 to 13.
        {"TimeOut5Run", settings(settingsText(100, "prime", 5, 4, 0, "unique.txt", 0, 5)), {"G"},
         echo(100, "prime", 5, "ALL", "false", "unique.txt", "false", 5) + kFreshLine + timeOutLine(5, 0, 6) +
             saveLine(0, 13),
         0, settings(settingsText(100, "prime", 5, 4, 0, "unique.txt", 0, 5)) + page(0, 6) + control(13, 0, 100, 6)},
    };
    // Each debug level by name; 5 and -1 outside the table.
    const std::pair<int32_t, const char *> levels[] = {{0, "NODEBUG"}, {1, "SAVEPAGE"}, {2, "GOTPRIME"},
                                                      {3, "LOADPAGE"}, {4, "ALL"},      {5, "BADDEBUG"},
                                                      {-1, "BADDEBUG"}};
    for (const auto &level : levels) {
        const std::string text = settingsText(100, "prime", 5, level.first, 0, "unique.txt", 0, 60);
        rows.push_back({std::string("Debug") + (level.first < 0 ? "Minus" : "") + num(level.first < 0 ? -level.first : level.first),
                        settings(text), {"-ver"}, echo(100, "prime", 5, level.second) + kVersion, 0, settings(text)});
    }
    return rows;
}
INSTANTIATE_TEST_SUITE_P(SettingsFile, Cli, ::testing::ValuesIn(settingsFileCases()), rowName);

// ---------------------------------------------------------------------------------------
// The run set-up

// A run that never reaches its quota goes on page after page. It is bounded here by a
// directory that lacks page 1: the first candidate past the square of the last prime of
// page 0 needs page 1 as a divisor, and its absence ends the run. The run starts from the
// completed page first - 4, so it saves three pages in full before it stops.
struct EndlessRun {
    Files before, after;
    std::string saves;
};

EndlessRun endlessRun(int32_t pageSize, const Files &config)
{
    const int64_t square = static_cast<int64_t>(P(static_cast<size_t>(pageSize - 1))) * P(static_cast<size_t>(pageSize - 1));
    size_t first = 0;
    while (P(first) <= square)
        ++first;
    const int32_t stopPage = static_cast<int32_t>(first) / pageSize;
    const int32_t start = stopPage - 4;
    auto lastOf = [pageSize](int32_t n) { return P(static_cast<size_t>((n + 1) * pageSize - 1)); };
    EndlessRun run;
    // Page 0 for the first divisors, and the completed page the control file records.
    const Files pages = page(0, pageSize, pageSize) + page(start, pageSize, pageSize);
    run.before = config + pages + control(lastOf(start), start, pageSize, 0);
    run.after = config + pages + control(lastOf(stopPage - 1), stopPage - 1, pageSize, 0);
    for (int32_t n = start + 1; n < stopPage; ++n) {
        run.after = run.after + page(n, pageSize, pageSize);
        run.saves += saveLine(n, lastOf(n));
    }
    run.saves += missingPage("prime0001.klt");
    return run;
}

std::vector<CliCase> runSetUpCases()
{
    const Files run1 = afterRun(1);
    const Files create1 = settings(settingsText(100, "prime", 5, 4, 0, "u.txt", 1, 60));
    const Files freqout0 = settings(settingsText(100, "prime", 0, 4, 0, "unique.txt", 0, 60));
    const Files freqout0Quiet = settings(settingsText(100, "prime", 0, 0, 0, "unique.txt", 0, 60));
    const Files ten = settings(settingsText(10, "prime", 10, 4, 1, "unique.txt", 0, 60));
    const Files tenAbove = settings(settingsText(10, "prime", 11, 4, 0, "unique.txt", 0, 60));
    const Files fourAbove = settings(settingsText(4, "prime", 5, 4, 0, "unique.txt", 0, 60));
    const Files negativeFreqout = settings(settingsText(100, "prime", -5, 4, 0, "unique.txt", 0, 60));
    const Files size0 = settings(settingsText(0, "prime", 5, 4, 0, "unique.txt", 0, 60));
    const Files sizeNegative = settings(settingsText(-5, "prime", 5, 4, 0, "unique.txt", 0, 60));
    const Files interactive = settings(settingsText(100, "prime", 5, 4, 1, "unique.txt", 0, 60));
    const Files debug0 = settings(settingsText(100, "prime", 5, 0, 0, "unique.txt", 0, 60));
    const Files debug1 = settings(settingsText(100, "prime", 5, 1, 0, "unique.txt", 0, 60));
    const Files size61 = settings(settingsText(61, "prime", 5, 4, 0, "unique.txt", 0, 60));
    const Files size50 = settings(settingsText(50, "prime", 5, 4, 0, "unique.txt", 0, 60));
    const std::string createEcho = echo(100, "prime", 5, "ALL", "false", "u.txt", "true");
    const std::string interactiveEcho = echo(100, "prime", 5, "ALL", "true");
    const EndlessRun fifty = endlessRun(50, size50);

    return {
        // The create flag: the message without a line end, nothing read or written.
        {"CreateFlag", create1, {"G"}, createEcho + createStop("u.txt"), 0, create1},
        // ... before the control file is looked at: an empty one would give the page-size message.
        {"CreateFlagBeforeControlFile", create1 + Files{{"prime.ctl", ""}}, {"G"}, createEcho + createStop("u.txt"), 0,
         create1 + Files{{"prime.ctl", ""}}},
        // freqout 0 on a fresh start: the fresh control file is written and its debug line
        // printed first, then the message; the control file stays.
        {"Freqout0FreshStart", freqout0, {"G"}, echo(100, "prime", 0) + kFreshLine + "ERROR: freqout must be > 0 (0)",
         0, freqout0 + fresh()},
        // ... the save's debug line comes after the option lines.
        {"Freqout0AfterOptions", freqout0, {"G", "-p", "abc"},
         echo(100, "prime", 0) + trace("-p", 2) + line("set prefix abc\n\r") + kFreshLine +
             "ERROR: freqout must be > 0 (0)",
         0, freqout0 + fresh()},
        // ... and with debug 0 no debug line at all.
        {"Freqout0Debug0", freqout0Quiet, {"G"}, echo(100, "prime", 0, "NODEBUG") + "ERROR: freqout must be > 0 (0)", 0,
         freqout0Quiet + fresh()},
        // freqout equal to the page size passes (here with the interactive flag to end the run).
        {"FreqoutEqualsPageSize", ten, {"G"},
         echo(10, "prime", 10, "ALL", "true") + kFreshLine + saveLine(0, 29) + kInteractStop, 0,
         ten + page(0, 10, 10) + control(29, 0, 10, 0)},
        // A negative freqout passes.
        {"FreqoutNegative", negativeFreqout, {"G"}, echo(100, "prime", -5) + kRun1, 0, negativeFreqout + run1},
        // Page size + 1 is rejected, after the fresh control file.
        {"FreqoutAbovePageSize", tenAbove, {"G"},
         echo(10, "prime", 11) + kFreshLine + crlf("ERROR: freqout(11) must be <= pageSize(10)\r\n"), 0,
         tenAbove + fresh(10)},
        // ... and against the page size of an existing control file, which stays.
        {"FreqoutAboveExistingPageSize", fourAbove + partial(0, 2, 4), {"G"},
         echo(4) + crlf("ERROR: freqout(5) must be <= pageSize(4)\r\n"), 0, fourAbove + partial(0, 2, 4)},
        // A page size of 0 or below on a fresh start: nothing written.
        {"PageSize0FreshStart", size0, {"G"}, echo(0) + "ERROR: pagesize must be > 0 (0)", 0, size0},
        {"PageSizeNegativeFreshStart", sizeNegative, {"G"}, echo(-5) + "ERROR: pagesize must be > 0 (-5)", 0,
         sizeNegative},
        // The interactive flag: one page fill, then the message.
        {"InteractiveOnePageFill", interactive + run1, {"G"}, interactiveEcho + saveLine(0, 541) + kInteractStop, 0,
         interactive + complete(0)},
        // ... but a quota stop within that page fill wins.
        {"InteractiveQuotaStopWins", interactive, {"G"}, interactiveEcho + kRun1, 0, interactive + run1},
        // debug 0: no line after a save.
        {"Debug0", debug0, {"G"}, echo(100, "prime", 5, "NODEBUG") + timeOutLine(60, 0, 61), 0, debug0 + run1},
        {"Debug0Resumed", debug0 + run1, {"G"}, echo(100, "prime", 5, "NODEBUG") + timeOutLine(60, 1, 161), 0,
         debug0 + afterRun(2)},
        // debug 1 already shows the save lines.
        {"Debug1", debug1, {"G"}, echo(100, "prime", 5, "SAVEPAGE") + kRun1, 0, debug1 + run1},
        // The quota passed by the prime that fills the last slot: the page is saved as lastSize 61 ...
        {"QuotaAtTheLastSlot", size61, {"G"}, echo(61) + kFreshLine + timeOutLine(60, 0, 61) + saveLine(0, 283), 0,
         size61 + page(0, 61, 61) + control(283, 0, 61, 61)},
        // ... and the next run's first page fill stores nothing, rewrites it and records it complete.
        {"QuotaAtTheLastSlotNextRun", size61 + page(0, 61, 61) + control(283, 0, 61, 61), {"G"},
         echo(61) + saveLine(0, 283) + timeOutLine(60, 1, 122) + saveLine(1, P(121)), 0,
         size61 + page(0, 61, 61) + page(1, 61, 61) + control(P(121), 1, 61, 61)},
        // Page size 50 with quota 60: no page fill reaches the quota, page after page is saved.
        {"PageSize50Quota60PageAfterPage", fifty.before, {"G"}, echo(50) + fifty.saves, 0, fifty.after},
    };
}
INSTANTIATE_TEST_SUITE_P(RunSetUp, Cli, ::testing::ValuesIn(runSetUpCases()), rowName);

// ---------------------------------------------------------------------------------------
// The options of the generation command

std::vector<CliCase> optionCases()
{
    const Files run1 = afterRun(1);
    const Files one = page(0, 1) + control(2, 0, 100, 1);
    const std::string exampleText = settingsText(100, "prime", 5, 4, 0, "unique.txt", 0, 60);
    const Files example = settings(exampleText);
    const Files abcSettings = settings(settingsText(100, "abc", 5, 4, 0, "unique.txt", 0, 60));
    const std::string interactivity = line("set interactivity\n\r");
    const EndlessRun quota120 = endlessRun(100, {});
    // A prefix whose temporary page file names for pages of 100 have just the length that the
    // directories of the tests allow: the prefix, seven digits and ".klt.tmp".
    const std::string longest(static_cast<size_t>(testNameMax()) - 15, 'p');

    std::vector<CliCase> rows = {
        // A word without a minus sign is reported and the loop goes on with the next index.
        {"NotACommand", {}, {"G", "foo", "-x"},
         kDefaults + trace("foo", 2) + line("ERROR: foo:2 not a command\n\r") + trace("-x", 3) + noSuchCommand("-x", 3),
         0, {}},
        // ... and it does not end the run.
        {"NotACommandRunGoesOn", {}, {"G", "foo"},
         kDefaults + trace("foo", 2) + line("ERROR: foo:2 not a command\n\r") + kRun1, 0, run1},
        // -d 3 -i: trace lines for index 2 and 4 (never for a value word), no echo at level 3.
        {"Debug3ThenInteractive", run1, {"G", "-d", "3", "-i"},
         kDefaults + trace("-d", 2) + trace("-i", 4) + saveLine(0, 541) + kInteractStop, 0, complete(0)},
        // -i -d 3 at the settings level 4: the interactivity echo, then none for -d.
        {"InteractiveThenDebug3", run1, {"G", "-i", "-d", "3"},
         kDefaults + trace("-i", 2) + interactivity + trace("-d", 3) + saveLine(0, 541) + kInteractStop, 0,
         complete(0)},
        // -d echoes its new level.
        {"Debug5", {}, {"G", "-d", "5"}, kDefaults + trace("-d", 2) + line("set debug level: 5\n\r") + kRun1, 0, run1},
        // A negative level ends the program.
        {"DebugMinus1", {}, {"G", "-d", "-1"}, kDefaults + trace("-d", 2) + line("ERROR: debug value must be >= 0\n\r"),
         0, {}},
        // -d 0 passes silently, and the run prints no debug line.
        {"Debug0", {}, {"G", "-d", "0"}, kDefaults + trace("-d", 2) + timeOutLine(60, 0, 61), 0, run1},
        // A value word is taken whatever it holds: -i here is the debug value (0), not an option.
        {"ValueWordWithMinus", {}, {"G", "-d", "-i"}, kDefaults + trace("-d", 2) + timeOutLine(60, 0, 61), 0, run1},
        // The echo uses the level in force when the option is applied.
        {"EchoFollowsTheLevel", {}, {"G", "-d", "3", "-p", "abc", "-d", "4", "-c", "u"},
         kDefaults + trace("-d", 2) + trace("-p", 4) + trace("-d", 6) + line("set debug level: 4\n\r") +
             trace("-c", 8) + line("create unique name u\n\r") + createStop("u"),
         0, {}},
        // freqout 10 passes, 9 and a word without digits (0) end the program.
        {"Freqout10", {}, {"G", "-f", "10"}, kDefaults + trace("-f", 2) + line("set frequency out 10\n\r") + kRun1, 0,
         run1},
        {"Freqout9", {}, {"G", "-f", "9"},
         kDefaults + trace("-f", 2) + line("ERROR: freqout value must be > 10, (value:9)\r\n"), 0, {}},
        {"FreqoutNoDigits", {}, {"G", "-f", "abc"},
         kDefaults + trace("-f", 2) + line("ERROR: freqout value must be > 10, (value:0)\r\n"), 0, {}},
        // -m 2 passes; the run then rejects freqout 5 against page size 2, after the fresh control file.
        {"PageSize2", {}, {"G", "-m", "2"},
         kDefaults + trace("-m", 2) + line("set pageSize to 2\n\r") + kFreshLine +
             crlf("ERROR: freqout(5) must be <= pageSize(2)\r\n"),
         0, fresh(2)},
        {"PageSize1", {}, {"G", "-m", "1"}, kDefaults + trace("-m", 2) + line("ERROR: pageSize must be > 1 (value:1)\r\n"),
         0, {}},
        {"PageSize0", {}, {"G", "-m", "0"}, kDefaults + trace("-m", 2) + line("ERROR: pageSize must be > 1 (value:0)\r\n"),
         0, {}},
        // -m 50 passes the option; the control file of page size 100 then stops the run.
        {"PageSize50AgainstControl100", run1, {"G", "-m", "50"},
         kDefaults + trace("-m", 2) + line("set pageSize to 50\n\r") + "NOT IMPLEMENTED page size change (100 --> 50)",
         0, run1},
        // -t 2: quota 120, which no page fill of 100 can pass, so page after page is saved.
        {"TimeOut2PageAfterPage", quota120.before, {"G", "-t", "2"},
         kDefaults + trace("-t", 2) + line("set time out 120\n\r") + quota120.saves, 0, quota120.after},
        // -t 0: every page fill stores exactly one prime.
        {"TimeOut0", {}, {"G", "-t", "0"},
         kDefaults + trace("-t", 2) + line("set time out 0\n\r") + kFreshLine + timeOutLine(0, 0, 1) + saveLine(0, 2), 0,
         one},
        {"TimeOut0NextRun", one, {"G", "-t", "0"},
         kDefaults + trace("-t", 2) + line("set time out 0\n\r") + timeOutLine(0, 0, 2) + saveLine(0, 3), 0,
         page(0, 2) + control(3, 0, 100, 2)},
        {"TimeOutMinus1", {}, {"G", "-t", "-1"},
         kDefaults + trace("-t", 2) + line("set time out -60\n\r") + kFreshLine + timeOutLine(-60, 0, 1) + saveLine(0, 2),
         0, one},
        // 35791395 * 60 = 2147483700 wraps to -2147483596 in 32 bits.
        {"TimeOutWraps", {}, {"G", "-t", "35791395"},
         kDefaults + trace("-t", 2) + line("set time out -2147483596\n\r") + kFreshLine +
             timeOutLine(-2147483596, 0, 1) + saveLine(0, 2),
         0, one},
        // -35791395 * 60 wraps to 2147483596.
        {"TimeOutWrapsPositive", {}, {"G", "-t", "-35791395", "-c", "u"},
         kDefaults + trace("-t", 2) + line("set time out 2147483596\n\r") + trace("-c", 4) +
             line("create unique name u\n\r") + createStop("u"),
         0, {}},
        // A value beyond the range is the nearest bound: 2147483647 * 60 wraps to -60.
        {"TimeOutBeyondRange", {}, {"G", "-t", "99999999999"},
         kDefaults + trace("-t", 2) + line("set time out -60\n\r") + kFreshLine + timeOutLine(-60, 0, 1) + saveLine(0, 2),
         0, one},
        {"DebugBeyondRange", {}, {"G", "-d", "99999999999", "-x"},
         kDefaults + trace("-d", 2) + line("set debug level: 2147483647\n\r") + trace("-x", 4) + noSuchCommand("-x", 4),
         0, {}},
        // -(2^32 - 1) would wrap to 1; the bound -2147483648 is negative.
        {"DebugBelowRange", {}, {"G", "-d", "-4294967295"},
         kDefaults + trace("-d", 2) + line("ERROR: debug value must be >= 0\n\r"), 0, {}},
        // 2^32 + 2 would wrap to 2.
        {"PageSizeBeyondRange", {}, {"G", "-c", "u", "-m", "4294967298"},
         kDefaults + trace("-c", 2) + line("create unique name u\n\r") + trace("-m", 4) +
             line("set pageSize to 2147483647\n\r") + createStop("u"),
         0, {}},
        // -c sets the unique name and the create flag; the run ends with the unique-file message.
        {"CreateName", {}, {"G", "-c", "name"},
         kDefaults + trace("-c", 2) + line("create unique name name\n\r") + createStop("name"), 0, {}},
        // -c -i: -i is the name, reported with its index 3, and never applied.
        {"CreateDashI", {}, {"G", "-c", "-i"},
         kDefaults + trace("-c", 2) + line("ERROR: -i:3 not a name\n\r") + line("create unique name -i\n\r") +
             createStop("-i"),
         0, {}},
        // A later -c overrides an earlier one.
        {"CreateTwice", {}, {"G", "-c", "a", "-c", "b"},
         kDefaults + trace("-c", 2) + line("create unique name a\n\r") + trace("-c", 4) +
             line("create unique name b\n\r") + createStop("b"),
         0, {}},
        // -p renames the page files only: the control file keeps the settings file's prefix.
        {"PrefixOption", example, {"G", "-p", "abc"}, echo() + trace("-p", 2) + line("set prefix abc\n\r") + kRun1, 0,
         example + page(0, 61, 100, "abc") + control(283, 0, 100, 61)},
        {"PrefixOptionOverSettingsPrefix", abcSettings, {"G", "-p", "xyz"},
         echo(100, "abc") + trace("-p", 2) + line("set prefix xyz\n\r") + kRun1, 0,
         abcSettings + page(0, 61, 100, "xyz") + control(283, 0, 100, 61, "abc")},
        {"PrefixTwice", {}, {"G", "-p", "abc", "-p", "xyz"},
         kDefaults + trace("-p", 2) + line("set prefix abc\n\r") + trace("-p", 4) + line("set prefix xyz\n\r") + kRun1,
         0, page(0, 61, 100, "xyz") + control(283, 0, 100, 61)},
        // A prefix with a leading minus sign is reported (no index) and kept.
        {"PrefixDash", {}, {"G", "-p", "-q"},
         kDefaults + trace("-p", 2) + line("ERROR: -q not a name\n\r") + line("set prefix -q\n\r") + kRun1, 0,
         page(0, 61, 100, "-q") + control(283, 0, 100, 61)},
        // The longest names a prefix makes are those of the temporary page files of the last page
        // the range can need: page 1050975 for pages of 100. A prefix that makes one longer than
        // the directory allows is refused before anything is written.
        {"PrefixLongestThatFits", {}, {"G", "-p", longest},
         kDefaults + trace("-p", 2) + line("set prefix " + longest + "\n\r") + kRun1, 0,
         page(0, 61, 100, longest) + control(283, 0, 100, 61)},
        {"PrefixTooLongForTheLastPages", {}, {"G", "-p", longest + "q"},
         kDefaults + trace("-p", 2) + line("set prefix " + longest + "q\n\r") +
             line("ERROR: cannot write \"" + longest + "q1050975.klt.tmp\": File name too long\r\n"),
         1, {}},
        {"PrefixTooLongForPageZero", {}, {"G", "-p", longest + "qqqqqqq"},
         kDefaults + trace("-p", 2) + line("set prefix " + longest + "qqqqqqq\n\r") +
             line("ERROR: cannot write \"" + longest + "qqqqqqq1050975.klt.tmp\": File name too long\r\n"),
         1, {}},
        // Only the letter after the minus sign counts.
        {"DebugWord", {}, {"G", "-debug", "5", "-x"},
         kDefaults + trace("-debug", 2) + line("set debug level: 5\n\r") + trace("-x", 4) + noSuchCommand("-x", 4), 0,
         {}},
        {"InteractiveWord", run1, {"G", "-ix"}, kDefaults + trace("-ix", 2) + interactivity + saveLine(0, 541) + kInteractStop,
         0, complete(0)},
    };
    // A letter outside the table ends the program; the words after it get no trace line.
    for (const char *word : {"-x", "-C", "--", "-", "--help", "-5", "-D"}) {
        std::string name = "NoSuchOption";
        for (const char *c = word; *c; ++c)
            name += *c == '-' ? "Minus" : std::string(1, *c);
        rows.push_back({name, run1, {"G", word, "-d", "5"}, kDefaults + trace(word, 2) + noSuchCommand(word, 2), 0, run1});
    }
    // A value option as the last word reads no further: the value-missing line and status 1.
    for (const char *word : {"-c", "-d", "-f", "-m", "-p", "-t"}) {
        rows.push_back({std::string("ValueMissing") + (word + 1), run1, {"G", word},
                        kDefaults + trace(word, 2) + valueMissing(word, 2), 1, run1});
    }
    rows.push_back({"ValueMissingAfterOtherOptions", {}, {"G", "-i", "-d", "5", "-t"},
                    kDefaults + trace("-i", 2) + interactivity + trace("-d", 3) + line("set debug level: 5\n\r") +
                        trace("-t", 5) + valueMissing("-t", 5),
                    1, {}});
    return rows;
}
INSTANTIATE_TEST_SUITE_P(Options, Cli, ::testing::ValuesIn(optionCases()), rowName);

// ---------------------------------------------------------------------------------------
// KALTRO_THREADS

// A row run with KALTRO_THREADS set to a value.
struct ThreadsCase {
    std::string threads;
    CliCase row;
};

std::ostream &operator<<(std::ostream &os, const ThreadsCase &c)
{
    return os << c.row.name;
}

class CliThreads : public ::testing::TestWithParam<ThreadsCase> {};

TEST_P(CliThreads, OutputStatusAndFiles)
{
    runCase(GetParam().row, GetParam().threads.c_str());
}

std::string badThreads(const std::string &value)
{
    return crlf("ERROR: KALTRO_THREADS \"" + value + "\" must be a number from 1 up\r\n");
}

std::vector<ThreadsCase> threadsCases()
{
    const Files run1 = afterRun(1);
    std::vector<ThreadsCase> rows = {
        // Decimal digits alone, from 1 up; leading zeros are digits too, and a number beyond
        // the most threads counts as the most.
        {"1", {"One", {}, {"G"}, kDefaults + kRun1, 0, run1}},
        {"004", {"LeadingZeros", {}, {"G"}, kDefaults + kRun1, 0, run1}},
        {"99999999999999999999", {"HugeNumber", {}, {"G"}, kDefaults + kRun1, 0, run1}},
        {"3", {"ResumesTheSame", run1, {"G"}, kDefaults + saveLine(0, 541) + timeOutLine(60, 1, 161) + saveLine(1, 947),
               0, afterRun(2)}},
        // Only runs of G read it.
        {"none", {"VerIgnoresIt", {}, {"-ver"}, kDefaults + kVersion, 0, {}}},
        {"none", {"BadCommandIgnoresIt", {}, {"R"}, kDefaults + badCommand("R"), 0, {}}},
        // After the options and the prefix check ...
        {"0", {"AfterTheOptions", {}, {"G", "-x"}, kDefaults + trace("-x", 2) + noSuchCommand("-x", 2), 0, {}}},
        {"0", {"AfterThePrefixCheck", {}, {"G", "-p", "a/b"},
               kDefaults + trace("-p", 2) + line("set prefix a/b\n\r") +
                   crlf("ERROR: prefix \"a/b\" must not contain '/' or '\\'\r\n"),
               1, {}}},
        // ... and before the control file is read or written.
        {"many", {"ExistingRunLeftAlone", run1, {"G"}, kDefaults + badThreads("many"), 1, run1}},
        {"0", {"NoFreshControlFile", {}, {}, kDefaults + kDefaultConfig + badThreads("0"), 1, {}}},
    };
    // Values that are no number from 1 up: nothing is written.
    const char *const invalid[][2] = {
        {"", "Empty"},         {"0", "Zero"},           {"000", "Zeros"},     {"-2", "Negative"},
        {"+2", "PlusSign"},    {" 2", "LeadingBlank"},  {"2 ", "TrailingBlank"}, {"four", "Word"},
        {"0x4", "Hex"},        {"2.5", "Fraction"},     {"4k", "Suffix"},
    };
    for (const auto &value : invalid)
        rows.push_back({value[0], {std::string("Invalid") + value[1], {}, {"G"}, kDefaults + badThreads(value[0]), 1, {}}});
    return rows;
}

std::string threadsRowName(const ::testing::TestParamInfo<ThreadsCase> &info)
{
    return info.param.row.name;
}
INSTANTIATE_TEST_SUITE_P(Threads, CliThreads, ::testing::ValuesIn(threadsCases()), threadsRowName);

} // namespace

// The driver of kaltro: start-up, the command word, the settings file, the options of the
// generation command, the run set-up and the loop of page fills.
#include "kaltro.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "debug.h"
#include "engine.h"
#include "general.h"
#include "libprime/libprime.h"
#include "libprime/page_file.h"
#include "platform_files.h"
#include "platform_run.h"
#include "text.h"
#include "settings.h"
#include "settings_file.h"
#include "threads.h"

namespace {

// Console lines of the driver.
const char *const kVersionLine = "   %s version %s\n\r";
const char *const kUsage[] = {
    "usage  : kaltro -ver  \r\n",
    "         kaltro --help \r\n",
    "         kaltro G -[c name|d val|f val|i|m val|p name|f val]]* \r\n",
};
const char *const kWrongPlace[] = {
    "ERROR: Wrong place for command \"%s\", or not exist\n\r",
    "       for help kaltro --help\n\r",
    "       hint: start with (-ver, --help) or (R, D)\r\n",
};
const char *const kBadCommand = "ERROR: Bad command \"%s\", for help kaltro --help\n\r";
const char *const kDefaultConfig = "Using default config (config.klt) \r\n";
const char *const kCreateStop = "create uniquefile %s, [NOT IMPLEMENTED]";
const char *const kPageSizeChange = "NOT IMPLEMENTED page size change (%D --> %D)";
const char *const kPageSizeZero = "ERROR: pagesize must be > 0 (%D)";
const char *const kFreqoutZero = "ERROR: freqout must be > 0 (%d)";
const char *const kFreqoutAbove = "ERROR: freqout(%d) must be <= pageSize(%D)\r\n";
const char *const kInteractStop = "interactive stop [NOT IMPLEMENTED]";
const char *const kOutOfMemory = "ERROR: not enough memory\r\n";
const char *const kBadPrefix = "ERROR: prefix \"%s\" must not contain '/' or '\\'\r\n";
// The one line that goes to standard error, since standard output is what failed.
const char *const kStdoutFailed = "kaltro: cannot write to standard output: %s\n";

// The number of threads that test candidates.
const char *const kThreadsVariable = "KALTRO_THREADS";
const char *const kBadThreads = "ERROR: KALTRO_THREADS \"%s\" must be a number from 1 up\r\n";
constexpr int32_t kMostThreads = 1024;

// The settings file and its echo.
const char *const kConfigMissing = "WARNING: config file (%s)not exist\n\r";
const char *const kEcho[] = {
    "Config loaded ",
    "page size:%D, prefix:%s, frequency out:%d\r\n",
    "debug state:%s, interact state:%s, unique name:%s\r\n",
    "create flag:%s, time out sec:%D\r\n",
};
const char *const kDebugNames[kDebugLevels] = {"NODEBUG", "SAVEPAGE", "GOTPRIME", "LOADPAGE", "ALL"};

// The option loop.
const char *const kTrace = "DEBUG: go %s:%d\n\r";
const char *const kNotCommand = "ERROR: %s:%i not a command\n\r";
const char *const kNoSuchCommand = "ERROR: command doesn't exist %s:%i\n\r";
const char *const kValueMissing = "ERROR: %s:%i value missing\n\r";
const char *const kNotNameIndexed = "ERROR: %s:%i not a name\n\r";
const char *const kNotName = "ERROR: %s not a name\n\r";
const char *const kDebugNegative = "ERROR: debug value must be >= 0\n\r";
const char *const kFreqoutLow = "ERROR: freqout value must be > 10, (value:%d)\r\n";
const char *const kPageSizeLow = "ERROR: pageSize must be > 1 (value:%D)\r\n";
const char *const kEchoCreate = "create unique name %s\n\r";
const char *const kEchoDebug = "set debug level: %d\n\r";
const char *const kEchoFreqout = "set frequency out %d\n\r";
const char *const kEchoInteract = "set interactivity\n\r";
const char *const kEchoPageSize = "set pageSize to %D\n\r";
const char *const kEchoPrefix = "set prefix %s\n\r";
const char *const kEchoTimeout = "set time out %D\n\r";

// The settings as one value, and back.
Settings currentSettings()
{
    Settings s;
    s.cfgPageSize = cfgPageSize;
    s.prefixName = prefixName;
    s.freqout = freqout;
    s.debug = debug;
    s.interact = interact;
    s.uniqueName = uniqueName;
    s.create = create;
    s.timeout = timeout;
    return s;
}

void useSettings(const Settings &s)
{
    cfgPageSize = s.cfgPageSize;
    prefixName = s.prefixName;
    freqout = s.freqout;
    debug = s.debug;
    interact = s.interact;
    uniqueName = s.uniqueName;
    create = s.create;
    timeout = s.timeout;
}

// A value option stands as the last word: there is no value to take.
void needValue(int argc, char **argv, int i)
{
    if (i + 1 >= argc) {
        con(kValueMissing, {argv[i], static_cast<int32_t>(i)});
        endProgram(1);
    }
}

// A product of -t in 32-bit two's-complement arithmetic, wrapping as the old program did.
int32_t minutesToQuota(int32_t minutes)
{
    const uint32_t product = static_cast<uint32_t>(minutes) * 60u;
    return static_cast<int32_t>(product);
}

void optionLoop(int argc, char **argv)
{
    for (int i = 2; i < argc;) {
        const std::string word = argv[i];
        const int32_t index = static_cast<int32_t>(i);
        con(kTrace, {word, index});
        if (word[0] != '-') {
            con(kNotCommand, {word, index});
            ++i;
            continue;
        }
        const char letter = word.size() > 1 ? word[1] : '\0';
        if (letter == 'i') {
            interact = 1;
            if (debug > 3)
                con(kEchoInteract);
            ++i;
            continue;
        }
        // The letters of the options that take a value word.
        if (std::string("cdfmpt").find(letter) == std::string::npos) {
            con(kNoSuchCommand, {word, index});
            endProgram(0);
        }
        needValue(argc, argv, i);
        const std::string value = argv[i + 1];
        switch (letter) {
        case 'c':
            uniqueName = value;
            create = 1;
            if (value[0] == '-')
                con(kNotNameIndexed, {value, index + 1});
            if (debug > 3)
                con(kEchoCreate, {uniqueName});
            break;
        case 'd':
            debug = wordToNumber(value);
            if (debug < 0) {
                con(kDebugNegative);
                endProgram(0);
            }
            if (debug > 3)
                con(kEchoDebug, {debug});
            break;
        case 'f':
            freqout = wordToNumber(value);
            if (freqout <= 9) {
                con(kFreqoutLow, {freqout});
                endProgram(0);
            }
            if (debug > 3)
                con(kEchoFreqout, {freqout});
            break;
        case 'm':
            cfgPageSize = wordToNumber(value);
            if (cfgPageSize < 2) {
                con(kPageSizeLow, {cfgPageSize});
                endProgram(0);
            }
            if (debug > 3)
                con(kEchoPageSize, {cfgPageSize});
            break;
        case 'p':
            prefixName = value;
            if (value[0] == '-')
                con(kNotName, {value});
            if (debug > 3)
                con(kEchoPrefix, {prefixName});
            break;
        case 't':
            timeout = minutesToQuota(wordToNumber(value));
            if (debug > 3)
                con(kEchoTimeout, {timeout});
            break;
        }
        i += 2;
    }
}

// A prefix with a path separator would put files outside the current directory.
void checkPrefix(const std::string &prefix)
{
    if (prefixRefused(prefix)) {
        con(kBadPrefix, {prefix});
        endProgram(1);
    }
}

// Answers a command word that begins with a minus sign.
void answerDashWord(const std::string &word)
{
    if (word == "-ver") {
        con(kVersionLine, {kProgramName, kVersion});
    } else if (word == "--help") {
        help();
    } else {
        con(kWrongPlace[0], {word});
        con(kWrongPlace[1]);
        con(kWrongPlace[2]);
    }
    endProgram(0);
}

void run(int argc, char **argv)
{
    fillDebugNames();
    loadConfig();
    const std::string controlPrefix = prefixName;
    useControlFile(controlFileName(controlPrefix));

    if (argc <= 1) {
        con(kDefaultConfig);
    } else {
        const std::string word = argv[1];
        if (word[0] == '-')
            answerDashWord(word);
        if (word[0] != 'G') {
            con(kBadCommand, {word});
            endProgram(0);
        }
        optionLoop(argc, argv);
    }

    if (create != 0) {
        con(kCreateStop, {uniqueName});
        endProgram(0);
    }
    checkPrefix(controlPrefix);
    checkPrefix(prefixName);
    loadThreadSetting();
    lockStore();
    setUpStore();
    timer();
    // doPage returns after each complete page; the run ends inside it, at the quota, at the end
    // of the range or on a failure, by the ProgramEnd that endProgram throws.
    for (;;) {
        doPage();
        if (interact != 0) {
            flushSaves(); // the debug lines of the saves that wait come first
            con(kInteractStop);
            syncRun();
            endProgram(0);
        }
    }
}

} // namespace

bool setUpStore()
{
    const bool resumed = loadControl() != 0;
    if (resumed) {
        if (cfgPageSize != pageSize) {
            con(kPageSizeChange, {pageSize, cfgPageSize});
            endProgram(0);
        }
        checkControl();
        checkRecordedPages();
    } else {
        if (cfgPageSize <= 0) {
            con(kPageSizeZero, {cfgPageSize});
            endProgram(0);
        }
    }
    checkNameLengths(resumed ? pageSize : cfgPageSize);
    if (!resumed)
        startFresh(cfgPageSize);
    allocatePages();
    if (freqout == 0) {
        con(kFreqoutZero, {freqout});
        endProgram(0);
    }
    if (freqout > pageSize) {
        con(kFreqoutAbove, {freqout, pageSize});
        endProgram(0);
    }
    return resumed;
}

void fillDebugNames()
{
    for (int level = 0; level < kDebugLevels; ++level)
        dbstr[level] = kDebugNames[level];
}

void setDefaults()
{
    useSettings(Settings());
}

void readConfig(const std::string &text)
{
    Settings settings = currentSettings();
    parseSettings(text, settings);
    useSettings(settings);
}

void loadThreadSetting()
{
    int32_t count = availableCpus();
    if (const char *value = std::getenv(kThreadsVariable)) {
        // Decimal digits alone; more than the most threads count as the most.
        const std::string text = value;
        int64_t number = 0;
        for (char c : text) {
            if (c < '0' || c > '9') {
                number = -1;
                break;
            }
            number = std::min<int64_t>(number * 10 + (c - '0'), kMostThreads);
        }
        if (text.empty() || number < 1) {
            con(kBadThreads, {text});
            endProgram(1);
        }
        count = static_cast<int32_t>(number);
    }
    setTestingThreads(std::min(count, kMostThreads));
}

void help()
{
    for (const char *line : kUsage)
        con(line);
}

bool readConfigFile(int &err)
{
    Settings settings;
    const bool opened = readSettingsFile(std::string(), settings, err);
    useSettings(settings);
    return opened;
}

void loadConfig()
{
    // A settings file that is not there means the defaults; one that is there but cannot be
    // read, or is no regular file, ends the run before anything is printed or written.
    int err = 0;
    const bool opened = readConfigFile(err);
    if (err != 0)
        cannotRead(kConfigName, err);
    if (!opened)
        con(kConfigMissing, {kConfigName});
    con(kEcho[0]);
    con(kEcho[1], {cfgPageSize, prefixName, freqout});
    con(kEcho[2], {debugName(debug), trueStr(interact), uniqueName});
    con(kEcho[3], {trueStr(create), timeout});
}

int kaltroMain(int argc, char **argv)
{
    int status = 0;
    keepLargeBuffers();
    ignoreFileSizeSignal();
    try {
        run(argc, argv);
    } catch (const ProgramEnd &end) {
        status = end.status;
    } catch (const std::bad_alloc &) {
        // A file too large for the memory: what it would have needed is free again here.
        // The saves that wait go first, with their lines, as before every other message.
        try {
            flushSaves();
        } catch (const ProgramEnd &) {
        }
        con(kOutOfMemory);
        status = 1;
    }
    stopWorkers();
    stopThreads();
    try {
        reportInterrupt();
    } catch (const ProgramEnd &) {
    }
    flushConsole();
    if (int err = consoleError()) {
        std::fprintf(stderr, kStdoutFailed, std::strerror(err));
        status = 1;
    }
    // A save that failed has its line and status 1, whatever signal came.
    if (int sig = caughtInterrupt(); sig != 0 && !saveFailed())
        endBySignal(sig);
    return status;
}

// Known texts for the tests and the benchmark: settings files, and the console lines of kaltro
// as it prints them, every LF going out as CR LF, so "\r\n" of a message arrives as CR CR LF
// and "\n\r" as CR LF CR. Each test file takes its settings and lines from here.
#ifndef KALTRO_TESTS_CONSOLE_H
#define KALTRO_TESTS_CONSOLE_H

#include <cstdint>
#include <string>

#include "harness.h"

namespace console {

using harness::crlf;

inline std::string num(int64_t value)
{
    return std::to_string(value);
}

// ---- settings files ---------------------------------------------------------------------

// A settings file with the example's label words, one entry per line.
inline std::string settingsText(int32_t pageSize, const std::string &prefix, int32_t freqout, int32_t debug,
                                int32_t interact, const std::string &unique, int32_t create, int32_t timeout)
{
    return "page_size " + num(pageSize) + "\nprefix " + prefix + "\nfrequency_out " + num(freqout) +
           "\ndebug_state " + num(debug) + "\ninteract_state " + num(interact) + "\nunique_name " + unique +
           "\ncreate_flag " + num(create) + "\ntime_out_sec " + num(timeout) + "\n";
}

// A settings file of pages of pageSize, the quota given, the prefix given and debug 0, so no
// line with a time follows a save; the other entries at their defaults.
inline std::string quietSettings(int32_t pageSize, int32_t quota, const std::string &prefix = "prime",
                                 int32_t freqout = 5)
{
    return settingsText(pageSize, prefix, freqout, 0, 0, "unique.txt", 0, quota);
}

// ---- lines of the settings -------------------------------------------------------------

const std::string kWarning = crlf("WARNING: config file (config.klt)not exist\n\r");

// The settings echo, with the texts it prints for the debug level and the flags.
inline std::string echo(int32_t pageSize = 100, const std::string &prefix = "prime", int32_t freqout = 5,
                        const std::string &debug = "ALL", const std::string &interact = "false",
                        const std::string &unique = "unique.txt", const std::string &create = "false",
                        int32_t timeout = 60)
{
    return crlf("Config loaded ") +
           crlf("page size:" + num(pageSize) + ", prefix:" + prefix + ", frequency out:" + num(freqout) + "\r\n") +
           crlf("debug state:" + debug + ", interact state:" + interact + ", unique name:" + unique + "\r\n") +
           crlf("create flag:" + create + ", time out sec:" + num(timeout) + "\r\n");
}

// The echo of quietSettings.
inline std::string quietEcho(int32_t pageSize, int32_t quota, const std::string &prefix = "prime",
                             int32_t freqout = 5)
{
    return echo(pageSize, prefix, freqout, "NODEBUG", "false", "unique.txt", "false", quota);
}

// No settings file: the warning, then the defaults.
const std::string kDefaults = kWarning + echo();

const std::string kDefaultConfig = crlf("Using default config (config.klt) \r\n");

// The trace of the option loop: the word and its index.
inline std::string trace(const std::string &word, int index)
{
    return crlf("DEBUG: go " + word + ":" + num(index) + "\n\r");
}

// ---- lines of the page fill ------------------------------------------------------------

inline std::string timeOutLine(int32_t timeout, int64_t page, int64_t primes)
{
    return crlf("time out:" + num(timeout) + " (page:" + num(page) + ", num prime:" + num(primes) + ")\r\n");
}

const std::string kRangeEndLine = crlf("every prime up to 2147483647 is stored\r\n");

inline std::string interrupted(int64_t page, int64_t primes)
{
    return crlf("interrupted: page " + num(page) + ", " + num(primes) + " primes stored\r\n");
}

const std::string kLocked = crlf("ERROR: another kaltro run is generating in this directory\r\n");

// ---- failures --------------------------------------------------------------------------

inline std::string cannotWrite(const std::string &name, const std::string &reason)
{
    return crlf("ERROR: cannot write \"" + name + "\": " + reason + "\r\n");
}

inline std::string cannotRead(const std::string &name, const std::string &reason)
{
    return crlf("ERROR: cannot read \"" + name + "\": " + reason + "\r\n");
}

inline std::string damagedPage(const std::string &name, const std::string &what)
{
    return crlf("ERROR: damaged page file \"" + name + "\": " + what + "\r\n");
}

inline std::string damagedControl(const std::string &what, const std::string &name = "prime.ctl")
{
    return crlf("ERROR: damaged control file \"" + name + "\": " + what + "\r\n");
}

} // namespace console

#endif

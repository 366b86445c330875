// kaltro-query repair: the one command that writes. A store that a power failure, a full disk
// or a bad file system left with damaged or missing recorded pages gets a control file that
// records exactly its longest run of whole pages from page 0 on, as verify proves them, so
// that the next run of kaltro generates again from the first page that is not whole. It
// takes the directory's lock as kaltro does, replaces the control file as kaltro replaces it
// (a temporary file synced, renamed over it, the directory synced) and removes nothing.
#include "query.h"

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "general.h"
#include "libprime/control_file.h"
#include "libprime/page_file.h"
#include "platform_files.h"
#include "store_errors.h"
#include "text.h"

namespace query {

namespace {

// What repair says, on standard output.
const char *const kWhole = "the store is whole: %s primes in %D pages, 2 to %s; nothing to repair";
const char *const kKept = "kept: %s primes in %D whole pages, up to %s";
const char *const kKeptNone = "kept: no whole page";
const char *const kRepaired = "the control file records them now: the next run of kaltro generates again from page %D";
const char *const kWouldRepair = "with --dry-run nothing is written: a repair would record them, and the next run of "
                                 "kaltro would generate again from page %D";

// What it cannot do, on standard error.
const char *const kLocked = "another kaltro run is generating in this directory";
const char *const kCannotLock = "cannot lock the directory: %s";
const char *const kControlDamaged = "cannot repair: %s";
const char *const kCannotWrite = "cannot write \"%s\": %s";
const char *const kChanged = "\"%s\" changed while repair read the store";

// A line of the answer.
void say(std::string &answer, const char *fmt, std::initializer_list<Arg> args = {})
{
    answer += format(fmt, args);
    answer += '\n';
}

// What stops the repair: the caller makes it trouble.
[[noreturn]] void refuse(const char *fmt, std::initializer_list<Arg> args = {})
{
    throw std::runtime_error(format(fmt, args));
}

// The page of store that verify's report names, or -1 when it names no page of the store.
int32_t reportedPage(const kaltro::Store &store, const kaltro::Report &report)
{
    for (int32_t number = 0; number < store.pages(); ++number)
        if (store.pageFile(number) == report.file)
            return number;
    return -1;
}

// The last prime of page number, complete and proved whole by verify, read from its file (the
// store's own questions would refuse a store whose last recorded page is damaged).
int32_t lastOfPage(const kaltro::Store &store, int32_t number)
{
    const std::string name = store.pageFile(number);
    std::string text;
    bool opened = false;
    if (int err = readFileHead(name, pageBytesAtMost(store.pageSize()), text, opened))
        kaltro::detail::cannotRead(name, err);
    std::vector<int32_t> entries;
    int32_t start = 0, count = 0;
    const std::string problem = readPageText(number, text, store.pageSize(), store.pageSize(), entries, start, count);
    if (!problem.empty() || count != store.pageSize()) // changed since verify read it
        refuse(kChanged, {name});
    return entries.back();
}

// Puts a control file with values in place of the store's, as kaltro saves one.
void replaceControl(const std::string &name, const Progress &values)
{
    const std::string bytes = formatControl(values);
    bool atTemp = false;
    int err = writeFileAtomic(name, oneSlice(bytes), atTemp, true);
    if (err == 0) {
        atTemp = false;
        err = syncCurrentDirectory();
    }
    if (err != 0)
        refuse(kCannotWrite, {atTemp ? name + kTempSuffix : name, errorText(err)});
}

} // namespace

int repair(const Words &words, const kaltro::Location &where, std::string &answer)
{
    const bool dryRun = words.size() > 1; // its one word, --dry-run
    // Held to the end of the process: no run of kaltro starts on the store while it is
    // proved and its control file replaced.
    if (int err = lockCurrentDirectory()) {
        if (err == EWOULDBLOCK)
            refuse(kLocked);
        refuse(kCannotLock, {errorText(err)});
    }
    const kaltro::Report report = kaltro::verify(where);
    if (report.whole) {
        say(answer, kWhole, {decimal(report.primes), report.pages, decimal(report.largest)});
        return kAnswer;
    }
    const kaltro::Store store(where);
    const int32_t damaged = reportedPage(store, report);
    if (damaged < 0) // the control file itself: nothing says which pages it should record
        refuse(kControlDamaged, {report.text()});
    say(answer, "%s", {report.text()});
    // The pages before the damaged one are whole and complete: verify proved them in order.
    Progress kept{1, 0, store.pageSize(), 0};
    if (damaged > 0) {
        kept.icurPage = damaged - 1;
        kept.maxPrime = lastOfPage(store, damaged - 1);
        say(answer, kKept, {decimal(static_cast<int64_t>(damaged) * store.pageSize()), damaged, decimal(kept.maxPrime)});
    } else {
        say(answer, kKeptNone);
    }
    if (dryRun) {
        say(answer, kWouldRepair, {damaged});
        return kNegative;
    }
    replaceControl(store.controlFile(), kept);
    say(answer, kRepaired, {damaged});
    return kAnswer;
}

} // namespace query

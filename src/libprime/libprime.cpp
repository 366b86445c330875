// The page fill and the run around it: the run state, the control file read and checked,
// doPage with its quota stop and its checks, the lock, the interrupts and the end of the range.
#include "libprime/libprime.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>

#include "engine.h"
#include "libprime/page_file.h"
#include "libprime/saves.h"
#include "libprime/shared.h"
#include "platform_files.h"
#include "platform_run.h"
#include "text.h"

namespace {

// Console lines.
const char *const kTimeOut = "time out:%D (page:%D, num prime:%D)\r\n";
const char *const kRangeEnd = "every prime up to %D is stored\r\n";
const char *const kDamagedControl = "ERROR: damaged control file \"%s\": %s\r\n";
const char *const kLocked = "ERROR: another kaltro run is generating in this directory\r\n";
const char *const kInterrupted = "interrupted: page %D, %D primes stored\r\n";

// What is wrong with a control file that contradicts the run or the page files.
const char *const kPageSizeChanged = "page size %D differs from the page size %D of this run";
const char *const kPageMismatch = "page file \"%s\" does not hold %D primes ending with %D";

int controlValuesRead = 0; // of the control file last read
int controlBeyond = -1; // the place of a value beyond the 32-bit range in it, else -1
int controlError = 0; // errno of the last control-file read that failed, else 0
bool interruptReported = false;

// The four values of the control file as this run last saved them.
std::optional<Progress> lastSaved;

// The run state's four values of the control file.
Progress runProgress()
{
    return Progress{maxPrime, icurPage, pageSize, size};
}

[[noreturn]] void damagedControl(const std::string &what)
{
    say(kDamagedControl, {ctrlname, what});
    endProgram(1);
}

// Reads the four values of a control file's text into the run state; controlValuesRead says
// how many were read, controlBeyond which lies beyond the 32-bit range.
void readControlText(const std::string &text)
{
    Progress values = runProgress();
    controlValuesRead = parseControl(text, values, &controlBeyond);
    maxPrime = values.maxPrime;
    icurPage = values.icurPage;
    pageSize = values.pageSize;
    size = values.size;
}

// The control file as the page fill reads it again: the newest control save of this run that
// waits for its page files, or the file itself.
void reloadControl()
{
    std::string newest;
    if (saves.pendingControl(newest)) {
        controlError = 0;
        readControlText(newest);
        return;
    }
    loadControl();
}

// The page the next fill works on, and the primes stored, as the control file in place
// records them.
int32_t recordedPage()
{
    return toIndex(nextFillPage(*saves.recorded()));
}

int32_t recordedPrimes()
{
    return toIndex(static_cast<int64_t>(recordedPage()) * saves.recorded()->pageSize + saves.recorded()->size);
}

// An interrupt or a failed write to standard output: what was saved goes on the disk, and
// the run ends (by the signal, or with status 1 for the output; the driver sees to both).
[[noreturn]] void stopRun()
{
    syncRun();
    reportInterrupt();
    endProgram(1);
}

// A point between two saves, where the run may stop.
inline void stopPoint()
{
    if (stopRequested)
        stopRun();
}

} // namespace

void useControlFile(const std::string &name)
{
    ctrlname = name;
}

void checkNameLengths(int32_t pagesOf)
{
    saves.checkName(ctrlname);
    saves.checkName(pageName(kLastPrimeIndex / pagesOf));
}

int loadControl()
{
    std::string text;
    bool opened = false;
    controlError = readWholeFile(ctrlname, text, opened);
    // Only a control file that is not there means a fresh start: one that is there but
    // cannot be read holds progress that a fresh start would overwrite.
    if (controlError != 0 && (opened || !isAbsent(controlError)))
        cannotRead(ctrlname, controlError);
    if (controlError != 0)
        return 0;
    readControlText(text);
    // A value beyond the 32-bit range is damage before anything else is compared with it.
    if (controlBeyond >= 0)
        damagedControl(controlProblem(runProgress(), controlValuesRead, controlBeyond));
    return 1;
}

void checkControl()
{
    if (controlError != 0)
        cannotRead(ctrlname, controlError);
    // Only a run holds page buffers: the size they were made with binds its control file.
    if (controlValuesRead == 4 && bufferPageSize() != 0 && pageSize != bufferPageSize())
        damagedControl(format(kPageSizeChanged, {pageSize, bufferPageSize()}));
    const std::string problem = controlProblem(runProgress(), controlValuesRead, controlBeyond);
    if (!problem.empty())
        damagedControl(problem);
    saves.controlRead(runProgress());
}

void saveControl(ControlSaveAt atStart, ControlPage pageDone)
{
    const int32_t last = atStart == kAtStart ? 1 : curPage[static_cast<size_t>(size - 1)];
    if (pageDone == kPageDone)
        size = 0;
    lastSaved = Progress{last, icurPage, pageSize, size};
    saves.saveControl(formatControl(*lastSaved), *lastSaved, !curPage.empty(), atStart == kAtStart);
}

void startControl()
{
    saveControl(kAtStart, kPageDone);
}

void startFresh(int32_t pagesOf)
{
    pageSize = pagesOf;
    size = 0;
    startControl();
}

void lockStore()
{
    if (int err = lockCurrentDirectory()) {
        if (err == EWOULDBLOCK) {
            say(kLocked);
            endProgram(1);
        }
        cannotRead(".", err);
    }
    catchInterrupts();
}

bool saveFailed()
{
    return saves.failed();
}

void reportInterrupt()
{
    // Only once the store has been read is there a record to report; a save that failed ends
    // the run with its own line.
    if (caughtInterrupt() != 0 && !interruptReported && saves.recorded() && !saves.failed()) {
        interruptReported = true;
        say(kInterrupted, {recordedPage(), recordedPrimes()});
    }
}

void syncRun()
{
    saves.syncRun();
}

namespace {

// A completed page must end with the last prime recorded, or the next page would store
// primes again or skip some. It is read after page 0, as the page fill has always read
// page 0 first, and only when its file is there: the page fill itself needs no more of it
// than its divisors.
void checkCompletedPage(int32_t number)
{
    int32_t start = 0, count = 0;
    if (loadPageIfThere(number, start, count) &&
        (count != pageSize || loadedPage[static_cast<size_t>(pageSize - 1)] != maxPrime))
        damagedControl(format(kPageMismatch, {pageName(number), pageSize, maxPrime}));
}

// The entries copied forward from the partly filled page, in curPage, are found again one by
// one, as this run would have found them, from the last prime of the page before (from the
// seed 2 for page 0, and from the page's own first entry when the file of the page before is
// not there), so that no composite and no gap is carried into the rewritten page. Each entry
// serves the trial division of the next only once it has been found again.
void recheckPartialPage()
{
    const std::string name = pageName(icurPage);
    int64_t candidate = curPage[0];
    pageIndex = 0;
    if (icurPage == 0) {
        if (curPage[0] != 2)
            damagedPage(name, entryNotThePrime(0, curPage[0], 2));
        pageIndex = 1;
        candidate = 3;
    } else {
        const int32_t before = icurPage - 1;
        int32_t start = 0, count = 0;
        if (loadPageIfThere(before, start, count)) {
            if (count != pageSize)
                damagedPage(pageName(before),
                            slotMissing(count, toIndex(static_cast<int64_t>(icurPage) * pageSize - 1)));
            const int32_t last = loadedPage[static_cast<size_t>(pageSize - 1)];
            if (curPage[0] <= last)
                damagedPage(name, entryNotIncreasing(0, curPage[0]));
            candidate = static_cast<int64_t>(last) + 1;
        }
    }
    // The entries increase up to 2147483647, itself a prime, so the next prime is always in
    // range.
    for (; pageIndex < size; ++pageIndex) {
        candidate = nextPrime(candidate);
        const int32_t entry = curPage[static_cast<size_t>(pageIndex)];
        if (candidate != entry)
            damagedPage(name, entryNotThePrime(pageIndex, entry, static_cast<int32_t>(candidate)));
        ++candidate;
    }
}

} // namespace

int doPage()
{
    stopPoint();
    // Progress comes from the control file alone; without it the run cannot go on safely.
    reloadControl();
    checkControl();

    int32_t start = 0, count = 0;
    const bool resumed = size != 0;
    if (resumed) {
        loadPage(icurPage, start, count);
        if (count < size || loadedPage[static_cast<size_t>(size - 1)] != maxPrime)
            damagedControl(format(kPageMismatch, {pageName(icurPage), size, maxPrime}));
        copyPage(curPage, loadedPage);
    }
    // What this run saved itself needs no new look.
    const bool checkCompleted = !resumed && maxPrime > 1 && !(lastSaved && *lastSaved == runProgress());
    const int32_t completed = icurPage;
    if (!resumed)
        ++icurPage;
    if (!seedIfFresh())
        cachePage(0, start, count);
    if (checkCompleted)
        checkCompletedPage(completed);
    if (resumed)
        recheckPartialPage();

    pageIndex = size;
    reserveFill(std::min<int64_t>(pageSize - pageIndex, static_cast<int64_t>(timeout) + 1));
    int64_t candidate = static_cast<int64_t>(maxPrime) + 1;
    int32_t stored = 0;
    const int32_t pageStart = toIndex(static_cast<int64_t>(icurPage) * pageSize);
    while (pageIndex < pageSize) {
        stopPoint();
        // The primes already tested go in a run at a time, short of the last slot of the page
        // and of the prime after which the quota stops the fill, so that the prime at which
        // either ends the fill comes through nextPrime and the checks below.
        const int64_t quotaRoom = std::max<int64_t>(static_cast<int64_t>(timeout) + 1 - stored, 1);
        const int64_t room = std::min<int64_t>(pageSize - pageIndex, quotaRoom);
        const int32_t *ready = nullptr;
        const int32_t run = readyPrimes(candidate, toIndex(room - 1), ready);
        if (run > 0) {
            pageSetPrimes(ready, run);
            pageIndex += run;
            size = pageIndex;
            stored += run;
            candidate = static_cast<int64_t>(ready[run - 1]) + 1;
        }
        candidate = nextPrime(candidate);
        if (candidate > kLastCandidate) {
            // The range is exhausted: keep what this fill stored, and say so.
            if (stored > 0) {
                saves.startLastSaves();
                savePage(icurPage, pageStart, pageIndex);
                saveControl(kInRun, kPagePartial);
            }
            say(kRangeEnd, {kLastCandidate});
            syncRun();
            endProgram(0);
        }
        pageSetPrime(static_cast<int32_t>(candidate));
        ++pageIndex;
        size = pageIndex;
        ++stored;
        if (stored > timeout) {
            say(kTimeOut, {timeout, icurPage, toIndex(static_cast<int64_t>(pageStart) + size)});
            saves.startLastSaves();
            savePage(icurPage, pageStart, pageIndex);
            saveControl(kInRun, kPagePartial);
            syncRun();
            endProgram(0);
        }
        ++candidate;
    }
    savePage(icurPage, pageStart, pageSize);
    saveControl(kInRun, kPageDone);
    return 0;
}

void resetStore()
{
    resetShared();
    resetPages();
    controlValuesRead = 0;
    controlBeyond = -1;
    controlError = 0;
    interruptReported = false;
    lastSaved.reset();
    resetEngine();
}

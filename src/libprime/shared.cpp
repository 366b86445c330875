// What the files of libprime share: the run state, the run's saves, the console line of the
// store and the page fill, and the small helpers both the pages and the page fill use. It
// stands below pages.cpp and libprime.cpp, so that neither needs the other for these.
#include "libprime/shared.h"

#include <cerrno>

#include "libprime/libprime.h"
#include "libprime/saves.h"
#include "platform_run.h"

int32_t pageSize = 0;
int32_t icurPage = 0;
int32_t iloadPage = 0;
int32_t pageIndex = 0;
int32_t size = 0;
int32_t maxPrime = 0;
std::vector<int32_t> curPage;
std::vector<int32_t> loadedPage;
std::string ctrlname;

// After ctrlname, which it keeps a reference to: both are defined in this file, in this order.
Saves saves(diskFiles(), ctrlname);

namespace {

const char *const kCannotRead = "ERROR: cannot read \"%s\": %s\r\n";

} // namespace

void flushSaves()
{
    saves.flush();
}

void say(const char *fmt, std::initializer_list<Arg> args)
{
    flushSaves();
    con(fmt, args);
}

void cannotRead(const std::string &name, int err)
{
    say(kCannotRead, {name, errorText(err)});
    endProgram(1);
}

bool isAbsent(int err)
{
    return err == ENOENT || err == ENAMETOOLONG;
}

int32_t toIndex(int64_t value)
{
    return static_cast<int32_t>(value);
}

void resetShared()
{
    pageSize = icurPage = iloadPage = pageIndex = size = maxPrime = 0;
    saves = Saves(diskFiles(), ctrlname);
}

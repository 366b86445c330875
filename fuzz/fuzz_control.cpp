// Fuzz target: the control-file reader and its checks take any bytes without a crash, a leak
// or undefined behaviour, and what the checks let through is a state a page fill can start
// from.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "libprime.h"
#include "platform.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The checks report on standard output; the fuzzer's own report goes to standard error.
    return std::freopen("/dev/null", "w", stdout) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t length)
{
    resetStore();
    ctrlname = "prime.ctl";
    const int read = parseControl(std::string(reinterpret_cast<const char *>(data), length));
    if (read < 0 || read > 4)
        __builtin_trap();
    try {
        checkControl();
    } catch (const ProgramEnd &end) {
        if (end.status != 1) // a damaged control file ends the run with status 1
            __builtin_trap();
        return 0;
    }
    // The page the next fill works on: lastpage while it is partly filled or nothing is
    // stored, else the page after it. Its last index must be a 32-bit value.
    const int64_t next = (size == 0 && maxPrime > 1) ? static_cast<int64_t>(icurPage) + 1 : icurPage;
    const int64_t lastIndex = (next + 1) * pageSize - 1;
    if (read != 4 || pageSize < 1 || size < 0 || size > pageSize || maxPrime < 1 || icurPage < 0 ||
        (maxPrime == 1 && size != 0) || lastIndex > std::numeric_limits<int32_t>::max())
        __builtin_trap();
    return 0;
}

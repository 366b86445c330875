// Fuzz target: the control-file reader and its checks take any bytes without a crash, a leak
// or undefined behaviour, and what the checks let through is a state a page fill can start
// from.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "libprime/control_file.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The checks report on standard output; the fuzzer's own report goes to standard error.
    return std::freopen("/dev/null", "w", stdout) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t length)
{
    Progress values;
    const int read = parseControl(std::string(reinterpret_cast<const char *>(data), length), values);
    if (read < 0 || read > 4)
        __builtin_trap();
    if (!controlProblem(values, read).empty())
        return 0;
    // The page the next fill works on: lastpage while it is partly filled or nothing is
    // stored, else the page after it. Its last index must be a 32-bit value.
    const int32_t pageSize = values.pageSize, size = values.size, maxPrime = values.maxPrime,
                  icurPage = values.icurPage;
    const int64_t next = (size == 0 && maxPrime > 1) ? static_cast<int64_t>(icurPage) + 1 : icurPage;
    const int64_t lastIndex = (next + 1) * pageSize - 1;
    if (read != 4 || pageSize < 1 || size < 0 || size > pageSize || maxPrime < 1 || icurPage < 0 ||
        (maxPrime == 1 && size != 0) || lastIndex > std::numeric_limits<int32_t>::max())
        __builtin_trap();
    return 0;
}

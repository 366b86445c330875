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
    const Progress &v = values;
    const int64_t next = (v.size == 0 && v.maxPrime > 1) ? static_cast<int64_t>(v.icurPage) + 1 : v.icurPage;
    const int64_t lastIndex = (next + 1) * v.pageSize - 1;
    if (read != 4 || v.pageSize < 1 || v.size < 0 || v.size > v.pageSize || v.maxPrime < 1 || v.icurPage < 0 ||
        (v.maxPrime == 1 && v.size != 0) || lastIndex > std::numeric_limits<int32_t>::max())
        __builtin_trap();
    return 0;
}

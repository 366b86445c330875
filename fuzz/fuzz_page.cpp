// Fuzz target: the page-file reader takes any bytes without a crash, a leak or undefined
// behaviour, and a page it accepts holds its count of increasing primes from 2 on at the
// start index of its number.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "libprime/page_file.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The reader reports on standard output; the fuzzer's own report goes to standard error.
    return std::freopen("/dev/null", "w", stdout) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t length)
{
    const std::string text(reinterpret_cast<const char *>(data), length);
    constexpr int32_t pageSize = 100;
    // Page 0 and page 1 of a hundred: start index 0 and 100.
    for (int32_t number = 0; number <= 1; ++number) {
        int32_t start = -1;
        int32_t count = -1;
        std::vector<int32_t> entries;
        if (!readPageText(number, text, pageSize, pageSize, entries, start, count).empty())
            continue;
        if (start != number * pageSize || count < 0 || count > pageSize || entries.size() != static_cast<size_t>(count))
            __builtin_trap();
        for (int32_t i = 0; i < count; ++i) {
            const int32_t prime = entries[static_cast<size_t>(i)];
            if (prime < 2 || (i > 0 && prime <= entries[static_cast<size_t>(i - 1)]))
                __builtin_trap();
        }
    }
    return 0;
}

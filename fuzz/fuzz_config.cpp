// Fuzz target: the settings-file reader takes any bytes without a crash, a leak or undefined
// behaviour, and leaves each text setting one word (up to a NUL byte) or its default.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "debug.h"
#include "general.h"
#include "kaltro.h"
#include "settings.h"
#include "text.h"

namespace {

// A text setting is one word up to its first NUL byte, where a text ends: it holds no white
// space and no NUL (and is empty only for a word that began with a NUL).
bool oneWord(const std::string &text)
{
    for (char c : text)
        if (isSpace(c) || c == '\0')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The readers report on standard output; the fuzzer's own report goes to standard error.
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;
    fillDebugNames();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t length)
{
    setDefaults();
    readConfig(std::string(reinterpret_cast<const char *>(data), length));
    if (!oneWord(prefixName) || !oneWord(uniqueName))
        __builtin_trap();
    // What the settings echo shows of the values read.
    const std::string shown = format("%D %s %d %s %s %s %s %D",
                                     {cfgPageSize, prefixName, freqout, debugName(debug),
                                      trueStr(interact), uniqueName, trueStr(create), timeout});
    if (shown.empty())
        __builtin_trap();
    return 0;
}

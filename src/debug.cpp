// The names of the debug levels.
#include "debug.h"

std::string dbstr[kDebugLevels];

const char *debugName(int32_t level)
{
    // Compared as unsigned, so every negative level falls outside the table.
    if (static_cast<uint32_t>(level) < static_cast<uint32_t>(kDebugLevels))
        return dbstr[level].c_str();
    return "BADDEBUG";
}

// The names of the debug levels, shown by the settings echo.
#ifndef KALTRO_DEBUG_H
#define KALTRO_DEBUG_H

#include <cstdint>
#include <string>

// Names of the levels 0 to 4; the driver fills the table at start-up.
constexpr int kDebugLevels = 5;
extern std::string dbstr[kDebugLevels];

// The name of a level, or "BADDEBUG" outside 0 to 4 (negative levels included).
const char *debugName(int32_t level);

#endif

// The eight settings of a run: defaults, then the settings file, then the options of the
// generation command. Stored in settings.cpp; the driver (kaltro) writes them, every other
// module only reads them.
#ifndef KALTRO_SETTINGS_H
#define KALTRO_SETTINGS_H

#include <cstdint>
#include <string>

extern int32_t cfgPageSize;
extern std::string prefixName;
extern int32_t freqout;
extern int32_t debug;
extern int32_t interact;
extern std::string uniqueName;
extern int32_t create;
extern int32_t timeout;

#endif

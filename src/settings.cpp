// The storage of the eight settings of a run, apart from the driver that writes them, so that
// the modules that read them need nothing of the driver.
#include "settings.h"

// The driver gives the settings their defaults (setDefaults) before anything reads them.
int32_t cfgPageSize = 0;
std::string prefixName;
int32_t freqout = 0;
int32_t debug = 0;
int32_t interact = 0;
std::string uniqueName;
int32_t create = 0;
int32_t timeout = 0;

// The settings file's format: its eight entries read from a text, and the file itself read as
// every run of kaltro and every reader of a store reads it; no state of a run is touched.
#ifndef KALTRO_SETTINGS_FILE_H
#define KALTRO_SETTINGS_FILE_H

#include <cstdint>
#include <string>

// The name of the settings file.
extern const char *const kConfigName;

// The eight settings, each at its default until the file says otherwise.
struct Settings {
    int32_t cfgPageSize = 100;
    std::string prefixName = "prime";
    int32_t freqout = 5;
    int32_t debug = 4;
    int32_t interact = 0;
    std::string uniqueName = "unique.txt";
    int32_t create = 0;
    int32_t timeout = 60;
};

// Reads the eight entries of a settings file's text, in their order, into settings; an entry
// that cannot be read keeps its value.
void parseSettings(const std::string &text, Settings &settings);

// Reads the settings file of directory ("" for the current one, else a name ending in '/')
// into settings, which start as the defaults; returns whether it is there. Only one that is
// not there means the defaults with err 0: one that is there but cannot be opened or read
// sets err to the errno of the failure, and one that is no regular file, which is never
// read, to kNotRegularFile; its settings are then the defaults.
bool readSettingsFile(const std::string &directory, Settings &settings, int &err);

#endif

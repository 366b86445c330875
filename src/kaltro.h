// The driver of kaltro: start-up, the command word, the settings file, the options of the
// generation command and the run set-up.
#ifndef KALTRO_KALTRO_H
#define KALTRO_KALTRO_H

#include <string>

#include "settings_file.h"

// Runs one invocation and returns its exit status.
int kaltroMain(int argc, char **argv);

// The run set-up once the lock is held: the control file read and checked against the
// settings, the file names checked against the directory's limit, and a fresh control file
// written when there is none; the two page buffers; the checks of freqout. A check that
// fails ends the program with its message. Returns whether a control file was read.
bool setUpStore();

// Prints the three usage lines.
void help();

// Fills the names of the debug levels.
void fillDebugNames();

// Sets the eight settings to their defaults.
void setDefaults();

// Sets the defaults, reads "config.klt" when it is there and prints the settings echo; one
// that is there but cannot be read ends the program with status 1 before the echo.
void loadConfig();

// Sets the number of threads that test candidates from KALTRO_THREADS, or to the CPUs the
// process may run on; an invalid value ends the program with status 1.
void loadThreadSetting();

// Reads the eight entries of a settings file's text into the settings.
void readConfig(const std::string &text);

// Sets the defaults and reads "config.klt"; returns whether it is there. One that is there
// but cannot be opened or read, or is no regular file, sets err to the errno of the failure
// or to kNotRegularFile (its settings are then the defaults), else err is 0.
bool readConfigFile(int &err);

#endif

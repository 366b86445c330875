// The settings file's format: its entries read from a text, and the file read whole.
#include "settings_file.h"

#include <cerrno>

#include "platform_files.h"
#include "text.h"

const char *const kConfigName = "config.klt";

namespace {

// One entry of the settings file: a label word, then a number or a word.
struct ConfigEntry {
    const char *format;
    int32_t *number;
    std::string *text;
};

} // namespace

void parseSettings(const std::string &text, Settings &settings)
{
    const ConfigEntry entries[] = {
        {"%s %D ", &settings.cfgPageSize, nullptr}, {"%s %s ", nullptr, &settings.prefixName},
        {"%s %d ", &settings.freqout, nullptr},     {"%s %d ", &settings.debug, nullptr},
        {"%s %d ", &settings.interact, nullptr},    {"%s %s ", nullptr, &settings.uniqueName},
        {"%s %d ", &settings.create, nullptr},      {"%s %D ", &settings.timeout, nullptr},
    };
    Reader in(text);
    std::string label;
    std::string value;
    for (const ConfigEntry &entry : entries) {
        if (entry.number) {
            in.scan(entry.format, {label, *entry.number});
        } else if (in.scan(entry.format, {label, value}) == 2) {
            // A text ends at a NUL byte, as the old program's strings did; a name holding
            // one would reach the file system cut short, and the page files and the control
            // file could meet in one file.
            *entry.text = value.c_str();
        }
    }
}

bool readSettingsFile(const std::string &directory, Settings &settings, int &err)
{
    settings = Settings();
    std::string text;
    bool opened = false;
    err = readWholeFile(directory + kConfigName, text, opened);
    // Only a settings file that is not there means the defaults: they could name another
    // store than the one the file names.
    if (!opened && err == ENOENT)
        err = 0;
    if (err == 0 && opened)
        parseSettings(text, settings);
    return opened || err != 0;
}

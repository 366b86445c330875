// Small helpers shared by the driver and the prime store: flag names, the run's timer and
// fixed-width digit strings.
#ifndef KALTRO_GENERAL_H
#define KALTRO_GENERAL_H

#include <cstdint>
#include <string>

// "true" for any flag other than 0, else "false".
const char *trueStr(int32_t onOff);

// Seconds since the first call in this run; the first call yields 0.0.
double timer();

// Exactly width decimal digits of value (value >= 0): its width lowest digits, zero-filled.
std::string toString(int32_t value, int width);

// text with each control character (below a blank, and DEL) written as \xHH, as a name is
// shown on a terminal that would otherwise obey it.
std::string escapeControls(const std::string &text);

#endif

// Small helpers shared by the programs and the read library: flag names, the run's timer,
// digit strings and names shown with their control characters escaped.
#ifndef KALTRO_GENERAL_H
#define KALTRO_GENERAL_H

#include <cstdint>
#include <string>

// "true" for any flag other than 0, else "false".
const char *trueStr(int32_t onOff);

// Seconds since the first call in this run; the first call yields 0.0.
double timer();

// The decimal digits of value, with a minus sign when it is negative.
std::string decimal(int64_t value);

// The decimal digits of 0 to 99, two by two: those of n at 2 * n, for formatting two at a time.
extern const char kDigitPairs[201];

// Exactly width decimal digits of value (value >= 0): its width lowest digits, zero-filled.
std::string toString(int32_t value, int width);

// text with each control character (below a blank, and DEL) written as \xHH, as a name is
// shown on a terminal that would otherwise obey it.
std::string escapeControls(const std::string &text);

#endif

// Small helpers shared by the programs and the read library.
#include "general.h"

#include "platform_files.h"

// Turns flags, numbers and names into text for output; the only state kept between calls is the
// starting moment of the timer.
const char *trueStr(int32_t onOff)
{
    return onOff != 0 ? "true" : "false";
}

double timer()
{
    static bool started = false;
    static double zero = 0.0;
    const double now = clockSeconds();
    if (!started) {
        started = true;
        zero = now;
    }
    return now - zero;
}

std::string decimal(int64_t value)
{
    return std::to_string(value);
}

const char kDigitPairs[201] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                              "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                              "8081828384858687888990919293949596979899";

std::string toString(int32_t value, int width)
{
    std::string digits(width > 0 ? static_cast<size_t>(width) : 0, '0');
    // Fills from the last digit back until slots or value run out: 7 at width 4 gives 0007, 12345
    // gives 2345, and a negative value leaves all zeros.
    for (size_t i = digits.size(); i-- > 0 && value > 0; value /= 10)
        digits[i] = static_cast<char>('0' + value % 10);
    return digits;
}

std::string escapeControls(const std::string &text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte such as 0xc3 would be negative, pass for a control
        // character below 0x20 and index kHex out of range.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            shown += c;
            continue;
        }
        shown += "\\x";
        shown += kHex[byte >> 4];
        shown += kHex[byte & 15];
    }
    return shown;
}

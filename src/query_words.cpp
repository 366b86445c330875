// What the commands of kaltro-query share: the answers' output, the errors, the numbers of
// the command line and the store.
#include "query.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "general.h"

namespace query {

namespace {

// Errors, on standard error after the program's name.
const char *const kErrorLead = "kaltro-query: ";
const char *const kTryHelp = "Try 'kaltro-query --help' for more information.";
const char *const kArgumentCount = "%s takes %D number(s)";
const char *const kNotInteger = "%s: not an integer: \"%s\"";

} // namespace

void errorLine(const std::string &text, bool hint)
{
    flushOut();
    std::fflush(stdout);
    std::string line = kErrorLead + escapeControls(text) + "\n";
    if (hint)
        line += std::string(kTryHelp) + "\n";
    std::fputs(line.c_str(), stderr);
}

void failLine(const std::string &text, bool hint)
{
    errorLine(text, hint);
    throw QueryEnd{kTrouble};
}

namespace {

// The value of a word of decimal digits alone, or limit + 1 when it is above limit.
bool digitsValue(const std::string &digits, uint64_t limit, uint64_t &value)
{
    if (digits.empty())
        return false;
    value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        value = value > (limit - digit) / 10 ? limit + 1 : value * 10 + digit;
    }
    return true;
}

// The magnitude of a word without its sign, when it is an exact integer of at most limit:
// digits, digits^digits, or digits[.digits] followed by e or E and a power of ten.
bool magnitudeOf(const std::string &word, uint64_t limit, uint64_t &value)
{
    constexpr uint64_t kPowerLimit = 1000000; // a power beyond this is as good as infinite
    const size_t caret = word.find('^');
    if (caret != std::string::npos) {
        uint64_t base = 0, power = 0;
        if (!digitsValue(word.substr(0, caret), limit, base) ||
            !digitsValue(word.substr(caret + 1), kPowerLimit, power))
            return false;
        value = 1;
        for (uint64_t i = 0; i < power && value != 0; ++i) {
            if (base > 1 && value > limit / base)
                return false;
            value *= base;
            if (base == 1)
                break;
        }
        return value <= limit;
    }
    // One rule for every decimal form: exact integers only, with or without a power of ten.
    const size_t e = std::min(word.find_first_of("eE"), word.size());
    if (e == word.size() && word.find('.') == std::string::npos)
        return digitsValue(word, limit, value) && value <= limit;
    std::string mantissa = word.substr(0, e);
    const size_t point = mantissa.find('.');
    int64_t shift = 0;
    if (point != std::string::npos) {
        shift = -static_cast<int64_t>(mantissa.size() - point - 1);
        mantissa.erase(point, 1);
    }
    std::string power = e < word.size() ? word.substr(e + 1) : "0";
    const bool down = !power.empty() && power[0] == '-';
    if (!power.empty() && (power[0] == '-' || power[0] == '+'))
        power.erase(0, 1);
    uint64_t exponent = 0;
    if (!digitsValue(mantissa, limit, value) || (point != std::string::npos && mantissa.size() == 0) ||
        !digitsValue(power, kPowerLimit, exponent))
        return false;
    shift += down ? -static_cast<int64_t>(exponent) : static_cast<int64_t>(exponent);
    // Exact only when the digits that a negative shift would cut off are zeros.
    const size_t nonZero = mantissa.find_first_not_of('0');
    if (nonZero == std::string::npos) {
        value = 0;
        return true;
    }
    mantissa.erase(0, nonZero);
    while (shift < 0 && mantissa.back() == '0') {
        mantissa.pop_back();
        ++shift;
    }
    if (shift < 0 || static_cast<int64_t>(mantissa.size()) + shift > 19) // 10^19 is beyond the range
        return false;
    digitsValue(mantissa, limit, value);
    for (; shift > 0; --shift) {
        if (value > limit / 10)
            return false;
        value *= 10;
    }
    return value <= limit;
}

} // namespace

std::string out;

void flushOut()
{
    // A write that fails shows in the check of standard output at the end.
    if (!out.empty())
        std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
}

void say(const char *fmt, std::initializer_list<Arg> args)
{
    out += format(fmt, args);
    out += '\n';
}

void fail(const char *fmt, std::initializer_list<Arg> args, bool hint)
{
    failLine(format(fmt, args), hint);
}

kaltro::Store openStore(const kaltro::Location &where)
{
    try {
        return kaltro::Store(where);
    } catch (const kaltro::Error &e) {
        failLine(e.what());
    }
}

void refuse(const std::string &text)
{
    errorLine(text, false);
}

const char *argumentCount()
{
    return kArgumentCount;
}

std::string notAnInteger(const std::string &command, const std::string &word)
{
    return format(kNotInteger, {command, word});
}

int64_t integerArgument(const std::string &command, const std::string &word)
{
    int64_t value = 0;
    if (!integerValue(word, value))
        failLine(notAnInteger(command, word));
    return value;
}

bool integerValue(const std::string &word, int64_t &value)
{
    // Plain digits, the usual word of a question by the million, take the short way.
    if (!word.empty() && word.size() <= 18 &&
        std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        value = 0;
        for (const char c : word)
            value = value * 10 + (c - '0');
        return true;
    }
    const bool negative = !word.empty() && word[0] == '-';
    const bool sign = !word.empty() && (word[0] == '-' || word[0] == '+');
    // The magnitude of INT64_MIN is one more than INT64_MAX.
    const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0);
    uint64_t magnitude = 0;
    if (!magnitudeOf(word.substr(sign ? 1 : 0), limit, magnitude))
        return false;
    value = !negative ? static_cast<int64_t>(magnitude)
                      : magnitude == limit ? INT64_MIN : -static_cast<int64_t>(magnitude);
    return true;
}

} // namespace query

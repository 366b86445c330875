// Text as the old C runtime formatted and scanned it, rebuilt on the standard library.
#include "text.h"

#include <cstdio>
#include <limits>

// Expands printf-like formats into strings, turns line feeds into CR LF, and reads numbers and
// words back out of text. Both number readers, wordToNumber and Reader::number, go through
// parseNumber, which clamps to the 32-bit range and can report that it did. A Reader keeps its
// place in pos_, so each call goes on where the last one stopped, and scan drives number and word
// from a format.
std::string format(const char *fmt, std::initializer_list<Arg> args)
{
    return format(fmt, args.begin(), args.end());
}

std::string format(const char *fmt, const Arg *first, const Arg *last)
{
    std::string out;
    const Arg *arg = first;
    for (const char *p = fmt; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        ++p;
        if (*p == '%') {
            out += '%';
            continue;
        }
        // Digits after '%' give a minimum width, padded with spaces on the left: "%5d" with 42
        // gives three spaces and "42". A longer field is not cut.
        size_t width = 0;
        while (*p >= '0' && *p <= '9')
            width = width * 10 + static_cast<size_t>(*p++ - '0');
        std::string field;
        // With no arguments left the field stays empty, but its width is still padded.
        if (arg != last) {
            switch (*p) {
            case 'D': case 'd': case 'i':
                field = std::to_string(arg->i);
                break;
            case 'f': {
                int n = std::snprintf(nullptr, 0, "%.6f", arg->d);
                // One char more for the terminating null that snprintf writes; the second resize
                // drops it.
                field.resize(static_cast<size_t>(n) + 1);
                std::snprintf(&field[0], field.size(), "%.6f", arg->d);
                field.resize(static_cast<size_t>(n));
                break;
            }
            case 's':
                field = arg->s;
                break;
            default:
                break;
            }
            ++arg;
        }
        if (field.size() < width)
            out.append(width - field.size(), ' ');
        out += field;
        // The format ended inside a conversion; the loop's ++p would step past the terminator.
        if (!*p)
            break;
    }
    return out;
}

void appendText(std::string &out, const std::string &text)
{
    size_t from = 0;
    for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', from)) {
        out.append(text, from, lf - from);
        out += "\r\n";
        from = lf + 1;
    }
    out.append(text, from, std::string::npos);
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// On failure value and beyond are left alone, but pos has already passed the spaces and any sign.
bool parseNumber(const std::string &text, size_t &pos, int32_t &value, bool *beyond)
{
    while (pos < text.size() && isSpace(text[pos]))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9')
        return false;
    // Accumulate the magnitude in 64 bits and stop growing once it is past the range.
    const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                   : std::numeric_limits<int32_t>::max();
    int64_t magnitude = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        // For "99999999999" growth stops at 9999999999, already past the limit; the last digit is
        // still consumed, and value becomes 2147483647.
        if (magnitude <= limit)
            magnitude = magnitude * 10 + (text[pos] - '0');
        ++pos;
    }
    if (beyond)
        *beyond = magnitude > limit;
    if (magnitude > limit)
        magnitude = limit;
    value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return true;
}

// Text after the digits is ignored, so "12abc" gives 12; without a leading number the result is 0.
int32_t wordToNumber(const std::string &word)
{
    size_t pos = 0;
    int32_t value = 0;
    parseNumber(word, pos, value);
    return value;
}

bool Reader::number(int32_t &out)
{
    int32_t value = 0;
    bool beyond = false;
    const bool read = parseNumber(text_, pos_, value, &beyond);
    // Set afresh on each call. Under Numbers::Exact an out-of-range number fails and leaves out
    // untouched, though its digits are consumed; otherwise the clamped value is accepted.
    beyond_ = read && beyond && numbers_ == Numbers::Exact;
    if (!read || beyond_)
        return false;
    out = value;
    return true;
}

void Reader::skipSpace()
{
    while (pos_ < text_.size() && isSpace(text_[pos_]))
        ++pos_;
}

bool Reader::word(std::string &out)
{
    skipSpace();
    if (pos_ >= text_.size())
        return false;
    size_t start = pos_;
    while (pos_ < text_.size() && !isSpace(text_[pos_]))
        ++pos_;
    out.assign(text_, start, pos_ - start);
    return true;
}

// Returns how many targets were filled, stopping at the first failed conversion, at a literal
// character or when targets run out.
int Reader::scan(const char *fmt, std::initializer_list<ScanTarget> targets)
{
    int done = 0;
    const ScanTarget *target = targets.begin();
    for (const char *p = fmt; *p; ++p) {
        if (isSpace(*p)) {
            skipSpace();
            continue;
        }
        if (*p != '%' || target == targets.end())
            break;
        ++p;
        bool ok = false;
        if (*p == 's' && target->word)
            ok = word(*target->word);
        else if ((*p == 'd' || *p == 'D') && target->number)
            ok = number(*target->number);
        if (!ok)
            break;
        ++done;
        ++target;
    }
    return done;
}

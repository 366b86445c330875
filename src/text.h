// Text as the old C runtime formatted and scanned it: printf-style formatting, text streams
// that write every line feed as CR LF, and the formatted-input reader shared by every file.
// Pure functions over strings: no file, no state.
#ifndef KALTRO_TEXT_H
#define KALTRO_TEXT_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

// One argument of format(): a 32-bit number, a double or a text.
struct Arg {
    enum Kind { Int, Real, Text } kind;
    int32_t i = 0;
    double d = 0.0;
    const char *s = "";
    Arg(int32_t v) : kind(Int), i(v) {}
    Arg(double v) : kind(Real), d(v) {}
    Arg(const char *v) : kind(Text), s(v) {}
    Arg(const std::string &v) : kind(Text), s(v.c_str()) {}
};

// printf-style formatting with the conversions kaltro uses: %D, %d and %i (32-bit decimal,
// optional width, right-aligned with blanks), %f (six decimals), %s and %%.
std::string format(const char *fmt, std::initializer_list<Arg> args = {});
// The same over the arguments first to last - 1.
std::string format(const char *fmt, const Arg *first, const Arg *last);

// Appends text to out as a text stream writes it: every LF becomes CR LF.
void appendText(std::string &out, const std::string &text);

// White space of the formatted-input rules: blank, tab, LF, VT, FF and CR.
bool isSpace(char c);

// Reads a signed decimal number at text[pos]: white space skipped, an optional sign, then
// the digits up to the first other character, which stays unread. A number beyond the
// 32-bit range gives the nearest bound, and sets beyond when it is given. Returns false when
// no digit follows (pos is then past the sign, if any, and value is untouched).
bool parseNumber(const std::string &text, size_t &pos, int32_t &value, bool *beyond = nullptr);

// Reads a number from a whole word the way atoi does: no digits give 0.
int32_t wordToNumber(const std::string &word);

// The formatted-input reader over a file read whole. scan() takes a format of %s, %d/%D and
// blanks: %s reads one word, a number conversion reads as parseNumber, a blank skips any
// white space. The first conversion that fails leaves its target as it was and the rest of
// that format unprocessed. Returns the number of conversions that succeeded.
//
// Numbers::Clamped reads a number beyond the 32-bit range as its nearest bound, as the
// settings file always has. Numbers::Exact, for the files that hold the primes and the
// progress, fails such a number instead, past its digits, and beyondRange() tells it from a
// number that is not there.
enum class Numbers { Clamped, Exact };

struct ScanTarget {
    std::string *word = nullptr;
    int32_t *number = nullptr;
    ScanTarget(std::string &w) : word(&w) {}
    ScanTarget(int32_t &n) : number(&n) {}
};

class Reader {
public:
    explicit Reader(const std::string &text, Numbers numbers = Numbers::Clamped) : text_(text), numbers_(numbers) {}
    // The reader keeps a reference: the text must outlive it.
    Reader(std::string &&, Numbers = Numbers::Clamped) = delete;
    int scan(const char *fmt, std::initializer_list<ScanTarget> targets);
    bool word(std::string &out);
    bool number(int32_t &out);
    void skipSpace();
    size_t position() const { return pos_; }
    // Whether the last number conversion failed on a number beyond the 32-bit range.
    bool beyondRange() const { return beyond_; }

private:
    const std::string &text_;
    Numbers numbers_;
    size_t pos_ = 0;
    bool beyond_ = false;
};

#endif

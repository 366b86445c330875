// Tests of the formatted output, the text streams and the formatted-input reader.
#include "text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

} // namespace

TEST(Format, WidthsAndConversions)
{
    EXPECT_EQ(format("%10D ", {2}), "         2 ");
    EXPECT_EQ(format("%3d|%d|%i", {-5, -2147483647 - 1, 7}), " -5|-2147483648|7");
    EXPECT_EQ(format("%f", {0.0}), "0.000000");
    EXPECT_EQ(format("%s:%s", {"a", std::string("b")}), "a:b");
}

TEST(Format, NumbersInFieldsOfAWidth)
{
    struct Row {
        const char *fmt;
        int32_t value;
        const char *expected;
    };
    const Row rows[] = {
        {"%D", 0, "0"},
        {"%D", 283, "283"},                 // no leading zeros or blanks without a width
        {"%d", -1, "-1"},                   // the minus sign directly before the digits
        {"%i", kMax, "2147483647"},
        {"%D", kMin, "-2147483648"},        // the most negative value, not its wrapped magnitude
        {"%10D ", 2, "         2 "},        // a page-file entry: nine blanks, the digit, a blank
        {"%10D ", 541, "       541 "},
        {"%10D ", kMax, "2147483647 "},     // ten digits fill the field exactly
        {"%10D", kMin, "-2147483648"},      // a wider number is written in full, never cut
        {"%10D", -42, "       -42"},        // the sign counts inside the field
        {"%3d", -5, " -5"},
        {"%2d", 123, "123"},
        {"%1D", 7, "7"},
        {"lastpage:  %D \r\n", 0, "lastpage:  0 \r\n"}, // format itself translates no line end
        {"(%D --> 100)", -3, "(-3 --> 100)"},
        {"100%%", 0, "100%"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(format(row.fmt, {row.value}), row.expected) << row.fmt << " with " << row.value;
}

TEST(Format, RealsWithSixDecimals)
{
    struct Row {
        double value;
        const char *expected;
    };
    const Row rows[] = {
        {0.0, "0.000000"},          // the first debug line of a fresh start
        {1.5, "1.500000"},
        {0.0000004, "0.000000"},    // rounded, not written in exponent form
        {0.0000006, "0.000001"},
        {12.3456789, "12.345679"},
        {1234567.0, "1234567.000000"}, // fixed point however large
    };
    for (const Row &row : rows)
        EXPECT_EQ(format("%f", {row.value}), row.expected) << row.value;
}

TEST(Format, WholeMessages)
{
    EXPECT_EQ(format("time out:%D (page:%D, num prime:%D)\r\n", {60, 1, 161}),
              "time out:60 (page:1, num prime:161)\r\n");
    EXPECT_EQ(format("*Save page #%D sec: %f ", {3, 0.25}), "*Save page #3 sec: 0.250000 ");
    EXPECT_EQ(format("ERROR: page \"%s\" do not exist", {"prime0003.klt"}),
              "ERROR: page \"prime0003.klt\" do not exist");
    EXPECT_EQ(format("%s %s \r\n\r\n", {"kaltro", "v0.16.07082002"}), "kaltro v0.16.07082002 \r\n\r\n");
    // A text of more than 31 characters goes through whole.
    const std::string longWord(40, 'w');
    EXPECT_EQ(format("[%s]", {longWord}), "[" + longWord + "]");
}

TEST(TextStream, EveryLineFeedBecomesCarriageReturnLineFeed)
{
    struct Row {
        const char *before; // what out holds already
        const char *text;
        const char *expected;
    };
    const Row rows[] = {
        {"", "", ""},
        {"", "no line end", "no line end"},
        {"", "a\nb", "a\r\nb"},
        {"", "\r\n", "\r\r\n"},       // a "\r\n" of a format reaches the disk as CR CR LF
        {"", "\n\r", "\r\n\r"},       // a "\n\r" as CR LF CR
        {"", "\n\n", "\r\n\r\n"},     // every line feed, not just the first
        {"", "\r", "\r"},             // a carriage return alone is left as it is
        {"", "x\n", "x\r\n"},         // the last character
        {"head ", "\ntail", "head \r\ntail"}, // appends, keeping what out held
    };
    for (const Row &row : rows) {
        std::string out = row.before;
        appendText(out, row.text);
        EXPECT_EQ(out, row.expected) << "text \"" << row.text << "\"";
    }
}

TEST(Reader, WhiteSpaceIsTheSixCharactersOfTheCLocale)
{
    for (char c : {' ', '\t', '\n', '\v', '\f', '\r'})
        EXPECT_TRUE(isSpace(c)) << int(c);
    for (char c : {'a', '0', '-', '+', '\0', '\x1c', '\x7f', '_'})
        EXPECT_FALSE(isSpace(c)) << int(c);
}

TEST(Reader, NumberRules)
{
    constexpr int32_t kUntouched = 555;
    struct Row {
        const char *name;
        std::string text;
        bool ok;
        int32_t value; // kUntouched when the target must keep its value
        size_t pos;    // where reading stopped
    };
    const Row rows[] = {
        {"digits", "123", true, 123, 3},
        {"white space skipped", " \t\n\v\f\r42", true, 42, 8},
        {"plus sign", "+7", true, 7, 2},
        {"minus sign", "-7", true, -7, 2},
        {"first other character stays unread", "12abc", true, 12, 2},
        {"a point ends the number", "1.5", true, 1, 1},
        {"number ends at white space", "34 56", true, 34, 2},
        {"leading zeros", "0000000000000000000012", true, 12, 22},
        {"no digit fails", "abc", false, kUntouched, 0},
        {"empty text fails", "", false, kUntouched, 0},
        {"only white space fails after it", "  \r\n", false, kUntouched, 4},
        {"lone sign consumed", "-", false, kUntouched, 1},
        {"sign then blank consumed", "- 5", false, kUntouched, 1},
        {"two signs: the first consumed", "--5", false, kUntouched, 1},
        {"sign then letter", "+x", false, kUntouched, 1},
        {"largest", "2147483647", true, kMax, 10},
        {"one past largest clamped", "2147483648", true, kMax, 10},
        {"far past largest clamped", "99999999999999999999", true, kMax, 20},
        {"beyond 64 bits clamped", std::string(40, '9'), true, kMax, 40},
        {"smallest", "-2147483648", true, kMin, 11},
        {"one below smallest clamped", "-2147483649", true, kMin, 11},
        {"far below smallest clamped", "-99999999999999999999", true, kMin, 21},
        {"clamped, then the rest stays unread", "99999999999x", true, kMax, 11},
    };
    for (const Row &row : rows) {
        size_t pos = 0;
        int32_t value = kUntouched;
        EXPECT_EQ(parseNumber(row.text, pos, value), row.ok) << row.name;
        EXPECT_EQ(value, row.value) << row.name;
        EXPECT_EQ(pos, row.pos) << row.name;
    }
}

TEST(Reader, NumberFromTheMiddleOfATextStartsWhereItIsTold)
{
    const std::string text = "size 61 ";
    size_t pos = 4;
    int32_t value = 0;
    EXPECT_TRUE(parseNumber(text, pos, value));
    EXPECT_EQ(value, 61);
    EXPECT_EQ(pos, 7u);
}

TEST(Reader, WordsUpToWhiteSpaceOfAnyLength)
{
    const std::string longWord(40, 'L'); // longer than the 31 characters of the old buffers
    const std::string text = "  first\tsecond\r\nthird\vfourth\fx " + longWord + "\r\n";
    Reader in(text);
    std::vector<std::string> words;
    std::string word;
    while (in.word(word))
        words.push_back(word);
    const std::vector<std::string> expected = {"first", "second", "third", "fourth", "x", longWord};
    EXPECT_EQ(words, expected);
    // At the end of the text the word is left as it was.
    word = "kept";
    EXPECT_FALSE(in.word(word));
    EXPECT_EQ(word, "kept");
    EXPECT_EQ(in.position(), text.size());
}

// One format of the reader over a text, then the next word, to see where reading stopped.
TEST(Reader, ScanRules)
{
    constexpr int32_t kUntouched = 555;
    const std::string longWord(45, 'q');
    struct Row {
        const char *name;
        const char *fmt;
        std::string text;
        int done;            // conversions that succeeded
        std::string label;   // first target ("<untouched>" when it keeps its value)
        int32_t number;      // second target
        std::string after;   // the next word after the format, "" when the text has ended
    };
    const Row rows[] = {
        {"label and number", "%s %D ", "size 61 rest", 2, "size", 61, "rest"},
        {"any white space between", "%s %D ", "size\r\n\t  61\r\r\nrest", 2, "size", 61, "rest"},
        {"number fails: target kept, word stays", "%s %D ", "size abc rest", 1, "size", kUntouched, "abc"},
        {"lone sign dropped without a shift", "%s %D ", "size - rest", 1, "size", kUntouched, "rest"},
        {"digits then letters: the letters stay", "%s %d ", "size 12ab rest", 2, "size", 12, "ab"},
        {"sign then letters: the letters stay", "%s %d ", "size -ab rest", 1, "size", kUntouched, "ab"},
        {"long label read whole", "%s %D ", longWord + " 7 rest", 2, longWord, 7, "rest"},
        {"end of text before the number", "%s %D ", "size ", 1, "size", kUntouched, ""},
        {"end of text before the label", "%s %D ", " \r\n", 0, "<untouched>", kUntouched, ""},
        {"number clamped", "%s %D ", "n -99999999999 rest", 2, "n", kMin, "rest"},
    };
    for (const Row &row : rows) {
        std::string label = "<untouched>";
        int32_t number = kUntouched;
        Reader in(row.text);
        EXPECT_FALSE(in.beyondRange()) << row.name;
        EXPECT_EQ(in.scan(row.fmt, {label, number}), row.done) << row.name;
        EXPECT_EQ(label, row.label) << row.name;
        EXPECT_EQ(number, row.number) << row.name;
        std::string next;
        in.word(next);
        EXPECT_EQ(next, row.after) << row.name;
    }
}

// The reader of the files that hold the primes and the progress fails a number beyond the
// 32-bit range, past its digits, and tells it from one that is not there; a number within
// the range reads as always.
TEST(Reader, ExactNumbersFailBeyondTheRange)
{
    constexpr int32_t kUntouched = 555;
    struct Row {
        const char *name;
        std::string text;
        bool ok;
        int32_t value;
        bool beyond;
        std::string after; // the next word
    };
    const Row rows[] = {
        {"largest", "2147483647 rest", true, 2147483647, false, "rest"},
        {"smallest", "-2147483648 rest", true, INT32_MIN, false, "rest"},
        {"one past largest", "2147483648 rest", false, kUntouched, true, "rest"},
        {"one below smallest", "-2147483649 rest", false, kUntouched, true, "rest"},
        {"far past largest", "99999999999x rest", false, kUntouched, true, "x"},
        {"leading zeros within", "0000000000002147483647 rest", true, 2147483647, false, "rest"},
        {"not a number", "x rest", false, kUntouched, false, "x"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Reader in(row.text, Numbers::Exact);
        int32_t value = kUntouched;
        EXPECT_EQ(in.number(value), row.ok);
        EXPECT_EQ(value, row.value);
        EXPECT_EQ(in.beyondRange(), row.beyond);
        std::string next;
        in.word(next);
        EXPECT_EQ(next, row.after);
    }
    // A later number within the range clears it.
    const std::string two = "4294967296 7";
    Reader in(two, Numbers::Exact);
    int32_t value = 0;
    EXPECT_FALSE(in.number(value));
    EXPECT_TRUE(in.beyondRange());
    EXPECT_TRUE(in.number(value));
    EXPECT_FALSE(in.beyondRange());
    EXPECT_EQ(value, 7);
}

TEST(Reader, TwoWordsOfAHeader)
{
    std::string first, second;
    // The reader keeps a reference to its text, so the text is a named string.
    const std::string header = "kaltro v0.16.07082002 \r\r\n\r\r\nmaxprimi: 283";
    Reader in(header);
    EXPECT_EQ(in.scan("%s %s", {first, second}), 2);
    EXPECT_EQ(first, "kaltro");
    EXPECT_EQ(second, "v0.16.07082002");
    // A second word missing: the first is read, the second keeps its value.
    std::string label = "keep", value = "keep";
    const std::string only = "  only ";
    Reader shortText(only);
    EXPECT_EQ(shortText.scan("%s %s ", {label, value}), 1);
    EXPECT_EQ(label, "only");
    EXPECT_EQ(value, "keep");
}

TEST(Reader, FailedConversionLeavesTheRestOfTheFormatUnprocessed)
{
    // The number fails, so the word after it is not read although the text holds one.
    std::string label = "keep";
    int32_t number = 9;
    std::string word = "keep";
    const std::string text = "x word";
    Reader in(text);
    EXPECT_EQ(in.scan("%D %s", {number, word}), 0);
    EXPECT_EQ(number, 9);
    EXPECT_EQ(word, "keep");
    EXPECT_EQ(in.position(), 0u); // the x stays unread
    EXPECT_TRUE(in.word(label));
    EXPECT_EQ(label, "x");
}

TEST(Reader, AtoiLikeWordToNumber)
{
    struct Row {
        const char *word;
        int32_t value;
    };
    const Row rows[] = {
        {"5", 5},
        {"-1", -1},
        {"+3", 3},
        {"abc", 0},           // no digits give 0
        {"", 0},
        {"-", 0},
        {"12x", 12},          // the leading digits
        {" 42", 42},          // leading white space skipped
        {"2147483647", kMax},
        {"99999999999", kMax},  // beyond the range: the nearest bound
        {"-2147483648", kMin},
        {"-99999999999", kMin},
    };
    for (const Row &row : rows)
        EXPECT_EQ(wordToNumber(row.word), row.value) << "\"" << row.word << "\"";
}

// Tests of the page file's format as pure functions: the names, and the reader over texts
// laid out by hand.
#include "general.h"
#include "kaltro.h"
#include "libprime/libprime.h"
#include "libprime/page_file.h"

#include "console.h"
#include "expected.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using expected::pageFile;
using expected::primesFrom;

TEST(PageName, FourDigitsOfThePageNumber)
{
    struct Row {
        int32_t value;
        int width;
        const char *digits;
    };
    const Row rows[] = {
        {7, 4, "0007"},
        {0, 4, "0000"},             // zero still fills every position
        {1234, 4, "1234"},
        {9999, 4, "9999"},
        {12345, 4, "2345"},         // five digits keep the last four
        {10000, 4, "0000"},
        {99999, 4, "9999"},
        {123, 6, "000123"},
        {42, 1, "2"},
        {5, 0, ""},
        {2147483647, 10, "2147483647"},
        {2147483647, 11, "02147483647"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(toString(row.value, row.width), row.digits) << row.value << " in " << row.width;

    setDefaults();
    EXPECT_EQ(pageName(7), "prime0007.klt");
    EXPECT_EQ(pageName(0), "prime0000.klt");
    EXPECT_EQ(pageName(9999), "prime9999.klt");
    readConfig(console::quietSettings(100, 60, "abc"));
    EXPECT_EQ(pageName(12), "abc0012.klt"); // the prefix in force, not a fixed one
    const std::string longest(23, 'p');     // the longest prefix a page-file name holds
    EXPECT_EQ(pageFileName(longest, 3), longest + "0003.klt");
    EXPECT_EQ(pageFileName(longest, 3).size(), 31u);
    setDefaults();
}

// The reader takes any label, skips every kind of white space, and stops after count numbers.
TEST(PageFileText, ReaderToleratesLayoutLabelsAndExtraNumbers)
{
    constexpr int32_t kUntouched = -7;
    struct Row {
        const char *name;
        int32_t number;             // page number read
        std::string text;
        int32_t start, count;       // header values handed back
        std::vector<int32_t> slots; // the slots the file sets; every other slot keeps kUntouched
    };
    const std::vector<int32_t> ten = primesFrom(0, 10);
    const std::vector<int32_t> five = primesFrom(0, 5);
    const Row rows[] = {
        {"as the program writes it", 0, pageFile(0, 10, ten), 0, 10, ten},
        {"other label words", 0, "first 0 \r\nhowmany 5 \r\n 2 3 5 7 11", 0, 5, five},
        {"LF alone", 0, "startindex 0 \nsize 5 \n         2 \n         3          5          7         11 ", 0, 5,
         five},
        {"CR LF", 0, "startindex 0 \r\nsize 5 \r\n         2 \r\n         3          5          7         11 ",
         0, 5, five},
        {"all on one line", 0, "startindex 0 size 5 2 3 5 7 11", 0, 5, five},
        {"tabs and runs of white space", 0, "startindex\t0\t\tsize \t 5\t2\t3   5\v7\f11\r\n\r\n", 0, 5, five},
        {"more numbers than the count", 0, "startindex 0 size 3 2 3 5 7 11 13 17", 0, 3, primesFrom(0, 3)},
        {"extra words after the count", 0, "startindex 0 size 2 2 3 end of page", 0, 2, primesFrom(0, 2)},
        {"count 0 reads no number", 0, "startindex 0 size 0 2 3 5", 0, 0, {}},
        {"page 2 of pages of 10", 2, pageFile(2, 10, primesFrom(20, 10)), 20, 10, primesFrom(20, 10)},
        {"partial page 2", 2, pageFile(2, 10, primesFrom(20, 4)), 20, 4, primesFrom(20, 4)},
    };
    for (const Row &row : rows) {
        std::vector<int32_t> entries(10, kUntouched);
        int32_t start = -1, count = -1;
        EXPECT_EQ(readPageText(row.number, row.text, 10, 10, entries, start, count), "") << row.name;
        EXPECT_EQ(start, row.start) << row.name;
        EXPECT_EQ(count, row.count) << row.name;
        std::vector<int32_t> expected = row.slots;
        expected.resize(10, kUntouched);
        EXPECT_EQ(entries, expected) << row.name;
    }
}

// The text formatted from a page's primes is the text the reader takes back, count by count,
// and the bytes are the page file's as the tests write it by hand.
TEST(PageFileText, FormattedTextReadsBackAsItsPrimes)
{
    const std::vector<int32_t> primes = primesFrom(200, 100);
    for (int32_t count : {0, 1, 5, 6, 99, 100}) {
        std::unique_ptr<char[]> buffer;
        const std::string text(formatPage(200, primes.data(), count, buffer));
        EXPECT_EQ(text, pageFile(2, 100, std::vector<int32_t>(primes.begin(), primes.begin() + count))) << count;
        std::vector<int32_t> entries;
        int32_t start = -1, read = -1;
        EXPECT_EQ(readPageText(2, text, 100, 100, entries, start, read), "") << count;
        EXPECT_EQ(start, 200);
        EXPECT_EQ(read, count);
        EXPECT_EQ(entries, std::vector<int32_t>(primes.begin(), primes.begin() + count));
    }
}

// A large page's text comes in slices: together they are the page file's bytes, on both sides
// of every slice's end, whatever the threads that format them.
TEST(PageFileText, SlicesMakeUpTheWholeText)
{
    constexpr int32_t slice = static_cast<int32_t>(PageText::kEntriesPerSlice);
    const std::vector<int32_t> primes = primesFrom(0, 2 * slice + 6);
    for (int32_t count : {slice - 1, slice, slice + 1, 2 * slice + 6}) {
        PageText page(0, primes.data(), count);
        std::string text;
        size_t slices = 0;
        for (std::string_view part = page.next(); !part.empty(); part = page.next(), ++slices)
            text.append(part);
        EXPECT_EQ(slices, (static_cast<size_t>(count) + slice - 1) / slice) << count;
        EXPECT_EQ(page.size(), text.size()) << count;
        EXPECT_EQ(text, pageFile(0, 2 * slice + 6, std::vector<int32_t>(primes.begin(), primes.begin() + count)))
            << count;
        EXPECT_TRUE(page.next().empty()) << count;
    }
}

// Entries carried forward by their gaps: digits that change at every place of a line, at the
// end of a page, and across the parts a large page is formatted in, against the page file's
// bytes written by hand.
TEST(PageFileText, DigitsChangeAtEveryPlaceOfALineAndAcrossParts)
{
    std::vector<int32_t> entries;
    for (int64_t power = 1000; power <= 1000000000; power *= 10)
        for (int64_t v = std::max<int64_t>(2, power - 1500), gap = 1; v < power + 1500; v += gap, gap = gap % 292 + 1)
            entries.push_back(static_cast<int32_t>(v));
    // A run across 2 * 10^9 and through the end of the first part of 4096 entries and beyond.
    const size_t run = entries.size();
    for (int64_t v = 2000000000 - 4096 * 146, gap = 1; entries.size() < run + 3 * 4096 + 7; v += gap, gap = gap % 292 + 1)
        entries.push_back(static_cast<int32_t>(v));
    for (size_t count = 1; count <= 12; ++count)
        for (size_t first : {size_t(0), run - 1, run + 4090}) {
            const std::vector<int32_t> page(entries.begin() + static_cast<std::ptrdiff_t>(first),
                                            entries.begin() + static_cast<std::ptrdiff_t>(first + count));
            std::unique_ptr<char[]> buffer;
            EXPECT_EQ(std::string(formatPage(0, page.data(), static_cast<int32_t>(count), buffer)), pageFile(0, 20, page))
                << first << " " << count;
        }
    std::unique_ptr<char[]> buffer;
    const int32_t all = static_cast<int32_t>(entries.size());
    EXPECT_EQ(std::string(formatPage(0, entries.data(), all, buffer)), pageFile(0, all, entries));
}

// The sizes that the readers and the cache release take from the format hold for the widest
// page files kaltro writes: ten-digit entries, a start index of ten digits, every
// count of entries modulo the five of a line.
TEST(PageFileText, SizesOfTheFormatHoldTheWidestPages)
{
    std::vector<int32_t> wide(1000);
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = 2147483647 - static_cast<int32_t>(wide.size() - i);
    std::unique_ptr<char[]> buffer;
    EXPECT_LE(formatPage(2147483647, wide.data(), 1, buffer).size(), kPageHeadBytes);
    for (int32_t count : {0, 1, 2, 3, 4, 5, 6, 10, 11, 999, 1000}) {
        EXPECT_LE(formatPage(2147483647, wide.data(), count, buffer).size(), pageBytesAtMost(count)) << count;
    }
}

// The key of an entry's field: there for exactly the fields whose value pageEntryValue reads,
// but those with a zero before their digits, which kaltro never writes; and ordered as the
// values are, across every count of digits and every digit of a place.
TEST(PageFileText, AFieldsKeyIsThereForItsValueAndOrdersAsItDoes)
{
    using kaltro::detail::EntryKey;
    using kaltro::detail::pageEntryKey;
    using kaltro::detail::pageEntryValue;
    const char *const fields[] = {
        "         2 ", "         9 ", "        10 ", "        99 ", "       100 ", " 999999999 ",
        "1000000000 ", "2147483647 ", "9999999999 ", // as it is: beyond 2^31 - 1 is the caller's to refuse
        // refused by both
        "          ", "           ", "        1x ", "  1 2      ", "         2x", "        -1 ",
        "12345678901", "        \t1 ", "\xb0        1 ",
        // a zero first: a value for pageEntryValue, no key
        "         0 ", "        01 ", "0000000007 ", " 012345678 ",
    };
    std::vector<std::pair<int64_t, EntryKey>> keyed;
    for (const char *field : fields) {
        EntryKey key;
        const bool has = pageEntryKey(field, key);
        const int64_t value = pageEntryValue(field);
        const size_t first = std::string_view(field).find_first_not_of(' ');
        EXPECT_EQ(has, value >= 0 && field[first] != '0') << field;
        if (has)
            keyed.emplace_back(value, key);
    }
    EXPECT_EQ(keyed.size(), 9u);
    for (int64_t value = 2; value <= INT32_MAX; value = value < 1000 ? value + 1 : value / 10 * 13 + 7) {
        const std::string digits = std::to_string(value);
        const std::string field = std::string(10 - digits.size(), ' ') + digits + " ";
        EntryKey key;
        ASSERT_TRUE(pageEntryKey(field.c_str(), key)) << field;
        keyed.emplace_back(value, key);
    }
    for (const auto &[a, keyA] : keyed)
        for (const auto &[b, keyB] : keyed) {
            EXPECT_EQ(keyA < keyB, a < b) << a << " " << b;
            EXPECT_EQ(keyA == keyB, a == b) << a << " " << b;
        }
}

} // namespace

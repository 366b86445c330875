// The entries of a page text carried forward by the gaps against each formatted from its value
// alone: every gap up to 292, the largest between two primes below 2^31, across every change
// in the number of digits and every carry over a run of nines; every way of formatEntries the
// machine has, and the whole lines of the vectors at their edges.
#include "libprime/page_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The bytes of the entries of slots from to to - 1, each formatted from its value alone.
std::string eachFromItsValue(const std::vector<int32_t> &entries, size_t from, size_t to,
                             const std::string &lineBreak = "\r\n")
{
    std::string text;
    for (size_t i = from; i < to; ++i) {
        char field[kPageEntryWidth];
        formatField(field, static_cast<uint32_t>(entries[i]));
        text.append(field, kPageEntryWidth);
        text += ' ';
        if (i % kPageEntriesPerLine == 0)
            text += lineBreak;
    }
    return text;
}

// The bytes formatEntries writes for the slots, one way, with a guard on both sides that
// must stay as it was.
std::string formatted(const std::vector<int32_t> &entries, size_t from, size_t to, EntryWay way,
                      const std::string &lineBreak = "\r\n")
{
    constexpr size_t kGuard = 64;
    const size_t size = eachFromItsValue(entries, from, to, lineBreak).size();
    std::string buffer(kGuard + size + kGuard, '?');
    formatEntries(&buffer[kGuard], entries.data(), from, to, lineBreak, way);
    if (buffer.compare(0, kGuard, std::string(kGuard, '?')) != 0 ||
        buffer.compare(kGuard + size, kGuard, std::string(kGuard, '?')) != 0)
        return "written outside its entries: " + buffer;
    return buffer.substr(kGuard, size);
}

// Every way of formatEntries the machine has.
std::vector<EntryWay> ways()
{
    std::vector<EntryWay> all;
    for (EntryWay way : {EntryWay::Best, EntryWay::Portable, EntryWay::Avx2, EntryWay::Avx512})
        if (hasEntryWay(way))
            all.push_back(way);
    return all;
}

const char *wayName(EntryWay way)
{
    switch (way) {
    case EntryWay::Best:
        return "best";
    case EntryWay::Portable:
        return "portable";
    case EntryWay::Avx2:
        return "AVX2";
    case EntryWay::Avx512:
        return "AVX-512";
    }
    return "?";
}

// The bytes every way writes, or what they differ in.
std::string carried(const std::vector<int32_t> &entries, size_t from, size_t to)
{
    const std::string text = formatted(entries, from, to, EntryWay::Portable);
    for (EntryWay way : ways()) {
        const std::string other = formatted(entries, from, to, way);
        if (other != text)
            return std::string("the ways differ: ") + wayName(way) + " " + other + " and portable " + text;
    }
    return text;
}

} // namespace

TEST(PageEntries, FieldIsTheValueRightAlignedInTen)
{
    const struct {
        uint32_t value;
        const char *field;
    } rows[] = {{2, "         2"},          {10, "        10"},         {999, "       999"},
                {1000, "      1000"},       {10007, "     10007"},       {100000000, " 100000000"},
                {999999937, " 999999937"},  {1000000007, "1000000007"}, {2147483647, "2147483647"}};
    for (const auto &row : rows) {
        char field[kPageEntryWidth];
        formatField(field, row.value);
        EXPECT_EQ(std::string(field, kPageEntryWidth), row.field) << row.value;
    }
}

TEST(PageEntries, EveryGapCarriesAcrossEveryChangeOfDigits)
{
    // Values m 10^k - r followed by m 10^k - r + gap, for every gap up to 292 and every r from
    // 1 to the gap: the second crosses m 10^k, whose carry runs over every nine before it (a
    // new digit for m = 1). Slots 1 and 2 of a page, between line breaks.
    std::vector<int64_t> crossings;
    for (int64_t power = 10; power <= 1000000000; power *= 10)
        for (int64_t m : {1, 2, 5, 9})
            crossings.push_back(m * power);
    crossings.insert(crossings.end(), {1010000000, 1100000000, 2000000000, 2147480000, 2147483000});
    std::vector<int32_t> entries(3, 0);
    for (int64_t crossing : crossings)
        for (int64_t gap = 1; gap <= 292; ++gap)
            for (int64_t r = 1; r <= gap; ++r) {
                if (crossing - r < 2 || crossing - r + gap > INT32_MAX)
                    continue;
                entries[1] = static_cast<int32_t>(crossing - r);
                entries[2] = static_cast<int32_t>(crossing - r + gap);
                const std::string want = eachFromItsValue(entries, 1, 3), got = carried(entries, 1, 3);
                if (got != want) {
                    ADD_FAILURE() << entries[1] << " then " << entries[2] << ": \"" << got << "\", not \"" << want << "\"";
                    return;
                }
            }
}

TEST(PageEntries, RunsOfGapsAcrossLinesAndWhatIsNotCarried)
{
    // Runs of entries whose gaps go through 1 to 292 over and over, from below each power of
    // ten, so that digits change at every place of a line; then entries that are not carried:
    // small values, gaps of 10000 and more, values that do not increase.
    std::vector<int32_t> entries;
    for (int64_t power = 100; power <= 1000000000; power *= 10)
        for (int64_t v = std::max<int64_t>(2, power - 3000), gap = 1; v < power + 3000; v += gap, gap = gap % 292 + 1)
            entries.push_back(static_cast<int32_t>(v));
    entries.insert(entries.end(), {2147483000, 2147483646, 2147483647, 2, 3, 5, 7, 999, 1000, 1001, 11000, 20999,
                                   1000000000, 999999999, 999999999, 2147483647});
    for (size_t from : {0, 1, 4, 5, 6})
        EXPECT_EQ(carried(entries, from, entries.size()), eachFromItsValue(entries, from, entries.size())) << from;
}

TEST(PageEntries, WholeLinesAtTheEdgesOfWhatTheyCarry)
{
    // Runs of entries with one gap throughout, crossing a value where the digits before the
    // last eight change, or where a number's digits grow, or a carry runs into the seventh or
    // eighth digit: gaps that take four lines (AVX2) or six (AVX-512) just within their reach
    // of 8192 above the entry before them and just beyond it, five entries within and beyond,
    // single gaps at the reach. Each run is formatted from every slot of a line's start to past
    // it, to every end of the last line and to ends that leave two to five whole lines in all,
    // with every line break of one to four bytes, every way.
    const int64_t crossings[] = {10,         100,        10000,      100000,     10000000,   100000000,
                                 123456789,  130000000,  199990000,  1000000000, 1230000000, 1999999999,
                                 2000000000, 2100000000, 2147483647, 2147483648, 4000000000, 4294967295};
    const int64_t gaps[] = {1, 2, 30, 273, 274, 292, 409, 410, 1638, 1639, 8191, 8192, 20000};
    std::vector<std::vector<int32_t>> runs;
    for (int64_t crossing : crossings)
        for (int64_t gap : gaps)
            for (int64_t shift : {-1, 0, 1}) {
                std::vector<int32_t> run;
                for (int64_t v = crossing - 23 * gap + shift, n = 0; n < 40; v += gap, ++n)
                    if (v >= 1 && v <= 4294967295)
                        run.push_back(static_cast<int32_t>(static_cast<uint32_t>(v)));
                runs.push_back(run);
            }
    // Entries that are not carried: equal, falling, zero, then rising again.
    runs.push_back({2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71, 73});
    runs.push_back({1000, 1000, 1000, 1000, 1000, 1000, 1000, 999, 999, 0, 0, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                    14, 15, 16, 17, 18, 19, 20, -1, -2, 2147483647, 2147483647, 2147483647, 1, 100000000});
    for (const std::vector<int32_t> &run : runs)
        for (const std::string lineBreak : {"\n", "\r\n", "\r\r\n", "\r\n\r\n"})
            for (EntryWay way : ways())
                for (size_t from = 0; from < 7 && from < run.size(); ++from)
                    for (size_t less : {0, 1, 2, 3, 4, 5, 6, 12, 22}) {
                        if (from + less > run.size())
                            continue;
                        const size_t to = run.size() - less;
                        const std::string want = eachFromItsValue(run, from, to, lineBreak);
                        const std::string got = formatted(run, from, to, way, lineBreak);
                        if (got != want) {
                            ADD_FAILURE() << wayName(way) << ", entries " << from << " to " << to << " from "
                                          << run[0] << ", line break of " << lineBreak.size() << ": \"" << got
                                          << "\", not \"" << want << "\"";
                            return;
                        }
                    }
}

TEST(PageEntries, LinesOfThePrimesEveryWay)
{
    // The primes from below each power of ten and each 10^8 to 2^31 - 1, in parts as a page
    // is formatted, every way.
    std::vector<int32_t> primes;
    const auto prime = [](int64_t n) {
        if (n < 2)
            return false;
        for (int64_t d = 2; d * d <= n; ++d)
            if (n % d == 0)
                return false;
        return true;
    };
    for (int64_t start : {int64_t(1), int64_t(9900), int64_t(99999000), int64_t(999998000), int64_t(1099999000),
                          int64_t(2147470000)})
        for (int64_t n = start, found = 0; found < 700 && n <= INT32_MAX; ++n)
            if (prime(n)) {
                primes.push_back(static_cast<int32_t>(n));
                ++found;
            }
    for (EntryWay way : ways())
        for (size_t part : {size_t(1), size_t(4), size_t(19), size_t(20), size_t(21), size_t(4096)}) {
            std::string text;
            for (size_t from = 0; from < primes.size(); from += part)
                text += formatted(primes, from, std::min(primes.size(), from + part), way, "\r\r\n");
            EXPECT_EQ(text, eachFromItsValue(primes, 0, primes.size(), "\r\r\n")) << wayName(way) << " " << part;
        }
}

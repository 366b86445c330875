// The entries of a page text carried forward by the gaps against each formatted from its value
// alone: every gap up to 292, the largest between two primes below 2^31, across every change
// in the number of digits and every carry over a run of nines.
#include "libprime/page_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The bytes of the entries of slots from to to - 1, each formatted from its value alone.
std::string eachFromItsValue(const std::vector<int32_t> &entries, size_t from, size_t to)
{
    std::string text;
    for (size_t i = from; i < to; ++i) {
        char field[kPageEntryWidth];
        formatField(field, static_cast<uint32_t>(entries[i]));
        text.append(field, kPageEntryWidth);
        text += ' ';
        if (i % kPageEntriesPerLine == 0)
            text += "\r\n";
    }
    return text;
}

std::string carried(const std::vector<int32_t> &entries, size_t from, size_t to)
{
    std::string text(eachFromItsValue(entries, from, to).size(), '?');
    formatEntries(&text[0], entries.data(), from, to, "\r\n");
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

// Tests of the control file's format as pure functions: the bytes of its four values, read
// back, and what the checks say of values that no run could start from.
#include "libprime/control_file.h"

#include "expected.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// The control file of the first run with the defaults: 94 bytes, every line end CR CR LF.
TEST(ControlFileText, FormatsTheFourValuesAndReadsThemBack)
{
    const Progress first{283, 0, 100, 61};
    const std::string bytes = formatControl(first);
    EXPECT_EQ(bytes, expected::controlFile(283, 0, 100, 61));
    EXPECT_EQ(bytes.size(), 94u);
    Progress read;
    EXPECT_EQ(parseControl(bytes, read), 4);
    EXPECT_EQ(read, first);
    EXPECT_EQ(controlProblem(read, 4), "");

    const Progress last{2147483647, 21474835, 100, 47};
    Progress back;
    EXPECT_EQ(parseControl(formatControl(last), back), 4);
    EXPECT_EQ(back, last);
    EXPECT_EQ(controlFileName("prime"), "prime.ctl");
}

// A value that cannot be read leaves its field as it was, and the next field is read on from
// where the reading stopped, as the old program's four reads did; the count says how many
// were read.
TEST(ControlFileText, AValueThatCannotBeReadLeavesItsFieldAsItWas)
{
    Progress values{7, 8, 9, 10};
    EXPECT_EQ(parseControl("kaltro v0 maxprimi: 541 lastpage: x pageSize: 100 lastSize: 0", values), 2);
    EXPECT_EQ(values, (Progress{541, 8, 9, 100})); // "x" is taken as the next label
    EXPECT_EQ(controlProblem(values, 2), "its four values cannot all be read as numbers");
    Progress none{1, 2, 3, 4};
    EXPECT_EQ(parseControl("", none), 0);
    EXPECT_EQ(none, (Progress{1, 2, 3, 4}));
}

// One row per check: the values, and what is wrong with them.
TEST(ControlFileText, ChecksTheValuesWhateverRunReadsThem)
{
    struct Row {
        Progress values;
        const char *problem;
    };
    const Row rows[] = {
        {{541, 0, 100, 0}, ""},
        {{1, 0, 100, 0}, ""},                                 // a fresh control file
        {{541, 0, 0, 0}, "pageSize 0 is below 1"},
        {{541, 0, 100, 101}, "lastSize 101 is outside 0 to 100"},
        {{541, 0, 100, -1}, "lastSize -1 is outside 0 to 100"},
        {{0, 0, 100, 0}, "maxprimi 0 is below 1"},
        {{541, -1, 100, 0}, "lastpage -1 is below 0"},
        {{1, 0, 100, 5}, "maxprimi 1 with lastSize 5"},
        {{541, 21474835, 100, 47}, ""},                       // the last page of 32-bit indexes
        {{541, 21474835, 100, 0}, "lastpage 21474835 with page size 100 lies beyond the 32-bit range of indexes"},
        {{541, 0, 2147483647, 0}, "lastpage 0 with page size 2147483647 lies beyond the 32-bit range of indexes"},
        {{541, 0, 2147483647, 5}, ""},                        // one page of every index, partly filled
    };
    for (const Row &row : rows) {
        const Progress &v = row.values;
        EXPECT_EQ(controlProblem(v, 4), row.problem)
            << v.maxPrime << " " << v.icurPage << " " << v.pageSize << " " << v.size;
    }
}

} // namespace

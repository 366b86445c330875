// Tests of the small helpers behind the settings echo and the debug lines: flag names, debug
// level names and the run's timer.
#include "debug.h"
#include "general.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// The names as the driver fills the table at start-up.
void fillDebugNames()
{
    const char *const names[kDebugLevels] = {"NODEBUG", "SAVEPAGE", "GOTPRIME", "LOADPAGE", "ALL"};
    for (int level = 0; level < kDebugLevels; ++level)
        dbstr[level] = names[level];
}

} // namespace

TEST(TrueStr, ZeroIsFalseAndEveryOtherValueTrue)
{
    struct Row {
        int32_t flag;
        const char *name;
    };
    const Row rows[] = {
        {0, "false"},
        {1, "true"},
        {2, "true"},    // any value but 0, not just 1
        {-1, "true"},   // negative flags too
        {kMin, "true"}, // only the sign bit set: a flag cut to 8 or 16 bits would read as 0
        {kMax, "true"},
    };
    for (const Row &row : rows)
        EXPECT_STREQ(trueStr(row.flag), row.name) << "flag " << row.flag;
}

TEST(DebugName, LevelsZeroToFourByNameEveryOtherBad)
{
    fillDebugNames();
    struct Row {
        int32_t level;
        const char *name;
    };
    const Row rows[] = {
        {0, "NODEBUG"},
        {1, "SAVEPAGE"},
        {2, "GOTPRIME"},
        {3, "LOADPAGE"},
        {4, "ALL"},
        {5, "BADDEBUG"},    // one past the table
        {6, "BADDEBUG"},
        {kMax, "BADDEBUG"},
        {-1, "BADDEBUG"},   // a signed "level < 5" would index before the table
        {-5, "BADDEBUG"},
        {kMin, "BADDEBUG"}, // the most negative level, still outside as an unsigned number
    };
    for (const Row &row : rows)
        EXPECT_STREQ(debugName(row.level), row.name) << "level " << row.level;
}

TEST(DebugName, ShowsTheNamesTheTableHolds)
{
    // The names come from the table the driver fills, not from a copy of their own.
    fillDebugNames();
    dbstr[2] = "OTHER";
    EXPECT_STREQ(debugName(2), "OTHER");
    fillDebugNames();
    EXPECT_STREQ(debugName(2), "GOTPRIME");
}

TEST(Timer, FirstReadingIsZeroAndLaterReadingsNeverGoBack)
{
    // Nothing else in this program reads the timer, so this is the run's first reading.
    EXPECT_EQ(timer(), 0.0);
    double before = 0.0;
    for (int i = 0; i < 1000; ++i) {
        const double now = timer();
        ASSERT_GE(now, before);
        before = now;
    }
    EXPECT_LT(before, 60.0); // seconds, not clock counts or nanoseconds
}

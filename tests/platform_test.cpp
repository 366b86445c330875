// Tests of the formatted output, the text streams and the formatted-input reader.
#include "platform.h"

#include <gtest/gtest.h>

TEST(Format, WidthsAndConversions)
{
    EXPECT_EQ(format("%10D ", {2}), "         2 ");
    EXPECT_EQ(format("%3d|%d|%i", {-5, -2147483647 - 1, 7}), " -5|-2147483648|7");
    EXPECT_EQ(format("%f", {0.0}), "0.000000");
    EXPECT_EQ(format("%s:%s", {"a", std::string("b")}), "a:b");
}

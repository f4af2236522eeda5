// The screen's bin index.
#include "stepping.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(ScreenIndex, TruncatesTowardZeroWithinThirtyTwoBits) {
    // 2147483648 does not fit in an int, so the least int is built by subtraction.
    const int lowest = -2147483647 - 1;
    struct {
        // Each finite k in range equals (y + yd / 2) * ns / yd + 1, truncated: y = 4.99 gives
        // 10.99, hence 10.
        double y, yd;
        int ns, k;
    } cases[] = {
        {-5.0, 10.0, 10, 1},        {0.0, 10.0, 10, 6},          {4.99, 10.0, 10, 10},
        {5.0, 10.0, 10, 11},        {-5.5, 10.0, 10, 0}, // 0.5 truncates to 0
        {-15.5, 10.0, 10, -9},                           // -9.5 truncates toward zero
        {1.0e10, 1.0, 100, lowest}, {-1.0e10, 1.0, 100, lowest}, {NAN, 10.0, 10, lowest},
        {4.0, -10.0, 10, 2}, // a negative height numbers the bins from the top
    };
    for (const auto& c : cases)
        EXPECT_EQ(screen_index(c.y, c.yd, c.ns), c.k) << c.y;
}

TEST(TruncInt, Range) {
    // The fraction is dropped before the range matters, so values strictly between -2147483649 and
    // 2147483648 fit; both ends give the least int.
    EXPECT_EQ(trunc_int(2147483647.9), 2147483647);
    EXPECT_EQ(trunc_int(-2147483648.9), -2147483647 - 1);
    EXPECT_EQ(trunc_int(2147483648.0), -2147483647 - 1);
    EXPECT_EQ(trunc_int(-2147483649.0), -2147483647 - 1);
    EXPECT_EQ(trunc_int(-0.9), 0);
    EXPECT_EQ(trunc_int(INFINITY), -2147483647 - 1);
}

} // namespace

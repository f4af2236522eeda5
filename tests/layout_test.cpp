// Fixed-column number fields and layouts, character for character.
#include "sinks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>

namespace {

std::string e15(double v) {
    char b[16];
    return std::string(b, put_e15(b, v));
}
std::string i5(int v) {
    char b[6];
    return std::string(b, put_i5(b, v));
}

TEST(RealField, MatchesTheWrittenForm) {
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        double v;
        const char* text;
    } cases[] = {
        {1.0, "   0.100000E+01"},
        {-123.456, "  -0.123456E+03"},
        {0.0, "   0.000000E+00"},
        {-0.0, "  -0.000000E+00"},
        {0.0012345, "   0.123450E-02"},
        {1.0e100, "   0.100000+101"},
        {-1.0e100, "  -0.100000+101"},
        {0.99999951, "   0.100000E+01"}, // the carry raises the exponent
        {0.9999994, "   0.999999E+00"},
        {9.9999996e98, "   0.100000+100"}, // carry from two into three exponent digits
        {1.0e-99, "   0.100000E-98"},
        {1.0e-100, "   0.100000E-99"},
        {1.0e-101, "   0.100000-100"},
        {12.0, "   0.120000E+02"},
        {0.1, "   0.100000E+00"},
        {std::numeric_limits<double>::max(), "   0.179769+309"},
        {std::numeric_limits<double>::denorm_min(), "   0.494066-323"},
        {-std::numeric_limits<double>::min(), "  -0.222507-307"},
        {inf, "       Infinity"},
        {-inf, "      -Infinity"},
        {std::nan(""), "            NaN"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(e15(c.v), c.text) << c.v;
}

TEST(IntegerField, RightAlignedOrStars) {
    struct {
        int v;
        const char* text;
    } cases[] = {
        {0, "    0"},      {7, "    7"},      {-9999, "-9999"},      {99999, "99999"},
        {100000, "*****"}, {-10000, "*****"}, {2147483647, "*****"}, {-2147483647 - 1, "*****"},
        {-1, "   -1"}};
    for (const auto& c : cases)
        EXPECT_EQ(i5(c.v), c.text) << c.v;
}

TEST(Layouts, LinesEndAfterTheLastValue) {
    char b[max_line];
    double v[4] = {-1.0, 0.5, 1.0, 0.0};
    EXPECT_EQ(std::string(b, put_i5_4e15(b, 1, v, 4)),
              "    1  -0.100000E+01   0.500000E+00   0.100000E+01   0.000000E+00\n");
    EXPECT_EQ(std::string(b, put_i5_4e15(b, 3, v, 2)), "    3  -0.100000E+01   0.500000E+00\n");
    EXPECT_EQ(std::string(b, put_header(b, 0, 0.0, 100)), "#    0   0.000000E+00  100\n");
    EXPECT_EQ(std::string(b, put_header(b, 123456, 2.5, 7)), "#*****   0.250000E+01    7\n");
    EXPECT_EQ(std::string(b, put_4e15(b, v, 2)), "  -0.100000E+01   0.500000E+00\n");
    EXPECT_EQ(std::string(b, put_4e15(b, v, 0)), "\n");
}

TEST(BinPosition, ExtendedPrecisionMakesTheMiddleExactlyZero) {
    EXPECT_EQ(bin_position(10.0, 1, 3), -5.0);
    EXPECT_EQ(bin_position(10.0, 2, 3), 0.0);
    EXPECT_EQ(bin_position(10.0, 3, 3), 5.0);
    EXPECT_EQ(bin_position(0.1, 4, 7), 0.0);
    // In plain double arithmetic the same order leaves a residue here.
    volatile double yd = 0.1;
    EXPECT_NE(yd * 3.0 / 6.0 - yd * 0.5, 0.0);
    EXPECT_EQ(bin_position(0.1, 1, 7), -0.05);
    EXPECT_EQ(bin_position(7.0, 1, 1), 0.0);
}

TEST(FreeFormat, RealsShowFifteenSignificantDigits) {
    auto txt = [](double v) {
        char b[40];
        return std::string(b, put_free_real(b, v));
    };
    EXPECT_EQ(txt(0.1), "0.100000000000000");
    EXPECT_EQ(txt(-2.0), "-2.00000000000000");
    EXPECT_EQ(txt(1.0e100), "1.00000000000000E+100");
    EXPECT_EQ(txt(static_cast<double>(1.0e-8f)), "9.99999993922529E-09");
    console_line l;
    add(l, "nmax          = ");
    add(l, 6);
    add(l, 0.5);
    EXPECT_EQ(std::string(l.text, l.len), " nmax          =  6 0.500000000000000");
}

} // namespace

// A failure names its file, or the results where it was about no file (a
// sink that keeps them in memory).
TEST(FileFailure, NamesTheFileOrTheResults) {
    const struct {
        const char* file;
        const char* told;
    } cases[] = {
        {"outscreen.txt", "cannot write outscreen.txt: No space left on device"},
        {"", "cannot write the results: No space left on device"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe({c.file, "write", ENOSPC}), c.told);
}

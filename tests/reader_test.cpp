// The free-format reader of input.txt and the derived step count.
#include "run_context.h"

#include "input_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct parsed {
    read_result r;
    run_context ctx;
    ~parsed() {
        std::free(ctx.xbar);
        std::free(ctx.ybar);
    }
};

void parse(const std::string& text, parsed& out) {
    std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    if (text.empty()) f = std::fopen("/dev/null", "rb");
    ASSERT_NE(f, nullptr);
    out.r = read_parameters(f, "input.txt", out.ctx);
    std::fclose(f);
}

TEST(Reader, ReadsEveryGroupInOrder) {
    input_fixture in;
    in.nmax = "7";
    in.bars = {"0.5, -1.5", "2d0 3E-1"};
    parsed p;
    parse(in.text(), p);
    ASSERT_EQ(p.r.status, read_status::ok) << p.r.message;
    const run_parameters& r = p.ctx.p;
    EXPECT_EQ(std::string(r.title), "test run" + std::string(72, ' '));
    EXPECT_EQ(r.nmax, 7);
    EXPECT_EQ(r.tmax, 0.3);
    EXPECT_EQ(r.delta_t, 0.1);
    EXPECT_EQ(r.nslit, 2);
    EXPECT_EQ(r.nout, 3);
    EXPECT_EQ(r.ns, 10);
    EXPECT_EQ(r.xd, 5.0);
    EXPECT_EQ(r.ys, 1.0);
    EXPECT_EQ(r.y1, 2.0);
    EXPECT_EQ(r.rx0, -1.0);
    EXPECT_EQ(r.nbar, 2);
    EXPECT_EQ(p.ctx.xbar[0], 0.5);
    EXPECT_EQ(p.ctx.ybar[0], -1.5);
    EXPECT_EQ(p.ctx.xbar[1], 2.0);
    EXPECT_EQ(p.ctx.ybar[1], 0.3);
}

TEST(Reader, FreeFormatRules) {
    // Extra values on a line are ignored; a group may continue on later lines;
    // CRLF line ends and tabs separate like blanks; reals take every form.
    const std::string text = "title\r\n"
                             "100, 200 ignored words\r\n"
                             "\r\n"
                             "0.3\r\n"
                             "\t1D-1\r\n"
                             "1\t2 3\r\n"
                             "2, .5\r\n"
                             "-5., +1.5e+1\r\n"
                             "1 2 3 4 5 6\r\n"
                             "-1 1.5d-3\r\n"
                             "7\r\n"
                             "0\r\n";
    parsed p;
    parse(text, p);
    ASSERT_EQ(p.r.status, read_status::ok) << p.r.message;
    const run_parameters& r = p.ctx.p;
    EXPECT_EQ(std::string(r.title, 5), "title");
    EXPECT_EQ(r.title[5], ' '); // the CR is not part of the title
    EXPECT_EQ(r.nmax, 100);
    EXPECT_EQ(r.tmax, 0.3);
    EXPECT_EQ(r.delta_t, 0.1);
    EXPECT_EQ(r.nslit, 1);
    EXPECT_EQ(r.nout, 2);
    EXPECT_EQ(r.ns, 3);
    EXPECT_EQ(r.vx0, 2.0);
    EXPECT_EQ(r.vy0, 0.5);
    EXPECT_EQ(r.xd, -5.0);
    EXPECT_EQ(r.yd, 15.0);
    EXPECT_EQ(r.xs, 1.0);
    EXPECT_EQ(r.y1, 3.0);
    EXPECT_EQ(r.q, -1.0);
    EXPECT_EQ(r.rx0, 1.5e-3);
    EXPECT_EQ(r.yrange, 7.0);
    EXPECT_EQ(r.nbar, 0);
}

TEST(Reader, TitleIsCutOrPaddedToEightyCharacters) {
    for (std::size_t len : {0u, 5u, 80u, 100u, 10000u}) {
        input_fixture in;
        in.title = std::string(len, 'x');
        parsed p;
        parse(in.text(), p);
        ASSERT_EQ(p.r.status, read_status::ok) << len << ": " << p.r.message;
        std::size_t kept = len < 80 ? len : 80;
        EXPECT_EQ(std::string(p.ctx.p.title), std::string(kept, 'x') + std::string(80 - kept, ' '));
    }
}

TEST(Reader, RejectsWhatIsNotOfItsKind) {
    struct {
        const char* what;   // which value is replaced
        const char* text;   // by what
        const char* expect; // in the message
    } cases[] = {
        {"nmax", "2.5", "input.txt:2: expected an integer"},
        {"nmax", "abc", "input.txt:2: expected an integer"},
        {"nmax", "1e3", "input.txt:2: expected an integer"},
        {"nmax", "4294967296", "outside the 32-bit range"},
        {"nmax", "-2147483649", "outside the 32-bit range"},
        {"nmax", "0x10", "expected an integer"},
        {"nmax", "--1", "expected an integer"},
        {"delta_t", "1e", "for delta_t, found '1e'"},
        {"delta_t", "x", "input.txt:3: expected a real number"},
        {"delta_t", "1.2.3", "for delta_t, found '1.2.3'"},
        {"delta_t", "nan", "for delta_t, found 'nan'"},
        {"delta_t", "inf", "for delta_t, found 'inf'"},
        {"delta_t", "1e400", "beyond the range"},
        {"delta_t", "--1", "for delta_t"},
        {"delta_t", ".", "for delta_t"},
        {"ns", "3*1", "for ns"},
        {"yrange", "/", "for yrange"},
    };
    for (const auto& c : cases) {
        input_fixture in;
        std::string w = c.what;
        if (w == "nmax") in.nmax = c.text;
        if (w == "delta_t") in.delta_t = c.text;
        if (w == "ns") in.ns = c.text;
        if (w == "yrange") in.yrange = c.text;
        parsed p;
        parse(in.text(), p);
        EXPECT_EQ(p.r.status, read_status::bad_file) << c.text;
        EXPECT_NE(p.r.message.find(c.expect), std::string::npos) << c.text << ": " << p.r.message;
    }
}

TEST(Reader, ReportsWhereTheFileEnds) {
    input_fixture in;
    in.bars = {"1, 2", "3, 4"};
    const std::string full = in.text();
    // Cut the file after each line in turn: every cut is an early end.
    std::size_t pos = 0;
    int lines = 0;
    while ((pos = full.find('\n', pos)) != std::string::npos && pos + 1 < full.size()) {
        ++pos;
        ++lines;
        parsed p;
        parse(full.substr(0, pos), p);
        EXPECT_EQ(p.r.status, read_status::bad_file) << "after line " << lines;
        EXPECT_NE(p.r.message.find("the file ends where"), std::string::npos) << p.r.message;
    }
    EXPECT_EQ(lines, 11);
    parsed e;
    parse("", e);
    EXPECT_EQ(e.r.status, read_status::bad_file);
    EXPECT_NE(e.r.message.find("empty"), std::string::npos) << e.r.message;
    parsed half;
    parse(full.substr(0, full.size() - 3), half); // inside the last bar line
    EXPECT_NE(half.r.message.find("ybar(2)"), std::string::npos) << half.r.message;
}

TEST(Reader, RejectsEmptyValuesAndNulBytes) {
    for (std::string text : {std::string("t\n4\n0.3,,0.1\n"), std::string("t\n,4\n"),
                             std::string("t\n4\0\n", 5), std::string("t\0t\n4\n", 6)}) {
        parsed p;
        parse(text, p);
        EXPECT_EQ(p.r.status, read_status::bad_file);
        EXPECT_FALSE(p.r.message.empty());
    }
}

TEST(StepCount, GuardAndRange) {
    EXPECT_EQ(step_count(0.3, 0.1), 3);
    EXPECT_EQ(step_count(0.7, 0.1), 7);
    EXPECT_EQ(step_count(1.0, 0.3), 3);
    EXPECT_EQ(step_count(0.0, 0.1), 0);
    EXPECT_EQ(step_count(-0.5, 0.1), -4); // truncation toward zero
    EXPECT_EQ(step_count(2147483647.0, 1.0), 2147483647);
    EXPECT_EQ(step_count(2147483648.0, 1.0), -2147483647 - 1);
    EXPECT_EQ(step_count(1.0, 1.0e-300), -2147483647 - 1);
    EXPECT_EQ(step_count(0.0, 0.0), -2147483647 - 1); // NaN
}

} // namespace

// The free-format reader of input.txt and the derived step count.
#include "run_context.h"

#include "input_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

struct parsed {
    read_result r;
    run_description ctx;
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

TEST(Reader, NamesTheGroupBeingReadAndWhereItStarted) {
    // A line or a value missing makes a group take values from the next
    // line, and the error comes later: it names the group it met, the line
    // that group started on, and the first group that ran over a line end.
    const std::string fixture = input_fixture{}.text();
    auto without = [&](int line) { // the fixture without that line (from 1)
        std::string t;
        std::size_t at = 0;
        for (int n = 1; at < fixture.size(); ++n) {
            const std::size_t end = fixture.find('\n', at) + 1;
            if (n != line) t += fixture.substr(at, end - at);
            at = end;
        }
        return t;
    };
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = fixture;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct {
        const char* label;
        std::string text;
        const char* message;
    } cases[] = {
        {"group 3 missing", without(3),
         "input.txt:4: expected an integer (digits without a decimal point) for nslit, found "
         "'1.0'; reading group 4 (nslit, nout, ns), which started on line 4"},
        {"delta_t missing", replaced("0.3, 0.1", "0.3"),
         "input.txt:5: expected an integer (digits without a decimal point) for nslit, found "
         "'1.0'; reading group 4 (nslit, nout, ns), which started on line 5; group 3 (tmax, "
         "delta_t) started on line 3 and took delta_t from line 4: is a line missing, or a "
         "value?"},
        {"y1 missing", replaced("0.0, 1.0, 2.0", "0.0, 1.0"),
         "input.txt:11: the file ends where yrange, a real number (such as 2, 0.5, 1.5e-3 or "
         "1.5d-3), is expected; reading group 9 (yrange); group 7 (xs, ys, y1) started on line 7 "
         "and took y1 from line 8: is a line missing, or a value?"},
        {"rx0 on the next line", replaced("0.0, -1.0\n", "0.0\n-1.0\n"), nullptr},
    };
    for (const auto& c : cases) {
        parsed p;
        parse(c.text, p);
        if (c.message == nullptr) { // a group split over lines alone reads
            EXPECT_EQ(p.r.status, read_status::ok) << c.label << ": " << p.r.message;
            continue;
        }
        EXPECT_EQ(p.r.status, read_status::bad_file) << c.label;
        EXPECT_EQ(p.r.message, c.message) << c.label;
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
    for (const std::string& text : {std::string("t\n4\n0.3,,0.1\n"), std::string("t\n,4\n"),
                                    std::string("t\n4\0\n", 5), std::string("t\0t\n4\n", 6)}) {
        parsed p;
        parse(text, p);
        EXPECT_EQ(p.r.status, read_status::bad_file);
        EXPECT_FALSE(p.r.message.empty());
    }
}

// The fixture with group g's line (2 = nmax ... 10 = nbar) given a new text.
std::string with_line(int g, const std::string& line, std::vector<std::string> bars = {}) {
    input_fixture in;
    in.bars = std::move(bars);
    std::string* field[] = {&in.nmax, &in.delta_t, &in.ns,  &in.vy0,
                            &in.yd,   &in.y1,      &in.rx0, &in.yrange};
    if (g >= 2 && g <= 9) *field[g - 2] = line;
    return in.text();
}

TEST(ReaderWarnings, NumberInTheIgnoredRestOfALine) {
    // Each text stands in place of the group's last value, so the rest of
    // the line follows it; the value read must stay that of the clean line.
    struct {
        int group;
        const char* text;
        const char* warning; // the whole warning, or its start
    } cases[] = {
        {2, "200,000   nmax",
         "input.txt:2: ',000' after nmax is ignored (nmax is read as 200): digit-group "
         "separators are not allowed"},
        {2, "1,000,000", "input.txt:2: ',000,000' after nmax is ignored (nmax is read as 1)"},
        {2, "200 000",
         "input.txt:2: '000' after nmax is ignored (nmax is read as 200): the group "
         "holds 1 value (nmax); one value too many, or a number split"},
        {2, "200,000\r", "input.txt:2: ',000' after nmax"},
        {4, "10,5", "input.txt:4: ',5' after ns is ignored (ns is read as 10): digit-group"},
        {9, "0,5      yrange",
         "input.txt:9: ',5' after yrange is ignored (yrange is read as 0): a decimal comma or a "
         "digit-group separator is not allowed; the decimal point is '.'"},
        {5, "0,5", "input.txt:5: ',5' after vy0 is ignored (vy0 is read as 0): a decimal comma"},
        // A value with a point is whole: the comma only separates.
        {6, "10.0,2.0",
         "input.txt:6: '2.0' after yd is ignored (yd is read as 10.0): the group holds 2 values "
         "(xd, yd); one value too many"},
        {6, "10.0, 2.0, 3.0", "input.txt:6: '2.0' after yd"},
        {7, "2.0 -1",
         "input.txt:7: '-1' after y1 is ignored (y1 is read as 2.0): the group holds "
         "3 values (xs, ys, y1)"},
        {7, "2.0\t+.5 note", "input.txt:7: '+.5' after y1"},
        {7, "2.0 .5", "input.txt:7: '.5' after y1"},
        {8, "-1.0,-2", "input.txt:8: '-2' after rx0 is ignored (rx0 is read as -1.0)"},
        {8, "-1,-2", "input.txt:8: '-2' after rx0 is ignored (rx0 is read as -1): the group"},
    };
    parsed clean;
    parse(input_fixture{}.text(), clean);
    ASSERT_EQ(clean.r.status, read_status::ok);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        parsed p;
        parse(with_line(c.group, c.text), p);
        ASSERT_EQ(p.r.status, read_status::ok) << p.r.message;
        ASSERT_EQ(p.r.warnings.size(), 1u);
        EXPECT_EQ(p.r.warnings[0].rfind(c.warning, 0), 0u) << p.r.warnings[0];
        EXPECT_EQ(p.r.warnings[0].find('\n'), std::string::npos);
    }
    // A bar line is a group of its own.
    parsed b;
    parse(with_line(0, "", {"0.5, 1.0, 2.0"}), b);
    ASSERT_EQ(b.r.warnings.size(), 1u);
    EXPECT_EQ(b.r.warnings[0], "input.txt:11: '2.0' after ybar(1) is ignored (ybar(1) is read as "
                               "1.0): the group holds 2 values (xbar(1), ybar(1)); one value too "
                               "many, or a number split by a comma or a blank?");
    EXPECT_EQ(b.ctx.ybar[0], 1.0);
}

TEST(ReaderWarnings, TextAfterTheValuesIsLeftAlone) {
    const char* rests[] = {"",
                           "   nmax",
                           ", tmax, delta_t",
                           "  first column: 1 2 3",
                           ",",
                           " , ",
                           "\t(0.5 is too much)",
                           " - 1",
                           " -- nmax",
                           " .e5",
                           " e5",
                           " x1 2",
                           " #1",
                           "\r"};
    for (const char* rest : rests) {
        SCOPED_TRACE(rest);
        for (int g = 2; g <= 9; ++g) {
            input_fixture base;
            std::string v[] = {base.nmax, base.delta_t, base.ns,  base.vy0,
                               base.yd,   base.y1,      base.rx0, base.yrange};
            parsed p;
            parse(with_line(g, v[g - 2] + rest), p);
            ASSERT_EQ(p.r.status, read_status::ok) << g << ": " << p.r.message;
            EXPECT_TRUE(p.r.warnings.empty()) << g << ": " << p.r.warnings[0];
        }
    }
    // A group that goes on over lines ends on its last value's line.
    parsed split;
    parse("t\n4\n0.3,\n  0.1   tmax, delta_t\n2 3 10\n1 0\n5 10\n0 1 2\n0 -1\n3\n0\n", split);
    ASSERT_EQ(split.r.status, read_status::ok) << split.r.message;
    EXPECT_TRUE(split.r.warnings.empty());
}

TEST(ReaderWarnings, BarLinesBeyondNbar) {
    const std::string two_bars = with_line(0, "", {"1, 2", "3, 4"});
    struct {
        const char* label;
        std::string text;
        const char* warning; // "" for none
    } cases[] = {
        {"two more", two_bars + "5, 6\n7 8  xbar(4), ybar(4)\n",
         "input.txt:13: 2 more bar lines follow; nbar is 2, so they are not read (nbar 4 would "
         "read them)"},
        {"after blank and text lines", two_bars + "\n\nnotes:\n  -.5,1d0\n",
         "input.txt:16: 1 more bar line follows; nbar is 2, so it is not read (nbar 3 would read "
         "it)"},
        {"no line end at the end", two_bars + "5 6", "input.txt:13: 1 more bar line follows"},
        {"nbar 0", with_line(0, "") + "1, 2\n",
         "input.txt:11: 1 more bar line follows; nbar is 0, so it is not read (nbar 1 would read "
         "it)"},
        {"blank and text lines", two_bars + "\n \t\nend\nx 1 2\n", ""},
        {"one number", two_bars + "5\n5,\n", ""},
        {"a number and text", two_bars + "5 six\n1 2x\n", ""},
        // Beyond the bars a NUL byte ends the looking, not the reading.
        {"NUL before", two_bars + std::string("\0\n5 6\n", 5), ""},
        {"NUL after", two_bars + std::string("5 6\n\0", 5), "input.txt:13: 1 more bar line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        parsed p;
        parse(c.text, p);
        ASSERT_EQ(p.r.status, read_status::ok) << p.r.message;
        if (*c.warning == '\0') {
            EXPECT_TRUE(p.r.warnings.empty()) << p.r.warnings[0];
        } else {
            ASSERT_EQ(p.r.warnings.size(), 1u);
            EXPECT_EQ(p.r.warnings[0].rfind(c.warning, 0), 0u) << p.r.warnings[0];
        }
    }
}

TEST(Reader, ByteOrderMarkIsNoPartOfTheTitle) {
    input_fixture in;
    in.title = "\xEF\xBB\xBFtitle";
    parsed p;
    parse(in.text(), p);
    ASSERT_EQ(p.r.status, read_status::ok) << p.r.message;
    EXPECT_EQ(std::string(p.ctx.p.title), "title" + std::string(75, ' '));
    // Only the three bytes at the very start are a mark.
    in.title = "\xEF\xBBx \xEF\xBB\xBF";
    parsed q;
    parse(in.text(), q);
    EXPECT_EQ(std::string(q.ctx.p.title), in.title + std::string(73, ' '));
    parsed only;
    parse("\xEF\xBB\xBF", only);
    EXPECT_NE(only.r.message.find("the file is empty"), std::string::npos) << only.r.message;
}

// A valid beam that reaches the screen; cases change it one value at a time.
run_parameters clear_beam() {
    run_parameters p;
    p.nmax = 4;
    p.nslit = 2;
    p.vx0 = 1;
    p.xd = 5;
    p.yd = 10;
    p.ys = 1;
    p.y1 = 2;
    p.rx0 = -1;
    return p;
}

TEST(BeamWarnings, OnlyWhereTheBeamCannotGetThrough) {
    struct {
        const char* label;
        void (*change)(run_parameters&);
        const char* warning; // "" for none
    } cases[] = {
        {"clear", [](run_parameters&) {}, ""},
        {"vx0 0, no bars", [](run_parameters& p) { p.vx0 = 0; },
         "vx0 = 0 with no force (no bars): no particle ever moves towards +x, so none is counted "
         "on the screen"},
        {"vx0 < 0, q 0",
         [](run_parameters& p) {
             p.vx0 = -0.5;
             p.nbar = 3;
         },
         "vx0 = -0.5 with no force (q = 0)"},
        {"vx0 < 0, bars may push",
         [](run_parameters& p) {
             p.vx0 = -0.5;
             p.nbar = 1;
             p.q = 1;
         },
         ""},
        {"two slits, ys < 0", [](run_parameters& p) { p.ys = -0.1; },
         "the wall at x = 0 has no opening (two slits are open for y1/2 <= |y| <= y1/2 + ys, "
         "with ys = -0.1 and y1 = 2): no particle is counted on the screen at xd = 5"},
        {"two slits, ys 0: open at |y| = y1/2", [](run_parameters& p) { p.ys = 0; }, ""},
        // ys + y1/2 rounds to y1/2: that height still passes.
        {"two slits, ys lost in rounding", [](run_parameters& p) { p.ys = -1e-17; }, ""},
        {"two slits, y1 < 0, open near 0",
         [](run_parameters& p) {
             p.ys = 1.5;
             p.y1 = -2;
         },
         ""},
        {"two slits, y1 < 0, closed",
         [](run_parameters& p) {
             p.ys = 0.5;
             p.y1 = -2;
         },
         "the wall at x = 0 has no opening"},
        {"one slit, ys < 0 but open",
         [](run_parameters& p) {
             p.nslit = 1;
             p.ys = -0.5;
         },
         ""},
        {"one slit, 2 ys + y1 = 0",
         [](run_parameters& p) {
             p.nslit = 1;
             p.ys = -1;
         },
         ""},
        {"one slit, closed",
         [](run_parameters& p) {
             p.nslit = 1;
             p.ys = -1.5;
         },
         "the wall at x = 0 has no opening (one slit is open for |y| <= 2*ys + y1, with ys = "
         "-1.5 and y1 = 2): no particle"},
        {"closed, screen in front of the wall",
         [](run_parameters& p) {
             p.ys = -1;
             p.xd = -0.5;
         },
         "the wall at x = 0 has no opening (two slits are open for y1/2 <= |y| <= y1/2 + ys, "
         "with ys = -1 and y1 = 2)"},
        {"rx0 0: the first step meets the wall", [](run_parameters& p) { p.rx0 = 0; }, ""},
        {"rx0 > 0, closed wall behind",
         [](run_parameters& p) {
             p.rx0 = 0.25;
             p.ys = -1;
         },
         "the beam starts beyond the wall (rx0 = 0.25 > 0): the wall acts only on a step from x "
         "<= 0 to x > 0, so the slits do not act on a particle unless it first comes back to x "
         "<= 0"},
        {"xd = rx0: crossed in the first step", [](run_parameters& p) { p.xd = -1; }, ""},
        {"xd < rx0, no force", [](run_parameters& p) { p.xd = -1.5; },
         "the screen at xd = -1.5 lies behind the start of the beam (rx0 = -1): with no force (no "
         "bars) no particle is counted"},
        {"xd < rx0, bars",
         [](run_parameters& p) {
             p.xd = -1.5;
             p.nbar = 2;
             p.q = -1;
         },
         "the screen at xd = -1.5 lies behind the start of the beam (rx0 = -1): only a particle "
         "that the bars push back behind it can be counted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        run_parameters p = clear_beam();
        c.change(p);
        std::vector<std::string> w = beam_warnings(p);
        if (*c.warning == '\0') {
            EXPECT_TRUE(w.empty()) << testing::PrintToString(w);
        } else {
            ASSERT_EQ(w.size(), 1u) << testing::PrintToString(w);
            EXPECT_EQ(w[0].rfind(c.warning, 0), 0u) << w[0];
        }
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

// How runs fail: bad parameter files, parameters whose run is undefined,
// counts too large for memory, and result files or streams that cannot be
// written. Every failure must end with its exit status and message, and bad
// input must leave the results of an earlier run as they were.
#include "harness.h"
#include "input_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The sanitizer build reserves terabytes of address space at start, so a
// limit on virtual memory (ulimit -v) stops it before main.
#ifdef SLITBEAM_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

const std::string earlier_output = "output.txt of an earlier run\n";
const std::string earlier_screen = "outscreen.txt of an earlier run\n";

void put_earlier_results(const scratch_dir& d) {
    d.write("output.txt", earlier_output);
    d.write("outscreen.txt", earlier_screen);
}

int count_lines(const std::string& s) {
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// The valid file the cases start from: 12 lines, two bars.
//  1 title | 2 nmax | 3 tmax, delta_t | 4 nslit, nout, ns | 5 vx0, vy0
//  6 xd, yd | 7 xs, ys, y1 | 8 q, rx0 | 9 yrange | 10 nbar | 11, 12 bars
std::string base_text() {
    input_fixture in;
    in.bars = {"1.5, -2.5", "0.5, 3.5"};
    in.q = "0.001";
    return in.text();
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);)
        lines.push_back(l);
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines)
        s += l + "\n";
    return s;
}

// text (the base file unless given) with value number index (from 0) of line
// number line replaced by v.
std::string with_value(int line, int index, const std::string& v,
                       const std::string& text = base_text()) {
    std::vector<std::string> lines = split_lines(text);
    std::string& l = lines[static_cast<std::size_t>(line - 1)];
    std::vector<std::string> values;
    std::istringstream s(l);
    for (std::string x; std::getline(s, x, ',');)
        values.push_back(x.substr(x.find_first_not_of(' ')));
    values[static_cast<std::size_t>(index)] = v;
    l.clear();
    for (std::size_t i = 0; i < values.size(); ++i)
        l += (i ? ", " : "") + values[i];
    return join_lines(lines);
}

// Every value of the base file: its name, line, place on the line and kind.
struct slot {
    const char* name;
    int line, index;
    bool integer;
};
const slot slots[] = {
    {"nmax", 2, 0, true},      {"tmax", 3, 0, false},     {"delta_t", 3, 1, false},
    {"nslit", 4, 0, true},     {"nout", 4, 1, true},      {"ns", 4, 2, true},
    {"vx0", 5, 0, false},      {"vy0", 5, 1, false},      {"xd", 6, 0, false},
    {"yd", 6, 1, false},       {"xs", 7, 0, false},       {"ys", 7, 1, false},
    {"y1", 7, 2, false},       {"q", 8, 0, false},        {"rx0", 8, 1, false},
    {"yrange", 9, 0, false},   {"nbar", 10, 0, true},     {"xbar(1)", 11, 0, false},
    {"ybar(1)", 11, 1, false}, {"xbar(2)", 12, 0, false}, {"ybar(2)", 12, 1, false},
};

// Writes a file of size bytes, every line holding line_length blanks and a
// line end (line_length 0: blanks only, no line end).
void write_blanks(const std::string& path, std::size_t size, std::size_t line_length) {
    std::ofstream f(path, std::ios::binary);
    std::string chunk;
    if (line_length == 0) {
        chunk.assign(1 << 20, ' ');
    } else {
        std::string line = std::string(line_length, ' ') + "\n";
        while (chunk.size() < (1 << 20))
            chunk += line;
    }
    for (std::size_t left = size; left > 0;) {
        std::size_t n = std::min(left, chunk.size());
        f.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// How a case prepares input.txt.
enum class input_kind { text, missing, directory, blanks, blank_lines, zeros, fifo };

struct bad_case {
    std::string label;
    input_kind kind;
    std::string text; // for input_kind::text
    int line;         // the line the message names
    std::string what; // a piece of the message
};

std::vector<bad_case> bad_files() {
    std::vector<bad_case> c;
    c.push_back({"missing", input_kind::missing, "", 1,
                 "cannot open the file: No such file or directory; expected the title line"});
    c.push_back({"directory", input_kind::directory, "", 1,
                 "cannot read the file: Is a directory; expected the title line"});
    c.push_back({"empty", input_kind::text, "", 1, "the file is empty"});
    // 100 MB of blanks: read in constant memory to its end.
    c.push_back(
        {"100 MB of blanks", input_kind::blanks, "", 1, "the file ends where nmax, an integer"});
    c.push_back({"100 MB of blank lines", input_kind::blank_lines, "", 1000001,
                 "the file ends where nmax, an integer"});

    // The file ends before each group, and inside each group of more than one
    // value (after its first value, without a line end).
    const std::vector<std::string> lines = split_lines(base_text());
    const std::string base = base_text();
    for (int l = 2; l <= 12; ++l) {
        std::string before = join_lines({lines.begin(), lines.begin() + (l - 1)});
        const slot* first = nullptr;
        const slot* second = nullptr;
        for (const slot& s : slots) {
            if (s.line == l && s.index == 0) first = &s;
            if (s.line == l && s.index == 1) second = &s;
        }
        c.push_back({"ends before line " + std::to_string(l), input_kind::text, before, l,
                     std::string("the file ends where ") + first->name + ", "});
        if (second) {
            std::string inside = before + lines[static_cast<std::size_t>(l - 1)].substr(
                                              0, lines[static_cast<std::size_t>(l - 1)].find(','));
            c.push_back({"ends inside line " + std::to_string(l), input_kind::text, inside, l,
                         std::string("the file ends where ") + second->name + ", "});
        }
    }

    // Values that are not of their kind, in every value of every group.
    for (const slot& s : slots) {
        const std::string expected =
            s.integer ? "expected an integer (digits without a decimal point) for "
                      : "expected a real number (such as 2, 0.5, 1.5e-3 or 1.5d-3) for ";
        for (const char* v : {"abc", "1.2.3", "1e", "--1", "nan", "inf", "0x10"})
            c.push_back({std::string(s.name) + " = " + v, input_kind::text,
                         with_value(s.line, s.index, v), s.line,
                         expected + s.name + ", found '" + v + "'"});
        if (s.integer) {
            c.push_back({std::string(s.name) + " = 2.5", input_kind::text,
                         with_value(s.line, s.index, "2.5"), s.line,
                         expected + s.name + ", found '2.5'"});
            for (const char* v : {"2147483648", "-2147483649", "99999999999999999999"})
                c.push_back({std::string(s.name) + " = " + v, input_kind::text,
                             with_value(s.line, s.index, v), s.line,
                             std::string("the value of ") + s.name + ", " + v +
                                 ", lies outside the 32-bit range -2147483648 to 2147483647"});
        } else {
            c.push_back({std::string(s.name) + " = 1e400", input_kind::text,
                         with_value(s.line, s.index, "1e400"), s.line,
                         std::string("the value of ") + s.name +
                             ", 1e400, lies beyond the range of double precision"});
        }
    }

    // NUL bytes in the title, in a value, as a value, and in the ignored rest
    // of a line.
    const std::string nul(1, '\0');
    c.push_back({"NUL in the title", input_kind::text,
                 "ti" + nul + "tle\n" + base.substr(base.find('\n') + 1), 1,
                 "a NUL byte in the title line"});
    c.push_back({"endless NUL bytes", input_kind::zeros, "", 1, "a NUL byte in the title line"});
    c.push_back({"NUL in a value", input_kind::text, with_value(3, 1, "0.1" + nul), 3,
                 "a NUL byte where delta_t, a real number"});
    c.push_back({"NUL as a value", input_kind::text, with_value(4, 2, nul), 4,
                 "a NUL byte where ns, an integer"});
    c.push_back({"NUL after a group", input_kind::text, with_value(6, 1, "10.0 comment" + nul), 6,
                 "a NUL byte in the rest of the line after yd"});
    c.push_back({"NUL after the last bar, no line end", input_kind::text,
                 base.substr(0, base.size() - 1) + " " + nul, 12,
                 "a NUL byte in the rest of the line after ybar(2)"});
    c.push_back({"empty value", input_kind::text, with_value(3, 1, ",0.1"), 3,
                 "empty value before delta_t"});
    // Bytes that are no text reach the terminal escaped.
    c.push_back({"binary bytes in a value", input_kind::text,
                 with_value(3, 1, "0.\xff\x01\x1b[31m\x7f"), 3,
                 "found '0.\\xff\\x01\\x1b[31m\\x7f'"});
    c.push_back({"a FIFO", input_kind::fifo, "", 1,
                 "cannot open the file: it is a FIFO (named pipe), not a regular file; expected "
                 "the title line"});
    return c;
}

TEST(BadInput, EndsWithOneLineNamingTheLineAndLeavesEarlierResults) {
    // The memory limit shows that no case reads the file into memory (100 MB
    // of blanks among them); the sanitizer build cannot run under it. The
    // limit on processor time turns a hang (endless NULs) into a failure.
    const std::string limit = sanitized ? "ulimit -t 60;" : "ulimit -t 60; ulimit -v 60000;";
    for (const bad_case& c : bad_files()) {
        scratch_dir d;
        put_earlier_results(d);
        switch (c.kind) {
        case input_kind::text:
            d.write("input.txt", c.text);
            break;
        case input_kind::missing:
            break;
        case input_kind::directory:
            fs::create_directory(d.file("input.txt"));
            break;
        case input_kind::zeros:
            fs::create_symlink("/dev/zero", d.file("input.txt"));
            break;
        case input_kind::fifo:
            ASSERT_EQ(mkfifo(d.file("input.txt").c_str(), 0644), 0);
            break;
        case input_kind::blanks:
            write_blanks(d.file("input.txt"), 100'000'000, 0);
            break;
        case input_kind::blank_lines:
            write_blanks(d.file("input.txt"), 100'000'000, 99);
            break;
        }
        run_result r = d.run({}, limit);
        EXPECT_EQ(r.status, 2) << c.label << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.label;
        EXPECT_EQ(count_lines(r.err), 1) << c.label << "\n" << r.err;
        EXPECT_TRUE(!r.err.empty() && r.err.back() == '\n') << c.label;
        const std::string where = "slitbeam: input.txt:" + std::to_string(c.line) + ": ";
        EXPECT_EQ(r.err.substr(0, where.size()), where) << c.label << "\n" << r.err;
        EXPECT_NE(r.err.find(c.what), std::string::npos) << c.label << "\n" << r.err;
        EXPECT_TRUE(std::all_of(r.err.begin(), r.err.end(),
                                [](char ch) { return ch == '\n' || (ch >= 0x20 && ch < 0x7f); }))
            << c.label << ": a byte that is no text on standard error";
        EXPECT_EQ(d.read("output.txt"), earlier_output) << c.label;
        EXPECT_EQ(d.read("outscreen.txt"), earlier_screen) << c.label;
        if (c.kind == input_kind::missing) {
            EXPECT_FALSE(d.exists("input.txt"));
        }
    }
}

TEST(BadInput, LongTitleCrlfAndTabsAreValid) {
    // The title is the whole first line cut to 80 characters, however long.
    {
        input_fixture in;
        in.title = std::string(10000, 'x') + "tail";
        scratch_dir d;
        d.write("input.txt", in.text());
        run_result r = d.run({"-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.substr(0, 83), "\n " + std::string(80, 'x') + "\n");
    }
    // CRLF line ends, and tabs between the values, give the same run as LF
    // and blanks.
    scratch_dir plain, crlf;
    const std::string text = base_text();
    const std::size_t title_end = text.find('\n');
    std::string converted = text.substr(0, title_end);
    for (char ch : text.substr(title_end)) {
        if (ch == '\n')
            converted += "\r\n";
        else if (ch == ' ')
            converted += "\t";
        else
            converted += ch;
    }
    plain.write("input.txt", text);
    crlf.write("input.txt", converted);
    run_result a = plain.run({"-q"});
    run_result b = crlf.run({"-q"});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.err, "");
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(plain.read("output.txt"), crlf.read("output.txt"));
    EXPECT_EQ(plain.read("outscreen.txt"), crlf.read("outscreen.txt"));
    EXPECT_FALSE(crlf.read("output.txt").empty());
}

TEST(UndefinedParameters, RejectedWithNameAndRange) {
    struct {
        const char* name;
        const char* value;
        int line;
        const char* what;
    } cases[] = {
        {"nslit", "0", 4, "nslit must be 1 or 2, found 0"},
        {"nslit", "3", 4, "nslit must be 1 or 2, found 3"},
        {"nslit", "-2147483648", 4, "nslit must be 1 or 2, found -2147483648"},
        {"delta_t", "0", 3, "delta_t must be greater than 0, found 0.00000000000000"},
        {"delta_t", "-0.1", 3, "delta_t must be greater than 0, found -0.100000000000000"},
        // A decimal comma: 0 for delta_t, then 01 in the ignored rest.
        {"delta_t", "0,01", 3,
         "delta_t must be greater than 0, found 0.00000000000000: '0,01' reads as two values, 0 "
         "and 01, since a comma separates values; the decimal point is '.' (0.01)"},
        {"delta_t", "0,5e-3", 3,
         "delta_t must be greater than 0, found 0.00000000000000: '0,5e-3' reads as two values, "
         "0 and 5e-3, since a comma separates values; the decimal point is '.' (0.5e-3)"},
        {"nout", "0", 4, "nout must lie from 1 to itmax or from -itmax to -1 (itmax = 3), found 0"},
        {"nout", "4", 4, "nout must lie from 1 to itmax or from -itmax to -1 (itmax = 3), found 4"},
        {"nout", "-4", 4,
         "nout must lie from 1 to itmax or from -itmax to -1 (itmax = 3), found -4"},
        {"nout", "-2147483648", 4,
         "nout must lie from 1 to itmax or from -itmax to -1 (itmax = 3), found -2147483648"},
        {"yd", "0", 6, "yd must not be 0"},
        {"yd", "-0.0", 6, "yd must not be 0"},
        // Below the smallest double: read as 0, and told so.
        {"delta_t", "1e-400", 3,
         "delta_t must be greater than 0, found '1e-400', which lies below the smallest number "
         "of double precision (about 4.9e-324) and reads as 0"},
        {"yd", "-1d-400", 6,
         "yd must not be 0, found '-1d-400', which lies below the smallest number of double "
         "precision (about 4.9e-324) and reads as 0"},
        // A decimal comma in yd alone: 0, then 5 in the ignored rest.
        {"yd", "0,5", 6,
         "yd must not be 0: '0,5' reads as two values, 0 and 5, since a comma separates values; "
         "the decimal point is '.' (0.5)"},
        // Step counts past 2^31 - 1 (tmax 0.3): refused before the run
        // rather than wrapped to a run of no steps.
        {"delta_t", "1e-10", 3,
         "tmax / delta_t gives 3000000000 steps; at most 2147483647 fit in one run: make delta_t "
         "at least 1.396983862573739e-10 or tmax at most 0.2147483647"},
        {"delta_t", "1.3969838619e-10", 3,
         "tmax / delta_t gives 2147483648 steps; at most 2147483647 fit in one run: make delta_t "
         "at least 1.396983862573739e-10 or tmax at most 0.29999999985531567"},
        {"tmax", "1e300", 3,
         "tmax / delta_t gives 1e+301 steps; at most 2147483647 fit in one run: make delta_t at "
         "least 4.656612875245797e+290 or tmax at most 214748364.70000002"},
        {"delta_t", "1e-320", 3,
         "tmax / delta_t lies beyond double precision; at most 2147483647 fit in one run: make "
         "delta_t at least 1.396983862573739e-10 or tmax at most 2.147459739457e-311"},
    };
    for (const auto& c : cases) {
        const slot* s = nullptr;
        for (const slot& x : slots)
            if (std::string(x.name) == c.name) s = &x;
        scratch_dir d;
        put_earlier_results(d);
        d.write("input.txt", with_value(s->line, s->index, c.value));
        run_result r = d.run();
        const std::string label = std::string(c.name) + " = " + c.value;
        EXPECT_EQ(r.status, 2) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(r.err, "slitbeam: input.txt:" + std::to_string(c.line) + ": " + c.what + "\n")
            << label;
        EXPECT_EQ(d.read("output.txt"), earlier_output) << label;
        EXPECT_EQ(d.read("outscreen.txt"), earlier_screen) << label;
    }
}

TEST(UndefinedParameters, DefinedEdgesRunNormally) {
    // Counts below 1 give empty tables; with no step at all nout is never used.
    struct {
        const char* label;
        std::string text;
        int headers; // snapshot headers in output.txt
        int bins;    // lines of outscreen.txt
        std::string err;
    } cases[] = {
        // Runs that simulate or count nothing say so at the start, with the values.
        {"nmax = 0", with_value(2, 0, "0"), 4, 10,
         "slitbeam: warning: input.txt: nmax = 0 (two slits take an even number of particles): "
         "the beam has no particle, so nothing will be simulated; the snapshots hold no particle "
         "and the histogram stays empty\n"},
        {"nmax = -3, one slit", with_value(2, 0, "-3", with_value(4, 0, "1")), 4, 10,
         "slitbeam: warning: input.txt: nmax = -3: the beam has no particle, so nothing will be "
         "simulated; the snapshots hold no particle and the histogram stays empty\n"},
        {"ns = 0", with_value(4, 2, "0"), 4, 0,
         "slitbeam: warning: input.txt: ns = 0: the histogram has no bin, so no particle can be "
         "counted; every crossing of the screen will be a screen warning on standard output\n"},
        {"ns = -1", with_value(4, 2, "-1"), 4, 0,
         "slitbeam: warning: input.txt: ns = -1: the histogram has no bin, so no particle can be "
         "counted; every crossing of the screen will be a screen warning on standard output\n"},
        {"ns = 1 counts", with_value(4, 2, "1"), 4, 1, ""},
        // the bar lines that follow are not read: a warning names them
        {"nbar = 0", with_value(10, 0, "0"), 4, 10,
         "slitbeam: warning: input.txt:11: 2 more bar lines follow; nbar is 0, so they are not "
         "read (nbar 2 would read them)\n"},
        {"nbar = -1", with_value(10, 0, "-1"), 4, 10,
         "slitbeam: warning: input.txt:11: 2 more bar lines follow; nbar is -1, so they are not "
         "read (nbar 2 would read them)\n"},
        {"tmax = 0, nout = 0", with_value(4, 1, "0", with_value(3, 0, "0")), 1, 10,
         "slitbeam: warning: input.txt: itmax = 0 (tmax = 0, delta_t = 0.1): tmax / delta_t makes "
         "no whole step, so nothing will be simulated; output.txt holds snapshot 0 only\n"},
        {"tmax < 0", with_value(3, 0, "-0.5"), 1, 10,
         "slitbeam: warning: input.txt: itmax = -4 (tmax = -0.5, delta_t = 0.1): tmax / delta_t "
         "makes no whole step, so nothing will be simulated; output.txt holds snapshot 0 only\n"},
        // a step count beyond 32 bits towards +x is refused (see the rejected
        // values); towards -x it is no whole step either
        {"tmax / delta_t below 32 bits", with_value(3, 0, "-1e300"), 1, 10,
         "slitbeam: warning: input.txt: itmax = -2147483648 (tmax = -1e+300, delta_t = 0.1): "
         "tmax / delta_t is no step count of 32 bits, so nothing will be simulated; output.txt "
         "holds snapshot 0 only\n"},
        {"delta_t > tmax", with_value(3, 1, "0.5"), 1, 10,
         "slitbeam: warning: input.txt: itmax = 0 (tmax = 0.3, delta_t = 0.5): tmax / delta_t "
         "makes no whole step, so nothing will be simulated; output.txt holds snapshot 0 only\n"},
    };
    for (const auto& c : cases) {
        scratch_dir d;
        put_earlier_results(d);
        d.write("input.txt", c.text);
        run_result r = d.run();
        EXPECT_EQ(r.status, 0) << c.label << "\n" << r.err;
        EXPECT_EQ(without_summary(r.err), c.err) << c.label;
        const std::string out = d.read("output.txt");
        int headers = 0;
        for (const auto& l : split_lines(out))
            headers += !l.empty() && l[0] == '#';
        EXPECT_EQ(headers, c.headers) << c.label;
        EXPECT_EQ(count_lines(d.read("outscreen.txt")), c.bins) << c.label;
        EXPECT_NE(d.read("outscreen.txt"), earlier_screen) << c.label;
    }
}

TEST(HugeCounts, EndInOutOfMemory) {
    if (sanitized) GTEST_SKIP() << "the sanitizer build cannot run under ulimit -v";
    // Up to the 32-bit limit, and the counts from which a 32-bit byte size
    // would overflow (2^26 rows of state, 2^28 reals).
    struct {
        const char* label;
        std::string text;
    } cases[] = {
        {"nmax = 2147483647", with_value(2, 0, "2147483647")},
        {"nmax = 67108864", with_value(2, 0, "67108864")},
        {"ns = 2147483647", with_value(4, 2, "2147483647")},
        {"ns = 268435456", with_value(4, 2, "268435456")},
        {"nbar = 2147483647", with_value(10, 0, "2147483647")},
        {"nbar = 268435456", with_value(10, 0, "268435456")},
    };
    for (const auto& c : cases) {
        scratch_dir d;
        put_earlier_results(d);
        d.write("input.txt", c.text);
        run_result r = d.run({}, "ulimit -v 200000;");
        EXPECT_EQ(r.status, 1) << c.label << "\n" << r.err;
        const std::string tail = "\nOut of memory\n";
        ASSERT_GE(r.err.size(), tail.size()) << c.label;
        EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << c.label << "\n" << r.err;
        EXPECT_EQ(d.read("output.txt"), earlier_output) << c.label;
        EXPECT_EQ(d.read("outscreen.txt"), earlier_screen) << c.label;
    }
}

// Runs a shell command line in d's working directory with standard error
// captured; the line itself decides where standard output goes.
run_result run_shell(const scratch_dir& d, const std::string& line) {
    const std::string err = d.root + "/stderr";
    const std::string cmd = "cd '" + d.path + "' && " + line + " 2>'" + err + "' </dev/null";
    int st = std::system(cmd.c_str());
    run_result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.err = read_file(err);
    return r;
}

// The result files of a complete run of the base file.
struct complete_run {
    std::string output, screen;
    complete_run() {
        scratch_dir d;
        d.write("input.txt", base_text());
        run_result r = d.run();
        EXPECT_EQ(r.status, 0) << r.err;
        output = d.read("output.txt");
        screen = d.read("outscreen.txt");
    }
};

// A result file that cannot be written. One that can be refused before the
// run (a directory, a missing directory) is, before anything is written;
// output.txt on a full disk ends the run there; a full disk at the end leaves
// the checkpoint of the finished steps, and --resume then writes the results.
TEST(ResultFiles, UnwritableFileEndsWithFileError) {
    const complete_run full;
    enum class after { untouched, partial, resumable };
    struct {
        const char* label;
        const char* broken; // the file that cannot be written
        std::function<void(const std::string&)> prepare;
        const char* message;
        after left;
        std::vector<std::string> args;
    } cases[] = {
        {"output.txt is a directory",
         "output.txt",
         [](const std::string& f) { fs::create_directory(f); },
         "slitbeam: cannot create output.txt: Is a directory\n",
         after::untouched,
         {}},
        {"outscreen.txt is a directory",
         "outscreen.txt",
         [](const std::string& f) { fs::create_directory(f); },
         "slitbeam: cannot create outscreen.txt: Is a directory\n",
         after::untouched,
         {}},
        {"summary in a missing directory",
         "no/such/dir/s.json",
         [](const std::string&) {},
         "slitbeam: cannot create no/such/dir/s.json: No such file or directory\n",
         after::untouched,
         {"--summary", "no/such/dir/s.json"}},
        {"output.txt on a full disk",
         "output.txt",
         [](const std::string& f) { fs::create_symlink("/dev/full", f); },
         "slitbeam: cannot write output.txt: No space left on device\n",
         after::partial,
         {}},
        {"outscreen.txt on a full disk",
         "outscreen.txt",
         [](const std::string& f) { fs::create_symlink("/dev/full", f); },
         "slitbeam: cannot write outscreen.txt: No space left on device\n"
         "slitbeam: slitbeam.ckpt holds the finished steps: once the results can be written, "
         "slitbeam --resume writes them\n",
         after::resumable,
         {}},
        {"summary on a full disk",
         "s.json",
         [](const std::string& f) { fs::create_symlink("/dev/full", f); },
         "slitbeam: cannot write s.json: No space left on device\n"
         "slitbeam: slitbeam.ckpt holds the finished steps: once the results can be written, "
         "slitbeam --resume writes them\n",
         after::resumable,
         {"--summary", "s.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        scratch_dir d;
        d.write("input.txt", base_text());
        put_earlier_results(d);
        fs::remove(d.file(c.broken));
        c.prepare(d.file(c.broken));
        run_result r = d.run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(without_summary(r.err), c.message);
        const bool screen_broken = std::string(c.broken) == "outscreen.txt";
        const bool output_broken = std::string(c.broken) == "output.txt";
        if (!screen_broken) {
            EXPECT_EQ(d.read("outscreen.txt"), earlier_screen);
        }
        // The files written at the end are checked before the run starts.
        if (c.left == after::untouched && !output_broken) {
            EXPECT_EQ(r.out.find("itmax"), std::string::npos) << "the run started";
            EXPECT_EQ(d.read("output.txt"), earlier_output);
        }
        EXPECT_EQ(d.exists("slitbeam.ckpt"), c.left == after::resumable);
        if (c.left != after::resumable) continue;
        EXPECT_EQ(d.read("output.txt"), full.output);
        // The disk has room again: the resume writes what was missing.
        fs::remove(d.file(c.broken));
        r = d.run(std::vector<std::string>{"--resume"} + c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(d.read("output.txt"), full.output);
        EXPECT_EQ(d.read("outscreen.txt"), full.screen);
        if (!c.args.empty()) {
            EXPECT_NE(d.read("s.json").find("\"exit_status\""), std::string::npos);
        }
        EXPECT_FALSE(d.exists("slitbeam.ckpt"));
    }
}

// A fresh run that cannot create output.txt leaves the checkpoint of an
// earlier run where it was: it goes only once the new run has its files.
TEST(ResultFiles, FreshRunKeepsTheOldCheckpointUntilItHasItsFiles) {
    scratch_dir d;
    d.write("input.txt", base_text());
    d.write("slitbeam.ckpt", "an earlier run's checkpoint\n");
    fs::create_directory(d.file("output.txt"));
    run_result r = d.run();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "slitbeam: cannot create output.txt: Is a directory\n");
    EXPECT_EQ(d.read("slitbeam.ckpt"), "an earlier run's checkpoint\n");
    fs::remove(d.file("output.txt"));
    r = d.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(d.exists("slitbeam.ckpt"));
}

// A FIFO (or a directory) where a file of the run is expected: refused at
// once with one line, never a run that hangs in open(). The timeout turns a
// hang into a failure.
TEST(ResultFiles, SpecialFilesAreRefusedWithoutBlocking) {
    const std::string fifo = ": it is a FIFO (named pipe), not a regular file\n";
    struct {
        const char* file;
        bool directory;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"output.txt", false, {}, "slitbeam: cannot create output.txt" + fifo},
        {"outscreen.txt", false, {}, "slitbeam: cannot create outscreen.txt" + fifo},
        {"s.json", false, {"--summary", "s.json"}, "slitbeam: cannot create s.json" + fifo},
        {"slitbeam.ckpt",
         false,
         {"--resume"},
         "slitbeam: cannot resume: cannot read slitbeam.ckpt" + fifo},
        {"slitbeam.ckpt",
         true,
         {"--resume"},
         "slitbeam: cannot resume: slitbeam.ckpt is a directory, not a checkpoint\n"},
        {"slitbeam.lock", false, {}, "slitbeam: cannot create slitbeam.lock" + fifo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.directory ? " a directory" : " a FIFO"));
        scratch_dir d;
        d.write("input.txt", base_text());
        if (std::string(c.file) != "output.txt") d.write("output.txt", earlier_output);
        if (c.directory)
            fs::create_directory(d.file(c.file));
        else
            ASSERT_EQ(mkfifo(d.file(c.file).c_str(), 0644), 0);
        const run_result r = d.run_under({"timeout", "-s", "KILL", "20"}, c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err, c.message);
        if (std::string(c.file) != "output.txt") {
            EXPECT_EQ(d.read("output.txt"), earlier_output);
        }
        EXPECT_FALSE(d.exists("outscreen.txt") && std::string(c.file) != "outscreen.txt");
    }
}

// Result files thrown away into /dev/null (a character device, which cannot
// be synced) make a complete run.
TEST(ResultFiles, CharacterDevicesAreAccepted) {
    for (const char* file : {"output.txt", "outscreen.txt"}) {
        SCOPED_TRACE(file);
        scratch_dir d;
        d.write("input.txt", base_text());
        fs::create_symlink("/dev/null", d.file(file));
        const run_result r = d.run({"--summary", "/dev/null"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(without_summary(r.err), "");
        EXPECT_TRUE(fs::is_symlink(d.file(file)));
        EXPECT_FALSE(
            d.read(std::string(file) == "output.txt" ? "outscreen.txt" : "output.txt").empty());
    }
}

// A run on a small file system (a tmpfs of size bytes, which only root can
// mount), with snapshots written behind the steps or at once; what the run
// left there and said. Skipped (nullopt) where nothing can be mounted.
struct full_disk_run {
    std::string status, out, err, output;
};
std::optional<full_disk_run> run_on_small_disk(const std::string& input, long long size,
                                               const std::string& env) {
    if (geteuid() != 0) return std::nullopt;
    scratch_dir d;
    const std::string small = d.file("small");
    std::filesystem::create_directory(small);
    const std::string mount =
        "mount -t tmpfs -o size=" + std::to_string(size) + " tmpfs " + shell_quote(small);
    if (std::system((mount + " 2>/dev/null").c_str()) != 0) return std::nullopt;
    // Unmounted however the test ends, before the directory is removed.
    struct mount_guard {
        std::string dir;
        ~mount_guard() { std::system(("umount " + shell_quote(dir) + " 2>/dev/null").c_str()); }
    } guard{small};
    {
        std::ofstream f(small + "/input.txt");
        f << input;
    }
    // The program may fill the small file system to the last byte: what the
    // shell keeps goes beside it.
    const std::string cmd =
        "cd " + shell_quote(small) + " && " + env + " " + shell_quote(slitbeam_binary()) +
        " -q -j 4 >" + shell_quote(d.file("out.txt")) + " 2>" + shell_quote(d.file("err.txt")) +
        "; echo $? >" + shell_quote(d.file("status.txt"));
    if (std::system(cmd.c_str()) != 0) return full_disk_run{"shell failed", "", "", ""};
    return full_disk_run{d.read("status.txt"), d.read("out.txt"), d.read("err.txt"),
                         read_file(small + "/output.txt")};
}

// How snapshots are written: behind the steps (small snapshots, the usual
// way) and at once, as they are formatted (large ones).
const char* const write_modes[] = {"", "SLITBEAM_WRITE_BEHIND=0"};

// A file system that fills up while snapshots go out: the run ends with the
// file error, and output.txt holds whole snapshots and then at most the
// start of one, never a gap.
TEST(ResultFiles, FullFileSystemEndsWithFileError) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const std::string input =
        read_file(std::string(source_dir()) + "/examples/double-slit/input.txt");
    // The run in a roomy directory shows what the prefix must be.
    scratch_dir roomy;
    roomy.write("input.txt", input);
    ASSERT_EQ(roomy.run({"-q"}).status, 0);
    const std::string full = roomy.read("output.txt");
    for (const char* mode : write_modes) {
        SCOPED_TRACE(mode);
        const auto r = run_on_small_disk(input, 300 * 1024, mode);
        if (!r) GTEST_SKIP() << "tmpfs cannot be mounted here";
        EXPECT_EQ(r->status, "2\n");
        EXPECT_EQ(r->err, "slitbeam: cannot write output.txt: No space left on device\n");
        ASSERT_GT(full.size(), r->output.size());
        EXPECT_TRUE(full.compare(0, r->output.size(), r->output) == 0) << "output.txt is no prefix";
        EXPECT_EQ(r->output.find(std::string(8, '\0')), std::string::npos)
            << "a hole in output.txt";
    }
}

// Regression: a snapshot written behind the steps that fails is found only
// after the next steps were taken; the run must still end as a run writing
// at once ends, before it tells the warnings of those steps. The fixture
// writes a snapshot every step, and its particles cross the screen outside
// it in a burst around step 42: disks that fill up at snapshots 39 to 44.
TEST(ResultFiles, FullFileSystemStopsBeforeTheNextWarnings) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    std::string input = fixture_text("warnings");
    const std::string counts = "2, 7, 6 ";
    ASSERT_NE(input.find(counts), std::string::npos);
    input.replace(input.find(counts), counts.size(), "2, 1000, 6 ");
    scratch_dir roomy;
    roomy.write("input.txt", input);
    const run_result all = roomy.run({"-q"});
    ASSERT_EQ(all.status, 0);
    const std::string full = roomy.read("output.txt");
    // The bar block and snapshot 0, then the snapshots of steps 1 to 1000.
    const long long snapshot = static_cast<long long>(full.size() - full.find("\n\n") - 2) / 1001;
    const long long bars = static_cast<long long>(full.find("\n\n")) + 2;
    const long long page = 4096;
    for (long long k = 39; k <= 44; ++k) {
        SCOPED_TRACE("full at snapshot " + std::to_string(k));
        // Pages for input.txt and for output.txt up to the middle of snapshot k.
        const long long size = page + (bars + k * snapshot + snapshot / 2 + page - 1) / page * page;
        std::optional<full_disk_run> ref;
        for (const char* mode : write_modes) {
            SCOPED_TRACE(mode);
            const auto r = run_on_small_disk(input, size, mode);
            if (!r) GTEST_SKIP() << "tmpfs cannot be mounted here";
            EXPECT_EQ(r->status, "2\n");
            EXPECT_EQ(r->err, "slitbeam: cannot write output.txt: No space left on device\n");
            EXPECT_TRUE(all.out.compare(0, r->out.size(), r->out) == 0)
                << "standard output is no prefix of the complete run's";
            EXPECT_TRUE(full.compare(0, r->output.size(), r->output) == 0);
            if (!ref) {
                ref = r;
            } else {
                EXPECT_EQ(r->out, ref->out) << "written behind the steps, other lines were told";
                EXPECT_EQ(r->output, ref->output);
            }
        }
    }
}

// A write of output.txt that fails at a chosen byte (the write error shim):
// in the bar block, in a header, inside the lines of a snapshot, past the
// first MiB of one (where the writer of a run of one process on several
// threads starts a second write), on the last byte of a snapshot. Whoever
// writes - that writer beside the formatting and the steps, the main thread
// behind the steps on one thread, or the threads at once - the run ends
// with the same message, status, standard output and output.txt: a prefix
// of the complete run's, never a hole.
TEST(ResultFiles, WriteErrorsEndTheRunAlikeForEveryWriter) {
    std::string input = read_file(std::string(source_dir()) + "/examples/double-slit/input.txt");
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"2000 ", "20000"},
                                   {"16.0, 0.01", "0.4, 0.01 "},
                                   {"2, 8, 60", "2, 4, 60"}}) {
        ASSERT_NE(input.find(from), std::string::npos) << from;
        input.replace(input.find(from), from.size(), to);
    }
    scratch_dir roomy;
    roomy.write("input.txt", input);
    ASSERT_EQ(roomy.run({"-q", "-j", "4"}).status, 0);
    const std::string full = roomy.read("output.txt");
    const long long bars = static_cast<long long>(full.find("\n\n")) + 2;
    const long long snapshot = (static_cast<long long>(full.size()) - bars) / 5;
    ASSERT_GT(snapshot, 1LL << 20);
    const long long cuts[] = {10, bars + 20, bars + snapshot / 3, bars + snapshot + (1LL << 20) + 7,
                              bars + 3 * snapshot - 1};
    const std::vector<std::pair<std::string, std::vector<std::string>>> writers = {
        {"", {"-q", "-j", "4"}},
        {"", {"-q", "-j", "1"}},
        {"SLITBEAM_WRITE_BEHIND=0", {"-q", "-j", "4"}}};
    for (const long long cut : cuts) {
        SCOPED_TRACE("fails after " + std::to_string(cut) + " bytes");
        std::optional<run_result> first;
        std::string first_output;
        for (const auto& [env, args] : writers) {
            SCOPED_TRACE(env + " " + args.back());
            scratch_dir d;
            d.write("input.txt", input);
            // (The ASan runtime of a sanitizer build wants to come first
            // among the libraries; the shim only passes calls on.)
            const char* asan = std::getenv("ASAN_OPTIONS");
            const std::string asan_options =
                std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0";
            const run_result r = d.run(
                args, "LD_PRELOAD=" + shell_quote(SLITBEAM_WRITE_ERROR_SHIM) +
                          " ASAN_OPTIONS=" + shell_quote(asan_options) +
                          " SLITBEAM_FAIL_WRITES=output.txt:" + std::to_string(cut) + ":5 " + env);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "slitbeam: cannot write output.txt: Input/output error\n");
            const std::string output = d.read("output.txt");
            EXPECT_EQ(static_cast<long long>(output.size()), cut);
            EXPECT_TRUE(full.compare(0, output.size(), output) == 0) << "output.txt is no prefix";
            if (!first) {
                first = r;
                first_output = output;
            } else {
                EXPECT_EQ(r.out, first->out);
                EXPECT_EQ(output, first_output);
            }
        }
    }
}

TEST(ResultFiles, ReadOnlyDirectory) {
    scratch_dir d;
    d.write("input.txt", base_text());
    // Root may write into any directory, so as root the program runs as the
    // unprivileged user nobody, from a copy of the binary it can reach.
    std::string prefix;
    std::string binary = slitbeam_binary();
    if (::geteuid() == 0) {
        prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        const std::string copy = d.root + "/slitbeam";
        fs::copy_file(binary, copy);
        binary = copy;
        fs::permissions(d.root, fs::perms::owner_all | fs::perms::others_read |
                                    fs::perms::others_exec | fs::perms::group_read |
                                    fs::perms::group_exec);
        fs::permissions(copy, fs::perms::owner_all | fs::perms::others_read |
                                  fs::perms::others_exec | fs::perms::group_read |
                                  fs::perms::group_exec);
        fs::permissions(d.file("input.txt"),
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        if (run_shell(d, prefix + "true").status != 0)
            GTEST_SKIP() << "cannot switch to an unprivileged user (setpriv failed)";
    }
    fs::permissions(d.path, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    run_result r = run_shell(d, prefix + "'" + binary + "' >/dev/null");
    EXPECT_EQ(r.status, 2);
    // The lock beside the results is the first file a run makes.
    EXPECT_EQ(r.err, "slitbeam: cannot create slitbeam.lock: Permission denied\n");
    EXPECT_FALSE(d.exists("output.txt"));
}

TEST(ResultFiles, UnwritableStandardOutputIsNotSuccess) {
    scratch_dir d;
    d.write("input.txt", base_text());
    run_result r = run_shell(d, "'" + std::string(slitbeam_binary()) + "' -q >/dev/full");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "slitbeam: cannot write standard output: No space left on device\n");
    // Standard output is checked at the end: the result files are complete.
    const complete_run full;
    EXPECT_EQ(d.read("output.txt"), full.output);
    EXPECT_EQ(d.read("outscreen.txt"), full.screen);
}

} // namespace

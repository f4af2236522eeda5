// The parameter file input.txt: a title line, then groups of values in free
// format, each group starting on a new line; and the echo of the parameters.
#include "parameters.h"

#include "file_safety.h"
#include "parallel.h"
#include "run_context.h"
#include "sinks.h"
#include "wall_screen.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <xxhash.h>

namespace {

// Reads the file character by character through a block buffer, counting lines.
struct scanner {
    std::FILE* in = nullptr;
    char buf[1 << 16];
    std::size_t pos = 0, len = 0;
    int line = 1;
    bool nul = false; // a NUL byte was met
    bool failed = false;
    int err = 0;

    int peek() {
        if (pos == len) {
            if (failed) return EOF;
            len = std::fread(buf, 1, sizeof buf, in);
            pos = 0;
            if (len == 0) {
                if (std::ferror(in)) {
                    failed = true;
                    err = errno;
                }
                return EOF;
            }
        }
        return static_cast<unsigned char>(buf[pos]);
    }
    int get() {
        int c = peek();
        if (c == EOF) return EOF;
        ++pos;
        if (c == '\n' && line < INT_MAX) ++line; // a line count that cannot overflow
        if (c == 0) nul = true;
        return c;
    }
    // Skips what is left of the current line, line end included, keeping its
    // first characters in rest; stops at a NUL byte, which makes the file
    // invalid (a device of endless NULs ends the reading too).
    void skip_line(std::string& rest) {
        rest.clear();
        for (int c = get(); c != EOF && c != '\n' && c != 0; c = get())
            if (rest.size() < rest_kept) rest.push_back(static_cast<char>(c));
    }
    static constexpr std::size_t rest_kept = 200;

    // Skips a UTF-8 byte-order mark at the start of the file.
    void skip_bom() {
        while (len < 3 && !failed) {
            std::size_t got = std::fread(buf + len, 1, sizeof buf - len, in);
            if (got == 0) {
                if (std::ferror(in)) {
                    failed = true;
                    err = errno;
                }
                break;
            }
            len += got;
        }
        if (len >= 3 && std::memcmp(buf, "\xEF\xBB\xBF", 3) == 0) pos = 3;
    }
};

bool blank(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}
bool separator(int c) {
    return blank(c) || c == ',' || c == '\n';
}

enum class kind { integer, real };

// Whether t is a real number as the reader takes it: [sign] digits [. digits]
// or [sign] . digits, then [E|D [sign] digits]. The exponent letter becomes
// 'e', for strtod.
bool real_text(std::string& t) {
    std::size_t i = 0, n = t.size();
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t mant = 0;
    while (i < n && t[i] >= '0' && t[i] <= '9')
        ++i, ++mant;
    if (i < n && t[i] == '.') {
        ++i;
        while (i < n && t[i] >= '0' && t[i] <= '9')
            ++i, ++mant;
    }
    bool ok = mant > 0 && n < 64;
    if (ok && i < n) {
        char e = t[i];
        if (e == 'e' || e == 'E' || e == 'd' || e == 'D') {
            t[i] = 'e';
            ++i;
            if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
            std::size_t ed = 0;
            while (i < n && t[i] >= '0' && t[i] <= '9')
                ++i, ++ed;
            ok = ed > 0;
        }
        if (i != n) ok = false;
    }
    return ok;
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether text, from position i on, starts like a number: an optional sign,
// then a digit or a '.' and a digit.
bool number_like(const std::string& text, std::size_t i) {
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i < text.size() && text[i] == '.') ++i;
    return i < text.size() && digit(text[i]);
}

struct reader {
    scanner s;
    const char* name;
    read_result r;
    bool first_in_group = true;
    const char* last = ""; // the value read last, for messages about the rest of its line
    std::string last_text; // as it stands in the file
    kind last_kind = kind::real;
    std::string group; // the names of the current group's values, "xd, yd"
    int group_size = 0;

    explicit reader(std::FILE* in, const char* n) : name(n) { s.in = in; }

    bool fail(int line, const std::string& what) {
        r.status = read_status::bad_file;
        r.message = std::string(name) + ":" + std::to_string(line) + ": " + what;
        return false;
    }

    // A failed read of the file itself (a directory, an I/O error), met where
    // expected stands.
    bool io_failed(const std::string& expected) {
        if (s.failed) {
            fail(s.line, std::string("cannot read the file: ") + std::strerror(s.err) +
                             "; expected " + expected);
            return true;
        }
        return false;
    }

    static const char* kind_text(kind k) {
        return k == kind::integer ? "an integer (digits without a decimal point)"
                                  : "a real number (such as 2, 0.5, 1.5e-3 or 1.5d-3)";
    }
    static std::string value_text(const char* what, kind k) {
        return std::string(what) + ", " + kind_text(k);
    }

    // Reads the next value of the current group into token; line receives the
    // line it stands on.
    bool token(std::string& tok, int& line, const char* what, kind k) {
        int commas = 0;
        int c;
        for (;;) {
            c = s.peek();
            if (c == EOF || !separator(c)) break;
            if (c == ',') {
                ++commas;
                if (commas > 1 || first_in_group)
                    return fail(s.line, std::string("empty value before ") + what +
                                            " (two commas, or a comma before the first value)");
            }
            s.get();
        }
        if (io_failed(value_text(what, k))) return false;
        if (c == EOF)
            return fail(s.line, "the file ends where " + value_text(what, k) + ", is expected");
        line = s.line;
        tok.clear();
        while ((c = s.peek()) != EOF && !separator(c)) {
            s.get();
            if (c == 0)
                return fail(line, "a NUL byte where " + value_text(what, k) + ", is expected");
            if (tok.size() < 64) tok.push_back(static_cast<char>(c));
        }
        if (io_failed(value_text(what, k))) return false;
        if (first_in_group) {
            group.clear();
            group_size = 0;
        }
        group += (group_size++ > 0 ? ", " : "") + std::string(what);
        first_in_group = false;
        last = what;
        last_text = tok;
        last_kind = k;
        return true;
    }

    // The token as it stands in a message; control characters and bytes
    // beyond ASCII are written as \xHH so that the message stays one plain
    // line and sends the terminal nothing but text.
    static std::string shown(const std::string& tok) {
        std::string t = "'";
        for (char ch : tok) {
            unsigned char u = static_cast<unsigned char>(ch);
            if (u < 0x20 || u >= 0x7f) {
                const char* hex = "0123456789abcdef";
                t += "\\x";
                t += hex[u >> 4];
                t += hex[u & 15];
            } else {
                t += ch;
            }
        }
        return t + (tok.size() < 64 ? "'" : "...'");
    }

    bool integer(int& v, const char* what, int* where = nullptr) {
        std::string tok;
        int line = 0;
        if (!token(tok, line, what, kind::integer)) return false;
        if (where) *where = line;
        std::size_t i = 0;
        if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) ++i;
        bool digits = i < tok.size();
        for (std::size_t j = i; j < tok.size(); ++j)
            if (tok[j] < '0' || tok[j] > '9') digits = false;
        if (!digits || tok.size() >= 64)
            return fail(line, std::string("expected ") + kind_text(kind::integer) + " for " + what +
                                  ", found " + shown(tok));
        errno = 0;
        long long x = std::strtoll(tok.c_str(), nullptr, 10);
        if (errno == ERANGE || x < INT_MIN || x > INT_MAX)
            return fail(line, std::string("the value of ") + what + ", " + tok +
                                  ", lies outside the 32-bit range -2147483648 to 2147483647");
        v = static_cast<int>(x);
        return true;
    }

    bool real(double& v, const char* what, int* where = nullptr) {
        std::string tok;
        int line = 0;
        if (!token(tok, line, what, kind::real)) return false;
        if (where) *where = line;
        std::string t = tok;
        if (!real_text(t))
            return fail(line, std::string("expected ") + kind_text(kind::real) + " for " + what +
                                  ", found " + shown(tok));
        double x = std::strtod(t.c_str(), nullptr);
        if (std::isinf(x))
            return fail(line, std::string("the value of ") + what + ", " + tok +
                                  ", lies beyond the range of double precision");
        v = x;
        return true;
    }

    // Ends the current group: the rest of its line is ignored, with a warning
    // when it starts like a number.
    bool end_group() {
        int line = s.line;
        std::string rest;
        s.skip_line(rest);
        first_in_group = true;
        if (s.nul)
            return fail(line, std::string("a NUL byte in the rest of the line after ") + last +
                                  "; expected text or the line end");
        if (io_failed(std::string("the rest of the line after ") + last)) return false;
        check_rest(line, rest);
        return true;
    }

    void warn(int line, const std::string& what) {
        r.warnings.push_back(std::string(name) + ":" + std::to_string(line) + ": " + what);
    }

    // The rest of a group's line after its last value: a number there is
    // most likely a typo, such as 200,000 for 200000 or 0,5 for 0.5 (read as
    // 200 and 0), or one value too many. Text (comments) is left alone.
    void check_rest(int line, const std::string& rest) {
        std::size_t i = 0;
        while (i < rest.size() && (blank(rest[i]) || rest[i] == ','))
            ++i;
        if (!number_like(rest, i)) return;
        // A comma straight after a value of plain digits, itself followed by
        // a digit, goes on with that number.
        const bool plain = last_text.find_first_not_of("+-0123456789") == std::string::npos;
        const bool goes_on = plain && i == 1 && rest[0] == ',' && digit(rest[1]);
        const std::size_t from = goes_on ? 0 : i;
        std::size_t to = from;
        while (to < rest.size() && !blank(rest[to]) && (goes_on || rest[to] != ','))
            ++to;
        std::string what = shown(rest.substr(from, std::min<std::size_t>(to - from, 64))) +
                           " after " + last + " is ignored (" + last + " is read as " + last_text +
                           "): ";
        if (goes_on && last_kind == kind::integer)
            what += "digit-group separators are not allowed";
        else if (goes_on)
            what += "a decimal comma or a digit-group separator is not allowed; the decimal "
                    "point is '.'";
        else
            what += "the group holds " + std::to_string(group_size) +
                    (group_size == 1 ? " value (" : " values (") + group +
                    "); one value too many, or a number split by a comma or a blank?";
        warn(line, what);
    }

    // After the last bar: lines that start with two numbers are most likely
    // bar lines beyond nbar. Reads to the end of the file, or to a NUL byte or
    // a read error, which end the looking and nothing else.
    void check_leftover_bars(int nbar) {
        int first = 0;
        long long count = 0;
        std::string text;
        while (s.peek() != EOF && !s.nul) {
            const int line = s.line;
            s.skip_line(text);
            std::size_t i = 0;
            std::string a, b;
            while (i < text.size() && blank(text[i]))
                ++i;
            while (i < text.size() && !separator(text[i]))
                a.push_back(text[i++]);
            while (i < text.size() && blank(text[i]))
                ++i;
            if (i < text.size() && text[i] == ',') ++i;
            while (i < text.size() && blank(text[i]))
                ++i;
            while (i < text.size() && !separator(text[i]))
                b.push_back(text[i++]);
            if (real_text(a) && real_text(b) && count++ == 0) first = line;
        }
        if (count == 0) return;
        const int m = nbar > 0 ? nbar : 0;
        const std::string n = std::to_string(count);
        warn(first, n + (count == 1 ? " more bar line follows" : " more bar lines follow") +
                        "; nbar is " + std::to_string(nbar) + ", so " +
                        (count == 1 ? "it is" : "they are") + " not read (nbar " +
                        std::to_string(m + count) + " would read " +
                        (count == 1 ? "it)" : "them)"));
    }
};

} // namespace

read_result read_parameters(std::FILE* in, const char* name, run_context& ctx) {
    reader rd(in, name);
    run_parameters& p = ctx.p;
    value_lines& ln = rd.r.lines;

    // Group 1: the whole first line, cut or padded to 80 characters; a
    // byte-order mark before it is no part of it.
    rd.s.skip_bom();
    std::memset(p.title, ' ', title_length);
    p.title[title_length] = '\0';
    {
        int n = 0, last = 0;
        long long total = 0;
        int c;
        while ((c = rd.s.get()) != EOF && c != '\n' && c != 0) {
            if (n < title_length) p.title[n++] = static_cast<char>(c);
            last = c;
            ++total;
        }
        // The CR of a CRLF line end belongs to the line end, not to the title.
        if (c == '\n' && last == '\r' && total <= title_length) p.title[total - 1] = ' ';
        if (rd.io_failed("the title line")) return rd.r;
        if (c == EOF && total == 0) {
            rd.fail(1, "the file is empty; expected the title line and the parameter groups");
            return rd.r;
        }
        if (rd.s.nul) {
            rd.fail(1, "a NUL byte in the title line; expected text");
            return rd.r;
        }
    }

    bool ok = rd.integer(p.nmax, "nmax", &ln.nmax) && rd.end_group() && rd.real(p.tmax, "tmax") &&
              rd.real(p.delta_t, "delta_t", &ln.delta_t) && rd.end_group() &&
              rd.integer(p.nslit, "nslit", &ln.nslit) && rd.integer(p.nout, "nout", &ln.nout) &&
              rd.integer(p.ns, "ns") && rd.end_group() && rd.real(p.vx0, "vx0") &&
              rd.real(p.vy0, "vy0") && rd.end_group() && rd.real(p.xd, "xd") &&
              rd.real(p.yd, "yd", &ln.yd) && rd.end_group() && rd.real(p.xs, "xs") &&
              rd.real(p.ys, "ys") && rd.real(p.y1, "y1") && rd.end_group() && rd.real(p.q, "q") &&
              rd.real(p.rx0, "rx0") && rd.end_group() && rd.real(p.yrange, "yrange") &&
              rd.end_group() && rd.integer(p.nbar, "nbar") && rd.end_group();
    if (!ok) return rd.r;

    // The bar tables are obtained before the bar lines are read.
    const std::size_t n = p.nbar > 0 ? static_cast<std::size_t>(p.nbar) : 0;
    for (auto [table, v] :
         {std::pair{"bar table xbar", &ctx.xbar}, {"bar table ybar", &ctx.ybar}}) {
        try {
            // Reserved, not filled: a count far beyond the bar lines the file
            // holds costs no memory until the lines are read. The memory is
            // asked for without an exception first: an allocator that may
            // return nothing (as the sanitizers' can be told to) answers
            // that, where it would end the process on a throwing request.
            void* probe = ::operator new(n * sizeof(double), std::nothrow);
            if (probe == nullptr) throw std::bad_alloc();
            ::operator delete(probe);
            v->clear();
            v->reserve(n);
        } catch (const std::bad_alloc&) {
            rd.r.status = read_status::no_memory;
            rd.r.table = table;
            rd.r.bytes = n * sizeof(double);
            return rd.r;
        }
    }
    for (int i = 0; i < p.nbar; ++i) {
        std::string xw = "xbar(" + std::to_string(i + 1) + ")";
        std::string yw = "ybar(" + std::to_string(i + 1) + ")";
        double x = 0, y = 0;
        if (!(rd.real(x, xw.c_str()) && rd.real(y, yw.c_str()) && rd.end_group())) return rd.r;
        ctx.xbar.push_back(x);
        ctx.ybar.push_back(y);
    }
    rd.check_leftover_bars(p.nbar);
    return rd.r;
}

int step_count(double tmax, double delta_t) {
    // The guard is a single-precision constant, 9.99999993922529e-09 as a double.
    constexpr double guard = static_cast<double>(1.0e-8f);
    return trunc_int(tmax / delta_t + guard);
}

namespace {

std::string short_real(double v);

// itmax for steps of delta_t up to tmax must fit in 32 bits: past 2^31 - 1
// the count wraps and the run would take no step at all. The message names
// the count, the largest that fits and the nearest values that give it.
std::string check_step_count(double tmax, double delta_t) {
    constexpr double guard = static_cast<double>(1.0e-8f);
    const double steps = tmax / delta_t + guard;
    if (!(steps >= 2147483648.0)) return {};
    // The smallest delta_t and the largest tmax that fit, as they read back.
    double d = tmax / 2147483647.0;
    while (!(tmax / d + guard < 2147483648.0))
        d = std::nextafter(d, INFINITY);
    double t = 2147483647.0 * delta_t;
    while (!(t / delta_t + guard < 2147483648.0))
        t = std::nextafter(t, 0.0);
    char count[48];
    std::snprintf(count, sizeof count, steps < 1e15 ? "%.0f" : "%.3g", std::floor(steps));
    return (std::isinf(steps) ? std::string("tmax / delta_t lies beyond double precision")
                              : "tmax / delta_t gives " + std::string(count) + " steps") +
           "; at most 2147483647 fit in one run: make delta_t at least " + short_real(d) +
           " or tmax at most " + short_real(t);
}

} // namespace

std::string check_parameters(const run_parameters& p, const value_lines& ln, const char* name) {
    auto at = [&](int line) { return std::string(name) + ":" + std::to_string(line) + ": "; };
    if (p.nslit != 1 && p.nslit != 2)
        return at(ln.nslit) + "nslit must be 1 or 2, found " + std::to_string(p.nslit);
    if (!(p.delta_t > 0)) {
        char tmp[40];
        *put_free_real(tmp, p.delta_t) = '\0';
        return at(ln.delta_t) + "delta_t must be greater than 0, found " + tmp;
    }
    if (const std::string why = check_step_count(p.tmax, p.delta_t); !why.empty())
        return at(ln.delta_t) + why;
    if (p.itmax >= 1) {
        long long a = p.nout < 0 ? -static_cast<long long>(p.nout) : p.nout;
        if (a == 0 || a > p.itmax)
            return at(ln.nout) + "nout must lie from 1 to itmax or from -itmax to -1 (itmax = " +
                   std::to_string(p.itmax) + "), found " + std::to_string(p.nout);
    }
    if (p.yd == 0) return at(ln.yd) + "yd must not be 0";
    return {};
}

namespace {

// A value in its shortest form that reads back the same.
std::string short_real(double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

} // namespace

std::vector<std::string> beam_warnings(const run_parameters& p) {
    std::vector<std::string> w;
    // Without a force a particle's vx keeps its sign (the wall only turns a
    // particle moving towards +x back), and an RK4 step adds to x h times
    // vx/6 + vx/3 + vx/3 + vx/6, which has that sign: x never grows when
    // vx0 <= 0.
    const bool no_force = p.nbar < 1 || p.q == 0;
    const std::string none = p.nbar < 1 ? "no bars" : "q = 0";
    if (!(p.vx0 > 0) && no_force)
        w.push_back("vx0 = " + short_real(p.vx0) + " with no force (" + none +
                    "): no particle ever moves towards +x, so none is counted on the screen");
    // The wall is tested in a step from x <= 0 to x > 0, with the height
    // before the step; it lets a particle through at a height |y| with
    // y1/2 <= |y| <= ys + y1/2 (two slits) or |y| <= 2 ys + y1 (one slit),
    // the bounds computed as the step computes them. A beam that starts at
    // x <= 0 then never gets beyond x = 0 at a height that a bin counts.
    if (p.rx0 <= 0) {
        const double top = p.nslit == 1 ? 2 * p.ys + p.y1 : p.ys + 0.5 * p.y1;
        const double bottom = p.nslit == 1 ? 0.0 : 0.5 * p.y1;
        if (top < bottom || top < 0) {
            const std::string g = p.nslit == 1 ? "one slit is open for |y| <= 2*ys + y1"
                                               : "two slits are open for y1/2 <= |y| <= y1/2 + ys";
            w.push_back("the wall at x = 0 has no opening (" + g +
                        ", with ys = " + short_real(p.ys) + " and y1 = " + short_real(p.y1) + ")" +
                        (p.xd >= 0
                             ? ": no particle is counted on the screen at xd = " + short_real(p.xd)
                             : std::string()));
        }
    }
    if (p.rx0 > 0)
        w.push_back("the beam starts beyond the wall (rx0 = " + short_real(p.rx0) +
                    " > 0): the wall acts only on a step from x <= 0 to x > 0, so the slits do "
                    "not act on a particle unless it first comes back to x <= 0");
    // A particle is counted in a step from x <= xd to x > xd.
    if (p.xd < p.rx0)
        w.push_back("the screen at xd = " + short_real(p.xd) +
                    " lies behind the start of the beam (rx0 = " + short_real(p.rx0) + "): " +
                    (no_force
                         ? "with no force (" + none + ") no particle is counted"
                         : "only a particle that the bars push back behind it can be counted"));
    return w;
}

void echo(const run_parameters& p) {
    std::fputs("\n ", stdout);
    std::fwrite(p.title, 1, title_length, stdout);
    std::fputc('\n', stdout);
    console_line l;
    add(l, "nmax          = ");
    add(l, p.nmax);
    say(l);
    l = {};
    add(l, "tmax, delta_t = ");
    add(l, p.tmax);
    add(l, p.delta_t);
    say(l);
    l = {};
    add(l, "nslit, nout,ns= ");
    add(l, p.nslit);
    add(l, p.nout);
    add(l, p.ns);
    say(l);
    l = {};
    add(l, "vx0, vy0      = ");
    add(l, p.vx0);
    add(l, p.vy0);
    say(l);
    l = {};
    add(l, "xd, yd        = ");
    add(l, p.xd);
    add(l, p.yd);
    say(l);
    l = {};
    add(l, "xs, ys, y1    = ");
    add(l, p.xs);
    add(l, p.ys);
    add(l, p.y1);
    say(l);
    l = {};
    add(l, "q, rx0        = ");
    add(l, p.q);
    add(l, p.rx0);
    say(l);
    l = {};
    add(l, "yrange        = ");
    add(l, p.yrange);
    say(l);
    l = {};
    add(l, "nbar          = ");
    add(l, p.nbar);
    say(l);
    std::fputc('\n', stdout);
}

namespace {

constexpr const char* input_name = "input.txt";

loaded_input failed(int status, std::string message) {
    loaded_input in;
    in.status = status;
    in.message = std::move(message);
    return in;
}

// The parameter file as the reader sees it: every block read from the file
// is added to the digest on its way, so that the values and the digest a
// checkpoint compares come from the same bytes, read once.
struct digested_file {
    int fd = -1;
    XXH3_state_t* state = nullptr;

    static ssize_t read(void* cookie, char* buf, std::size_t size) {
        auto* f = static_cast<digested_file*>(cookie);
        ssize_t n;
        do
            n = ::read(f->fd, buf, size);
        while (n < 0 && errno == EINTR);
        if (n > 0) XXH3_64bits_update(f->state, buf, static_cast<std::size_t>(n));
        return n;
    }
    static int close(void* cookie) { return ::close(static_cast<digested_file*>(cookie)->fd); }
};

// Reads and checks input.txt on this process.
loaded_input read_input(run_context& ctx) {
    run_parameters& p = ctx.p;
    const int fd = open_checked(input_name, O_RDONLY);
    if (fd < 0)
        return failed(exit_file, std::string(input_name) +
                                     ":1: cannot open the file: " + error_text(errno) +
                                     "; expected the title line, then the parameter groups");
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state(XXH3_createState(),
                                                                          XXH3_freeState);
    digested_file file{fd, state.get()};
    std::FILE* in = state
                        ? fopencookie(&file, "rb",
                                      {digested_file::read, nullptr, nullptr, digested_file::close})
                        : nullptr;
    if (in == nullptr) {
        ::close(fd);
        return failed(exit_memory, std::string("cannot obtain the buffer to read ") + input_name);
    }
    XXH3_64bits_reset(state.get());
    read_result r = read_parameters(in, input_name, ctx);
    // The rest of the file, which the reader had no need to read, belongs to
    // the digest too (only of a regular file: a device may never end).
    char rest[1 << 14];
    while (r.status == read_status::ok && regular && std::fread(rest, 1, sizeof rest, in) > 0) {
    }
    const std::uint64_t digest = XXH3_64bits_digest(state.get());
    std::fclose(in);
    if (r.status == read_status::no_memory)
        return failed(exit_memory, std::string("cannot obtain the ") + r.table + " (" +
                                       std::to_string(r.bytes) + " bytes)");
    if (r.status != read_status::ok) return failed(exit_file, r.message);

    if (p.nslit == 2 && p.nmax % 2 == 1) p.nmax = p.nmax - 1;
    p.itmax = step_count(p.tmax, p.delta_t);
    std::string why = check_parameters(p, r.lines, input_name);
    if (!why.empty()) return failed(exit_file, why);
    loaded_input read;
    read.digest = digest;
    read.warnings = std::move(r.warnings);
    for (const std::string& w : beam_warnings(p))
        read.warnings.push_back(std::string(input_name) + ": " + w);
    return read;
}

template <class T> void put_bytes(std::string& s, const T* v, std::size_t n) {
    s.append(reinterpret_cast<const char*>(v), n * sizeof(T));
}
template <class T> const char* take_bytes(const char* p, T* v, std::size_t n) {
    std::memcpy(v, p, n * sizeof(T));
    return p + n * sizeof(T);
}

} // namespace

loaded_input load_input(run_context& ctx) {
    // The printing rank reads the file; the others receive what it read: the
    // outcome, then the values and the bars.
    loaded_input in;
    std::string bytes;
    if (par::printing_rank()) {
        in = read_input(ctx);
        put_bytes(bytes, &in.status, 1);
        if (in.status == 0) {
            put_bytes(bytes, &ctx.p, 1);
            put_bytes(bytes, ctx.xbar.data(), ctx.xbar.size());
            put_bytes(bytes, ctx.ybar.data(), ctx.ybar.size());
        }
    }
    par::broadcast(bytes);
    if (!par::printing_rank()) {
        const char* q = take_bytes(bytes.data(), &in.status, 1);
        if (in.status == 0) {
            q = take_bytes(q, &ctx.p, 1);
            const std::size_t n = ctx.p.nbar > 0 ? static_cast<std::size_t>(ctx.p.nbar) : 0;
            try {
                ctx.xbar.resize(n);
                ctx.ybar.resize(n);
                q = take_bytes(q, ctx.xbar.data(), n);
                take_bytes(q, ctx.ybar.data(), n);
            } catch (const std::bad_alloc&) {
                in.status = exit_memory;
                in.message =
                    "cannot obtain the bar tables (" + std::to_string(2 * n * 8) + " bytes)";
            }
        }
    }
    // A rank without memory for the bars ends the run on every rank.
    if (par::largest(in.status) == exit_memory && in.status == 0) {
        in.status = exit_memory;
        in.message = "cannot obtain the bar tables on another process";
    }
    return in;
}

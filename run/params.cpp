// The parameter file input.txt: a title line, then groups of values in free
// format, each group starting on a new line; and the echo of the parameters.
#include "run_context.h"

#include "results.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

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
    // Skips what is left of the current line, line end included; stops at a
    // NUL byte, which makes the file invalid (a device of endless NULs ends
    // the reading too).
    void skip_line() {
        for (int c = get(); c != EOF && c != '\n' && c != 0; c = get()) {
        }
    }
};

bool blank(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}
bool separator(int c) {
    return blank(c) || c == ',' || c == '\n';
}

enum class kind { integer, real };

struct reader {
    scanner s;
    const char* name;
    read_result r;
    bool first_in_group = true;
    const char* last = ""; // the value read last, for messages about the rest of its line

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
        first_in_group = false;
        last = what;
        return true;
    }

    // The token as it stands in a message; control characters are written as
    // \xHH so that the message stays one plain line.
    static std::string shown(const std::string& tok) {
        std::string t = "'";
        for (char ch : tok) {
            unsigned char u = static_cast<unsigned char>(ch);
            if (u < 0x20 || u == 0x7f) {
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
        // [sign] digits [. digits] | [sign] . digits, then [E|D [sign] digits]
        std::string t = tok;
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
        if (!ok)
            return fail(line, std::string("expected ") + kind_text(kind::real) + " for " + what +
                                  ", found " + shown(tok));
        double x = std::strtod(t.c_str(), nullptr);
        if (std::isinf(x))
            return fail(line, std::string("the value of ") + what + ", " + tok +
                                  ", lies beyond the range of double precision");
        v = x;
        return true;
    }

    // Ends the current group: the rest of its line is ignored.
    bool end_group() {
        int line = s.line;
        s.skip_line();
        first_in_group = true;
        if (s.nul)
            return fail(line, std::string("a NUL byte in the rest of the line after ") + last +
                                  "; expected text or the line end");
        return !io_failed(std::string("the rest of the line after ") + last);
    }
};

} // namespace

read_result read_parameters(std::FILE* in, const char* name, run_context& ctx) {
    reader rd(in, name);
    run_parameters& p = ctx.p;
    value_lines& ln = rd.r.lines;

    // Group 1: the whole first line, cut or padded to 80 characters.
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
    std::size_t n = p.nbar > 0 ? static_cast<std::size_t>(p.nbar) : 0;
    std::size_t bytes = n * sizeof(double);
    ctx.xbar = static_cast<double*>(std::malloc(bytes > 0 ? bytes : 1));
    if (ctx.xbar == nullptr) {
        rd.r.status = read_status::no_memory;
        rd.r.table = "bar table xbar";
        rd.r.bytes = bytes;
        return rd.r;
    }
    ctx.ybar = static_cast<double*>(std::malloc(bytes > 0 ? bytes : 1));
    if (ctx.ybar == nullptr) {
        rd.r.status = read_status::no_memory;
        rd.r.table = "bar table ybar";
        rd.r.bytes = bytes;
        return rd.r;
    }
    for (int i = 0; i < p.nbar; ++i) {
        std::string xw = "xbar(" + std::to_string(i + 1) + ")";
        std::string yw = "ybar(" + std::to_string(i + 1) + ")";
        if (!(rd.real(ctx.xbar[i], xw.c_str()) && rd.real(ctx.ybar[i], yw.c_str()) &&
              rd.end_group()))
            return rd.r;
    }
    return rd.r;
}

int trunc_int(double v) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return INT_MIN;
    return static_cast<int>(v);
}

int step_count(double tmax, double delta_t) {
    // The guard is a single-precision constant, 9.99999993922529e-09 as a double.
    constexpr double guard = static_cast<double>(1.0e-8f);
    return trunc_int(tmax / delta_t + guard);
}

std::string check_parameters(const run_parameters& p, const value_lines& ln, const char* name) {
    auto at = [&](int line) { return std::string(name) + ":" + std::to_string(line) + ": "; };
    if (p.nslit != 1 && p.nslit != 2)
        return at(ln.nslit) + "nslit must be 1 or 2, found " + std::to_string(p.nslit);
    if (!(p.delta_t > 0)) {
        char tmp[40];
        *put_free_real(tmp, p.delta_t) = '\0';
        return at(ln.delta_t) + "delta_t must be greater than 0, found " + tmp;
    }
    if (p.itmax >= 1) {
        long long a = p.nout < 0 ? -static_cast<long long>(p.nout) : p.nout;
        if (a == 0 || a > p.itmax)
            return at(ln.nout) + "nout must lie from 1 to itmax or from -itmax to -1 (itmax = " +
                   std::to_string(p.itmax) + "), found " + std::to_string(p.nout);
    }
    if (p.yd == 0) return at(ln.yd) + "yd must not be 0";
    return {};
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

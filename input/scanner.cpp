// The free-format scanner of the parameter file.
#include "scanner.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace scan {

int scanner::peek() {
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

int scanner::get() {
    int c = peek();
    if (c == EOF) return EOF;
    ++pos;
    if (c == '\n' && line < INT_MAX) ++line; // a line count that cannot overflow
    if (c == 0) nul = true;
    return c;
}

void scanner::skip_line(std::string& rest) {
    rest.clear();
    for (int c = get(); c != EOF && c != '\n' && c != 0; c = get())
        if (rest.size() < rest_kept) rest.push_back(static_cast<char>(c));
}

void scanner::skip_bom() {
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

bool blank(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}
bool separator(int c) {
    return blank(c) || c == ',' || c == '\n';
}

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

namespace {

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

const char* kind_text(kind k) {
    return k == kind::integer ? "an integer (digits without a decimal point)"
                              : "a real number (such as 2, 0.5, 1.5e-3 or 1.5d-3)";
}
std::string value_text(const char* what, kind k) {
    return std::string(what) + ", " + kind_text(k);
}

// The token as it stands in a message; control characters and bytes beyond ASCII are written as
// \xHH so that the message stays one plain line.
std::string shown(const std::string& tok) {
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

// The group (2 to 11) of the value that t names, as a comment names it
// ("q,", "xbar(1)"); 0 when it names none.
int group_named(std::string t) {
    while (!t.empty() && (t.back() == ',' || t.back() == ':'))
        t.pop_back();
    if (const std::size_t paren = t.find('('); paren != std::string::npos) t.resize(paren);
    static const struct {
        const char* name;
        int group;
    } names[] = {{"nmax", 2},   {"tmax", 3},  {"delta_t", 3}, {"nslit", 4}, {"nout", 4},
                 {"ns", 4},     {"vx0", 5},   {"vy0", 5},     {"xd", 6},    {"yd", 6},
                 {"xs", 7},     {"ys", 7},    {"y1", 7},      {"q", 8},     {"rx0", 8},
                 {"yrange", 9}, {"nbar", 10}, {"xbar", 11},   {"ybar", 11}};
    for (const auto& n : names)
        if (t == n.name) return n.group;
    return 0;
}

} // namespace

// A value that is not a number but the name of a value, from the comment
// of a line: the group it names says whether a line is missing above (the
// groups took their values from the lines after theirs) or one too many.
std::string value_reader::line_hint(const std::string& tok) const {
    const int g = group_named(tok);
    if (g == 0 || g == group_number_) return {};
    return " (the name of a value of group " + std::to_string(g) +
           (g > group_number_ ? ": is a line missing above this one?)"
                              : ": is there a line too many above this one?)");
}

bool value_reader::fail(int line, const std::string& what) {
    r.status = read_status::bad_file;
    r.message = std::string(name_) + ":" + std::to_string(line) + ": " + what;
    return false;
}

void value_reader::begin_group(int number, std::string names) {
    group_number_ = number;
    group_names_ = std::move(names);
}

// Which group was being read and from which line, and the first group that
// took its values from more than one line, for a message about a value.
std::string value_reader::reading_context() const {
    std::string c = "; reading group " + std::to_string(group_number_) + " (" + group_names_ + ")";
    if (!first_in_group_) c += ", which started on line " + std::to_string(group_line_);
    if (span_number_ != 0 && span_number_ != group_number_)
        c += "; group " + std::to_string(span_number_) + " (" + span_names_ + ") started on line " +
             std::to_string(span_from_) + " and took " + span_value_ + " from line " +
             std::to_string(span_to_);
    if (span_number_ != 0) c += ": is a line missing, or a value?";
    return c;
}

// A message about a value of the current group, with where the group began.
bool value_reader::fail_reading(int line, const std::string& what) {
    return fail(line, what + reading_context());
}

// A failed read of the file itself (a directory, an I/O error), met where
// expected stands.
bool value_reader::io_failed(const std::string& expected) {
    if (s_.failed) {
        fail(s_.line, std::string("cannot read the file: ") + std::strerror(s_.err) +
                          "; expected " + expected);
        return true;
    }
    return false;
}

bool value_reader::title(char* title) {
    s_.skip_bom();
    std::memset(title, ' ', title_length);
    title[title_length] = '\0';
    int n = 0, last = 0;
    long long total = 0;
    int c;
    while ((c = s_.get()) != EOF && c != '\n' && c != 0) {
        if (n < title_length) title[n++] = static_cast<char>(c);
        last = c;
        ++total;
    }
    // The CR of a CRLF line end belongs to the line end, not to the title.
    if (c == '\n' && last == '\r' && total <= title_length) title[total - 1] = ' ';
    if (io_failed("the title line")) return false;
    if (c == EOF && total == 0)
        return fail(1, "the file is empty; expected the title line and the parameter groups");
    if (s_.nul) return fail(1, "a NUL byte in the title line; expected text");
    return true;
}

// Reads the next value of the current group into token; line receives the
// line it stands on.
bool value_reader::token(std::string& tok, int& line, const char* what, kind k) {
    int commas = 0;
    bool spaced = false; // a blank or a line end before the value
    int c;
    for (;;) {
        c = s_.peek();
        if (c == EOF || !separator(c)) break;
        if (c != ',') spaced = true;
        if (c == ',') {
            ++commas;
            if (commas > 1 || first_in_group_)
                return fail(s_.line, std::string("empty value before ") + what +
                                         " (two commas, or a comma before the first value)");
        }
        s_.get();
    }
    if (io_failed(value_text(what, k))) return false;
    if (c == EOF)
        return fail_reading(s_.line,
                            "the file ends where " + value_text(what, k) + ", is expected");
    line = s_.line;
    if (first_in_group_) {
        group_line_ = line;
    } else if (line != group_line_ && span_number_ == 0) {
        span_number_ = group_number_;
        span_names_ = group_names_;
        span_value_ = what;
        span_from_ = group_line_;
        span_to_ = line;
    }
    tok.clear();
    while ((c = s_.peek()) != EOF && !separator(c)) {
        s_.get();
        if (c == 0) return fail(line, "a NUL byte where " + value_text(what, k) + ", is expected");
        if (tok.size() < 64) tok.push_back(static_cast<char>(c));
    }
    if (io_failed(value_text(what, k))) return false;
    if (first_in_group_) {
        group_.clear();
        group_size_ = 0;
        group_text_.clear();
        group_reads_.clear();
        comma_between_digits_ = false;
        all_reals_ = true;
    } else {
        // "0,002": a value of plain digits, a comma and nothing else, and
        // digits again.
        const bool plain = last_text_.find_first_not_of("+-0123456789") == std::string::npos &&
                           !last_text_.empty();
        if (plain && commas == 1 && !spaced && !tok.empty() && digit(tok[0]))
            comma_between_digits_ = true;
        group_text_ += commas > 0 && !spaced ? "," : spaced && commas > 0 ? ", " : " ";
    }
    if (k != kind::real) all_reals_ = false;
    group_text_ += tok;
    group_reads_ += (group_size_ > 0 ? ", " : "") + std::string(what) + " = " + tok;
    group_ += (group_size_++ > 0 ? ", " : "") + std::string(what);
    first_in_group_ = false;
    last_ = what;
    last_text_ = tok;
    last_kind_ = k;
    return true;
}

bool value_reader::integer(int& v, const char* what, int* where) {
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
        return fail_reading(line, std::string("expected ") + kind_text(kind::integer) + " for " +
                                      what + ", found " + shown(tok) + line_hint(tok));
    errno = 0;
    long long x = std::strtoll(tok.c_str(), nullptr, 10);
    if (errno == ERANGE || x < INT_MIN || x > INT_MAX)
        return fail(line, std::string("the value of ") + what + ", " + tok +
                              ", lies outside the 32-bit range -2147483648 to 2147483647");
    v = static_cast<int>(x);
    return true;
}

bool value_reader::real(double& v, const char* what, int* where) {
    std::string tok;
    int line = 0;
    if (!token(tok, line, what, kind::real)) return false;
    if (where) *where = line;
    std::string t = tok;
    if (!real_text(t))
        return fail_reading(line, std::string("expected ") + kind_text(kind::real) + " for " +
                                      what + ", found " + shown(tok) + line_hint(tok));
    double x = std::strtod(t.c_str(), nullptr);
    if (std::isinf(x))
        return fail(line, std::string("the value of ") + what + ", " + tok +
                              ", lies beyond the range of double precision");
    // A value too small for double precision reads as 0; written as 0 it
    // has no other digit than 0 before its exponent.
    const std::size_t e = t.find('e');
    if (x == 0 && t.substr(0, e).find_first_of("123456789") != std::string::npos) {
        warn(line, shown(tok) + " for " + what +
                       " is read as 0: it lies below the smallest number of double precision "
                       "(about 4.9e-324)");
        r.lines.read_as_zero.emplace_back(what, tok);
    }
    v = x;
    return true;
}

bool value_reader::end_group() {
    int line = s_.line;
    std::string rest;
    s_.skip_line(rest);
    first_in_group_ = true;
    joined_.clear();
    if (s_.nul)
        return fail(line, std::string("a NUL byte in the rest of the line after ") + last_ +
                              "; expected text or the line end");
    if (io_failed(std::string("the rest of the line after ") + last_)) return false;
    if (!check_decimal_comma(line, rest)) check_rest(line, rest);
    return true;
}

// A group of reals on one line that holds more numbers than the group needs,
// where a comma stands between the digits of one value and the next with no
// blank: "16,0 0.01" for tmax, delta_t reads 16 and 0. Written with decimal
// commas, such a line splits each number in two. One warning names the line
// as it reads, and a message about one of its values says so too.
bool value_reader::check_decimal_comma(int line, const std::string& rest) {
    if (!comma_between_digits_ || !all_reals_ || group_line_ != line) return false;
    std::size_t i = 0;
    while (i < rest.size() && (blank(rest[i]) || rest[i] == ','))
        ++i;
    if (!number_like(rest, i)) return false;
    // The numbers that follow, as they stand.
    std::size_t end = 0;
    for (std::size_t j = 0; j < rest.size(); ++j) {
        const char ch = rest[j];
        if (!(digit(ch) || blank(ch) || ch == ',' || ch == '.' || ch == '+' || ch == '-' ||
              ch == 'e' || ch == 'E' || ch == 'd' || ch == 'D'))
            break;
        if (!blank(ch)) end = j + 1;
    }
    const std::string text = group_text_ + rest.substr(0, std::min<std::size_t>(end, 64));
    std::string point = text;
    for (std::size_t j = 1; j + 1 < point.size(); ++j)
        if (point[j] == ',' && digit(point[j - 1]) && digit(point[j + 1])) point[j] = '.';
    const std::string reads = shown(text) + " reads as " + group_reads_ +
                              ", the rest of the line ignored: a comma separates values, so a "
                              "decimal comma splits each number in two; the decimal point is "
                              "'.' (" +
                              shown(point).substr(1, shown(point).size() - 2) + ")";
    warn(line, reads);
    r.lines.comma_lines.emplace_back(line, reads);
    return true;
}

void value_reader::warn(int line, const std::string& what) {
    r.warnings.push_back(std::string(name_) + ":" + std::to_string(line) + ": " + what);
}

// The rest of a group's line after its last value: a number there is
// most likely a typo, such as 200,000 for 200000 or 0,5 for 0.5 (read as
// 200 and 0), or one value too many. Text (comments) is left alone.
void value_reader::check_rest(int line, const std::string& rest) {
    std::size_t i = 0;
    while (i < rest.size() && (blank(rest[i]) || rest[i] == ','))
        ++i;
    if (!number_like(rest, i)) return;
    // A comma straight after a value of plain digits, itself followed by
    // a digit, goes on with that number.
    const bool plain = last_text_.find_first_not_of("+-0123456789") == std::string::npos;
    const bool goes_on = plain && i == 1 && rest[0] == ',' && digit(rest[1]);
    const std::size_t from = goes_on ? 0 : i;
    std::size_t to = from;
    while (to < rest.size() && !blank(rest[to]) && (goes_on || rest[to] != ','))
        ++to;
    if (goes_on) joined_ = last_text_ + rest.substr(0, std::min<std::size_t>(to, 64));
    std::string what = shown(rest.substr(from, std::min<std::size_t>(to - from, 64))) + " after " +
                       last_ + " is ignored (" + last_ + " is read as " + last_text_ + "): ";
    if (goes_on && last_kind_ == kind::integer)
        what += "digit-group separators are not allowed";
    else if (goes_on)
        what += "a decimal comma or a digit-group separator is not allowed; the decimal "
                "point is '.'";
    else
        what += "the group holds " + std::to_string(group_size_) +
                (group_size_ == 1 ? " value (" : " values (") + group_ +
                "); one value too many, or a number split by a comma or a blank?";
    warn(line, what);
}

// After the last bar: lines that start with two numbers are most likely
// bar lines beyond nbar. Reads to the end of the file, or to a NUL byte or
// a read error, which end the looking and nothing else.
void value_reader::check_leftover_bars(int nbar) {
    int first = 0;
    long long count = 0;
    std::string text;
    while (s_.peek() != EOF && !s_.nul) {
        const int line = s_.line;
        s_.skip_line(text);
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
                    std::to_string(m + count) + " would read " + (count == 1 ? "it)" : "them)"));
}

} // namespace scan

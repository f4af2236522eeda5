// Fuzz target: the number fields put_e15 and put_i5 and the three line
// layouts. Every real field is checked against an independent reading of its
// text: the form [-]0.dddddd with E+dd / E-dd or +ddd / -ddd, right-aligned in
// 15 columns, must read back as the value rounded to six significant digits.
//
// Input: an integer and up to four reals, either as raw bytes (4 bytes of
// int, then 8 bytes per double) or, when the input starts with 'T', as text
// ("T 12 0.99999951 1e100").
#include "layout.h"

#include "fuzz_check.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Checks one real field against the value it was written from.
void check_real(const char* f, double v) {
    const std::string s(f, real_width);
    if (std::isnan(v)) {
        FUZZ_CHECK(s == "            NaN", "NaN written as '%s'", s.c_str());
        return;
    }
    if (std::isinf(v)) {
        FUZZ_CHECK(s == (v < 0 ? "      -Infinity" : "       Infinity"), "%g written as '%s'", v,
                   s.c_str());
        return;
    }
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ')
        ++i;
    const bool minus = s[i] == '-';
    FUZZ_CHECK(minus == std::signbit(v), "sign of %a in '%s'", v, s.c_str());
    FUZZ_CHECK(i >= (minus ? 2u : 3u), "too few leading blanks in '%s'", s.c_str());
    if (minus) ++i;
    FUZZ_CHECK(s.compare(i, 2, "0.") == 0, "no '0.' in '%s'", s.c_str());
    i += 2;
    const std::string digits = s.substr(i, 6);
    for (char c : digits)
        FUZZ_CHECK(c >= '0' && c <= '9', "digits of '%s'", s.c_str());
    i += 6;
    // The exponent: E and two digits, or three digits without the E.
    std::string exp = s.substr(i);
    const bool letter = !exp.empty() && exp[0] == 'E';
    if (letter) exp.erase(0, 1);
    FUZZ_CHECK(exp.size() == (letter ? 3u : 4u) && (exp[0] == '+' || exp[0] == '-'),
               "exponent of '%s'", s.c_str());
    for (std::size_t j = 1; j < exp.size(); ++j)
        FUZZ_CHECK(exp[j] >= '0' && exp[j] <= '9', "exponent of '%s'", s.c_str());
    const int e = std::atoi(exp.c_str());
    FUZZ_CHECK(letter == (std::abs(e) <= 99), "exponent form of '%s'", s.c_str());

    const double a = std::fabs(v);
    if (a == 0) {
        FUZZ_CHECK(digits == "000000" && e == 0, "zero written as '%s'", s.c_str());
        return;
    }
    FUZZ_CHECK(digits[0] != '0', "leading zero digit in '%s'", s.c_str());
    // The text read back against the value rounded to six significant digits.
    char ref[32];
    char* end = std::to_chars(ref, ref + sizeof ref, a, std::chars_format::scientific, 5).ptr;
    *end = '\0';
    const std::string back = "0." + digits + "e" + std::to_string(e);
    const double got = std::strtod(back.c_str(), nullptr);
    const double want = std::strtod(ref, nullptr);
    FUZZ_CHECK(got == want, "%.17g written as '%s', reads %.17g, rounded %s", v, s.c_str(), got,
               ref);
}

void check_int(const char* f, int v) {
    const std::string s(f, int_width);
    if (v > 99999 || v < -9999) {
        FUZZ_CHECK(s == "*****", "%d written as '%s'", v, s.c_str());
        return;
    }
    std::size_t i = s.find_first_not_of(' ');
    FUZZ_CHECK(i != std::string::npos, "blank field for %d", v);
    const std::string t = s.substr(i);
    for (std::size_t j = 0; j < t.size(); ++j)
        FUZZ_CHECK((t[j] >= '0' && t[j] <= '9') || (j == 0 && t[j] == '-' && t.size() > 1),
                   "%d written as '%s'", v, s.c_str());
    FUZZ_CHECK(std::strtol(t.c_str(), nullptr, 10) == v, "%d written as '%s'", v, s.c_str());
    FUZZ_CHECK(t.size() == 1 || t[t[0] == '-'] != '0', "leading zero in '%s' for %d", s.c_str(), v);
}

// A field written into the middle of a guarded buffer: it must take exactly its
// width and touch nothing around it.
constexpr char guard = 0x7f;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int iv = 0;
    double v[4] = {0, 0, 0, 0};
    int n = 0;
    if (size > 0 && data[0] == 'T') {
        std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
        const char* p = text.c_str();
        char* end = nullptr;
        long long x = std::strtoll(p, &end, 10);
        iv = x > 2147483647 ? 2147483647 : x < -2147483647 - 1 ? -2147483647 - 1 : int(x);
        for (p = end; n < 4; p = end) {
            double d = std::strtod(p, &end);
            if (end == p) break;
            v[n++] = d;
        }
    } else {
        unsigned char b[4] = {0, 0, 0, 0};
        std::memcpy(b, data, size < 4 ? size : 4);
        std::memcpy(&iv, b, 4);
        for (std::size_t off = 4; n < 4 && off + 8 <= size; off += 8)
            std::memcpy(&v[n++], data + off, 8);
    }

    char buf[3 * max_line];
    std::memset(buf, guard, sizeof buf);
    char* start = buf + max_line;
    FUZZ_CHECK(put_i5(start, iv) == start + int_width, "put_i5 width");
    FUZZ_CHECK(start[-1] == guard && start[int_width] == guard, "put_i5 wrote outside its field");
    check_int(start, iv);
    for (int j = 0; j < n; ++j) {
        std::memset(buf, guard, sizeof buf);
        FUZZ_CHECK(put_e15(start, v[j]) == start + real_width, "put_e15 width");
        FUZZ_CHECK(start[-1] == guard && start[real_width] == guard,
                   "put_e15 wrote outside its field");
        check_real(start, v[j]);
    }

    // The layouts are their fields in order, and a line end.
    std::string fields_i, fields_e;
    char f[real_width];
    put_i5(f, iv);
    fields_i.assign(f, int_width);
    for (int j = 0; j < n; ++j) {
        put_e15(f, v[j]);
        fields_e.append(f, real_width);
    }
    char line[max_line + 8];
    char* e = put_i5_4e15(line, iv, v, n);
    FUZZ_CHECK(std::string(line, e) == fields_i + fields_e + "\n", "layout (i5,4e15.6)");
    e = put_4e15(line, v, n);
    FUZZ_CHECK(std::string(line, e) == fields_e + "\n", "layout (4e15.6)");
    e = put_header(line, iv, v[0], ~iv);
    put_e15(f, v[0]);
    std::string header = "#" + fields_i + std::string(f, real_width);
    put_i5(f, ~iv);
    header += std::string(f, int_width) + "\n";
    FUZZ_CHECK(std::string(line, e) == header, "layout (1h#,i5,e15.6,i5)");
    return 0;
}

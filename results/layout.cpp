// Fixed-column number fields and the three line layouts built from them.
#include "results.h"

#include <charconv>
#include <cmath>
#include <cstring>

char* put_i5(char* p, int v) {
    if (v > 99999 || v < -9999) {
        std::memcpy(p, "*****", 5);
        return p + 5;
    }
    char tmp[8];
    int n = 0;
    unsigned u = v < 0 ? static_cast<unsigned>(-v) : static_cast<unsigned>(v);
    do {
        tmp[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) tmp[n++] = '-';
    int pad = 5 - n;
    for (int i = 0; i < pad; ++i)
        *p++ = ' ';
    while (n > 0)
        *p++ = tmp[--n];
    return p;
}

char* put_e15(char* p, double v) {
    if (std::isnan(v)) {
        std::memcpy(p, "            NaN", 15);
        return p + 15;
    }
    if (std::isinf(v)) {
        std::memcpy(p, v < 0 ? "      -Infinity" : "       Infinity", 15);
        return p + 15;
    }
    char digits[6];
    int e = 0;
    double a = std::fabs(v);
    if (a == 0.0) {
        std::memset(digits, '0', 6);
    } else {
        // "d.ddddde+XX": six significant digits, correctly rounded; the carry
        // into a seventh digit is already folded into the exponent.
        char tmp[32];
        const char* end =
            std::to_chars(tmp, tmp + sizeof tmp, a, std::chars_format::scientific, 5).ptr;
        digits[0] = tmp[0];
        std::memcpy(digits + 1, tmp + 2, 5);
        int x = 0;
        const char* q = tmp + 9; // after "d.ddddde" and the sign
        while (q < end)
            x = x * 10 + (*q++ - '0');
        e = (tmp[8] == '-' ? -x : x) + 1;
    }
    char f[16];
    int n = 0;
    if (std::signbit(v)) f[n++] = '-';
    f[n++] = '0';
    f[n++] = '.';
    std::memcpy(f + n, digits, 6);
    n += 6;
    int ae = e < 0 ? -e : e;
    if (ae <= 99) {
        f[n++] = 'E';
        f[n++] = e < 0 ? '-' : '+';
    } else {
        f[n++] = e < 0 ? '-' : '+';
        f[n++] = static_cast<char>('0' + ae / 100);
    }
    f[n++] = static_cast<char>('0' + ae / 10 % 10);
    f[n++] = static_cast<char>('0' + ae % 10);
    int pad = 15 - n;
    for (int i = 0; i < pad; ++i)
        *p++ = ' ';
    std::memcpy(p, f, n);
    return p + n;
}

char* put_i5_4e15(char* p, int i, const double* v, int n) {
    p = put_i5(p, i);
    for (int j = 0; j < n; ++j)
        p = put_e15(p, v[j]);
    *p++ = '\n';
    return p;
}

char* put_header(char* p, int it, double t, int nmax) {
    *p++ = '#';
    p = put_i5(p, it);
    p = put_e15(p, t);
    p = put_i5(p, nmax);
    *p++ = '\n';
    return p;
}

char* put_4e15(char* p, const double* v, int n) {
    for (int j = 0; j < n; ++j)
        p = put_e15(p, v[j]);
    *p++ = '\n';
    return p;
}

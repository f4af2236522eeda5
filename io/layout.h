// Fixed-column number layouts and free-format console lines: pure text, no
// file and no stream.
#pragma once

#include <cstddef>
#include <string_view>

// ---------------------------------------------------------------------------
// Number fields. Each writes exactly its width into p and returns p + width.

constexpr int int_width = 5;
constexpr int real_width = 15;

// Integer in 5 columns, right-aligned; "*****" when it needs more than 5.
char* put_i5(char* p, int v);

// Real in 15 columns as [-]0.dddddd followed by E+dd / E-dd, or by +ddd / -ddd
// for exponents beyond 99. Infinite values are "Infinity" / "-Infinity", not a
// number is "NaN", right-aligned in the same 15 columns.
char* put_e15(char* p, double v);

// Longest line any layout writes, line feed included.
constexpr int max_line = int_width + 4 * real_width + 1;

// Layout "(i5,4e15.6)": i, then n reals (0..4), then a line feed.
char* put_i5_4e15(char* p, int i, const double* v, int n);
// Layout "(1h#,i5,e15.6,i5)": "#", it, t, nmax, then a line feed.
char* put_header(char* p, int it, double t, int nmax);
// Layout "(4e15.6)": n reals (0..4), then a line feed.
char* put_4e15(char* p, const double* v, int n);

// Lengths of the lines of output.txt, line feeds included: every line of a
// kind has the same length, so each has a known offset in the file.
constexpr int bar_line = int_width + 2 * real_width + 1;        // 36
constexpr int header_line = 1 + 2 * int_width + real_width + 1; // 27
constexpr int particle_line = max_line;                         // 66

// ---------------------------------------------------------------------------
// Free-format console lines: one leading blank, then the items separated by
// single blanks; reals with 15 significant digits.

struct console_line {
    char text[512];
    int len = 0;
};
void add(console_line& l, std::string_view s);
void add(console_line& l, int v);
void add(console_line& l, double v);

// Appends the free-format text of a real (15 significant digits) to p.
char* put_free_real(char* p, double v);

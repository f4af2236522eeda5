// The text layer of slitbeam: fixed-column number layouts, the snapshot file
// output.txt, the histogram file outscreen.txt, free-format console lines, and
// the ways a run ends early (a stop, a file error, exhausted memory).
#pragma once

#include <cstddef>
#include <string_view>

// Exit statuses of the program.
constexpr int exit_ok = 0;     // complete run
constexpr int exit_memory = 1; // a table could not be obtained ("Out of memory")
constexpr int exit_file = 2;   // input.txt unreadable or invalid, a result file not writable
constexpr int exit_stop = 3;   // the run was stopped (divergence, equation count)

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
// Writes the line and a line feed on standard output.
void say(const console_line& l);

// Appends the free-format text of a real (15 significant digits) to p.
char* put_free_real(char* p, double v);

// ---------------------------------------------------------------------------
// Ending a run early.

// Flushes standard output, writes "STOP " and the text on standard error,
// flushes and closes the snapshot file with what it holds, exits with exit_stop.
[[noreturn]] void stop(std::string_view text);

// Reports a failed create, write or close of a file with the system's reason
// (errno value err) and exits with exit_file.
[[noreturn]] void file_error(const char* file, const char* action, int err);

// Reports that a table of the given size could not be obtained; the last line
// on standard error is "Out of memory". Exits with exit_memory.
[[noreturn]] void out_of_memory(const char* table, std::size_t bytes);

// Flushes standard output; a failure is a file error.
void flush_console();

// ---------------------------------------------------------------------------
// Result files.

// Writes one snapshot to output.txt: on the first call the file is created and
// the bar block written first. state holds nmax rows of x, y, vx, vy.
void output(int it, double t, const double* state, int nmax, const double* xbar, const double* ybar,
            int nbar);

// Appends already formatted snapshot text to output.txt (which output() must
// have opened); used by writers that format lines themselves.
void output_raw(const char* text, std::size_t len);

// Flushes and closes output.txt if it is open.
void close_output();

// Writes the screen histogram to outscreen.txt, one line per bin: position on
// the screen and count.
void outhist(const double* hist, double yd, int ns);

// Position of bin k (1..ns) on the screen, -yd/2 for the first bin to +yd/2 for
// the last, computed in extended precision and rounded once. 0.0 when ns is 1.
double bin_position(double yd, int k, int ns);

// ---------------------------------------------------------------------------
// The progress line of a long run: one line on standard error, redrawn in
// place a few times per second while the steps go on, and erased at the end.
// It is written only when standard error is a terminal, and never touches
// standard output or the result files. Console lines and the messages of a
// run that ends early erase it first, so that they stand whole.

// Step number from which progress_step looks at the clock again.
extern int progress_next;

// Starts the line for a run of itmax steps; enabled false (the -q option), or
// a standard error that is not a terminal, keeps it off for the whole run.
void progress_start(int itmax, bool enabled);

// Looks at the clock and redraws the line when it is due; call through
// progress_step.
void progress_check(int it);

// Called once per step with the step just completed. Costs one compare on
// most steps: the clock is read only every so many steps, so many that a read
// falls about every 50 ms.
inline void progress_step(int it) {
    if (it >= progress_next) progress_check(it);
}

// Erases the line (if it is shown) so that other text can go to the terminal;
// the next due update draws it again.
void progress_hide();

// Erases the line for good.
void progress_end();

// The parameter file input.txt: its values, the reader, the checks of the
// values whose run would be undefined, and the echo on standard output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

struct run_context;
struct run_description;

// Length of the title line.
constexpr int title_length = 80;

// The values of input.txt in file order, plus the derived step count itmax.
struct run_parameters {
    char title[title_length + 1] = {}; // padded with blanks, NUL-terminated
    int nmax = 0;
    double tmax = 0, delta_t = 0;
    int nslit = 0, nout = 0, ns = 0;
    double vx0 = 0, vy0 = 0;
    double xd = 0, yd = 0;
    double xs = 0, ys = 0, y1 = 0;
    double q = 0, rx0 = 0;
    double yrange = 0;
    int nbar = 0;
    int itmax = 0;
};

// The real values of input.txt by name, in file order, for the tools that
// name every value (the gnuplot assignments, the attributes of HDF5 files).
struct named_real {
    const char* name;
    double v;
};
std::vector<named_real> named_reals(const run_parameters& p);

// Line of input.txt on which some values stand, for messages about them.
struct value_lines {
    int nmax = 0, delta_t = 0, nslit = 0, nout = 0, yd = 0;
    // delta_t and yd as written when a comma and digits follow them ("0,01"),
    // else empty.
    std::string delta_t_joined, yd_joined;
    // The reals written below the smallest number of double precision, which
    // read as 0: each value's name and its text ("1e-400").
    std::vector<std::pair<std::string, std::string>> read_as_zero;
    // Lines of groups of reals that a decimal comma seems to have split
    // ("16,0 0.01" for tmax, delta_t), with what they read as: a message
    // about a value on such a line says so.
    std::vector<std::pair<int, std::string>> comma_lines;
};

// Outcome of reading input.txt.
enum class read_status { ok, bad_file, no_memory };

struct read_result {
    read_status status = read_status::ok;
    std::string message;    // one line, without "slitbeam: "; empty when ok
    std::size_t bytes = 0;  // size of the table that could not be obtained
    const char* table = ""; // its name
    value_lines lines;
    // Lines that read but look mistyped, each "input.txt:LINE: ...": a number
    // in the ignored rest of a group's line, bar lines beyond nbar.
    std::vector<std::string> warnings;
};

// Values that make a beam miss the screen or the slits (vx0, the wall's
// openings, rx0 and xd), one message each; empty when none does.
// wall_both_sides: the wall of the adaptive mode, which acts on a crossing
// either way (the fixed step tests only steps towards +x).
std::vector<std::string> beam_warnings(const run_parameters& p, bool wall_both_sides = false);

// Values with which the run simulates nothing or counts nothing (nmax below
// 1, itmax below 1, ns below 1), one message each, with the values; empty
// when none does. nmax and itmax as the run uses them.
std::vector<std::string> start_warnings(const run_parameters& p);

// Reads a parameter file from in (named name in messages): title, groups 2 to
// 10, then obtains ctx.xbar and ctx.ybar and reads the bar positions.
read_result read_parameters(std::FILE* in, const char* name, run_description& ctx);

// itmax from tmax and delta_t: truncation of tmax / delta_t + 1.0e-8 (the
// single-precision guard), or -2147483648 when that does not fit or is NaN.
int step_count(double tmax, double delta_t);

// Checks the values whose run would be undefined; returns an empty string when
// they are all right, else the message (naming line, parameter and range).
std::string check_parameters(const run_parameters& p, const value_lines& lines, const char* name);

// A value in its shortest form that reads back the same, for messages.
std::string short_real(double v);

// Writes the parameter echo on standard output.
void echo(const run_parameters& p);

// What reading input.txt in the working directory came to, with nmax made
// even for two slits, itmax derived and the values checked.
struct loaded_input {
    int status = 0;      // an exit status: 0, or the failure's
    std::string message; // what to write on standard error when status is not 0
    // Warnings about the values, on the printing process: the reader's and
    // the beam's.
    std::vector<std::string> warnings;
    // The digest (XXH3, 64 bits) of the bytes of input.txt that were read,
    // on the printing process; 0 elsewhere.
    std::uint64_t digest = 0;
};
// The most bytes a parameter file may hold (256 MiB: it is read in constant
// memory) and a setup file (64 MiB: it is read whole): a larger one, or a
// device that gives more, is refused before it is read whole.
constexpr long long max_parameter_bytes = 256LL << 20;
constexpr long long max_setup_bytes = 64LL << 20;

// Opens the parameter file or setup file name for reading as the run does:
// a FIFO, a socket or a block device is refused without blocking, and so is
// a regular file of more than most bytes. A descriptor, or -1 with why set
// to the reason (such as strerror's text).
int open_input(const char* name, long long most, std::string& why);

// The reason a file of bytes bytes (a regular file's size; -1 for a device
// that goes on) is refused, most being its limit.
std::string too_large(long long bytes, long long most);

// The parameter file the run reads: input.txt unless --input named another
// (relative to the working directory the run enters), named shown in
// messages (empty: by its name).
void use_input_file(const std::string& name, const std::string& shown = {});
// The parameter file's text held in memory instead, named name in messages.
void use_input_text(const std::string& name, const std::string& text);
// The parameter file's name as messages show it.
const char* input_file();

// Reads input.txt into ctx (bar tables included). Only the printing rank
// reads the file; every rank receives its values.
loaded_input load_input(run_context& ctx);

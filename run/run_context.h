// Run control of slitbeam: the parameters and tables of one run, the reader of
// input.txt and its echo, the beam set-up, the time stepping and the run frame.
#pragma once

#include "dynamics.h"

#include <cstddef>
#include <cstdio>
#include <string>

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

// Line of input.txt on which some values stand, for messages about them.
struct value_lines {
    int nmax = 0, delta_t = 0, nslit = 0, nout = 0, yd = 0;
};

// Everything one run owns. Tables are numbered from 0 here; row i of state
// (particle i + 1) is state[4 * i .. 4 * i + 3] = x, y, vx, vy.
struct run_context {
    run_parameters p;
    double* xbar = nullptr;
    double* ybar = nullptr;
    double* state = nullptr;
    double* hist = nullptr;
    int threads = 1; // particle stepping threads
};

// Outcome of reading input.txt.
enum class read_status { ok, bad_file, no_memory };

struct read_result {
    read_status status = read_status::ok;
    std::string message;    // one line, without "slitbeam: "; empty when ok
    std::size_t bytes = 0;  // size of the table that could not be obtained
    const char* table = ""; // its name
    value_lines lines;
};

// Reads a parameter file from in (named name in messages): title, groups 2 to
// 10, then obtains xbar and ybar and reads the bar positions. The bar tables
// are obtained with std::malloc and belong to ctx on success.
read_result read_parameters(std::FILE* in, const char* name, run_context& ctx);

// itmax from tmax and delta_t: truncation of tmax / delta_t + 1.0e-8 (the
// single-precision guard), or -2147483648 when that does not fit or is NaN.
int step_count(double tmax, double delta_t);

// Checks the values whose run would be undefined; returns an empty string when
// they are all right, else the message (naming line, parameter and range).
std::string check_parameters(const run_parameters& p, const value_lines& lines, const char* name);

// Writes the parameter echo on standard output.
void echo(const run_parameters& p);

// Fills state with the starting beam for one or two slits.
void setup_beam(run_context& ctx);

// Runs all itmax steps with the slit wall and the screen, counting crossings
// into hist and writing a snapshot every itmax / nout steps.
void time_stepping(run_context& ctx);

// ---------------------------------------------------------------------------
// Pieces of the time stepping shared by the one-thread loop and the stepping
// threads (crew).

// What a particle step needs of the run besides the force field.
struct stepping_geometry {
    int nslit = 0, ns = 0;
    double dt = 0, xd = 0, yd = 0, ys = 0, y1 = 0;
};
stepping_geometry make_geometry(const run_parameters& p);

// Advances the particle in row (x, y, vx, vy) by one step ending at time t and
// applies the slit wall and the screen. crossed tells whether it passed the
// screen towards +x, k is its bin index then. Returns false, with row
// unchanged and div filled, when the step meets a diverging state.
bool advance(const force_field& f, const stepping_geometry& g, double t, double* row, bool& crossed,
             int& k, divergence& div);

// Counts a screen crossing with bin index k into hist, or writes the warning
// line when k lies outside 1..ns.
void count_crossing(double* hist, int ns, int k);

// The steps of a run in chunks: a chunk ends at every snapshot step, at step
// itmax, and after at most chunk steps.
struct stepping_plan {
    int itmax = 0;
    int interval = 1;    // itmax / nout: a snapshot when it % interval == 0
    long long chunk = 1; // longest chunk, in steps
};
stepping_plan make_plan(const run_parameters& p);
// Last step of the chunk that starts at step a (1 <= a <= itmax).
int chunk_end(const stepping_plan& s, long long a);
bool snapshot_after(const stepping_plan& s, int it);

// The stepping threads of a run, each with a fixed contiguous range of
// particles. A crew exists from start_crew to end_crew; only the main thread
// calls these.
struct crew;
// Number of stepping threads a run uses: ctx.threads (0: every core), at most
// one per particle; 1 means the one-thread loop.
int crew_size(const run_context& ctx);
// Starts the threads, or returns nullptr when the run steps on one thread
// (crew_size 1, or the threads or their buffers could not be obtained).
crew* start_crew(run_context& ctx, const stepping_plan& plan);
// Takes the next chunk of the plan from every thread: counts its screen
// crossings into hist and writes its warnings, in step and particle order. On
// a diverging particle writes what came before it, ends the threads and stops
// the run just as the one-thread loop would.
void crew_steps(crew& c);
// Writes the snapshot after step it (the last step of the chunk just run).
void crew_snapshot(crew& c, int it, double t);
// Waits for the threads to end and releases the crew.
void end_crew(crew* c);

// Index of the screen bin for a crossing at height y: truncation of
// ((0.5 yd + y) / yd) ns + 1, or -2147483648 when that does not fit or is NaN.
int screen_index(double y, double yd, int ns);

// Converts v to a 32-bit integer by truncation toward zero; -2147483648 when
// the result does not fit or v is NaN.
int trunc_int(double v);

// Reads input.txt from the working directory into ctx (bar tables included),
// makes nmax even for two slits, derives itmax and checks the values whose run
// would be undefined. Every failure ends the process with its message.
void load_input(run_context& ctx);

// Command-line options.
struct options {
    int threads = 1;    // -j N; 0 means every core
    bool quiet = false; // -q: no progress line
    bool help = false;
    bool version = false;
    bool gnuplot = false; // --gnuplot: print the geometry for the plotting tools
};

// Parses the command line; on a bad option writes a usage line on standard
// error and returns false.
bool parse_options(int argc, char** argv, options& o);
int print_help();
int print_version();
// Reads input.txt and prints its values as gnuplot variable assignments.
int print_gnuplot_parameters();

// The whole run in the working directory; returns the exit status.
int run_frame(const options& o);

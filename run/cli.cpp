// The command line: options, help and version texts, and the parameter dump
// used by the plotting tools.
#include "file_safety.h"
#include "frame.h"
#include "hdf5_snapshots.h"
#include "integrators.h"
#include "options.h"

#include "lanes.h"
#include "parallel.h"
#include "run_context.h"
#include "setup_file.h"
#include "sinks.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#ifndef SLITBEAM_VERSION
#define SLITBEAM_VERSION "unknown"
#endif

namespace {

// The names of the table of formats, "text|hdf5".
std::string format_names() {
    std::string names;
    for (const format_entry& f : output_formats)
        names += (names.empty() ? "" : "|") + std::string(f.name);
    return names;
}

const std::string usage_line =
    "usage: slitbeam [-C DIR] [--input FILE] [-j N] [-q] [--summary FILE] [--energy-tolerance X] "
    "[--strict] [--check-sample N] [--accuracy X] [--checkpoint-every SECONDS] [--resume] "
    "[--adaptive TOL [--max-step H]] [--method NAME] [--format " +
    format_names() +
    "] | [--setup FILE] | --print-setup | --gnuplot | --help | --help-input | --version";

// An option of --help as its first column: padded to the column of the
// descriptions, or on a line of its own when it is longer.
std::string option_column(const std::string& option) {
    constexpr std::size_t column = 21;
    const std::string o = "  " + option;
    if (o.size() < column) return o + std::string(column - o.size(), ' ');
    return o + "\n" + std::string(column, ' ');
}

// A whole number from 0 to most, in decimal digits only.
bool whole_number(const char* s, long most, int& n) {
    if (s == nullptr || *s == '\0') return false;
    for (const char* c = s; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    errno = 0;
    const long v = std::strtol(s, nullptr, 10);
    if (errno == ERANGE || v > most) return false;
    n = static_cast<int>(v);
    return true;
}

bool thread_count(const char* s, int& n) {
    return whole_number(s, 4096, n);
}

// Whether a is the option name, given as "name VALUE" or "name=VALUE".
bool is_option(const std::string& a, const std::string& name) {
    return a == name || a.rfind(name + "=", 0) == 0;
}

// The value of the option name that a (argv[i]) gives: the next argument,
// with i moved onto it (nullptr when there is none), or what follows "=".
const char* option_value(const std::string& a, const std::string& name, int& i, int argc,
                         char** argv) {
    if (a == name) return i + 1 < argc ? argv[++i] : nullptr;
    return argv[i] + name.size() + 1;
}

// Whether v is a real written in decimal: a sign, digits with a point among
// or after them, an exponent (1e-8, .5, 2.); not a hexadecimal real, an
// infinity or a NaN, which strtod would take.
bool decimal_real(const char* v) {
    const char* p = v;
    if (*p == '+' || *p == '-') ++p;
    std::size_t digits = std::strspn(p, "0123456789");
    p += digits;
    if (*p == '.') {
        const std::size_t more = std::strspn(p + 1, "0123456789");
        digits += more;
        p += 1 + more;
    }
    if (digits == 0) return false;
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') ++p;
        const std::size_t e = std::strspn(p, "0123456789");
        if (e == 0) return false;
        p += e;
    }
    return *p == '\0';
}

// A whole argument that reads as a real number in decimal other than an
// infinity (one too large for a double reads as one).
bool finite_real(const char* v, double& x) {
    if (v == nullptr || !decimal_real(v)) return false;
    x = std::strtod(v, nullptr);
    return !std::isinf(x);
}

// A value as the refusal of its option shows it: empty when none was given.
std::string shown_value(const char* v) {
    return v == nullptr || *v == '\0' ? std::string() : printable(v);
}

bool usage_error(const std::string& why) {
    std::fprintf(stderr, "slitbeam: %s\n%s\n", why.c_str(), usage_line.c_str());
    return false;
}

// A bad value of an option, on one line.
bool bad_value(const std::string& why) {
    std::fprintf(stderr, "slitbeam: %s\n", why.c_str());
    return false;
}

// The options that only switch something on; false when a is none of them.
bool switch_option(const std::string& a, options& o) {
    if (a == "-h" || a == "--help") {
        o.help = true;
    } else if (a == "-V" || a == "--version") {
        o.version = true;
    } else if (a == "-q" || a == "--quiet") {
        o.quiet = true;
    } else if (a == "--help-input") {
        o.help_input = true;
    } else if (a == "--strict") {
        o.strict = true;
    } else if (a == "--print-setup") {
        o.print_setup = true;
    } else if (a == "--gnuplot") {
        o.gnuplot = true;
    } else if (a == "--resume") {
        o.resume = true;
    } else {
        return false;
    }
    return true;
}

// The options below take a value: each group answers nothing when a is none
// of its options, else whether the value was taken (false after the
// message).

// The run's files and checks: --input, --setup, --summary, the energy
// check, the self-check and the checkpoints.
std::optional<bool> file_or_check_option(const std::string& a, int& i, int argc, char** argv,
                                         options& o) {
    if (is_option(a, "--input")) {
        const char* v = option_value(a, "--input", i, argc, argv);
        if (v == nullptr || *v == '\0') return usage_error("--input needs a file name");
        o.input = v;
    } else if (is_option(a, "--setup")) {
        const char* v = option_value(a, "--setup", i, argc, argv);
        if (v == nullptr || *v == '\0') return usage_error("--setup needs a file name");
        o.setup_file = v;
    } else if (is_option(a, "--summary")) {
        const char* v = option_value(a, "--summary", i, argc, argv);
        if (v == nullptr || *v == '\0') return usage_error("--summary needs a file name");
        o.summary = v;
    } else if (is_option(a, "--energy-tolerance")) {
        double x = 0;
        if (!finite_real(option_value(a, "--energy-tolerance", i, argc, argv), x) || !(x > 0))
            return usage_error(refusal::energy_tolerance);
        o.energy_tolerance = x;
    } else if (is_option(a, "--check-sample")) {
        int n = 0;
        if (!whole_number(option_value(a, "--check-sample", i, argc, argv), 1000000, n))
            return usage_error(refusal::check_sample);
        o.check_sample = n;
    } else if (is_option(a, "--accuracy")) {
        double x = 0;
        if (!finite_real(option_value(a, "--accuracy", i, argc, argv), x) || !(x > 0))
            return usage_error(refusal::accuracy);
        o.accuracy = x;
    } else if (is_option(a, "--checkpoint-every")) {
        double x = 0;
        if (!finite_real(option_value(a, "--checkpoint-every", i, argc, argv), x) || !(x >= 0))
            return usage_error(refusal::checkpoint_every);
        o.checkpoint_every = x;
    } else {
        return std::nullopt;
    }
    return true;
}

// How the run steps and writes: --adaptive, --method, --max-step, --format.
std::optional<bool> stepping_option(const std::string& a, int& i, int argc, char** argv,
                                    options& o) {
    if (is_option(a, "--adaptive")) {
        double x = 0;
        const char* v = option_value(a, "--adaptive", i, argc, argv);
        if (!finite_real(v, x) || !(x >= finest_tolerance && x <= 0.1))
            return bad_value(adaptive_refusal(shown_value(v), x));
        o.adaptive = x;
    } else if (is_option(a, "--method")) {
        const char* v = option_value(a, "--method", i, argc, argv);
        if (v == nullptr || method_named(v) == nullptr) return usage_error(method_choices());
        o.method = v;
    } else if (is_option(a, "--max-step")) {
        double x = 0;
        const char* v = option_value(a, "--max-step", i, argc, argv);
        if (!finite_real(v, x) || !(x > 0)) return bad_value(max_step_refusal(shown_value(v)));
        o.max_step = x;
    } else if (is_option(a, "--format")) {
        const char* v = option_value(a, "--format", i, argc, argv);
        const format_entry* f = v != nullptr ? format_named(v) : nullptr;
        if (f == nullptr) return usage_error("--format needs " + format_choices());
        o.format = f->id;
    } else {
        return std::nullopt;
    }
    return true;
}

// Where and on how many threads: -C DIR and -j N, either as two arguments
// or as one.
std::optional<bool> place_option(const std::string& a, int& i, int argc, char** argv, options& o) {
    if (a == "-j" || a == "--threads") {
        if (i + 1 >= argc || !thread_count(argv[i + 1], o.threads))
            return usage_error(a + " needs a thread count from 0 (every core) to 4096");
        ++i;
    } else if (a == "-C" || a == "--directory") {
        if (i + 1 >= argc || argv[i + 1][0] == '\0') return usage_error(a + " needs a directory");
        o.directories.emplace_back(argv[++i]);
    } else if (a.rfind("--directory=", 0) == 0 || (a.rfind("-C", 0) == 0 && a.size() > 2)) {
        std::string d = a.substr(a[1] == 'C' ? 2 : 12);
        if (d.empty()) return usage_error("--directory needs a directory");
        o.directories.push_back(d);
    } else if (a.rfind("--threads=", 0) == 0 || (a.rfind("-j", 0) == 0 && a.size() > 2)) {
        const char* v = a[1] == 'j' ? argv[i] + 2 : argv[i] + 10;
        if (!thread_count(v, o.threads)) return usage_error(refusal::threads);
    } else {
        return std::nullopt;
    }
    return true;
}

// An argument that is no option of the program: false after the message.
bool unknown_argument(const std::string& a) {
    if (a.empty() || a[0] != '-')
        return usage_error(
            "unexpected argument '" + printable(a) +
            "': the run takes its parameters from input.txt (another file: --input FILE)");
    return usage_error("unknown option '" + printable(a) + "'");
}

// What the options ask together; false after the message.
bool options_agree(options& o) {
    if (!o.setup_file.empty()) {
        if (o.input != "input.txt" || o.print_setup)
            return usage_error("--setup names the run's setup file: give it without --input "
                               "and --print-setup");
        o.input = o.setup_file;
        o.setup = true;
    }
    if (const std::string why = method_refusal(o.method, o.adaptive); !why.empty())
        return bad_value(why);
    if (o.max_step > 0 && o.adaptive == 0) return bad_value(refusal::max_step_alone);
    return true;
}

} // namespace

bool parse_options(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (switch_option(a, o)) continue;
        std::optional<bool> taken = file_or_check_option(a, i, argc, argv, o);
        if (!taken) taken = stepping_option(a, i, argc, argv, o);
        if (!taken) taken = place_option(a, i, argc, argv, o);
        if (!taken) return unknown_argument(a);
        if (!*taken) return false;
    }
    return options_agree(o);
}

namespace {

// The exit statuses, the last part of --help.
const char* exit_status_help =
    "Exit status:\n"
    "  0  the run is complete\n"
    "  1  out of memory: a table or the threads of the run could not be obtained\n"
    "  2  input.txt missing or invalid, a result file not writable, a bad option,\n"
    "     a file named twice, another run in this directory; at the end of a run,\n"
    "     results that could not be written (continue with --resume)\n"
    "  3  the run was stopped (a diverging particle, or with --adaptive a step below\n"
    "     its floor); no histogram is written\n"
    "  4  stopped by SIGTERM, SIGINT or SIGUSR1 after writing slitbeam.ckpt;\n"
    "     continue with --resume (or before the first step: nothing was run)\n"
    "  5  with --strict: the run is complete but failed the energy check or the\n"
    "     self-check\n";

} // namespace

int print_help() {
    std::printf("%s\n"
                "\n"
                "Simulates a classical particle beam passing one or two slits in a wall at x = 0,\n"
                "deflected by fixed inverse-square scatterers (bars) and counted on a screen.\n"
                "Start it without arguments in a directory that holds input.txt, or name that\n"
                "directory with -C.\n"
                "\n"
                "Reads   input.txt      the parameter file, in the working directory (its groups:\n"
                "                       slitbeam --help-input)\n"
                "Writes  output.txt     bar positions and particle snapshots\n"
                "        outscreen.txt  the screen histogram\n"
                "Locks   slitbeam.lock  while the run goes on: one run per directory\n"
                "The parameters are echoed on standard output, with screen warnings. Values that\n"
                "look mistyped or keep the beam off the screen are named on standard error\n"
                "before the run starts; the run goes on. While the steps run, a progress line\n"
                "is shown on standard error when that is a terminal.\n"
                "\n"
                "Options:\n"
                "  -C DIR, --directory DIR\n"
                "                     run in DIR: enter it before any file is read or written\n"
                "  --input FILE       read the parameters from FILE instead of input.txt\n"
                "                     (relative to the directory the run is in); the results\n"
                "                     still go to the working directory\n"
                "  -j N, --threads N  step the particles on N threads (0: every core); the\n"
                "                     results are byte for byte those of one thread\n"
                "  -q, --quiet        quiets standard error only: no progress line, no warnings\n"
                "                     about input.txt, no summary. Standard output, the run's\n"
                "                     record, is the same with or without -q\n"
                "  --checkpoint-every SECONDS\n"
                "                     write the checkpoint slitbeam.ckpt that often (default 900;\n"
                "                     0: only when stopped by a signal)\n"
                "  --resume           continue the run that slitbeam.ckpt holds\n"
                "  --adaptive TOL     step each particle with its own step size (Dormand-Prince\n"
                "                     5(4), local error tolerance TOL, 1e-100 to 0.1), its wall\n"
                "                     and screen crossings located within the step; the steps\n"
                "                     are as long as TOL allows (delta_t sets only the times of\n"
                "                     the snapshots, which stay those of the fixed step; see\n"
                "                     docs/adaptive.md)\n"
                "  --max-step H       with --adaptive: no step longer than H\n"
                "  --method NAME      the integrator by name: rk4 (the fixed step, the default)\n"
                "                     or dopri5 (what --adaptive TOL chooses, and which needs it)\n"
                "%stext (the default): the snapshots in output.txt; hdf5: one\n"
                "                     openPMD file per snapshot, output_<step>.h5, and the\n"
                "                     histogram in outscreen.h5 beside outscreen.txt\n"
                "  --summary FILE     write the figures of the end-of-run summary to FILE as JSON\n"
                "  --energy-tolerance X\n"
                "                     relative change of a particle's energy beyond which the\n"
                "                     run warns that its step is too long (default 1e-3)\n"
                "  --strict           a run that fails the energy check or the self-check ends\n"
                "                     with exit status 5 (its result files are written all the\n"
                "                     same)\n"
                "  --check-sample N   the self-check: N particles (default 64), the hardest of\n"
                "                     the run and some at random, flown again by a reference\n"
                "                     at a much tighter tolerance and compared at every\n"
                "                     snapshot and screen crossing; 0: no self-check\n"
                "  --accuracy X       the self-check passes when no sampled particle is farther\n"
                "                     than X from the reference (default 1e-3)\n"
                "  --setup FILE       read the run from the setup file FILE (TOML: openings in\n"
                "                     any number, sampled beams; see docs/setups.md) instead\n"
                "                     of input.txt\n"
                "  --print-setup      read input.txt (or --input FILE) and print its setup file,\n"
                "                     whose run gives the same results, then stop\n"
                "  --gnuplot          read input.txt (or the --setup file) and print the slit and\n"
                "                     screen geometry as gnuplot variable assignments, then stop\n"
                "                     (used by tools/plot)\n"
                "  -h, --help         this text\n"
                "  --help-input       the layout of input.txt, group by group\n"
                "  -V, --version      the program's version\n"
                "\n"
                "%s",
                usage_line.c_str(), option_column("--format " + format_names()).c_str(),
                exit_status_help);
    return end_console();
}

int print_input_help() {
    std::fputs("input.txt: a title line, then groups of values, each group starting on a new\n"
               "line. "
               "Values are separated by blanks, commas or line ends; a group that\n"
               "needs more values than its line holds goes on on the next lines; whatever\n"
               "follows a group's last value on its line is ignored (room for a comment).\n"
               "Integers have no decimal point; reals may read 2, 0.5, 1.5e-3 or 1.5d-3. The\n"
               "decimal point is '.': a comma separates values, so 0,01 reads as two values,\n"
               "0 and 01.\n"
               "\n"
               "  1  title              the whole first line (80 characters are kept)\n"
               "  2  nmax               integer: number of particles (made even for two slits)\n"
               "  3  tmax, delta_t      reals: end time; length of one step (itmax =\n"
               "                        tmax/delta_t steps)\n"
               "  4  nslit, nout, ns    integers: slits (1 or 2); snapshot intervals (1 to\n"
               "                        itmax: a snapshot every itmax/nout steps); screen bins\n"
               "  5  vx0, vy0           reals: starting velocity of every particle\n"
               "  6  xd, yd             reals: x of the screen line; its height (not 0), centred\n"
               "                        on y = 0\n"
               "  7  xs, ys, y1         reals: xs is echoed only; ys the width of a slit; y1 the\n"
               "                        gap between the two slits (one slit: open for\n"
               "                        |y| <= 2*ys + y1)\n"
               "  8  q, rx0             reals: force strength of every bar (negative: it\n"
               "                        attracts); starting x of every particle (below 0)\n"
               "  9  yrange             real: echoed only\n"
               " 10  nbar               integer: number of bars\n"
               " 11  xbar, ybar         reals: one line per bar, its position\n"
               "\n"
               "Example (a double slit, four bars at its edges):\n"
               "  Double slit\n"
               "  2000                      nmax\n"
               "  16.0, 0.01                tmax, delta_t\n"
               "  2, 8, 60                  nslit, nout, ns\n"
               "  1.0, 0.0                  vx0, vy0\n"
               "  12.0, 12.0                xd, yd\n"
               "  0.0, 0.5, 1.0             xs, ys, y1\n"
               "  0.002, -2.0               q, rx0\n"
               "  3.0                       yrange\n"
               "  4                         nbar\n"
               "  0.05, -1.0\n"
               "  0.05, -0.5\n"
               "  0.05,  0.5\n"
               "  0.05,  1.0\n",
               stdout);
    return end_console();
}

int print_version() {
    if (par::printing_rank())
        std::printf("slitbeam %s (force law: %s, MPI: %s, HDF5: %s)\n", SLITBEAM_VERSION,
                    simd_path_name(current_simd_path()), par::with_mpi() ? "yes" : "no",
                    hdf5_built() ? "yes" : "no");
    return end_console();
}

int print_setup() {
    run_context ctx;
    const loaded_input in = load_input(ctx);
    if (in.status != 0) return input_failure(in);
    if (!par::printing_rank()) return end_console();
    std::string why;
    const std::string text = setup_text(ctx, why);
    if (text.empty()) {
        tell(std::string("slitbeam: ") + input_file() + ": " + why);
        return exit_file;
    }
    std::fputs(text.c_str(), stdout);
    return end_console();
}

int print_gnuplot_parameters() {
    run_context ctx;
    const loaded_input in = load_input(ctx);
    if (in.status != 0) return input_failure(in);
    if (!par::printing_rank()) return end_console();
    const run_parameters& p = ctx.p;
    // The title goes in single quotes, where gnuplot expands nothing; a quote
    // inside it is doubled.
    std::string t;
    for (int i = 0; i < title_length; ++i) {
        if (p.title[i] == '\'') t += '\'';
        t += p.title[i];
    }
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    std::printf("title = '%s'\n", t.c_str());
    std::printf("nmax = %d\nitmax = %d\nnslit = %d\nnout = %d\nns = %d\nnbar = %d\n", p.nmax,
                p.itmax, p.nslit, p.nout, p.ns, p.nbar);
    // Each real in its shortest form that reads back as the same value, with a
    // decimal point kept, or gnuplot would take 12 for an integer and divide
    // it as one.
    auto real = [](double x) {
        char v[40];
        for (int digits = 15; digits <= 17; ++digits) {
            std::snprintf(v, sizeof v, "%.*g", digits, x);
            if (std::strtod(v, nullptr) == x) break;
        }
        const bool whole = std::strspn(v, "-0123456789") == std::strlen(v);
        return std::string(v) + (whole ? ".0" : "");
    };
    for (const auto& r : named_reals(p))
        std::printf("%s = %s\n", r.name, real(r.v).c_str());
    // The wall as the run tests it (the HDF5 files hold the same values): its
    // line, and opening k (from 1) open from wall_lo_k to wall_hi_k.
    const geometry& g = ctx.geom;
    std::printf("wall_x = %s\nopenings = %d\n", real(g.wall_x).c_str(), g.openings);
    for (int k = 0; k < g.openings; ++k)
        std::printf("wall_lo_%d = %s\nwall_hi_%d = %s\n", k + 1, real(g.open[k].lo).c_str(), k + 1,
                    real(g.open[k].hi).c_str());
    // A setup file's bars of their own strengths.
    std::fputs(gnuplot_setup(ctx).c_str(), stdout);
    return end_console();
}

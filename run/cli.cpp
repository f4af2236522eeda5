// The command line: options, help and version texts, and the parameter dump
// used by the plotting tools.
#include "frame.h"
#include "options.h"

#include "lanes.h"
#include "parallel.h"
#include "run_context.h"
#include "sinks.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef SLITBEAM_VERSION
#define SLITBEAM_VERSION "unknown"
#endif

namespace {

const char* usage_line =
    "usage: slitbeam [-C DIR] [-j N] [-q] [--summary FILE] [--energy-tolerance X] "
    "[--checkpoint-every SECONDS] [--resume] [--format text|hdf5] | --gnuplot | --help | "
    "--version";

bool thread_count(const char* s, int& n) {
    if (s == nullptr || *s == '\0') return false;
    for (const char* c = s; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    errno = 0;
    long v = std::strtol(s, nullptr, 10);
    if (errno == ERANGE || v > 4096) return false;
    n = static_cast<int>(v);
    return true;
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

// A whole argument that reads as a real number other than an infinity (a NaN
// is left for the caller's range test to refuse).
bool finite_real(const char* v, double& x) {
    if (v == nullptr) return false;
    char* end = nullptr;
    x = std::strtod(v, &end);
    return end != v && *end == '\0' && !std::isinf(x);
}

bool usage_error(const std::string& why) {
    std::fprintf(stderr, "slitbeam: %s\n%s\n", why.c_str(), usage_line);
    return false;
}

} // namespace

bool parse_options(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "-V" || a == "--version") {
            o.version = true;
        } else if (a == "-q" || a == "--quiet") {
            o.quiet = true;
        } else if (a == "--gnuplot") {
            o.gnuplot = true;
        } else if (is_option(a, "--summary")) {
            const char* v = option_value(a, "--summary", i, argc, argv);
            if (v == nullptr || *v == '\0') return usage_error("--summary needs a file name");
            o.summary = v;
        } else if (is_option(a, "--energy-tolerance")) {
            double x = 0;
            if (!finite_real(option_value(a, "--energy-tolerance", i, argc, argv), x) || !(x > 0))
                return usage_error("--energy-tolerance needs a number above 0, such as 1e-3");
            o.energy_tolerance = x;
        } else if (is_option(a, "--format")) {
            const char* v = option_value(a, "--format", i, argc, argv);
            if (v == nullptr || (std::strcmp(v, "text") != 0 && std::strcmp(v, "hdf5") != 0))
                return usage_error("--format needs text (output.txt, the default) or hdf5");
            o.hdf5 = std::strcmp(v, "hdf5") == 0;
        } else if (a == "--resume") {
            o.resume = true;
        } else if (is_option(a, "--checkpoint-every")) {
            double x = 0;
            if (!finite_real(option_value(a, "--checkpoint-every", i, argc, argv), x) || !(x >= 0))
                return usage_error("--checkpoint-every needs a number of seconds (0: none)");
            o.checkpoint_every = x;
        } else if (a == "-j" || a == "--threads") {
            if (i + 1 >= argc || !thread_count(argv[i + 1], o.threads))
                return usage_error(a + " needs a thread count from 0 (every core) to 4096");
            ++i;
        } else if (a == "-C" || a == "--directory") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return usage_error(a + " needs a directory");
            o.directories.emplace_back(argv[++i]);
        } else if (a.rfind("--directory=", 0) == 0 || (a.rfind("-C", 0) == 0 && a.size() > 2)) {
            std::string d = a.substr(a[1] == 'C' ? 2 : 12);
            if (d.empty()) return usage_error("--directory needs a directory");
            o.directories.push_back(d);
        } else if (a.rfind("--threads=", 0) == 0 || (a.rfind("-j", 0) == 0 && a.size() > 2)) {
            const char* v = a[1] == 'j' ? argv[i] + 2 : argv[i] + 10;
            if (!thread_count(v, o.threads))
                return usage_error(
                    "the thread count must be a whole number from 0 (every core) to 4096");
        } else if (a.empty() || a[0] != '-') {
            return usage_error("unexpected argument '" + a +
                               "': the run takes its parameters from input.txt");
        } else {
            return usage_error("unknown option '" + a + "'");
        }
    }
    return true;
}

int print_help() {
    std::printf(
        "%s\n"
        "\n"
        "Simulates a classical particle beam passing one or two slits in a wall at x = 0,\n"
        "deflected by fixed inverse-square scatterers (bars) and counted on a screen.\n"
        "Start it without arguments in a directory that holds input.txt, or name that\n"
        "directory with -C.\n"
        "\n"
        "Reads   input.txt      the parameter file, in the working directory\n"
        "Writes  output.txt     bar positions and particle snapshots\n"
        "        outscreen.txt  the screen histogram\n"
        "The parameters are echoed on standard output, with screen warnings. Values that\n"
        "look mistyped or keep the beam off the screen are named on standard error\n"
        "before the run starts; the run goes on. While the steps run, a progress line\n"
        "is shown on standard error when that is a terminal.\n"
        "\n"
        "Options:\n"
        "  -C DIR, --directory DIR\n"
        "                     run in DIR: enter it before any file is read or written\n"
        "  -j N, --threads N  step the particles on N threads (0: every core); the\n"
        "                     results are byte for byte those of one thread\n"
        "  -q, --quiet        no progress line on a terminal; no warnings about input.txt,\n"
        "                     no summary on standard error\n"
        "  --checkpoint-every SECONDS\n"
        "                     write the checkpoint slitbeam.ckpt that often (default 900;\n"
        "                     0: only when stopped by a signal)\n"
        "  --resume           continue the run that slitbeam.ckpt holds\n"
        "  --format text|hdf5 text (the default): the snapshots in output.txt; hdf5: one\n"
        "                     openPMD file per snapshot, output_<step>.h5, and the\n"
        "                     histogram in outscreen.h5 beside outscreen.txt\n"
        "  --summary FILE     write the figures of the end-of-run summary to FILE as JSON\n"
        "  --energy-tolerance X\n"
        "                     relative change of a particle's energy beyond which the\n"
        "                     run warns that its step is too long (default 1e-3)\n"
        "  --gnuplot          read input.txt and print the slit and screen geometry as\n"
        "                     gnuplot variable assignments, then stop (used by tools/plot)\n"
        "  -h, --help         this text\n"
        "  -V, --version      the program's version\n"
        "\n"
        "Exit status:\n"
        "  0  the run is complete\n"
        "  1  out of memory: a table of the run could not be obtained\n"
        "  2  input.txt missing or invalid, a result file not writable, a bad option\n"
        "  3  the run was stopped (a diverging particle); no histogram is written\n"
        "  4  stopped by SIGTERM, SIGINT or SIGUSR1 after writing slitbeam.ckpt;\n"
        "     continue with --resume\n",
        usage_line);
    return end_console();
}

int print_version() {
    if (par::printing_rank())
        std::printf("slitbeam %s (force law: %s)\n", SLITBEAM_VERSION,
                    simd_path_name(current_simd_path()));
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
    const struct {
        const char* name;
        double v;
    } reals[] = {{"tmax", p.tmax}, {"delta_t", p.delta_t}, {"vx0", p.vx0},
                 {"vy0", p.vy0},   {"xd", p.xd},           {"yd", p.yd},
                 {"xs", p.xs},     {"ys", p.ys},           {"y1", p.y1},
                 {"q", p.q},       {"rx0", p.rx0},         {"yrange", p.yrange}};
    // Each real in its shortest form that reads back as the same value, with a
    // decimal point kept, or gnuplot would take 12 for an integer and divide
    // it as one.
    for (const auto& r : reals) {
        char v[40];
        for (int digits = 15; digits <= 17; ++digits) {
            std::snprintf(v, sizeof v, "%.*g", digits, r.v);
            if (std::strtod(v, nullptr) == r.v) break;
        }
        bool whole = std::strspn(v, "-0123456789") == std::strlen(v);
        std::printf("%s = %s%s\n", r.name, v, whole ? ".0" : "");
    }
    return end_console();
}

// The command line: options, help and version texts, and the parameter dump
// used by the plotting tools.
#include "run_context.h"

#include "results.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef SLITBEAM_VERSION
#define SLITBEAM_VERSION "unknown"
#endif

namespace {

const char* usage_line =
    "usage: slitbeam [-j N | --threads N] [-q | --quiet] | --gnuplot | --help | --version";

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
        } else if (a == "-j" || a == "--threads") {
            if (i + 1 >= argc || !thread_count(argv[i + 1], o.threads))
                return usage_error(a + " needs a thread count from 0 (every core) to 4096");
            ++i;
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
        "Start it without arguments in a directory that holds input.txt.\n"
        "\n"
        "Reads   input.txt      the parameter file, in the working directory\n"
        "Writes  output.txt     bar positions and particle snapshots\n"
        "        outscreen.txt  the screen histogram\n"
        "The parameters are echoed on standard output, with screen warnings. While the\n"
        "steps run, a progress line is shown on standard error when that is a terminal.\n"
        "\n"
        "Options:\n"
        "  -j N, --threads N  step the particles on N threads (0: every core); the\n"
        "                     results are byte for byte those of one thread\n"
        "  -q, --quiet        no progress line on a terminal\n"
        "  --gnuplot          read input.txt and print the slit and screen geometry as\n"
        "                     gnuplot variable assignments, then stop (used by tools/plot)\n"
        "  -h, --help         this text\n"
        "  -V, --version      the program's version\n"
        "\n"
        "Exit status:\n"
        "  0  the run is complete\n"
        "  1  out of memory: a table of the run could not be obtained\n"
        "  2  input.txt missing or invalid, a result file not writable, a bad option\n"
        "  3  the run was stopped (a diverging particle); no histogram is written\n",
        usage_line);
    flush_console();
    return exit_ok;
}

int print_version() {
    std::printf("slitbeam %s\n", SLITBEAM_VERSION);
    flush_console();
    return exit_ok;
}

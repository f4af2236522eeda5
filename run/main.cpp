// slitbeam: a classical particle beam through one or two slits, deflected by
// inverse-square scatterers and counted on a screen. Reads input.txt in the
// working directory and writes output.txt and outscreen.txt.
#include "file_safety.h"
#include "frame.h"
#include "options.h"
#include "parallel.h"
#include "parameters.h"
#include "setup_file.h"
#include "sinks.h"
#include "slitbeam/run.h"
#include "stop_signals.h"
#include "wait_policy.h"

#include "lanes.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// The code path of the force law named by SLITBEAM_SIMD: unset, empty or
// "auto" for the fastest this CPU has, else "avx512", "avx2", "baseline" or
// "scalar".
// Returns an empty string, or the message about a path that cannot be used.
static std::string choose_simd_path() {
    const char* v = std::getenv("SLITBEAM_SIMD");
    if (v == nullptr || *v == '\0' || std::strcmp(v, "auto") == 0) {
        use_simd_path(best_simd_path());
        return {};
    }
    const struct {
        const char* name;
        simd_path path;
    } named[] = {{"avx512", simd_path::avx512},
                 {"avx2", simd_path::avx2},
                 {"baseline", simd_path::baseline},
                 {"scalar", simd_path::scalar}};
    for (const auto& n : named) {
        if (std::strcmp(v, n.name) != 0) continue;
        if (simd_path_available(n.path)) {
            use_simd_path(n.path);
            return {};
        }
        return std::string("slitbeam: SLITBEAM_SIMD=") + v +
               ": this CPU cannot run that path (its best: " + simd_path_name(best_simd_path()) +
               ")";
    }
    std::string m = "slitbeam: SLITBEAM_SIMD=";
    for (const char* c = v; *c; ++c) { // control characters as \xHH, so that it stays one line
        char t[8];
        std::snprintf(t, sizeof t,
                      static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f ? "\\x%02X" : "%c",
                      static_cast<unsigned char>(*c));
        m += t;
    }
    return m + ": unknown code path; expected auto, avx512, avx2, baseline or scalar";
}

// The run the command line asks for, in the directory it entered.
static slitbeam::run_options run_options_of(const options& o) {
    slitbeam::run_options r;
    r.threads = o.threads;
    r.adaptive = o.adaptive;
    r.max_step = o.max_step;
    r.method = o.method;
    r.energy_tolerance = o.energy_tolerance;
    r.check_sample = o.check_sample;
    r.accuracy = o.accuracy;
    r.strict = o.strict;
    r.quiet = o.quiet;
    r.directory = ".";
    r.format = static_cast<slitbeam::output_format>(o.format); // the same values
    r.summary = o.summary;
    r.checkpoint_every = o.checkpoint_every;
    r.resume = o.resume;
    r.keep_results = false; // the files hold them
    return r;
}

// How OpenMP's threads wait is settled before its runtime reads its
// settings: where the runtime is linked into the program, by the program's
// first initialiser, which runs before the runtime's (the C library passes
// the arguments to initialisers); else in main, which starts the program
// again for it.
__attribute__((constructor(101))) static void wait_policy_at_load(int, char** argv, char**) {
    choose_wait_policy_at_load(argv);
}

int main(int argc, char** argv) {
    // How OpenMP's threads wait is settled before its runtime starts (at
    // load, or here by starting the program again); then, first thing, a stop
    // asked for while the run starts up (or reads a large checkpoint) is
    // noted, never the end of the process without a word.
    // A standard output whose reader has gone (slitbeam | head) is a failed
    // write, told at the end, never the end of the run.
    std::signal(SIGPIPE, SIG_IGN);
    catch_stop_signals();
    choose_wait_policy(argv);
    release_held_signals();
    par::session processes(argc, argv);
    const std::string simd = choose_simd_path();
    if (!simd.empty()) {
        if (par::printing_rank()) tell(simd);
        return exit_file;
    }
    options o;
    if (!parse_options(argc, argv, o)) return exit_file;
    for (const std::string& d : o.directories)
        if (chdir(d.c_str()) != 0) {
            if (par::printing_rank())
                tell("slitbeam: cannot enter " + printable(d) + ": " + std::strerror(errno));
            return exit_file;
        }
    if (o.help) return print_help();
    if (o.help_input) return print_input_help();
    use_input_file(o.input);
    use_setup_format(o.setup);
    if (o.print_setup) return print_setup();
    if (o.version) return print_version();
    if (o.gnuplot) return print_gnuplot_parameters();
    // Under mpirun, a build without MPI would make every process a whole run
    // of its own in the same directory.
    if (!par::with_mpi() && par::launched_size() > 1) {
        if (par::launched_rank() == 0)
            tell("slitbeam: this build has no MPI: mpirun started " +
                 std::to_string(par::launched_size()) +
                 " processes, each of which would make the whole run on its own; run it without "
                 "mpirun, or build slitbeam with MPI (make mpi)");
        return exit_file;
    }
    const slitbeam::setup s =
        o.setup ? slitbeam::setup::from_setup_file(o.input) : slitbeam::setup::from_file(o.input);
    return static_cast<int>(slitbeam::run(s, run_options_of(o), slitbeam::standard_streams()).how);
}

// The command line.
#pragma once

#include "formats.h"
#include "integrators.h"

#include "slitbeam/run.h"

#include <string>
#include <vector>

struct options {
    int threads = -1;   // -j N; 0 means every core, -1 that none was given
    bool quiet = false; // -q: no progress line
    bool help = false;
    bool version = false;
    bool help_input = false;              // --help-input: the groups of input.txt
    bool strict = false;                  // --strict: a failed energy check is exit status 5
    std::string input = "input.txt";      // --input FILE: the parameter file
    std::string setup_file;               // --setup FILE, as given
    bool setup = false;                   // --setup FILE: the input is a setup file (TOML)
    bool print_setup = false;             // --print-setup: print the parameter file's setup file
    bool gnuplot = false;                 // --gnuplot: print the geometry for the plotting tools
    std::string summary;                  // --summary FILE: the end-of-run figures as JSON
    double energy_tolerance = 1e-3;       // --energy-tolerance X
    int check_sample = 64;                // --check-sample N; 0: no self-check
    double accuracy = 1e-3;               // --accuracy X: of positions, for the self-check
    double checkpoint_every = 900;        // --checkpoint-every SECONDS; 0: only on a stop
    bool resume = false;                  // --resume: continue from slitbeam.ckpt
    double adaptive = 0;                  // --adaptive TOL; 0: the fixed step
    double max_step = 0;                  // --max-step H; 0: no cap
    std::string method;                   // --method NAME; empty: as --adaptive chooses
    output_format format{};               // --format NAME (text, the default)
    std::vector<std::string> directories; // -C DIR: entered in turn before anything else
    // A run called as a library: no file at all (the results stay in
    // memory), and who watches it (nullptr: nobody, or the standard streams).
    bool in_memory = false;
    slitbeam::observer* watch = nullptr;
};

// What the command line and the library say of a value they refuse.
namespace refusal {
constexpr const char* threads =
    "the thread count must be a whole number from 0 (every core) to 4096";
constexpr const char* energy_tolerance = "--energy-tolerance needs a number above 0, such as 1e-3";
constexpr const char* adaptive = "--adaptive needs a tolerance from 1e-100 to 0.1, such as 1e-8";
constexpr const char* max_step =
    "--max-step needs a step length above 0, such as 0.5 (it caps the steps of --adaptive)";
constexpr const char* max_step_alone =
    "--max-step caps the steps of the adaptive mode: give --adaptive TOL too";
constexpr const char* checkpoint_every = "--checkpoint-every needs a number of seconds (0: none)";
constexpr const char* check_sample =
    "--check-sample needs a whole number of particles from 0 (no self-check) to 1000000";
constexpr const char* accuracy =
    "--accuracy needs a distance above 0, such as 1e-3 (the self-check's bound on positions)";
} // namespace refusal

// The finest tolerance of the adaptive mode. Below about 2e-16 a tolerance is
// finer than double precision and a run stops at the step floor (status 3,
// the particle named); far below, the controller's figures (a state or its
// derivative over the tolerance, squared) leave the range of a double, and
// a run would end as if a particle had diverged.
constexpr double finest_tolerance = 1e-100;

// Why --adaptive (shown as given, empty when no value was) is refused.
inline std::string adaptive_refusal(const std::string& shown, double tol) {
    std::string why =
        shown.empty() ? std::string(refusal::adaptive)
                      : "--adaptive " + shown + ": " + std::string(refusal::adaptive).substr(11);
    if (tol > 0 && tol < finest_tolerance)
        why += " (below 1e-100 the step controller's figures leave the range of a double; below "
               "about 2e-16 a run stops at the step floor)";
    return why;
}

// Why --max-step (shown as given, empty when no value was) is refused.
inline std::string max_step_refusal(const std::string& shown) {
    if (shown.empty()) return refusal::max_step;
    return "--max-step " + shown + ": " + std::string(refusal::max_step).substr(11);
}

// "--method needs one of: rk4, dopri5"
inline std::string method_choices() {
    std::string names;
    for (const method_entry& m : methods())
        names += (names.empty() ? "" : ", ") + std::string(m.name);
    return "--method needs one of: " + names;
}

// Why --method NAME cannot run with --adaptive TOL (0: none given), or
// empty.
inline std::string method_refusal(const std::string& name, double adaptive) {
    if (name.empty()) return {};
    const method_entry* m = method_named(name);
    if (m == nullptr) return method_choices();
    if (m->adaptive == (adaptive > 0)) return {};
    return "--method " + name +
           (m->adaptive ? " steps each particle at its own pace: give --adaptive TOL too"
                        : " is a fixed step: it takes no --adaptive TOL");
}

// The integrator the options choose.
inline method_id chosen_method(const options& o) {
    if (const method_entry* m = method_named(o.method)) return m->id;
    for (const method_entry& m : methods())
        if (m.adaptive == (o.adaptive > 0)) return m.id;
    return method_id::rk4;
}

// Parses the command line; on a bad option writes a usage line on standard
// error and returns false.
bool parse_options(int argc, char** argv, options& o);
int print_help();
// The layout of input.txt, group by group.
int print_input_help();
int print_version();
// Reads input.txt and prints its values as gnuplot variable assignments.
int print_gnuplot_parameters();
// Reads input.txt and prints its setup file.
int print_setup();

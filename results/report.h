// What a run reports besides its result files: the warning and divergence
// lines of standard output, the end-of-run summary on standard error with the
// hints it gives, and the same figures as JSON for --summary.
#pragma once

#include "check_figures.h"
#include "dynamics.h"
#include "geometry.h"
#include "integrator.h"

#include <string>

// A real in the shortest form that reads back as the same value ("Infinity",
// "-Infinity" and "NaN" for the others).
std::string real_text(double v);

// The figures of a run, the same on every process.
struct run_summary {
    long long nmax = 0, counted = 0, outside = 0, never_reached = 0, mirrored = 0;
    long long screen_counts = 0, screen_warnings = 0;
    // Particles absorbed by an element of the geometry (not among those
    // that never reached the screen); -1 for a geometry without elements.
    long long absorbed = -1;
    long long drifted = 0;
    double max_drift = 0, closest = 0, pass_time = 0, tolerance = 0;
    double speed = 0; // of the beam at the start, for the step hint
    // How the particles were stepped: the integrator's mode, whether each
    // particle went at its own pace (then at tolerance adaptive_tol), force
    // evaluations (per particle and stage), accepted and rejected steps,
    // the smallest step and the particle (from 1) that took it.
    const char* mode = "fixed";
    bool own_pace = false;
    double adaptive_tol = 0;
    long long evaluations = 0, accepted = 0, rejected = 0;
    double smallest_step = 0;
    long long smallest_particle = 0;
    // What the fixed step does not see: particles that passed back through
    // a closed part of the wall, the first of them (from 1) and the time of
    // its pass; crossings binned at their end-of-step height in another bin
    // than where they crossed; the largest relative energy change that the
    // mirror at the wall made (excused by the energy check).
    long long passed_back = 0, first_back_particle = 0;
    double first_back_time = 0;
    long long late_bins = 0;
    double mirror_energy = 0;
    // The run's check of its own answer.
    check_figures check;
};
// "*** Warning: screen index = k" on standard output.
void say_screen_warning(int k);

// The divergence report line on standard output: the time, the component and
// its value.
void say_divergence(const divergence& div);

// The extra line on standard error for particle (from 1) that diverged in
// step it of length dt.
void tell_divergence(double dt, int particle, int it, const divergence& div);

// The line on standard error for particle (from 1) whose adaptive step fell
// below the floor: its time, position and step.
// The step floor's line: the particle, where and when, and the nearest bar
// when it lies within near_bar.
constexpr double near_bar = 0.01;
void tell_step_floor(int particle, const leg_stop& stop, const double* xbar, const double* ybar,
                     int nbar);
// Whether the summary has a smallest step to tell (none when no step was
// taken but those that ended at a snapshot time).
bool has_smallest_step(const run_summary& s);

// The summary on standard error: what became of the particles, and how well
// the run kept their energy (with a hint when it did not), for steps of dt.
void tell_summary(double dt, const run_summary& s);

// The hint for a step too long: a step that would keep the drift under the
// tolerance, and the closest pass to a bar seen.
std::string step_hint(double dt, const run_summary& s);

// The figures of a run as one JSON object, keys in a fixed order; title is
// the title line of title_length characters, padded with blanks. The
// geometry g follows the figures (geometry_json), then setup, what a setup
// file has beyond the parameter file, as the member "setup" (an object;
// empty: none), and run, the run's identity, goes last, so that the figures
// keep their places.
std::string summary_json(const char* title, int title_length, int itmax, const run_summary& s,
                         int steps_run, int status, const std::string& run, const geometry& g,
                         const std::string& setup = {});

// The self-check's line of the summary ("slitbeam: self-check: passed: ..."
// or "failed: ..." with the cure), and the warning of what the fixed step
// did not see (empty when it saw everything).
std::string check_line(const run_summary& s);
std::string blind_spot_warning(const run_summary& s);
// The self-check and the fixed step's blind spots as the summary holds them.
std::string check_json(const check_figures& c);
std::string blind_spots_json(const run_summary& s);

// The geometry as the summary holds it: {"wall_x": ..., "openings": [[lo,
// hi], ...], "screen_x": ..., "screen_height": ..., "bins": ...}.
std::string geometry_json(const geometry& g);

// Writes the summary file name with text on the printing process, synced;
// agreed errno or 0.
int write_summary(const std::string& name, const std::string& text);

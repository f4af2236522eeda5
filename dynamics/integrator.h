// The one interface the stepping loop calls to move particles along the time
// grid t = it dt: the fixed Runge-Kutta step of the parameter file
// (fixed_step.h) or the adaptive Dormand-Prince pair (adaptive.h), chosen
// once at start-up. An integrator advances a block of consecutive particles
// through the steps a to b, tells what happened at the wall and the screen
// through leg_notes, and reports the first particle that stopped the run.
// The adaptive one may also pause a block where its particles are, when the
// notes ask it to; the block is then taken up again from there.
#pragma once

#include "dynamics.h"
#include "geometry.h"

#include <climits>
#include <cstdint>

// Position in the order of the one-thread loop: step first, then particle.
inline long long loop_order(int it, int i) {
    return static_cast<long long>(it) << 32 | static_cast<unsigned>(i);
}
constexpr long long no_divergence = LLONG_MAX;

// The controller's memory starts at, and never falls below, ln 1e-4.
constexpr double log_facold_least = -9.210340371976182;

// What the adaptive integrator keeps of one particle between steps (zeros in
// the fixed mode). 64 bytes, written to checkpoints as they are.
struct particle_clock {
    double t = 0;                         // the time the particle's state is at
    double h = 0;                         // the next step to try; 0 until the first is chosen
    double log_facold = log_facold_least; // the controller's memory: the natural
                                          // logarithm of the last accepted error
    double hmin = 0;                      // smallest step accepted (0: none yet)
    std::int64_t evaluations = 0, accepted = 0, rejected = 0;
    std::int64_t flags = 0; // clock_right, clock_rejected
};
static_assert(sizeof(particle_clock) == 64);
constexpr std::int64_t clock_right = 1;    // on the +x side of the wall
constexpr std::int64_t clock_rejected = 2; // the last step tried was rejected
constexpr std::int64_t clock_stopped = 8;  // stopped the run: its leg is not
                                           // taken up again
constexpr std::int64_t clock_paused = 4;   // paused in a leg: the first force
                                           // evaluation when it goes on repeats
                                           // the last one and is not counted
constexpr std::int64_t clock_kink = 16;    // the next step is cut to end where
                                           // the particle enters or leaves the
                                           // hold about a bar

// The clock of a particle at time t in state y before its first step, the
// wall standing at x = wall_x.
inline particle_clock start_clock(double t, const double* y, double wall_x = 0) {
    particle_clock c;
    c.t = t;
    c.flags = y[0] > wall_x ? clock_right : 0;
    return c;
}

// What the stepping loop hears about particle i in grid step it.
class leg_notes {
  public:
    virtual ~leg_notes() = default;
    // Crossed the screen towards +x; k is the bin index.
    virtual void screen(int it, int i, int k) = 0;
    // Sent back at the wall; y is the state after the mirror.
    virtual void wall(int it, int i, const double* y) = 0;
    // What the fixed step does not see and the exact motion would: a pass
    // back through a closed part of the wall, a crossing binned at its
    // end-of-step height in another bin than the crossing's own height.
    enum class blind_spot { passed_back, late_bin };
    virtual void blind(int it, int i, blind_spot what) {
        (void)it;
        (void)i;
        (void)what;
    }
    // Asked between the steps of the adaptive mode: whether the block is
    // to pause where its particles are.
    virtual bool pause() { return false; }
};

// The particle that stopped the run: its place in loop order, and why.
struct leg_stop {
    long long at = no_divergence;
    bool floor = false;                // the adaptive step fell below its floor
    divergence div;                    // when not floor: the diverging component
    double t = 0, x = 0, y = 0, h = 0; // when floor: time, position, step
};

// The integrators by name; the number is what a checkpoint records.
enum class method_id : std::int32_t {
    rk4 = 0,    // the classical Runge-Kutta step of fixed length delta_t
    dopri5 = 1, // the adaptive Dormand-Prince 5(4) pair, a step size per particle
};

class integrator {
  public:
    virtual ~integrator() = default;
    virtual method_id id() const = 0;
    // Its kind of stepping ("fixed", "adaptive"): the summary's "mode", which
    // stored summaries and scripts read. Its name, the one --method gives and
    // the messages use, is that of its entry in the table (integrators.h).
    virtual const char* mode() const = 0;
    // Whether it keeps a clock per particle (its own time, step and
    // controller), which checkpoints then hold; without, every particle is
    // at the grid time and the clocks stay zeros.
    // Advances particles i0 to i1 - 1, states in y (x, y, vx, vy each),
    // clocks in c, through steps a to b. stop
    // receives the earliest particle in loop order that stopped the run;
    // what the block noted after it in loop order does not count. Returns
    // false when the block paused before all its particles reached step b
    // (only when notes.pause() said so); advancing it again goes on from
    // there.
    virtual bool advance(double* y, particle_clock* c, int i0, int i1, int a, int b,
                         leg_notes& notes, leg_stop& stop) const = 0;
    virtual bool keeps_clocks() const = 0;
    // Force evaluations of one particle per grid step when every particle
    // takes every step (0: the clocks count them).
    virtual int evaluations_per_step() const = 0;
};

// The adaptive integrator: the embedded Dormand-Prince 5(4) pair (first
// stage the last of the step before, six evaluations per accepted step),
// one step size per particle chosen by a PI controller, and the wall and
// screen crossings located inside a step on the pair's continuous extension
// of order 4. A step is as long as its error allows, up to an optional cap,
// and lands exactly on the end of its leg (a snapshot time).
//
// The rules at the wall and the screen:
//  - a crossing of x = 0 in either direction is located in time; where the
//    wall is closed at the height there, the particle is put on the wall
//    (x = 0) with vx turned, and goes on from that time;
//  - a crossing of x = xd towards +x is located likewise, and the height
//    there is binned;
//  - where a particle enters or leaves the hold about a bar (force_law.h;
//    under another law of the table, where that law says its hold begins),
//    the force has a kink that the error estimate does not see: a step
//    that would carry the particle across it is cut to end there, and the
//    next one starts on the other side.
// Crossings are sought on the whole extension of a step, not only between
// its ends: where x turns inside the step, each monotone piece of x is
// tested, so a particle that goes past a line and back within one step
// meets it.
#pragma once

#include "integrator.h"

// The controller's and the wall's figures.
constexpr double dp_safety = 0.9;
constexpr double dp_shrink = 0.2; // a step never shrinks below this factor
constexpr double dp_grow = 10.0;  // nor grows beyond this one
constexpr double dp_beta = 0.04;  // the PI controller's memory exponent
// A step below this floor at time t stops the run.
inline double step_floor(double t) {
    return 1e-14 * (1 + (t < 0 ? -t : t));
}

// What the adaptive integrator tells about one particle's leg.
class crossing_sink {
  public:
    virtual ~crossing_sink() = default;
    // Crossed the screen at time t and height y, in bin k.
    virtual void screen(double t, int k, double y) = 0;
    virtual void wall(double t, const double* y) = 0;
};

enum class leg_end {
    reached,  // the particle is at t_end
    diverged, // an evaluation met a state beyond the bound (div)
    floor,    // the step fell below step_floor: c.h holds it
    paused,   // asked to pause: y and c hold where it is, to go on from
    stopped,  // ended diverged or at the floor in an earlier leg: not taken up
};

// Asked between the rounds of steps of a group of lanes whether the group
// is to pause where it is; clocks holds the lanes' clocks as they stand
// (their counts of steps so far).
class leg_pause {
  public:
    virtual ~leg_pause() = default;
    virtual bool now(const particle_clock* clocks) = 0;
};

// Advances one particle in state y, whose clock c tells its time, to t_end
// (>= c.t) with steps no longer than hmax (infinity: no cap), at tolerance
// tol. With g, the wall and the screen act and sink (when given) hears of
// them; without, the plane is free. On diverged and floor, y and c hold the
// state and time the particle had before the step that failed.
leg_end dp_leg(const force_field& f, const geometry* g, double tol, double hmax, double* y,
               particle_clock& c, double t_end, crossing_sink* sink, divergence& div);

// Most particles one group of lanes steps side by side.
constexpr int adaptive_lanes = 8;

// dp_leg for n particles (1 <= n <= adaptive_lanes) side by side, one per
// lane: states y (4 each), clocks c, sinks (or nullptr), and each one's end
// and divergence. Each particle gets exactly the bits dp_leg gives it alone;
// the force is evaluated for the lanes together, and a lane whose leg is
// over waits, masked. With pause, a group asked to pause ends the legs of
// its lanes still under way as paused; a leg taken up again from there
// gives the bits of one that never paused.
void dp_legs(const force_field& f, const geometry* g, double tol, double hmax, int n, double* y,
             particle_clock* c, double t_end, crossing_sink* const* sinks, divergence* div,
             leg_end* end, leg_pause* pause = nullptr);

// The error norms of n steps (err, y0 and y1: four components each, one
// step after another) and the controller's figures of each, as dp_legs forms
// them on the path in use: e, lg = ln e as the controller takes it, and ex,
// its exponential of 0.17 lg for e > 1, of 0.17 lg - dp_beta log_facold
// else; for the tests.
void step_control_n(const double* err, const double* y0, const double* y1, const double* log_facold,
                    double tol, int n, double* e, double* lg, double* ex);

class dormand_prince final : public integrator {
  public:
    // dt: the length of a grid step; hmax: the longest step, infinity for none.
    dormand_prince(const force_field& f, const geometry& g, double dt, double tol, double hmax)
        : f_(f), g_(g), dt_(dt), tol_(tol), hmax_(hmax) {}
    bool advance(double* y, particle_clock* c, int i0, int i1, int a, int b, leg_notes& notes,
                 leg_stop& stop) const override;
    method_id id() const override { return method_id::dopri5; }
    const char* mode() const override { return "adaptive"; }
    bool keeps_clocks() const override { return true; }
    int evaluations_per_step() const override { return 0; }

  private:
    force_field f_;
    geometry g_;
    double dt_, tol_, hmax_;
};

// The grid step it (a <= it <= b) with (it - 1) dt < t <= it dt.
int grid_step(double t, double dt, int a, int b);

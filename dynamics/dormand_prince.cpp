// The adaptive pair behind the interface of the stepping loop: the legs of a
// block of particles, a group of lanes at a time, their crossings told with
// their grid steps and the first stop of the block noted.
#include "adaptive.h"

#include <cmath>

int grid_step(double t, double dt, int a, int b) {
    double q = std::ceil(t / dt);
    int it = !(q > a) ? a : (q < b ? static_cast<int>(q) : b);
    while (it > a && (it - 1) * dt >= t)
        --it;
    while (it < b && it * dt < t)
        ++it;
    return it;
}

namespace {

// A particle's crossings told to the stepping loop with their grid steps.
class grid_sink final : public crossing_sink {
  public:
    void set(leg_notes& n, int i, int a, int b, double dt) {
        n_ = &n;
        i_ = i;
        a_ = a;
        b_ = b;
        dt_ = dt;
    }
    void screen(double t, int k, double) override { n_->screen(grid_step(t, dt_, a_, b_), i_, k); }
    void wall(double t, const double* y) override { n_->wall(grid_step(t, dt_, a_, b_), i_, y); }

  private:
    leg_notes* n_ = nullptr;
    int i_ = 0, a_ = 0, b_ = 0;
    double dt_ = 0;
};

} // namespace

bool dormand_prince::advance(double* y, particle_clock* c, int i0, int i1, int a, int b,
                             leg_notes& notes, leg_stop& stop) const {
    const double t_end = b * dt_;
    // The notes answer whether to pause.
    struct asked final : leg_pause {
        leg_notes& n;
        explicit asked(leg_notes& n_) : n(n_) {}
        bool now(const particle_clock*) override { return n.pause(); }
    } pause(notes);
    grid_sink sink[adaptive_lanes];
    crossing_sink* sinks[adaptive_lanes];
    for (int l = 0; l < adaptive_lanes; ++l)
        sinks[l] = &sink[l];
    for (int i = i0; i < i1; i += adaptive_lanes) {
        const int n = i1 - i < adaptive_lanes ? i1 - i : adaptive_lanes;
        for (int l = 0; l < n; ++l)
            sink[l].set(notes, i + l, a, b, dt_);
        particle_clock* ci = c + (i - i0);
        double* yi = y + 4 * static_cast<long long>(i - i0);
        divergence div[adaptive_lanes];
        leg_end e[adaptive_lanes];
        dp_legs(f_, &g_, tol_, hmax_, n, yi, ci, t_end, sinks, div, e, &pause);
        bool paused = false;
        for (int l = 0; l < n; ++l) {
            if (e[l] == leg_end::paused) paused = true;
            if (e[l] != leg_end::diverged && e[l] != leg_end::floor) continue;
            const double when = e[l] == leg_end::floor ? ci[l].t : div[l].t;
            const long long at = loop_order(grid_step(when, dt_, a, b), i + l);
            if (at >= stop.at) continue;
            stop.at = at;
            stop.floor = e[l] == leg_end::floor;
            stop.div = div[l];
            stop.t = ci[l].t;
            stop.x = yi[4 * l];
            stop.y = yi[4 * l + 1];
            stop.h = ci[l].h;
        }
        if (paused) return false;
    }
    return true;
}

// The tally of a run and its energy check.
#include "tally.h"

#include "beam.h"
#include "dynamics.h"
#include "energy.h"
#include "parallel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

run_tally::run_tally(const run_context& ctx)
    : marks(static_cast<std::size_t>(ctx.rows()), 0), e0(static_cast<std::size_t>(ctx.rows())),
      mirror_step(static_cast<std::size_t>(ctx.rows())),
      back_step(static_cast<std::size_t>(ctx.rows()), 0),
      late_bins(static_cast<std::size_t>(ctx.rows()), 0),
      closest(std::numeric_limits<double>::infinity()),
      pass_time(std::numeric_limits<double>::infinity()),
      found_(static_cast<std::size_t>(std::max(1, ctx.threads)),
             findings{0, std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::infinity(), false}),
      drifting_(static_cast<std::size_t>(ctx.rows()), 0) {}

void run_tally::start(const run_context& ctx) {
    const force_field f = field_of(ctx);
    const int rows = ctx.rows();
#pragma omp parallel for schedule(static) num_threads(ctx.threads)
    for (int r = 0; r < rows; ++r) {
        const std::size_t i = static_cast<std::size_t>(r);
        const double* y = ctx.state.data() + 4 * i;
        e0[i] = energy(f, y);
    }
}

void run_tally::check(const run_context& ctx) {
    const int rows = ctx.rows();
    const int threads = std::max(1, ctx.threads);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int s = 0; s < threads; ++s)
        check_rows(ctx, s, static_cast<int>(static_cast<long long>(rows) * s / threads),
                   static_cast<int>(static_cast<long long>(rows) * (s + 1) / threads));
    end_check();
}

void run_tally::check_rows(const run_context& ctx, int slot, int r0, int r1) {
    const force_field f = field_of(ctx);
    findings& mine = found_[static_cast<std::size_t>(slot)];
    constexpr int block = 256;
    double e[block];
    for (int r = r0; r < r1; ++r) {
        const std::size_t i = static_cast<std::size_t>(r);
        const double* y = ctx.state.data() + 4 * i;
        // The energy is that of the force as applied, the hold included, so
        // every particle is checked; a block of them at a time.
        if ((r - r0) % block == 0) energies(f, y, std::min(block, r1 - r), e);
        // An absorbed particle has left the motion and its energy.
        if (ctx.geom.parts > 0 && absorbed_at(ctx.geom, y[0], y[1])) continue;
        const double d = relative_drift(e[(r - r0) % block], e0[i]);
        if (d > mine.worst || std::isnan(d)) mine.worst = std::isnan(d) ? INFINITY : d;
        if (d <= tolerance || (marks[i] & drifted)) continue;
        drifting_[i] = 1;
        mine.drifting = true;
        // The closest pass of a drifting particle, where the steps must be
        // short: from the orbit about the nearest bar that its start gives it
        // (its state now is off by the drift), which the steps may have
        // sampled too coarsely to see. It depends on the start alone, so it
        // is taken once, when the particle first drifts. A pass that reaches
        // into the hold gives no hint.
        double at_start[4];
        start_row(ctx, ctx.first + r, at_start);
        const bar_pass b = closest_pass(f, energy(f, at_start), at_start);
        if (inside_hold(f, b.distance)) continue;
        mine.near = std::fmin(mine.near, b.distance);
        mine.time = std::fmin(mine.time, b.time);
    }
}

void run_tally::end_check() {
    bool marking = false;
    for (const findings& s : found_) {
        max_drift = std::max(max_drift, s.worst);
        closest = std::fmin(closest, s.near);
        pass_time = std::fmin(pass_time, s.time);
        marking = marking || s.drifting;
    }
    for (findings& s : found_)
        s = {0, INFINITY, INFINITY, false};
    if (!marking) return;
    for (std::size_t i = 0; i < drifting_.size(); ++i)
        if (drifting_[i] != 0) {
            marks[i] |= drifted;
            drifting_[i] = 0;
        }
}

void run_tally::merged(double& drift, double& pass, double& time) const {
    drift = par::largest_real(max_drift);
    pass = par::smallest_real(closest);
    time = par::smallest_real(pass_time);
}

namespace {

// The adaptive steps: their counts, and the smallest step with the lowest
// particle number that took it.
void step_figures(const run_context& ctx, run_summary& s) {
    if (ctx.clocks.empty()) return;
    long long ev = 0, acc = 0, rej = 0;
    double hmin = INFINITY;
    long long who = LLONG_MAX;
    for (std::size_t r = 0; r < ctx.clocks.size(); ++r) {
        const particle_clock& c = ctx.clocks[r];
        ev += c.evaluations;
        acc += c.accepted;
        rej += c.rejected;
        if (c.hmin > 0 && c.hmin < hmin) {
            hmin = c.hmin;
            who = ctx.first + static_cast<long long>(r) + 1;
        }
    }
    s.evaluations = par::sum(ev);
    s.accepted = par::sum(acc);
    s.rejected = par::sum(rej);
    s.smallest_step = par::smallest_real(hmin);
    s.smallest_particle = par::smallest(hmin == s.smallest_step ? who : LLONG_MAX);
}

// What the fixed step does not see; the mirrors' energy change is the
// reference's move (e0 against the energy at the start).
void blind_spot_figures(const run_context& ctx, const run_tally& t, run_summary& s) {
    long long back = 0, late = 0, first_back = LLONG_MAX;
    double mirror_change = 0;
    const force_field f = field_of(ctx);
    for (std::size_t r = 0; r < t.marks.size(); ++r) {
        const long long i = ctx.first + static_cast<long long>(r);
        if (t.back_step[r] > 0) {
            ++back;
            first_back = std::min(first_back, loop_order(t.back_step[r], static_cast<int>(i)));
        }
        late += t.late_bins[r];
        if (t.marks[r] & mirrored) {
            double at_start[4];
            start_row(ctx, static_cast<int>(i), at_start);
            const double d = relative_drift(t.e0[r], energy(f, at_start));
            mirror_change = std::isnan(d) ? INFINITY : std::max(mirror_change, d);
        }
    }
    s.passed_back = par::sum(back);
    s.late_bins = par::sum(late);
    s.mirror_energy = par::largest_real(mirror_change);
    first_back = par::smallest(first_back);
    if (first_back != LLONG_MAX) {
        s.first_back_particle = (first_back & 0xffffffff) + 1;
        s.first_back_time = static_cast<double>(first_back >> 32) * ctx.p.delta_t;
    }
}

} // namespace

run_summary summarize(const run_context& ctx, const run_tally& t) {
    long long counted_n = 0, outside_n = 0, mirrored_n = 0, drifted_n = 0, absorbed_n = 0,
              unreached_n = 0;
    for (std::size_t r = 0; r < t.marks.size(); ++r) {
        const std::uint8_t m = t.marks[r];
        counted_n += (m & counted) != 0;
        outside_n += (m & (counted | outside)) == outside;
        mirrored_n += (m & mirrored) != 0;
        drifted_n += (m & drifted) != 0;
        const double* y = ctx.state.data() + 4 * r;
        if (ctx.geom.parts > 0 && absorbed_at(ctx.geom, y[0], y[1])) {
            ++absorbed_n;
            unreached_n += (m & (counted | outside)) == 0;
        }
    }
    run_summary s;
    s.nmax = ctx.p.nmax > 0 ? ctx.p.nmax : 0;
    s.counted = par::sum(counted_n);
    s.outside = par::sum(outside_n);
    if (ctx.geom.parts > 0) s.absorbed = par::sum(absorbed_n);
    s.never_reached =
        s.nmax - s.counted - s.outside - (ctx.geom.parts > 0 ? par::sum(unreached_n) : 0);
    s.mirrored = par::sum(mirrored_n);
    s.drifted = par::sum(drifted_n);
    step_figures(ctx, s);
    blind_spot_figures(ctx, t, s);
    t.merged(s.max_drift, s.closest, s.pass_time);
    s.tolerance = t.tolerance;
    s.speed = std::sqrt(ctx.p.vx0 * ctx.p.vx0 + ctx.p.vy0 * ctx.p.vy0);
    double c = 0;
    for (const double h : ctx.hist)
        c += h;
    s.screen_counts = par::printing_rank() ? static_cast<long long>(c) : 0;
    s.screen_counts = par::sum(s.screen_counts);
    s.screen_warnings = par::sum(t.warnings);
    return s;
}

// The self-check of a run: the sample chosen from what every process found
// of its own particles, each sampled particle flown again by the run's
// integrator and by the reference, side by side in groups of lanes on the
// threads, and the findings gathered in the order of the particles.
#include "self_check.h"

#include "adaptive.h"
#include "beam.h"
#include "energy.h"
#include "parallel.h"
#include "snapshots.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <omp.h>
#include <vector>

namespace {

// A particle's claim to a place in the sample under one measure of
// hardness: the larger the score, the harder; ties go to the lower index.
struct candidate {
    double score;
    long long index;
};
bool harder(const candidate& a, const candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.index < b.index;
}

// The measures of hardness, and last the random draw.
enum measure : int {
    near_bar,   // the closest a straight line through the start or the end
                // passes a bar
    turn,       // how far the velocity turned
    drift,      // the energy's drift at the end, and the change the mirrors made
    rejections, // steps the adaptive error control rejected
    short_step, // the shortest step it accepted
    events,     // passes back through the wall, late bins, mirrors, misses
    wall_edge,  // how close to an opening's edge the straight line from the
                // start meets the wall, where the two modes' rules part
    random_draw,
    measures
};

// A number from the particle's index alone that orders the particles as
// at random (splitmix64).
std::uint64_t draw(long long index) {
    std::uint64_t z = static_cast<std::uint64_t>(index) + 0x9e3779b97f4a7c15ULL * 7919;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The distance at which the straight line through (x, y) along (vx, vy)
// passes the bar at (xb, yb) on the side the particle moves to (ahead), or
// came from (behind); the distance itself where the bar is on the other
// side.
double line_pass(const double* s, double xb, double yb, bool ahead) {
    const double dx = xb - s[0], dy = yb - s[1];
    const double v = std::hypot(s[2], s[3]);
    const double along = dx * s[2] + dy * s[3];
    if (v == 0 || (ahead ? along <= 0 : along >= 0)) return std::hypot(dx, dy);
    return std::fabs(dx * s[3] - dy * s[2]) / v;
}

double score_of(int m, const run_context& ctx, const run_tally& t, const force_field& f, int r,
                const double* start) {
    const std::size_t i = static_cast<std::size_t>(r);
    const double* end = ctx.state.data() + 4 * i;
    switch (m) {
    case near_bar: {
        double b = HUGE_VAL;
        for (int k = 0; k < f.nbar; ++k)
            b = std::fmin(b, std::fmin(line_pass(start, f.xbar[k], f.ybar[k], true),
                                       line_pass(end, f.xbar[k], f.ybar[k], false)));
        return -b;
    }
    case turn:
        return std::hypot(end[2] - start[2], end[3] - start[3]);
    case drift: {
        const double e_start = energy(f, start);
        return relative_drift(energy(f, end), t.e0[i]) + relative_drift(t.e0[i], e_start);
    }
    case rejections:
        return ctx.clocks.empty() ? -HUGE_VAL : static_cast<double>(ctx.clocks[i].rejected);
    case short_step:
        return ctx.clocks.empty() || ctx.clocks[i].hmin <= 0 ? -HUGE_VAL : -ctx.clocks[i].hmin;
    case wall_edge: {
        const geometry& g = ctx.geom;
        const double dt = (g.wall_x - start[0]) / start[2];
        if (!(dt > 0) || g.openings == 0) return -HUGE_VAL;
        const double y = start[1] + start[3] * dt;
        double d = HUGE_VAL;
        for (int k = 0; k < g.openings; ++k)
            d = std::fmin(d, std::fmin(std::fabs(y - g.open[k].lo), std::fabs(y - g.open[k].hi)));
        return -d;
    }
    case events:
        return t.late_bins[i] + 4.0 * (t.back_step[i] > 0) + 2.0 * ((t.marks[i] & mirrored) != 0) +
               ((t.marks[i] & outside) != 0);
    default:
        return -static_cast<double>(draw(ctx.first + r));
    }
}

using chosen = self_check_run::chosen;

// This process's best `keep` candidates under every measure, measure after
// measure, each run of them made up to `want` with places that no particle
// takes. Each thread keeps the hardest it has met under every measure (a heap
// whose top is the least hard kept); the order (score, then index) is total,
// so the split among threads does not matter.
std::vector<candidate> hardest_here(const run_context& ctx, const run_tally& t, int want) {
    const force_field f = field_of(ctx);
    const int rows = ctx.rows();
    const std::size_t keep =
        std::min(static_cast<std::size_t>(want), static_cast<std::size_t>(rows));
    const int threads = std::max(1, ctx.threads);
    std::vector<std::vector<candidate>> kept(static_cast<std::size_t>(threads) * measures);
#pragma omp parallel num_threads(threads)
    {
        std::vector<candidate>* heap =
            kept.data() + static_cast<std::size_t>(omp_get_thread_num()) * measures;
        for (int m = 0; m < measures; ++m)
            heap[m].reserve(keep + 1);
#pragma omp for schedule(static)
        for (int r = 0; r < rows; ++r) {
            double start[4];
            start_row(ctx, ctx.first + r, start);
            for (int m = 0; m < measures; ++m) {
                double sc = score_of(m, ctx, t, f, r, start);
                if (sc != sc) sc = HUGE_VAL; // a state that is not a number is hard
                const candidate c{sc, ctx.first + r};
                std::vector<candidate>& h = heap[m];
                if (h.size() == keep && !harder(c, h.front())) continue;
                h.push_back(c);
                std::push_heap(h.begin(), h.end(), harder);
                if (h.size() > keep) {
                    std::pop_heap(h.begin(), h.end(), harder);
                    h.pop_back();
                }
            }
        }
    }
    std::vector<candidate> mine;
    for (int m = 0; m < measures; ++m) {
        std::vector<candidate> v;
        for (int th = 0; th < threads; ++th) {
            const auto& h = kept[static_cast<std::size_t>(th) * measures + m];
            v.insert(v.end(), h.begin(), h.end());
        }
        std::sort(v.begin(), v.end(), harder);
        v.resize(keep);
        mine.insert(mine.end(), v.begin(), v.end());
        mine.insert(mine.end(), static_cast<std::size_t>(want) - keep, candidate{-HUGE_VAL, -1});
    }
    return mine;
}

// The sample from every process's candidates (runs of `want` per measure, in
// rank order): the hardest `hardest` taken from the measures in turn (the
// step counts only where particles keep clocks), the rest by the random
// draw, in ascending order of index.
std::vector<chosen> pick_sample(const std::vector<candidate>& got, int want, int hardest,
                                bool clocks) {
    std::vector<std::vector<candidate>> per(measures);
    const std::size_t run = static_cast<std::size_t>(want);
    for (std::size_t at = 0; at + run <= got.size(); at += run) {
        const std::size_t m = at / run % measures;
        for (std::size_t j = at; j < at + run; ++j)
            if (got[j].index >= 0) per[m].push_back(got[j]);
    }
    for (auto& v : per)
        std::sort(v.begin(), v.end(), harder);
    std::vector<chosen> out;
    auto taken = [&out](long long i) {
        return std::any_of(out.begin(), out.end(), [i](const chosen& c) { return c.index == i; });
    };
    std::vector<std::size_t> next(measures, 0);
    for (bool more = true; more && static_cast<int>(out.size()) < hardest;) {
        more = false;
        for (int m = 0; m < random_draw && static_cast<int>(out.size()) < hardest; ++m) {
            if (!clocks && (m == rejections || m == short_step)) continue;
            auto& v = per[static_cast<std::size_t>(m)];
            std::size_t& k = next[static_cast<std::size_t>(m)];
            while (k < v.size() && taken(v[k].index))
                ++k;
            if (k < v.size()) {
                out.push_back({v[k++].index, 0});
                more = true;
            }
        }
    }
    for (const candidate& c : per[random_draw]) {
        if (static_cast<int>(out.size()) >= want) break;
        if (!taken(c.index)) out.push_back({c.index, 1});
    }
    std::sort(out.begin(), out.end(),
              [](const chosen& a, const chosen& b) { return a.index < b.index; });
    return out;
}

// The sample: from each process its best `want` candidates under every
// measure, merged and picked on the printing process; every process gets the
// chosen indices in ascending order, and with them whether each is of the
// random part.
std::vector<chosen> choose_sample(const run_context& ctx, const run_tally& t, int want,
                                  int hardest) {
    const std::vector<candidate> mine = hardest_here(ctx, t, want);
    std::vector<char> bytes(mine.size() * sizeof(candidate)), all;
    if (!mine.empty()) std::memcpy(bytes.data(), mine.data(), bytes.size());
    // One process agrees with no other, and may choose on any thread.
    const bool alone = par::rank_count() == 1;
    if (alone)
        all = bytes;
    else
        par::gather_in_rank_order(bytes, all);
    std::string picked;
    if (par::printing_rank()) {
        std::vector<candidate> got(all.size() / sizeof(candidate));
        if (!got.empty()) std::memcpy(got.data(), all.data(), all.size());
        const std::vector<chosen> out = pick_sample(got, want, hardest, !ctx.clocks.empty());
        picked.assign(reinterpret_cast<const char*>(out.data()), out.size() * sizeof(chosen));
    }
    if (!alone) par::broadcast(picked);
    std::vector<chosen> out(picked.size() / sizeof(chosen));
    if (!out.empty()) std::memcpy(out.data(), picked.data(), picked.size());
    return out;
}

using particle_check = self_check_run::particle_check;

// The crossings of the run's integrator, lane by lane.
class replay_notes final : public leg_notes {
  public:
    std::vector<int> bins[adaptive_lanes];
    void screen(int, int i, int k) override { bins[i].push_back(k); }
    void wall(int, int, const double*) override {}
};

// The crossings of the reference: bin and height.
class reference_sink final : public crossing_sink {
  public:
    std::vector<int> bins;
    std::vector<double> heights;
    void screen(double, int k, double y) override {
        bins.push_back(k);
        heights.push_back(y);
    }
    void wall(double, const double*) override {}
};

// The run's screen crossings of one particle (bins, in order) against the
// reference's: how many were counted, in another bin (and how far beyond
// the run's bin the reference's height lies), missed or added.
void compare_crossings(const std::vector<int>& mine, const reference_sink& ref, const geometry& g,
                       double accuracy, particle_check& c) {
    const std::vector<int>& theirs = ref.bins;
    c.crossings = static_cast<long long>(mine.size());
    for (const int k : mine)
        c.counted += k >= 1 && k <= g.bins;
    const std::size_t both = std::min(mine.size(), theirs.size());
    const double width = g.screen_height / g.bins;
    for (std::size_t j = 0; j < both; ++j) {
        if (mine[j] == theirs[j]) continue;
        ++c.other_bin;
        // How far the reference's height lies from the run's bin.
        const double lo = -0.5 * g.screen_height + (mine[j] - 1) * width;
        const double hi = lo + width;
        const double yr = ref.heights[j];
        const double off = yr < std::fmin(lo, hi)   ? std::fmin(lo, hi) - yr
                           : yr > std::fmax(lo, hi) ? yr - std::fmax(lo, hi)
                                                    : 0.0;
        if (!(off <= accuracy)) ++c.beyond;
    }
    c.missed = static_cast<long long>(theirs.size() - both);
    c.added = static_cast<long long>(mine.size() - both);
}

// Asked by the reference between its rounds of steps: a stop ends every
// flight, and a lane beyond its budget of steps ends the round, so that it
// can be given up and the others go on.
class reference_watch final : public leg_pause {
  public:
    reference_watch(const long long* budget, int n, bool (*stopped)())
        : budget_(budget), n_(n), stopped_(stopped) {}
    bool over(const particle_clock* c, int l) const {
        return c[l].accepted + c[l].rejected > budget_[l];
    }
    bool now(const particle_clock* c) override {
        if (stopped_ != nullptr && stopped_()) {
            stop = true;
            return true;
        }
        for (int l = 0; l < n_; ++l)
            if ((c[l].flags & clock_stopped) == 0 && over(c, l)) return true;
        return false;
    }
    bool stop = false;

  private:
    const long long* budget_;
    int n_;
    bool (*stopped_)();
};

// The reference's leg of n lanes to t_end, each within its budget: a lane
// beyond it is given up (failed, over), the others go on. False when a stop
// ended it.
bool reference_leg(const force_field& f, const geometry& g, double tol, int n, double* y,
                   particle_clock* c, double t_end, crossing_sink* const* sinks,
                   reference_watch& watch, bool* failed, bool* over) {
    for (;;) {
        divergence div[adaptive_lanes];
        leg_end end[adaptive_lanes];
        dp_legs(f, &g, tol, HUGE_VAL, n, y, c, t_end, sinks, div, end, &watch);
        if (watch.stop) return false;
        bool again = false;
        for (int l = 0; l < n; ++l) {
            if (end[l] == leg_end::diverged || end[l] == leg_end::floor) failed[l] = true;
            // A lane beyond its budget is given up however its leg ended
            // (one that reached the leg's end in its last round too), so
            // that the watch never asks the group to pause for it again.
            if ((c[l].flags & clock_stopped) == 0 && watch.over(c, l)) {
                c[l].flags |= clock_stopped;
                failed[l] = over[l] = true;
            } else if (end[l] == leg_end::paused) {
                again = true;
            }
        }
        if (!again) return true;
    }
}

// Flies the n (<= adaptive_lanes) particles of idx both ways and compares.
// False when a stop ended the flights.
bool check_group(const run_context& ctx, const integrator& method, const force_field& f, double tol,
                 double accuracy, bool (*stopped)(), const chosen* idx, int n,
                 particle_check* out) {
    const run_parameters& p = ctx.p;
    const geometry& g = ctx.geom;
    double run[4 * adaptive_lanes], ref[4 * adaptive_lanes];
    particle_clock rc[adaptive_lanes], fc[adaptive_lanes];
    reference_sink sinks[adaptive_lanes];
    crossing_sink* sp[adaptive_lanes];
    bool failed[adaptive_lanes] = {}, over[adaptive_lanes] = {};
    long long budget[adaptive_lanes];
    for (int l = 0; l < n; ++l) {
        const std::size_t r = static_cast<std::size_t>(idx[l].index - ctx.first);
        budget[l] = reference_step_budget(
            method.keeps_clocks() ? ctx.clocks[r].accepted + ctx.clocks[r].rejected : p.itmax);
        start_row(ctx, static_cast<int>(idx[l].index), run + 4 * l);
        std::memcpy(ref + 4 * l, run + 4 * l, 4 * sizeof(double));
        rc[l] = start_clock(0.0, run + 4 * l, g.wall_x);
        fc[l] = rc[l];
        sp[l] = &sinks[l];
        out[l].index = idx[l].index;
        out[l].random = idx[l].random;
    }
    replay_notes notes;
    leg_stop stop;
    reference_watch watch(budget, n, stopped);
    const int interval = std::abs(snapshot_interval(p));
    // Legs from one snapshot to the next, as the run's chunks end.
    for (long long a = 1; a <= p.itmax;) {
        long long b = (a + interval - 1) / interval * interval;
        if (b > p.itmax) b = p.itmax;
        method.advance(run, rc, 0, n, static_cast<int>(a), static_cast<int>(b), notes, stop);
        if (!reference_leg(f, g, tol, n, ref, fc, static_cast<double>(b) * p.delta_t, sp, watch,
                           failed, over))
            return false;
        for (int l = 0; l < n; ++l) {
            if (failed[l]) continue;
            const double d = std::hypot(run[4 * l] - ref[4 * l], run[4 * l + 1] - ref[4 * l + 1]);
            if (d > out[l].deviation || d != d) {
                out[l].deviation = d != d ? HUGE_VAL : d;
                out[l].step = b;
            }
        }
        a = b + 1;
    }
    for (int l = 0; l < n; ++l) {
        particle_check& c = out[l];
        const std::size_t r = static_cast<std::size_t>(idx[l].index - ctx.first);
        // The run's integrator gives each particle the bits it gave it in
        // the run, whatever else was stepped beside it.
        bool same = true;
        for (int j = 0; j < 4; ++j)
            same = same && std::bit_cast<std::uint64_t>(run[4 * l + j]) ==
                               std::bit_cast<std::uint64_t>(ctx.state[4 * r + j]);
        const bool stopped = stop.at != no_divergence && (stop.at & 0xffffffff) == l;
        c.not_replayed = !same || stopped;
        c.reference_failed = failed[l];
        c.over_budget = over[l];
        c.evaluations = fc[l].evaluations +
                        (method.keeps_clocks()
                             ? rc[l].evaluations
                             : static_cast<long long>(method.evaluations_per_step()) * p.itmax);
        compare_crossings(notes.bins[l], sinks[l], g, accuracy, c);
    }
    return true;
}

// log C(n, k) + k log p + (n - k) log(1 - p)
double log_term(long long n, long long k, double lp, double lq) {
    return std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) + k * lp +
           (n - k) * lq;
}

} // namespace

double upper_bound(long long k, long long n, double alpha) {
    if (n <= 0 || k >= n) return 1.0;
    if (k <= 0) return 1 - std::pow(alpha, 1.0 / n);
    // The p at which P(X <= k) = alpha, by bisection: P falls as p grows.
    double lo = static_cast<double>(k) / n, hi = 1;
    for (int it = 0; it < 100; ++it) {
        const double p = 0.5 * (lo + hi);
        const double lp = std::log(p), lq = std::log1p(-p);
        double cdf = 0;
        for (long long j = 0; j <= k; ++j)
            cdf += std::exp(log_term(n, j, lp, lq));
        (cdf > alpha ? lo : hi) = p;
    }
    return hi;
}

long long reference_step_budget(long long run_steps) {
    constexpr long long least = 100000;
    if (run_steps > std::numeric_limits<long long>::max() / 100) return run_steps;
    return std::max(least, 100 * run_steps);
}

double reference_tolerance(double tol, double accuracy) {
    const double t = std::fmin(tol > 0 ? tol * 1e-2 : 1e-10, accuracy * 1e-5);
    return std::fmax(1e-13, std::fmin(1e-10, t));
}

self_check_run::self_check_run(const run_context& ctx, const run_tally& t, const integrator& method,
                               const check_settings& s)
    : ctx_(ctx), tally_(t), method_(method), settings_(s) {
    out_.accuracy = s.accuracy;
    out_.reference_tol = reference_tolerance(s.run_tolerance, s.accuracy);
    const long long nmax = ctx.p.nmax > 0 ? ctx.p.nmax : 0;
    out_.made = s.sample > 0 && nmax > 0;
}

void self_check_run::choose() {
    if (!out_.made || chosen_) return;
    chosen_ = true;
    const run_context& ctx = ctx_;
    const long long nmax = ctx.p.nmax;
    const check_settings& s = settings_;
    const run_tally& t = tally_;
    const int want = static_cast<int>(std::min<long long>(s.sample, nmax));
    // Three quarters of the sample the hardest, a quarter at random; all of
    // them when the sample takes every particle.
    const int hardest = want == nmax ? want : want - want / 4;
    try {
        for (const chosen& c : choose_sample(ctx, t, want, hardest))
            if (c.index >= ctx.first && c.index < ctx.last) own_.push_back(c);
    } catch (const std::bad_alloc&) {
        // Without the memory to choose it, the run cannot vouch for itself.
        own_.clear();
        lost_ = true;
    }
}

void self_check_run::fly() noexcept {
    if (!out_.made) return;
    // This process's part of the sample, in groups of lanes on the threads:
    // groups small enough that every thread has two or more (a particle's
    // bits do not depend on the lanes beside it).
    try {
        found_.assign(own_.size(), particle_check{});
        const force_field f = field_of(ctx_);
        const int threads = std::max(1, ctx_.threads);
        const std::size_t lanes = std::clamp<std::size_t>(
            own_.size() / (2 * static_cast<std::size_t>(threads)), 1, adaptive_lanes);
        const int groups = static_cast<int>((own_.size() + lanes - 1) / lanes);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
        for (int gi = 0; gi < groups; ++gi) {
            const std::size_t at = static_cast<std::size_t>(gi) * lanes;
            const int n = static_cast<int>(std::min(lanes, own_.size() - at));
            if (!check_group(ctx_, method_, f, out_.reference_tol, settings_.accuracy,
                             settings_.stopped, own_.data() + at, n, found_.data() + at)) {
#pragma omp atomic write
                stopped_ = true;
            }
        }
    } catch (const std::bad_alloc&) {
        // Without the memory to fly them, none of them is vouched for.
        found_.assign(own_.size(), particle_check{});
        for (std::size_t k = 0; k < own_.size(); ++k) {
            found_[k].index = own_[k].index;
            found_[k].random = own_[k].random;
            found_[k].reference_failed = 1;
        }
    }
}

check_figures self_check_run::figures() {
    check_figures out = out_;
    if (!out.made) return out;
    if (par::largest(lost_ ? 1 : 0) != 0) {
        out.reference_failed = settings_.sample;
        out.passed = false;
        return out;
    }
    // A stop came while the sample flew: the run is complete, its check
    // is not.
    if (par::largest(stopped_ ? 1 : 0) != 0) {
        out.made = false;
        out.off = "a stop came while it flew its sample";
        return out;
    }
    const std::vector<particle_check>& found = found_;
    const check_settings& s = settings_;
    const run_context& ctx = ctx_;
    // Every process's findings on the printing process, in the order of the
    // particles (each process holds consecutive ones).
    std::vector<char> bytes(found.size() * sizeof(particle_check)), all;
    if (!found.empty()) std::memcpy(bytes.data(), found.data(), bytes.size());
    par::gather_in_rank_order(bytes, all);
    std::string figures;
    if (par::printing_rank()) {
        std::vector<particle_check> every(all.size() / sizeof(particle_check));
        if (!every.empty()) std::memcpy(every.data(), all.data(), all.size());
        long long counts_hard = 0, misplaced_hard = 0;
        long long trials_random = 0, misplaced_random = 0;
        for (const particle_check& c : every) {
            ++out.sample;
            out.hardest += c.random == 0;
            if (c.deviation > out.deviation) {
                out.deviation = c.deviation;
                out.deviation_particle = c.index + 1;
                out.deviation_step = static_cast<int>(c.step);
            }
            out.crossings += c.crossings;
            out.other_bin += c.other_bin;
            out.beyond += c.beyond;
            out.missed += c.missed;
            out.added += c.added;
            out.not_replayed += c.not_replayed;
            out.reference_failed += c.reference_failed;
            out.over_budget += c.over_budget;
            out.evaluations += c.evaluations;
            const long long misplaced = c.other_bin + c.missed + c.added;
            if (c.random) {
                trials_random += c.counted + c.missed;
                misplaced_random += misplaced;
            } else {
                counts_hard += c.counted;
                misplaced_hard += misplaced;
            }
        }
        // The share of the histogram's counts in another bin than the
        // reference puts them: the hardest counted in full, the rest bounded
        // from the random part.
        double counts = 0;
        for (const double h : ctx.hist)
            counts += h;
        const double rest = std::fmax(0.0, counts - static_cast<double>(counts_hard));
        const double bound_rest =
            rest > 0 ? upper_bound(misplaced_random, trials_random, 0.05) * rest : 0.0;
        out.misplaced_bound =
            counts > 0 ? std::fmin(1.0, (static_cast<double>(misplaced_hard) + bound_rest) / counts)
                       : (misplaced_hard + misplaced_random > 0 ? 1.0 : 0.0);
        // The verdict is on positions: a crossing binned apart from the
        // reference with every position within the accuracy is a count moved
        // by no more than the step's own binning rule, which the bound and
        // the fixed step's warning tell.
        out.passed =
            out.not_replayed == 0 && out.reference_failed == 0 && out.deviation <= s.accuracy;
        figures.assign(reinterpret_cast<const char*>(&out), sizeof out);
    }
    par::broadcast(figures);
    std::memcpy(&out, figures.data(), sizeof out);
    return out;
}

check_figures self_check(const run_context& ctx, const run_tally& t, const integrator& method,
                         const check_settings& s) {
    self_check_run run(ctx, t, method, s);
    run.choose();
    run.fly();
    return run.figures();
}

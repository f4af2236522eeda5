// The time stepping of one process's particles, on threads. The threads only
// mark loops: each block of particles is stepped by one thread through the
// whole chunk, writes only its own rows and its own part of the crossing
// table, and the main thread reads what they noted after the loop.
#include "stepping.h"

#include "energy.h"
#include "lanes.h"
#include "parallel.h"

#include <algorithm>
#include <cstring>

stepping_plan make_plan(const run_parameters& p) {
    stepping_plan s;
    s.itmax = p.itmax;
    s.interval = p.itmax >= 1 ? p.itmax / p.nout : 1;
    // About 2^24 force terms per chunk, a fraction of a second of work, and
    // at most 2^20 particle steps beyond one step, which bounds the crossing
    // table: a particle crosses the screen at most once per step.
    const long long n = p.nmax > 1 ? p.nmax : 1;
    const long long per_step = n * (p.nbar > 0 ? p.nbar + 1 : 1);
    const long long steps = std::min((1LL << 24) / per_step, (1LL << 20) / n);
    s.chunk = steps > 1 ? steps : 1;
    return s;
}

int chunk_end(const stepping_plan& s, long long a) {
    const long long iv = s.interval < 0 ? -static_cast<long long>(s.interval) : s.interval;
    long long e = (a + iv - 1) / iv * iv; // the first snapshot step from a on
    if (a + s.chunk - 1 < e) e = a + s.chunk - 1;
    if (s.itmax < e) e = s.itmax;
    return static_cast<int>(e);
}

bool snapshot_after(const stepping_plan& s, int it) {
    return it % s.interval == 0;
}

stepping_geometry make_geometry(const run_parameters& p) {
    return {p.nslit, p.ns, p.delta_t, p.xd, p.yd, p.ys, p.y1};
}

beam_stepper::beam_stepper(run_context& ctx, run_tally& tally)
    : ctx_(ctx), tally_(tally), f_{ctx.p.q, ctx.p.nbar, ctx.xbar.data(), ctx.ybar.data()},
      g_(make_geometry(ctx.p)), chunk_(make_plan(ctx.p).chunk) {
    // Some sixteen blocks per thread, so that a thread that finishes early
    // takes another; whole groups of lanes in every block but the last.
    const long long rows = ctx.rows();
    const long long threads = ctx.threads > 1 ? ctx.threads : 1;
    long long size = (rows + 16 * threads - 1) / (16 * threads);
    size = std::max<long long>(max_wide_lanes,
                               (size + max_wide_lanes - 1) / max_wide_lanes * max_wide_lanes);
    const long long steps = std::min<long long>(chunk_, ctx.p.itmax > 0 ? ctx.p.itmax : 1);
    for (long long lo = 0; lo < rows; lo += size) {
        block b;
        b.first = ctx.first + static_cast<int>(lo);
        b.last = ctx.first + static_cast<int>(std::min(rows, lo + size));
        b.begin = blocks_.empty() ? 0 : blocks_.back().end;
        b.end = b.begin + static_cast<std::size_t>((b.last - b.first) * steps);
        blocks_.push_back(b);
    }
    crossings_.resize(blocks_.empty() ? 0 : blocks_.back().end);
    mine_.reserve(1 << 16);
    all_.reserve(1 << 16);
    result_.warnings.reserve(1 << 12);
}

void beam_stepper::step_block(block& bk, int a, int b) {
    bk.count = 0;
    bk.diverged_at = no_divergence;
    screen_crossing* const noted = crossings_.data() + bk.begin;
    double xold[max_wide_lanes], yold[max_wide_lanes];
    divergence div[max_wide_lanes];
    for (long long s = a; s <= b; ++s) {
        const int it = static_cast<int>(s);
        const double t = it * g_.dt;
        for (int i = bk.first; i < bk.last; i += max_wide_lanes) {
            const int n = std::min(max_wide_lanes, bk.last - i);
            double* y = ctx_.row(i);
            for (int l = 0; l < n; ++l) {
                xold[l] = y[4 * l];
                yold[l] = y[4 * l + 1];
            }
            const unsigned bad = runge_lanes_wide(f_, g_.dt, t, y, n, div,
                                                  tally_.closest2.data() + (i - ctx_.first));
            for (int l = 0; l < n; ++l) {
                if (bad & (1u << l)) {
                    // The run ends here; what this block did after it does
                    // not count.
                    bk.diverged_at = loop_order(it, i + l);
                    bk.div = div[l];
                    return;
                }
                int k;
                bool sent_back;
                double* const yl = y + 4 * l;
                if (wall_and_screen(g_, xold[l], yold[l], yl, k, sent_back))
                    noted[bk.count++] = {it, i + l, k};
                if (sent_back) mirror(i + l - ctx_.first, it, yl);
            }
        }
    }
}

void beam_stepper::mirror(int r, int it, const double* y) {
    // The mirror moves the particle from (-x, y) to (x, y) at the same speed:
    // its energy changes by the difference of the potential, by design.
    const std::size_t i = static_cast<std::size_t>(r);
    tally_.e0[i] += potential(f_, y[0], y[1]) - potential(f_, -y[0], y[1]);
    if (!(tally_.marks[i] & mirrored)) {
        tally_.marks[i] |= mirrored;
        tally_.mirror_step[i] = it;
    }
}

const chunk_result& beam_stepper::step_chunk(int a, int b, beside_steps* first) {
    const int nblocks = static_cast<int>(blocks_.size());
#pragma omp parallel num_threads(ctx_.threads)
    {
        // The others take blocks meanwhile, and the main thread takes what
        // is left when it is done.
#pragma omp master
        if (first != nullptr) first->run();
#pragma omp for schedule(dynamic, 1)
        for (int w = 0; w < nblocks; ++w)
            step_block(blocks_[static_cast<std::size_t>(w)], a, b);
    }

    // The earliest divergence of this process, then of the run.
    const block* first_bad = nullptr;
    for (const block& bk : blocks_)
        if (bk.diverged_at != no_divergence &&
            (first_bad == nullptr || bk.diverged_at < first_bad->diverged_at))
            first_bad = &bk;
    const long long mine = first_bad != nullptr ? first_bad->diverged_at : no_divergence;
    const long long cut = par::smallest(mine);

    // Counts into hist; the warnings, in loop order, to the printing rank.
    // Blocks hold consecutive particles, so taking step by step the blocks in
    // order gives the loop order; warnings are rare, and a sort does it.
    double* const hist = ctx_.hist.data();
    const int ns = g_.ns;
    std::vector<screen_crossing>& w = result_.warnings;
    w.clear();
    for (const block& bk : blocks_) {
        const screen_crossing* c = crossings_.data() + bk.begin;
        for (std::size_t j = 0; j < bk.count; ++j) {
            if (loop_order(c[j].it, c[j].i) >= cut) break;
            std::uint8_t& m = tally_.marks[static_cast<std::size_t>(c[j].i - ctx_.first)];
            if (c[j].k >= 1 && c[j].k <= ns) {
                hist[c[j].k - 1] += 1.0;
                m |= counted;
            } else {
                w.push_back(c[j]);
                m |= outside;
            }
        }
    }
    auto before = [](const screen_crossing& x, const screen_crossing& y) {
        return loop_order(x.it, x.i) < loop_order(y.it, y.i);
    };
    std::sort(w.begin(), w.end(), before);
    if (par::rank_count() > 1) {
        mine_.resize(w.size() * sizeof(screen_crossing));
        if (!w.empty()) std::memcpy(mine_.data(), w.data(), mine_.size());
        par::gather_in_rank_order(mine_, all_);
        w.resize(all_.size() / sizeof(screen_crossing));
        if (!w.empty()) std::memcpy(w.data(), all_.data(), all_.size());
        std::sort(w.begin(), w.end(), before);
    }

    if (par::printing_rank()) tally_.warnings += static_cast<long long>(w.size());

    result_.diverged = cut != no_divergence;
    if (result_.diverged) {
        // Mirrors after the divergence belong to steps the run never makes.
        for (int r = 0; r < ctx_.rows(); ++r) {
            const std::size_t i = static_cast<std::size_t>(r);
            if ((tally_.marks[i] & mirrored) &&
                loop_order(tally_.mirror_step[i], ctx_.first + r) >= cut)
                tally_.marks[i] &= static_cast<std::uint8_t>(~mirrored);
        }
        result_.diverged_it = static_cast<int>(cut >> 32);
        result_.diverged_i = static_cast<int>(cut & 0xffffffff);
        divergence d = first_bad != nullptr ? first_bad->div : divergence{};
        par::from_owner(&d, sizeof d, mine == cut);
        result_.div = d;
    }
    return result_;
}

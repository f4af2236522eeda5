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

namespace {
// Blocks per thread in the adaptive mode.
constexpr long long blocks_per_thread = 64;
} // namespace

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

beam_stepper::beam_stepper(run_context& ctx, run_tally& tally, const integrator& method)
    : ctx_(ctx), tally_(tally),
      method_(method), f_{ctx.p.q, ctx.p.nbar, ctx.xbar.data(), ctx.ybar.data()},
      g_(make_geometry(ctx.p)), chunk_(make_plan(ctx.p).chunk) {
    // Some sixteen blocks per thread, so that a thread that finishes early
    // takes another; whole groups of lanes in every block but the last. The
    // adaptive mode's particles differ in cost by orders of magnitude, and
    // it takes smaller blocks (on the attracting example, 15 threads, 16 and
    // 64 blocks per thread measured alike once the clocks were stepped away
    // from the cache lines of neighbouring blocks).
    const long long rows = ctx.rows();
    const long long threads = ctx.threads > 1 ? ctx.threads : 1;
    const long long per_thread = method.evaluations_per_step() > 0 ? 16 : blocks_per_thread;
    long long size = (rows + per_thread * threads - 1) / (per_thread * threads);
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

// What the integrator tells of one block's particles, noted in its own part
// of the crossing table and its own rows of the tally.
class beam_stepper::block_notes final : public leg_notes {
  public:
    block_notes(beam_stepper& s, block& bk) : s_(s), bk_(bk) {}
    void screen(int it, int i, int k) override {
        // The block's part of the table holds one crossing per particle and
        // step of the chunk: a particle crosses the screen towards +x at most
        // once per step of the fixed mode. In the adaptive mode a particle
        // can cross more often (a bound orbit about a bar on the screen line,
        // shorter than a step); only when the block's particles together
        // cross more often than once each per step would the excess be lost
        // here. No example or test comes near it.
        if (bk_.begin + bk_.count < bk_.end) s_.crossings_[bk_.begin + bk_.count++] = {it, i, k};
    }
    void wall(int it, int i, const double* y) override { s_.mirror(i - s_.ctx_.first, it, y); }

  private:
    beam_stepper& s_;
    block& bk_;
};

void beam_stepper::step_block(block& bk, int a, int b) {
    bk.count = 0;
    bk.stop = leg_stop{};
    block_notes notes(*this, bk);
    const std::size_t r = static_cast<std::size_t>(bk.first - ctx_.first);
    particle_clock* const clocks = ctx_.clocks.empty() ? nullptr : ctx_.clocks.data() + r;
    method_.advance(ctx_.row(bk.first), clocks, bk.first, bk.last, a, b, notes, bk.stop);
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
        if (bk.stop.at != no_divergence &&
            (first_bad == nullptr || bk.stop.at < first_bad->stop.at))
            first_bad = &bk;
    const long long mine = first_bad != nullptr ? first_bad->stop.at : no_divergence;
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
            // A block's crossings come particle by particle in the
            // adaptive mode: every one after the cut is passed over.
            if (loop_order(c[j].it, c[j].i) >= cut) continue;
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
        leg_stop d = first_bad != nullptr ? first_bad->stop : leg_stop{};
        par::from_owner(&d, sizeof d, mine == cut);
        result_.stop = d;
        result_.div = d.div;
    }
    return result_;
}

// The time stepping of one process's particles, on threads. The threads only
// mark loops: each block of particles is stepped by one thread through the
// whole chunk, writes only its own rows and its own part of the crossing
// table, and the main thread reads what they noted after the loop.
#include "stepping.h"

#include "adaptive.h"
#include "energy.h"
#include "lanes.h"
#include "parallel.h"
#include "snapshots.h"
#include "stop_request.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <omp.h>

namespace {
// Blocks per thread in the adaptive mode.
constexpr long long blocks_per_thread = 64;
// The adaptive mode: crossings a block holds before it pauses to have them
// counted, at least, per particle; and room beyond for those of the round of
// steps under way (a step crosses the screen towards +x at most twice, and a
// round steps each of adaptive_lanes particles once).
constexpr std::size_t table_per_particle = 1, table_least = 4096;
constexpr std::size_t round_room = 2 * adaptive_lanes;
// Pause questions between two readings of the clock.
constexpr int asks_per_clock = 64;

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// The order of the one-thread loop over steps and particles.
bool in_loop_order(const screen_crossing& x, const screen_crossing& y) {
    return loop_order(x.it, x.i) < loop_order(y.it, y.i);
}

} // namespace

stepping_plan make_plan(const run_parameters& p, bool adaptive) {
    stepping_plan s;
    s.itmax = p.itmax;
    s.interval = snapshot_interval(p);
    if (adaptive) {
        // From snapshot to snapshot: the blocks pause for the rest.
        s.chunk = p.itmax > 1 ? p.itmax : 1;
        return s;
    }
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

beam_stepper::beam_stepper(run_context& ctx, run_tally& tally, const integrator& method)
    : ctx_(ctx), tally_(tally), method_(method), f_(field_of(ctx)), g_(ctx.geom),
      dt_(ctx.p.delta_t), adaptive_(method.keeps_clocks()) {
    chunk_ = make_plan(ctx.p, adaptive_).chunk;
    // Some sixteen blocks per thread, so that a thread that finishes early
    // takes another; whole groups of lanes in every block but the last. The
    // adaptive mode's particles differ in cost by orders of magnitude, and
    // it takes smaller blocks (on the attracting example, 15 threads, 16 and
    // 64 blocks per thread measured alike once the clocks were stepped away
    // from the cache lines of neighbouring blocks).
    const long long rows = ctx.rows();
    const long long threads = ctx.threads > 1 ? ctx.threads : 1;
    const long long per_thread = adaptive_ ? blocks_per_thread : 16;
    // Whole groups of lanes: the fixed step's wide calls, the adaptive
    // mode's groups of eight.
    const long long lanes = adaptive_ ? adaptive_lanes : max_wide_lanes;
    long long size = (rows + per_thread * threads - 1) / (per_thread * threads);
    size = std::max<long long>(lanes, (size + lanes - 1) / lanes * lanes);
    // A block's table: in the fixed mode one crossing per particle and step
    // of the longest chunk (a particle crosses the screen towards +x at most
    // once per step); in the adaptive mode a table that pauses the block
    // when it is full.
    const long long steps = std::min<long long>(chunk_, ctx.p.itmax > 0 ? ctx.p.itmax : 1);
    table_ = std::max(table_least, static_cast<std::size_t>(size) * table_per_particle);
    for (long long lo = 0; lo < rows; lo += size) {
        block b;
        b.first = ctx.first + static_cast<int>(lo);
        b.last = ctx.first + static_cast<int>(std::min(rows, lo + size));
        b.crossings.reserve(adaptive_ ? table_ + round_room
                                      : static_cast<std::size_t>((b.last - b.first) * steps));
        blocks_.push_back(std::move(b));
    }
    mine_.reserve(1 << 16);
    all_.reserve(1 << 16);
    result_.warnings.reserve(1 << 12);
}

// What the integrator tells of one block's particles, noted in its own table
// of crossings and its own rows of the tally.
class beam_stepper::block_notes final : public leg_notes {
  public:
    block_notes(beam_stepper& s, block& bk) : s_(s), bk_(bk) {}
    void screen(int it, int i, int k) override { bk_.crossings.push_back({it, i, k}); }
    void wall(int it, int i, const double* y) override { s_.mirror(i - s_.ctx_.first, it, y); }
    void blind(int it, int i, blind_spot what) override {
        const std::size_t r = static_cast<std::size_t>(i - s_.ctx_.first);
        if (what == blind_spot::late_bin)
            ++s_.tally_.late_bins[r];
        else if (s_.tally_.back_step[r] == 0)
            s_.tally_.back_step[r] = it;
    }
    bool pause() override {
        if (bk_.crossings.size() >= s_.table_) {
            bk_.held = true;
            return true;
        }
        return s_.pause_all(bk_);
    }

  private:
    beam_stepper& s_;
    block& bk_;
};

bool beam_stepper::pause_all(block& bk) {
    if (pausing_.load(std::memory_order_relaxed)) return true;
    bool now = stop_asked() != 0;
    const double at = std::min(when_.checkpoint_at, when_.progress_at);
    if (!now && at < HUGE_VAL && ++bk.asked >= asks_per_clock) {
        bk.asked = 0;
        now = steady_seconds() >= at;
    }
    if (now) pausing_.store(true, std::memory_order_relaxed);
    return now;
}

int beam_stepper::passed_step(int a, int b) const {
    // The particles' mean time: blocks are taken one after another, so that
    // some particles may be at the chunk's end while others have not begun.
    const double sum = std::accumulate(ctx_.clocks.begin(), ctx_.clocks.end(), 0.0,
                                       [](double s, const particle_clock& c) { return s + c.t; });
    const double t = ctx_.clocks.empty() ? b * dt_ : sum / static_cast<double>(ctx_.clocks.size());
    const int it = grid_step(t, dt_, a, b);
    return t >= it * dt_ ? it : it - 1;
}

void beam_stepper::step_block(block& bk, int a, int b) {
    bk.held = false;
    block_notes notes(*this, bk);
    const std::size_t r = static_cast<std::size_t>(bk.first - ctx_.first);
    particle_clock* const clocks = ctx_.clocks.empty() ? nullptr : ctx_.clocks.data() + r;
    bk.done = method_.advance(ctx_.row(bk.first), clocks, bk.first, bk.last, a, b, notes, bk.stop);
}

void beam_stepper::mirror(int r, int it, const double* y) {
    // The mirror moves the particle from its image in the wall to (x, y) at
    // the same speed: its energy changes by the difference of the potential,
    // by design.
    const std::size_t i = static_cast<std::size_t>(r);
    tally_.e0[i] += potential(f_, y[0], y[1]) - potential(f_, mirrored_x(g_, y[0]), y[1]);
    if (!(tally_.marks[i] & mirrored)) {
        tally_.marks[i] |= mirrored;
        tally_.mirror_step[i] = it;
    }
}

void beam_stepper::count_crossings(long long cut) {
    // Counts into hist; the warnings, in loop order, to the printing rank.
    // Blocks hold consecutive particles, so taking step by step the blocks in
    // order gives the loop order; warnings are rare, and a sort does it.
    double* const hist = ctx_.hist.data();
    const int ns = g_.bins;
    std::vector<screen_crossing>& w = result_.warnings;
    for (block& bk : blocks_) {
        for (const screen_crossing& c : bk.crossings) {
            // A block's crossings come particle by particle in the
            // adaptive mode: every one after the cut is passed over.
            if (loop_order(c.it, c.i) >= cut) continue;
            std::uint8_t& m = tally_.marks[static_cast<std::size_t>(c.i - ctx_.first)];
            if (c.k >= 1 && c.k <= ns) {
                hist[c.k - 1] += 1.0;
                m |= counted;
            } else {
                w.push_back(c);
                m |= outside;
            }
        }
        bk.crossings.clear();
    }
}

const beam_stepper::block* beam_stepper::earliest() const {
    const auto bad =
        std::min_element(blocks_.begin(), blocks_.end(),
                         [](const block& x, const block& y) { return x.stop.at < y.stop.at; });
    return bad == blocks_.end() || bad->stop.at == no_divergence ? nullptr : &*bad;
}

void beam_stepper::step_blocks(int a, int b, beside_steps* first, alongside_rows* reached) {
    const int nblocks = static_cast<int>(blocks_.size());
    for (;;) {
#pragma omp parallel num_threads(ctx_.threads)
        {
            // The others take blocks meanwhile, and the main thread takes
            // what is left when it is done.
#pragma omp master
            if (first != nullptr) first->run();
#pragma omp for schedule(dynamic, 1)
            for (int w = 0; w < nblocks; ++w) {
                block& bk = blocks_[static_cast<std::size_t>(w)];
                if (bk.done) continue;
                step_block(bk, a, b);
                // Its rows while they are in this thread's cache.
                if (bk.done && reached != nullptr)
                    reached->rows(omp_get_thread_num(), bk.first - ctx_.first,
                                  bk.last - ctx_.first);
            }
        }
        first = nullptr;
        // Blocks that paused for a full table have their crossings counted
        // and go on; a pause of every block ends the call.
        bool held = false;
        for (const block& bk : blocks_)
            held = held || (!bk.done && bk.held);
        if (!held || pausing_.load(std::memory_order_relaxed)) break;
        const block* bad = earliest();
        count_crossings(bad != nullptr ? bad->stop.at : no_divergence);
    }
}

void beam_stepper::gather_warnings(long long cut, bool gather) {
    count_crossings(cut);
    std::vector<screen_crossing>& w = result_.warnings;
    // Those counted while blocks paused for a full table did not know the
    // cut yet.
    if (cut != no_divergence)
        std::erase_if(w, [cut](const screen_crossing& c) { return loop_order(c.it, c.i) >= cut; });
    std::sort(w.begin(), w.end(), in_loop_order);
    if (gather) {
        mine_.resize(w.size() * sizeof(screen_crossing));
        if (!w.empty()) std::memcpy(mine_.data(), w.data(), mine_.size());
        par::gather_in_rank_order(mine_, all_);
        w.resize(all_.size() / sizeof(screen_crossing));
        if (!w.empty()) std::memcpy(w.data(), all_.data(), all_.size());
        std::sort(w.begin(), w.end(), in_loop_order);
    }
}

void beam_stepper::hold_warnings(long long cut) {
    if (!par::printing_rank()) return;
    std::vector<screen_crossing>& w = result_.warnings;
    std::vector<screen_crossing>& held = tally_.held;
    if (!held.empty()) {
        const std::size_t n = held.size();
        held.insert(held.end(), w.begin(), w.end());
        std::inplace_merge(held.begin(), held.begin() + static_cast<long>(n), held.end(),
                           in_loop_order);
        w.swap(held);
        held.clear();
    }
    if (!result_.complete && cut == no_divergence) {
        held.swap(w);
        w.clear();
    }
    tally_.warnings += static_cast<long long>(w.size());
}

void beam_stepper::cut_at(long long cut, const block* first_bad, long long mine) {
    // Mirrors after the divergence belong to steps the run never makes.
    for (int r = 0; r < ctx_.rows(); ++r) {
        const std::size_t i = static_cast<std::size_t>(r);
        if ((tally_.marks[i] & mirrored) &&
            loop_order(tally_.mirror_step[i], ctx_.first + r) >= cut)
            tally_.marks[i] &= static_cast<std::uint8_t>(~mirrored);
        if (tally_.back_step[i] > 0 && loop_order(tally_.back_step[i], ctx_.first + r) >= cut)
            tally_.back_step[i] = 0;
    }
    result_.diverged_it = static_cast<int>(cut >> 32);
    result_.diverged_i = static_cast<int>(cut & 0xffffffff);
    leg_stop d = first_bad != nullptr ? first_bad->stop : leg_stop{};
    par::from_owner(&d, sizeof d, mine == cut);
    result_.stop = d;
    result_.div = d.div;
}

const chunk_result& beam_stepper::step_chunk(int a, int b, beside_steps* first,
                                             const pause_plan& when, alongside_rows* reached) {
    // A chunk stepped again after a pause goes on with what it noted; the
    // warnings of its first part wait in the tally's held ones.
    if (resumed_a_ != a)
        for (block& bk : blocks_) {
            bk.stop = leg_stop{};
            bk.done = false;
        }
    resumed_a_ = 0;
    result_.warnings.clear();
    when_ = when;
    pausing_.store(false, std::memory_order_relaxed);
    step_blocks(a, b, first, reached);
    bool complete = true;
    for (const block& bk : blocks_)
        complete = complete && bk.done;
    // The earliest divergence of this process. Several processes: whether
    // any warning may be told, one counted while blocks paused or a crossing
    // beside the screen's bins (one process gathers nothing).
    const block* first_bad = earliest();
    const long long mine = first_bad != nullptr ? first_bad->stop.at : no_divergence;
    bool may_warn = !result_.warnings.empty();
    const auto beside = [this](const screen_crossing& c) { return c.k < 1 || c.k > g_.bins; };
    if (par::rank_count() > 1)
        for (const block& bk : blocks_)
            may_warn = may_warn || std::any_of(bk.crossings.begin(), bk.crossings.end(), beside);
    // One agreement of the run: whether every process ended the chunk, the
    // earliest divergence, whether any process may have a warning.
    long long agreed[3] = {complete ? 1 : 0, mine, may_warn ? 0 : 1};
    par::smallest_each(agreed, 3);
    result_.complete = agreed[0] == 1;
    const long long cut = agreed[1];
    gather_warnings(cut, par::rank_count() > 1 && agreed[2] == 0);
    // A chunk that paused holds its warnings back, to be told in order with
    // the rest of the chunk's.
    hold_warnings(cut);
    result_.diverged = cut != no_divergence;
    if (result_.diverged)
        cut_at(cut, first_bad, mine);
    else if (!result_.complete)
        resumed_a_ = a;
    return result_;
}

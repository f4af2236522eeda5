// What happened to the particles of a run, for the summary at its end: who
// was counted on the screen, who crossed outside it, who never reached it,
// who was sent back at the wall; and whether the motion kept its energy.
#pragma once

#include "dynamics.h"
#include "report.h"
#include "run_context.h"

#include <cstdint>
#include <string>
#include <vector>

// Marks of one particle.
enum particle_mark : std::uint8_t {
    counted = 1,  // counted on the screen at least once
    outside = 2,  // crossed the screen line outside the screen
    mirrored = 4, // sent back at the wall at least once
    drifted = 8,  // energy beyond the tolerance at a check
};

// A crossing of the screen: step, particle index (from 0), bin index.
struct screen_crossing {
    int it, i, k;
};

// The tally of this process's particles. Every table is obtained on
// construction (std::bad_alloc when it cannot be).
struct run_tally {
    explicit run_tally(const run_context& ctx);

    std::vector<std::uint8_t> marks; // per row of state
    std::vector<double> e0;          // per row: energy at the start, moved by mirrors
    std::vector<int> mirror_step;    // per row: step of the first mirror
    // What the fixed step does not see (leg_notes::blind_spot), per row: the
    // step of the first pass back through a closed part of the wall (0:
    // none), and the crossings binned in another bin than their height on
    // the line of the step.
    std::vector<std::int32_t> back_step, late_bins;
    long long warnings = 0; // screen warning lines (printing process)
    // Screen warnings of a chunk that paused in the adaptive mode, in loop
    // order, told with the rest of the chunk's when it is complete (printing
    // process); a checkpoint keeps them.
    std::vector<screen_crossing> held;
    double max_drift = 0; // largest relative energy drift seen
    double closest = 0;   // closest pass to a bar of a drifting particle
    double pass_time = 0; // the shortest time such a pass takes
    double tolerance = 1e-3;

    // The energies at the start; call after the beam is set up.
    void start(const run_context& ctx);
    // Compares every particle's energy with its start, off the stepping loop,
    // on ctx.threads threads.
    void check(const run_context& ctx);
    // The same check in parts: check_rows for rows r0 to r1 - 1 (any split
    // of the rows, disjoint parts at once on different slots, a slot for
    // each thread below ctx.threads), then end_check when every row is done.
    // The figures do not depend on the split or the order. Until end_check
    // the parts change neither the marks nor the figures above: a check
    // made beside the steps of a chunk counts for nothing when the run ends
    // in that chunk (a divergence, a stop), and a checkpoint written while
    // a chunk pauses holds the tally as it was before the chunk.
    void check_rows(const run_context& ctx, int slot, int r0, int r1);
    void end_check();
    // Every process: the largest drift, the closest pass of a drifting
    // particle and the shortest time of such a pass, over every process.
    void merged(double& drift, double& pass, double& time) const;

  private:
    // What the rows of one slot showed since the last end_check: a maximum
    // and two minima, which combine in any order, and whether a particle
    // drifted for the first time. A cache line each.
    struct alignas(64) findings {
        double worst, near, time;
        bool drifting;
    };
    std::vector<findings> found_;
    // Per row: drifted for the first time at the check under way (marked
    // drifted by end_check).
    std::vector<std::uint8_t> drifting_;
};

// Gathers the tallies of every process (hist summed already on the printing
// process).
run_summary summarize(const run_context& ctx, const run_tally& t);

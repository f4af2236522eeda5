// The time stepping: every particle advanced by one Runge-Kutta step per time
// step, mirrored at the closed parts of the wall x = 0 and counted where it
// crosses the screen x = xd.
//
// The steps run in chunks; a chunk ends at every snapshot step, at step itmax
// and after a bounded amount of work. Within a chunk the particles of this
// process are cut into blocks that threads take one at a time; a block is
// stepped through the whole chunk and notes its screen crossings and its
// first divergence. At the chunk's end the crossings are counted, the warning
// lines gathered in step and particle order (the order of a loop over steps
// and particles on one thread), and the earliest divergence found, so that a
// run ends exactly where and how that loop would end.
#pragma once

#include "alongside.h"
#include "dynamics.h"
#include "integrator.h"
#include "run_context.h"
#include "tally.h"
#include "wall_screen.h"

#include <vector>

// The wall and the screen of the run's parameters.
stepping_geometry make_geometry(const run_parameters& p);

// A crossing of the screen: step, particle index (from 0), bin index.
struct screen_crossing {
    int it, i, k;
};

// The steps of a run in chunks.
struct stepping_plan {
    int itmax = 0;
    int interval = 1;    // itmax / nout: a snapshot when it % interval == 0
    long long chunk = 1; // longest chunk, in steps
};
stepping_plan make_plan(const run_parameters& p);
// Last step of the chunk that starts at step a (1 <= a <= itmax).
int chunk_end(const stepping_plan& s, long long a);
bool snapshot_after(const stepping_plan& s, int it);

// What one chunk came to, the same on every process.
struct chunk_result {
    bool diverged = false; // a particle stopped the run: diverged, or its step fell
                           // below the floor
    leg_stop stop;         // the earliest such particle, when diverged
    divergence div;        // stop.div
    int diverged_it = 0, diverged_i = 0;
    // Screen crossings outside the screen, before the divergence if there is
    // one, in loop order; on the printing process only.
    std::vector<screen_crossing> warnings;
};

// Steps the particles of this process chunk by chunk. Every buffer is
// obtained on construction (std::bad_alloc when it cannot be); stepping
// allocates nothing but the gathered warnings.
class beam_stepper {
  public:
    // method moves the particles (it must outlive the stepper).
    beam_stepper(run_context& ctx, run_tally& tally, const integrator& method);
    // Steps a to b (one chunk) of this process's particles, counts their
    // crossings into ctx.hist, marks the particles in the tally and agrees
    // with the other processes on the warnings and the earliest divergence.
    // The main thread does first (when given) before it takes steps too.
    const chunk_result& step_chunk(int a, int b, beside_steps* first = nullptr);

  private:
    struct block {
        int first = 0, last = 0;        // particles
        std::size_t begin = 0, end = 0; // its part of crossings
        std::size_t count = 0;          // crossings noted in this chunk
        leg_stop stop;                  // the first particle that stopped the run
    };
    class block_notes;
    void step_block(block& bk, int a, int b);
    // Notes that row r was sent back at the wall in step it, now at y.
    void mirror(int r, int it, const double* y);

    run_context& ctx_;
    run_tally& tally_;
    const integrator& method_;
    force_field f_;
    stepping_geometry g_;
    long long chunk_ = 1;
    std::vector<block> blocks_;
    std::vector<screen_crossing> crossings_; // every block's, in its own part
    std::vector<char> mine_, all_;           // warnings on their way to the printing rank
    chunk_result result_;
};

// The time stepping: every particle advanced by one Runge-Kutta step per time
// step, mirrored at the closed parts of the wall x = 0 and counted where it
// crosses the screen x = xd.
//
// The steps run in chunks; a chunk ends at every snapshot step, at step itmax
// and, for the fixed step, after a bounded amount of work. Within a chunk the
// particles of this process are cut into blocks that threads take one at a
// time; a block is stepped through the whole chunk and notes its screen
// crossings and its first divergence. At the chunk's end the crossings are
// counted, the warning lines gathered in step and particle order (the order
// of a loop over steps and particles on one thread), and the earliest
// divergence found, so that a run ends exactly where and how that loop would
// end.
//
// In the adaptive mode a chunk runs from one snapshot to the next, each
// particle at its own pace. A block pauses where its particles are when its
// table of crossings fills (they are counted, and it goes on), and every
// block pauses for a stop or a checkpoint that is due: the chunk then comes
// back incomplete, and stepping it again goes on from there with the bits of
// a chunk that never paused.
#pragma once

#include "alongside.h"
#include "dynamics.h"
#include "integrator.h"
#include "run_context.h"
#include "tally.h"
#include "wall_screen.h"

#include <atomic>
#include <cmath>
#include <vector>

// The steps of a run in chunks.
struct stepping_plan {
    int itmax = 0;
    int interval = 1;    // itmax / nout: a snapshot when it % interval == 0
    long long chunk = 1; // longest chunk, in steps
};
// own_pace (an integrator that keeps a clock per particle): chunks from
// snapshot to snapshot, whatever the work.
stepping_plan make_plan(const run_parameters& p, bool own_pace);
// Last step of the chunk that starts at step a (1 <= a <= itmax).
int chunk_end(const stepping_plan& s, long long a);
bool snapshot_after(const stepping_plan& s, int it);

// What one chunk came to, the same on every process.
struct chunk_result {
    bool complete = true;  // every particle reached the chunk's end (else it paused,
                           // on every process, and the chunk is to be stepped again)
    bool diverged = false; // a particle stopped the run: diverged, or its step fell
                           // below the floor
    leg_stop stop;         // the earliest such particle, when diverged
    divergence div;        // stop.div
    int diverged_it = 0, diverged_i = 0;
    // Screen crossings outside the screen, before the divergence if there is
    // one, in loop order; on the printing process only.
    std::vector<screen_crossing> warnings;
};

// When the adaptive mode pauses a chunk: at a stop signal, and at times on
// the steady clock (seconds; infinity for none) when a checkpoint falls due
// or the progress line is to be drawn.
struct pause_plan {
    double checkpoint_at = HUGE_VAL;
    double progress_at = HUGE_VAL;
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
    // In the adaptive mode the chunk may come back incomplete (see above).
    // reached (when given): the work on a block's rows that the thread which
    // stepped the block does as soon as the block has reached b (each row
    // once over the calls that complete the chunk; a block that diverged
    // too, whose rows the run then leaves).
    const chunk_result& step_chunk(int a, int b, beside_steps* first = nullptr,
                                   const pause_plan& when = {}, alongside_rows* reached = nullptr);
    // After a chunk a to b came back incomplete: the last step that the mean
    // time of this process's particles has passed (a - 1 up to b), for the
    // progress line.
    int passed_step(int a, int b) const;

  private:
    // A cache line of its own each: the threads of neighbouring blocks
    // update their own at every round of steps.
    struct alignas(64) block {
        int first = 0, last = 0;                // particles
        std::vector<screen_crossing> crossings; // noted and not yet counted
        leg_stop stop;                          // the first particle that stopped the run
        bool done = false;                      // its particles are at the chunk's end
        bool held = false;                      // paused for a full table
        int asked = 0;                          // pause questions since the clock was read
    };
    class block_notes;
    void step_block(block& bk, int a, int b);
    // The blocks of a chunk stepped on the threads (first done beside them,
    // reached on each block done), until every block is done or paused for
    // all.
    void step_blocks(int a, int b, beside_steps* first, alongside_rows* reached);
    // The block whose particle stopped the run first in loop order, or
    // nullptr.
    const block* earliest() const;
    // After the agreement on cut: the crossings before it counted, the
    // warnings in loop order and, with gather, those of every process on
    // the printing one.
    void gather_warnings(long long cut, bool gather);
    // The printing process: the warnings held back at a pause merged in, or
    // those of a chunk that paused held back.
    void hold_warnings(long long cut);
    // The run stopped at loop-order position cut: the marks after it undone
    // and the stopping particle taken from the process that holds it (mine:
    // this process's earliest, first_bad its block).
    void cut_at(long long cut, const block* first_bad, long long mine);
    // Counts the blocks' crossings before the loop-order position cut into
    // hist and the marks; the warnings go to result_.warnings.
    void count_crossings(long long cut);
    // Whether every block is to pause now: a stop, or a checkpoint due.
    bool pause_all(block& bk);
    // Notes that row r was sent back at the wall in step it, now at y.
    void mirror(int r, int it, const double* y);

    run_context& ctx_;
    run_tally& tally_;
    const integrator& method_;
    force_field f_;
    geometry g_;
    double dt_ = 0; // the grid step
    long long chunk_ = 1;
    bool adaptive_ = false;
    std::size_t table_ = 0; // crossings a block holds before it pauses to count them
    std::vector<block> blocks_;
    std::vector<char> mine_, all_; // warnings on their way to the printing rank
    chunk_result result_;
    int resumed_a_ = 0; // the chunk that came back incomplete, 0: none
    pause_plan when_;
    std::atomic<bool> pausing_{false}; // every block pauses (set by any, read by all)
};

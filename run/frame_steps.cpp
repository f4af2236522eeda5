// The run frame's steps: the chunks one after another, the snapshot and its
// energy check after each snapshot step, the warnings and the progress told,
// and between two chunks the checkpoint that is due or the stop asked for.
#include "frame_parts.h"

#include "parallel.h"
#include "report.h"
#include "stop_request.h"

#include <algorithm>
#include <chrono>
#include <csignal>

namespace frame {

namespace {

// Seconds on a clock that only goes forward.
double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Between two chunks: writes the checkpoint when one is due or a stop was
// asked for (the same answer on every process). Returns exit_interrupted for
// a stop, exit_file when its checkpoint could not be written, else exit_ok.
int between_chunks(run_parts& r, const options& o, int reached, double& last_checkpoint) {
    const double now = seconds_now();
    if (o.watch != nullptr && par::printing_rank() && o.watch->stop_requested()) ask_stop(SIGINT);
    long long ask = stop_asked() != 0 ? 1 : 0;
    if (par::printing_rank() && !o.in_memory && o.checkpoint_every > 0 &&
        now - last_checkpoint >= o.checkpoint_every)
        ask |= 2;
    ask = par::largest(ask);
    if (ask == 0) return exit_ok;
    // A run without files stops without a checkpoint.
    if (o.in_memory) return exit_interrupted;
    // What the checkpoint records as written is on disk before it.
    int err = r.out.settle(true);
    if (err != 0) return failed_file(r.out.failed_name(), "write", err);
    // Standard output goes out too; one that cannot be written (a reader
    // that went away, a full disk) is told at the end and does not stop
    // the run or its checkpoints.
    if (par::printing_rank()) flush_console();
    err = r.out.sync();
    if (err == 0) err = r.ckpt.write(r.ctx, r.tally, reached, r.out.length_after(reached));
    last_checkpoint = now;
    if (err != 0) {
        if (ask & 1) return failed_file(checkpoint_name, "write", err);
        message("warning: " + describe({checkpoint_name, "write", err}) +
                "; the run goes on without a new checkpoint");
        return exit_ok;
    }
    return (ask & 1) ? exit_interrupted : exit_ok;
}

// The energy check of a snapshot, row by row on the threads that format the
// rows' lines.
class energy_check final : public alongside_rows {
  public:
    energy_check(run_tally& t, const run_context& ctx) : t_(t), ctx_(ctx) {}
    void rows(int slot, int r0, int r1) override { t_.check_rows(ctx_, slot, r0, r1); }

  private:
    run_tally& t_;
    const run_context& ctx_;
};

// Tells the screen warnings of a chunk, written out at once: a second
// interrupt ends the process without flushing.
void tell_warnings(const chunk_result& c) {
    if (!par::printing_rank() || c.warnings.empty()) return;
    for (const screen_crossing& w : c.warnings)
        say_screen_warning(w.k);
    flush_console();
}

// Tells a caller's observer the step reached, every progress_interval
// seconds; last is when it was told last (0: never).
void tell_progress(const options& o, long long step, long long steps, double& last) {
    if (o.watch == nullptr || !par::printing_rank() || !o.watch->wants_progress()) return;
    const double now = seconds_now();
    if (step < steps && now - last < o.watch->progress_interval()) return;
    last = now;
    o.watch->progress(step, steps);
}

// When the adaptive mode pauses the next chunk: for a checkpoint that falls
// due, about once a second to draw the progress line, and as often as a
// caller's observer likes to be asked about a stop (and told the progress).
pause_plan pauses(const options& o, double last_checkpoint) {
    pause_plan when;
    if (!par::printing_rank()) return when;
    if (!o.in_memory && o.checkpoint_every > 0)
        when.checkpoint_at = last_checkpoint + o.checkpoint_every;
    if (progress_enabled()) when.progress_at = seconds_now() + 1.0;
    if (o.watch != nullptr)
        when.progress_at = std::min(when.progress_at, seconds_now() + o.watch->progress_interval());
    return when;
}

// The snapshot after step b with the energy check beside it (made beside
// the steps already where the sink took the rows ahead), when b is a
// snapshot step; exit_ok, or exit_file with the message told.
int snapshot_at(run_parts& r, const stepping_plan& plan, int b, energy_check& check) {
    if (!snapshot_after(plan, b)) return exit_ok;
    const int err = r.out.output(b, b * r.ctx.p.delta_t, &check);
    r.tally.end_check();
    return err != 0 ? failed_file(r.out.failed_name(), "write", err) : exit_ok;
}

} // namespace

// The steps after step from, chunk by chunk.
stepping_end time_stepping(run_parts& r, const options& o, int from) {
    const stepping_plan plan = make_plan(r.ctx.p, r.method.keeps_clocks());
    double last_checkpoint = seconds_now(), last_progress = 0;
    stepping_end end;
    end.reached = from;
    energy_check check(r.tally, r.ctx);
    for (long long a = from + 1; a <= plan.itmax;) {
        const int b = chunk_end(plan, a);
        // The writes of the last snapshot go on beside these steps; one that
        // failed ends the run there, before anything of this chunk is told.
        // The sink may take the rows of the snapshot that ends the chunk, and
        // their energy check, from each block as it gets there (a check that
        // counts only once the snapshot is taken: end_check).
        alongside_rows* ahead = snapshot_after(plan, b) ? r.out.rows_ahead(b, &check) : nullptr;
        const chunk_result& c = r.stepper.step_chunk(static_cast<int>(a), b, r.out.writes_left(),
                                                     pauses(o, last_checkpoint), ahead);
        if (const int written = r.out.settle(false); written != 0) {
            end.status = failed_file(r.out.failed_name(), "write", written);
            return end;
        }
        tell_warnings(c);
        if (c.diverged) {
            end.status = exit_stop;
            end.last = &c;
            return end;
        }
        // Paused in the middle of the chunk: the progress line shows the step
        // the particles' mean time has passed, the checkpoint holds each
        // particle where it is, and the chunk goes on from there.
        const int done = c.complete ? b : r.stepper.passed_step(static_cast<int>(a), b);
        if (c.complete && (end.status = snapshot_at(r, plan, b, check)) != exit_ok) return end;
        if (c.complete) end.reached = b;
        if (par::printing_rank() && c.complete) progress_step(b);
        if (par::printing_rank() && !c.complete && progress_enabled()) progress_check(done);
        tell_progress(o, done, plan.itmax, last_progress);
        end.status =
            between_chunks(r, o, c.complete ? b : static_cast<int>(a) - 1, last_checkpoint);
        if (end.status != exit_ok) return end;
        if (c.complete) a = static_cast<long long>(b) + 1;
    }
    // The energy at the end, when the last step wrote no snapshot.
    if (plan.itmax >= 1 && !snapshot_after(plan, plan.itmax)) r.tally.check(r.ctx);
    const int written = r.out.settle(true);
    if (written != 0) end.status = failed_file(r.out.failed_name(), "write", written);
    return end;
}

} // namespace frame

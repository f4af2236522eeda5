// The run frame: reads input.txt, echoes it, obtains the tables, sets up the
// beam and runs the whole simulation in one pass. Every process of a run
// passes through the same calls; only the printing process writes the
// console and the histogram, and every process ends with the same status.
#include "frame.h"

#include "beam.h"
#include "checkpoint.h"
#include "file_safety.h"
#include "formats.h"
#include "integrators.h"
#include "memory_snapshots.h"
#include "parallel.h"
#include "posix_file.h"
#include "report.h"
#include "result_files.h"
#include "run_context.h"
#include "run_files.h"
#include "run_identity.h"
#include "run_lock.h"
#include "self_check.h"
#include "setup_file.h"
#include "sinks.h"
#include "stepping.h"
#include "stop_request.h"
#include "tally.h"
#include "threads.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// A message on standard error from the printing process.
void message(const std::string& text) {
    if (par::printing_rank()) tell("slitbeam: " + text);
}

int failed_file(const char* file, const char* action, int err) {
    const std::string shown = printable(file);
    message(describe({shown.c_str(), action, err}));
    return exit_file;
}

int out_of_memory(const std::string& what) {
    if (par::printing_rank()) tell("slitbeam: " + what + "\nOut of memory");
    return exit_memory;
}

// Whether snapshots may be written behind the steps: unless
// SLITBEAM_WRITE_BEHIND=0 on any process.
bool write_behind() {
    const char* e = std::getenv("SLITBEAM_WRITE_BEHIND");
    return par::largest(e != nullptr && std::strcmp(e, "0") == 0 ? 1 : 0) == 0;
}

// Flushes standard output on the printing process; agreed.
int console_status() {
    const int err = par::agree_errors(par::printing_rank() ? flush_console() : 0);
    if (err == EPIPE) {
        // slitbeam | head: the reader took what it wanted and went.
        message("cannot write standard output: its reader has gone (Broken pipe); the rest of "
                "it was not written, the run's files were written as without it");
        return exit_file;
    }
    if (err != 0) return failed_file("standard output", "write", err);
    return exit_ok;
}

// How the steps of a run ended.
struct stepping_end {
    int status = exit_ok;
    int reached = 0;                    // the last step completed
    const chunk_result* last = nullptr; // the chunk that diverged
};

// What the frame needs to step: the tables and writers of the run.
struct run_parts {
    const integrator& method;
    run_context& ctx;
    run_tally& tally;
    beam_stepper& stepper;
    result_sink& out;
    checkpointer& ckpt;
};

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

// The snapshot after step b with the energy check beside it, when b is a
// snapshot step; exit_ok, or exit_file with the message told.
int snapshot_at(run_parts& r, const stepping_plan& plan, int b) {
    if (!snapshot_after(plan, b)) return exit_ok;
    energy_check check(r.tally, r.ctx);
    const int err = r.out.output(b, b * r.ctx.p.delta_t, &check);
    r.tally.end_check();
    return err != 0 ? failed_file(r.out.failed_name(), "write", err) : exit_ok;
}

// The steps after step from, chunk by chunk.
stepping_end time_stepping(run_parts& r, const options& o, int from) {
    const stepping_plan plan = make_plan(r.ctx.p, r.method.keeps_clocks());
    double last_checkpoint = seconds_now(), last_progress = 0;
    stepping_end end;
    end.reached = from;
    for (long long a = from + 1; a <= plan.itmax;) {
        const int b = chunk_end(plan, a);
        // The writes of the last snapshot go on beside these steps; one that
        // failed ends the run there, before anything of this chunk is told.
        const chunk_result& c = r.stepper.step_chunk(static_cast<int>(a), b, r.out.writes_left(),
                                                     pauses(o, last_checkpoint));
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
        if (c.complete && (end.status = snapshot_at(r, plan, b)) != exit_ok) return end;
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

// Before the run starts: the result files written only at its end can be
// opened for writing, or created (nothing in them changes yet), so that a run
// does not fail on them after its steps. A status, with the message told.
int check_result_files(const options& o, const result_sink& out) {
    const char* failed_name = nullptr;
    int err = 0;
    std::vector<const char*> names = out.end_files();
    if (!o.summary.empty()) names.push_back(o.summary.c_str());
    if (par::printing_rank() && !o.in_memory)
        for (const char* name : names) {
            // One that is not there yet is made and removed again: a run that
            // ends early leaves none. A symlink that leads nowhere yet is
            // followed to where the file will be made.
            int fd = open_checked(name, O_WRONLY);
            const bool made = fd < 0 && errno == ENOENT;
            const std::string target = made ? link_target(name) : std::string(name);
            if (made) fd = open_checked(target.c_str(), O_WRONLY | O_CREAT | O_EXCL);
            if (fd < 0) {
                err = errno;
                failed_name = name;
                break;
            }
            ::close(fd);
            if (made) ::unlink(target.c_str());
        }
    err = par::agree_errors(err);
    if (err == 0) return exit_ok;
    return failed_file(failed_name != nullptr ? failed_name : "a result file", "create", err);
}

// A stop asked for before anything was written: the run ends at once.
bool stopped_before_start(const options& o) {
    if (o.watch != nullptr && par::printing_rank() && o.watch->stop_requested()) ask_stop(SIGINT);
    if (par::largest(stop_asked() != 0 ? 1 : 0) == 0) return false;
    if (o.in_memory) {
        message("stopped before the first step: nothing was run");
        return true;
    }
    message(o.resume ? std::string("stopped before the first step: nothing was run; ") +
                           checkpoint_name +
                           " holds the run as before: continue it with "
                           "slitbeam --resume"
                     : std::string("stopped before the first step: nothing was run, no file "
                                   "was written"));
    return true;
}

// The end of a complete run: the checkpoint of its last step is written
// before any result file is replaced, so that a failure while they are
// written (a full disk, no memory) leaves what slitbeam --resume finishes
// from. A run resumed at its end has that checkpoint on disk already. 0 when
// the checkpoint is there, else the errno value that kept it off the disk.
int keep_finished_run(const run_parts& r, int from, int reached, bool resumed) {
    if (resumed && from == reached) return 0;
    return r.ckpt.write(r.ctx, r.tally, reached, r.out.length_after(reached));
}

// After a failure at the end of a complete run: what is left, and how to
// finish.
void tell_what_is_left(int kept) {
    if (kept == 0)
        message(std::string(checkpoint_name) +
                " holds the finished steps: once the results can be written, slitbeam --resume "
                "writes them");
    else
        message("the checkpoint could not be written either (" + error_text(kept) +
                "): output.txt is complete, the histogram of this run is lost; run it again "
                "once there is room");
}

// Everything one run holds from its start to its end. The tables and the
// writers are obtained once, before the first step.
struct whole_run {
    run_context ctx;
    loaded_input in;
    std::unique_ptr<integrator> method;
    std::optional<run_tally> tally;
    std::optional<beam_stepper> stepper;
    std::unique_ptr<result_sink> out;
    std::optional<checkpointer> ckpt;
    run_lock* lock = nullptr;
    run_outcome* outcome = nullptr; // a library call's results
    int from = 0;                   // the step the run started from
    int kept = -1;                  // the final checkpoint: 0 when it is on disk
    std::uint64_t identity = 0;     // the run's (run_identity.h)

    run_parts parts() { return {*method, ctx, *tally, *stepper, *out, *ckpt}; }
};

// Reads input.txt, tells what looks wrong in it and echoes it, and shares
// the particles out. exit_ok, or the status the run ends with.
int read_and_echo(whole_run& r, const options& o) {
    if (const format_entry& f = format_of(o.format); !f.built()) {
        message(std::string("--format ") + f.name + ": " + f.missing);
        return exit_file;
    }
    run_context& ctx = r.ctx;
    const run_parameters& p = ctx.p;
    // itmax is derived while reading already, so that the values it makes
    // undefined are rejected before anything is written; it is printed after
    // the tables.
    // The warnings about the beam describe the wall of the run's mode.
    ctx.wall_both_sides = o.adaptive > 0;
    r.in = load_input(ctx);
    if (r.in.status != 0) {
        // Nothing was written: the run leaves no lock file it made.
        if (r.lock != nullptr) r.lock->remove_if_new();
        if (r.outcome != nullptr) r.outcome->input_refused = true;
        return input_failure(r.in);
    }
    // A step cap that would have each particle take more steps than the
    // fixed step may take (its itmax fits an int) would run for ever.
    if (const double steps = p.tmax / o.max_step; o.max_step > 0 && steps > INT_MAX) {
        if (r.lock != nullptr) r.lock->remove_if_new();
        message("--max-step " + short_real(o.max_step) + " takes " + short_real(std::ceil(steps)) +
                " steps of each particle to tmax = " + short_real(p.tmax) +
                ", more than a run may take (2147483647): give --max-step at least " +
                short_real(p.tmax / INT_MAX));
        return exit_file;
    }
    // A resumed run continues the console where the first one stopped.
    if (par::printing_rank() && !o.resume) {
        if (!o.quiet) {
            for (const std::string& w : r.in.warnings)
                tell("slitbeam: warning: " + w);
            for (const std::string& w : start_warnings(p))
                tell(std::string("slitbeam: warning: ") + input_file() + ": " + w);
        }
        echo(p);
        echo_setup(ctx);
    }
    share_of(p.nmax, par::own_rank(), par::rank_count(), ctx.first, ctx.last);
    ctx.threads = thread_count(o.threads, ctx.rows());
    if (par::printing_rank() && !o.resume && !o.quiet) {
        const std::string w = binding_warning(o.threads, ctx.rows());
        if (!w.empty()) tell("slitbeam: warning: " + w);
    }
    return exit_ok;
}

// The integrator of the run (the fixed step, or with --adaptive the adaptive
// one), the tables and the writers; exit_ok, or "Out of memory" on every
// process when one of them cannot be had on any.
int obtain_tables(whole_run& r, const options& o) {
    run_context& ctx = r.ctx;
    const run_parameters& p = ctx.p;
    r.method = make_integrator(chosen_method(o), field_of(ctx), ctx.geom, p.delta_t,
                               {o.adaptive, o.max_step});
    const integrator* method = r.method.get();
    const bool behind = write_behind();
    std::string missing;
    try {
        missing = "particle table state (" +
                  std::to_string(static_cast<std::size_t>(ctx.rows()) * 4 * sizeof(double)) +
                  " bytes)";
        ctx.state.resize(4 * static_cast<std::size_t>(ctx.rows()));
        missing = "histogram hist";
        ctx.hist.assign(p.ns > 0 ? static_cast<std::size_t>(p.ns) : 0, 0.0);
        if (method->keeps_clocks()) {
            missing = "particle clocks";
            ctx.clocks.resize(static_cast<std::size_t>(ctx.rows()));
        }
        missing = "tables of the run's tally";
        r.tally.emplace(ctx);
        r.tally->tolerance = o.energy_tolerance;
        missing = "stepping buffers";
        r.stepper.emplace(ctx, *r.tally, *method);
        if (o.in_memory)
            r.out = std::make_unique<memory_snapshots>(ctx);
        else
            r.out = format_of(o.format).make(ctx, behind);
        r.ckpt.emplace(ctx, r.in.digest, method->id(), o.adaptive, o.max_step, o.format);
        missing = "buffer of outscreen.txt";
        if (par::printing_rank()) r.out->reserve_histogram();
        missing.clear();
    } catch (const std::bad_alloc&) {
    }
    if (par::largest(missing.empty() ? 0 : 1) == 0) {
        // The threads too, while a failure still leaves everything as it was.
        const int err = start_threads(ctx.threads);
        if (par::largest(err != 0 ? 1 : 0) == 0) return exit_ok;
        return out_of_memory("cannot start " + std::to_string(ctx.threads) + " threads" +
                             (err != 0 ? " (" + error_text(err) + ")" : " on another process") +
                             ": fewer threads (-j) need less memory");
    }
    return out_of_memory("cannot obtain the " +
                         (missing.empty() ? std::string("tables on another process") : missing));
}

// The checkpoint of a resumed run read: from receives the last step it
// holds, length what it recorded of the snapshots. exit_ok, or exit_file
// with the message told.
int read_checkpoint(whole_run& r, const options& o, int& from, long long& length) {
    std::string why = r.ckpt->read(r.ctx, *r.tally, from, length);
    if (why.empty() && r.ckpt->format() != o.format)
        why = std::string("the run was started with --format ") + format_of(r.ckpt->format()).name +
              "; resume it so";
    if (why.empty()) return exit_ok;
    message("cannot resume: " + why);
    return exit_file;
}

// The first step of a fresh run: the beam set up, its tally started, the
// snapshots begun and snapshot 0 written.
int start_fresh(whole_run& r, const options& o) {
    run_context& ctx = r.ctx;
    result_sink& out = *r.out;
    if (par::printing_rank()) {
        console_line l;
        add(l, "itmax ");
        add(l, ctx.p.itmax);
        say(l);
        // The echo and itmax go out now: a second Ctrl-C from here on
        // ends the process without a chance to flush.
        flush_console();
    }
    setup_beam(ctx);
    for (std::size_t i = 0; i < ctx.clocks.size(); ++i)
        ctx.clocks[i] = start_clock(0.0, ctx.state.data() + 4 * i, ctx.geom.wall_x);
    r.tally->start(ctx);
    int err = out.create();
    if (err != 0) return failed_file(out.failed_name(), "create", err);
    // A checkpoint of an earlier run does not describe this one; it goes
    // once this run has its files.
    if (!o.in_memory) checkpointer::remove();
    err = out.output(0, 0.0);
    if (err != 0) return failed_file(out.failed_name(), "write", err);
    return exit_ok;
}

// Continues the run of the checkpoint, or starts afresh: the beam set up
// and snapshot 0 written. from receives the last step already done.
int begin(whole_run& r, const options& o, int& from) {
    long long length = 0;
    from = 0;
    if (o.resume)
        if (const int status = read_checkpoint(r, o, from, length); status != exit_ok)
            return status;
    // A resumed run keeps its identity (a checkpoint of an older slitbeam
    // has none: the run gets one now).
    r.identity = o.resume && r.ckpt->identity() != 0 ? r.ckpt->identity() : new_run_identity();
    result_sink& out = *r.out;
    out.set_identity(r.identity);
    r.ckpt->describe_run(r.identity, r.out.get());
    if (o.resume) {
        // (A checkpoint without the run's identity is an older slitbeam's,
        // which kept no digest of the HDF5 snapshots.)
        const std::string why =
            out.check_earlier(from, r.ckpt->recorded_files(), r.ckpt->identity() != 0);
        if (!why.empty()) {
            message("cannot resume: " + why);
            return exit_file;
        }
    }
    if (stopped_before_start(o)) return exit_interrupted;
    if (const int status = check_result_files(o, out); status != exit_ok) return status;
    if (!o.in_memory) {
        std::string failed;
        const int err =
            par::agree_errors(par::printing_rank() ? remove_other_format(o.format, failed) : 0);
        if (err == ENOMEM)
            return out_of_memory("cannot look for an earlier run's files in the directory");
        if (err != 0) return failed_file(failed.c_str(), "remove", err);
    }
    if (!o.resume) return start_fresh(r, o);
    const int err = out.reopen(length);
    return err != 0 ? failed_file(out.failed_name(), "open", err) : exit_ok;
}

// The figures of a run that is complete or ended by a diverging particle,
// told on standard error (unless -q) and, with --summary, written as JSON;
// check is the self-check of a complete run, flown already (else nullptr).
// status receives the run's status (5 for a failed energy check or
// self-check with --strict); returns exit_ok, or exit_file when the summary
// file could not be written.
int report(whole_run& r, const options& o, const stepping_end& end, self_check_run* check,
           int& status) {
    const run_parameters& p = r.ctx.p;
    const bool floor = end.status == exit_stop && end.last->stop.floor;
    if (end.status == exit_stop && par::printing_rank() && !floor) say_divergence(end.last->div);
    if (floor && par::printing_rank())
        tell_step_floor(end.last->diverged_i + 1, end.last->stop, r.ctx.xbar.data(),
                        r.ctx.ybar.data(), r.ctx.p.nbar);
    par::sum_histogram(r.ctx.hist);
    const int steps = end.status == exit_stop ? end.last->diverged_it - 1 : end.reached;
    run_summary s = summarize(r.ctx, *r.tally);
    s.adaptive_tol = o.adaptive;
    s.method = r.method->name();
    s.own_pace = r.method->keeps_clocks();
    if (!r.method->keeps_clocks()) {
        // Every particle takes every step, diverged or not.
        s.evaluations = static_cast<long long>(r.method->evaluations_per_step()) * s.nmax * steps;
        s.accepted = static_cast<long long>(s.nmax) * steps;
        s.smallest_step = p.delta_t;
    }
    // A complete run has checked its own answer; one that stopped has none.
    if (check != nullptr) s.check = check->figures();
    if (end.status != exit_ok) s.passed_back = s.late_bins = 0;
    if (par::printing_rank() && !o.quiet) {
        if (end.status == exit_stop && !floor)
            tell_divergence(p.delta_t, end.last->diverged_i + 1, end.last->diverged_it,
                            end.last->div);
        tell_summary(p.delta_t, s);
    }
    // The files that carry them learn what the checks found.
    if (end.status == exit_ok) r.out->note_verdicts({true, s.drifted == 0, s.max_drift, s.check});
    // --strict: a complete run that failed the energy check or the
    // self-check has its own status.
    const bool failed = s.drifted > 0 || (s.check.made && !s.check.passed);
    status = end.status == exit_ok && o.strict && failed ? exit_energy : end.status;
    const bool to_file = !o.summary.empty() && !o.in_memory;
    if (r.outcome == nullptr && !to_file) return exit_ok;
    std::string json = summary_json(p.title, title_length, p.itmax, s, steps, status,
                                    identity_text(r.identity), r.ctx.geom, setup_json(r.ctx));
    if (r.outcome != nullptr) r.outcome->have_hist = true;
    if (!to_file) {
        r.outcome->summary = std::move(json);
        return exit_ok;
    }
    const int err = write_summary(o.summary, json);
    if (r.outcome != nullptr) r.outcome->summary = std::move(json);
    if (err == 0) return exit_ok;
    failed_file(o.summary.c_str(), "write", err);
    if (end.status == exit_ok) tell_what_is_left(r.kept);
    return exit_file;
}

// The histogram files of a complete run; exit_ok, or exit_file with the
// checkpoint of the last step kept, so that --resume can write them.
int write_histograms(whole_run& r, const options&, int reached) {
    file_failure f;
    if (par::printing_rank()) f = r.out->write_histogram(reached);
    const int err = par::agree_errors(f.err);
    if (err == 0) return exit_ok;
    message(describe({f.file, f.err != 0 ? f.action : "write", err}));
    tell_what_is_left(r.kept);
    return exit_file;
}

// After the steps: output.txt closed, and for a complete run or a diverging
// particle the report, the summary and the histograms; the checkpoint goes
// once they are on disk.
int finish(whole_run& r, const options& o, const stepping_end& end) {
    result_sink& out = *r.out;
    // Complete on disk before the checkpoint can go (a device such as
    // /dev/null cannot be synced, and need not be).
    int err = end.status == exit_ok || end.status == exit_stop ? out.sync() : 0;
    if (err == EINVAL) err = 0;
    const int closed = out.close();
    if (err == 0) err = closed;
    if (end.status == exit_interrupted && o.in_memory) {
        message("stopped after step " + std::to_string(end.reached) + " of " +
                std::to_string(r.ctx.p.itmax));
        return exit_interrupted;
    }
    if (end.status == exit_interrupted) {
        message("stopped after step " + std::to_string(end.reached) + " of " +
                std::to_string(r.ctx.p.itmax) + "; " + checkpoint_name +
                " holds the run: continue it with slitbeam --resume");
        return exit_interrupted;
    }
    if (end.status != exit_ok && end.status != exit_stop) return end.status;
    if (err != 0) return failed_file(out.failed_name(), "close", err);

    // A complete run checks its own answer: the sample is chosen, and its
    // flights go on beside the checkpoint of the last step.
    std::optional<self_check_run> check;
    if (end.status == exit_ok)
        check.emplace(
            r.ctx, *r.tally, *r.method,
            check_settings{o.check_sample, o.accuracy, r.method->keeps_clocks() ? o.adaptive : 0});
    {
        std::thread flights;
        bool flying = false;
        if (check) try {
                flights = std::thread([&check] { check->fly(); });
                flying = true;
            } catch (const std::system_error&) {
                // No thread to spare: the flights come after the checkpoint.
            }
        if (end.status == exit_ok && !o.in_memory)
            r.kept = keep_finished_run(r.parts(), r.from, end.reached, o.resume);
        if (flying)
            flights.join();
        else if (check)
            check->fly();
    }
    // What the end needs was obtained before the steps; whatever it still
    // asks for and cannot have ends the run with the checkpoint kept.
    int status = exit_ok;
    try {
        if (const int failed = report(r, o, end, check ? &*check : nullptr, status);
            failed != exit_ok)
            return failed;
        if (end.status == exit_stop) {
            if (!o.in_memory) checkpointer::remove();
            if (par::printing_rank() && !end.last->stop.floor)
                tell("STOP ****** Divegence of variables!");
            return exit_stop;
        }
        if (o.in_memory) return status;
        if (const int failed = write_histograms(r, o, end.reached); failed != exit_ok)
            return failed;
    } catch (const std::bad_alloc&) {
        message("cannot write the results: out of memory");
        if (end.status == exit_ok) tell_what_is_left(r.kept);
        return exit_file;
    }
    checkpointer::remove();
    return status;
}

// The run: read, set up, step, finish.
int run(const options& o, run_lock* lock, run_outcome* outcome) {
    whole_run r;
    r.lock = lock;
    r.outcome = outcome;
    int from = 0;
    for (int (*stage)(whole_run&, const options&) : {read_and_echo, obtain_tables})
        if (const int status = stage(r, o); status != exit_ok) return status;
    if (const int status = begin(r, o, from); status != exit_ok) return status;
    r.from = from;
    if (par::printing_rank()) progress_start(r.ctx.p.itmax, !o.quiet, from);
    run_parts parts = r.parts();
    const stepping_end end = time_stepping(parts, o, from);
    if (par::printing_rank()) progress_end();
    const int status = finish(r, o, end);
    if (outcome != nullptr) {
        if (outcome->have_hist) outcome->hist = std::move(r.ctx.hist);
        if (auto* kept = dynamic_cast<memory_snapshots*>(r.out.get())) {
            outcome->steps = std::move(kept->steps);
            outcome->times = std::move(kept->times);
            outcome->state = std::move(kept->state);
        }
        outcome->first = r.ctx.first;
        outcome->rows = r.ctx.rows();
        outcome->yd = r.ctx.p.yd;
        outcome->ns = r.ctx.p.ns;
    }
    return status;
}

} // namespace

int input_failure(const loaded_input& in) {
    if (in.status == exit_memory) return out_of_memory(in.message);
    message(in.message);
    return in.status;
}

int end_console() {
    return console_status();
}

int run_frame(const options& o, run_outcome* outcome) {
    if (o.in_memory) {
        const int status = run(o, nullptr, outcome);
        const int console = console_status();
        return status != exit_ok ? status : console;
    }
    // A name on the command line that reaches another file of the run is
    // refused before any file is opened.
    std::string clash = par::printing_rank() ? clashing_files(o) : std::string();
    par::broadcast(clash);
    if (!clash.empty()) {
        message(clash);
        return exit_file;
    }
    // One run per directory: the lock comes before anything is read.
    run_lock lock;
    std::string why;
    const int locked = lock.take(why);
    if (!why.empty()) message(why);
    const int status = locked != exit_ok ? locked : run(o, &lock, outcome);
    // Whatever ended the run, what standard output holds goes out.
    const int console = console_status();
    return status != exit_ok ? status : console;
}

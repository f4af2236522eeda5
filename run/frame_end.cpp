// The run frame's end: output.txt closed; for a complete run the checkpoint
// of its last step kept, the report told with the self-check's verdict, the
// summary and the histograms written, and the checkpoint removed once they
// are on disk; a stopped run told how to continue.
#include "frame_parts.h"

#include "file_safety.h"
#include "memory_snapshots.h"
#include "parallel.h"
#include "report.h"
#include "run_identity.h"
#include "self_check.h"
#include "setup_file.h"
#include "stop_request.h"

#include <cerrno>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

namespace frame {

namespace {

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
    s.mode = r.method->mode();
    s.own_pace = r.method->keeps_clocks();
    if (!r.method->keeps_clocks()) {
        // Every particle takes every step, diverged or not.
        s.evaluations = static_cast<long long>(r.method->evaluations_per_step()) * s.nmax * steps;
        s.accepted = static_cast<long long>(s.nmax) * steps;
        s.smallest_step = p.delta_t;
    }
    // A complete run has checked its own answer; one that stopped has none.
    if (check != nullptr) s.check = check->figures();
    if (r.ctx.extras.has_elements())
        s.check.off = "its reference knows the wall and the screen alone, not the elements of "
                      "this run";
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

} // namespace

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

    // A complete run checks its own answer beside the checkpoint of its last
    // step: the sample is chosen (first, on this thread, where the
    // processes agree on it) and flown on a thread of its own.
    std::optional<self_check_run> check;
    if (end.status == exit_ok)
        check.emplace(r.ctx, *r.tally, *r.method,
                      check_settings{r.ctx.extras.has_elements() ? 0 : o.check_sample, o.accuracy,
                                     r.method->keeps_clocks() ? o.adaptive : 0,
                                     [] { return stop_asked() != 0; }});
    const bool alone = par::rank_count() == 1;
    if (check && !alone) check->choose();
    {
        std::thread flights;
        bool flying = false;
        if (check) try {
                flights = std::thread([&check] {
                    check->choose();
                    check->fly();
                });
                flying = true;
            } catch (const std::system_error&) {
                // No thread to spare: the check comes after the checkpoint.
            }
        if (end.status == exit_ok && !o.in_memory)
            r.kept = keep_finished_run(r.parts(), r.from, end.reached, o.resume);
        if (flying) {
            flights.join();
        } else if (check) {
            check->choose();
            check->fly();
        }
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

} // namespace frame

// The run frame's beginning: a resumed run's checkpoint read and its earlier
// files checked, or a fresh run's beam set up and snapshot 0 written; before
// either, a stop asked for and the result files written only at the end.
#include "frame_parts.h"

#include "beam.h"
#include "file_safety.h"
#include "formats.h"
#include "parallel.h"
#include "result_files.h"
#include "run_identity.h"
#include "stop_request.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace frame {

namespace {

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

} // namespace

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
    if (stopped_before_start(o)) {
        // Nothing was written: the run leaves no lock file it made.
        if (r.lock != nullptr) r.lock->remove_if_new();
        return exit_interrupted;
    }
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

} // namespace frame

// The run frame: the method of a run in four stages - read and set up
// (frame_setup.cpp), begin or resume (frame_begin.cpp), step
// (frame_steps.cpp), finish (frame_end.cpp) - and the messages they share.
// Every process of a run passes through the same calls; only the printing
// process writes the console and the histogram, and every process ends with
// the same status.
#include "frame.h"

#include "file_safety.h"
#include "frame_parts.h"
#include "memory_snapshots.h"
#include "parallel.h"
#include "report.h"
#include "run_files.h"
#include "run_lock.h"

#include <cerrno>
#include <string>

namespace frame {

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

namespace {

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

} // namespace frame

int input_failure(const loaded_input& in) {
    if (in.status == exit_memory) return frame::out_of_memory(in.message);
    frame::message(in.message);
    return in.status;
}

int end_console() {
    return frame::console_status();
}

int run_frame(const options& o, run_outcome* outcome) {
    if (o.in_memory) {
        const int status = frame::run(o, nullptr, outcome);
        const int console = frame::console_status();
        return status != exit_ok ? status : console;
    }
    // A name on the command line that reaches another file of the run is
    // refused before any file is opened.
    std::string clash = par::printing_rank() ? clashing_files(o) : std::string();
    par::broadcast(clash);
    if (!clash.empty()) {
        frame::message(clash);
        return exit_file;
    }
    // One run per directory: the lock comes before anything is read.
    run_lock lock;
    std::string why;
    const int locked = lock.take(why);
    if (!why.empty()) frame::message(why);
    const int status = locked != exit_ok ? locked : frame::run(o, &lock, outcome);
    // Whatever ended the run, what standard output holds goes out.
    const int console = frame::console_status();
    return status != exit_ok ? status : console;
}

// The parts of the run frame that its files share: what one run holds from
// its start to its end, how its steps ended, the messages every stage writes,
// and the four stages (read and set up, begin, step, finish) that run() in
// frame.cpp calls in turn. Only the files of the frame include it.
#pragma once

#include "checkpoint.h"
#include "frame.h"
#include "integrator.h"
#include "options.h"
#include "run_context.h"
#include "run_lock.h"
#include "sinks.h"
#include "stepping.h"
#include "tally.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace frame {

// A message on standard error from the printing process.
void message(const std::string& text);
// The message of a file that could not be handled; exit_file.
int failed_file(const char* file, const char* action, int err);
// "Out of memory" after what could not be had; exit_memory.
int out_of_memory(const std::string& what);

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

// Read and set up (frame_setup.cpp): input.txt read, told and echoed, the
// particles shared out; then the integrator, the tables and the writers.
// exit_ok, or the status the run ends with.
int read_and_echo(whole_run& r, const options& o);
int obtain_tables(whole_run& r, const options& o);

// The beginning (frame_begin.cpp): the run of the checkpoint continued, or a
// fresh one started with snapshot 0 written; from receives the last step
// already done.
int begin(whole_run& r, const options& o, int& from);

// The steps (frame_steps.cpp) after step from, chunk by chunk, with the
// snapshots, the checkpoints and the stops between the chunks.
stepping_end time_stepping(run_parts& r, const options& o, int from);

// The end (frame_end.cpp): output.txt closed, and for a complete run or a
// diverging particle the report, the summary and the histograms.
int finish(whole_run& r, const options& o, const stepping_end& end);

} // namespace frame

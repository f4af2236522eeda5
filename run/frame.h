// The run frame: the one caller at the top, and the only place that writes a
// run's messages and chooses its exit status.
#pragma once

#include "options.h"
#include "parameters.h"

#include <string>
#include <vector>

// What a run called as a library hands back besides its status.
struct run_outcome {
    bool input_refused = false; // the parameter file did not read or its values were refused
    bool have_hist = false;     // the run got as far as its histogram
    std::vector<double> hist;   // the whole histogram (printing process)
    std::string summary;        // the summary JSON
    // The snapshots of a run without files: step and time of each, and the
    // state of this process's rows first to first + rows - 1.
    std::vector<int> steps;
    std::vector<double> times, state;
    int first = 0, rows = 0;
    double yd = 0;
    int ns = 0;
};

// The whole run in the working directory (or, with o.in_memory, in memory);
// returns the exit status, the same on every process of the run.
int run_frame(const options& o, run_outcome* outcome = nullptr);

// Flushes standard output at the end of a command; exit_ok, or exit_file
// after a message when standard output could not be written.
int end_console();

// Writes the message of input.txt that could not be loaded (on the printing
// process) and returns its exit status.
int input_failure(const loaded_input& in);

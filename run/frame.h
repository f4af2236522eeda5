// The run frame: the one caller at the top, and the only place that writes a
// run's messages and chooses its exit status.
#pragma once

#include "options.h"
#include "parameters.h"

// The whole run in the working directory; returns the exit status, the same
// on every process of the run.
int run_frame(const options& o);

// Flushes standard output at the end of a command; exit_ok, or exit_file
// after a message when standard output could not be written.
int end_console();

// Writes the message of input.txt that could not be loaded (on the printing
// process) and returns its exit status.
int input_failure(const loaded_input& in);

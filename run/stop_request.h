// A stop asked of the run under way: by a signal (the program's handlers), by
// the caller of the library (request_stop) or by its observer. The run looks
// at it between pieces of work and stops as at a signal.
#pragma once

// Notes a stop; sig is the signal that asked for it (SIGINT for a caller).
// Safe from a signal handler and from any thread.
void ask_stop(int sig);
// The signal of the stop asked for, or 0.
int stop_asked();
// Forgets a stop asked for: a library call starts its run without one.
void clear_stop();

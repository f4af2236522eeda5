// A graceful stop: SIGTERM, SIGINT and SIGUSR1 (which batch systems send
// before a time limit) ask the run to stop at the end of the chunk of steps
// under way. The handlers only note the signal. A second SIGINT ends the
// process at once, by SIGINT, with one line on standard error and no
// temporary checkpoint file left behind.
#pragma once

// Installs the handlers.
void catch_stop_signals();
// The signal that asked for a stop, or 0.
int stop_signal();

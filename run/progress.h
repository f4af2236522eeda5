// The progress line of a long run: one line on standard error, redrawn in
// place a few times per second while the steps go on, and erased at the end.
// It is written only when standard error is a terminal, and never touches
// standard output or the result files.
#pragma once

// Step number from which progress_step looks at the clock again.
extern int progress_next;

// Starts the line for a run of itmax steps; enabled false (the -q option), or
// a standard error that is not a terminal, keeps it off for the whole run.
void progress_start(int itmax, bool enabled);

// Looks at the clock and redraws the line when it is due; call through
// progress_step.
void progress_check(int it);

// Called once per step with the step just completed. Costs one compare on
// most steps: the clock is read only every so many steps, so many that a read
// falls about every 50 ms.
inline void progress_step(int it) {
    if (it >= progress_next) progress_check(it);
}

// Erases the line (if it is shown) so that other text can go to the terminal;
// the next due update draws it again.
void progress_hide();

// Erases the line for good.
void progress_end();

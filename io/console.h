// Where a run's text goes: standard output and the progress line on standard
// error; and the exit statuses that tell how a run ended. Nothing here ends
// the process: a failure is returned to the caller.
#pragma once

#include "layout.h"

#include <cstddef>
#include <string>
#include <vector>

// Exit statuses of the program.
constexpr int exit_ok = 0;          // complete run
constexpr int exit_memory = 1;      // a table could not be obtained ("Out of memory")
constexpr int exit_file = 2;        // input.txt unreadable or invalid, a result file not writable
constexpr int exit_stop = 3;        // the run was stopped (divergence, equation count)
constexpr int exit_interrupted = 4; // stopped by a signal, after writing a checkpoint
constexpr int exit_energy = 5;      // with --strict: complete, but the energy check failed

// A failed operation on a file: which file, what was tried and the system's
// reason (an errno value). err 0 means success.
struct file_failure {
    const char* file = "";
    const char* action = "";
    int err = 0;
    explicit operator bool() const { return err != 0; }
};
// "cannot <action> <file>: <reason>" ("the results" for no file).
std::string describe(const file_failure& f);

// ---------------------------------------------------------------------------
// Standard output.

// Where the console's text goes: the process's standard streams unless a
// target is installed (a run called as a library hands it to its caller).
class console_target {
  public:
    // Text for standard output.
    virtual void out(std::string_view text) = 0;
    // One message line for standard error, without its line feed.
    virtual void line(std::string_view text) = 0;
    // Flushes what out was given; the errno value of a failure, else 0.
    virtual int flush() = 0;

  protected:
    ~console_target() = default;
};
// Installs t (nullptr: the standard streams again).
void use_console(console_target* t);
// The standard streams themselves, whatever target is installed: text on
// standard output, a message line on standard error (after flushing standard
// output, the progress line erased first), and the flush of standard output
// (the errno value of its first failure, else 0).
void standard_output(std::string_view text);
void standard_error_line(std::string_view line);
int flush_standard_output();

// Writes the line and a line feed on standard output.
void say(const console_line& l);
// Writes text as it is on standard output.
void say_text(std::string_view text);
// Flushes standard output; the errno value of a failure, else 0.
int flush_console();

// ---------------------------------------------------------------------------
// The progress line of a long run: one line on standard error, redrawn in
// place a few times per second while the steps go on, and erased at the end.
// It is written only when standard error is a terminal, and never touches
// standard output or the result files. Console lines and the messages of a
// run that ends early erase it first, so that they stand whole.

// Step number from which progress_step looks at the clock again.
extern int progress_next;

// Starts the line for a run of itmax steps; enabled false (the -q option), or
// a standard error that is not a terminal, keeps it off for the whole run.
// first_step is the step the run starts from (0 for a fresh run).
void progress_start(int itmax, bool enabled, int first_step = 0);

// Looks at the clock and redraws the line when it is due; call through
// progress_step.
void progress_check(int it);

// Called with the step just completed. Costs one compare on most calls: the
// clock is read only every so many steps, so many that a read falls about
// every 50 ms.
inline void progress_step(int it) {
    if (it >= progress_next) progress_check(it);
}

// Whether the line is on for this run (a terminal, and no -q).
bool progress_enabled();

// Erases the line (if it is shown) so that other text can go to the terminal;
// the next due update draws it again.
void progress_hide();

// Erases the line for good.
void progress_end();

// Writes a message line on standard error, after flushing standard output and
// erasing the progress line, so that the streams keep their order on a shared
// terminal.
void tell(std::string_view line);

// The handlers of the stop signals.
#include "stop_signals.h"

#include "checkpoint.h"
#include "stop_request.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t requested = 0;
volatile std::sig_atomic_t interrupts = 0;
// Whether standard error is a terminal, where a progress line may stand.
volatile std::sig_atomic_t on_terminal = 0;

void say(const char* text) {
    std::size_t n = std::strlen(text);
    while (n > 0) {
        const ssize_t w = write(STDERR_FILENO, text, n);
        if (w <= 0) return;
        text += w;
        n -= static_cast<std::size_t>(w);
    }
}

// A second SIGINT ends the process at once, with what only async-signal-safe
// calls can do: the checkpoint being written, if any, is removed (the last
// complete one stays), one line says so, and the process ends by SIGINT.
// Standard output holds nothing unwritten at that point: the frame flushes
// it before the steps and after each chunk's screen warnings.
void end_at_once() {
    const int saved = errno;
    unlink(checkpoint_temporary);
    if (on_terminal) say("\n");
    say(access(checkpoint_name, F_OK) == 0
            ? "slitbeam: interrupted again: the run ended at once without a new checkpoint; "
              "slitbeam.ckpt holds an earlier point of the run (slitbeam --resume)\n"
            : "slitbeam: interrupted again: the run ended at once without a checkpoint; it "
              "cannot be resumed\n");
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    raise(SIGINT); // delivered when the handler returns
    errno = saved;
}

extern "C" void note(int sig) {
    if (sig == SIGINT && interrupts > 0) {
        end_at_once();
        return;
    }
    if (sig == SIGINT) interrupts = 1;
    requested = sig;
    ask_stop(sig);
}

} // namespace

void catch_stop_signals() {
    on_terminal = isatty(STDERR_FILENO) ? 1 : 0;
    struct sigaction sa {};
    sa.sa_handler = note;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

int stop_signal() {
    return requested;
}

namespace {
// As early as a program can: once its libraries are loaded and before their
// initialisers run (some of them, OpenMP's and HDF5's, take milliseconds), so
// that a stop in the first moments after the start is noted too. main
// installs the handlers again, which changes nothing.
void catch_stops_at_load(int, char**, char**) {
    catch_stop_signals();
}
} // namespace

__attribute__((section(".preinit_array"),
               used)) static void (*const catch_early)(int, char**, char**) = catch_stops_at_load;

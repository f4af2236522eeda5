// The handlers of the stop signals.
#include "stop_signals.h"

#include <csignal>

namespace {

volatile std::sig_atomic_t requested = 0;

extern "C" void note(int sig) {
    requested = sig;
}

} // namespace

void catch_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = note;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
}

int stop_signal() {
    return requested;
}

#include "stop_request.h"

#include <atomic>

namespace {
// Lock-free, so that a signal handler may set it.
std::atomic<int> asked{0};
static_assert(std::atomic<int>::is_always_lock_free);
} // namespace

void ask_stop(int sig) {
    asked.store(sig, std::memory_order_relaxed);
}

int stop_asked() {
    return asked.load(std::memory_order_relaxed);
}

void clear_stop() {
    asked.store(0, std::memory_order_relaxed);
}

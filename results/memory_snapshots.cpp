#include "memory_snapshots.h"

#include <cerrno>
#include <new>

memory_snapshots::memory_snapshots(const run_context& ctx) : ctx_(ctx) {
    const long long itmax = ctx.p.itmax;
    long long every = itmax >= 1 && ctx.p.nout != 0 ? itmax / ctx.p.nout : 0;
    if (every < 0) every = -every;
    const std::size_t count = every > 0 ? static_cast<std::size_t>(itmax / every) + 1 : 1;
    // Every snapshot's room before the first step: a run does not run out
    // of memory in its middle for them.
    steps.reserve(count);
    times.reserve(count);
    state.reserve(count * ctx.state.size());
}

int memory_snapshots::create() {
    steps.clear();
    times.clear();
    state.clear();
    return 0;
}

int memory_snapshots::output(int it, double t, alongside_rows* also) {
    try {
        steps.push_back(it);
        times.push_back(t);
        state.insert(state.end(), ctx_.state.begin(), ctx_.state.end());
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    if (also != nullptr && ctx_.rows() > 0) also->rows(0, 0, ctx_.rows());
    return 0;
}

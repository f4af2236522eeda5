// How many stepping threads a process runs.
#include "threads.h"

#include "lanes.h"
#include "parallel.h"

#include <cstdlib>
#include <sched.h>
#include <thread>

namespace {

int core_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned h = std::thread::hardware_concurrency();
    return h > 0 ? static_cast<int>(h) : 1;
}

} // namespace

// Stepping threads of this process: -j N; without it OMP_NUM_THREADS when
// set, else the cores of the process's CPU set shared among the processes of
// the run on this machine. At most one per group of lanes.
int thread_count(int requested, int rows) {
    long long n = requested;
    if (n < 0) {
        const char* e = std::getenv("OMP_NUM_THREADS");
        n = e != nullptr ? std::atoi(e) : 0;
    }
    if (n <= 0) n = core_count() / par::ranks_on_node();
    const long long most = (static_cast<long long>(rows) + max_lanes - 1) / max_lanes;
    if (n > most) n = most;
    return n > 1 ? static_cast<int>(n) : 1;
}

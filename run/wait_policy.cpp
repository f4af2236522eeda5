#include "wait_policy.h"

#include "stop_signals.h"
#include "writer_pool.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <omp.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Set in the environment of the program started again, with the signals
// held; removed at once by the new start.
constexpr const char* held_marker = "SLITBEAM_SIGNALS_HELD";

sigset_t stop_set() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGUSR1);
    return s;
}

bool held = false;
// The choice is made once: at load where it can be, else in main.
bool chosen = false;

// The load average of the last minute and the threads runnable now, from
// /proc/loadavg ("0.52 0.41 0.30 3/456 789").
bool machine_load(double& load, int& runnable) {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return false;
    double l5 = 0, l15 = 0;
    int total = 0;
    const bool ok = std::fscanf(f, "%lf %lf %lf %d/%d", &load, &l5, &l15, &runnable, &total) == 5;
    std::fclose(f);
    return ok;
}

} // namespace

bool oversubscribed(double load_1min, int runnable, int threads, int cores) {
    const double others = load_1min > runnable ? load_1min : runnable;
    return cores > 0 && others + threads > cores + 1;
}

int run_threads(char** argv, const char* omp_num_threads, const char* local_processes, int cores) {
    long asked = -1;
    bool hdf5 = false;
    for (char** a = argv + (argv[0] != nullptr ? 1 : 0); *a != nullptr; ++a) {
        if (std::strcmp(*a, "--format=hdf5") == 0 ||
            (std::strcmp(*a, "--format") == 0 && a[1] != nullptr && std::strcmp(a[1], "hdf5") == 0))
            hdf5 = true;
        const char* v = nullptr;
        if (std::strcmp(*a, "-j") == 0 || std::strcmp(*a, "--threads") == 0)
            v = a[1];
        else if (std::strncmp(*a, "--threads=", 10) == 0)
            v = *a + 10;
        else if (std::strncmp(*a, "-j", 2) == 0)
            v = *a + 2;
        if (v != nullptr) asked = std::strtol(v, nullptr, 10);
    }
    if (asked < 0 && omp_num_threads != nullptr) asked = std::strtol(omp_num_threads, nullptr, 10);
    long here = local_processes != nullptr ? std::strtol(local_processes, nullptr, 10) : 1;
    if (here < 1) here = 1;
    // The HDF5 snapshots have writers of their own in every process.
    const long each = std::min(asked > 0 ? asked : cores / here, 1L << 20);
    const long writers = hdf5 ? snapshot_writers(static_cast<int>(each)) : 0;
    if (asked <= 0) return static_cast<int>(cores + writers * here); // every core, shared
    const long n = (std::min(asked, 1L << 20) + writers) * here;
    return n < 1 << 20 ? static_cast<int>(n) : 1 << 20;
}

bool wants_passive_wait(const char* omp_wait_policy, const char* gomp_spincount, bool busy) {
    const bool chosen = (omp_wait_policy != nullptr && *omp_wait_policy != '\0') ||
                        (gomp_spincount != nullptr && *gomp_spincount != '\0');
    return !chosen && busy;
}

namespace {

// The process's own name (as ps, top, pgrep and killall show it), which a
// start through /proc/self/exe would turn into "exe".
std::string own_name() {
    std::FILE* f = std::fopen("/proc/self/comm", "r");
    if (f == nullptr) return {};
    char name[32] = {};
    const bool ok = std::fgets(name, sizeof name, f) != nullptr;
    std::fclose(f);
    std::string n = ok ? name : "";
    if (!n.empty() && n.back() == '\n') n.pop_back();
    return n;
}

} // namespace

namespace {

// Whether OpenMP's runtime is part of the program's own image (linked from
// its archive) rather than a shared library of its own.
bool runtime_in_program() {
    Dl_info runtime{}, program{};
    const int a = dladdr(reinterpret_cast<void*>(&omp_get_max_threads), &runtime);
    const int b = dladdr(reinterpret_cast<void*>(&runtime_in_program), &program);
    return a != 0 && b != 0 && runtime.dli_fbase == program.dli_fbase;
}

// Whether this process is to wait passively: asked of the machine now.
bool passive_wanted(char** argv) {
    double load = 0;
    int runnable = 0;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    if (!machine_load(load, runnable)) return false;
    // This process is one of the runnable threads.
    const int threads =
        run_threads(argv, std::getenv("OMP_NUM_THREADS"), std::getenv("OMPI_COMM_WORLD_LOCAL_SIZE"),
                    static_cast<int>(cores));
    return wants_passive_wait(std::getenv("OMP_WAIT_POLICY"), std::getenv("GOMP_SPINCOUNT"),
                              oversubscribed(load, runnable - 1, threads, static_cast<int>(cores)));
}

} // namespace

void choose_wait_policy_at_load(char** argv) {
    if (!runtime_in_program()) return;
    chosen = true;
    if (passive_wanted(argv)) setenv("OMP_WAIT_POLICY", "passive", 1);
}

void choose_wait_policy(char** argv) {
    if (chosen) return;
    chosen = true;
    if (const char* name = std::getenv(held_marker); name != nullptr) {
        // Started again: the name the process had before.
        if (*name != '\0') prctl(PR_SET_NAME, name, 0, 0, 0);
        unsetenv(held_marker);
        held = true;
        return;
    }
    if (!passive_wanted(argv)) return;
    const sigset_t stops = stop_set();
    sigset_t before;
    if (sigprocmask(SIG_BLOCK, &stops, &before) != 0) return;
    // A stop that came before is asked for again, held over the new start.
    if (const int sig = stop_signal(); sig != 0) raise(sig);
    setenv("OMP_WAIT_POLICY", "passive", 1);
    setenv(held_marker, own_name().c_str(), 1);
    execv("/proc/self/exe", argv);
    // Not started again: on as it was, the runtime's own default.
    unsetenv(held_marker);
    unsetenv("OMP_WAIT_POLICY");
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

void release_held_signals() {
    if (!held) return;
    held = false;
    const sigset_t stops = stop_set();
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

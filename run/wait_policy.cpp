#include "wait_policy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Whether choose_wait_policy asked for passive waiting.
bool chose_passive = false;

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
    for (char** a = argv + (argv[0] != nullptr ? 1 : 0); *a != nullptr; ++a) {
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
    if (asked <= 0) return cores; // every core, shared among the processes
    const long here = local_processes != nullptr ? std::strtol(local_processes, nullptr, 10) : 1;
    const long n = asked * (here > 1 ? here : 1);
    return n < 1 << 20 ? static_cast<int>(n) : 1 << 20;
}

bool wants_passive_wait(const char* omp_wait_policy, const char* gomp_spincount, bool busy) {
    const bool chosen = (omp_wait_policy != nullptr && *omp_wait_policy != '\0') ||
                        (gomp_spincount != nullptr && *gomp_spincount != '\0');
    return !chosen && busy;
}

void choose_wait_policy(char** argv, char** envp) {
    // Before the C library's start, environ may not point at the kernel's
    // environment yet; getenv and setenv need it to.
    if (environ == nullptr) environ = envp;
    double load = 0;
    int runnable = 0;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    if (!machine_load(load, runnable)) return;
    // This process is one of the runnable threads.
    const int threads =
        run_threads(argv, std::getenv("OMP_NUM_THREADS"), std::getenv("OMPI_COMM_WORLD_LOCAL_SIZE"),
                    static_cast<int>(cores));
    if (!wants_passive_wait(std::getenv("OMP_WAIT_POLICY"), std::getenv("GOMP_SPINCOUNT"),
                            oversubscribed(load, runnable - 1, threads, static_cast<int>(cores))))
        return;
    chose_passive = setenv("OMP_WAIT_POLICY", "passive", 1) == 0;
}

void keep_wait_policy() {
    if (chose_passive && std::getenv("OMP_WAIT_POLICY") == nullptr)
        setenv("OMP_WAIT_POLICY", "passive", 1);
}

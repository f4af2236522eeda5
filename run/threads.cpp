// How many stepping threads a process runs.
#include "threads.h"

#include "lanes.h"
#include "parallel.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The cores of the process's CPU set. OpenMP's runtime, told to bind
// (OMP_PROC_BIND, OMP_PLACES), binds the initial thread to the first of its
// places as it starts, so that the thread's own set is one place; the places,
// made from the set before that, then tell it.
int core_count() {
    cpu_set_t set;
    if (omp_get_proc_bind() != omp_proc_bind_false && omp_get_num_places() > 0) {
        CPU_ZERO(&set);
        std::vector<int> ids;
        for (int p = 0; p < omp_get_num_places(); ++p) {
            ids.assign(static_cast<std::size_t>(omp_get_place_num_procs(p)), -1);
            omp_get_place_proc_ids(p, ids.data());
            for (int id : ids)
                if (id >= 0 && id < CPU_SETSIZE) CPU_SET(id, &set);
        }
        if (CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    }
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned h = std::thread::hardware_concurrency();
    return h > 0 ? static_cast<int>(h) : 1;
}

// What started this process: Open MPI's or MPICH's mpirun, Slurm's srun (a
// task of a job step, MPI or not), or neither. Taken before main: MPI_Init in
// a process started alone sets some of these. mpirun inside a job hands its
// processes the job's variables too, so its own are looked at first.
enum class starter { none, mpirun, srun };
starter launcher_environment() {
    for (const char* v : {"OMPI_COMM_WORLD_SIZE", "MPI_LOCALNRANKS"})
        if (std::getenv(v) != nullptr) return starter::mpirun;
    if (std::getenv("SLURM_STEP_ID") != nullptr && std::getenv("SLURM_PROCID") != nullptr)
        return starter::srun;
    for (const char* v : {"PMI_SIZE", "PMIX_RANK"})
        if (std::getenv(v) != nullptr) return starter::mpirun;
    return starter::none;
}
const starter started_by = launcher_environment();

bool launched() {
    return started_by != starter::none;
}

// A positive count from the variable name, else 0.
long long count_in(const char* name) {
    const char* e = std::getenv(name);
    const long long n = e != nullptr ? std::atoll(e) : 0;
    return n > 0 ? n : 0;
}

} // namespace

// Stepping threads of this process: -j N; without it OMP_NUM_THREADS when
// set, else the CPUs Slurm gave each task (SLURM_CPUS_PER_TASK), else the
// cores of the process's CPU set shared among the processes of the run on
// this machine. At most one per group of lanes.
int thread_count(int requested, int rows) {
    long long n = requested;
    if (n < 0) {
        const char* e = std::getenv("OMP_NUM_THREADS");
        n = e != nullptr ? std::atoi(e) : count_in("SLURM_CPUS_PER_TASK");
    }
    if (n <= 0) n = core_count() / par::ranks_on_node();
    const long long most = (static_cast<long long>(rows) + max_lanes - 1) / max_lanes;
    if (n > most) n = most;
    return n > 1 ? static_cast<int>(n) : 1;
}

std::string binding_warning(int requested, int rows) {
    const char* e = std::getenv("OMP_NUM_THREADS");
    long long asked = requested;
    std::string by = "-j " + std::to_string(requested);
    if (asked < 0 && e != nullptr && std::atoi(e) > 0) {
        asked = std::atoi(e);
        by = "OMP_NUM_THREADS=" + std::to_string(asked);
    } else if (asked < 0 && e == nullptr && count_in("SLURM_CPUS_PER_TASK") > 0) {
        asked = count_in("SLURM_CPUS_PER_TASK");
        by = "SLURM_CPUS_PER_TASK=" + std::to_string(asked);
    }
    const int set = core_count();
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // Without a count asked for, a process that an MPI launcher started is
    // meant to have its share of the machine's cores. (Elsewhere a narrow CPU
    // set is the user's or the container's choice.)
    const bool share = asked <= 0;
    if (share && !launched()) return {};
    int here = par::ranks_on_node();
    for (const char* v : {"OMPI_COMM_WORLD_LOCAL_SIZE", "MPI_LOCALNRANKS"}) {
        const char* s = std::getenv(v);
        if (s != nullptr && std::atoi(s) > here) here = std::atoi(s);
    }
    const long long meant = share ? (online > 0 ? online : set) / (here > 0 ? here : 1) : asked;
    const long long most = (static_cast<long long>(rows) + max_lanes - 1) / max_lanes;
    const long long usable = meant < most ? meant : most;
    if (usable <= set) return {};
    const std::string cores = std::to_string(set) + (set == 1 ? " core" : " cores");
    const std::string pe = std::to_string(usable);
    std::string w =
        share
            ? "this process may run on " + cores + " (its CPU set), of the " +
                  std::to_string(online) + " of this machine for " + std::to_string(here) +
                  (here == 1 ? " process" : " processes") + " of the run: it " + "steps on " +
                  std::to_string(set) + (set == 1 ? " thread" : " threads")
            : by + " asks for " + std::to_string(asked) + " threads, but this process may run on " +
                  cores + " (its CPU set): the threads take turns";
    // The advice of the launcher that bound it: srun binds each task to the
    // CPUs of its --cpus-per-task, which a srun inside a job does not take
    // from the job's (Slurm 22.05 on).
    if (started_by == starter::srun)
        return w +
               "; srun binds each task to the CPUs it was given, one unless told otherwise: srun "
               "-c " +
               pe + " (in a job: srun -c \"$SLURM_CPUS_PER_TASK\") gives it the cores";
    return w +
           "; mpirun binds each process to one core unless told otherwise: --bind-to none, "
           "or --map-by slot:PE=" +
           pe + ", gives it the cores";
}

namespace {
// The probe threads wait on this until every one of them is made.
pthread_mutex_t probes_wait = PTHREAD_MUTEX_INITIALIZER;
extern "C" void* probe_thread(void*) {
    pthread_mutex_lock(&probes_wait);
    pthread_mutex_unlock(&probes_wait);
    return nullptr;
}
} // namespace

int start_threads(int n) {
    std::vector<pthread_t> made;
    int err = 0;
    try {
        made.reserve(n > 1 ? static_cast<std::size_t>(n - 1) : 0);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    // Held until all are made, so that each has a stack of its own; the
    // stacks go back to the C library's cache, where the runtime's threads
    // find them.
    pthread_mutex_lock(&probes_wait);
    for (int i = 1; i < n && err == 0; ++i) {
        pthread_t t;
        err = pthread_create(&t, nullptr, probe_thread, nullptr);
        if (err == 0) made.push_back(t);
    }
    pthread_mutex_unlock(&probes_wait);
    for (pthread_t t : made)
        pthread_join(t, nullptr);
    if (err != 0) return err;
    int team = 0;
#pragma omp parallel num_threads(n)
    {
#pragma omp atomic
        ++team;
    }
    (void)team;
    return 0;
}

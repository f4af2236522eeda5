// How OpenMP's idle threads wait. By default they spin before they sleep,
// which costs nothing on a machine of idle cores but, on one whose runnable
// threads outnumber its cores (many runs started at once), takes the cores
// from the threads that have work: 15 runs of -j 15 on 15 cores took twice as
// long as passive waiting, and one run of -j 15 on a machine whose other
// work kept 12 of 15 cores busy took 1.7 times as long. When the user has
// not chosen (OMP_WAIT_POLICY and GOMP_SPINCOUNT unset) and the machine's
// other work and the run's own threads together outnumber the cores, the
// program asks for passive waiting. OpenMP's runtime reads its settings in
// its initialiser, when the program is loaded; the choice is made before
// that, from the executable's pre-initialisers, which run before those of
// every library.
#pragma once

// Whether a machine of cores cores is oversubscribed once the run's threads
// (on this machine) start, given its other work: the load average of the
// last minute and the threads runnable now. A core's worth of other work is
// let pass (an idle machine's background).
bool oversubscribed(double load_1min, int runnable, int threads, int cores);

// The threads the run will start on this machine, as the command line and
// the environment ask for them before anything is read: -j N (also -jN,
// --threads N, --threads=N; 0 for every core), else OMP_NUM_THREADS, else
// every core; times the processes an MPI launcher started on this machine
// when a count is asked for (without one they share the cores).
int run_threads(char** argv, const char* omp_num_threads, const char* local_processes, int cores);

// Whether the program asks for passive waiting: no choice of the user's in
// the environment and an oversubscribed machine.
bool wants_passive_wait(const char* omp_wait_policy, const char* gomp_spincount,
                        bool oversubscribed);

// From a pre-initialiser of the executable (argv and envp as the kernel gave
// them): sets OMP_WAIT_POLICY=passive in the environment that OpenMP's
// runtime reads next when wants_passive_wait holds.
void choose_wait_policy(char** argv, char** envp);

// In main: the C library's start hands main the environment the kernel gave,
// without what the pre-initialiser set; this sets it again, so that the
// environment tells how the threads wait (to the program's children too).
void keep_wait_policy();

// How OpenMP's idle threads wait. By default they spin before they sleep,
// which costs nothing on a machine of idle cores but, on one whose runnable
// threads outnumber its cores (many runs started at once), takes the cores
// from the threads that have work: 15 runs of -j 15 on 15 cores took twice as
// long as passive waiting, and one run of -j 15 on a machine whose other
// work kept 12 of 15 cores busy took 1.7 times as long. When the user has
// not chosen (OMP_WAIT_POLICY and GOMP_SPINCOUNT unset) and the machine's
// other work and the run's own threads together outnumber the cores, the
// program asks for passive waiting. OpenMP reads its settings in its
// runtime's initialiser. Where the runtime is linked into the program (the
// build does so where the compiler has it as an archive), the program's own
// first initialiser runs before that one and makes the setting; where it is
// a shared library, its initialiser has run before anything of the
// program's, and the program starts itself again with the setting made; the
// stop signals are held (blocked) over that start and let through once their
// handlers are installed, so that none is lost.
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
// when a count is asked for (without one they share the cores); and the
// writers of HDF5 snapshots of each of those processes with --format hdf5.
int run_threads(char** argv, const char* omp_num_threads, const char* local_processes, int cores);

// Whether the program asks for passive waiting: no choice of the user's in
// the environment and an oversubscribed machine.
bool wants_passive_wait(const char* omp_wait_policy, const char* gomp_spincount,
                        bool oversubscribed);

// From an initialiser of the program that runs before any other of its own
// (and so before those of a runtime linked into it): where OpenMP's runtime
// is part of the program and has not read its settings yet, sets
// OMP_WAIT_POLICY=passive when wants_passive_wait holds, and the choice is
// made. Elsewhere it leaves the choice to choose_wait_policy.
void choose_wait_policy_at_load(char** argv);

// First thing in main, unless the choice was made at load: starts the
// program again with OMP_WAIT_POLICY=passive when wants_passive_wait holds
// (returns only when it does not, or the new start failed).
void choose_wait_policy(char** argv);

// After the stop handlers are installed: lets through the stop signals that
// choose_wait_policy held over the new start.
void release_held_signals();

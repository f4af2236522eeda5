// How many stepping threads a process runs.
#pragma once

#include <string>

// Stepping threads of this process: requested (-j N, 0 every core, -1 none
// given); without it OMP_NUM_THREADS when set, else SLURM_CPUS_PER_TASK when
// set, else the cores of the process's CPU set (OpenMP's places, when its
// runtime binds) shared among the processes of the run on this machine.
// At most one per group of lanes of the process's rows.
int thread_count(int requested, int rows);

// A warning when the process's CPU set allows fewer cores than the threads it
// was meant to have: those of -j N (or OMP_NUM_THREADS, or
// SLURM_CPUS_PER_TASK), else, when mpirun or srun started it (each binds a
// process to one core unless told otherwise), its share of the machine's
// cores; no more than its rows can use. The advice names the launcher that
// started it (mpirun's without one). Empty when the set is wide enough.
std::string binding_warning(int requested, int rows);

// Starts the threads of a run of n threads before anything is written: n - 1
// plain threads first, as a probe, since OpenMP's runtime ends the process
// when it cannot create one; then the runtime's own team, which it keeps for
// the whole run. 0, or the errno value of a thread that could not be made
// (EAGAIN: no memory for its stack, or a limit on threads).
int start_threads(int n);

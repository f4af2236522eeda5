// How many stepping threads a process runs.
#pragma once

#include <string>

// Stepping threads of this process: requested (-j N, 0 every core, -1 none
// given); without it OMP_NUM_THREADS when set, else the cores of the
// process's CPU set shared among the processes of the run on this machine.
// At most one per group of lanes of the process's rows.
int thread_count(int requested, int rows);

// A warning when the process's CPU set allows fewer cores than the threads it
// was meant to have: those of -j N (or OMP_NUM_THREADS), else, when an MPI
// launcher started it (one that binds each process to one core), its share
// of the machine's cores; no more than its rows can use. Empty when the set
// is wide enough.
std::string binding_warning(int requested, int rows);

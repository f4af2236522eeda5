// How many stepping threads a process runs.
#pragma once

// Stepping threads of this process: requested (-j N, 0 every core, -1 none
// given); without it OMP_NUM_THREADS when set, else the cores of the
// process's CPU set shared among the processes of the run on this machine.
// At most one per group of lanes of the process's rows.
int thread_count(int requested, int rows);

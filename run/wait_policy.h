// How OpenMP's idle threads wait. By default they spin before they sleep,
// which costs nothing on a machine of idle cores but, on one whose runnable
// threads outnumber its cores (many runs started at once), takes the cores
// from the threads that have work: 15 runs of -j 15 on 15 cores took twice as
// long as passive waiting. When the user has not chosen (OMP_WAIT_POLICY and
// GOMP_SPINCOUNT unset) and the machine is oversubscribed, the program asks
// for passive waiting. OpenMP reads its settings when the program is loaded,
// so the program starts itself again with the setting made; the stop signals
// are held (blocked) over that start and let through once their handlers are
// installed, so that none is lost.
#pragma once

// Whether a machine of cores cores is oversubscribed, given the load average
// of the last minute and the threads runnable now.
bool oversubscribed(double load_1min, int runnable, int cores);

// Whether the program asks for passive waiting: no choice of the user's in
// the environment and an oversubscribed machine.
bool wants_passive_wait(const char* omp_wait_policy, const char* gomp_spincount,
                        bool oversubscribed);

// First thing in main: starts the program again with OMP_WAIT_POLICY=passive
// when wants_passive_wait holds (returns only when it does not, or the new
// start failed).
void choose_wait_policy(char** argv);

// After the stop handlers are installed: lets through the stop signals that
// choose_wait_policy held over the new start.
void release_held_signals();

// What a run's check of its own answer found (self_check.h), as the
// summary and the result files tell it.
#pragma once

// What the check found, the same on every process.
struct check_figures {
    bool made = false; // the check ran (a sample above 0, a complete run)
    // Why it did not, for its line in the summary.
    const char* off = "--check-sample 0";
    int sample = 0;      // particles flown again
    int hardest = 0;     // of them chosen as the hardest
    double accuracy = 0; // asked for
    double reference_tol = 0;
    double deviation = 0;             // largest distance from the reference
    long long deviation_particle = 0; // (from 1) and the step where it was seen
    int deviation_step = 0;
    long long crossings = 0;         // the sample's screen crossings in the run
    long long other_bin = 0;         // in another bin than the reference's
    long long beyond = 0;            // of them, the reference's height beyond the accuracy
    long long missed = 0, added = 0; // crossings of the reference the run did not
                                     // make, and crossings of the run it did not
    double misplaced_bound = 0;      // upper 95% bound on the share of counts misplaced
    long long not_replayed = 0;      // sampled particles the run's integrator did
                                     // not fly to the bits of the run
    long long reference_failed = 0;  // sampled particles the reference could not fly
    long long over_budget = 0;       // of them, those that needed more steps than its bound
    long long evaluations = 0;       // force evaluations of the check, both flights
    bool passed = false;
};

// How far a run's results are to be trusted, for the result files that
// carry it (the HDF5 histogram's attributes): the energy check and the
// self-check, known once the run is complete.
struct run_verdicts {
    bool known = false;
    bool energy_passed = true;
    double max_drift = 0;
    check_figures check;
};

// The run's check of its own answer. A sample of particles - the ones the
// run found hardest (closest passes to a bar, largest turns and energy
// drifts, most rejected and shortest steps, events at the wall and the
// screen, lines meeting the wall near an opening's edge) beside a part taken
// at random - is flown again from its start:
// once by the run's own integrator, which must give back every bit the run
// gave, and once by a reference that shares none of the run's choices, the
// adaptive pair at a much tighter tolerance with the wall acting from both
// sides and the crossings located. The two are compared on what the user
// reads: each sampled particle's position at every snapshot and at the end,
// and the bin of each of its screen crossings. The sample, and so every
// figure, is the same on every thread count, process count, code path of the
// force law and after a resume.
#pragma once

#include "check_figures.h"
#include "integrator.h"
#include "run_context.h"
#include "tally.h"

#include <string>
#include <vector>

// How the check is made: the size of the sample (0: no check), the accuracy
// of positions asked for, and the run's own tolerance (0 for the fixed step).
struct check_settings {
    int sample = 64;
    double accuracy = 1e-3;
    double run_tolerance = 0;
    // Whether a stop was asked of the run (nullptr: none is ever asked):
    // the flights end at their next step, and the check vouches for nothing.
    bool (*stopped)() = nullptr;
};

// The most steps (accepted and rejected) the reference takes for one
// particle whose run took run_steps: a hundred times as many, and never
// fewer than a hundred thousand. A flight that would need more (a particle
// held in a bar's well, circling it at a period far below the run's step)
// is one the reference could not fly.
long long reference_step_budget(long long run_steps);

// The tolerance of the reference for a run at tolerance tol (0: the fixed
// step, taken as 1e-10) and a check to the given accuracy: a hundred times
// tighter than the run's, and at most a hundred-thousandth of the accuracy;
// at most 1e-10 and at least 1e-13.
double reference_tolerance(double tol, double accuracy);

// The check in three parts, so that it goes on beside other work of the main
// thread (the checkpoint at the end of a run): choose() the sample, fly()
// this process's part of it, on ctx.threads threads, and gather the
// figures(). choose() and figures() are called on every process together,
// and on the main thread where there are several processes (they agree
// with the others); fly() agrees with no other process and runs on any one
// thread, and so does choose() in a run of one process. fly() before
// choose() does nothing.
class self_check_run {
  public:
    self_check_run(const run_context& ctx, const run_tally& t, const integrator& method,
                   const check_settings& s);
    void choose();
    void fly() noexcept;
    check_figures figures();

    // A particle of the sample (index from 0), and whether it was drawn at
    // random.
    struct chosen {
        long long index;
        long long random;
    };
    // What the check found of one particle.
    struct particle_check {
        long long index = 0;
        long long random = 0;
        double deviation = 0;
        long long step = 0;
        long long crossings = 0, counted = 0, other_bin = 0, beyond = 0, missed = 0, added = 0;
        long long not_replayed = 0, reference_failed = 0, over_budget = 0;
        long long evaluations = 0;
    };

  private:
    const run_context& ctx_;
    const run_tally& tally_;
    const integrator& method_;
    bool chosen_ = false;
    bool lost_ = false;    // no memory to choose the sample: nothing is vouched for
    bool stopped_ = false; // a stop ended the flights: nothing is vouched for
    check_settings settings_;
    check_figures out_;
    std::vector<chosen> own_;
    std::vector<particle_check> found_;
};

// The three parts one after another.
// Checks the run of ctx (complete: every particle at step itmax) made by
// method, its tally t. Runs on ctx.threads threads; every process takes part.
check_figures self_check(const run_context& ctx, const run_tally& t, const integrator& method,
                         const check_settings& s);

// The upper confidence bound at level 1 - alpha on the probability of an
// event seen k times in n trials (Clopper-Pearson); 1 when n is 0.
double upper_bound(long long k, long long n, double alpha);

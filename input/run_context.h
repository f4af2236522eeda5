// Everything one run owns: its description, and the tables that change as
// it steps.
#pragma once

#include "description.h"
#include "integrator.h"

#include <cstddef>
#include <vector>

// Tables are numbered from 0. Each process of a run holds the particles
// first to last - 1 (particle numbers first + 1 to last); row r of state
// (r = i - first for particle index i) is state[4 r .. 4 r + 3] = x, y, vx, vy.
// The description is load_input's to fill, once; p, xbar, ybar and extras
// are views of it that only read. What follows them here is built from it
// (geom) or changes as the run steps.
struct run_context {
  private:
    run_description desc_;
    friend loaded_input load_input(run_context& ctx);

  public:
    run_context() = default;
    // The views refer to this context's own description.
    run_context(const run_context&) = delete;
    run_context& operator=(const run_context&) = delete;

    const run_parameters& p = desc_.p;
    const std::vector<double>& xbar = desc_.xbar;
    const std::vector<double>& ybar = desc_.ybar;
    const setup_extras& extras = desc_.extras; // what a setup file says beyond the parameter file
    geometry geom;                             // the wall and the screen (run_geometry of p)
    int first = 0, last = 0;                   // this process's particles
    std::vector<double> state;                 // last - first rows
    std::vector<double> hist;                  // ns counts of this process's crossings
    std::vector<particle_clock> clocks;        // per row, in the adaptive mode; else empty
    int threads = 1;                           // stepping threads of this process
    bool wall_both_sides = false;              // the wall acts on crossings either way (--adaptive)

    const run_description& description() const { return desc_; }
    // What takes a description takes the run's.
    operator const run_description&() const { return desc_; }
    int rows() const { return last - first; }
    double* row(int i) { return state.data() + 4 * static_cast<std::size_t>(i - first); }
};

// The force of the run's bars: every bar of strength q, or with a setup
// file's strength per bar, each its own.
inline force_field field_of(const run_context& ctx) {
    const law_choice& law = ctx.extras.law;
    return {ctx.p.q,
            ctx.p.nbar,
            ctx.xbar.data(),
            ctx.ybar.data(),
            ctx.extras.qbar.empty() ? nullptr : ctx.extras.qbar.data(),
            law.vector_kernels() ? nullptr : &law.entry(),
            law.vector_kernels() ? nullptr : law.parameters()};
}

// The particles that process rank of ranks holds: the contiguous share
// nmax * rank / ranks to nmax * (rank + 1) / ranks.
void share_of(int nmax, int rank, int ranks, int& first, int& last);

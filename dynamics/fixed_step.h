// The fixed step: one classical Runge-Kutta step of length dt per grid step
// for every particle, the lanes of runge_lanes side by side; the wall and the
// screen tested at the ends of the step (wall_and_screen).
#pragma once

#include "integrator.h"
#include "wall_screen.h"

class fixed_rk4 final : public integrator {
  public:
    // dt: the length of a grid step.
    fixed_rk4(const force_field& f, const geometry& g, double dt) : f_(f), g_(g), dt_(dt) {}
    bool advance(double* y, particle_clock* c, int i0, int i1, int a, int b, leg_notes& notes,
                 leg_stop& stop) const override;
    method_id id() const override { return method_id::rk4; }
    const char* mode() const override { return "fixed"; }
    bool keeps_clocks() const override { return false; }
    int evaluations_per_step() const override { return 4; }

  private:
    force_field f_;
    geometry g_;
    double dt_;
};

// The one place that makes an integrator from its name: the run frame and
// the tests ask here, and a new method is added here and in its own file.
#pragma once

#include "integrator.h"

#include <memory>

// What the methods may take besides the force and the geometry.
struct method_settings {
    double tolerance = 0; // dopri5: the local error tolerance
    double max_step = 0;  // dopri5: the longest step, 0 for none
};

// dt: the length of a step of the time grid.
std::unique_ptr<integrator> make_integrator(method_id id, const force_field& f, const geometry& g,
                                            double dt, const method_settings& s = {});

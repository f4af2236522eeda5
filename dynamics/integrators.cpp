#include "integrators.h"

#include "adaptive.h"
#include "fixed_step.h"

#include <cmath>

std::unique_ptr<integrator> make_integrator(method_id id, const force_field& f, const geometry& g,
                                            double dt, const method_settings& s) {
    switch (id) {
    case method_id::dopri5:
        return std::make_unique<dormand_prince>(f, g, dt, s.tolerance,
                                                s.max_step > 0 ? s.max_step : HUGE_VAL);
    case method_id::rk4:
        break;
    }
    return std::make_unique<fixed_rk4>(f, g, dt);
}

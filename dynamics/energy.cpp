// Energy of a particle, for the check that a run conserves it.
#include "energy.h"

#include <cmath>

double potential(const force_field& f, double x, double y) {
    double u = 0.0;
    for (int k = 0; k < f.nbar; ++k) {
        const double dx = x - f.xbar[k], dy = y - f.ybar[k];
        u += f.q / std::sqrt(dx * dx + dy * dy);
    }
    return u;
}

double energy(const force_field& f, const double* y) {
    return 0.5 * (y[2] * y[2] + y[3] * y[3]) + potential(f, y[0], y[1]);
}

// Energy of a particle, for the check that a run conserves it.
#include "energy.h"

#include <cmath>
#include <limits>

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

bool inside_hold(const force_field& f, double x, double y) {
    // r^3 < 1e-10 exactly as the force law decides it.
    for (int k = 0; k < f.nbar; ++k) {
        const double dx = x - f.xbar[k], dy = y - f.ybar[k];
        if (std::pow(dx * dx + dy * dy, 1.5) < 1.0e-10) return true;
    }
    return false;
}

double closest_bar(const force_field& f, double x, double y) {
    double r2 = std::numeric_limits<double>::infinity();
    for (int k = 0; k < f.nbar; ++k) {
        const double dx = x - f.xbar[k], dy = y - f.ybar[k];
        const double d = dx * dx + dy * dy;
        if (d < r2) r2 = d;
    }
    return std::sqrt(r2);
}

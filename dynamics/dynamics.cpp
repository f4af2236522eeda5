// Force law and Runge-Kutta step. Every operation stands in the order the
// results depend on; the build forbids fused multiply-add contraction.
#include "dynamics.h"

#include "results.h"

#include <cmath>

bool dgl(const force_field& f, int nf, double t, const double* y, double* dydt, divergence& div) {
    for (int j = 0; j < nf; ++j) {
        if (std::fabs(y[j]) > divergence_bound) {
            div = {t, j + 1, y[j]};
            return false;
        }
    }
    const double q = f.q;
    const double x0 = y[0];
    const double y0 = y[1];
    double ax = 0.0;
    double ay = 0.0;
    for (int k = 0; k < f.nbar; ++k) {
        double dx = x0 - f.xbar[k];
        double dy = y0 - f.ybar[k];
        double r3 = std::pow(dx * dx + dy * dy, 1.5);
        // Inside r^3 < 1e-10 the denominator is held, so the force falls
        // linearly to zero at the bar; a NaN passes through unchanged.
        double d = std::fabs(r3) < 1.0e-10 ? 1.0e-10 : r3;
        ax = ax + q * dx / d;
        ay = ay + q * dy / d;
    }
    dydt[0] = y[2];
    dydt[1] = y[3];
    dydt[2] = ax;
    dydt[3] = ay;
    return true;
}

bool runge(const force_field& f, int nf, double h, double t, double* y, divergence& div) {
    if (nf > nfmax) stop("\"nf bigger than nfmax in RUNGE\"");
    // Components beyond nf stay zero, so dgl never reads an unset value.
    double k1[nfmax] = {}, k2[nfmax] = {}, k3[nfmax] = {}, k4[nfmax] = {};
    double yt[nfmax] = {};
    for (int j = 0; j < nf; ++j)
        yt[j] = y[j];
    if (!dgl(f, nf, t, yt, k1, div)) return false;
    double th = t + h * 0.5;
    for (int j = 0; j < nf; ++j)
        yt[j] = y[j] + k1[j] * h * 0.5;
    if (!dgl(f, nf, th, yt, k2, div)) return false;
    for (int j = 0; j < nf; ++j)
        yt[j] = y[j] + k2[j] * h * 0.5;
    if (!dgl(f, nf, th, yt, k3, div)) return false;
    for (int j = 0; j < nf; ++j)
        yt[j] = y[j] + k3[j] * h;
    if (!dgl(f, nf, t + h, yt, k4, div)) return false;
    for (int j = 0; j < nf; ++j)
        y[j] = y[j] + h * (k1[j] / 6 + k2[j] / 3 + k3[j] / 3 + k4[j] / 6);
    return true;
}

void diverged(const divergence& div) {
    console_line l;
    add(l, "t =");
    add(l, div.t);
    add(l, "    y(");
    add(l, div.j);
    add(l, ") = ");
    add(l, div.value);
    say(l);
    stop("****** Divegence of variables!");
}

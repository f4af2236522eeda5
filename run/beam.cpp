// The starting beam: every particle on the line x = rx0 with the common
// velocity, spread evenly in height across the slit openings.
#include "run_context.h"

void setup_beam(run_context& ctx) {
    const run_parameters& p = ctx.p;
    double* s = ctx.state;
    const double n = p.nmax; // the count enters the formulas as a real
    // Row r holds particle r + 1, whose number i enters the formulas.
    for (int r = 0; r < p.nmax; ++r) {
        double* row = s + 4 * static_cast<std::size_t>(r);
        const double i = r + 1;
        row[0] = p.rx0;
        row[2] = p.vx0;
        row[3] = p.vy0;
        if (p.nslit == 1) row[1] = (2 * p.ys + p.y1) * i / (n + 1) - (p.ys + 0.5 * p.y1);
    }
    if (p.nslit == 2) {
        const int nhalf = p.nmax / 2;
        for (int r = 0; r < nhalf; ++r)
            s[4 * static_cast<std::size_t>(r) + 1] =
                -0.5 * p.y1 - p.ys + p.ys * (r + 1.0) / (0.5 * n + 1);
        // The upper slit's particles are the lower ones moved up by y1 + ys.
        for (int r = nhalf; r < p.nmax; ++r)
            s[4 * static_cast<std::size_t>(r) + 1] =
                s[4 * static_cast<std::size_t>(r - nhalf) + 1] + p.y1 + p.ys;
    }
}

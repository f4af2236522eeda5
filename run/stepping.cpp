// The main loop: every particle advanced by one Runge-Kutta step per time
// step, mirrored at the closed parts of the wall x = 0 and counted where it
// crosses the screen x = xd; a snapshot every itmax / nout steps.
#include "run_context.h"

#include "progress.h"
#include "results.h"

#include <climits>

int screen_index(double y, double yd, int ns) {
    return trunc_int((0.5 * yd + y) / yd * ns + 1);
}

void time_stepping(run_context& ctx) {
    const run_parameters& p = ctx.p;
    const force_field f{p.q, p.nbar, ctx.xbar, ctx.ybar};
    const int itmax = p.itmax;
    const int nmax = p.nmax;
    const int nslit = p.nslit;
    const int ns = p.ns;
    const double dt = p.delta_t, xd = p.xd, yd = p.yd, ys = p.ys, y1 = p.y1;
    double* state = ctx.state;
    double* hist = ctx.hist;
    const int interval = itmax >= 1 ? itmax / p.nout : 1;
    divergence div;

    for (int it = 1; it <= itmax; ++it) {
        const double t = it * dt;
        for (int i = 0; i < nmax; ++i) {
            double* row = state + 4 * static_cast<std::size_t>(i);
            double y[4] = {row[0], row[1], row[2], row[3]};
            const double xold = row[0], yold = row[1];
            if (!runge(f, 4, dt, t, y, div)) {
                progress_hide();
                diverged(div);
            }
            // Slit wall: a crossing towards +x outside the openings is mirrored.
            if (xold <= 0 && y[0] > 0) {
                const double a = yold < 0 ? -yold : yold;
                const bool blocked =
                    nslit == 1 ? a > 2 * ys + y1 : (a > ys + 0.5 * y1 || a < 0.5 * y1);
                if (blocked) {
                    y[0] = -y[0];
                    y[2] = -y[2];
                }
            }
            // Screen: a crossing towards +x is counted in its bin.
            if (xold <= xd && xd < y[0]) {
                const int k = screen_index(y[1], yd, ns);
                if (k >= 1 && k <= ns) {
                    hist[k - 1] += 1.0;
                } else {
                    progress_hide();
                    console_line l;
                    add(l, "*** Warning: screen index = ");
                    add(l, k);
                    say(l);
                }
            }
            row[0] = y[0];
            row[1] = y[1];
            row[2] = y[2];
            row[3] = y[3];
        }
        if (it % interval == 0) output(it, t, state, nmax, ctx.xbar, ctx.ybar, p.nbar);
        progress_step(it);
        if (it == INT_MAX) break;
    }
}

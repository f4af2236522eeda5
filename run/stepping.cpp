// The main loop: every particle advanced by one Runge-Kutta step per time
// step, mirrored at the closed parts of the wall x = 0 and counted where it
// crosses the screen x = xd; a snapshot every itmax / nout steps.
//
// The steps are run in chunks: a chunk ends at every snapshot step and is
// otherwise cut so that it stays a bounded amount of work. With one thread a
// chunk is the plain loop over steps and particles. With more threads the
// particles are split into fixed contiguous ranges, one per stepping thread
// (see crew.cpp); the main thread merges what the ranges report and writes.
#include "run_context.h"

#include "results.h"

int screen_index(double y, double yd, int ns) {
    return trunc_int((0.5 * yd + y) / yd * ns + 1);
}

bool advance(const force_field& f, const stepping_geometry& g, double t, double* row, bool& crossed,
             int& k, divergence& div) {
    double y[4] = {row[0], row[1], row[2], row[3]};
    const double xold = row[0], yold = row[1];
    if (!runge(f, 4, g.dt, t, y, div)) return false;
    // Slit wall: a crossing towards +x outside the openings is mirrored.
    if (xold <= 0 && y[0] > 0) {
        const double a = yold < 0 ? -yold : yold;
        const bool blocked =
            g.nslit == 1 ? a > 2 * g.ys + g.y1 : (a > g.ys + 0.5 * g.y1 || a < 0.5 * g.y1);
        if (blocked) {
            y[0] = -y[0];
            y[2] = -y[2];
        }
    }
    // Screen: a crossing towards +x gets its bin index.
    crossed = xold <= g.xd && g.xd < y[0];
    k = crossed ? screen_index(y[1], g.yd, g.ns) : 0;
    row[0] = y[0];
    row[1] = y[1];
    row[2] = y[2];
    row[3] = y[3];
    return true;
}

void count_crossing(double* hist, int ns, int k) {
    if (k >= 1 && k <= ns) {
        hist[k - 1] += 1.0;
    } else {
        console_line l;
        add(l, "*** Warning: screen index = ");
        add(l, k);
        say(l);
    }
}

stepping_plan make_plan(const run_parameters& p) {
    stepping_plan s;
    s.itmax = p.itmax;
    s.interval = p.itmax >= 1 ? p.itmax / p.nout : 1;
    // About 2^24 force terms per chunk: a fraction of a second of work, so
    // that the main thread hears of progress often without waking up often.
    const long long per_step =
        static_cast<long long>(p.nmax > 1 ? p.nmax : 1) * (p.nbar > 0 ? p.nbar + 1 : 1);
    const long long steps = (1LL << 24) / per_step;
    s.chunk = steps > 1 ? steps : 1;
    return s;
}

int chunk_end(const stepping_plan& s, long long a) {
    const long long iv = s.interval < 0 ? -static_cast<long long>(s.interval) : s.interval;
    long long e = (a + iv - 1) / iv * iv; // the first snapshot step from a on
    if (a + s.chunk - 1 < e) e = a + s.chunk - 1;
    if (s.itmax < e) e = s.itmax;
    return static_cast<int>(e);
}

bool snapshot_after(const stepping_plan& s, int it) {
    return it % s.interval == 0;
}

stepping_geometry make_geometry(const run_parameters& p) {
    return {p.nslit, p.ns, p.delta_t, p.xd, p.yd, p.ys, p.y1};
}

namespace {

// Steps a to b of every particle on this thread, in step and particle order.
void serial_steps(run_context& ctx, const force_field& f, const stepping_geometry& g, int a,
                  int b) {
    const int nmax = ctx.p.nmax;
    divergence div;
    for (long long s = a; s <= b; ++s) {
        const int it = static_cast<int>(s);
        const double t = it * g.dt;
        for (int i = 0; i < nmax; ++i) {
            bool crossed;
            int k;
            if (!advance(f, g, t, ctx.state + 4 * static_cast<std::size_t>(i), crossed, k, div))
                diverged(div);
            if (crossed) count_crossing(ctx.hist, g.ns, k);
        }
        progress_step(it);
    }
}

} // namespace

void time_stepping(run_context& ctx) {
    const run_parameters& p = ctx.p;
    if (p.itmax < 1) return;
    const force_field f{p.q, p.nbar, ctx.xbar, ctx.ybar};
    const stepping_geometry g = make_geometry(p);
    const stepping_plan plan = make_plan(p);
    crew* c = start_crew(ctx, plan);

    for (long long a = 1; a <= plan.itmax;) {
        const int b = chunk_end(plan, a);
        if (c != nullptr)
            crew_steps(*c);
        else
            serial_steps(ctx, f, g, static_cast<int>(a), b);
        // Steps 1 to b are complete here, on every thread: the one place where
        // the main thread knows how far the run has come.
        if (snapshot_after(plan, b)) {
            const double t = b * g.dt;
            if (c != nullptr)
                crew_snapshot(*c, b, t);
            else
                output(b, t, ctx.state, p.nmax, ctx.xbar, ctx.ybar, p.nbar);
        }
        progress_step(b);
        a = static_cast<long long>(b) + 1;
    }
    if (c != nullptr) end_crew(c);
}

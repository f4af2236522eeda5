// The fixed step over a block: steps outer, particles inner, so that the
// first divergence met is the earliest of the block in loop order.
#include "fixed_step.h"

#include "lanes.h"

#include <algorithm>
#include <bit>

namespace {

// runge_lanes_watched on the scalar path, for a law of the table other than
// the inverse square or a geometry with elements: each particle through
// runge, the crossings as the lanes tell them. An absorbed particle stands
// still; one whose step from its start to its end enters an element stops
// where it entered, at rest, its end kept in raw, and is one of taken.
unsigned scalar_watched(const force_field& f, const geometry& g, double h, double t, double* y,
                        int n, divergence* div, unsigned& crossed, unsigned& taken, double* xold,
                        double* yold, double* raw) {
    unsigned bad = 0;
    crossed = taken = 0;
    for (int l = 0; l < n; ++l) {
        double* yl = y + 4 * l;
        xold[l] = yl[0];
        yold[l] = yl[1];
        if (g.parts > 0 && absorbed_at(g, xold[l], yold[l])) continue;
        if (runge(f, 4, h, t, yl, div[l]) != step_status::ok) {
            bad |= 1u << l;
            continue;
        }
        double ax = 0, ay = 0;
        if (g.parts > 0 && absorbed_on(g, xold[l], yold[l], yl[0], yl[1], ax, ay)) {
            std::copy(yl, yl + 4, raw + 4 * l);
            yl[0] = ax;
            yl[1] = ay;
            yl[2] = yl[3] = 0;
            taken |= 1u << l;
        }
        const double x = yl[0];
        if ((xold[l] <= g.wall_x && g.wall_x < x) || (xold[l] <= g.screen_x && g.screen_x < x) ||
            (x <= g.wall_x && g.wall_x < xold[l]))
            crossed |= 1u << l;
    }
    return bad;
}

} // namespace

bool fixed_rk4::advance(double* y, particle_clock*, int i0, int i1, int a, int b, leg_notes& notes,
                        leg_stop& stop) const {
    double xold[max_wide_lanes], yold[max_wide_lanes], raw[4 * max_wide_lanes];
    divergence div[max_wide_lanes];
    const bool scalar = f_.law != nullptr || g_.parts > 0;
    for (long long s = a; s <= b; ++s) {
        const int it = static_cast<int>(s);
        const double t = it * dt_;
        for (int i = i0; i < i1; i += max_wide_lanes) {
            const int n = std::min(max_wide_lanes, i1 - i);
            double* yi = y + 4 * static_cast<long long>(i - i0);
            // The lanes that crossed the wall or the screen towards +x (before
            // any mirror: a particle that did neither is neither mirrored nor
            // counted), tested in the vectors of the step; nearly always none.
            unsigned crossed, taken = 0;
            const unsigned bad =
                scalar ? scalar_watched(f_, g_, dt_, t, yi, n, div, crossed, taken, xold, yold, raw)
                       : runge_lanes_watched(f_, dt_, t, yi, n, div, g_.wall_x, g_.screen_x,
                                             crossed, xold, yold);
            unsigned near = bad | crossed;
            for (; near != 0; near &= near - 1) {
                const int l = std::countr_zero(near);
                if (bad & (1u << l)) {
                    // The run ends here; what this block did after it does
                    // not count.
                    stop.at = loop_order(it, i + l);
                    stop.floor = false;
                    stop.div = div[l];
                    return true;
                }
                int k;
                bool sent_back;
                double* const yl = yi + 4 * l;
                if (taken & (1u << l)) {
                    // A closed part of the wall on the way sends it back before it
                    // reaches the element: its step ends where it would have.
                    double at[4];
                    std::copy(yl, yl + 4, at);
                    wall_and_screen(g_, xold[l], yold[l], at, k, sent_back);
                    if (sent_back) std::copy(raw + 4 * l, raw + 4 * l + 4, yl);
                }
                if (passed_back_closed(g_, xold[l], yold[l], yl[0], yl[1]))
                    notes.blind(it, i + l, leg_notes::blind_spot::passed_back);
                const double xend = yl[0], yend = yl[1];
                if (wall_and_screen(g_, xold[l], yold[l], yl, k, sent_back)) {
                    notes.screen(it, i + l, k);
                    if (binned_late(g_, xold[l], yold[l], xend, yend, k))
                        notes.blind(it, i + l, leg_notes::blind_spot::late_bin);
                }
                if (sent_back) notes.wall(it, i + l, yl);
            }
        }
    }
    return true;
}

// The fixed step over a block: steps outer, particles inner, so that the
// first divergence met is the earliest of the block in loop order.
#include "fixed_step.h"

#include "lanes.h"

#include <algorithm>
#include <bit>

namespace {

// runge_lanes_watched for a law of the table other than the inverse square:
// each particle through runge on the scalar path, the crossings as the
// lanes tell them.
unsigned law_watched(const force_field& f, double h, double t, double* y, int n, divergence* div,
                     double wall, double line, unsigned& crossed, double* xold, double* yold) {
    unsigned bad = 0;
    crossed = 0;
    for (int l = 0; l < n; ++l) {
        double* yl = y + 4 * l;
        xold[l] = yl[0];
        yold[l] = yl[1];
        if (runge(f, 4, h, t, yl, div[l]) != step_status::ok) {
            bad |= 1u << l;
            continue;
        }
        const double x = yl[0];
        if ((xold[l] <= wall && wall < x) || (xold[l] <= line && line < x) ||
            (x <= wall && wall < xold[l]))
            crossed |= 1u << l;
    }
    return bad;
}

} // namespace

bool fixed_rk4::advance(double* y, particle_clock*, int i0, int i1, int a, int b, leg_notes& notes,
                        leg_stop& stop) const {
    double xold[max_wide_lanes], yold[max_wide_lanes];
    divergence div[max_wide_lanes];
    for (long long s = a; s <= b; ++s) {
        const int it = static_cast<int>(s);
        const double t = it * dt_;
        for (int i = i0; i < i1; i += max_wide_lanes) {
            const int n = std::min(max_wide_lanes, i1 - i);
            double* yi = y + 4 * static_cast<long long>(i - i0);
            // The lanes that crossed the wall or the screen towards +x (before
            // any mirror: a particle that did neither is neither mirrored nor
            // counted), tested in the vectors of the step; nearly always none.
            unsigned crossed;
            const unsigned bad = f_.law != nullptr
                                     ? law_watched(f_, dt_, t, yi, n, div, g_.wall_x, g_.screen_x,
                                                   crossed, xold, yold)
                                     : runge_lanes_watched(f_, dt_, t, yi, n, div, g_.wall_x,
                                                           g_.screen_x, crossed, xold, yold);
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

#include "wall_screen.h"

#include <climits>

int trunc_int(double v) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return INT_MIN;
    return static_cast<int>(v);
}

int screen_index(double y, double yd, int ns) {
    return trunc_int((0.5 * yd + y) / yd * ns + 1);
}

bool wall_blocks(const stepping_geometry& g, double y) {
    if (g.openings > 0) {
        // Closed outside every opening; a NaN height passes.
        for (int k = 0; k < g.openings; ++k)
            if (!(y < g.open[k].lo || y > g.open[k].hi)) return false;
        return y == y;
    }
    // One slit is open for |y| up to 2 ys + y1, twice the starting beam's
    // height; two slits from 0.5 y1 to ys + 0.5 y1 on either side.
    const double a = y < 0 ? -y : y;
    return g.nslit == 1 ? a > 2 * g.ys + g.y1 : (a > g.ys + 0.5 * g.y1 || a < 0.5 * g.y1);
}

bool wall_and_screen(const stepping_geometry& g, double xold, double yold, double* y, int& k,
                     bool& sent_back) {
    // Slit wall: a crossing towards +x outside the openings is mirrored.
    sent_back = false;
    if (xold <= 0 && y[0] > 0) {
        if (wall_blocks(g, yold)) {
            y[0] = -y[0];
            y[2] = -y[2];
            sent_back = true;
        }
    }
    // Screen: a crossing towards +x gets its bin index.
    const bool crossed = xold <= g.xd && g.xd < y[0];
    k = crossed ? screen_index(y[1], g.yd, g.ns) : 0;
    return crossed;
}

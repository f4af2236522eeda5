#include "wall_screen.h"

#include <climits>

int trunc_int(double v) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return INT_MIN;
    return static_cast<int>(v);
}

int screen_index(double y, double yd, int ns) {
    return trunc_int((0.5 * yd + y) / yd * ns + 1);
}

bool wall_and_screen(const geometry& g, double xold, double yold, double* y, int& k,
                     bool& sent_back) {
    // Slit wall: a crossing towards +x outside the openings is mirrored.
    sent_back = false;
    if (xold <= g.wall_x && y[0] > g.wall_x) {
        if (wall_blocks(g, yold)) {
            y[0] = mirrored_x(g, y[0]);
            y[2] = -y[2];
            sent_back = true;
        }
    }
    // Screen: a crossing towards +x gets its bin index.
    const bool crossed = xold <= g.screen_x && g.screen_x < y[0];
    k = crossed ? screen_bin(g, y[1]) : 0;
    return crossed;
}

namespace {
// The height where the straight line from (xa, ya) to (xb, yb) meets x = at.
double height_at(double at, double xa, double ya, double xb, double yb) {
    return ya + (yb - ya) * ((at - xa) / (xb - xa));
}
} // namespace

bool passed_back_closed(const geometry& g, double xold, double yold, double x, double y) {
    if (!(xold > g.wall_x && x <= g.wall_x)) return false;
    return wall_blocks(g, height_at(g.wall_x, xold, yold, x, y));
}

bool binned_late(const geometry& g, double xold, double yold, double x, double y, int k) {
    const int at = screen_bin(g, height_at(g.screen_x, xold, yold, x, y));
    const auto on_screen = [&g](int b) { return b >= 1 && b <= g.bins; };
    return at != k && (on_screen(at) || on_screen(k));
}

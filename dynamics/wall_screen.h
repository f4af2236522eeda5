// The slit wall and the screen of a geometry: which bin of the screen a
// crossing falls in, and what a step that crossed the wall or the screen
// comes to.
#pragma once

#include "geometry.h"

// Converts v to a 32-bit integer by truncation toward zero; -2147483648 when
// the result does not fit or v is NaN.
int trunc_int(double v);

// Index of the screen bin for a crossing at height y: truncation of
// ((0.5 yd + y) / yd) ns + 1, or -2147483648 when that does not fit or is NaN.
int screen_index(double y, double yd, int ns);

// The bin of the geometry's screen for a crossing at height y.
inline int screen_bin(const geometry& g, double y) {
    return screen_index(y, g.screen_height, g.bins);
}

// The mirror image of x in the wall.
inline double mirrored_x(const geometry& g, double x) {
    return g.wall_x - (x - g.wall_x);
}

// Applies the slit wall and the screen to a particle that moved from
// (xold, yold) to the state y in one step. Returns whether it crossed the
// screen towards +x; k is then its bin index. sent_back tells whether the
// wall mirrored it.
bool wall_and_screen(const geometry& g, double xold, double yold, double* y, int& k,
                     bool& sent_back);

// Where the fixed step's rules at the ends of a step part from the motion
// between them (taken as straight within the step): a step from (xold,
// yold) to (x, y) that went back across the wall, from x > wall to x <=
// wall, at a closed height; and a screen crossing whose height on that
// line lies in another bin than the end-of-step height k was binned at.
bool passed_back_closed(const geometry& g, double xold, double yold, double x, double y);
bool binned_late(const geometry& g, double xold, double yold, double x, double y, int k);

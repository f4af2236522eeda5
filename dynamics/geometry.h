// Where the particles fly: the slit wall on the line x = wall_x with its
// openings, the screen on the line x = screen_x with its bins, and where the
// starting beam fills each opening. Built once from the input (slits.h in
// input/ builds it from the one-or-two-slit parameters); the stepping reads
// it and never changes it.
#pragma once

#include "elements.h"

// Most openings a wall holds. The openings live in the geometry itself, so
// that a copy of it allocates nothing.
constexpr int max_openings = 32;

// A part of the wall that lets a particle through at heights lo <= y <= hi;
// with hi < lo it lets none through.
struct opening {
    double lo = 0, hi = 0;
};

// A band of heights the starting beam fills. The nmax particles are shared
// evenly among the bands, in order (the last band takes what the share leaves
// over); particle j (from 1) of a band starts at height
// ((from + width j / (nmax / bands + 1)) + lift) + lift2. The lifts (-0 for
// none, which leaves every height as it is) place a band's particles as those
// of another one moved up.
struct beam_band {
    double from = 0, width = 0;
    double lift = -0.0, lift2 = -0.0;
};

struct geometry {
    double wall_x = 0;
    int openings = 0; // open[0] to open[openings - 1]
    opening open[max_openings];
    int bands = 0; // band[0] to band[bands - 1]
    beam_band band[max_openings];
    double screen_x = 0, screen_height = 0;
    int bins = 0;
    int parts = 0; // the elements beside the openings, part[0] to part[parts - 1]
    element part[max_elements];
};

// Whether the wall is closed at height y: y lies outside every opening. A
// NaN height passes, and so does every height at an opening one of whose
// ends is NaN.
inline bool wall_blocks(const geometry& g, double y) {
    for (int k = 0; k < g.openings; ++k)
        if (!(y < g.open[k].lo || y > g.open[k].hi)) return false;
    return y == y;
}

// Whether a particle at (x, y) is absorbed: it stands inside an element.
inline bool absorbed_at(const geometry& g, double x, double y) {
    for (int k = 0; k < g.parts; ++k)
        if (g.part[k].of().holds(g.part[k].v, x, y)) return true;
    return false;
}

// Whether the straight path from (xa, ya) to (xb, yb) enters an element;
// (x, y) is then where it first does, of every element the earliest along
// the path (the first of the geometry's elements on a tie).
inline bool absorbed_on(const geometry& g, double xa, double ya, double xb, double yb, double& x,
                        double& y) {
    double first = 2;
    for (int k = 0; k < g.parts; ++k) {
        double ex, ey;
        const double s = g.part[k].of().enters(g.part[k].v, xa, ya, xb, yb, ex, ey);
        if (s >= 0 && s < first) {
            first = s;
            x = ex;
            y = ey;
        }
    }
    return first <= 1;
}

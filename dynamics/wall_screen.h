// The slit wall on the line x = 0 and the screen on the line x = xd: which
// heights pass the wall, and which bin of the screen a crossing falls in.
#pragma once

// Converts v to a 32-bit integer by truncation toward zero; -2147483648 when
// the result does not fit or v is NaN.
int trunc_int(double v);

// A part of the wall open at the heights lo <= y <= hi.
struct wall_opening {
    double lo = 0, hi = 0;
};

// What a particle step needs of the run besides the force field.
struct stepping_geometry {
    int nslit = 0, ns = 0;
    double dt = 0, xd = 0, yd = 0, ys = 0, y1 = 0;
    // A wall of a setup file: these openings instead of nslit, ys and y1.
    int openings = 0;
    const wall_opening* open = nullptr;
};

// Index of the screen bin for a crossing at height y: truncation of
// ((0.5 yd + y) / yd) ns + 1, or -2147483648 when that does not fit or is NaN.
int screen_index(double y, double yd, int ns);

// Whether the wall is closed at height y (a NaN height passes).
bool wall_blocks(const stepping_geometry& g, double y);

// Applies the slit wall and the screen to a particle that moved from
// (xold, yold) to the state y in one step. Returns whether it crossed the
// screen towards +x; k is then its bin index. sent_back tells whether the
// wall mirrored it.
bool wall_and_screen(const stepping_geometry& g, double xold, double yold, double* y, int& k,
                     bool& sent_back);

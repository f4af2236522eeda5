#include "slits.h"

geometry slit_geometry(const run_parameters& p) {
    geometry g;
    g.wall_x = 0;
    g.screen_x = p.xd;
    g.screen_height = p.yd;
    g.bins = p.ns;
    if (p.nslit == 1) {
        // Open where |y| <= top: from -top to top (none when top < 0). The
        // beam starts in the middle half, from -(ys + y1/2) on.
        const double top = 2 * p.ys + p.y1;
        g.openings = 1;
        g.open[0] = {-top, top};
        g.bands = 1;
        g.band[0] = {-(p.ys + 0.5 * p.y1), top};
        return g;
    }
    // Open where bottom <= |y| <= top. With bottom > 0 these are two
    // openings, one on either side of y = 0; otherwise the two meet in one,
    // |y| <= top, since every |y| is at least bottom.
    const double top = p.ys + 0.5 * p.y1, bottom = 0.5 * p.y1;
    if (bottom > 0) {
        g.openings = 2;
        g.open[0] = {-top, -bottom};
        g.open[1] = {bottom, top};
    } else {
        g.openings = 1;
        g.open[0] = {-top, top};
    }
    // The beam fills the lower slit from -(y1/2 + ys) up, ys wide; the upper
    // slit's particles are the lower ones moved up by y1, then by ys. The
    // beam's two halves stay two bands when the openings meet.
    const beam_band lower{-0.5 * p.y1 - p.ys, p.ys};
    g.bands = 2;
    g.band[0] = lower;
    g.band[1] = {lower.from, lower.width, p.y1, p.ys};
    return g;
}

std::string openings_rule(const run_parameters& p) {
    return std::string(p.nslit == 1 ? "one slit is open for |y| <= 2*ys + y1"
                                    : "two slits are open for y1/2 <= |y| <= y1/2 + ys") +
           ", with ys = " + short_real(p.ys) + " and y1 = " + short_real(p.y1);
}

geometry run_geometry(const run_parameters& p) {
    return slit_geometry(p);
}

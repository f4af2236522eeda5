// The starting beam: every particle on the line x = rx0 with the common
// velocity, spread evenly in height across the slit openings.
#include "beam.h"

#include "beam_sources.h"

namespace {

// Height of particle number i (from 1) of the lower slit.
double lower_slit(const run_parameters& p, int i) {
    const double n = p.nmax; // the count enters the formulas as a real
    return -0.5 * p.y1 - p.ys + p.ys * static_cast<double>(i) / (0.5 * n + 1);
}

} // namespace

void beam_row(const run_parameters& p, int r, double* row) {
    const double n = p.nmax;
    const int nhalf = p.nmax / 2;
    const int i = r + 1; // the particle's number enters the formulas
    row[0] = p.rx0;
    row[2] = p.vx0;
    row[3] = p.vy0;
    if (p.nslit == 1) {
        row[1] = (2 * p.ys + p.y1) * static_cast<double>(i) / (n + 1) - (p.ys + 0.5 * p.y1);
    } else if (p.nslit == 2) {
        // The upper slit's particles are the lower ones moved up by y1 + ys.
        row[1] = i <= nhalf ? lower_slit(p, i) : lower_slit(p, i - nhalf) + p.y1 + p.ys;
    }
}

void setup_beam(run_context& ctx) {
    if (ctx.extras.sampled_beam) {
        const beam_start s{ctx.p.nmax, ctx.p.rx0, ctx.p.vx0, ctx.p.vy0};
        for (int r = ctx.first; r < ctx.last; ++r)
            source_row(ctx.extras.beam, s, r, ctx.row(r));
        return;
    }
    for (int r = ctx.first; r < ctx.last; ++r)
        beam_row(ctx.p, r, ctx.row(r));
}

void share_of(int nmax, int rank, int ranks, int& first, int& last) {
    const long long n = nmax > 0 ? nmax : 0;
    first = static_cast<int>(n * rank / ranks);
    last = static_cast<int>(n * (rank + 1) / ranks);
}

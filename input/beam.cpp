// The starting beam: every particle on the line x = rx0 with the common
// velocity, spread evenly in height across the bands of the geometry.
#include "beam.h"

#include "beam_sources.h"
#include "slits.h"

void beam_row(const run_parameters& p, const geometry& g, int r, double* row) {
    row[0] = p.rx0;
    row[2] = p.vx0;
    row[3] = p.vy0;
    if (g.bands < 1) return;
    const int share = p.nmax / g.bands;
    const int i = r + 1; // the particle's number enters the formulas
    int k = share > 0 ? r / share : 0;
    if (k >= g.bands) k = g.bands - 1;
    const beam_band& b = g.band[k];
    const double j = i - k * share;
    const double n = p.nmax; // the count enters the formulas as a real
    const double in_band = b.from + b.width * j / (n / g.bands + 1);
    row[1] = in_band + b.lift + b.lift2;
}

void beam_row(const run_parameters& p, int r, double* row) {
    beam_row(p, run_geometry(p), r, row);
}

void start_row(const run_context& ctx, int r, double* row) {
    if (ctx.extras.sampled_beam)
        source_row(ctx.extras.beam, {ctx.p.nmax, ctx.p.rx0, ctx.p.vx0, ctx.p.vy0}, r, row);
    else
        beam_row(ctx.p, ctx.geom, r, row);
}

void setup_beam(run_context& ctx) {
    for (int r = ctx.first; r < ctx.last; ++r)
        start_row(ctx, r, ctx.row(r));
}

void share_of(int nmax, int rank, int ranks, int& first, int& last) {
    const long long n = nmax > 0 ? nmax : 0;
    first = static_cast<int>(n * rank / ranks);
    last = static_cast<int>(n * (rank + 1) / ranks);
}

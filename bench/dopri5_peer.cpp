// The beam as a user would program it with Boost.Odeint: each particle on
// its own dense-output Dormand-Prince 5(4) stepper (runge_kutta_dopri5,
// absolute and relative tolerance TOL, no cap on the step), the wall and the
// screen found on the stepper's continuous extension, the snapshots taken from
// it at the times it * delta_t. The peer that bench/adaptive_peer times
// slitbeam --adaptive against; it shares no code with slitbeam.
//
//   dopri5_peer [-j N] TOL [input.txt]
//
// Writes, in the working directory,
//   peer-snapshots.txt  per snapshot a line "# step time count", then one line
//                       per particle: x y vx vy (every double in full, %.17g)
//   peer-screen.txt     the count of each of the ns screen bins, one a line
// and prints on standard output the force evaluations, steps, wall
// reflections, screen crossings and crossings off the screen.
//
// Build: g++ -std=c++20 -O2 -ffp-contract=off -fopenmp dopri5_peer.cpp
// (Debian libboost-dev).
#include <boost/numeric/odeint.hpp>

#include <omp.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace odeint = boost::numeric::odeint;
using state = std::array<double, 4>; // x, y, vx, vy

namespace {

struct parameters {
    int nmax = 0;
    double tmax = 0, delta_t = 0;
    int nslit = 0, nout = 0, ns = 0;
    double vx0 = 0, vy0 = 0, xd = 0, yd = 0, xs = 0, ys = 0, y1 = 0, q = 0, rx0 = 0;
    std::vector<double> xbar, ybar;
    int itmax = 0;
};

double real_of(std::string s) {
    for (char& c : s)
        if (c == 'd' || c == 'D') c = 'e';
    std::size_t used = 0;
    const double v = std::stod(s, &used);
    if (used != s.size()) throw std::runtime_error("not a number: " + s);
    return v;
}

// input.txt: the title line, then groups of values, each group from the start
// of a line; values are separated by blanks, tabs or commas, and what follows a
// group's last value on its line is a comment.
parameters read_input(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::string line;
    std::getline(in, line); // the title
    auto group = [&](int count) {
        std::vector<std::string> values;
        while (static_cast<int>(values.size()) < count) {
            if (!std::getline(in, line)) throw std::runtime_error(path + " ends early");
            for (char& c : line)
                if (c == ',' || c == '\t' || c == '\r') c = ' ';
            std::istringstream words(line);
            std::string w;
            while (static_cast<int>(values.size()) < count && words >> w)
                values.push_back(w);
        }
        return values;
    };
    parameters p;
    p.nmax = std::stoi(group(1)[0]);
    auto g = group(2);
    p.tmax = real_of(g[0]);
    p.delta_t = real_of(g[1]);
    g = group(3);
    p.nslit = std::stoi(g[0]);
    p.nout = std::stoi(g[1]);
    p.ns = std::stoi(g[2]);
    g = group(2);
    p.vx0 = real_of(g[0]);
    p.vy0 = real_of(g[1]);
    g = group(2);
    p.xd = real_of(g[0]);
    p.yd = real_of(g[1]);
    g = group(3);
    p.xs = real_of(g[0]);
    p.ys = real_of(g[1]);
    p.y1 = real_of(g[2]);
    g = group(2);
    p.q = real_of(g[0]);
    p.rx0 = real_of(g[1]);
    group(1); // yrange
    const int nbar = std::stoi(group(1)[0]);
    for (int k = 0; k < nbar; ++k) {
        g = group(2);
        p.xbar.push_back(real_of(g[0]));
        p.ybar.push_back(real_of(g[1]));
    }
    if (p.nslit == 2 && p.nmax % 2 == 1) p.nmax -= 1;
    p.itmax = static_cast<int>(p.tmax / p.delta_t + static_cast<double>(1.0e-8f));
    if (p.nout < 1 || p.nout > p.itmax) throw std::runtime_error("nout must lie in 1..itmax");
    return p;
}

// The starting beam, evenly spread strictly inside the openings.
state start_of(const parameters& p, int i /* from 1 */) {
    const double n = p.nmax;
    double y;
    if (p.nslit == 1) {
        y = (2 * p.ys + p.y1) * i / (n + 1) - (p.ys + 0.5 * p.y1);
    } else {
        const int half = p.nmax / 2;
        const int j = i <= half ? i : i - half;
        y = -0.5 * p.y1 - p.ys + p.ys * j / (0.5 * n + 1);
        if (i > half) y = y + p.y1 + p.ys;
    }
    return {p.rx0, y, p.vx0, p.vy0};
}

// The bars' inverse-square force, with the denominator r^3 held at 1e-10
// near a bar.
struct field {
    const parameters* p;
    long* evaluations;
    void operator()(const state& s, state& dsdt, double /*t*/) const {
        ++*evaluations;
        double ax = 0.0, ay = 0.0;
        const std::size_t nbar = p->xbar.size();
        for (std::size_t k = 0; k < nbar; ++k) {
            const double dx = s[0] - p->xbar[k];
            const double dy = s[1] - p->ybar[k];
            double d = std::pow(dx * dx + dy * dy, 1.5);
            if (d < 1.0e-10) d = 1.0e-10;
            ax += p->q * dx / d;
            ay += p->q * dy / d;
        }
        dsdt = {s[2], s[3], ax, ay};
    }
};

bool wall_open(const parameters& p, double y) {
    const double a = std::fabs(y);
    if (p.nslit == 2) return 0.5 * p.y1 <= a && a <= 0.5 * p.y1 + p.ys;
    return a <= 2 * p.ys + p.y1;
}

// The time in [a, b] where x(t) = line on the step's continuous extension
// (x(a) - line and x(b) - line of opposite signs or zero), by the Illinois
// method to the spacing of the doubles.
template <class Dense> double crossing(const Dense& dense, double line, double a, double b) {
    state s;
    dense.calc_state(a, s);
    double fa = s[0] - line;
    dense.calc_state(b, s);
    double fb = s[0] - line;
    if (fa == 0) return a;
    if (fb == 0) return b;
    int side = 0;
    for (int i = 0; i < 200; ++i) {
        const double c = (fa * b - fb * a) / (fa - fb);
        const double m = c > a && c < b ? c : 0.5 * (a + b);
        if (!(m > a && m < b)) break; // a and b are neighbouring doubles
        dense.calc_state(m, s);
        const double fm = s[0] - line;
        if (fm == 0) return m;
        if ((fm < 0) == (fb < 0)) {
            b = m;
            fb = fm;
            if (side == -1) fa *= 0.5;
            side = -1;
        } else {
            a = m;
            fa = fm;
            if (side == 1) fb *= 0.5;
            side = 1;
        }
    }
    return std::fabs(fa) <= std::fabs(fb) ? a : b;
}

struct tally {
    long evaluations = 0, steps = 0, reflections = 0, crossings = 0, misses = 0;
};

// One particle from t = 0 to itmax * delta_t; snapshot k of it goes to
// snaps[k] (nsnap of them), its screen crossings into bins.
void follow(const parameters& p, double tol, int i, double* snaps, std::size_t stride,
            std::vector<long>& bins, tally& n) {
    const int every = p.itmax / p.nout;
    const int nsnap = p.nout + 1;
    const double tend = p.itmax * p.delta_t;
    field f{&p, &n.evaluations};
    auto dense = odeint::make_dense_output(tol, tol, odeint::runge_kutta_dopri5<state>());
    state s = start_of(p, i);
    for (int c = 0; c < 4; ++c)
        snaps[c] = s[c];
    int next = 1; // the next snapshot
    dense.initialize(s, 0.0, p.delta_t);
    int wall_side = s[0] > 0 ? 1 : -1; // the side of x = 0 the particle is on
    while (dense.current_time() < tend) {
        const double t0 = dense.current_time();
        const double x0 = dense.current_state()[0];
        dense.do_step(f);
        ++n.steps;
        const double t1 = dense.current_time();
        const double x1 = dense.current_state()[0];
        double ta = t0;          // events before ta are handled
        bool below = x0 <= p.xd; // on the source side of the screen line at ta
        double valid = t1;       // the extension holds up to here
        bool restart = false;
        state r;
        for (;;) {
            double tw = INFINITY, ts = INFINITY;
            if ((wall_side < 0 && x1 > 0) || (wall_side > 0 && x1 < 0))
                tw = crossing(dense, 0.0, ta, t1);
            if (below && x1 > p.xd) ts = crossing(dense, p.xd, ta, t1);
            if (tw == INFINITY && ts == INFINITY) break;
            if (ts <= tw) {
                if (ts <= tend) {
                    dense.calc_state(ts, r);
                    const double k = std::trunc((0.5 * p.yd + r[1]) / p.yd * p.ns) + 1;
                    if (k >= 1 && k <= p.ns)
                        ++bins[static_cast<std::size_t>(k) - 1];
                    else
                        ++n.misses;
                    ++n.crossings;
                }
                below = false;
                ta = ts;
                continue;
            }
            dense.calc_state(tw, r);
            if (wall_open(p, r[1])) {
                wall_side = -wall_side;
                ta = tw;
                continue;
            }
            // Closed: onto the wall, mirrored, and on from there.
            r[0] = 0.0;
            r[2] = -r[2];
            valid = tw;
            restart = true;
            ++n.reflections;
            break;
        }
        while (next < nsnap && next * every * p.delta_t <= valid) {
            state v;
            dense.calc_state(next * every * p.delta_t, v);
            for (int c = 0; c < 4; ++c)
                snaps[next * stride + c] = v[c];
            ++next;
        }
        if (restart) dense.initialize(r, valid, dense.current_time_step());
    }
}

} // namespace

int main(int argc, char** argv) {
    try {
        int threads = 0;
        int a = 1;
        if (a + 1 < argc && std::string(argv[a]) == "-j") {
            threads = std::atoi(argv[a + 1]);
            a += 2;
        }
        if (a >= argc) {
            std::fprintf(stderr, "usage: dopri5_peer [-j N] TOL [input.txt]\n");
            return 2;
        }
        const double tol = std::stod(argv[a]);
        const parameters p = read_input(a + 1 < argc ? argv[a + 1] : "input.txt");
        if (threads > 0) omp_set_num_threads(threads);

        const int nsnap = p.nout + 1;
        const std::size_t stride = 4 * static_cast<std::size_t>(p.nmax);
        std::vector<double> snaps(stride * nsnap);
        std::vector<long> bins(p.ns > 0 ? p.ns : 0);
        tally total;
#pragma omp parallel
        {
            std::vector<long> mine(bins.size());
            tally n;
#pragma omp for schedule(dynamic, 4)
            for (int i = 0; i < p.nmax; ++i)
                follow(p, tol, i + 1, snaps.data() + 4 * static_cast<std::size_t>(i), stride, mine,
                       n);
#pragma omp critical
            {
                for (std::size_t k = 0; k < bins.size(); ++k)
                    bins[k] += mine[k];
                total.evaluations += n.evaluations;
                total.steps += n.steps;
                total.reflections += n.reflections;
                total.crossings += n.crossings;
                total.misses += n.misses;
            }
        }

        const int every = p.itmax / p.nout;
        FILE* out = std::fopen("peer-snapshots.txt", "w");
        if (!out) throw std::runtime_error("cannot write peer-snapshots.txt");
        for (int k = 0; k < nsnap; ++k) {
            std::fprintf(out, "# %d %.17g %d\n", k * every, k * every * p.delta_t, p.nmax);
            for (int i = 0; i < p.nmax; ++i) {
                const double* v = snaps.data() + k * stride + 4 * static_cast<std::size_t>(i);
                std::fprintf(out, "%.17g %.17g %.17g %.17g\n", v[0], v[1], v[2], v[3]);
            }
        }
        std::fclose(out);
        FILE* scr = std::fopen("peer-screen.txt", "w");
        if (!scr) throw std::runtime_error("cannot write peer-screen.txt");
        for (long b : bins)
            std::fprintf(scr, "%ld\n", b);
        std::fclose(scr);
        std::printf("force_evaluations %ld\nsteps %ld\nreflections %ld\nscreen_crossings %ld\n"
                    "screen_misses %ld\n",
                    total.evaluations, total.steps, total.reflections, total.crossings,
                    total.misses);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dopri5_peer: %s\n", e.what());
        return 2;
    }
}

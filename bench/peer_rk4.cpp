// The yardstick of the fixed step: the program a user would write for the
// same model with Boost.Odeint's runge_kutta4 and OpenMP over the particles,
// without slitbeam's guarantees (no divergence guard, no ordered warning
// lines, no byte-identity across thread counts, no snapshots in between).
// The force law, the beam, the wall and the screen are the README's, r^3
// taken as r2 sqrt(r2) as a user after speed writes it: the same histogram
// comes out, and positions agree to rounding (Odeint sums the stages in its
// own order, and r2 sqrt(r2) is not always pow's r2^1.5).
//
// Usage: peer_rk4 [input.txt]  (in the run's directory). Reads the parameter
// file, steps every particle through itmax steps, and writes
//   peer_screen.txt     one count per bin, one line each
//   peer_final.txt      x y vx vy of every particle after the last step
// and on standard output the number of crossings outside the screen.
#include <boost/numeric/odeint.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using state = std::array<double, 4>;

// The input file: the title, then groups of values, each group starting on
// a new line, whatever follows its last value ignored.
struct params {
    int nmax = 0, nslit = 0, nout = 0, ns = 0, nbar = 0;
    double tmax = 0, dt = 0, vx0 = 0, vy0 = 0, xd = 0, yd = 0, xs = 0, ys = 0, y1 = 0, q = 0,
           rx0 = 0, yrange = 0;
    std::vector<double> xbar, ybar;
};

class reader {
  public:
    explicit reader(std::istream& in) : in_(in) {}
    // The next n values of one group.
    std::vector<double> group(int n) {
        std::vector<double> v;
        std::string line;
        while (static_cast<int>(v.size()) < n && std::getline(in_, line)) {
            for (char& c : line)
                if (c == ',' || c == '\t' || c == '\r') c = ' ';
            std::istringstream s(line);
            std::string tok;
            while (static_cast<int>(v.size()) < n && s >> tok) {
                for (char& c : tok)
                    if (c == 'd' || c == 'D') c = 'e';
                v.push_back(std::strtod(tok.c_str(), nullptr));
            }
        }
        if (static_cast<int>(v.size()) < n) {
            std::fprintf(stderr, "peer_rk4: the parameter file ends too early\n");
            std::exit(2);
        }
        return v;
    }

  private:
    std::istream& in_;
};

params read_params(const char* name) {
    std::ifstream in(name);
    if (!in) {
        std::fprintf(stderr, "peer_rk4: cannot read %s\n", name);
        std::exit(2);
    }
    std::string title;
    std::getline(in, title);
    reader r(in);
    params p;
    p.nmax = static_cast<int>(r.group(1)[0]);
    auto g = r.group(2);
    p.tmax = g[0], p.dt = g[1];
    g = r.group(3);
    p.nslit = static_cast<int>(g[0]), p.nout = static_cast<int>(g[1]),
    p.ns = static_cast<int>(g[2]);
    g = r.group(2);
    p.vx0 = g[0], p.vy0 = g[1];
    g = r.group(2);
    p.xd = g[0], p.yd = g[1];
    g = r.group(3);
    p.xs = g[0], p.ys = g[1], p.y1 = g[2];
    g = r.group(2);
    p.q = g[0], p.rx0 = g[1];
    p.yrange = r.group(1)[0];
    p.nbar = static_cast<int>(r.group(1)[0]);
    for (int k = 0; k < p.nbar; ++k) {
        g = r.group(2);
        p.xbar.push_back(g[0]);
        p.ybar.push_back(g[1]);
    }
    if (p.nslit == 2 && p.nmax % 2 == 1) --p.nmax;
    return p;
}

// The right-hand side: inverse-square forces of all bars, the denominator
// held at 1e-10 near a bar.
struct beam_system {
    const params& p;
    void operator()(const state& s, state& dsdt, double /*t*/) const {
        double ax = 0, ay = 0;
        for (int k = 0; k < p.nbar; ++k) {
            const double dx = s[0] - p.xbar[k], dy = s[1] - p.ybar[k];
            const double r2 = dx * dx + dy * dy;
            double d = r2 * std::sqrt(r2); // r^3, without the general power function
            if (d < 1e-10) d = 1e-10;
            ax += p.q * dx / d;
            ay += p.q * dy / d;
        }
        dsdt = {s[2], s[3], ax, ay};
    }
};

} // namespace

int main(int argc, char** argv) {
    const params p = read_params(argc > 1 ? argv[1] : "input.txt");
    const int itmax = static_cast<int>(p.tmax / p.dt + 1.0e-8f);
    const int interval = p.nout != 0 && itmax / p.nout != 0 ? itmax / p.nout : 1;

    // The beam, evenly spread inside the openings.
    std::vector<state> beam(static_cast<std::size_t>(p.nmax > 0 ? p.nmax : 0));
    for (int i = 1; i <= p.nmax; ++i) {
        double y;
        if (p.nslit == 1)
            y = (2 * p.ys + p.y1) * i / (p.nmax + 1) - (p.ys + 0.5 * p.y1);
        else if (i <= p.nmax / 2)
            y = -0.5 * p.y1 - p.ys + p.ys * i / (0.5 * p.nmax + 1);
        else
            y = beam[i - p.nmax / 2 - 1][1] + p.y1 + p.ys;
        beam[i - 1] = {p.rx0, y, p.vx0, p.vy0};
    }

    std::vector<double> hist(static_cast<std::size_t>(p.ns), 0.0);
    double* const h = hist.data();
    const int ns = p.ns;
    long long outside = 0;
    const double wall_one = 2 * p.ys + p.y1, wall_hi = p.ys + 0.5 * p.y1, wall_lo = 0.5 * p.y1;
    const beam_system sys{p};

    // Snapshot interval by interval, the particles shared among the threads.
    for (int it0 = 1; it0 <= itmax; it0 += interval) {
        const int it1 = std::min(itmax, it0 + interval - 1);
#pragma omp parallel for schedule(static) reduction(+ : h[:ns]) reduction(+ : outside)
        for (int i = 0; i < p.nmax; ++i) {
            boost::numeric::odeint::runge_kutta4<state> rk4;
            state s = beam[static_cast<std::size_t>(i)];
            for (int it = it0; it <= it1; ++it) {
                const double xold = s[0], yold = s[1];
                rk4.do_step(sys, s, it * p.dt, p.dt);
                if (xold <= 0 && s[0] > 0) {
                    const double a = std::fabs(yold);
                    const bool blocked = p.nslit == 1 ? a > wall_one : (a > wall_hi || a < wall_lo);
                    if (blocked) {
                        s[0] = -s[0];
                        s[2] = -s[2];
                    }
                }
                if (xold <= p.xd && p.xd < s[0]) {
                    const double v = (0.5 * p.yd + s[1]) / p.yd * ns + 1;
                    const int k = v > -2147483649.0 && v < 2147483648.0 ? static_cast<int>(v)
                                                                        : -2147483647 - 1;
                    if (k >= 1 && k <= ns)
                        h[k - 1] += 1.0;
                    else
                        ++outside;
                }
            }
            beam[static_cast<std::size_t>(i)] = s;
        }
    }

    std::FILE* f = std::fopen("peer_screen.txt", "w");
    for (double c : hist)
        std::fprintf(f, "%.0f\n", c);
    std::fclose(f);
    f = std::fopen("peer_final.txt", "w");
    for (const state& s : beam)
        std::fprintf(f, "%.17g %.17g %.17g %.17g\n", s[0], s[1], s[2], s[3]);
    std::fclose(f);
    std::printf("crossings outside the screen: %lld\n", outside);
    return 0;
}

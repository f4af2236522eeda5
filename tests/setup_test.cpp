// The setup file: the setup file that --print-setup writes runs as its
// parameter file does, byte for byte; walls of many openings; the sampled
// beams and their generator; the refusals of bad setup files.
#include "checkpoint_helpers.h"
#include "fixture_cases.h"

#include "beam_sources.h"
#include "run_context.h"
#include "setup_file.h"
#include "slitbeam/run.h"
#include "wall_screen.h"

#include <gtest/gtest.h>
#ifdef SLITBEAM_HDF5
#include <hdf5.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>

namespace {

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What a run leaves: its streams but standard error (whose warnings name the
// file they are about), its result files and its summary.
struct run_files {
    int status = -1;
    std::string out, output, outscreen, summary, err;
};

run_files run_in(const scratch_dir& d, const std::vector<std::string>& args,
                 const std::string& env = "") {
    run_files f;
    const run_result r = d.run(args + std::vector<std::string>{"--summary", "summary.json"}, env);
    f.status = r.status;
    f.out = r.out;
    f.err = r.err;
    f.output = d.read("output.txt");
    f.outscreen = d.read("outscreen.txt");
    // The summary without the run's identity, which is every run's own.
    f.summary = d.read("summary.json");
    const std::size_t id = f.summary.find(", \"run\": ");
    if (id != std::string::npos) f.summary.erase(id);
    return f;
}

void expect_same_files(const run_files& a, const run_files& b) {
    EXPECT_EQ(a.status, b.status) << a.err << b.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_TRUE(a.output == b.output) << "output.txt " << first_difference(a.output, b.output);
    EXPECT_EQ(a.outscreen, b.outscreen);
    EXPECT_EQ(a.summary, b.summary);
}

// The parameter files whose setup file must run as they do: every example,
// every fixture, a diverging run, and values the parameter file takes that
// need care (negative zeros, the smallest subnormal, the largest real, an
// exponent with d, a title with quotes, a backslash and a tab, no bars but a
// q, a negative snapshot interval, no bins).
struct parameter_file {
    std::string name, text;
};
std::vector<parameter_file> parameter_files() {
    std::vector<parameter_file> v;
    for (const auto& e :
         std::filesystem::directory_iterator(std::string(source_dir()) + "/examples"))
        if (std::filesystem::exists(e.path() / "input.txt"))
            v.push_back({"example " + e.path().filename().string(),
                         read_file((e.path() / "input.txt").string())});
    for (const fixture_case& c : cases)
        v.push_back({std::string("fixture ") + c.name, fixture_text(c.name)});
    v.push_back({"diverging", diverging_at(21, 12, 10)});
    v.push_back({"odd values", "Quotes \"and\" a back\\slash, \ta tab   \n"
                               "7\n0.3, 0.1\n2, -1, 5\n2.0, -0.0\n3.0, 4.0\n-0.0, 0.25, 5e-324\n"
                               "0.01, -0.5\n1.5d-3\n0\n"});
    v.push_back({"one slit, no bins", "One slit \u2014 no bins, caf\u00e9\n9\n0.5, 0.05\n1, 3, "
                                      "0\n1.0, 0.1\n2.0, 2.0\n1e308, 0.3, -0.1\n"
                                      "-0.0, -1.0\n1.0\n1\n0.5, 0.0\n"});
    return v;
}

TEST(SetupFile, EveryParameterFileRunsAsItsPrintedSetup) {
    for (const parameter_file& f : parameter_files()) {
        SCOPED_TRACE(f.name);
        scratch_dir a;
        a.write("input.txt", f.text);
        const run_files ref = run_in(a, {"-j", "2"});
        ASSERT_EQ(ref.status,
                  f.name == "diverging" || f.name.find("fixture diverging") == 0 ? 3 : 0)
            << ref.err;
        const run_result printed = a.run({"--print-setup"});
        if (f.name == "fixture no-particles") {
            // A setup file holds at least one particle.
            EXPECT_EQ(printed.status, 2);
            EXPECT_EQ(printed.err, "slitbeam: input.txt: nmax = 0: a setup file holds at least "
                                   "one particle, so this run has none\n");
            continue;
        }
        ASSERT_EQ(printed.status, 0) << printed.err;
        scratch_dir b;
        b.write("setup.toml", printed.out);
        const run_files run = run_in(b, {"-j", "2", "--setup", "setup.toml"});
        expect_same_files(run, ref);
        // The setup file prints nothing more of itself than what it holds.
        EXPECT_EQ(b.run({"--setup", "setup.toml", "--print-setup"}).status, 2);
    }
}

// A title that is not UTF-8 has no TOML form: --print-setup says so.
TEST(SetupFile, ATitleThatIsNotUtf8HasNoSetupFile) {
    std::string text = fixture_text("few-particles");
    text.replace(0, 1, "caf\xe9 ");
    scratch_dir a;
    a.write("input.txt", text);
    ASSERT_EQ(a.run().status, 0);
    const run_result r = a.run({"--print-setup"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "slitbeam: input.txt: the title is not UTF-8 text (as its first 80 bytes "
                     "stand), which a setup file needs: write it in UTF-8, or shorten it to end "
                     "on a whole character\n");
}

TEST(SetupFile, TheAdaptiveRunOfAPrintedSetupIsItsParameterFile) {
    scratch_dir a;
    a.write("input.txt", fixture_text("bars-two-slit"));
    const run_files ref = run_in(a, {"--adaptive", "1e-8"});
    ASSERT_EQ(ref.status, 0) << ref.err;
    scratch_dir b;
    b.write("setup.toml", a.run({"--print-setup"}).out);
    expect_same_files(run_in(b, {"--adaptive", "1e-8", "--setup", "setup.toml"}), ref);
}

// Every real of a printed setup file reads back as the same double.
TEST(SetupFile, RealsReadBackBitForBit) {
    std::mt19937_64 bits(30);
    auto real = [&] {
        for (;;) {
            std::uint64_t u = bits();
            double v;
            std::memcpy(&v, &u, sizeof v);
            if (std::isfinite(v)) return v;
        }
    };
    for (int round = 0; round < 200; ++round) {
        run_description ctx;
        run_parameters& p = ctx.p;
        std::memcpy(p.title, "Random reals", 12);
        p.nmax = 3;
        p.tmax = 1.0;
        p.delta_t = 0.25;
        p.itmax = 4;
        p.nslit = 1 + round % 2;
        p.nout = 1;
        p.ns = 5;
        p.yd = real();
        if (p.yd == 0) p.yd = 1;
        for (double* v : {&p.vx0, &p.vy0, &p.xd, &p.xs, &p.ys, &p.y1, &p.q, &p.rx0, &p.yrange})
            *v = real();
        p.nbar = 2;
        ctx.xbar = {real(), real()};
        ctx.ybar = {real(), real()};
        std::string why;
        const std::string text = setup_text(ctx, why);
        run_description back;
        ASSERT_EQ(read_setup(text, "setup.toml", back), "") << text;
        ASSERT_EQ(back.xbar.size(), 2u);
        ASSERT_EQ(back.ybar.size(), 2u);
        const auto a = named_reals(p), b = named_reals(back.p);
        for (std::size_t i = 0; i < a.size(); ++i)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(a[i].v), std::bit_cast<std::uint64_t>(b[i].v))
                << a[i].name << text;
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(back.xbar[k]),
                      std::bit_cast<std::uint64_t>(ctx.xbar[k]));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(back.ybar[k]),
                      std::bit_cast<std::uint64_t>(ctx.ybar[k]));
        }
    }
}

// The self-check's line of a run's standard error.
std::string check_line(const std::string& err) {
    const std::size_t at = err.find("slitbeam: self-check: ");
    if (at == std::string::npos) return {};
    return err.substr(at, err.find('\n', at) - at);
}

// The screened law on the scalar path takes the arithmetic of the inverse
// square where its screening never acts (exp(-r / L) is 1 for a length far
// beyond every distance, and q dx 1 / d is q dx / d): the same files, bit for
// bit, as the vector kernels of the inverse square give, in the fixed step
// and in the adaptive mode (whose hold's edge the law gives as the inverse
// square's), on every thread count. With a short length the bars act less.
TEST(ForceLaws, ScreenedLawOfEndlessLengthRunsAsTheInverseSquare) {
    const std::string setup = "[run]\ntmax = 6.0\ndelta_t = 0.01\nsnapshots = 12\n"
                              "[wall]\nslits = 2\nwidth = 0.5\ngap = 1.0\n"
                              "[screen]\nx = 4.0\nheight = 8.0\nbins = 40\n"
                              "[beam]\nparticles = 301\nx = -1.0\nvelocity = [1.0, 0.05]\n"
                              "[[bar]]\nx = 0.05\ny = 0.6\nq = 0.004\n"
                              "[[bar]]\nx = 0.05\ny = -0.6\nq = -0.002\n"
                              "[[bar]]\nx = 1.5\ny = 0.0\nq = 0.01\n";
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, std::vector<std::string>{"--adaptive", "1e-9"}}) {
        SCOPED_TRACE(mode.empty() ? "fixed step" : "adaptive");
        std::vector<std::string> args = {"--setup", "setup.toml", "-j", "1"};
        args.insert(args.end(), mode.begin(), mode.end());
        scratch_dir plain;
        plain.write("setup.toml", setup);
        const run_files ref = run_in(plain, args);
        ASSERT_EQ(ref.status, 0) << ref.err;
        for (const char* j : {"1", "3"}) {
            scratch_dir d;
            d.write("setup.toml", setup + "[bars]\nlaw = \"screened\"\nscreening_length = 1e300\n");
            args[3] = j;
            const run_files r = run_in(d, args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.output == ref.output)
                << "output.txt " << first_difference(r.output, ref.output);
            EXPECT_EQ(r.outscreen, ref.outscreen);
            EXPECT_NE(
                r.err.find("force law: screened (screening_length = 1e+300), on the scalar path"),
                std::string::npos)
                << r.err;
            // The self-check's reference follows the same law: its verdict
            // and figures are the inverse square's (the fixed step at this
            // delta_t fails it, the adaptive mode passes).
            EXPECT_EQ(check_line(r.err), check_line(ref.err));
            EXPECT_NE(check_line(r.err).find(mode.empty() ? "failed: " : "passed: "),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.summary.find("\"law\": \"screened\", \"screening_length\": 1e+300}"),
                      std::string::npos)
                << r.summary;
        }
        scratch_dir short_length;
        short_length.write("setup.toml",
                           setup + "[bars]\nlaw = \"screened\"\nscreening_length = 0.2\n");
        args[3] = "1";
        const run_files s = run_in(short_length, args);
        ASSERT_EQ(s.status, 0) << s.err;
        EXPECT_NE(s.outscreen, ref.outscreen);
    }
}

// A parallel beam without bars through a wall of openings: a particle
// passes when it starts at a height of an opening and keeps that height to
// the screen, so the histogram is the openings' shadow of the starting
// heights, bin for bin.
TEST(SetupFile, FreeFlightThroughOpeningsCastsTheirShadow) {
    const std::string setup = "title = \"Four openings\"\n"
                              "[run]\ntmax = 6.0\ndelta_t = 0.1\nsnapshots = 60\n"
                              "[wall]\nopenings = [[0.5, 1.25], [-2.0, -1.0], [-0.4, 0.1], "
                              "[1.5, 1.6]]\n"
                              "[screen]\nx = 3.0\nheight = 5.0\nbins = 50\n"
                              "[beam]\nparticles = 3000\nx = -1.0\nvelocity = [1.0, 0.0]\n"
                              "heights = [[-2.5, 2.5]]\ndistribution = \"uniform\"\nseed = 11\n";
    run_description ctx;
    ASSERT_EQ(read_setup(setup, "setup.toml", ctx), "");
    ASSERT_EQ(ctx.extras.openings.size(), 4u);
    geometry g;
    g.openings = 4;
    for (int k = 0; k < 4; ++k)
        g.open[k] = ctx.extras.openings[static_cast<std::size_t>(k)];
    std::vector<double> shadow(50, 0.0);
    const beam_start s{ctx.p.nmax, ctx.p.rx0, ctx.p.vx0, ctx.p.vy0};
    int passed = 0;
    for (int r = 0; r < ctx.p.nmax; ++r) {
        double row[4];
        source_row(ctx.extras.beam, s, r, row);
        ASSERT_EQ(row[3], 0.0);
        if (wall_blocks(g, row[1])) continue;
        ++passed;
        shadow[static_cast<std::size_t>(screen_index(row[1], ctx.p.yd, ctx.p.ns) - 1)] += 1;
    }
    // About the openings' share of the beam's height, 2.35 of 5.
    EXPECT_NEAR(passed, 3000 * 2.35 / 5, 90);
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, std::vector<std::string>{"--adaptive", "1e-8"}}) {
        scratch_dir d;
        d.write("setup.toml", setup);
        const run_result r = d.run(mode + std::vector<std::string>{"--setup", "setup.toml"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(screen_counts(d.read("outscreen.txt")), shadow);
        // The echo shows the openings, lowest first, and the beam.
        EXPECT_NE(r.out.find(" openings      =  4\n   from, to    =  -2.00000000000000 "
                             "-1.00000000000000\n   from, to    =  -0.400000000000000"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(" beam          =  uniform, seed 11\n"), std::string::npos);
    }
}

// The deviates of the generator and the beams drawn from them follow their
// distributions: moments and the Kolmogorov-Smirnov distance for a fixed
// seed, 20000 particles (the distance's 0.1% bound is 1.95 / sqrt(n)).
double ks_distance(std::vector<double> x, double (*cdf)(double)) {
    std::sort(x.begin(), x.end());
    const double n = static_cast<double>(x.size());
    double d = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double f = cdf(x[i]);
        d = std::max({d, f - static_cast<double>(i) / n, static_cast<double>(i + 1) / n - f});
    }
    return d;
}
double uniform_cdf(double x) {
    return x;
}
double normal_cdf(double x) {
    return 0.5 * std::erfc(-x / std::sqrt(2.0));
}
struct moments {
    double mean = 0, sd = 0;
};
moments moments_of(const std::vector<double>& x) {
    moments m;
    for (double v : x)
        m.mean += v;
    m.mean /= static_cast<double>(x.size());
    for (double v : x)
        m.sd += (v - m.mean) * (v - m.mean);
    m.sd = std::sqrt(m.sd / static_cast<double>(x.size() - 1));
    return m;
}

TEST(SampledBeams, DeviatesFollowTheirDistributions) {
    const int n = 20000;
    const double bound = 1.95 / std::sqrt(static_cast<double>(n));
    std::vector<std::vector<double>> u(2), z(4);
    for (int r = 0; r < n; ++r) {
        const particle_draws d = draws(12345, r);
        for (int k = 0; k < 2; ++k)
            u[static_cast<std::size_t>(k)].push_back(d.u[k]);
        for (int k = 0; k < 4; ++k)
            z[static_cast<std::size_t>(k)].push_back(d.n[k]);
        EXPECT_TRUE(d.u[0] > 0 && d.u[0] < 1);
    }
    for (const auto& x : u)
        EXPECT_LT(ks_distance(x, uniform_cdf), bound);
    for (const auto& x : z) {
        EXPECT_LT(ks_distance(x, normal_cdf), bound);
        const moments m = moments_of(x);
        EXPECT_NEAR(m.mean, 0.0, 0.03);
        EXPECT_NEAR(m.sd, 1.0, 0.02);
    }
    // Another seed, another stream; the same seed and number, the same draws.
    EXPECT_NE(draws(12345, 7).u[0], draws(12346, 7).u[0]);
    EXPECT_EQ(draws(12345, 7).n[3], draws(12345, 7).n[3]);
}

TEST(SampledBeams, BeamsHaveTheirSpreads) {
    const int n = 20000;
    beam_source b;
    b.shape = beam_shape::gaussian;
    b.heights = {{-1.0, 0.0}, {2.0, 4.0}}; // middles -0.5 and 3, weights 1 : 2
    b.sigma = 0.1;
    b.divergence = 0.02;
    b.speed_spread = 0.05;
    b.seed = 3;
    const beam_start s{n, -2.0, 2.0, 0.0};
    std::vector<double> low, high, angle, speed;
    for (int r = 0; r < n; ++r) {
        double row[4];
        source_row(b, s, r, row);
        EXPECT_EQ(row[0], -2.0);
        (row[1] < 1.25 ? low : high).push_back(row[1]);
        angle.push_back(std::atan2(row[3], row[2]));
        speed.push_back(std::hypot(row[2], row[3]));
    }
    EXPECT_NEAR(static_cast<double>(high.size()) / n, 2.0 / 3.0, 0.02);
    const moments l = moments_of(low), h = moments_of(high), a = moments_of(angle),
                  v = moments_of(speed);
    EXPECT_NEAR(l.mean, -0.5, 0.005);
    EXPECT_NEAR(h.mean, 3.0, 0.005);
    EXPECT_NEAR(l.sd, 0.1, 0.004);
    EXPECT_NEAR(h.sd, 0.1, 0.004);
    EXPECT_NEAR(a.mean, 0.0, 0.001);
    EXPECT_NEAR(a.sd, 0.02, 0.0008);
    EXPECT_NEAR(v.mean, 2.0, 0.003);
    EXPECT_NEAR(v.sd / 2.0, 0.05, 0.002);
    for (double& x : high)
        x = (x - 3.0) / 0.1;
    EXPECT_LT(ks_distance(high, normal_cdf), 1.95 / std::sqrt(static_cast<double>(high.size())));

    // The uniform beam fills its ranges evenly.
    b.shape = beam_shape::uniform;
    b.heights = {{0.0, 1.0}};
    std::vector<double> y;
    for (int r = 0; r < n; ++r) {
        double row[4];
        source_row(b, s, r, row);
        y.push_back(row[1]);
    }
    EXPECT_LT(ks_distance(y, uniform_cdf), 1.95 / std::sqrt(static_cast<double>(n)));
}

// A random beam past bars of opposite strengths: its run is the same on any
// number of threads, on every code path of the force law, and when stopped
// and resumed.
const char* random_setup = "title = \"A divergent gaussian beam with a speed spread\"\n"
                           "[run]\ntmax = 6.0\ndelta_t = 0.01\nsnapshots = 50\n"
                           "[wall]\nslits = 2\nwidth = 0.5\ngap = 1.0\n"
                           "[screen]\nx = 4.0\nheight = 6.0\nbins = 40\n"
                           "[beam]\nparticles = 601\nx = -1.0\nvelocity = [1.0, 0.0]\n"
                           "distribution = \"gaussian\"\nsigma = 0.3\ndivergence = 0.05\n"
                           "speed_spread = 0.02\nseed = 99\n"
                           "[[bar]]\nx = 0.1\ny = 0.5\nq = 0.003\n"
                           "[[bar]]\nx = 0.1\ny = -0.75\nq = -0.002\n";

TEST(SampledBeams, TheSameOnEveryThreadCountAndWhenResumed) {
    scratch_dir one;
    one.write("setup.toml", random_setup);
    const run_files ref = run_in(one, {"-j", "1", "--setup", "setup.toml"});
    ASSERT_EQ(ref.status, 0) << ref.err;
    for (const auto& [j, path] : {std::pair{"3", "scalar"},
                                  {"8", "baseline"},
                                  {"2", "avx2"},
                                  {"5", "avx512"},
                                  {"4", "auto"}}) {
        SCOPED_TRACE(path);
        scratch_dir d;
        d.write("setup.toml", random_setup);
        if (d.run({"--version"}, std::string("SLITBEAM_SIMD=") + path).status != 0) continue;
        expect_same_files(
            run_in(d, {"-j", j, "--setup", "setup.toml"}, std::string("SLITBEAM_SIMD=") + path),
            ref);
    }
    scratch_dir d;
    d.write("setup.toml", random_setup);
    const run_result stop =
        d.run(std::vector<std::string>{"-j", "3", "--setup", "setup.toml"} + every_chunk,
              shim_env("2:15:a"));
    ASSERT_EQ(stop.status, 4) << stop.err;
    const run_result rest = d.run({"--resume", "-j", "2", "--setup", "setup.toml"});
    EXPECT_EQ(rest.status, 0) << rest.err;
    EXPECT_EQ(stop.out + rest.out, ref.out);
    EXPECT_TRUE(d.read("output.txt") == ref.output);
    EXPECT_EQ(d.read("outscreen.txt"), ref.outscreen);
    // The checkpoint holds the setup file's digest: a setup changed since
    // (another seed) does not resume it.
    scratch_dir changed;
    std::string text = random_setup;
    text.replace(text.find("seed = 99"), 9, "seed = 98");
    changed.write("setup.toml", random_setup);
    ASSERT_EQ(changed
                  .run(std::vector<std::string>{"--setup", "setup.toml"} + every_chunk,
                       shim_env("2:15:a"))
                  .status,
              4);
    changed.write("setup.toml", text);
    const run_result refused = changed.run({"--resume", "--setup", "setup.toml"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "slitbeam: cannot resume: setup.toml has changed since the "
                           "checkpoint was written\n");
    // Another seed is another beam.
    scratch_dir other;
    other.write("setup.toml", text);
    EXPECT_NE(run_in(other, {"--setup", "setup.toml"}).output, ref.output);
}

// Two bars of strengths q and -q at one point cancel exactly: the run is
// that of two bars without strength there, in both integrators.
TEST(SetupFile, OppositeStrengthsAtOnePointCancel) {
    const std::string head = "[run]\ntmax = 6.0\ndelta_t = 0.01\nsnapshots = 60\n"
                             "[wall]\nslits = 2\nwidth = 0.5\ngap = 1.0\n"
                             "[screen]\nx = 3.0\nheight = 6.0\nbins = 30\n"
                             "[beam]\nparticles = 200\nx = -1.0\nvelocity = [1.0, 0.0]\n"
                             "distribution = \"gaussian\"\nsigma = 0.4\ndivergence = 0.1\n";
    auto bars = [](const char* q1, const char* q2) {
        return std::string("[[bar]]\nx = 0.3\ny = 0.7\nq = ") + q1 +
               "\n[[bar]]\nx = 0.3\ny = 0.7\nq = " + q2 + "\n[[bar]]\nx = 1.0\ny = -0.2\nq = 0.0\n";
    };
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, std::vector<std::string>{"--adaptive", "1e-9"}}) {
        scratch_dir a, b;
        a.write("setup.toml", head + bars("0.05", "-0.05"));
        b.write("setup.toml", head + bars("0.0", "0.0"));
        const run_files pm = run_in(a, mode + std::vector<std::string>{"--setup", "setup.toml"});
        const run_files none = run_in(b, mode + std::vector<std::string>{"--setup", "setup.toml"});
        ASSERT_EQ(pm.status, 0) << pm.err;
        EXPECT_TRUE(pm.output == none.output) << first_difference(pm.output, none.output);
        EXPECT_EQ(pm.outscreen, none.outscreen);
        // And one of them alone does act.
        scratch_dir c;
        c.write("setup.toml", head + bars("0.05", "0.0"));
        EXPECT_NE(run_in(c, mode + std::vector<std::string>{"--setup", "setup.toml"}).outscreen,
                  none.outscreen);
    }
}

// The examples of setup files pass the energy check with the commands their
// READMEs give (--strict: a failed check is status 5), counting what they
// say.
TEST(SetupFile, ExamplesPassTheEnergyCheckAsTheirReadmesSay) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* counted;
        const char* setup; // the summary's record of the setup
    } examples[] = {
        {"ten-slit-grating",
         {},
         "\"counted\": 7871,",
         "\"setup\": {\"openings\": [[-2.35, -2.15], [-1.85, -1.65], [-1.35, -1.15], [-0.85, "
         "-0.65], [-0.35, -0.15], [0.15, 0.35], [0.65, 0.85], [1.15, 1.35], [1.65, 1.85], "
         "[2.15, 2.35]], \"beam\": {\"distribution\": \"uniform\", \"heights\": [[-2.5, 2.5]], "
         "\"sigma\": 0, \"divergence\": 0.01, \"speed_spread\": 0, \"seed\": 1}}, \"run\": "},
        {"energy-spread",
         {"--adaptive", "1e-10"},
         "\"counted\": 3404,",
         "\"setup\": {\"openings\": [[-1, -0.5], [0.5, 1]], \"qbar\": [-0.002, 0.002, 0.002, "
         "-0.002], \"beam\": {\"distribution\": \"even\", \"heights\": [[-1, -0.5], [0.5, 1]], "
         "\"sigma\": 0, \"divergence\": 0, \"speed_spread\": 0.1, \"seed\": 2}}, \"run\": "}};
    for (const auto& e : examples) {
        SCOPED_TRACE(e.name);
        scratch_dir d;
        d.write("setup.toml",
                read_file(std::string(source_dir()) + "/examples/" + e.name + "/setup.toml"));
        const run_files r =
            run_in(d, e.args + std::vector<std::string>{"--strict", "--setup", "setup.toml"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.summary.find(e.counted), std::string::npos) << r.summary;
        EXPECT_NE(d.read("summary.json").find(e.setup), std::string::npos)
            << d.read("summary.json");
        EXPECT_NE(r.err.find(", 0 particles beyond 0.001"), std::string::npos) << r.err;
    }
}

// The library call takes a setup file's text as the program takes the file:
// the same histogram; and its refusal is the program's message.
TEST(SetupFile, TheLibraryRunsASetupText) {
    scratch_dir d;
    d.write("setup.toml", random_setup);
    ASSERT_EQ(d.run({"--setup", "setup.toml"}).status, 0);
    const slitbeam::result r = slitbeam::run(slitbeam::setup::from_setup_text(random_setup));
    ASSERT_EQ(r.how, slitbeam::status::complete) << r.message;
    std::vector<double> c(r.hist.counts.begin(), r.hist.counts.end());
    EXPECT_EQ(c, screen_counts(d.read("outscreen.txt")));
    const slitbeam::result bad =
        slitbeam::run(slitbeam::setup::from_setup_text("[run]\ntmax = 1.0\n"));
    EXPECT_EQ(bad.how, slitbeam::status::failed);
    EXPECT_TRUE(bad.input_refused);
    EXPECT_EQ(bad.message, "setup.toml:1: [run] needs delta_t (a real above 0)");
    // A parameter file's text after it reads as one again.
    const slitbeam::result again =
        slitbeam::run(slitbeam::setup::from_text(fixture_text("few-particles")));
    EXPECT_EQ(again.how, slitbeam::status::complete) << again.message;
}

// --gnuplot of a setup file gives the plotting tools its wall's openings and
// each bar's strength.
TEST(SetupFile, GnuplotAssignmentsHoldTheOpeningsAndStrengths) {
    scratch_dir d;
    d.write("setup.toml",
            read_file(std::string(source_dir()) + "/examples/energy-spread/setup.toml"));
    const run_result r = d.run({"--setup", "setup.toml", "--gnuplot"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ends_with(r.out, "yrange = 0.0\nwall_x = 0.0\nopenings = 2\nwall_lo_1 = -1.0\n"
                                 "wall_hi_1 = -0.5\nwall_lo_2 = 0.5\nwall_hi_2 = 1.0\n"
                                 "qbar_1 = -0.002\nqbar_2 = 0.002\nqbar_3 = 0.002\n"
                                 "qbar_4 = -0.002\n"))
        << r.out;
}

// tools/sweep over a key of a setup file: each run directory holds the
// template with that one value changed, run with --setup; a key the template
// does not hold is named.
TEST(SetupFile, SweepVariesAKeyOfTheSetupFile) {
    scratch_dir d;
    d.write("setup.toml", random_setup);
    const std::string sweep = std::string(source_dir()) + "/tools/sweep";
    const std::string env =
        "cd " + shell_quote(d.path) + " && SLITBEAM=" + shell_quote(slitbeam_binary()) + " ";
    ASSERT_EQ(std::system((env + shell_quote(sweep) +
                           " --run -j 2 --threads 1 -o s setup.toml bar2.q 0.004 -0.002 "
                           ">out.txt 2>err.txt")
                              .c_str()),
              0)
        << d.read("err.txt");
    const std::string changed = d.read("s/bar2.q=0.004/setup.toml");
    std::string expected = random_setup;
    expected.replace(expected.rfind("q = -0.002"), 10, "q = 0.004");
    EXPECT_EQ(changed, expected);
    EXPECT_EQ(d.read("s/bar2.q=-0.002/setup.toml"), random_setup);
    EXPECT_NE(d.read("s/bar2.q=0.004/outscreen.txt"), d.read("s/bar2.q=-0.002/outscreen.txt"));
    EXPECT_NE(d.read("s/bar2.q=0.004/summary.json").find("\"qbar\": [0.003, 0.004]"),
              std::string::npos);
    EXPECT_NE(std::system(
                  (env + shell_quote(sweep) + " setup.toml beam.x0 1 >out.txt 2>err.txt").c_str()),
              0);
    EXPECT_EQ(d.read("err.txt"), "sweep: setup.toml has no x0 in its beam table: write it "
                                 "there for the sweep\n");
}

#ifdef SLITBEAM_HDF5
// An attribute of the root group of an HDF5 file: its string, or its reals.
std::string string_attribute(hid_t file, const char* name) {
    const hid_t a = H5Aopen(file, name, H5P_DEFAULT);
    if (a < 0) return "(none)";
    const hid_t type = H5Aget_type(a);
    std::string v(H5Tget_size(type), '\0');
    H5Aread(a, type, v.data());
    H5Tclose(type);
    H5Aclose(a);
    return v.substr(0, v.find('\0'));
}
std::vector<double> real_attribute(hid_t file, const char* name) {
    const hid_t a = H5Aopen(file, name, H5P_DEFAULT);
    if (a < 0) return {};
    const hid_t space = H5Aget_space(a);
    std::vector<double> v(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
    H5Aread(a, H5T_NATIVE_DOUBLE, v.data());
    H5Sclose(space);
    H5Aclose(a);
    return v;
}

// The HDF5 files of a setup beyond the parameter file hold it as attributes:
// the summary's setup object, its openings as the wall's, each bar's strength.
TEST(SetupFile, HdfFilesHoldTheSetup) {
    scratch_dir d;
    d.write("setup.toml",
            read_file(std::string(source_dir()) + "/examples/energy-spread/setup.toml"));
    const run_files r =
        run_in(d, {"--setup", "setup.toml", "--format", "hdf5", "--adaptive", "1e-8"});
    ASSERT_EQ(r.status, 0) << r.err;
    const hid_t f = H5Fopen(d.file("output_0.h5").c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    const std::string json = d.read("summary.json");
    const std::string setup = string_attribute(f, "setup");
    EXPECT_NE(json.find("\"setup\": " + setup + ", \"run\": "), std::string::npos) << setup;
    EXPECT_EQ(real_attribute(f, "wall_lo_2"), std::vector<double>{0.5});
    EXPECT_EQ(real_attribute(f, "wall_hi_2"), std::vector<double>{1.0});
    EXPECT_EQ(real_attribute(f, "qbar"), (std::vector<double>{-0.002, 0.002, 0.002, -0.002}));
    H5Fclose(f);
}
#endif

// Bad setup files, each refused with one line that names the line and the
// key, and says what is allowed.
struct bad_setup {
    const char* name;
    std::string text;
    const char* message; // after "slitbeam: setup.toml:"
};
const std::string good_head = "[run]\ntmax = 1.0\ndelta_t = 0.1\nsnapshots = 1\n"
                              "[wall]\nslits = 1\nwidth = 0.5\ngap = 0.0\n"
                              "[screen]\nx = 1.0\nheight = 2.0\nbins = 4\n";
const std::string good_beam = "[beam]\nparticles = 3\nx = -1.0\nvelocity = [1.0, 0.0]\n";
const bad_setup bad_setups[] = {
    {"unknown key", good_head + good_beam + "sigmaa = 0.1\n",
     "17: [beam] has no key 'sigmaa'; its keys are particles, x, velocity, heights, "
     "distribution, sigma, divergence, speed_spread, seed"},
    {"unknown table", good_head + good_beam + "[walls]\nx = 1\n",
     "17: the setup has no key 'walls'; its keys are title, absorbers, run, wall, screen, beam, "
     "bar, "
     "echoed, "
     "bars"},
    {"wrong type", "[run]\ntmax = 1.0\ndelta_t = \"0.1\"\nsnapshots = 1\n",
     "3: [run] delta_t must be a real above 0, found a string"},
    {"overlapping openings",
     "[run]\ntmax = 1.0\ndelta_t = 0.1\nsnapshots = 1\n"
     "[wall]\nopenings = [[0.0, 1.0],\n  [-1.0, 0.0]]\n",
     "7: [wall] openings: the ranges [-1, 0] and [0, 1] overlap; openings must lie apart (one "
     "opening: one range)"},
    {"empty opening",
     "[run]\ntmax = 1.0\ndelta_t = 0.1\nsnapshots = 1\n[wall]\nopenings = [[1.0, 0.5]]\n",
     "6: [wall] openings: the range [1, 0.5] is empty; a range needs lo < hi, both finite"},
    {"zero particles", good_head + "[beam]\nparticles = 0\n",
     "14: [beam] particles must be a whole number of at least 1, found 0"},
    {"negative sigma", good_head + good_beam + "distribution = \"gaussian\"\nsigma = -0.1\n",
     "18: [beam] sigma must be a real of at least 0, found -0.1"},
    {"unknown distribution", good_head + good_beam + "distribution = \"normal\"\n",
     "17: [beam] distribution must be \"even\", \"uniform\" or \"gaussian\", found \"normal\""},
    {"a tab in a key", good_head + good_beam + "\"a\\tb\" = 1\n",
     "17: [beam] has no key 'a\\x09b'; its keys are particles, x, velocity, heights, "
     "distribution, sigma, divergence, speed_spread, seed"},
    {"a line feed in the distribution", good_head + good_beam + "distribution = \"ev\\n\"\n",
     "17: [beam] distribution must be \"even\", \"uniform\" or \"gaussian\", found \"ev\\x0a\""},
    {"unknown law", good_head + good_beam + "[bars]\nlaw = \"yukawa\"\n",
     "18: [bars] law must be \"inverse_square\" or \"screened\", found \"yukawa\""},
    {"a screening length of 0",
     good_head + good_beam +
         "[bars]\nlaw = \"screened\"\n"
         "screening_length = 0\n",
     "19: [bars] screening_length must be a real above 0, the length over which the force fades, "
     "found 0"},
    {"a law's parameter without its law",
     good_head + good_beam + "[bars]\nscreening_length = 2.0\n",
     "18: [bars] screening_length goes with law = \"screened\""},
    {"an absorber of radius 0",
     good_head + good_beam + "[[absorbers]]\nx = 1.0\ny = 0.0\nradius = 0.0\n",
     "20: [[absorbers]] 1: radius must be a real above 0, the disc's radius, found 0"},
    {"an absorber without its centre's y",
     good_head + good_beam +
         "[[absorbers]]\nx = 1.0\ny = 0.0\nradius = 0.5\n"
         "[[absorbers]]\nx = 1.0\nradius = 0.5\n",
     "21: [[absorbers]] 2: needs y (a real, the centre's y)"},
    {"an absorber's unknown key",
     good_head + good_beam + "[[absorbers]]\nx = 1.0\ny = 0.0\nradius = 0.5\nr = 1.0\n",
     "21: [[absorbers]] 1: has no key 'r'; its keys are x, y, radius"},
    {"absorbers not an array of tables", "absorbers = 1.0\n" + good_head + good_beam,
     "1: absorbers must be an array of tables ([[absorbers]] with x, y, radius)"},
    {"sigma of an even beam", good_head + good_beam + "sigma = 0.1\n",
     "17: [beam] sigma goes with distribution = \"gaussian\" only"},
    {"missing key", "[run]\ntmax = 1.0\nsnapshots = 1\n",
     "1: [run] needs delta_t (a real above 0)"},
    {"both walls",
     "[run]\ntmax = 1.0\ndelta_t = 0.1\nsnapshots = 1\n"
     "[wall]\nslits = 1\nopenings = [[0.0, 1.0]]\n",
     "5: [wall] needs either openings = [[lo, hi], ...] or the parameter file's slits = 1 or 2 "
     "with width and gap"},
    {"snapshots beyond the steps",
     "[run]\ntmax = 1.0\ndelta_t = 0.1\nsnapshots = 11\n" +
         good_head.substr(good_head.find("[wall]")) + good_beam,
     "4: [run] snapshots must lie from 1 to itmax or from -itmax to -1 (itmax = 10), found 11"},
    {"not finite", good_head + "[beam]\nparticles = 3\nx = -1.0\nvelocity = [nan, 0.0]\n",
     "16: [beam] velocity must be a pair of reals [vx, vy], found nan (every real of a setup is "
     "finite)"},
    {"not TOML", "[run\n",
     "1: not a setup file (TOML): Error while parsing table header: "
     "expected ']', saw '\\n'"},
    // The advice of the parameter file's reader, and the table of the key.
    {"a decimal comma", good_head + good_beam + "distribution = \"gaussian\"\nsigma = 0,6\n",
     "18: not a setup file (TOML): Error while parsing key-value pair: expected a comment or "
     "whitespace, saw ','; a decimal comma is not allowed: the decimal point is '.' (sigma = "
     "0.6)"},
    {"a negative step",
     "[run]\ntmax = 1.0\ndelta_t = -0.01\nsnapshots = 1\n" +
         good_head.substr(good_head.find("[wall]")) + good_beam,
     "3: [run] delta_t must be a real above 0, found -0.01"},
    {"too many steps",
     "[run]\ntmax = 1e30\ndelta_t = 0.1\nsnapshots = 1\n" +
         good_head.substr(good_head.find("[wall]")) + good_beam,
     "3: [run] tmax / delta_t gives 1e+31 steps; at most 2147483647 fit in one run: make "
     "delta_t at least 465661287524579672064 or tmax at most 214748364.70000002"},
};

TEST(SetupFile, BadSetupFilesAreRefusedWithTheirMessage) {
    for (const bad_setup& b : bad_setups) {
        SCOPED_TRACE(b.name);
        scratch_dir d;
        d.write("setup.toml", b.text);
        const run_result r = d.run({"--setup", "setup.toml"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "slitbeam: setup.toml:" + std::string(b.message) + "\n");
        EXPECT_FALSE(d.exists("output.txt"));
    }
}

} // namespace

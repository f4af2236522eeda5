// Microbenchmarks of the single-thread hot spots: the force law per bar, one
// Runge-Kutta step of four particles side by side (on the fastest code path
// and on the SSE2 baseline) and of one particle, the exact fast x^1.5, one
// real field and one particle line, each measured next to the library call it
// is built around (std::pow, std::to_chars) as floor.
//
// Every benchmark reports a counter "op": the time of one operation (one bar
// evaluation, one call, one field, one line). The inputs vary from iteration
// to iteration and reach the measured call through a pointer the optimiser
// cannot see through; every result is consumed by benchmark::DoNotOptimize or
// benchmark::ClobberMemory, so the work can neither be hoisted nor dropped.
// (DoNotOptimize is only ever given pointers or results: handed a modifiable
// double, GCC may pass a wrong value through its "+m,r" constraint.)
#include "dynamics.h"
#include "lanes.h"
#include "layout.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Size of every input table; a power of two, cycled through with a mask.
constexpr int table_size = 4096;
constexpr int mask = table_size - 1;

// A small deterministic generator, so every run sees the same inputs.
struct lcg {
    std::uint64_t s;
    double next() { // uniform in [0, 1)
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(s >> 11) * 0x1.0p-53;
    }
    double in(double lo, double hi) { return lo + (hi - lo) * next(); }
};

// Bars along the wall near the slit edges, as in the examples, and particles
// spread over the region between the source and the screen.
struct workload {
    std::vector<double> xbar, ybar;
    std::vector<double> states; // table_size rows of x, y, vx, vy
    std::vector<double> r2;     // squared distances particle - bar
    std::vector<double> reals;  // values as they stand in snapshot lines

    workload() : xbar(16), ybar(16), states(4 * table_size), r2(table_size), reals(table_size) {
        lcg g{12345};
        for (int k = 0; k < 16; ++k) {
            xbar[k] = 0.05 + 0.01 * k;
            ybar[k] = -1.2 + 0.16 * k;
        }
        for (int i = 0; i < table_size; ++i) {
            double* s = &states[4 * i];
            s[0] = g.in(-2.0, 12.0);
            s[1] = g.in(-3.0, 3.0);
            s[2] = g.in(0.9, 1.1);
            s[3] = g.in(-0.1, 0.1);
            const int k = i % 16;
            const double dx = s[0] - xbar[k], dy = s[1] - ybar[k];
            r2[i] = dx * dx + dy * dy;
        }
        // Positions, velocities and small transverse velocities of all
        // magnitudes and signs, the mix of a snapshot file.
        for (int i = 0; i < table_size; ++i)
            reals[i] = states[(4 * i + i / 1024) % (4 * table_size)] *
                       (i % 7 == 0 ? std::pow(10.0, g.in(-6.0, 0.0)) : 1.0);
    }
};

const workload& data() {
    static const workload w;
    return w;
}

// The smallest of the repetitions: a busy machine only ever adds time.
double smallest(const std::vector<double>& v) {
    double m = v.empty() ? 0.0 : v[0];
    for (double x : v)
        m = x < m ? x : m;
    return m;
}

void per_op(benchmark::State& st, double ops_per_iteration) {
    st.counters["op"] =
        benchmark::Counter(ops_per_iteration, benchmark::Counter::kIsIterationInvariantRate |
                                                  benchmark::Counter::kInvert);
}

// One evaluation of the force law with nbar bars; "op" is one bar.
void dgl_bars(benchmark::State& st) {
    const workload& w = data();
    const int nbar = static_cast<int>(st.range(0));
    const force_field f{0.002, nbar, w.xbar.data(), w.ybar.data()};
    divergence div;
    double dydt[4];
    int i = 0;
    for (auto _ : st) {
        const double* y = &w.states[4 * (i & mask)];
        benchmark::DoNotOptimize(y);
        benchmark::DoNotOptimize(dgl(f, 4, 0.0, y, dydt, div));
        benchmark::ClobberMemory();
        ++i;
    }
    per_op(st, nbar);
}
BENCHMARK(dgl_bars)->Arg(16)->ComputeStatistics("min", smallest);

// One Runge-Kutta step of n particles side by side (runge_lanes for four,
// runge_lanes_wide for thirty-two) with nbar bars on a code path; "op" is one bar
// evaluation, four per bar and particle-step. With per_bar, every bar has a
// strength of its own (all 0.002: the same bits, the other path).
void lane_step(benchmark::State& st, simd_path path, int n, bool per_bar = false) {
    const workload& w = data();
    const int nbar = static_cast<int>(st.range(0));
    const std::vector<double> strengths(w.xbar.size(), 0.002);
    const force_field f{0.002, nbar, w.xbar.data(), w.ybar.data(),
                        per_bar ? strengths.data() : nullptr};
    const simd_path before = current_simd_path();
    use_simd_path(path);
    divergence div[max_wide_lanes];
    int i = 0;
    for (auto _ : st) {
        const double* s = &w.states[4 * (i & (mask & ~(max_wide_lanes - 1)))];
        benchmark::DoNotOptimize(s);
        double y[4 * max_wide_lanes];
        for (int j = 0; j < 4 * n; ++j)
            y[j] = s[j];
        benchmark::DoNotOptimize(n > max_lanes ? runge_lanes_wide(f, 0.01, 0.5, y, n, div)
                                               : runge_lanes(f, 0.01, 0.5, y, n, div));
        double sum = 0; // one component of each lane
        for (int l = 0; l < n; ++l)
            sum += y[4 * l + l % 4];
        benchmark::DoNotOptimize(sum);
        i += max_wide_lanes;
    }
    use_simd_path(before);
    per_op(st, 4.0 * n * nbar);
}

// The lane step on the fastest path this CPU has: four particles, and
// thirty-two as the stepping loop takes them.
void runge_step(benchmark::State& st) {
    lane_step(st, best_simd_path(), max_lanes);
}
BENCHMARK(runge_step)->Arg(16)->Arg(1)->ComputeStatistics("min", smallest);
void runge_step_wide(benchmark::State& st) {
    lane_step(st, best_simd_path(), max_wide_lanes);
}
BENCHMARK(runge_step_wide)->Arg(16)->Arg(4)->Arg(2)->Arg(1)->ComputeStatistics("min", smallest);
// The same with a strength per bar.
void runge_step_wide_per_bar(benchmark::State& st) {
    lane_step(st, best_simd_path(), max_wide_lanes, true);
}
BENCHMARK(runge_step_wide_per_bar)->Arg(16)->Arg(4)->Arg(2)->ComputeStatistics("min", smallest);

// The lane step on AVX2 where the CPU has AVX-512 too, for the comparison.
void runge_step_avx2_wide(benchmark::State& st) {
    if (best_simd_path() != simd_path::avx512) {
        st.SkipWithError("AVX2 is this CPU's fastest path");
        return;
    }
    lane_step(st, simd_path::avx2, max_wide_lanes);
}
BENCHMARK(runge_step_avx2_wide)
    ->Arg(16)
    ->Arg(4)
    ->Arg(2)
    ->Arg(1)
    ->ComputeStatistics("min", smallest);

// The lane step on the path every x86-64 has (SSE2, two lanes).
void runge_step_baseline(benchmark::State& st) {
    if (!simd_path_available(simd_path::baseline)) {
        st.SkipWithError("no baseline path on this CPU");
        return;
    }
    lane_step(st, simd_path::baseline, max_lanes);
}
BENCHMARK(runge_step_baseline)->Arg(16)->Arg(1)->ComputeStatistics("min", smallest);
void runge_step_baseline_wide(benchmark::State& st) {
    if (!simd_path_available(simd_path::baseline)) {
        st.SkipWithError("no baseline path on this CPU");
        return;
    }
    lane_step(st, simd_path::baseline, max_wide_lanes);
}
BENCHMARK(runge_step_baseline_wide)->Arg(16)->Arg(1)->ComputeStatistics("min", smallest);

// One Runge-Kutta step of one particle (runge) with nbar bars; "op" is one
// bar evaluation, four per bar and step.
void runge_one(benchmark::State& st) {
    const workload& w = data();
    const int nbar = static_cast<int>(st.range(0));
    const force_field f{0.002, nbar, w.xbar.data(), w.ybar.data()};
    divergence div;
    int i = 0;
    for (auto _ : st) {
        const double* s = &w.states[4 * (i & mask)];
        benchmark::DoNotOptimize(s);
        double y[4] = {s[0], s[1], s[2], s[3]};
        benchmark::DoNotOptimize(runge(f, 4, 0.01, 0.5, y, div));
        benchmark::DoNotOptimize(y[0] + y[1] + y[2] + y[3]);
        ++i;
    }
    per_op(st, 4.0 * nbar);
}
BENCHMARK(runge_one)->Arg(16)->Arg(1)->ComputeStatistics("min", smallest);

// Floor of the force law: the power function alone on squared distances of
// the same workload; "op" is one call.
void bare_pow(benchmark::State& st) {
    const double* r2 = data().r2.data();
    int i = 0;
    for (auto _ : st) {
        const double* x = &r2[i & mask];
        benchmark::DoNotOptimize(x);
        benchmark::DoNotOptimize(std::pow(*x, 1.5));
        ++i;
    }
    per_op(st, 1.0);
}
BENCHMARK(bare_pow)->ComputeStatistics("min", smallest);

// The exact fast power alone on the same values, one call at a time; "op" is
// one call.
void bare_pow15(benchmark::State& st) {
    const double* r2 = data().r2.data();
    int i = 0;
    for (auto _ : st) {
        const double* x = &r2[i & mask];
        benchmark::DoNotOptimize(x);
        benchmark::DoNotOptimize(pow15(*x));
        ++i;
    }
    per_op(st, 1.0);
}
BENCHMARK(bare_pow15)->ComputeStatistics("min", smallest);

// One real field of 15 columns; "op" is one field.
void real_field(benchmark::State& st) {
    const double* v = data().reals.data();
    char buf[real_width];
    int i = 0;
    for (auto _ : st) {
        const double* x = &v[i & mask];
        benchmark::DoNotOptimize(x);
        benchmark::DoNotOptimize(put_e15(buf, *x));
        benchmark::ClobberMemory();
        ++i;
    }
    per_op(st, 1.0);
}
BENCHMARK(real_field)->ComputeStatistics("min", smallest);

// Floor of the real field: the library's six-digit scientific conversion of
// the same values; "op" is one call.
void bare_to_chars(benchmark::State& st) {
    const double* v = data().reals.data();
    char buf[32];
    int i = 0;
    for (auto _ : st) {
        const double* x = &v[i & mask];
        benchmark::DoNotOptimize(x);
        benchmark::DoNotOptimize(
            std::to_chars(buf, buf + sizeof buf, *x, std::chars_format::scientific, 5).ptr);
        benchmark::ClobberMemory();
        ++i;
    }
    per_op(st, 1.0);
}
BENCHMARK(bare_to_chars)->ComputeStatistics("min", smallest);

// One particle line "(i5,4e15.6)" with four values; "op" is one line.
void particle_line(benchmark::State& st) {
    const double* s = data().states.data();
    char buf[max_line];
    int i = 0;
    for (auto _ : st) {
        const double* row = &s[4 * (i & mask)];
        benchmark::DoNotOptimize(row);
        benchmark::DoNotOptimize(put_i5_4e15(buf, (i & mask) + 1, row, 4));
        benchmark::ClobberMemory();
        ++i;
    }
    per_op(st, 1.0);
}
BENCHMARK(particle_line)->ComputeStatistics("min", smallest);

} // namespace

BENCHMARK_MAIN();

// The ceiling of this machine for a loop that needs nothing from the others:
// each thread runs chains of square roots and divisions (the operations a bar
// evaluation is made of) on its own registers, shares no data and meets the
// others only at the end. Prints, for 1 to N threads (default every core):
// the wall time of the same total work split in equal parts, its speed-up
// over one thread, and the processor time the threads spent, against one
// thread's (> 1: a core does less when the others are busy). Then each core
// on its own (one thread bound to it, the others idle) and all of them
// together, each thread bound to its core: the rate of each against the
// fastest core alone. On a virtual machine whose cores are hardware threads
// of the host, or share it with others, these differ from core to core.
//
// Usage: ceiling [threads [work]]   (work: millions of chain steps, default 60)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <immintrin.h>
#include <omp.h>
#include <sched.h>
#include <vector>

namespace {

double wall() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Eight independent chains, as a lane step keeps several particles in flight.
double chains(long long steps, double seed) {
    double x[8];
    for (int k = 0; k < 8; ++k)
        x[k] = seed + k;
    for (long long i = 0; i < steps; ++i)
        for (double& v : x) {
            const double r2 = v * v + 0.25;
            v = 1.0 + 0.5 / (r2 * std::sqrt(r2));
        }
    double s = 0;
    for (double v : x)
        s += v;
    return s;
}

// The same chains eight at a time in 512-bit vectors, where the CPU has
// them: the kind of work the program's AVX-512 path does, which draws more
// of a core (and of its power) than scalar work.
__attribute__((target("avx512f"))) double chains512(long long steps, double seed) {
    // Eight vectors in flight: enough to keep the divider and the root busy
    // every cycle, as a step of many particles does (a thread sharing its core
    // with another then gets only part of them).
    alignas(64) double start[64];
    for (int k = 0; k < 64; ++k)
        start[k] = seed + 0.125 * k;
    __m512d x[8];
    for (int k = 0; k < 8; ++k)
        x[k] = _mm512_load_pd(start + 8 * k);
    const __m512d quarter = _mm512_set1_pd(0.25), half = _mm512_set1_pd(0.5),
                  one = _mm512_set1_pd(1.0);
    for (long long i = 0; i < steps; ++i)
        for (__m512d& v : x) {
            const __m512d r2 = _mm512_add_pd(_mm512_mul_pd(v, v), quarter);
            // The masked root with every lane set: the same root, without the
            // undefined vector _mm512_sqrt_pd passes GCC's builtin (which GCC 12
            // then warns of as maybe uninitialized).
            const __m512d root = _mm512_mask_sqrt_pd(r2, static_cast<__mmask8>(0xff), r2);
            v = _mm512_add_pd(one, _mm512_div_pd(half, _mm512_mul_pd(r2, root)));
        }
    alignas(64) double out[8];
    __m512d sum = x[0];
    for (int k = 1; k < 8; ++k)
        sum = _mm512_add_pd(sum, x[k]);
    _mm512_store_pd(out, sum);
    double s = 0;
    for (double v : out)
        s += v;
    return s;
}

bool wide = false; // chains512 rather than chains

double work(long long steps, double seed) {
    return wide ? chains512(steps / 8, seed) : chains(steps, seed);
}

struct figure {
    double wall = 0, cpu = 0;
};

// Binds the calling thread to one processor (false where it may not run).
bool bind_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Processor time of steps steps on each of the processors cpus, the threads
// bound one to each and all running at once.
std::vector<double> bound(const std::vector<int>& cpus, long long steps) {
    const int n = static_cast<int>(cpus.size());
    std::vector<double> cpu(cpus.size(), 0.0), sink(cpus.size());
#pragma omp parallel num_threads(n)
    {
        const std::size_t me = static_cast<std::size_t>(omp_get_thread_num());
        if (bind_to(cpus[me])) {
            const double c0 = thread_cpu();
            sink[me] = work(steps, 1.0 + static_cast<double>(me));
            cpu[me] = thread_cpu() - c0;
        }
    }
    for (double v : sink)
        if (v == 0) std::puts("");
    return cpu;
}

// The total work in n equal parts on n threads.
figure run(int n, long long total) {
    std::vector<double> cpu(static_cast<std::size_t>(n)), sink(static_cast<std::size_t>(n));
    const double t0 = wall();
#pragma omp parallel num_threads(n)
    {
        const int me = omp_get_thread_num();
        const double c0 = thread_cpu();
        sink[static_cast<std::size_t>(me)] = work(total / n, 1.0 + me);
        cpu[static_cast<std::size_t>(me)] = thread_cpu() - c0;
    }
    figure f;
    f.wall = wall() - t0;
    for (int i = 0; i < n; ++i) {
        f.cpu += cpu[static_cast<std::size_t>(i)];
        if (sink[static_cast<std::size_t>(i)] == 0) std::puts("");
    }
    return f;
}

} // namespace

int main(int argc, char** argv) {
    const int most = argc > 1 ? std::atoi(argv[1]) : omp_get_num_procs();
    long long total = (argc > 2 ? std::atoll(argv[2]) : 60) * 1000000LL;
    // Where the CPU has 512-bit vectors, the chains run in them, with eight
    // times the steps for about the same time.
    wide = __builtin_cpu_supports("avx512f");
    if (wide) total *= 4;
    run(most, total / 10); // the threads made and the clock up
    const figure one = run(1, total);
    std::printf("ceiling: %lld million independent steps of a root and a division chain%s\n",
                total / 1000000, wide ? ", in 512-bit vectors" : "");
    std::printf("threads  wall s  speed-up  cpu / one thread's\n");
    std::printf("%7d  %6.3f  %8.2f  %5.2f\n", 1, one.wall, 1.0, 1.0);
    std::vector<int> counts;
    for (int n : {2, 4, 8, 12})
        if (n < most) counts.push_back(n);
    if (most > 1) counts.push_back(most);
    for (int n : counts) {
        const figure f = run(n, total);
        std::printf("%7d  %6.3f  %8.2f  %5.2f\n", n, f.wall, one.wall / f.wall, f.cpu / one.cpu);
    }

    // Core by core: the processors this process may run on, up to most.
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && static_cast<int>(cpus.size()) < most; ++c)
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    const long long steps = total / static_cast<long long>(cpus.size());
    std::vector<double> alone;
    alone.reserve(cpus.size());
    for (int c : cpus)
        alone.push_back(bound({c}, steps)[0]);
    const std::vector<double> together = bound(cpus, steps);
    double fastest = alone[0];
    for (double t : alone)
        fastest = t < fastest ? t : fastest;
    std::printf("rate of each core against the fastest alone (%lld million steps each)\n",
                steps / 1000000);
    std::printf("core  alone  all together\n");
    double sum_alone = 0, sum_together = 0;
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        const double a = alone[i] > 0 ? fastest / alone[i] : 0;
        const double t = together[i] > 0 ? fastest / together[i] : 0;
        sum_alone += a;
        sum_together += t;
        std::printf("%4d  %5.2f  %5.2f\n", cpus[i], a, t);
    }
    std::printf("sum   %5.2f  %5.2f  (cores' worth of the fastest core alone)\n", sum_alone,
                sum_together);
    return 0;
}

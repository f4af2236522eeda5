// The stepping threads and the code paths of the force law change nothing:
// every fixture in tests/fixtures, run with any thread count, gives the same
// standard output, standard error, exit status, output.txt and outscreen.txt,
// byte for byte, as the run on one thread.
#include "fixture_cases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Threads : public testing::TestWithParam<fixture_case> {};

TEST_P(Threads, SameBytesAsOneThread) {
    const fixture_case& c = GetParam();
    const std::string input = fixture_text(c.name);
    ASSERT_FALSE(input.empty()) << "fixture " << c.name << " missing";
    const outcome ref = run_fixture(input, {"-j", "1"});
    expect_reference(c, ref);

    struct variant {
        std::vector<std::string> args;
        std::string env; // assignments before the command
    };
    const variant variants[] = {
        {{}, ""}, // every core
        {{"-j", "2"}, ""},
        {{"-j", "3"}, ""},
        {{"-j", "8"}, ""},
        {{"-j", "0"}, ""},
        {{"--threads=5"}, ""},
        {{}, "OMP_NUM_THREADS=4"},
        {{}, "SLURM_CPUS_PER_TASK=3"},
        {{}, "OMP_PROC_BIND=close OMP_PLACES=cores"},
        {{"-j", "3"}, "SLITBEAM_SIMD=baseline"},
        {{"-j", "1"}, "SLITBEAM_SIMD=scalar"},
        {{"-j", "3"}, "SLITBEAM_WRITE_BEHIND=0"}, // each snapshot written as formatted
    };
    for (const variant& v : variants) {
        std::string how = v.env;
        for (const auto& a : v.args)
            how += " " + a;
        SCOPED_TRACE(how);
        const outcome o = run_fixture(input, v.args, {}, v.env);
        expect_same(o, ref);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Threads, testing::ValuesIn(cases), case_name);

// A shipped example, big enough that every thread has many blocks to take
// from the others, in both modes: the fixtures above give each thread a
// few particles at most, which a runtime that numbers its threads wrongly
// can still step right.
TEST(Threads, ShippedExampleSameBytesOnEveryThreadCount) {
    const std::string input =
        read_file(std::string(source_dir()) + "/examples/double-slit/input.txt");
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, std::vector<std::string>{"--adaptive", "1e-8"}}) {
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"-q", "-j", "1"});
        const outcome ref = run_fixture(input, args);
        for (const char* j : {"2", "4", "0"}) {
            SCOPED_TRACE(std::string("-j ") + j + (mode.empty() ? "" : " --adaptive 1e-8"));
            args.back() = j;
            expect_same(run_fixture(input, args), ref);
        }
    }
}

// A divergence anywhere in a chunk, early or late in a block, before or after
// the screen crossings of its step: the run writes exactly the warnings that
// come before it in the loop over steps and particles, and stops there.
class ThreadsDivergence : public testing::TestWithParam<divergence_case> {};

TEST_P(ThreadsDivergence, StopsWhereOneThreadStops) {
    const divergence_case& c = GetParam();
    const std::string input = diverging_at(c.step, c.particle, c.nout);
    const outcome ref = run_fixture(input, {"-j", "1"});
    ASSERT_EQ(ref.r.status, 3) << ref.r.err;
    // The report names the trial time of the step the particle diverged in.
    EXPECT_NE(ref.r.out.find(" t = " + std::to_string(c.step) + ".5000"), std::string::npos)
        << ref.r.out;
    for (const char* j : {"2", "3", "8"}) {
        SCOPED_TRACE(std::string("-j ") + j);
        expect_same(run_fixture(input, {"-j", j}), ref);
    }
}

INSTANTIATE_TEST_SUITE_P(Positions, ThreadsDivergence, testing::ValuesIn(divergence_cases),
                         divergence_name);

} // namespace

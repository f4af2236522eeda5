// Checkpoints across processes: a run under mpirun stopped by SIGUSR1 sent to
// mpirun (which passes SIGUSR1 on to every process; SIGTERM and SIGINT it
// answers by ending the job itself) continues on another number of processes,
// or as a single process, with the results of the run made in one go.
#include "checkpoint_helpers.h"
#include "mpi_launch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string base_name(const std::string& path) {
    const std::size_t p = path.rfind('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

// mpirun on n processes; with events, the shim in rank 0 sends its signals
// to mpirun and waits until mpirun has passed them on.
std::vector<std::string> mpirun(int n, const std::string& events, bool mpi_io) {
    std::vector<std::string> l = mpi_io ? through_mpi_io(::mpirun(n)) : ::mpirun(n);
    if (!events.empty())
        l.insert(l.end(), {"-x", std::string("LD_PRELOAD=") + SLITBEAM_STOP_SHIM, "-x",
                           "SLITBEAM_SHIM_EVENTS=" + events, "-x",
                           "SLITBEAM_SHIM_TARGET=" + base_name(SLITBEAM_MPIEXEC), "-x",
                           "ASAN_OPTIONS=" + asan_options()});
    return l;
}

struct mpi_leg {
    int processes;       // 0: the program started alone, without mpirun
    std::string events;  // SIGUSR1 at a checkpoint, sent to mpirun
    int stop;            // the step it stops after; 0: runs to its end
    bool mpi_io = false; // output.txt through MPI-IO, as on several machines
};

// The last leg of a stopped run: with the console of the legs before (out),
// the status, files and console of the run made in one go, no checkpoint.
void expect_the_run_in_one_go(const run_result& r, const std::string& out, scratch_dir& d,
                              const outcome& ref) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(out + r.out, ref.r.out);
    EXPECT_EQ(r.err, ref.r.err);
    EXPECT_TRUE(d.read("output.txt") == ref.output) << "output.txt differs";
    EXPECT_EQ(d.read("outscreen.txt"), ref.outscreen);
    EXPECT_FALSE(d.exists(checkpoint_file));
    EXPECT_FALSE(d.exists(temporary_file));
}

TEST(ProcessCheckpoints, StoppedThroughMpirunAndResumedElsewhere) {
    const std::string input = fixture_text("every-step"); // 30 particles, 12 steps
    const outcome ref = run_fixture(input, {"-j", "1"});
    ASSERT_EQ(ref.r.status, 0) << ref.r.err;
    const std::vector<mpi_leg> sequences[] = {
        {{3, "4:10:a", 5}, {2, "", 0}},
        {{3, "1:10:a", 2}, {0, "", 0}},
        {{2, "0:10:a", 1}, {3, "6:10:a", 8, true}, {0, "", 0}},
        {{2, "3:10:a", 4, true}, {3, "", 0, true}},
    };
    for (const auto& legs : sequences) {
        scratch_dir d;
        d.write("input.txt", input);
        std::string out, err;
        for (std::size_t i = 0; i < legs.size(); ++i) {
            const mpi_leg& l = legs[i];
            SCOPED_TRACE(std::to_string(l.processes) + " processes, " + l.events +
                         (l.mpi_io ? ", MPI-IO" : ""));
            const std::vector<std::string> args =
                (i == 0 ? std::vector<std::string>{"-j", "1"}
                        : std::vector<std::string>{"--resume", "-j", "2"});
            std::vector<std::string> all = args;
            all.insert(all.end(), every_chunk.begin(), every_chunk.end());
            const run_result r = l.processes == 0
                                     ? d.run(all, shim_env(l.events))
                                     : d.run_under(mpirun(l.processes, l.events, l.mpi_io), all);
            if (l.stop > 0) {
                ASSERT_EQ(r.status, 4) << r.err;
                // One stop line, from the printing process.
                EXPECT_EQ(r.err, stop_line(l.stop, 12));
                EXPECT_TRUE(d.exists(checkpoint_file));
                out += r.out;
            } else {
                expect_the_run_in_one_go(r, out, d, ref);
            }
        }
    }
}

// The adaptive mode pauses its chunks (from snapshot to snapshot) for every
// checkpoint due and for the stop, each process where its particles are: a
// stop after the k-th checkpoint comes after whatever snapshot step the run
// had passed, and the resumed runs, on other process counts, end with the
// bytes and the console of the run made in one go.
TEST(ProcessCheckpoints, AdaptiveStoppedInsideChunksAndResumedElsewhere) {
    const std::string input = fixture_text("warnings");
    const std::vector<std::string> adaptive = {"--adaptive", "1e-9"};
    std::vector<std::string> one = {"-j", "1"};
    one.insert(one.end(), adaptive.begin(), adaptive.end());
    const outcome ref = run_fixture(input, one);
    ASSERT_EQ(ref.r.status, 0) << ref.r.err;
    const std::vector<mpi_leg> legs = {{3, "2:10:a", 1}, {2, "3:10:a", 1}, {0, "", 0}};
    scratch_dir d;
    d.write("input.txt", input);
    std::string out;
    for (std::size_t i = 0; i < legs.size(); ++i) {
        const mpi_leg& l = legs[i];
        SCOPED_TRACE(std::to_string(l.processes) + " processes, " + l.events);
        std::vector<std::string> all = i == 0 ? std::vector<std::string>{"-j", "1"}
                                              : std::vector<std::string>{"--resume", "-j", "2"};
        all.insert(all.end(), adaptive.begin(), adaptive.end());
        all.insert(all.end(), every_chunk.begin(), every_chunk.end());
        const run_result r = l.processes == 0
                                 ? d.run(all, shim_env(l.events))
                                 : d.run_under(mpirun(l.processes, l.events, false), all);
        if (l.stop > 0) {
            ASSERT_EQ(r.status, 4) << r.err;
            const std::size_t p = r.err.rfind("slitbeam: stopped after step ");
            ASSERT_EQ(p, 0u) << r.err; // one line, from the printing process
            EXPECT_EQ(r.err, stop_line(std::atoi(r.err.c_str() + 29), 1000));
            out += r.out;
        } else {
            expect_the_run_in_one_go(r, out, d, ref);
        }
    }
}

} // namespace

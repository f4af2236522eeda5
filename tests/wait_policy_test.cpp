// When the program asks OpenMP for passive waiting: an oversubscribed
// machine, and no choice of the user's in the environment.
#include "wait_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(WaitPolicy, PassiveOnlyOnABusyMachineAndWhenTheUserDidNotChoose) {
    struct {
        double load;
        int runnable, threads, cores;
        bool busy;
    } machines[] = {
        {0.5, 1, 15, 15, false}, {0.9, 0, 15, 15, false},   {1.2, 0, 15, 15, true},
        {12.0, 3, 15, 15, true}, {12.0, 3, 1, 15, false},   {14.9, 15, 1, 15, false},
        {14.9, 15, 2, 15, true}, {2.0, 16, 1, 15, true},    {0.0, 0, 16, 15, false},
        {0.0, 0, 17, 15, true},  {230.0, 200, 1, 15, true}, {0.0, 0, 0, 0, false},
    };
    for (const auto& m : machines)
        EXPECT_EQ(oversubscribed(m.load, m.runnable, m.threads, m.cores), m.busy)
            << "load " << m.load << ", " << m.runnable << " runnable, " << m.threads << " threads, "
            << m.cores << " cores";
    struct {
        const char* policy;
        const char* spincount;
        bool busy, passive;
    } envs[] = {
        {nullptr, nullptr, true, true},
        {nullptr, nullptr, false, false},
        {"", "", true, true},
        {"active", nullptr, true, false},
        {"passive", nullptr, true, false},
        {nullptr, "10000", true, false},
        {"ACTIVE", "0", true, false},
    };
    for (const auto& e : envs)
        EXPECT_EQ(wants_passive_wait(e.policy, e.spincount, e.busy), e.passive)
            << (e.policy ? e.policy : "unset") << " / " << (e.spincount ? e.spincount : "unset")
            << (e.busy ? ", busy" : ", idle");
}

// The run's threads as the command line asks for them, before anything is
// read.
TEST(WaitPolicy, ThreadsOfTheRunFromTheCommandLineAndTheEnvironment) {
    struct {
        std::vector<const char*> args;
        const char* omp;
        const char* local;
        int threads;
    } cases[] = {
        {{}, nullptr, nullptr, 15},
        {{"-j", "4"}, nullptr, nullptr, 4},
        {{"-j4"}, nullptr, nullptr, 4},
        {{"--threads", "6"}, "2", nullptr, 6},
        {{"--threads=7", "-q"}, nullptr, nullptr, 7},
        {{"-j", "0"}, "3", nullptr, 15},
        {{"-q"}, "3", nullptr, 3},
        {{"-q"}, "3", "5", 15},
        {{"-j", "5"}, nullptr, "3", 15},
        {{}, nullptr, "3", 15},
        {{"-C", "run", "-j", "2", "-j", "3"}, nullptr, nullptr, 3},
        // HDF5 snapshots written by threads of their own, beside one process.
        {{"-j", "15", "--format", "hdf5"}, nullptr, nullptr, 18},
        {{"--format=hdf5", "-j2"}, nullptr, nullptr, 3},
        {{"--format", "hdf5", "-j", "1"}, nullptr, nullptr, 1},
        {{"--format", "hdf5"}, nullptr, nullptr, 18},
        {{"--format", "hdf5", "-j", "5"}, nullptr, "3", 24},
        {{"--format", "hdf5"}, nullptr, "3", 24},
        {{"--format", "text", "-j", "5"}, nullptr, nullptr, 5},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>("slitbeam")};
        for (const char* a : c.args)
            argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        std::string line;
        for (const char* a : c.args)
            line += std::string(" ") + a;
        EXPECT_EQ(run_threads(argv.data(), c.omp, c.local, 15), c.threads)
            << line << (c.omp ? " OMP_NUM_THREADS=" : "") << (c.omp ? c.omp : "")
            << (c.local ? " local processes " : "") << (c.local ? c.local : "");
    }
}

} // namespace

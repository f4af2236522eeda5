// When the program asks OpenMP for passive waiting: an oversubscribed
// machine, and no choice of the user's in the environment.
#include "wait_policy.h"

#include <gtest/gtest.h>

namespace {

TEST(WaitPolicy, PassiveOnlyOnABusyMachineAndWhenTheUserDidNotChoose) {
    struct {
        double load;
        int runnable, cores;
        bool busy;
    } machines[] = {
        {0.5, 1, 15, false}, {14.9, 15, 15, false},  {15.1, 3, 15, true},
        {2.0, 16, 15, true}, {230.0, 200, 15, true}, {0.0, 0, 0, false},
    };
    for (const auto& m : machines)
        EXPECT_EQ(oversubscribed(m.load, m.runnable, m.cores), m.busy)
            << "load " << m.load << ", " << m.runnable << " runnable, " << m.cores << " cores";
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

} // namespace

// The step hint of the energy check, on the figures that runs of the
// examples and of other cases gave: the hint must pass and fall within a
// factor 2 below the largest step that passed (found by trying steps).
#include "energy.h"
#include "report.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StepHint, WithinTwiceTheLargestStepThatPasses) {
    struct {
        const char* label;
        double dt, drift, pass_time, depth; // as the run at dt measured them
        double largest;                     // the largest step found to pass
    } cases[] = {
        // The examples at their own step.
        {"double-slit", 0.01, 0.2388, 0.00573, 1.0, 0.0034},
        {"grating", 0.01, 0.2406, 0.00564, 1.0, 0.0032},
        {"single-slit", 0.01, 0.3769, 0.00592, 1.0, 0.0032},
        {"double-slit-attractive", 0.01, 131.87, 0.00025, 8.0, 8e-5},
        // Other steps of the examples.
        {"double-slit at 0.02", 0.02, 164, 0.00573, 1.0, 0.0034},
        {"double-slit at 0.05", 0.05, 1610, 0.00573, 1.0, 0.0034},
        {"double-slit at 0.004", 0.004, 0.0018, 0.00573, 1.0, 0.0034},
        {"single-slit at 0.05", 0.05, 0.335, 0.00592, 1.0, 0.0032},
        {"double-slit-attractive at 0.001", 0.001, 0.8656, 0.000533, 4.8, 8e-5},
        {"double-slit-attractive at 0.0003", 0.0003, 0.4046, 0.000533, 4.8, 8e-5},
        // One strong attracting bar, a deep well at the closest pass.
        {"q = -0.5", 0.01, 516, 0.000133, 480, 1e-5},
        // A weak repelling bar, the drift just beyond the tolerance.
        {"q = 0.05", 0.2, 0.00347, 0.371, 0.6, 0.09},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const double h = suggested_step(c.dt, c.drift, 1e-3, c.pass_time, c.depth);
        EXPECT_LE(h, c.largest);
        EXPECT_GE(h, c.largest / 2);
    }
}

TEST(StepHint, NamesTheStepAndTheClosestPass) {
    run_summary s;
    s.max_drift = 0.2388;
    s.tolerance = 1e-3;
    s.closest = 0.00403;
    s.pass_time = 0.00573;
    s.speed = 1;
    EXPECT_EQ(step_hint(0.01, s), "try delta_t = 0.00204 or less (now 0.01); the closest pass to "
                                  "a bar comes to 0.00403 and takes 0.00573");
}

} // namespace

// The energy check of the tally in parts: what the parts found counts only
// once end_check takes it in.
#include "beam.h"
#include "input_fixture.h"
#include "run_context.h"
#include "tally.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// A run of n particles past one bar on two threads, its beam set up and its
// energies taken.
void set_up(run_context& ctx, int n) {
    input_fixture in;
    in.nmax = std::to_string(n);
    in.q = "0.01";
    in.bars = {"0.5, 0.25"};
    use_input_text("input.txt", in.text());
    const loaded_input r = load_input(ctx);
    use_input_file("input.txt");
    ASSERT_EQ(r.status, 0) << r.message;
    ctx.first = 0;
    ctx.last = n;
    ctx.threads = 2;
    ctx.state.resize(4 * static_cast<std::size_t>(n));
    setup_beam(ctx);
}

TEST(Tally, TheCheckInPartsCountsOnlyAtItsEnd) {
    run_context ctx;
    ASSERT_NO_FATAL_FAILURE(set_up(ctx, 10));
    run_tally t(ctx);
    t.start(ctx);
    // Particles 2 and 7 speed up by a quarter: far beyond the tolerance.
    for (const int r : {2, 7})
        ctx.state[4 * static_cast<std::size_t>(r) + 2] *= 1.25;
    // Checked on two slots, the second part first; a checkpoint written
    // now (a chunk paused) or a run that ends now (a divergence) sees the
    // tally as it was.
    t.check_rows(ctx, 1, 5, 10);
    t.check_rows(ctx, 0, 0, 5);
    for (const std::uint8_t m : t.marks)
        EXPECT_EQ(m & drifted, 0);
    EXPECT_EQ(t.max_drift, 0.0);
    t.end_check();
    for (int r = 0; r < 10; ++r)
        EXPECT_EQ((t.marks[static_cast<std::size_t>(r)] & drifted) != 0, r == 2 || r == 7) << r;
    const double drift = t.max_drift;
    EXPECT_GT(drift, 0.5);
    // The next check starts afresh: the same state finds the same, and a
    // particle marked stays marked once its energy is back.
    ctx.state[4 * 7 + 2] /= 1.25;
    t.check(ctx);
    for (int r = 0; r < 10; ++r)
        EXPECT_EQ((t.marks[static_cast<std::size_t>(r)] & drifted) != 0, r == 2 || r == 7) << r;
    EXPECT_EQ(t.max_drift, drift);
}

} // namespace

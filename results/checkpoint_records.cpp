/*
 * Copies one particle's row between the run's arrays and a fixed-size byte record, and hashes and
 * vets such records. put_record and take_record mirror each other offset for offset, so a change
 * to one needs the same change in the other. take_record checks nothing itself, so a record from
 * disk has to pass unusable_record first.
 */
#include "checkpoint_records.h"

#include "checkpoint.h"

#include <cstring>

namespace {

// Each step can be undone, so different digests stay different; the mixing spreads them before
// they are summed.
std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

} // namespace

// The particle's number is digested first, so two records that trade places change the sum.
std::uint64_t record_hash(long long particle, const char* record) {
    return mix(digest(record, record_size, digest(&particle, sizeof particle)));
}

void put_record(char* rec, const run_context& ctx, const run_tally& t, int r) {
    // Clears the bytes after the marks, and the clock's when there is none, so that equal rows
    // give equal hashes.
    std::memset(rec, 0, record_size);
    std::memcpy(rec, ctx.state.data() + 4 * static_cast<std::size_t>(r), 32);
    std::memcpy(rec + 32, &t.e0[static_cast<std::size_t>(r)], 8);
    std::memcpy(rec + 40, &t.back_step[static_cast<std::size_t>(r)], 4);
    std::memcpy(rec + 44, &t.late_bins[static_cast<std::size_t>(r)], 4);
    rec[48] = static_cast<char>(t.marks[static_cast<std::size_t>(r)]);
    if (!ctx.clocks.empty())
        std::memcpy(rec + clock_at, &ctx.clocks[static_cast<std::size_t>(r)],
                    sizeof(particle_clock));
}

namespace {
// The most steps (accepted or rejected) and force evaluations of the adaptive
// mode that the records of one process may hold together: more than a run
// takes in months, and far enough below 2^63 that the run adds to them and
// the processes sum them without overflow.
constexpr std::int64_t most_counted = std::int64_t{1} << 50;
} // namespace

const char* const unusable_text[4] = {
    "", "a state or an energy that is not a number", "a clock that is not a number",
    "counts of steps that no run reaches (above 2^50 on a process)"};

int unusable_record(const char* rec, bool clocks, std::int64_t* counted) {
    double v[5];
    std::memcpy(v, rec, 40);
    for (const double x : v)
        if (x != x) return 1;
    if (!clocks) return 0;
    particle_clock c;
    std::memcpy(&c, rec + clock_at, sizeof c);
    if (c.t != c.t || c.h != c.h || c.hmin != c.hmin || c.log_facold != c.log_facold) return 2;
    const std::int64_t n[3] = {c.evaluations, c.accepted, c.rejected};
    for (int k = 0; k < 3; ++k) {
        // Subtracting from the limit cannot overflow as adding could: with 2^50 - 10 counted, 10
        // more pass and 11 return 3.
        if (n[k] < 0 || n[k] > most_counted - counted[k]) return 3;
        counted[k] += n[k];
    }
    return 0;
}

void take_record(const char* rec, run_context& ctx, run_tally& t, int r) {
    std::memcpy(ctx.state.data() + 4 * static_cast<std::size_t>(r), rec, 32);
    std::memcpy(&t.e0[static_cast<std::size_t>(r)], rec + 32, 8);
    std::memcpy(&t.back_step[static_cast<std::size_t>(r)], rec + 40, 4);
    std::memcpy(&t.late_bins[static_cast<std::size_t>(r)], rec + 44, 4);
    t.marks[static_cast<std::size_t>(r)] = static_cast<std::uint8_t>(rec[48]);
    if (!ctx.clocks.empty())
        std::memcpy(&ctx.clocks[static_cast<std::size_t>(r)], rec + clock_at,
                    sizeof(particle_clock));
}

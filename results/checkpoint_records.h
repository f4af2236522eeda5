// One particle's record in a checkpoint: 120 bytes at a known offset, so
// that every process writes and reads its own particles (see checkpoint.cpp
// for the file around them).
//
//   0   x, y, vx, vy                8 bytes each
//   32  the energy reference        8
//   40  the step of the first pass back through a closed part of the wall,
//       and the count of crossings binned late (4 bytes each)
//   48  the marks                   1 (then zeros)
//   56  the particle's clock        64 (zeros in the fixed mode)
#pragma once

#include "run_context.h"
#include "tally.h"

#include <cstddef>
#include <cstdint>

constexpr std::size_t clock_at = 56;
constexpr std::size_t record_size = clock_at + sizeof(particle_clock);

// The hash of particle's record, whose sum over the particles is the
// records' digest (the same for any shares among processes).
std::uint64_t record_hash(long long particle, const char* record);

// The record of row r of ctx and t, and row r from a record.
void put_record(char* rec, const run_context& ctx, const run_tally& t, int r);
void take_record(const char* rec, run_context& ctx, run_tally& t, int r);

// What a record may hold that no run writes (0: nothing), as unusable_record
// tells it.
extern const char* const unusable_text[4];

// Why the record rec holds what no run writes, as an index of
// unusable_text: a state, an energy or a clock that is not a number, or
// counts of steps beyond what the records of one process may hold together;
// counted receives its counts, added.
int unusable_record(const char* rec, bool clocks, std::int64_t* counted);

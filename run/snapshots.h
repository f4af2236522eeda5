// The snapshot file output.txt: the bar block, then one snapshot of every
// particle after step 0 and every interval-th step. Every line of a kind has
// the same length, so each process formats its own particles' lines (on
// threads) and writes them at their offsets, and the file holds exactly the
// bytes a single writer would have written.
#pragma once

#include "parallel.h"
#include "run_context.h"

#include <vector>

class snapshot_file {
  public:
    // Obtains the formatting buffer (std::bad_alloc when it cannot be).
    explicit snapshot_file(const run_context& ctx);

    // Every process: creates output.txt. An errno value, agreed by every
    // process, or 0.
    int create();
    // Every process: opens output.txt to continue a run whose file held
    // length bytes, cutting it back to that length. Agreed errno or 0.
    int reopen(long long length);
    // Every process: writes the snapshot of step it at time t, its header on
    // the printing process, and before snapshot 0 the bar block; the
    // snapshot's place follows from it. Agreed errno value of a failed write,
    // or 0.
    int output(int it, double t, const run_context& ctx);
    // Every process: flushes what was written to stable storage. Agreed.
    int sync();
    // Every process: closes the file. Agreed.
    int close();
    bool is_open() const { return file_.is_open(); }

    // Length of the file up to and including the snapshot of step it.
    long long length_after(int it) const;

  private:
    long long snapshot_offset(int it) const;
    int write_bars();
    int write_trailer(int it);

    par::shared_file file_;
    int nmax_, nbar_, interval_;
    const run_context& ctx_;
    std::vector<char> buf_; // one piece of particle lines
};

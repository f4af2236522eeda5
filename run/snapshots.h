// The snapshot file output.txt: the bar block, then one snapshot of every
// particle after step 0 and every interval-th step. Every line of a kind has
// the same length, so each process formats its own particles' lines (on
// threads) and writes them at their offsets, and the file holds exactly the
// bytes a single writer would have written.
//
// Where a process's lines of one snapshot fit in a buffer of moderate size
// (every process of the run decides alike), the snapshot is written behind
// the steps: output formats it, and its writes wait for the main thread to
// run them while the other threads take the next steps; settle reports how
// they went. Larger snapshots are written piece by piece as they are
// formatted, before output returns.
#pragma once

#include "alongside.h"
#include "parallel.h"
#include "run_context.h"

#include <cstdint>
#include <string>
#include <vector>

// Where the snapshots of a run go: output.txt (snapshot_file), or one HDF5
// file per snapshot (hdf5_snapshots.h). Every call below is made by every
// process at the same point of the run.
class snapshot_sink {
  public:
    virtual ~snapshot_sink() = default;
    // Starts the snapshots of a new run. Agreed errno value or 0.
    virtual int create() = 0;
    // Continues a run whose checkpoint recorded length (length_after).
    virtual int reopen(long long length) = 0;
    // The snapshot of step it at time t (see snapshot_file::output).
    virtual int output(int it, double t, alongside_rows* also = nullptr) = 0;
    // Writes left to be done behind the steps, or nullptr.
    virtual beside_steps* writes_left() = 0;
    virtual int settle() = 0;
    virtual int sync() = 0;
    virtual int close() = 0;
    // What a checkpoint after step it records of the snapshots written.
    virtual long long length_after(int it) const = 0;
    // The file that the last failure was about, for its message.
    virtual const char* failed_name() const = 0;

    // The files that keep each snapshot in a file of its own (HDF5) also
    // hold the run's identity (run_identity.h), given before create or
    // reopen; what a checkpoint records of them is files_digest (the
    // printing process: errno value or 0), a digest of the names, sizes and
    // bytes of the snapshots synced so far (0 for output.txt, whose digest
    // the checkpoint takes itself). check_earlier,
    // on every process before reopen: whether the snapshots up to step
    // reached are there and, when known (a checkpoint of an older slitbeam
    // holds no digest of them), those the checkpoint recorded; why not, or
    // empty.
    virtual void set_identity(std::uint64_t) {}
    virtual int files_digest(std::uint64_t& d) {
        d = 0;
        return 0;
    }
    virtual std::string check_earlier(int, std::uint64_t, bool) { return {}; }
};

class snapshot_file final : public beside_steps, public snapshot_sink {
  public:
    // Obtains the formatting buffer (std::bad_alloc when it cannot be).
    // behind: whether snapshots may be written behind the steps (the same
    // on every process).
    snapshot_file(const run_context& ctx, bool behind);

    // Every process: creates output.txt. An errno value, agreed by every
    // process, or 0.
    int create() override;
    // Every process: opens output.txt to continue a run whose file held
    // length bytes, cutting it back to that length. Agreed errno or 0.
    int reopen(long long length) override;
    // Every process: writes the snapshot of step it at time t of the
    // particles in ctx (the run this file was made for), its header on the
    // printing process, and before snapshot 0 the bar block; the snapshot's
    // place follows from it. Each row of this process goes through also
    // (when given) once, as its line is formatted (a failed write may leave
    // rows out). Agreed errno value of a failed write, or 0; behind the steps
    // 0, the writes' outcome coming with settle.
    int output(int it, double t, alongside_rows* also = nullptr) override;
    // The writes output left to be done behind the steps, or nullptr when
    // none are left.
    beside_steps* writes_left() override { return pending_ ? this : nullptr; }
    // One process, the main thread: does the writes output left (nothing
    // when none are left); their outcome waits for settle.
    void run() override;
    // Every process: does the writes still left and gives the agreed errno
    // value of a failed one since the last settle, or 0. Call it before
    // sync, close, and before the run reports anything after a snapshot.
    int settle() override;
    // Every process: flushes what was written to stable storage. Agreed.
    int sync() override;
    // Every process: closes the file. Agreed.
    int close() override;

    // Length of the file up to and including the snapshot of step it.
    long long length_after(int it) const override;
    const char* failed_name() const override { return "output.txt"; }

  private:
    long long snapshot_offset(int it) const;
    // Where this process's lines of the snapshot at offset at begin.
    long long share_offset(long long at) const;
    // Asks for the blocks of this process's part of the snapshot at offset
    // at, and writes, on the printing process, the bar block (before
    // snapshot 0) and the header. errno value or 0, not agreed.
    int write_head(long long at, int it, double t);
    int write_bars();
    int write_trailer(int it);
    // Formats rows lo to hi - 1 of this process into buf, with also.
    void format_rows(char* buf, int lo, int hi, alongside_rows* also) const;

    par::shared_file file_;
    int nmax_, nbar_, interval_;
    const run_context& ctx_;
    bool behind_ = false;  // whether snapshots are written behind the steps
    bool pending_ = false; // a snapshot formatted in buf_ waits for its writes
    int pending_it_ = 0;   // its step and time
    double pending_t_ = 0;
    int pending_err_ = 0;   // the first failed write behind the steps
    std::vector<char> buf_; // particle lines: one piece per thread, or behind
                            // the steps every line of this process
};

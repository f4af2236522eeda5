// The snapshot file output.txt: the bar block, then one snapshot of every
// particle after step 0 and every interval-th step. Every line of a kind has
// the same length, so each process formats its own particles' lines (on
// threads) and writes them at their offsets, and the file holds exactly the
// bytes a single writer would have written.
//
// Where a process's lines of one snapshot fit in a buffer of moderate size
// (every process of the run decides alike), the snapshot is written behind
// the steps: output formats it on every thread, and its writes wait for the
// main thread to run them while the other threads take the next steps;
// settle reports how they went. A run of one process on several threads has
// a writer thread of its own instead: it writes the pieces of a snapshot in
// order as the threads format them, so that the file's writes, which the
// system takes one at a time, go on beside the formatting, and the rest of
// them beside the next steps. Where two snapshots' lines fit in the buffer,
// they take turns in two slots: the stepping threads format each block's
// lines as soon as it has reached the snapshot step (rows_ahead),
// into one slot, while the writer writes the last snapshot from the other.
// Larger snapshots are written piece by piece as they are formatted, before
// output returns.
#pragma once

#include "parallel.h"
#include "run_context.h"
#include "sinks.h"
#include "write_behind.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Snapshots after step 0 and every snapshot_interval(p)-th step (itmax /
// nout), as is_snapshot_step tells.
int snapshot_interval(const run_parameters& p);
bool is_snapshot_step(const run_parameters& p, int it);

// The text results: output.txt and the histogram outscreen.txt.
class snapshot_file final : public write_behind, public result_sink {
  public:
    // Obtains the formatting buffer (std::bad_alloc when it cannot be).
    // behind: whether snapshots may be written behind the steps (the same
    // on every process).
    snapshot_file(const run_context& ctx, bool behind);
    ~snapshot_file() override;
    snapshot_file(const snapshot_file&) = delete;
    snapshot_file& operator=(const snapshot_file&) = delete;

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
    // With a writer of its own and two slots: the rows of the snapshot of
    // step it formatted on the stepping threads into the slot it takes.
    alongside_rows* rows_ahead(int it, alongside_rows* also) override;
    // The writes output left to be done behind the steps, or nullptr when
    // none are left.
    beside_steps* writes_left() override { return writer_ ? nullptr : held(); }
    // Every process: does the writes still left and gives the agreed errno
    // value of a failed one since the last settle, or 0. Call it before
    // sync, close, and before the run reports anything after a snapshot.
    // With a writer of its own, the same: settle waits for its writes, and
    // after a failed one the snapshots that follow are not written.
    int settle(bool) override;
    // Every process: flushes what was written to stable storage. Agreed.
    int sync() override;
    // Every process: closes the file. Agreed.
    int close() override;

    // Length of the file up to and including the snapshot of step it.
    long long length_after(int it) const override;
    const char* failed_name() const override { return "output.txt"; }
    void tell_writes(written_bytes* to) override { told_ = to; }

    // outscreen.txt, formatted in a buffer obtained before the steps.
    void reserve_histogram() override;
    file_failure write_histogram(int it) override;
    std::vector<const char*> end_files() const override { return {"outscreen.txt"}; }

  private:
    // The writes of a snapshot formatted behind the steps, in the order of a
    // writer from the front.
    int write_held(int it, double t) override;
    // The writes of the snapshot of step it at time t whose lines stand at
    // lines, in the order of a writer from the front; errno value or 0.
    int write_lines(int it, double t, const char* lines);
    // The rows of this process into lines, on the threads, in pieces of
    // lines_per_behind_piece rows; each piece told in ready (when given, one
    // flag per piece) as it is done.
    void format_share(char* lines, std::atomic<int>* ready, alongside_rows* also);
    // The writer of its own: the snapshots handed over, each piece as soon
    // as it is formatted.
    struct own_writer;
    void write_pieces();
    // The main thread: waits until the writer has written every snapshot
    // handed over; with take, the first failure since the last such call
    // (which then waits for settle no longer), or 0.
    int wait_written(bool take);
    // The main thread: the slot of the next snapshot handed over, once the
    // writer is done with the snapshot it held before.
    int free_slot();
    // The main thread: the next snapshot, of step it at time t, handed to the
    // writer in its slot; formatted: every piece of it is there already.
    void hand_over(int it, double t, bool formatted);
    char* slot_lines(int slot);
    // Rows r0 to r1 - 1 of this process into the slot rows_ahead
    // gave, on the stepping thread that reached step it with them.
    class ahead_rows;
    void format_ahead(int r0, int r1);
    long long snapshot_offset(int it) const;
    // Where this process's lines of the snapshot at offset at begin.
    long long share_offset(long long at) const;
    // Asks for the blocks of this process's part of the snapshot at offset
    // at, and writes, on the printing process, the bar block (before
    // snapshot 0) and the header. errno value or 0, not agreed.
    int write_head(long long at, int it, double t);
    // Writes len bytes at offset, and tells told_ of them when they went
    // through; errno value or 0.
    int put(long long offset, const char* data, std::size_t len);
    int write_bars();
    int write_trailer(int it);
    // Formats rows lo to hi - 1 of this process into buf, with also.
    void format_rows(char* buf, int lo, int hi, alongside_rows* also) const;

    par::shared_file file_;
    int nmax_, nbar_, interval_;
    const run_context& ctx_;
    std::vector<char> buf_;         // particle lines: one piece per thread, or behind
                                    // the steps every line of this process
    std::vector<char> screen_buf_;  // outscreen.txt's lines, before they are written
    written_bytes* told_ = nullptr; // told of every write that went through
    // The snapshot rows_ahead is for (-1: none), where its lines go,
    // the work beside them, and the rows formatted so far.
    int ahead_it_ = -1;
    char* ahead_lines_ = nullptr;
    alongside_rows* ahead_also_ = nullptr;
    std::atomic<int> ahead_rows_{0};
    std::unique_ptr<ahead_rows> ahead_;
    std::unique_ptr<own_writer> writer_; // last: its thread ends first
};

// The HDF5 snapshots of a run (hdf5_snapshots.h) as one result sink: the
// writers of the snapshot files (hdf5_snapshots.cpp), the files on the disk
// with their digest (hdf5_disk.cpp) and the agreement of the processes on
// them (hdf5_agreement.cpp), over the files built in memory (hdf5_image.h)
// with the layout and metadata of hdf5_file.h.
#pragma once

#include "hdf5_agreement.h"
#include "hdf5_file.h"
#include "hdf5_image.h"
#include "hdf5_snapshots.h"
#include "run_context.h"
#include "sinks.h"
#include "write_behind.h"
#include "writer_pool.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>
#include <xxhash.h>

namespace hdf5_out {

// The files on disk (hdf5_disk.cpp).

// The printing process: creates the temporary file name anew with POSIX
// calls, as the checkpoint's is (whatever held the name is removed, and the
// file is made exclusively, never through a link), so that HDF5 then opens a
// file of this run's own and a failure has the system's own reason. errno
// value or 0.
int probe_create(const std::string& name);

// Removes, on the printing process, the temporary files that a run killed
// while writing left (and with snapshots too, the snapshot files and the
// description of an earlier run). Only files: whatever else takes such a name
// is left for the write that meets it to report. errno value or 0.
int remove_leftovers(bool snapshots);

// Starts writing the file name back to the disk, without waiting: when the
// snapshots are synced (at a checkpoint, at the end) their blocks are then
// on the disk already, and one commit of the file system's journal covers
// them all, where syncing each of hundreds of small files with its blocks
// still to be allocated costs a commit of its own (milliseconds each).
void start_writeback(const std::string& name);

// Adds the file name (its name, its size and its bytes) to state, through
// buf. errno value or 0.
int add_file(XXH3_state_t* state, const std::string& name, std::vector<char>& buf);

// Values of a buffer that every use writes before it reads them: obtained
// without being set first, so that its pages are first touched by the
// threads that copy the records into them, at once, rather than one after
// the other by the thread that obtains them (the slots of the writers are
// tens of megabytes).
template <class T> struct unset_allocator : std::allocator<T> {
    template <class U> struct rebind { using other = unset_allocator<U>; };
    template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
};
using record_buffer = std::vector<std::uint64_t, unset_allocator<std::uint64_t>>;

class hdf5_snapshots final : public write_behind, public result_sink {
  public:
    // Behind the steps where behind and the largest share of any process
    // fits (the same answer on every process): every record in buf_ at once.
    // Else one record at a time.
    hdf5_snapshots(const run_context& ctx, bool behind);
    ~hdf5_snapshots() override;
    hdf5_snapshots(const hdf5_snapshots&) = delete;
    hdf5_snapshots& operator=(const hdf5_snapshots&) = delete;

    void set_identity(std::uint64_t id) override {
        const std::lock_guard<std::mutex> g(hdf5_lock_);
        head_.identity = id;
        images_.clear();
    }

    // The snapshot files and the description of an earlier run in this
    // directory, and the temporary files of one that was killed, go: the
    // files there are then this run's.
    int create() override;
    // The snapshots stay; what a killed run left half written goes.
    int reopen(long long) override;
    std::string check_earlier(int reached, std::uint64_t recorded, bool known) override;
    // The snapshots synced since the last digest are read for it only now:
    // most runs write no checkpoint, and need none.
    int files_digest(std::uint64_t& d) override;
    int output(int it, double t, alongside_rows* also) override;
    // With the writers: the records copied by the stepping threads (see
    // copy_ahead).
    alongside_rows* rows_ahead(int it, alongside_rows* also) override;
    beside_steps* writes_left() override { return pool_ ? nullptr : held(); }
    int settle(bool every) override;
    int sync() override;
    // The description goes with the snapshots: after a failed write too,
    // it names every whole snapshot written (what it can; its own failure
    // adds nothing to the run's).
    int close() override;
    long long length_after(int) const override { return -1; }
    const char* failed_name() const override { return failed_.c_str(); }

    // outscreen.txt as the text results write it, then outscreen.h5.
    void reserve_histogram() override { screen_buf_.resize(outhist_buffer_size(ctx_.p.ns)); }
    file_failure write_histogram(int it) override;
    void note_verdicts(const run_verdicts& v) override { verdicts_ = v; }
    std::vector<const char*> end_files() const override {
        return {"outscreen.txt", "outscreen.h5"};
    }

  private:
    // The snapshot that output left in buf_: every process's main thread
    // writes it at the same point (the start of the next chunk), the calls
    // of HDF5 and of the agreements between the steps of writing it being
    // made by every process alike.
    int write_held(int it, double t) override { return write(it, t, nullptr); }
    // Every process: one date and author for every process (HDF5 wants the
    // same attributes from each), the printing process's.
    void share_head();
    // Every process: writes the snapshot file of step it at time t, the
    // records from buf_ (filled first, with also, unless behind the steps).
    // Agreed errno value or 0.
    int write(int it, double t, alongside_rows* also);
    // Copies the records c0 to c1 - 1 (0 x, 1 y, 2 vx, 3 vy; 4 the particle
    // number) of this process's rows into buf_, one after the other, on the
    // threads, with also; with ends, the ends of the positions too.
    void fill(std::uint64_t* to, int c0, int c1, alongside_rows* also,
              position_ends* ends = nullptr);
    // Copies the records c0 to c1 - 1 of rows r0 to r1 - 1 into to, where
    // each record takes stride values.
    void copy_rows(std::uint64_t* to, std::size_t stride, int c0, int c1, int r0, int r1) const;
    std::vector<position_ends> thread_ends_; // fill's and copy_ahead's, by thread
    int rows_alone_ = 0;                     // fill's on the main thread alone
    int fail(const std::string& name, int err) {
        failed_ = name;
        return err;
    }

    const run_context& ctx_;
    file_head head_;
    run_verdicts verdicts_;
    std::vector<std::uint64_t> buf_; // records of this process's rows, as bits
    snapshot_build build_;           // the printing process's
    // The printing process: the files of the snapshots, built in memory from
    // the pattern of the step's number of digits. The patterns are built
    // again when the root attributes change (share_head, set_identity).
    snapshot_images images_;
    std::vector<char> screen_buf_; // outscreen.txt's lines, before they are written
    std::vector<std::string> unsynced_;
    std::string failed_ = "output.txt";
    std::string token_; // of this process's temporary names
    // The printing process: the steps of the snapshots written, in order,
    // and how many of them output.xmf2 describes; the digest of the synced
    // ones (their names, sizes and bytes), read through read_buf_.
    std::vector<int> steps_;
    std::size_t described_ = 0;
    std::vector<std::string> undigested_;
    XXH3_state_t* files_ = nullptr;
    std::vector<char> read_buf_;

    // A process of several threads: snapshots written by writers of their
    // own, several at once, each from a slot of its own, while the steps go
    // on (SLITBEAM_HDF5_WRITERS=0: none, every snapshot written behind the
    // steps by the main thread).
    struct writing {
        record_buffer records; // the five records, one after the other
        int it = 0;
        double t = 0;
        patch_bounds bounds{};
        snapshot_layout places; // several processes: where the records go
        int create_err = 0;     // several processes: the printing one could not make the file
    };
    std::vector<writing> slots_;
    // The records of the snapshot that ends a chunk, copied block by block
    // by the threads that step the blocks as each reaches its step, with
    // the ends of their positions and the work beside (also), into a
    // buffer of their own (where one more than the slots fits): output then
    // swaps it with the free slot's. A snapshot the run never takes leaves
    // it to the next.
    class copy_ahead final : public alongside_rows {
      public:
        explicit copy_ahead(hdf5_snapshots& s) : s_(s) {}
        void rows(int slot, int r0, int r1) override;
        alongside_rows* also = nullptr;

      private:
        hdf5_snapshots& s_;
    };
    copy_ahead ahead_{*this};
    bool copies_ahead_ = false;
    record_buffer ahead_records_;
    int ahead_it_ = -1;                        // the step being copied there, -1: none
    std::unique_ptr<snapshot_build[]> builds_; // each writer's
    std::mutex hdf5_lock_;                     // HDF5 serves one thread at a time
    int pool_err_ = 0;                         // one process: a failed write, until settle tells it
    writer_pool::done_fn collected_;
    // The printing process, with the writers: the files' digest (add_file)
    // read by a writer of its own in the order they take their names while
    // the run goes on, so that the checkpoint at the end of a run finds it
    // made rather than reading hundreds of files first.
    std::vector<std::string> digest_names_; // by slot
    std::vector<char> digest_buf_;
    int digest_err_ = 0; // the first file that could not be read
    writer_pool::done_fn digested_;
    std::unique_ptr<writer_pool> digest_;
    // The file name, to the digest.
    void digest(const std::string& name) {
        const int k = digest_->acquire(digested_);
        digest_names_[static_cast<std::size_t>(k)] = name;
        digest_->hand_over(k);
    }
    // The printing process, with the writers: the snapshot files made, and
    // their room asked for, by a thread of their own, one at a time in the
    // order of the steps, each while its records are copied.
    std::string making_;        // the file being made
    int making_ahead_ = -1;     // the step whose file is made beside its chunk's steps, -1: none
    long long making_size_ = 0; // and its length
    int made_err_ = 0;
    writer_pool::done_fn made_;
    std::unique_ptr<writer_pool> maker_;
    // Makes name, with the room for size bytes asked for. errno value or 0.
    int make_file(const std::string& name, long long size) const;
    std::unique_ptr<writer_pool> pool_; // last: its writers end first
    // A writer: writes the snapshot of slot k into its file. errno value or 0.
    int write_slot(int k, int writer);
    // The main thread, in the order of the steps: the outcome of slot k.
    void written(int k, int err);
    // Whether snapshots are written so, and with how many writers.
    void start_writers();

    // Several processes (all writing with plain calls): every process's
    // writers write its share of each snapshot into the file the printing
    // process made; a snapshot takes its name once every process has
    // written it, at a settle, where the processes agree.
    bool shared_ = false;
    bool broken_ = false;                 // a failure agreed on
    std::vector<snapshot_layout> places_; // of the records, by the number of digits
    std::deque<int> waiting_;             // the steps handed over, not yet named
    long long finished_ = 0;              // the snapshots this process wrote, in order
    long long named_ = 0;                 // the snapshots named
    static constexpr long long no_failure = LLONG_MAX;
    // The first that failed on this process, and why (one process: the
    // first told).
    long long failed_step_ = no_failure;
    int failed_err_ = 0;
    // The printing process: the first snapshot that could not be named, and
    // why.
    long long unnamed_from_ = no_failure;
    int unnamed_err_ = 0;
    // The last snapshot's patch, until the settle that agrees on it: this
    // process's ends as keys of the smallest (order_key of each value of
    // to_largest, negated), and the printing process's slot, held back.
    bool patch_pending_ = false;
    long long patch_keys_[5] = {};
    int unpatched_ = -1;
    // The printing process: starts making the file of step it on the maker
    // where the places of its records are known; whether it did.
    bool start_making(int it);
    // Every process: the places of w's records and its file, made (by the
    // maker when making). errno value or 0, agreed where it ends the run at
    // once: the places, and one process's file; several processes' file
    // that the printing process could not make goes into w (create_err),
    // for its writer to tell.
    int share_file(writing& w, bool making);
    // A writer: this process's share of the snapshot in w. errno value or 0.
    int write_share(const writing& w, snapshot_build& b);
    // Every process: names the snapshots written by all; with every, once
    // each is. Agreed errno value or 0.
    int settle_shared(bool every);
    // Every process, its writes ended: the temporary files of the snapshots
    // not named go.
    void drop_waiting();
};

} // namespace hdf5_out

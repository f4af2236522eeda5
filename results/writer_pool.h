// Files written on threads of their own, beside the steps and beside each
// other: a ring of slots that the main thread fills in order and hands over,
// writers that take the slots handed over (the oldest first, any number at
// once), and the outcomes collected by the main thread in the order the slots
// were handed over. Files of their own each (a snapshot file per step) go to
// the disk side by side where one file's writes cannot: the page cache takes
// the writes of several files at once.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The writers of HDF5 snapshots of a run of one process and threads
// threads: SLITBEAM_HDF5_WRITERS (0 to 16) where it is set, else as many as
// the threads but one, three at most (more measured no faster).
int snapshot_writers(int threads);
// Why SLITBEAM_HDF5_WRITERS cannot be taken (set, but not a whole number from
// 0 to 16), or empty.
std::string snapshot_writers_refusal();

class writer_pool {
  public:
    // write(slot, writer): writes what the main thread put in slot, on the
    // thread of writer (0 to writers - 1); errno value or 0.
    using write_fn = std::function<int(int slot, int writer)>;
    // done(slot, err): the outcome of slot, on the main thread, in order.
    using done_fn = std::function<void(int slot, int err)>;

    writer_pool(int slots, int writers, write_fn write);
    // Waits for the slots handed over, then ends the writers (their outcomes
    // are not collected).
    ~writer_pool();
    writer_pool(const writer_pool&) = delete;
    writer_pool& operator=(const writer_pool&) = delete;

    // The main thread: the next slot to fill. When every slot is handed over
    // and not yet collected, waits for the oldest, collects it (done) and
    // gives that one.
    int acquire(const done_fn& done);
    // The main thread: the slot acquire gave, filled, for a writer to take.
    void hand_over(int slot);
    // The main thread: collects the outcomes of the written slots, oldest
    // first, up to the first still being written; with wait, every slot
    // handed over.
    void collect(bool wait, const done_fn& done);

  private:
    enum class state { free, handed, taken, written };
    void work(int writer);
    // The main thread: collects the oldest slot not collected (waiting for
    // its write with wait); false when, without wait, it is not written.
    bool collect_oldest(bool wait, const done_fn& done);

    write_fn write_;
    std::mutex lock_;
    std::condition_variable handed_, written_;
    std::vector<state> state_;
    std::vector<int> err_;
    int oldest_ = 0, count_ = 0; // the oldest slot not collected; slots not collected
    int next_take_ = 0;          // the oldest slot handed over and not taken
    bool ending_ = false;
    std::vector<std::thread> writers_;
};

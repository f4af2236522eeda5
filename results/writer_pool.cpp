#include "writer_pool.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {
// SLITBEAM_HDF5_WRITERS as a count from 0 to 16, -1 when it is set to
// anything else, -2 when it is not set.
int writers_asked() {
    const char* asked = std::getenv("SLITBEAM_HDF5_WRITERS");
    if (asked == nullptr) return -2;
    const std::string v = asked;
    if (v.empty() || v.size() > 2 || v.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const int n = std::stoi(v);
    return n <= 16 ? n : -1;
}
} // namespace

int snapshot_writers(int threads) {
    if (const int n = writers_asked(); n >= 0) return n;
    return std::clamp(threads - 1, 0, 3);
}

std::string snapshot_writers_refusal() {
    if (writers_asked() != -1) return {};
    return "SLITBEAM_HDF5_WRITERS=" + std::string(std::getenv("SLITBEAM_HDF5_WRITERS")) +
           ": needs a whole number of writer threads from 0 to 16 (unset: as many as the "
           "threads but one, three at most)";
}

writer_pool::writer_pool(int slots, int writers, write_fn write)
    : write_(std::move(write)), state_(static_cast<std::size_t>(slots), state::free),
      err_(static_cast<std::size_t>(slots), 0) {
    writers_.reserve(static_cast<std::size_t>(writers));
    for (int w = 0; w < writers; ++w)
        writers_.emplace_back([this, w] { work(w); });
}

writer_pool::~writer_pool() {
    {
        std::unique_lock<std::mutex> g(lock_);
        written_.wait(g, [this] {
            for (const state s : state_)
                if (s == state::handed || s == state::taken) return false;
            return true;
        });
        ending_ = true;
    }
    handed_.notify_all();
    for (std::thread& t : writers_)
        t.join();
}

bool writer_pool::collect_oldest(bool wait, const done_fn& done) {
    int err = 0;
    {
        std::unique_lock<std::mutex> g(lock_);
        if (wait)
            written_.wait(g, [this] { return state_[oldest_] == state::written; });
        else if (state_[oldest_] != state::written)
            return false;
        err = err_[oldest_];
        state_[oldest_] = state::free;
    }
    const int slot = oldest_;
    oldest_ = (oldest_ + 1) % static_cast<int>(state_.size());
    --count_;
    done(slot, err);
    return true;
}

int writer_pool::acquire(const done_fn& done) {
    const int n = static_cast<int>(state_.size());
    if (count_ == n) collect_oldest(true, done);
    return (oldest_ + count_) % n;
}

void writer_pool::hand_over(int slot) {
    {
        std::lock_guard<std::mutex> g(lock_);
        state_[slot] = state::handed;
        ++count_;
    }
    handed_.notify_one();
}

void writer_pool::collect(bool wait, const done_fn& done) {
    while (count_ > 0 && collect_oldest(wait, done)) {
    }
}

void writer_pool::work(int writer) {
    const int n = static_cast<int>(state_.size());
    for (;;) {
        int slot = 0;
        {
            std::unique_lock<std::mutex> g(lock_);
            handed_.wait(g, [this] { return ending_ || state_[next_take_] == state::handed; });
            if (ending_) return;
            slot = next_take_;
            state_[slot] = state::taken;
            next_take_ = (next_take_ + 1) % n;
        }
        const int err = write_(slot, writer);
        {
            std::lock_guard<std::mutex> g(lock_);
            err_[slot] = err;
            state_[slot] = state::written;
        }
        written_.notify_all();
    }
}

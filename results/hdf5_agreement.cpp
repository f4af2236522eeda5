// The agreement of the processes on the HDF5 snapshots: the head of their
// files, the particle patch of each snapshot, where its records lie, and
// when it takes its name.
#include "hdf5_agreement.h"

#include "file_safety.h"
#include "hdf5_writer.h"
#include "parallel.h"
#include "run_identity.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <unistd.h>
#include <utility>

namespace hdf5_out {

long long order_key(double v) {
    constexpr std::uint64_t top = 1ULL << 63;
    std::uint64_t u = std::bit_cast<std::uint64_t>(v);
    u = (u & top) != 0 ? ~u : u | top;
    return static_cast<long long>(u ^ top);
}
double from_order_key(long long k) {
    constexpr std::uint64_t top = 1ULL << 63;
    std::uint64_t u = static_cast<std::uint64_t>(k) ^ top;
    u = (u & top) != 0 ? u & ~top : ~u;
    return std::bit_cast<double>(u);
}

patch_bounds bounds_of(const double (&ends)[5], int nmax) {
    // Over the finite positions only: a diverged particle's inf or nan makes
    // the patch unbounded on that axis.
    patch_bounds b{};
    const bool finite = ends[0] == 0;
    for (int c = 0; c < 2; ++c) {
        const double low = -ends[1 + c], high = ends[3 + c];
        if (!finite || nmax <= 0 || low > high) {
            // Unbounded (or no particle): the whole axis.
            b.offset[c] = -DBL_MAX;
            b.extent[c] = HUGE_VAL;
            continue;
        }
        // The upper end offset + extent lies above every position: the
        // difference up to the next real above the highest, made larger in
        // growing steps while rounding keeps the sum there.
        double e = std::nextafter(high, HUGE_VAL) - low;
        for (double bump = std::nextafter(high, HUGE_VAL) - high; low + e <= high; bump *= 2)
            e += bump;
        b.offset[c] = low;
        b.extent[c] = e;
    }
    return b;
}

patch_bounds agreed_bounds(const position_ends& mine, int nmax) {
    double ends[5];
    mine.to_largest(ends);
    par::largest_each(ends, 5);
    return bounds_of(ends, nmax);
}

void hdf5_snapshots::share_head() {
    std::string head;
    if (par::printing_rank()) {
        const file_head h = local_head();
        head = h.date + '\n' + h.author;
    }
    par::broadcast(head);
    const std::size_t cut = head.find('\n');
    head_.date = head.substr(0, cut);
    head_.author = cut == std::string::npos ? "" : head.substr(cut + 1);
    token_ = new_temporary_token();
    images_.clear();
}

int hdf5_snapshots::share_file(writing& w, bool making) {
    // The places of the records: those of the pattern of the step's number
    // of digits, made by the printing process and told to every process the
    // first time.
    const std::size_t k = std::to_string(w.it).size();
    if (places_.size() <= k) places_.resize(k + 1);
    snapshot_layout& places = places_[k];
    int err = 0;
    if (places.size == 0) {
        if (par::printing_rank()) {
            const std::lock_guard<std::mutex> g(hdf5_lock_);
            bool made = false;
            build_.bounds = w.bounds;
            err = images_.make_pattern(build_, k, w.t, made);
            if (err == 0) places = images_.layout_of(k);
        }
        err = par::agree_errors(err);
        if (err == 0) par::from_owner(&places, sizeof places, par::printing_rank());
    }
    // The file, made by the printing process, with the room for its whole
    // length asked for. Several processes: a file the printing process
    // could not make is its writer's failure, agreed at a settle as any
    // failed write is, so that making a file waits for no other process.
    // Its room is still asked for before the next chunk's agreements, and
    // no process writes a later snapshot before those.
    const std::string name = hdf5_snapshot_name(w.it);
    const std::string temporary = temporary_of(name, token_);
    const bool agreed = err != 0;
    if (making) {
        maker_->collect(true, made_);
        if (err == 0) err = made_err_;
    } else if (err == 0 && par::printing_rank()) {
        err = make_file(temporary, places.size);
    }
    w.places = places;
    if (err != 0 && shared_ && !agreed) {
        w.create_err = err;
        return 0;
    }
    if (err != 0) {
        if (par::printing_rank()) ::unlink(at_run(temporary).c_str());
        // Those before it are still being written, and stay.
        if (shared_)
            broken_ = true;
        else
            failed_step_ = w.it;
        return fail(name, err);
    }
    return 0;
}

int hdf5_snapshots::settle_shared(bool every) {
    // With every: once more, so that the slot held back for its patch is
    // written too, and once more, so that a name that failed then is agreed
    // on at once.
    const int passes = every ? (patch_pending_ ? 3 : 2) : 1;
    for (int pass = 0; pass < passes; ++pass) {
        pool_->collect(every, collected_);
        // How far every process has written, in order, the first snapshot
        // that failed on any, the first that the printing process could not
        // name (at an earlier settle: told at this one), and the last
        // snapshot's patch.
        long long agreed[8] = {finished_, failed_step_, unnamed_from_};
        const bool patch = std::exchange(patch_pending_, false);
        if (patch) std::copy(patch_keys_, patch_keys_ + 5, agreed + 3);
        par::smallest_each(agreed, patch ? 8 : 3);
        if (patch && unpatched_ >= 0) {
            double ends[5];
            for (int j = 0; j < 5; ++j)
                ends[j] = -from_order_key(agreed[3 + j]);
            slots_[static_cast<std::size_t>(unpatched_)].bounds = bounds_of(ends, ctx_.p.nmax);
            pool_->hand_over(std::exchange(unpatched_, -1));
        }
        const long long done = agreed[0];
        const long long first_failed = std::min(agreed[1], agreed[2]);
        int err = 0;
        if (first_failed != no_failure) {
            // The printing process knows why a name failed; the process
            // where the first write failed knows why that did.
            int mine = 0;
            if (agreed[2] < agreed[1])
                mine = par::printing_rank() ? unnamed_err_ : 0;
            else if (failed_step_ == first_failed)
                mine = failed_err_;
            err = par::agree_errors(mine);
        }
        // The snapshots whole on every process before it take their names.
        while (named_ < done && !waiting_.empty() && waiting_.front() < first_failed) {
            const int it = waiting_.front();
            const std::string name = hdf5_snapshot_name(it);
            if (par::printing_rank() && std::rename(at_run(temporary_of(name, token_)).c_str(),
                                                    at_run(name).c_str()) != 0) {
                // It, and every one after it, keeps its temporary name (and
                // goes with the rest: drop_waiting).
                unnamed_from_ = it;
                unnamed_err_ = errno;
                break;
            }
            waiting_.pop_front();
            ++named_;
            if (!par::printing_rank()) continue;
            unsynced_.push_back(name);
            steps_.push_back(it);
            digest(name);
        }
        if (broken_) return 0; // told already
        if (err != 0) {
            broken_ = true;
            return fail(hdf5_snapshot_name(static_cast<int>(first_failed)), err);
        }
    }
    return 0;
}

void hdf5_snapshots::drop_waiting() {
    // Every process has ended its writes (an agreement is a barrier): the
    // temporary files of the snapshots that never took their names go.
    pool_->collect(true, collected_);
    par::agree_errors(0);
    if (par::printing_rank())
        for (const int it : waiting_)
            ::unlink(at_run(temporary_of(hdf5_snapshot_name(it), token_)).c_str());
    waiting_.clear();
}

} // namespace hdf5_out

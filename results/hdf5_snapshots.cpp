// The writers of the HDF5 snapshots and histogram: the snapshot files made,
// filled and named, by the main thread or by writers of their own beside the
// steps, and synced with the description for ParaView.
#include "hdf5_snapshots.h"

#include "file_safety.h"
#include "hdf5_writer.h"
#include "parallel.h"
#include "posix_file.h"
#include "result_files.h"
#include "snapshots.h"
#include "xdmf_description.h"

#include "hdf5_calls.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <memory>
#include <omp.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <xxhash.h>

namespace hdf5_out {

namespace {

// Rows copied into the record buffers per piece that a thread takes.
constexpr int rows_per_piece = 1 << 12;
// Where the threads sleep between the parallel parts of a run (waiting
// passively, as a run of more threads than cores does), waking them takes
// about as long as copying this many rows (measured: 0.14 ms on a virtual
// machine): up to so many are copied by the main thread alone.
constexpr int rows_alone_when_passive = 1 << 13;
// Behind the steps: the largest share of one snapshot so written (its five
// records, 40 bytes per particle: about 1.6 million particles per process).
constexpr long long behind_limit = 64LL << 20;

// The bytes of v as the files store them (float64 and uint64, little-endian).
constexpr std::uint64_t little_endian(std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(v);
    return v;
}

// Stores v at p, where the machine can without taking p's line into the
// caches: the records copied beside the steps are read next by a writer,
// after megabytes of others, and a store that first reads the line it
// writes doubles their traffic. stores_done, when a thread's stores are
// done, makes them seen by the others as plain stores are.
inline void store_past_caches(std::uint64_t* p, std::uint64_t v) {
#if defined(__x86_64__)
    _mm_stream_si64(reinterpret_cast<long long*>(p), static_cast<long long>(v));
#else
    *p = v;
#endif
}
inline void stores_done() {
#if defined(__x86_64__)
    _mm_sfence();
#endif
}

} // namespace

hdf5_snapshots::hdf5_snapshots(const run_context& ctx, bool behind)
    : ctx_(ctx), images_(ctx, head_) {
    const int ranks = par::rank_count();
    const long long most =
        ctx.p.nmax > 0 ? (static_cast<long long>(ctx.p.nmax) + ranks - 1) / ranks : 0;
    behind_ = behind && most * 8 * records <= behind_limit;
    buf_.resize(static_cast<std::size_t>(ctx.rows()) * (behind_ ? records : 1));
    if (par::printing_rank()) {
        files_ = XXH3_createState();
        if (files_ == nullptr) throw std::bad_alloc();
        XXH3_64bits_reset(files_);
        read_buf_.resize(1 << 20);
    }
    quiet_hdf5();
    const char* wait = std::getenv("OMP_WAIT_POLICY");
    if (wait != nullptr && strcasecmp(wait, "passive") == 0) rows_alone_ = rows_alone_when_passive;
    start_writers();
}

hdf5_snapshots::~hdf5_snapshots() {
    pool_.reset();
    maker_.reset();
    digest_.reset();
    XXH3_freeState(files_);
}

int hdf5_snapshots::create() {
    share_head();
    int err = par::printing_rank() ? remove_leftovers(true) : 0;
    // Whether the directory takes files, as the first snapshot's.
    const std::string first = hdf5_snapshot_name(0);
    if (err == 0 && par::printing_rank()) {
        err = probe_create(temporary_of(first, token_));
        ::unlink(at_run(temporary_of(first, token_)).c_str());
    }
    err = par::agree_errors(err);
    if (err != 0) failed_ = first;
    return err;
}

int hdf5_snapshots::reopen(long long) {
    share_head();
    const int err = par::agree_errors(par::printing_rank() ? remove_leftovers(false) : 0);
    if (err != 0) failed_ = ".";
    return err;
}

int hdf5_snapshots::settle(bool every) {
    if (!pool_) return settle_held();
    if (shared_) return broken_ ? 0 : settle_shared(every);
    // What the writers have done (so far, or all); a failed write ends the
    // run at the next chunk.
    pool_->collect(every, collected_);
    return std::exchange(pool_err_, 0);
}

int hdf5_snapshots::close() {
    if (pool_) pool_->collect(true, collected_);
    // The file made for a snapshot that the run did not take.
    if (making_ahead_ >= 0) {
        maker_->collect(true, made_);
        ::unlink(at_run(making_).c_str());
        making_ahead_ = -1;
    }
    if (shared_) {
        // After a failure too: those before it are whole on every
        // process once all writes are done.
        settle_shared(true);
        drop_waiting();
    }
    if (par::printing_rank() && described_ != steps_.size()) {
        write_xdmf(ctx_, steps_, temporary_of(xdmf_name, token_));
        described_ = steps_.size();
    }
    return 0;
}

file_failure hdf5_snapshots::write_histogram(int it) {
    const file_failure f = screen_buf_.empty()
                               ? outhist(ctx_.hist.data(), ctx_.p.yd, ctx_.p.ns)
                               : outhist(ctx_.hist.data(), ctx_.p.yd, ctx_.p.ns, screen_buf_);
    return f ? f : write_hdf5_histogram(ctx_, it, head_.identity, verdicts_);
}

void hdf5_snapshots::copy_rows(std::uint64_t* to, std::size_t stride, int c0, int c1, int r0,
                               int r1) const {
    const double* s = ctx_.state.data();
    for (int c = c0; c < c1; ++c) {
        std::uint64_t* b = to + static_cast<std::size_t>(c - c0) * stride;
        if (c < 4) {
            for (int r = r0; r < r1; ++r)
                b[r] = little_endian(
                    std::bit_cast<std::uint64_t>(s[4 * static_cast<std::size_t>(r) + c]));
        } else {
            for (int r = r0; r < r1; ++r)
                b[r] = little_endian(static_cast<std::uint64_t>(ctx_.first) +
                                     static_cast<std::uint64_t>(r) + 1);
        }
    }
}

void hdf5_snapshots::fill(std::uint64_t* to, int c0, int c1, alongside_rows* also,
                          position_ends* ends) {
    const int rows = ctx_.rows();
    const int pieces = (rows + rows_per_piece - 1) / rows_per_piece;
    const double* s = ctx_.state.data();
    if (ends != nullptr) std::fill(thread_ends_.begin(), thread_ends_.end(), position_ends{});
    const int team = rows <= rows_alone_ ? 1 : ctx_.threads;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int k = 0; k < pieces; ++k) {
        const int r0 = k * rows_per_piece;
        const int r1 = std::min(rows, r0 + rows_per_piece);
        copy_rows(to, static_cast<std::size_t>(rows), c0, c1, r0, r1);
        if (also != nullptr) also->rows(omp_get_thread_num(), r0, r1);
        if (ends != nullptr)
            thread_ends_[static_cast<std::size_t>(omp_get_thread_num())].add(s, r0, r1);
    }
    if (ends != nullptr)
        for (const position_ends& e : thread_ends_)
            ends->add(e);
}

void hdf5_snapshots::copy_ahead::rows(int slot, int r0, int r1) {
    // The four records of the state (the particles' numbers are there
    // already), past the caches.
    const double* st = s_.ctx_.state.data();
    const std::size_t stride = static_cast<std::size_t>(s_.ctx_.rows());
    for (int c = 0; c < 4; ++c) {
        std::uint64_t* b = s_.ahead_records_.data() + static_cast<std::size_t>(c) * stride;
        for (int r = r0; r < r1; ++r)
            store_past_caches(b + r, little_endian(std::bit_cast<std::uint64_t>(
                                         st[4 * static_cast<std::size_t>(r) + c])));
    }
    stores_done();
    s_.thread_ends_[static_cast<std::size_t>(slot)].add(s_.ctx_.state.data(), r0, r1);
    if (also != nullptr) also->rows(slot, r0, r1);
}

alongside_rows* hdf5_snapshots::rows_ahead(int it, alongside_rows* also) {
    if (!copies_ahead_) return nullptr;
    if (ahead_it_ != it) {
        ahead_it_ = it;
        std::fill(thread_ends_.begin(), thread_ends_.end(), position_ends{});
        // Its file is made meanwhile too.
        if (!!images_.patterned() && start_making(it)) making_ahead_ = it;
    }
    ahead_.also = also;
    return &ahead_;
}

int hdf5_snapshots::output(int it, double t, alongside_rows* also) {
    if (pool_) {
        // The next free slot, filled on the threads (or beside the steps
        // already), goes to a writer.
        const int k = pool_->acquire(collected_);
        writing& w = slots_[static_cast<std::size_t>(k)];
        w.it = it;
        w.t = t;
        w.create_err = 0;
        // The file is made beside the copies where its length is known.
        const bool making =
            std::exchange(making_ahead_, -1) == it || (!!images_.patterned() && start_making(it));
        position_ends ends;
        if (std::exchange(ahead_it_, -1) == it) {
            w.records.swap(ahead_records_);
            for (const position_ends& e : thread_ends_)
                ends.add(e);
        } else {
            fill(w.records.data(), 0, records, also, &ends);
        }
        // Several processes: the patch is agreed at the next settle, and
        // the printing process's writer (which writes it) takes the slot
        // only then; this process's own ends stand in for the first
        // pattern of a number of digits (every snapshot writes its own).
        if (shared_) {
            double mine[5];
            ends.to_largest(mine);
            for (int j = 0; j < 5; ++j)
                patch_keys_[j] = order_key(-mine[j]);
            patch_pending_ = true;
            w.bounds = bounds_of(mine, ctx_.p.nmax);
        } else {
            w.bounds = agreed_bounds(ends, ctx_.p.nmax);
        }
        // The files are made, and their room asked for, in the order of the
        // steps: on a file system that fills up, no snapshot takes the room
        // of one before it.
        if (!!images_.patterned()) {
            if (const int err = share_file(w, making); err != 0) return err;
        }
        if (shared_) waiting_.push_back(it);
        if (shared_ && par::printing_rank())
            unpatched_ = k;
        else
            pool_->hand_over(k);
        return 0; // the outcome comes with settle
    }
    run(); // a snapshot still waiting goes first: buf_ is needed again
    position_ends ends;
    ends.add(ctx_.state.data(), 0, ctx_.rows());
    build_.bounds = agreed_bounds(ends, ctx_.p.nmax);
    if (!behind_) return write(it, t, also);
    fill(buf_.data(), 0, records, also);
    hold(it, t);
    return 0; // the writes, and their agreement, come with settle
}

bool hdf5_snapshots::start_making(int it) {
    const std::size_t k = std::to_string(it).size();
    if (!maker_ || places_.size() <= k || places_[k].size == 0) return false;
    maker_->acquire(made_);
    making_ = temporary_of(hdf5_snapshot_name(it), token_);
    making_size_ = places_[k].size;
    maker_->hand_over(0);
    return true;
}

int hdf5_snapshots::make_file(const std::string& name, long long size) const {
    // Several processes: the others' writers may come first and make it
    // (write_share).
    const int fd =
        shared_ ? par::posix::open_shared(name.c_str()) : par::posix::open_new(name.c_str());
    if (fd < 0) return errno;
    par::posix::reserve(fd, 0, size);
    return ::close(fd) != 0 ? errno : 0;
}

int hdf5_snapshots::write_share(const writing& w, snapshot_build& b) {
    // The printing process copies the metadata in, built from the pattern
    // (HDF5 on one thread at a time; the rest are plain calls on files of
    // this writer's own); every process writes its particles' share of each
    // record.
    if (w.create_err != 0) return w.create_err;
    int err = 0;
    if (par::printing_rank()) {
        const std::lock_guard<std::mutex> g(hdf5_lock_);
        b.bounds = w.bounds;
        err = images_.build(b, w.it, w.t);
    }
    // Made by share_file (several processes: by the first to open it);
    // made here (one process) when every file is built anew, its records
    // where its own metadata puts them.
    const std::string temporary = temporary_of(hdf5_snapshot_name(w.it), token_);
    const int fd = err != 0               ? -1
                   : !images_.patterned() ? par::posix::open_new(temporary.c_str())
                   : shared_              ? par::posix::open_shared(temporary.c_str())
                                          : par::posix::open_made(temporary.c_str());
    if (err == 0 && fd < 0) err = errno;
    if (err == 0 && !images_.patterned()) par::posix::reserve(fd, 0, b.layout.size);
    if (err == 0 && par::printing_rank()) err = b.image.copy_to(fd, b.layout, ctx_.p.nmax);
    const snapshot_layout& places = !images_.patterned() ? b.layout : w.places;
    const std::size_t rows = static_cast<std::size_t>(ctx_.rows());
    const long long at = 8LL * ctx_.first;
    for (int c = 0; c < records && err == 0 && rows > 0; ++c)
        err = par::posix::write_at(fd, places.offset[c] + at,
                                   reinterpret_cast<const char*>(w.records.data() + c * rows),
                                   8 * rows);
    // Its own writes start for the disk at once (see start_writeback).
    if (err == 0) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (fd >= 0 && ::close(fd) != 0 && err == 0) err = errno;
    return err;
}

int hdf5_snapshots::write_slot(int k, int writer) {
    const writing& w = slots_[static_cast<std::size_t>(k)];
    snapshot_build& b = builds_[static_cast<std::size_t>(writer)];
    int err = write_share(w, b);
    if (shared_) return err; // named at a settle once every process has written it
    // One process: only a whole file gets the name, at once.
    const std::string name = hdf5_snapshot_name(w.it);
    const std::string temporary = temporary_of(name, token_);
    if (err == 0)
        err = std::rename(at_run(temporary).c_str(), at_run(name).c_str()) == 0 ? 0 : errno;
    if (err != 0) ::unlink(at_run(temporary).c_str());
    return err;
}

void hdf5_snapshots::written(int k, int err) {
    const int it = slots_[static_cast<std::size_t>(k)].it;
    if (shared_) {
        // Named once every process has written its share (settle_shared).
        ++finished_;
        if (err != 0 && failed_step_ == no_failure) {
            failed_step_ = it;
            failed_err_ = err;
        }
        return;
    }
    const std::string name = hdf5_snapshot_name(it);
    if (err == 0 && it < failed_step_) {
        unsynced_.push_back(name);
        steps_.push_back(it);
        digest(name);
        return;
    }
    if (err == 0) {
        // Written beside an earlier one that failed: a failed run keeps the
        // snapshots before its failure only.
        ::unlink(at_run(name).c_str());
        return;
    }
    if (it < failed_step_) {
        failed_step_ = it;
        pool_err_ = err;
        failed_ = name;
    }
}

int hdf5_snapshots::write(int it, double t, alongside_rows* also) {
    const std::string name = hdf5_snapshot_name(it);
    const std::string temporary = temporary_of(name, token_);
    // The printing process builds the file in memory, where HDF5's writes
    // cannot fail half-way; then every process writes with plain calls into
    // the temporary file, the printing process the metadata, each its own
    // particles' share of the records: a write that fails on any process is
    // an errno value there, agreed by all, and no process waits inside HDF5
    // for another.
    int err = par::agree_errors(par::printing_rank() ? images_.build(build_, it, t) : 0);
    if (err != 0) return fail(name, err);
    snapshot_layout& layout = build_.layout;
    par::from_owner(&layout, sizeof layout, par::printing_rank());
    // Made anew, never through a link; it takes its whole length from the
    // writes (the metadata up to the end of the image, the records up to
    // the end of theirs).
    par::shared_file f;
    err = f.create_new(temporary.c_str()); // agreed
    const long long share = 8LL * ctx_.rows(), at = 8LL * ctx_.first;
    if (err == 0) {
        if (par::printing_rank()) {
            f.reserve(0, layout.size);
            err = build_.image.copy_to(f, layout, ctx_.p.nmax);
        }
        err = par::agree_errors(err);
    }
    for (int c = 0; c < records && err == 0 && ctx_.p.nmax > 0; ++c) {
        if (!behind_) fill(buf_.data(), c, c + 1, c == 0 ? also : nullptr);
        const std::uint64_t* data =
            buf_.data() + (behind_ ? static_cast<std::size_t>(c) * ctx_.rows() : 0);
        err =
            par::agree_errors(f.write_at(layout.offset[c] + at, reinterpret_cast<const char*>(data),
                                         static_cast<std::size_t>(share)));
    }
    const int closed = f.close();
    if (err == 0) err = closed;
    // Only a whole file gets the name.
    if (err == 0 && par::printing_rank())
        err = std::rename(at_run(temporary).c_str(), at_run(name).c_str()) == 0 ? 0 : errno;
    err = par::agree_errors(err);
    if (err != 0) {
        if (par::printing_rank()) ::unlink(at_run(temporary).c_str());
        return fail(name, err);
    }
    if (par::printing_rank()) {
        unsynced_.push_back(name);
        steps_.push_back(it);
        start_writeback(name);
    }
    return 0;
}

void hdf5_snapshots::start_writers() {
    // Writers where the steps leave threads to spare and every snapshot is
    // this process's alone; as many slots as fit where one snapshot written
    // behind the steps would (two at least), two for each writer at most.
    const int writers = snapshot_writers(ctx_.threads);
    // The same answer on every process: from the largest share.
    const int ranks = par::rank_count();
    const long long most = (static_cast<long long>(std::max(ctx_.p.nmax, 1)) + ranks - 1) / ranks;
    // One of them, where three fit, takes the records copied beside the
    // steps (copy_ahead).
    const long long fit = behind_limit / (8LL * records * most);
    const bool ahead = fit >= 3;
    const long long slots = std::min<long long>(2LL * writers, ahead ? fit - 1 : fit);
    if (!behind_ || writers < 1 || slots < 2) return;
    // Several processes: where every one writes with plain calls, and every
    // snapshot's records lie where its pattern puts them.
    if (ranks > 1 && (!par::posix_files() || !images_.patterned())) return;
    shared_ = ranks > 1;
    buf_.clear();
    buf_.shrink_to_fit();
    slots_.resize(static_cast<std::size_t>(slots));
    thread_ends_.resize(static_cast<std::size_t>(std::max(1, ctx_.threads)));
    for (writing& w : slots_)
        w.records.resize(static_cast<std::size_t>(ctx_.rows()) * records);
    copies_ahead_ = ahead;
    if (ahead) ahead_records_.resize(static_cast<std::size_t>(ctx_.rows()) * records);
    // The particles' numbers, the same in every snapshot, once in each.
    const std::size_t rows = static_cast<std::size_t>(ctx_.rows());
    for (writing& w : slots_)
        copy_rows(w.records.data() + 4 * rows, rows, 4, records, 0, ctx_.rows());
    if (ahead) copy_rows(ahead_records_.data() + 4 * rows, rows, 4, records, 0, ctx_.rows());
    builds_ = std::make_unique<snapshot_build[]>(static_cast<std::size_t>(writers));
    collected_ = [this](int k, int err) { written(k, err); };
    if (par::printing_rank()) {
        constexpr int digest_slots = 8;
        digest_names_.resize(digest_slots);
        digest_buf_.resize(1 << 20);
        digested_ = [this](int, int err) {
            if (digest_err_ == 0) digest_err_ = err;
        };
        digest_ = std::make_unique<writer_pool>(digest_slots, 1, [this](int k, int) {
            return add_file(files_, digest_names_[static_cast<std::size_t>(k)], digest_buf_);
        });
        made_ = [this](int, int err) { made_err_ = err; };
        maker_ = std::make_unique<writer_pool>(
            1, 1, [this](int, int) { return make_file(making_, making_size_); });
    }
    pool_ = std::make_unique<writer_pool>(static_cast<int>(slots), writers,
                                          [this](int k, int w) { return write_slot(k, w); });
}

} // namespace hdf5_out

// Whether the HDF5 library loads: --format hdf5 is refused before a run
// starts where it does not.
bool hdf5_built() {
    return hdf5_calls::loaded();
}

std::string hdf5_snapshot_name(int it) {
    return "output_" + std::to_string(it) + ".h5";
}

std::unique_ptr<result_sink> make_hdf5_snapshots(const run_context& ctx, bool behind) {
    if (!hdf5_calls::loaded()) return nullptr;
    return std::make_unique<hdf5_out::hdf5_snapshots>(ctx, behind);
}

file_failure write_hdf5_histogram(const run_context& ctx, int it, std::uint64_t identity,
                                  const run_verdicts& verdicts) {
    using namespace hdf5_out;
    // Built by the printing process alone in memory, then written with
    // plain calls into a temporary file renamed when it is whole.
    static const char* const name = "outscreen.h5";
    if (!hdf5_calls::loaded()) return {name, "create", ENOSYS};
    const std::string temporary = temporary_of(name, local_token());
    quiet_hdf5();
    int err = probe_create(temporary);
    if (err != 0) {
        ::unlink(at_run(temporary).c_str());
        return {name, "create", err};
    }
    file_head head = local_head();
    head.identity = identity;
    h5 fapl(with_format(H5Pcreate(H5P_FILE_ACCESS)), H5Pclose);
    file_failure failure;
    file_image image;
    if (const int e = image.begin(); e != 0) {
        failure = {name, "write", e};
    } else {
        h5 file(fapl.ok() ? H5Fcreate(image.path().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl) : -1,
                close_file);
        if (!file.ok()) {
            failure = {name, "write", failure_errno()};
        } else {
            const bool written = write_histogram_content(file, ctx, head, it, verdicts);
            const bool closed = file.close();
            if (!written || !closed) failure = {name, "write", failure_errno()};
        }
    }
    if (!failure) {
        if (const int e = image.take(); e != 0) failure = {name, "write", e};
    }
    if (!failure) {
        if (const int e = image.copy_to(temporary); e != 0) failure = {name, "write", e};
    }
    if (!failure && std::rename(at_run(temporary).c_str(), at_run(name).c_str()) != 0)
        failure = {name, "write", errno};
    if (failure) {
        ::unlink(at_run(temporary).c_str());
        return failure;
    }
    // The name on disk too.
    const int dir = ::open(at_run(".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int e = dir < 0 ? errno : par::posix::sync(dir);
    if (dir >= 0) ::close(dir);
    if (e != 0) failure = {".", "sync", e};
    return failure;
}

// Writing output.txt at computed offsets.
#include "snapshots.h"

#include "layout.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <omp.h>
#include <thread>
#include <utility>

// The writer of its own and what the main thread hands it. Snapshot h (from
// 0, in the order handed over) stands in slot h % slots: handed counts the
// snapshots handed over, written those the writer is done with, and
// ready[slot * pieces + k] becomes 1 once piece k of the slot's snapshot is
// formatted.
struct snapshot_file::own_writer {
    own_writer(int n, int s)
        : pieces(n), slots(s), ready(new std::atomic<int>[static_cast<std::size_t>(n) * s]) {}
    std::mutex lock;
    std::condition_variable change;
    long long handed = 0, written = 0;
    bool ending = false;
    int it[2] = {0, 0}; // the snapshot in each slot
    double t[2] = {0, 0};
    int err = 0;     // the first failed write since the main thread asked
    int stopped = 0; // the writer's: the first failed write; nothing after it is written
    const int pieces, slots;
    std::unique_ptr<std::atomic<int>[]> ready;
    std::thread thread;
};

class snapshot_file::ahead_rows final : public alongside_rows {
  public:
    explicit ahead_rows(snapshot_file& f) : f_(f) {}
    void rows(int, int r0, int r1) override { f_.format_ahead(r0, r1); }

  private:
    snapshot_file& f_;
};

namespace {

constexpr const char* file_name = "output.txt";
// Particle lines formatted before they are written: about 1 MiB, which stays
// in the cache of the core that formats and writes it.
constexpr int lines_per_piece = 1 << 14;
// Behind the steps: the largest share of particle lines of one snapshot so
// written (about a million particles per process), and the pieces that the
// threads take to format them.
constexpr long long behind_limit = 64LL << 20;
constexpr int lines_per_behind_piece = 1 << 10;
// The writes of a snapshot behind the steps: 1 MiB each (the system takes
// one very long write more slowly than the same bytes in such pieces).
constexpr std::size_t behind_write = std::size_t{1} << 20;

} // namespace

int snapshot_interval(const run_parameters& p) {
    return p.itmax >= 1 ? p.itmax / p.nout : 1;
}

bool is_snapshot_step(const run_parameters& p, int it) {
    return it % snapshot_interval(p) == 0;
}

snapshot_file::snapshot_file(const run_context& ctx, bool behind)
    : nmax_(ctx.p.nmax), nbar_(ctx.p.nbar), interval_(snapshot_interval(ctx.p)), ctx_(ctx) {
    // Behind the steps where the largest share of any process fits; else one
    // piece per thread where every thread may write, or one piece per thread
    // formatted at a time and written by the main thread.
    const int ranks = par::rank_count();
    const long long most = nmax_ > 0 ? (static_cast<long long>(nmax_) + ranks - 1) / ranks : 0;
    behind_ = behind && most * particle_line <= behind_limit;
    // A writer of its own where the file is written with plain calls, which
    // any thread may make.
    if (behind_ && ranks == 1 && par::posix_files() && ctx.threads > 1) {
        const int pieces = (ctx.rows() + lines_per_behind_piece - 1) / lines_per_behind_piece;
        const long long share = static_cast<long long>(ctx.rows()) * particle_line;
        const int slots = 2 * share <= behind_limit ? 2 : 1;
        buf_.resize(static_cast<std::size_t>(slots * share));
        writer_ = std::make_unique<own_writer>(pieces, slots);
        if (slots == 2) ahead_ = std::make_unique<ahead_rows>(*this);
        writer_->thread = std::thread([this] { write_pieces(); });
    } else if (behind_) {
        buf_.resize(static_cast<std::size_t>(ctx.rows()) * particle_line);
    } else {
        const std::size_t piece = static_cast<std::size_t>(std::min(ctx.rows(), lines_per_piece));
        buf_.resize(static_cast<std::size_t>(ctx.threads) * piece * particle_line);
    }
}

long long snapshot_file::snapshot_offset(int it) const {
    const long long bars = (nbar_ > 0 ? static_cast<long long>(nbar_) * bar_line : 0) + 2;
    const long long size =
        header_line + (nmax_ > 0 ? static_cast<long long>(nmax_) : 0) * particle_line + 2;
    const long long iv = interval_ < 0 ? -static_cast<long long>(interval_) : interval_;
    return bars + it / iv * size;
}

long long snapshot_file::length_after(int it) const {
    return snapshot_offset(it) + header_line +
           (nmax_ > 0 ? static_cast<long long>(nmax_) : 0) * particle_line + 2;
}

int snapshot_file::create() {
    const int err = file_.create(file_name);
    return err;
}

int snapshot_file::put(long long offset, const char* data, std::size_t len) {
    const int err = file_.write_at(offset, data, len);
    if (err == 0 && told_ != nullptr) told_->wrote(offset, data, len);
    return err;
}

int snapshot_file::write_bars() {
    // The bar block: bar lines, then two empty lines.
    std::vector<char> bars(static_cast<std::size_t>(nbar_ > 0 ? nbar_ : 0) * bar_line + 2);
    char* p = bars.data();
    for (int i = 0; i < nbar_; ++i) {
        const double v[2] = {ctx_.xbar[static_cast<std::size_t>(i)],
                             ctx_.ybar[static_cast<std::size_t>(i)]};
        p = put_i5_4e15(p, i + 1, v, 2);
    }
    *p++ = '\n';
    *p++ = '\n';
    return put(0, bars.data(), static_cast<std::size_t>(p - bars.data()));
}

int snapshot_file::reopen(long long length) {
    return file_.reopen(file_name, length);
}

void snapshot_file::format_rows(char* buf, int lo, int hi, alongside_rows* also) const {
    for (int i = lo; i < hi; ++i)
        put_i5_4e15(buf + static_cast<std::size_t>(i - lo) * particle_line, i + 1,
                    ctx_.state.data() + 4 * static_cast<std::size_t>(i - ctx_.first), 4);
    if (also != nullptr) also->rows(omp_get_thread_num(), lo - ctx_.first, hi - ctx_.first);
}

long long snapshot_file::share_offset(long long at) const {
    return at + header_line + static_cast<long long>(ctx_.first) * particle_line;
}

int snapshot_file::write_head(long long at, int it, double t) {
    // This process's blocks of the snapshot, the header's with the printing
    // process's; then the bar block before snapshot 0, and the header.
    const long long mine = share_offset(at);
    const long long len = static_cast<long long>(ctx_.rows()) * particle_line;
    if (!par::printing_rank()) {
        file_.reserve(mine, len);
        return 0;
    }
    file_.reserve(at, mine + len - at);
    const int err = it == 0 ? write_bars() : 0;
    if (err != 0) return err;
    char head[header_line];
    put_header(head, it, t, nmax_);
    return put(at, head, header_line);
}

void snapshot_file::format_share(char* lines, std::atomic<int>* ready, alongside_rows* also) {
    const int pieces = (ctx_.rows() + lines_per_behind_piece - 1) / lines_per_behind_piece;
#pragma omp parallel for schedule(dynamic, 1) num_threads(ctx_.threads)
    for (int k = 0; k < pieces; ++k) {
        const int lo = ctx_.first + k * lines_per_behind_piece;
        const int hi = std::min(ctx_.last, lo + lines_per_behind_piece);
        format_rows(lines + static_cast<std::size_t>(k) * lines_per_behind_piece * particle_line,
                    lo, hi, also);
        if (ready != nullptr) {
            ready[k].store(1, std::memory_order_release);
            ready[k].notify_one();
        }
    }
}

char* snapshot_file::slot_lines(int slot) {
    return buf_.data() + static_cast<std::size_t>(slot) * ctx_.rows() * particle_line;
}

void snapshot_file::write_pieces() {
    own_writer& w = *writer_;
    const std::size_t piece = static_cast<std::size_t>(lines_per_behind_piece) * particle_line;
    const std::size_t len = static_cast<std::size_t>(ctx_.rows()) * particle_line;
    for (;;) {
        int it = 0, slot = 0;
        double t = 0;
        {
            std::unique_lock<std::mutex> g(w.lock);
            w.change.wait(g, [&w] { return w.ending || w.handed > w.written; });
            if (w.ending) return;
            slot = static_cast<int>(w.written % w.slots);
            it = w.it[slot];
            t = w.t[slot];
        }
        const char* const lines = slot_lines(slot);
        std::atomic<int>* const ready = w.ready.get() + static_cast<std::size_t>(slot) * w.pieces;
        // In the order of a writer from the front, as write_lines: the
        // pieces formatted so far one after another, up to behind_write
        // bytes in one write.
        const long long at = snapshot_offset(it);
        const long long mine = share_offset(at);
        int err = w.stopped != 0 ? w.stopped : write_head(at, it, t);
        for (int k = 0; k < w.pieces && err == 0;) {
            ready[k].wait(0, std::memory_order_acquire);
            int k1 = k + 1;
            while (k1 < w.pieces && static_cast<std::size_t>(k1 - k) * piece < behind_write &&
                   ready[k1].load(std::memory_order_acquire) != 0)
                ++k1;
            const std::size_t from = static_cast<std::size_t>(k) * piece;
            const std::size_t to = std::min(len, static_cast<std::size_t>(k1) * piece);
            err = put(mine + static_cast<long long>(from), lines + from, to - from);
            k = k1;
        }
        if (err == 0) err = write_trailer(it);
        // The snapshot on its way to the disk while the next ones are
        // written, so that the sync at the end has little left to wait for.
        if (err == 0) file_.start_writeback(at, length_after(it) - at);
        if (w.stopped == 0) w.stopped = err;
        {
            std::lock_guard<std::mutex> g(w.lock);
            ++w.written;
            if (w.err == 0) w.err = err;
        }
        w.change.notify_all();
    }
}

int snapshot_file::free_slot() {
    own_writer& w = *writer_;
    std::unique_lock<std::mutex> g(w.lock);
    w.change.wait(g, [&w] { return w.written > w.handed - w.slots; });
    return static_cast<int>(w.handed % w.slots);
}

void snapshot_file::hand_over(int it, double t, bool formatted) {
    own_writer& w = *writer_;
    {
        std::lock_guard<std::mutex> g(w.lock);
        const int slot = static_cast<int>(w.handed % w.slots);
        std::atomic<int>* const ready = w.ready.get() + static_cast<std::size_t>(slot) * w.pieces;
        for (int k = 0; k < w.pieces; ++k)
            ready[k].store(formatted ? 1 : 0, std::memory_order_relaxed);
        w.it[slot] = it;
        w.t[slot] = t;
        ++w.handed;
    }
    w.change.notify_all();
}

alongside_rows* snapshot_file::rows_ahead(int it, alongside_rows* also) {
    if (!ahead_) return nullptr;
    // A chunk that paused goes on: the rows formatted before the pause stay.
    if (ahead_it_ == it) return ahead_.get();
    ahead_it_ = it;
    ahead_lines_ = slot_lines(free_slot());
    ahead_also_ = also;
    ahead_rows_.store(0, std::memory_order_relaxed);
    return ahead_.get();
}

void snapshot_file::format_ahead(int r0, int r1) {
    format_rows(ahead_lines_ + static_cast<std::size_t>(r0) * particle_line, ctx_.first + r0,
                ctx_.first + r1, ahead_also_);
    ahead_rows_.fetch_add(r1 - r0, std::memory_order_relaxed);
}

int snapshot_file::wait_written(bool take) {
    own_writer& w = *writer_;
    std::unique_lock<std::mutex> g(w.lock);
    w.change.wait(g, [&w] { return w.written == w.handed; });
    return take ? std::exchange(w.err, 0) : 0;
}

snapshot_file::~snapshot_file() {
    if (!writer_) return;
    {
        std::lock_guard<std::mutex> g(writer_->lock);
        writer_->ending = true;
    }
    writer_->change.notify_all();
    writer_->thread.join();
}

int snapshot_file::output(int it, double t, alongside_rows* also) {
    if (writer_) {
        // Every row formatted beside the steps: the writer takes them as
        // they are. Else the slot once the writer is done with what it held,
        // then the writer told of this snapshot before its pieces are
        // formatted: it writes each as soon as it is done.
        const bool ready = ahead_it_ == it && ahead_rows_.load() == ctx_.rows();
        ahead_it_ = -1;
        if (ready) {
            hand_over(it, t, true);
            return 0;
        }
        const int slot = free_slot();
        hand_over(it, t, false);
        format_share(slot_lines(slot),
                     writer_->ready.get() + static_cast<std::size_t>(slot) * writer_->pieces, also);
        return 0; // the rest of the writes go on beside the steps; settle tells
    }
    run(); // a snapshot still waiting goes first: buf_ is needed again
    const int rows = ctx_.rows();
    if (behind_) {
        format_share(buf_.data(), nullptr, also);
        hold(it, t);
        return 0; // the writes, and their agreement, come with settle
    }

    const long long at = snapshot_offset(it);
    int err = write_head(at, it, t);
    // The rows of this process in pieces; each piece is formatted into a
    // buffer of the thread that takes it, and written at its offset: by that
    // thread where the file can be written from several threads at once,
    // else by the main thread once a round of pieces is formatted.
    const int pieces = (rows + lines_per_piece - 1) / lines_per_piece;
    const std::size_t piece_bytes = buf_.size() / static_cast<std::size_t>(ctx_.threads);
    const bool concurrent = file_.concurrent_writes();
    const int round = concurrent ? pieces : ctx_.threads;
    const long long lines_at = at + header_line;
    for (int r0 = 0; r0 < pieces && err == 0; r0 += round) {
        const int r1 = std::min(pieces, r0 + round);
        // The writes in the order of the pieces, none after a failed one,
        // so that a failure leaves what a writer from the front would have.
        int failed = 0;
#pragma omp parallel for ordered schedule(dynamic, 1) num_threads(ctx_.threads)
        for (int k = r0; k < r1; ++k) {
            const int lo = ctx_.first + k * lines_per_piece;
            const int hi = std::min(ctx_.last, lo + lines_per_piece);
            const int slot = concurrent ? omp_get_thread_num() : k - r0;
            char* const buf = buf_.data() + static_cast<std::size_t>(slot) * piece_bytes;
            format_rows(buf, lo, hi, also);
            if (concurrent) {
#pragma omp ordered
                if (failed == 0)
                    failed = put(lines_at + static_cast<long long>(lo) * particle_line, buf,
                                 static_cast<std::size_t>(hi - lo) * particle_line);
            }
        }
        err = failed;
        for (int k = r0; k < r1 && !concurrent && err == 0; ++k) {
            const int lo = ctx_.first + k * lines_per_piece;
            const int hi = std::min(ctx_.last, lo + lines_per_piece);
            err = put(lines_at + static_cast<long long>(lo) * particle_line,
                      buf_.data() + static_cast<std::size_t>(k - r0) * piece_bytes,
                      static_cast<std::size_t>(hi - lo) * particle_line);
        }
    }
    if (err == 0) err = write_trailer(it);
    return par::agree_errors(err);
}

int snapshot_file::write_held(int it, double t) {
    return write_lines(it, t, buf_.data());
}

int snapshot_file::write_lines(int it, double t, const char* lines) {
    // In the order of a writer from the front: the bar block and the header,
    // this process's lines from the first to the last, the two empty lines
    // last.
    const long long at = snapshot_offset(it);
    const long long mine = share_offset(at);
    const std::size_t len = static_cast<std::size_t>(ctx_.rows()) * particle_line;
    int err = write_head(at, it, t);
    for (std::size_t o = 0; err == 0 && o < len; o += behind_write)
        err = put(mine + static_cast<long long>(o), lines + o, std::min(len - o, behind_write));
    if (err == 0) err = write_trailer(it);
    if (err == 0) file_.start_writeback(at, length_after(it) - at); // as write_pieces
    return err;
}

int snapshot_file::settle(bool) {
    // One process with a writer of its own: nothing to agree on.
    return writer_ ? wait_written(true) : settle_held();
}

int snapshot_file::write_trailer(int it) {
    // Two empty lines end the snapshot, written last, so that a write that
    // fails leaves the file as a writer from the front would have left it.
    return par::printing_rank() ? put(length_after(it) - 2, "\n\n", 2) : 0;
}

int snapshot_file::sync() {
    // Every snapshot handed over is written first (a failure among them
    // waits for settle, as it would behind the steps).
    if (writer_) wait_written(false);
    return par::agree_errors(file_.sync());
}

int snapshot_file::close() {
    if (writer_) wait_written(false);
    return file_.close();
}

void snapshot_file::reserve_histogram() {
    screen_buf_.resize(outhist_buffer_size(ctx_.p.ns));
}

file_failure snapshot_file::write_histogram(int) {
    if (screen_buf_.empty()) return outhist(ctx_.hist.data(), ctx_.p.yd, ctx_.p.ns);
    return outhist(ctx_.hist.data(), ctx_.p.yd, ctx_.p.ns, screen_buf_);
}

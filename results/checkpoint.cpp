// The checkpoint file: a header of fixed size, the histogram, then one record
// of fixed size per particle, so that every process writes and reads its own
// particles at known offsets, whatever the number of processes was when it
// was written.
//
//   header   128 bytes: magic, version, sizes, the step reached, the mode
//            and the format of the results, the length of output.txt, the
//            digest of input.txt, the digest of the particle records, the
//            tally's figures, the adaptive tolerance, the digest of
//            output.txt up to its length (or of the snapshot files), and
//            last the digest of the header and the histogram
//   hist     ns reals
//   records  nmax of 120 bytes: x, y, vx, vy, the energy reference, the
//            step of the first pass back through a closed part of the wall
//            and the count of crossings binned late (4 bytes each, zeros in
//            the adaptive mode and in checkpoints of a slitbeam that did not
//            count them), the marks, and the particle's clock (zeros in the
//            fixed mode)
//   tail     the adaptive mode's cap on a step (a real, 0 for none), then
//            the screen warnings of a chunk that paused in the adaptive
//            mode, not yet told: their count (8 bytes), then step, particle
//            and bin index of each (4 bytes each); covered by the header's
//            own digest
//
// Version 5 records the format of the results (--format) beside the mode, in
// the 32 bits that held the mode alone; before, a checkpoint of HDF5 results
// was told by its length of output.txt, -1. Version 4 added the held warnings
// and the adaptive mode's cap on a step (--max-step), whose steps were capped
// at delta_t before: a version 3 checkpoint of the fixed step reads as it was
// written, one of the adaptive mode is refused. Version 3 added the clocks,
// the mode and tolerance, and the digest of output.txt to the header; the
// closest squared distance to a bar that version 1 kept in bytes 40 to 47 of
// a record is no longer needed, now that every particle's energy is checked.
//
// The digest of the records is a sum over the particles of a hash of the
// particle's number and record, so that processes holding any shares of the
// particles add up to the same value.
#include "checkpoint.h"
#include "checkpoint_records.h"
#include "report.h"

#include "file_safety.h"
#include "integrators.h"
#include "parallel.h"
#include "parameters.h"
#include "posix_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

namespace {

constexpr char magic[8] = {'S', 'L', 'I', 'T', 'C', 'K', 'P', 'T'};
constexpr std::size_t header_size = 128;
constexpr int records_per_piece = 1 << 16;
constexpr const char* temporary_name = checkpoint_temporary;

// The options that choose method m: --adaptive TOL for an adaptive one,
// with --method NAME where it is not the one --adaptive alone chooses (the
// first adaptive one of the table), and for another, "without --adaptive"
// or --method NAME where it is not the default (the first of the table).
std::string options_of(const method_entry& m, double tolerance) {
    const method_entry* chosen = nullptr;
    for (const method_entry& e : methods())
        if (chosen == nullptr && e.adaptive == m.adaptive) chosen = &e;
    const std::string named = chosen != &m ? std::string("--method ") + m.name : std::string();
    if (m.adaptive)
        return (named.empty() ? "" : named + " ") + "--adaptive " + real_text(tolerance);
    return named.empty() ? std::string("without --adaptive") : named;
}

// Why a checkpoint of another method cannot be resumed, the method named as
// the table of methods names it: "slitbeam.ckpt holds a run of rk4 (the fixed
// step): resume it with the same options (without --adaptive)".
std::string other_method(std::int32_t method, double tolerance) {
    const method_entry* m = method_of(static_cast<method_id>(method));
    if (m == nullptr)
        return std::string(checkpoint_name) + " is damaged: its method is " +
               std::to_string(method) + ", which is none";
    return std::string(checkpoint_name) + " holds a run of " + m->name + " (" + m->words +
           "): resume it with the same options (" + options_of(*m, tolerance) + ")";
}

struct header {
    char magic[8];
    std::uint32_t version, size;
    std::int32_t reached, itmax, nmax, ns, nbar;
    // The integrator's method_id (1 the adaptive pair, 0 the fixed step) and
    // the output_format; before version 5 the method alone, in 32 bits.
    std::int16_t method, format;
    std::int64_t output_length;
    std::uint64_t input, records;
    std::int64_t warnings;
    double max_drift, closest, pass_time;
    std::uint64_t output;   // XXH3 of output.txt's first output_length bytes; for the
                            // snapshots of another format their files_digest
    double tolerance;       // the adaptive mode's
    std::uint64_t identity; // the run's (run_identity.h); 0 in older checkpoints
    std::uint64_t self;     // of the bytes before it and the histogram
};
static_assert(sizeof(header) == header_size);

// The method and the format that h records, in any version read.
void recorded_run(const header& h, std::int32_t& method, output_format& format) {
    if (h.version >= 5) {
        method = h.method;
        format = static_cast<output_format>(h.format);
        return;
    }
    std::memcpy(&method, reinterpret_cast<const char*>(&h) + offsetof(header, method),
                sizeof method);
    format = h.output_length < 0 ? output_format::hdf5 : output_format::text;
}

bool listed(output_format f) {
    return std::any_of(std::begin(output_formats), std::end(output_formats),
                       [f](const format_entry& e) { return e.id == f; });
}

// Where the particle records start: after the header and the histogram.
long long records_offset(std::size_t bins) {
    return static_cast<long long>(header_size) +
           static_cast<long long>(bins) * static_cast<long long>(sizeof(double));
}

// The tail after the records as the checkpoint stores it: the cap on the
// adaptive steps, the count of held warnings, the warnings.
constexpr std::size_t tail_head = 16;
std::vector<char> tail_bytes(double max_step, const std::vector<screen_crossing>& held) {
    const std::int64_t n = static_cast<std::int64_t>(held.size());
    std::vector<char> b(tail_head + 12 * held.size());
    std::memcpy(b.data(), &max_step, 8);
    std::memcpy(b.data() + 8, &n, 8);
    for (std::size_t j = 0; j < held.size(); ++j) {
        const std::int32_t v[3] = {held[j].it, held[j].i, held[j].k};
        std::memcpy(b.data() + tail_head + 12 * j, v, 12);
    }
    return b;
}

} // namespace

std::uint64_t digest(const void* bytes, std::size_t n, std::uint64_t h) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return h;
}

checkpointer::checkpointer(const run_context& ctx, std::uint64_t input, method_id method,
                           double adaptive, double max_step, output_format format)
    : input_(input), method_(method), adaptive_(adaptive), max_step_(max_step), format_(format) {
    // At least the piece in which output.txt is read for its digest, so
    // that a checkpoint needs no memory beyond what it has.
    buf_.resize(std::max<std::size_t>(
        static_cast<std::size_t>(std::min(ctx.rows(), records_per_piece)) * record_size, 1 << 16));
    hist_.resize(ctx.hist.size());
    if (par::printing_rank()) {
        output_state_ = XXH3_createState();
        if (output_state_ == nullptr) throw std::bad_alloc();
        XXH3_64bits_reset(output_state_);
    }
}

checkpointer::~checkpointer() {
    XXH3_freeState(output_state_);
}

void checkpointer::wrote(long long offset, const char* data, std::size_t len) {
    // Only bytes that follow those hashed: a write of another process's
    // share leaves a gap that the checkpoint reads back.
    if (output_state_ == nullptr || offset != output_hashed_) return;
    XXH3_64bits_update(output_state_, data, len);
    output_hashed_ += static_cast<long long>(len);
}

int checkpointer::digest_output(long long length) {
    // A run that writes its snapshots as HDF5 files has no output.txt
    // (length -1): the digest is that of nothing.
    if (length < 0) length = 0;
    if (length < output_hashed_) {
        XXH3_64bits_reset(output_state_);
        output_hashed_ = 0;
    }
    if (length == 0) return 0;
    const int fd = open_checked("output.txt", O_RDONLY);
    if (fd < 0) return errno;
    // output.txt thrown away into a device (/dev/null) keeps nothing to
    // compare: the digest stays that of nothing, whatever was written.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        ::close(fd);
        XXH3_64bits_reset(output_state_);
        output_hashed_ = length;
        return 0;
    }
    // The pieces of the particle records serve as the buffer.
    std::vector<char> own;
    std::vector<char>& buf = buf_.size() >= (1 << 16) ? buf_ : own;
    if (&buf == &own) own.resize(1 << 16);
    int err = 0;
    while (output_hashed_ < length && err == 0) {
        errno = 0;
        const std::size_t n = static_cast<std::size_t>(
            std::min<long long>(length - output_hashed_, static_cast<long long>(buf.size())));
        if (!par::posix::read_at(fd, buf.data(), n, output_hashed_)) {
            err = errno != 0 ? errno : EIO;
        } else {
            XXH3_64bits_update(output_state_, buf.data(), n);
            output_hashed_ += static_cast<long long>(n);
        }
    }
    ::close(fd);
    return err;
}

namespace {
// The new checkpoint takes the real name at once, and the directory entry is
// synced so that it survives a crash of the machine; an errno value or 0.
int take_the_name() {
    if (::rename(at_run(temporary_name).c_str(), at_run(checkpoint_name).c_str()) != 0)
        return errno;
    const int dir = ::open(at_run(".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}
} // namespace

int checkpointer::write_records(par::shared_file& f, const run_context& ctx, const run_tally& t,
                                std::uint64_t& mine) {
    const long long records_at = records_offset(hist_.size());
    int failed = 0;
    for (int r0 = 0; r0 < ctx.rows() && failed == 0; r0 += records_per_piece) {
        const int r1 = std::min(ctx.rows(), r0 + records_per_piece);
        for (int r = r0; r < r1; ++r) {
            char* const rec = buf_.data() + static_cast<std::size_t>(r - r0) * record_size;
            put_record(rec, ctx, t, r);
            mine += record_hash(ctx.first + r, rec);
        }
        failed = f.write_at(records_at + static_cast<long long>(ctx.first + r0) * record_size,
                            buf_.data(), static_cast<std::size_t>(r1 - r0) * record_size);
    }
    return failed;
}

int checkpointer::write(const run_context& ctx, const run_tally& t, int reached,
                        long long output_length) {
    // What the checkpoint says of output.txt: the digest of its writes, and
    // what they did not tell read back from it.
    int err = par::agree_errors(par::printing_rank() ? digest_output(output_length) : 0);
    if (err != 0) return err;
    par::shared_file f;
    err = f.create_new(temporary_name);
    if (err != 0) return err;
    hist_ = ctx.hist;
    par::sum_histogram(hist_);
    // This process's records, and their part of the records' digest; the
    // header, which holds the whole digest, comes after them.
    const long long records_at = records_offset(hist_.size());
    std::uint64_t mine = 0;
    int failed = write_records(f, ctx, t, mine);
    // The records' digest and the tally's figures, over every process.
    const std::uint64_t records =
        static_cast<std::uint64_t>(par::sum(static_cast<long long>(mine)));
    const long long warnings = par::sum(t.warnings);
    double max_drift, closest, pass_time;
    t.merged(max_drift, closest, pass_time);
    if (par::printing_rank() && failed == 0) {
        header h{};
        std::memcpy(h.magic, magic, sizeof magic);
        h.version = checkpoint_version;
        h.size = header_size;
        h.reached = reached;
        h.itmax = ctx.p.itmax;
        h.nmax = ctx.p.nmax;
        h.ns = ctx.p.ns;
        h.nbar = ctx.p.nbar;
        h.output_length = output_length;
        h.input = input_;
        h.records = records;
        h.warnings = warnings;
        h.max_drift = max_drift;
        h.closest = closest;
        h.pass_time = pass_time;
        h.output = XXH3_64bits_digest(output_state_);
        if (format_ != output_format::text && sink_ != nullptr)
            failed = sink_->files_digest(h.output);
        h.identity = identity_;
        h.method = static_cast<std::int16_t>(method_);
        h.format = static_cast<std::int16_t>(format_);
        h.tolerance = adaptive_;
        const std::vector<char> tail = tail_bytes(max_step_, t.held);
        h.self = digest(tail.data(), tail.size(),
                        digest(hist_.data(), hist_.size() * sizeof(double),
                               digest(&h, offsetof(header, self))));
        if (failed == 0) failed = f.write_at(0, reinterpret_cast<const char*>(&h), sizeof h);
        if (failed == 0 && !hist_.empty())
            failed = f.write_at(header_size, reinterpret_cast<const char*>(hist_.data()),
                                hist_.size() * sizeof(double));
        if (failed == 0)
            failed = f.write_at(records_at + static_cast<long long>(ctx.p.nmax) * record_size,
                                tail.data(), tail.size());
    }
    if (failed == 0) failed = f.sync();
    err = par::agree_errors(failed);
    const int closed = f.close();
    if (err == 0) err = closed;
    if (err != 0) {
        if (par::printing_rank()) ::unlink(at_run(temporary_name).c_str());
        return err;
    }
    return par::agree_errors(par::printing_rank() ? take_the_name() : 0);
}

namespace {

// What the printing process reads of a checkpoint before its records: the
// header with the run it records, the histogram, and the tail after the
// records (the maximum step and the held screen warnings).
struct read_back {
    header h{};
    std::int32_t method = 0;
    output_format format = output_format::text;
    std::vector<double> hist;
    std::vector<char> tail;
    std::int64_t n_held = 0;
    double max_step = 0;
};

// Whether the file fd (of status st) is a whole checkpoint of this format:
// its header, its size, its own digest; b filled as far as it was read.
// Empty, or why not. A checkpoint must be shown whole before it is compared
// with the run, so that damage is never reported as a changed input.txt or
// output.txt.
std::string whole_checkpoint(int fd, const struct stat& st, bool fixed_run, read_back& b) {
    header& h = b.h;
    if (!par::posix::read_at(fd, reinterpret_cast<char*>(&h), sizeof h, 0))
        return std::string(checkpoint_name) + " is truncated: it ends inside its header";
    if (std::memcmp(h.magic, magic, sizeof magic) != 0)
        return std::string(checkpoint_name) + " is not a slitbeam checkpoint";
    recorded_run(h, b.method, b.format);
    if (h.version != checkpoint_version && h.version != 4 &&
        !(h.version == 3 && b.method == 0 && fixed_run))
        return std::string(checkpoint_name) + " has format version " + std::to_string(h.version) +
               "; this slitbeam reads version " + std::to_string(checkpoint_version);
    // The header is checked against its own digest before it is compared
    // with the run: first the length it claims, then the digest over it and
    // the histogram it sizes.
    const long long ns = h.ns > 0 ? h.ns : 0;
    const long long records_end =
        static_cast<long long>(header_size) + ns * 8 +
        static_cast<long long>(h.nmax > 0 ? h.nmax : 0) * static_cast<long long>(record_size);
    // Version 4: the tail after the records, the count of held warnings in
    // its second 8 bytes.
    bool bad_count = false;
    long long expected = records_end;
    if (h.version >= 4) {
        expected = records_end + static_cast<long long>(tail_head);
        if (expected <= st.st_size) {
            bad_count =
                !par::posix::read_at(fd, reinterpret_cast<char*>(&b.n_held), 8, records_end + 8) ||
                b.n_held < 0 || b.n_held > (st.st_size - expected) / 12;
            if (!bad_count) expected += 12 * b.n_held;
        }
    }
    auto read_tail = [&] {
        if (h.version < 4) return true;
        b.tail.resize(tail_head + static_cast<std::size_t>(12 * b.n_held));
        if (!par::posix::read_at(fd, b.tail.data(), b.tail.size(), records_end)) return false;
        std::memcpy(&b.max_step, b.tail.data(), 8);
        return true;
    };
    auto read_histogram = [&] {
        b.hist.resize(static_cast<std::size_t>(ns));
        return ns == 0 ||
               par::posix::read_at(fd, reinterpret_cast<char*>(b.hist.data()), b.hist.size() * 8,
                                   static_cast<long long>(header_size));
    };
    if (h.size != header_size)
        return std::string(checkpoint_name) + " is damaged: its header gives its own size as " +
               std::to_string(h.size) + " bytes";
    if (bad_count)
        return std::string(checkpoint_name) +
               " is damaged: its count of held screen warnings does not fit its size";
    if (st.st_size != expected)
        return std::string(checkpoint_name) + " is " + std::to_string(st.st_size) +
               " bytes long where " + std::to_string(expected) +
               " are expected: it is truncated or damaged";
    if (!read_histogram() || !read_tail()) return std::string("cannot read ") + checkpoint_name;
    if (digest(b.tail.data(), b.tail.size(),
               digest(b.hist.data(), b.hist.size() * 8, digest(&h, offsetof(header, self)))) !=
        h.self)
        return std::string(checkpoint_name) + " is damaged: its header digest does not match";
    if (!listed(b.format))
        return std::string(checkpoint_name) + " is damaged: its format of results is " +
               std::to_string(static_cast<int>(b.format)) + ", which is none";
    return {};
}

// What a checkpoint must record of the run that resumes it.
struct resuming_run {
    std::int32_t method;
    double adaptive, max_step;
    std::uint64_t input;
    const run_parameters& p;
};

// Whether the whole checkpoint b records the run r: the same method and its
// settings, the same input, a step within the run. Empty, or why not.
std::string same_run(const read_back& b, const resuming_run& r) {
    const header& h = b.h;
    if (b.method != r.method) return other_method(b.method, h.tolerance);
    if (b.method != 0 && h.tolerance != r.adaptive)
        return std::string(checkpoint_name) + " holds a run with --adaptive " +
               real_text(h.tolerance) + ", not " + real_text(r.adaptive);
    if (b.method != 0 && b.max_step != r.max_step)
        return std::string(checkpoint_name) + " holds a run " +
               (b.max_step > 0 ? "with --max-step " + real_text(b.max_step)
                               : std::string("without --max-step")) +
               ": resume it so";
    if (h.nmax != r.p.nmax || h.ns != r.p.ns || h.nbar != r.p.nbar || h.itmax != r.p.itmax ||
        h.input != r.input)
        return std::string(input_file()) + " has changed since the checkpoint was written";
    if (h.reached < 0 || h.reached > h.itmax)
        return std::string(checkpoint_name) + " is damaged: step " + std::to_string(h.reached);
    return {};
}

// Whether every bin of hist holds a count of particles. Empty, or why not.
std::string counts_in(const std::vector<double>& hist) {
    const auto bad = std::find_if(hist.begin(), hist.end(), [](double c) {
        return !(c >= 0 && c < 0x1p53 && c == std::floor(c));
    });
    if (bad == hist.end()) return {};
    return std::string(checkpoint_name) + " is damaged: screen bin " +
           std::to_string(bad - hist.begin() + 1) + " holds the count " + real_text(*bad) +
           ", which is no count of particles";
}

} // namespace

std::string checkpointer::output_unchanged(bool text, long long length, std::uint64_t recorded) {
    struct stat out {};
    if (text && ::stat(at_run("output.txt").c_str(), &out) != 0)
        return std::string("output.txt: ") + std::strerror(errno);
    if (text && S_ISREG(out.st_mode) && out.st_size < length)
        return "output.txt is " + std::to_string(out.st_size) + " bytes long, shorter than the " +
               std::to_string(length) + " bytes the checkpoint recorded";
    if (const int err = digest_output(length); err != 0)
        return "cannot read output.txt: " + error_text(err);
    if (text && XXH3_64bits_digest(output_state_) != recorded)
        return "output.txt has changed since the checkpoint was written: its first " +
               std::to_string(length) + " bytes do not match the checkpoint's digest of them";
    return {};
}

std::string checkpointer::read_records(run_context& ctx, run_tally& t, std::uint64_t records) {
    const int fd = open_checked(checkpoint_name, O_RDONLY);
    bool ok = fd >= 0;
    std::uint64_t mine = 0;
    std::int64_t counted[3] = {0, 0, 0};
    // The first particle whose record no run writes, times 4, plus why.
    long long first_bad = LLONG_MAX;
    const long long records_at = records_offset(hist_.size());
    for (int r0 = 0; ok && r0 < ctx.rows(); r0 += records_per_piece) {
        const int r1 = std::min(ctx.rows(), r0 + records_per_piece);
        ok = par::posix::read_at(fd, buf_.data(), static_cast<std::size_t>(r1 - r0) * record_size,
                                 records_at + static_cast<long long>(ctx.first + r0) * record_size);
        for (int r = r0; ok && r < r1; ++r) {
            const char* rec = buf_.data() + static_cast<std::size_t>(r - r0) * record_size;
            mine += record_hash(ctx.first + r, rec);
            if (const int why = unusable_record(rec, !ctx.clocks.empty(), counted);
                why != 0 && first_bad == LLONG_MAX)
                first_bad = 4 * static_cast<long long>(ctx.first + r) + why;
            take_record(rec, ctx, t, r);
        }
    }
    if (fd >= 0) ::close(fd);
    const bool all_read = par::largest(ok ? 0 : 1) == 0;
    const std::uint64_t sum = static_cast<std::uint64_t>(par::sum(static_cast<long long>(mine)));
    if (!all_read) return std::string("cannot read ") + checkpoint_name;
    if (sum != records)
        return std::string(checkpoint_name) +
               " is damaged: the particle records do not match their digest";
    // A record that no run writes, told by the process that holds the first.
    if (const long long bad = par::smallest(first_bad); bad != LLONG_MAX)
        return std::string(checkpoint_name) + " is damaged: the record of particle " +
               std::to_string(bad / 4 + 1) + " holds " + unusable_text[bad % 4];
    return {};
}

std::string checkpointer::read(run_context& ctx, run_tally& t, int& reached,
                               long long& output_length) {
    // The printing process checks the header, the histogram and the sizes;
    // every process then reads and checks its own records. The order of the
    // checks is the point: a checkpoint is shown whole and of this format
    // before it is compared with the run.
    std::string why;
    read_back b;
    if (par::printing_rank()) {
        const int fd = open_checked(checkpoint_name, O_RDONLY);
        struct stat st {};
        if (fd < 0)
            why = std::string("cannot read ") + checkpoint_name + ": " + error_text(errno);
        else if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
            why = std::string(checkpoint_name) + " is a directory, not a checkpoint";
        else if (::fstat(fd, &st) != 0)
            why = std::string(checkpoint_name) + " is truncated: it ends inside its header";
        else
            why = whole_checkpoint(fd, st, adaptive_ == 0, b);
        if (fd >= 0) ::close(fd);
        if (why.empty())
            why = same_run(
                b, {static_cast<std::int32_t>(method_), adaptive_, max_step_, input_, ctx.p});
        if (why.empty())
            why = output_unchanged(b.format == output_format::text, b.h.output_length, b.h.output);
        if (why.empty()) why = counts_in(b.hist);
        if (why.empty()) {
            hist_ = b.hist;
            held_.resize(static_cast<std::size_t>(b.n_held));
            for (std::size_t j = 0; j < held_.size(); ++j) {
                std::int32_t v[3];
                std::memcpy(v, b.tail.data() + tail_head + 12 * j, 12);
                held_[j] = {v[0], v[1], v[2]};
            }
        }
    }
    std::string shared = why;
    par::broadcast(shared);
    if (!shared.empty()) return shared;
    header& h = b.h;
    par::from_owner(&h, sizeof h, par::printing_rank());
    recorded_run(h, b.method, b.format);
    if (std::string bad = read_records(ctx, t, h.records); !bad.empty()) return bad;

    // The histogram and the run-wide figures go to the printing process.
    if (par::printing_rank()) {
        ctx.hist = hist_;
        t.warnings = h.warnings;
        t.held = held_;
    }
    t.max_drift = h.max_drift;
    t.closest = h.closest;
    t.pass_time = h.pass_time;
    reached = h.reached;
    output_length = h.output_length;
    identity_ = h.identity;
    recorded_files_ = b.format != output_format::text ? h.output : 0;
    format_ = b.format;
    return {};
}

void checkpointer::remove() {
    if (!par::printing_rank()) return;
    ::unlink(at_run(checkpoint_name).c_str());
    ::unlink(at_run(temporary_name).c_str());
}

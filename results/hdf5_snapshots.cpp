// Writing the snapshots and the histogram as openPMD files in HDF5.
#include "hdf5_snapshots.h"

#include "file_safety.h"
#include "parallel.h"
#include "posix_file.h"
#include "result_files.h"
#include "run_identity.h"
#include "setup_file.h"
#include "snapshots.h"
#include "writer_pool.h"
#include "xdmf_description.h"

#include "hdf5_calls.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <omp.h>
#include <random>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <xxhash.h>

#ifndef SLITBEAM_VERSION
#define SLITBEAM_VERSION "unknown"
#endif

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
// The records of a snapshot, in the order they are written: component c of
// the particle table for c below 4, then the particle numbers.
constexpr int records = 5;
constexpr const char* record_paths[records] = {"position/x", "position/y", "velocity/x",
                                               "velocity/y", "id"};

// unitDimension: powers of length, mass, time, current, temperature, amount
// and luminous intensity. The model has no units: unitSI is 1 throughout, and
// the dimensions say what kind of quantity each record is.
constexpr double length_dim[7] = {1, 0, 0, 0, 0, 0, 0};
constexpr double speed_dim[7] = {1, 0, -1, 0, 0, 0, 0};
constexpr double no_dim[7] = {0, 0, 0, 0, 0, 0, 0};

// A key of v whose order as an integer is the order of the reals (-0 below
// +0), so that an agreement on the smallest integers gives the smallest
// reals; and v again from its key.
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

// The bytes of v as the files store them (float64 and uint64, little-endian).
constexpr std::uint64_t little_endian(std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(v);
    return v;
}

// The temporary file of name: hidden, and named after a token of this
// process (the same on every process of the run), so that whatever a crashed
// run left under its temporary names (a file, MPI-IO's shared-memory
// semaphore of that name) cannot stand in the way of the next run.
std::string temporary_of(const std::string& name, const std::string& token) {
    return "." + name + "." + token + ".part";
}

// A token drawn by this process alone, for a file only it writes.
std::string local_token() {
    std::random_device rd;
    return identity_text((static_cast<std::uint64_t>(rd()) << 32) ^ rd()).substr(0, 12);
}

// An HDF5 id closed at the end of its scope.
class h5 {
  public:
    h5(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    ~h5() {
        if (id_ >= 0) close_(id_);
    }
    h5(const h5&) = delete;
    h5& operator=(const h5&) = delete;
    operator hid_t() const { return id_; }
    bool ok() const { return id_ >= 0; }
    // Closes now; false when that fails.
    bool close() {
        const hid_t id = id_;
        id_ = -1;
        return id < 0 || close_(id) >= 0;
    }

  private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

// The system's reason for the failure on HDF5's error stack (the file
// drivers name errno values in their messages), else EIO; clears the stack.
herr_t find_errno(unsigned, const H5E_error2_t* e, void* data) {
    int& found = *static_cast<int*>(data);
    if (found != 0 || e->desc == nullptr) return 0;
    if (const char* p = std::strstr(e->desc, "errno = ")) {
        found = std::atoi(p + 8);
    } else if (std::strstr(e->desc, "NO_SPACE") != nullptr ||
               std::strstr(e->desc, "No space") != nullptr) {
        found = ENOSPC;
    }
    return 0;
}

int failure_errno() {
    int found = 0;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, find_errno, &found);
    H5Eclear2(H5E_DEFAULT);
    return found > 0 ? found : EIO;
}

// HDF5 reports failures by return value here, not on standard error.
void quiet_hdf5() {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

// An attribute of n values, or one value when n is 0 and array false (an
// array attribute may hold no values: no bars).
bool attribute(hid_t obj, const char* name, hid_t type, const void* v, hsize_t n,
               bool array = false) {
    const double none = 0;
    if (v == nullptr) v = &none; // HDF5 wants a buffer even for no values
    h5 space(n == 0 && !array ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &n, nullptr), H5Sclose);
    if (!space.ok()) return false;
    h5 a(H5Acreate2(obj, name, type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    return a.ok() && H5Awrite(a, type, v) >= 0 && a.close();
}

bool attribute(hid_t obj, const char* name, double v) {
    return attribute(obj, name, H5T_NATIVE_DOUBLE, &v, 0);
}

bool attribute(hid_t obj, const char* name, int v) {
    return attribute(obj, name, H5T_NATIVE_INT, &v, 0);
}

bool attribute(hid_t obj, const char* name, const double* v, hsize_t n) {
    return attribute(obj, name, H5T_NATIVE_DOUBLE, v, n, true);
}

// A string attribute: fixed length, ASCII, ended by a NUL.
bool attribute(hid_t obj, const char* name, const std::string& v) {
    h5 type(H5Tcopy(H5T_C_S1), H5Tclose);
    if (!type.ok() || H5Tset_size(type, v.size() + 1) < 0 ||
        H5Tset_strpad(type, H5T_STR_NULLTERM) < 0)
        return false;
    return attribute(obj, name, type, v.c_str(), 0);
}

// A group under obj, nested groups given as "a/b/c".
hid_t make_groups(hid_t obj, const std::string& path) {
    h5 lcpl(H5Pcreate(H5P_LINK_CREATE), H5Pclose);
    if (!lcpl.ok() || H5Pset_create_intermediate_group(lcpl, 1) < 0) return -1;
    return H5Gcreate2(obj, path.c_str(), lcpl, H5P_DEFAULT, H5P_DEFAULT);
}

// A record's own attributes: its dimensions and its time offset.
bool record_attributes(hid_t record, const double* dims) {
    return attribute(record, "unitDimension", dims, 7) && attribute(record, "timeOffset", 0.0);
}

// A one-dimensional dataset of n values, its space allocated at once and
// never filled (every value is written).
hid_t make_dataset(hid_t where, const char* name, hid_t type, hsize_t n) {
    h5 space(H5Screate_simple(1, &n, nullptr), H5Sclose);
    h5 dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    if (!space.ok() || !dcpl.ok() || H5Pset_fill_time(dcpl, H5D_FILL_TIME_NEVER) < 0 ||
        H5Pset_alloc_time(dcpl, H5D_ALLOC_TIME_EARLY) < 0)
        return -1;
    return H5Dcreate2(where, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
}

// The attributes of the root group of every file of the run: the openPMD
// ones and the run's parameters (every value of input.txt and itmax, the
// title without its trailing blanks, the bars).
struct file_head {
    std::string date, author;
    std::uint64_t identity = 0; // the run's (run_identity.h)
};

// This process's date (with its time zone) and the author named by
// SLITBEAM_AUTHOR (empty without it).
file_head local_head() {
    file_head h;
    char date[64] = "";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm) != nullptr)
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S %z", &tm);
    h.date = date;
    const char* author = std::getenv("SLITBEAM_AUTHOR");
    h.author = author != nullptr ? author : "";
    return h;
}

// What a setup file has beyond the parameter file: "setup", the summary's
// JSON object of it, and "qbar", each bar's strength. None for a setup that a
// parameter file describes.
bool setup_attributes(hid_t file, const run_context& ctx) {
    const setup_extras& e = ctx.extras;
    if (!e.beyond_parameter_file()) return true;
    return attribute(file, "setup", setup_json(ctx)) &&
           (e.qbar.empty() || attribute(file, "qbar", e.qbar.data(), e.qbar.size()));
}

bool root_attributes(hid_t file, const run_context& ctx, const file_head& head,
                     const std::string& encoding, const std::string& format, bool particles) {
    const run_parameters& p = ctx.p;
    std::string title(p.title, title_length);
    while (!title.empty() && title.back() == ' ')
        title.pop_back();
    const unsigned extension = 0;
    bool ok = attribute(file, "openPMD", std::string("1.1.0")) &&
              attribute(file, "openPMDextension", H5T_NATIVE_UINT, &extension, 0) &&
              attribute(file, "basePath", std::string("/data/%T/")) &&
              attribute(file, "iterationEncoding", encoding) &&
              attribute(file, "iterationFormat", format) &&
              attribute(file, particles ? "particlesPath" : "meshesPath",
                        std::string(particles ? "particles/" : "meshes/")) &&
              attribute(file, "software", std::string("slitbeam")) &&
              attribute(file, "softwareVersion", std::string(SLITBEAM_VERSION)) &&
              attribute(file, "date", head.date) && attribute(file, "author", head.author) &&
              attribute(file, "title", title) &&
              attribute(file, "runIdentity", identity_text(head.identity));
    const struct {
        const char* name;
        int v;
    } ints[] = {{"nmax", p.nmax}, {"nslit", p.nslit}, {"nout", p.nout},
                {"ns", p.ns},     {"nbar", p.nbar},   {"itmax", p.itmax}};
    for (const auto& i : ints)
        ok = ok && attribute(file, i.name, i.v);
    const auto reals = named_reals(p);
    for (const auto& r : reals)
        ok = ok && attribute(file, r.name, r.v);
    // The wall as slitbeam --gnuplot names it: opening k (from 1) open from
    // wall_lo_k to wall_hi_k.
    const geometry& g = ctx.geom;
    ok = ok && attribute(file, "wall_x", g.wall_x) && attribute(file, "openings", g.openings);
    for (int k = 0; k < g.openings; ++k) {
        const std::string n = std::to_string(k + 1);
        ok = ok && attribute(file, ("wall_lo_" + n).c_str(), g.open[k].lo) &&
             attribute(file, ("wall_hi_" + n).c_str(), g.open[k].hi);
    }
    ok = ok && attribute(file, "xbar", ctx.xbar.data(), ctx.xbar.size()) &&
         attribute(file, "ybar", ctx.ybar.data(), ctx.ybar.size());
    return ok && setup_attributes(file, ctx);
}

bool iteration_attributes(hid_t iteration, double t, double dt) {
    return attribute(iteration, "time", t) && attribute(iteration, "dt", dt) &&
           attribute(iteration, "timeUnitSI", 1.0);
}

// A new file-access list: HDF5 1.8 file format at least, which keeps any
// number of attributes of any size (the bars), over the given list.
hid_t with_format(hid_t fapl) {
    if (fapl >= 0 && H5Pset_libver_bounds(fapl, H5F_LIBVER_V18, H5F_LIBVER_V18) < 0) {
        H5Pclose(fapl);
        return -1;
    }
    return fapl;
}

// The printing process: creates the temporary file name anew with POSIX
// calls, as the checkpoint's is (whatever held the name is removed, and the
// file is made exclusively, never through a link), so that HDF5 then opens a
// file of this run's own and a failure has the system's own reason. errno
// value or 0.
int probe_create(const std::string& name) {
    const int fd = create_exclusive(name.c_str());
    if (fd < 0) return errno;
    return ::close(fd) == 0 ? 0 : errno;
}

// Whether n is the name of a snapshot file.
bool snapshot_name(const std::string& n) {
    return n != "outscreen.h5" && n != xdmf_name && hdf5_result_name(n);
}

// Removes, on the printing process, the temporary files that a run killed
// while writing left (and with snapshots too, the snapshot files and the
// description of an earlier run). Only files: whatever else takes such a name
// is left for the write that meets it to report. errno value or 0.
int remove_leftovers(bool snapshots) {
    DIR* d = ::opendir(at_run(".").c_str());
    if (d == nullptr) return errno;
    int err = 0;
    struct stat st {};
    while (const dirent* e = ::readdir(d)) {
        const std::string t = temporary_for(e->d_name);
        const bool ours = !t.empty() ? snapshot_name(t) || t == "outscreen.h5" || t == xdmf_name
                                     : snapshots && snapshot_name(e->d_name);
        if (ours && ::lstat(at_run(e->d_name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
            ::unlink(at_run(e->d_name).c_str()) != 0 && err == 0)
            err = errno;
    }
    ::closedir(d);
    if (snapshots && err == 0 && ::lstat(at_run(xdmf_name).c_str(), &st) == 0 &&
        !S_ISDIR(st.st_mode) && ::unlink(at_run(xdmf_name).c_str()) != 0)
        err = errno;
    return err;
}

// Starts writing the file name back to the disk, without waiting: when the
// snapshots are synced (at a checkpoint, at the end) their blocks are then
// on the disk already, and one commit of the file system's journal covers
// them all, where syncing each of hundreds of small files with its blocks
// still to be allocated costs a commit of its own (milliseconds each).
void start_writeback(const std::string& name) {
    const int fd = ::open(at_run(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

// Adds the file name (its name, its size and its bytes) to state, through
// buf. errno value or 0.
int add_file(XXH3_state_t* state, const std::string& name, std::vector<char>& buf) {
    const int fd = open_checked(name.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    struct stat st {};
    int err = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (err == 0 && !S_ISREG(st.st_mode)) err = EINVAL;
    const long long size = st.st_size;
    XXH3_64bits_update(state, name.c_str(), name.size() + 1);
    XXH3_64bits_update(state, &size, sizeof size);
    for (long long at = 0; err == 0 && at < size;) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
        } else {
            XXH3_64bits_update(state, buf.data(), static_cast<std::size_t>(n));
            at += n;
        }
    }
    ::close(fd);
    return err;
}

// Where the records' storage lies in a snapshot file (offsets from its
// start, each of 8 bytes per particle), and the file's length.
struct snapshot_layout {
    long long offset[records] = {};
    long long size = 0;
};

// A file that HDF5 builds where its writes do not meet the disk: in
// /dev/shm (memory) where that directory takes files, else beside the
// results; the storage of large datasets, never written, costs nothing there
// (the file is sparse). Made anew for every file under a name of this
// process's own, and removed as soon as HDF5 has closed it, so that only the
// descriptor held here reaches it.
class file_image {
  public:
    file_image() {
        const char* dir = ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm/" : "./";
        path_ = at_run(std::string(dir)) + ".slitbeam-" + std::to_string(::getpid()) + "-" +
                local_token() + ".h5";
    }
    ~file_image() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    file_image(const file_image&) = delete;
    file_image& operator=(const file_image&) = delete;
    // Before HDF5 creates the file: its name, made anew (never through a
    // link). errno value or 0.
    int begin() {
        const int fd = create_exclusive(path_.c_str());
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    }
    const std::string& path() const { return path_; }
    // After HDF5 has closed it: keeps it open and removes its name. errno
    // value or 0.
    int take() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        const int err = fd_ < 0 ? errno : 0;
        ::unlink(path_.c_str());
        return err;
    }
    long long size() const {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    }
    // Writes the image's bytes at the same offsets into f, all but the
    // storage of the records of nmax particles that layout gives (each
    // process writes its own share of those). errno value or 0.
    int copy_to(par::shared_file& f, const snapshot_layout& layout, int nmax) const {
        return copy_with(layout, nmax, [&f](long long at, const char* p, std::size_t n) {
            return f.write_at(at, p, n);
        });
    }
    // The same into the file of descriptor fd.
    int copy_to(int fd, const snapshot_layout& layout, int nmax) const {
        return copy_with(layout, nmax, [fd](long long at, const char* p, std::size_t n) {
            return par::posix::write_at(fd, at, p, n);
        });
    }
    template <class Write>
    int copy_with(const snapshot_layout& layout, int nmax, Write&& write) const {
        std::vector<std::pair<long long, long long>> skip;
        for (const long long at : layout.offset)
            if (nmax > 0) skip.emplace_back(at, at + 8LL * nmax);
        std::sort(skip.begin(), skip.end());
        skip.emplace_back(layout.size, layout.size);
        std::vector<char> buf;
        long long from = 0;
        for (const auto& [a, b] : skip) {
            if (a > from) {
                buf.resize(static_cast<std::size_t>(a - from));
                if (!par::posix::read_at(fd_, buf.data(), buf.size(), from)) return EIO;
                if (const int e = write(from, buf.data(), buf.size()); e != 0) return e;
            }
            from = std::max(from, b);
        }
        return 0;
    }
    // The image's bytes but the records' storage of nmax particles that
    // layout gives, as pieces (offset, bytes). errno value or 0.
    int pieces(const snapshot_layout& layout, int nmax,
               std::vector<std::pair<long long, std::vector<char>>>& out) const {
        out.clear();
        std::vector<std::pair<long long, long long>> skip;
        for (const long long at : layout.offset)
            if (nmax > 0) skip.emplace_back(at, at + 8LL * nmax);
        std::sort(skip.begin(), skip.end());
        skip.emplace_back(layout.size, layout.size);
        long long from = 0;
        for (const auto& [a, b] : skip) {
            if (a > from) {
                std::vector<char> buf(static_cast<std::size_t>(a - from));
                if (!par::posix::read_at(fd_, buf.data(), buf.size(), from)) return EIO;
                out.emplace_back(from, std::move(buf));
            }
            from = std::max(from, b);
        }
        return 0;
    }
    // After begin: the file holds the pieces at their offsets and is size
    // bytes long (sparse elsewhere). errno value or 0.
    int fill_with(const std::vector<std::pair<long long, std::vector<char>>>& parts,
                  long long size) const {
        const int fd = open_checked(path_.c_str(), O_WRONLY);
        if (fd < 0) return errno;
        int err = ::ftruncate(fd, size) == 0 ? 0 : errno;
        for (const auto& [at, bytes] : parts)
            if (err == 0) err = par::posix::write_at(fd, at, bytes.data(), bytes.size());
        if (::close(fd) != 0 && err == 0) err = errno;
        return err;
    }
    // The whole image as a file of its own, name (made anew, never
    // through a link). errno value or 0.
    int copy_to(const std::string& name) const {
        const long long n = size();
        if (n < 0) return errno;
        std::vector<char> buf(static_cast<std::size_t>(n));
        if (n > 0 && !par::posix::read_at(fd_, buf.data(), buf.size(), 0)) return EIO;
        const int out = create_exclusive(name.c_str());
        if (out < 0) return errno;
        int err = ::fallocate(out, 0, 0, std::max(n, 1LL)) == 0 ? 0 : errno;
        if (err == EOPNOTSUPP || err == ENOSYS) err = 0;
        if (err == 0) err = par::posix::write_at(out, 0, buf.data(), buf.size());
        // On disk before it takes its name: the run's checkpoint goes once
        // the histogram is written.
        if (err == 0) err = par::posix::sync(out);
        if (::close(out) != 0 && err == 0) err = errno;
        return err;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

// The rectangle of the particles' positions that a snapshot's particle patch
// gives.
struct patch_bounds {
    double offset[2], extent[2];
};

// The ends of the finite positions of some particles on both axes, and
// whether any position is not finite (a diverged particle's inf or nan).
struct position_ends {
    double lo[2] = {HUGE_VAL, HUGE_VAL}, hi[2] = {-HUGE_VAL, -HUGE_VAL};
    bool all_finite = true;
    // Those of rows r0 to r1 - 1 of the particle table s taken in.
    void add(const double* s, int r0, int r1) {
        for (int r = r0; r < r1; ++r)
            for (int c = 0; c < 2; ++c) {
                const double v = s[4 * static_cast<std::size_t>(r) + c];
                if (!std::isfinite(v))
                    all_finite = false;
                else
                    take(c, v, v);
            }
    }
    void add(const position_ends& e) {
        all_finite = all_finite && e.all_finite;
        for (int c = 0; c < 2; ++c)
            take(c, e.lo[c], e.hi[c]);
    }
    // The five values whose largest over the processes give those of all:
    // whether some position is not finite (1 when so), and the ends of both
    // axes.
    void to_largest(double (&v)[5]) const {
        v[0] = all_finite ? 0.0 : 1.0;
        v[1] = -lo[0];
        v[2] = -lo[1];
        v[3] = hi[0];
        v[4] = hi[1];
    }

  private:
    // -0 counts as below +0, so that the ends do not depend on the order
    // the rows are taken in.
    void take(int c, double low, double high) {
        if (low < lo[c] || (low == lo[c] && std::signbit(low))) lo[c] = low;
        if (high > hi[c] || (high == hi[c] && !std::signbit(high))) hi[c] = high;
    }
};

// What the printing process makes a snapshot file of: its file built by
// HDF5 in memory, where its records' storage lies in it, and its patch.
struct snapshot_build {
    file_image image;
    snapshot_layout layout;
    patch_bounds bounds{};
};

class hdf5_snapshots final : public write_behind, public result_sink {
  public:
    hdf5_snapshots(const run_context& ctx, bool behind) : ctx_(ctx) {
        // Behind the steps where the largest share of any process fits (the
        // same answer on every process): every record in buf_ at once. Else
        // one record at a time.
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
        if (wait != nullptr && strcasecmp(wait, "passive") == 0)
            rows_alone_ = rows_alone_when_passive;
        const char* pattern = std::getenv("SLITBEAM_HDF5_PATTERN");
        patterns_off_ = pattern != nullptr && std::strcmp(pattern, "0") == 0;
        start_writers();
    }
    ~hdf5_snapshots() override {
        pool_.reset();
        maker_.reset();
        digest_.reset();
        XXH3_freeState(files_);
    }
    hdf5_snapshots(const hdf5_snapshots&) = delete;
    hdf5_snapshots& operator=(const hdf5_snapshots&) = delete;

    void set_identity(std::uint64_t id) override {
        const std::lock_guard<std::mutex> g(hdf5_lock_);
        head_.identity = id;
        patterns_.clear();
    }

    int create() override {
        share_head();
        // The snapshot files and the description of an earlier run in this
        // directory, and the temporary files of one that was killed, go: the
        // files there are then this run's.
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
    int reopen(long long) override {
        share_head();
        // The snapshots stay; what a killed run left half written goes.
        const int err = par::agree_errors(par::printing_rank() ? remove_leftovers(false) : 0);
        if (err != 0) failed_ = ".";
        return err;
    }
    std::string check_earlier(int reached, std::uint64_t recorded, bool known) override;
    // The snapshots synced since the last digest are read for it only now:
    // most runs write no checkpoint, and need none.
    int files_digest(std::uint64_t& d) override {
        int err = 0;
        if (digest_) {
            digest_->collect(true, digested_);
            err = std::exchange(digest_err_, 0);
        }
        for (const std::string& name : undigested_)
            if (err == 0) err = add_file(files_, name, read_buf_);
        undigested_.clear();
        d = XXH3_64bits_digest(files_);
        return err;
    }
    int output(int it, double t, alongside_rows* also) override;
    beside_steps* writes_left() override { return pool_ ? nullptr : held(); }
    int settle(bool every) override {
        if (!pool_) return settle_held();
        if (shared_) return broken_ ? 0 : settle_shared(every);
        // What the writers have done (so far, or all); a failed write ends
        // the run at the next chunk.
        pool_->collect(every, collected_);
        return std::exchange(pool_err_, 0);
    }
    int sync() override;
    // The description goes with the snapshots: after a failed write too,
    // it names every whole snapshot written (what it can; its own failure
    // adds nothing to the run's).
    int close() override {
        if (pool_) pool_->collect(true, collected_);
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
    long long length_after(int) const override { return -1; }
    const char* failed_name() const override { return failed_.c_str(); }

    // outscreen.txt as the text results write it, then outscreen.h5.
    void reserve_histogram() override { screen_buf_.resize(outhist_buffer_size(ctx_.p.ns)); }
    file_failure write_histogram(int it) override {
        const file_failure f = screen_buf_.empty()
                                   ? outhist(ctx_.hist.data(), ctx_.p.yd, ctx_.p.ns)
                                   : outhist(ctx_.hist.data(), ctx_.p.yd, ctx_.p.ns, screen_buf_);
        return f ? f : write_hdf5_histogram(ctx_, it, head_.identity);
    }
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
    void share_head() {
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
        patterns_.clear();
    }
    // Every process: writes the snapshot file of step it at time t, the
    // records from buf_ (filled first, with also, unless behind the steps).
    // Agreed errno value or 0.
    int write(int it, double t, alongside_rows* also);
    // Every process: the steps of writing a snapshot into the open file,
    // its iteration under data/<group>.
    bool write_metadata(hid_t file, const std::string& group, double t, const patch_bounds& b);
    // The printing process: what changes from one snapshot to the next (the
    // name of its iteration, its time and its particle patch), written into
    // the open copy of a pattern whose iteration is data/<from>.
    bool rewrite_metadata(hid_t file, const std::string& from, int it, double t,
                          const patch_bounds& b);
    // Every process: the rectangle of every particle's position, for the
    // snapshot's particle patch, from the ends of this process's.
    patch_bounds agreed_bounds(const position_ends& mine) const;
    // The rectangle from the five values of to_largest, those of all.
    patch_bounds bounds_of(const double (&ends)[5]) const;
    // The printing process: builds the file of the snapshot of step it at
    // time t in b.image, with its records' storage left unwritten, and notes
    // where that storage lies in b.layout. errno value or 0.
    int build_image(snapshot_build& b, int it, double t);
    // Copies the records c0 to c1 - 1 (0 x, 1 y, 2 vx, 3 vy; 4 the particle
    // number) of this process's rows into buf_, one after the other, on the
    // threads, with also; with ends, the ends of the positions too.
    void fill(std::uint64_t* to, int c0, int c1, alongside_rows* also,
              position_ends* ends = nullptr);
    std::vector<position_ends> thread_ends_; // fill's, by thread
    int rows_alone_ = 0;                     // fill's on the main thread alone
    int fail(const std::string& name, int err) {
        failed_ = name;
        return err;
    }

    const run_context& ctx_;
    file_head head_;
    std::vector<std::uint64_t> buf_; // records of this process's rows, as bits
    snapshot_build build_;           // the printing process's
    // The printing process: the metadata of a snapshot file built once for
    // every number of digits of the step (its iteration named by that many
    // zeros), which every snapshot of such a step copies and changes where
    // it differs, rather than building its file anew. Built again when the
    // root attributes change (share_head, set_identity).
    struct pattern {
        std::vector<std::pair<long long, std::vector<char>>> pieces;
        snapshot_layout layout;
    };
    std::vector<pattern> patterns_; // by the number of digits
    bool patterns_off_ = false;     // SLITBEAM_HDF5_PATTERN=0: every file built anew
    // The printing process: b.image as build_image leaves it, from the
    // pattern of it's number of digits (made first when there is none).
    int pattern_image(snapshot_build& b, int it, double t);
    // The printing process: the pattern of k digits, made in b (with time t)
    // when there is none yet, and made says so. errno value or 0.
    int make_pattern(snapshot_build& b, std::size_t k, double t, bool& made);
    // The printing process: builds the file in b.image with HDF5, its
    // iteration data/<group>; the records' places into b.layout.
    int make_image(snapshot_build& b, const std::string& group, double t);
    // The printing process: opens the copy of a pattern in b.image (its
    // iteration data/<from>) with HDF5 and makes it the snapshot of step it.
    int rewrite_image(snapshot_build& b, const std::string& from, int it, double t);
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
        std::vector<std::uint64_t> records; // the five records, one after the other
        int it = 0;
        double t = 0;
        patch_bounds bounds{};
        snapshot_layout places; // several processes: where the records go
        int create_err = 0;     // several processes: the printing one could not make the file
    };
    std::vector<writing> slots_;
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

bool hdf5_snapshots::write_metadata(hid_t file, const std::string& group, double t,
                                    const patch_bounds& b) {
    const hsize_t n = ctx_.p.nmax > 0 ? static_cast<hsize_t>(ctx_.p.nmax) : 0;
    if (!root_attributes(file, ctx_, head_, "fileBased", "output_%T.h5", true)) return false;
    const std::string base = "data/" + group;
    h5 iteration(make_groups(file, base), H5Gclose);
    if (!iteration.ok() || !iteration_attributes(iteration, t, ctx_.p.delta_t)) return false;
    h5 beam(make_groups(iteration, "particles/beam"), H5Gclose);
    if (!beam.ok()) return false;
    // position and velocity: a dataset per component.
    for (const char* record : {"position", "velocity"}) {
        h5 r(H5Gcreate2(beam, record, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
        if (!r.ok() || !record_attributes(r, record[0] == 'p' ? length_dim : speed_dim))
            return false;
        for (const char* c : {"x", "y"}) {
            h5 d(make_dataset(r, c, H5T_IEEE_F64LE, n), H5Dclose);
            if (!d.ok() || !attribute(d, "unitSI", 1.0)) return false;
        }
    }
    // positionOffset: zero for every particle, as constant components.
    h5 offset(H5Gcreate2(beam, "positionOffset", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (!offset.ok() || !record_attributes(offset, length_dim)) return false;
    for (const char* c : {"x", "y"}) {
        h5 g(H5Gcreate2(offset, c, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
        const std::uint64_t shape = n;
        if (!g.ok() || !attribute(g, "value", 0.0) ||
            !attribute(g, "shape", H5T_NATIVE_UINT64, &shape, 1) || !attribute(g, "unitSI", 1.0))
            return false;
    }
    // id: the particle numbers of output.txt (1 to nmax), a scalar record.
    h5 id(make_dataset(beam, "id", H5T_STD_U64LE, n), H5Dclose);
    if (!id.ok() || !record_attributes(id, no_dim) || !attribute(id, "unitSI", 1.0)) return false;
    // particlePatches: one patch of every particle, the rectangle of their
    // positions (the same for every number of processes).
    h5 patches(H5Gcreate2(beam, "particlePatches", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
               H5Gclose);
    if (!patches.ok()) return false;
    const std::uint64_t counts[2] = {n, 0};
    for (int k = 0; k < 2; ++k) {
        h5 d(
            make_dataset(patches, k == 0 ? "numParticles" : "numParticlesOffset", H5T_STD_U64LE, 1),
            H5Dclose);
        if (!d.ok() ||
            H5Dwrite(d, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, &counts[k]) < 0)
            return false;
    }
    for (const char* record : {"offset", "extent"}) {
        h5 r(H5Gcreate2(patches, record, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
        if (!r.ok() || !record_attributes(r, length_dim)) return false;
        for (int c = 0; c < 2; ++c) {
            const double v = record[0] == 'o' ? b.offset[c] : b.extent[c];
            h5 d(make_dataset(r, c == 0 ? "x" : "y", H5T_IEEE_F64LE, 1), H5Dclose);
            if (!d.ok() || H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &v) < 0 ||
                !attribute(d, "unitSI", 1.0))
                return false;
        }
    }
    return true;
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
        for (int c = c0; c < c1; ++c) {
            std::uint64_t* b = to + static_cast<std::size_t>(c - c0) * rows;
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
        if (also != nullptr) also->rows(omp_get_thread_num(), r0, r1);
        if (ends != nullptr)
            thread_ends_[static_cast<std::size_t>(omp_get_thread_num())].add(s, r0, r1);
    }
    if (ends != nullptr)
        for (const position_ends& e : thread_ends_)
            ends->add(e);
}

patch_bounds hdf5_snapshots::agreed_bounds(const position_ends& mine) const {
    double ends[5];
    mine.to_largest(ends);
    par::largest_each(ends, 5);
    return bounds_of(ends);
}

patch_bounds hdf5_snapshots::bounds_of(const double (&ends)[5]) const {
    // Over the finite positions only: a diverged particle's inf or nan makes
    // the patch unbounded on that axis.
    patch_bounds b{};
    const bool finite = ends[0] == 0;
    for (int c = 0; c < 2; ++c) {
        const double low = -ends[1 + c], high = ends[3 + c];
        if (!finite || ctx_.p.nmax <= 0 || low > high) {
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

int hdf5_snapshots::output(int it, double t, alongside_rows* also) {
    if (pool_) {
        // The next free slot, filled on the threads, goes to a writer.
        const int k = pool_->acquire(collected_);
        writing& w = slots_[static_cast<std::size_t>(k)];
        w.it = it;
        w.t = t;
        w.create_err = 0;
        // The file is made beside the copies where its length is known.
        const bool making = !patterns_off_ && start_making(it);
        position_ends ends;
        fill(w.records.data(), 0, records, also, &ends);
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
            w.bounds = bounds_of(mine);
        } else {
            w.bounds = agreed_bounds(ends);
        }
        // The files are made, and their room asked for, in the order of the
        // steps: on a file system that fills up, no snapshot takes the room
        // of one before it.
        if (!patterns_off_) {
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
    build_.bounds = agreed_bounds(ends);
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
            err = make_pattern(build_, k, w.t, made);
            if (err == 0) places = patterns_[k].layout;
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
        err = build_image(b, w.it, w.t);
    }
    // Made by share_file (several processes: by the first to open it);
    // made here (one process) when every file is built anew, its records
    // where its own metadata puts them.
    const std::string temporary = temporary_of(hdf5_snapshot_name(w.it), token_);
    const int fd = err != 0        ? -1
                   : patterns_off_ ? par::posix::open_new(temporary.c_str())
                   : shared_       ? par::posix::open_shared(temporary.c_str())
                                   : par::posix::open_made(temporary.c_str());
    if (err == 0 && fd < 0) err = errno;
    if (err == 0 && patterns_off_) par::posix::reserve(fd, 0, b.layout.size);
    if (err == 0 && par::printing_rank()) err = b.image.copy_to(fd, b.layout, ctx_.p.nmax);
    const snapshot_layout& places = patterns_off_ ? b.layout : w.places;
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
            slots_[static_cast<std::size_t>(unpatched_)].bounds = bounds_of(ends);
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

bool hdf5_snapshots::rewrite_metadata(hid_t file, const std::string& from, int it, double t,
                                      const patch_bounds& b) {
    const std::string base = "data/" + std::to_string(it);
    if (base != "data/" + from &&
        H5Lmove(file, ("data/" + from).c_str(), file, base.c_str(), H5P_DEFAULT, H5P_DEFAULT) < 0)
        return false;
    {
        h5 iteration(H5Gopen2(file, base.c_str(), H5P_DEFAULT), H5Gclose);
        h5 time(iteration.ok() ? H5Aopen(iteration, "time", H5P_DEFAULT) : -1, H5Aclose);
        if (!time.ok() || H5Awrite(time, H5T_NATIVE_DOUBLE, &t) < 0) return false;
    }
    const std::string patches = base + "/particles/beam/particlePatches/";
    for (const char* record : {"offset", "extent"})
        for (int c = 0; c < 2; ++c) {
            const double v = record[0] == 'o' ? b.offset[c] : b.extent[c];
            h5 d(H5Dopen2(file, (patches + record + (c == 0 ? "/x" : "/y")).c_str(), H5P_DEFAULT),
                 H5Dclose);
            if (!d.ok() || H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &v) < 0)
                return false;
        }
    return true;
}

int hdf5_snapshots::make_pattern(snapshot_build& b, std::size_t k, double t, bool& made) {
    if (patterns_.size() <= k) patterns_.resize(k + 1);
    pattern& pat = patterns_[k];
    made = pat.layout.size == 0;
    if (!made) return 0;
    // The pattern: the file of a snapshot whose iteration is named by k
    // zeros, built once (with this snapshot's time and patch, which every
    // copy rewrites).
    if (const int err = make_image(b, std::string(k, '0'), t); err != 0) return err;
    if (const int err = b.image.pieces(b.layout, ctx_.p.nmax, pat.pieces); err != 0) {
        pat.pieces.clear();
        return err;
    }
    pat.layout = b.layout;
    return 0;
}

int hdf5_snapshots::pattern_image(snapshot_build& b, int it, double t) {
    const std::string digits = std::to_string(it);
    const std::size_t k = digits.size();
    const std::string from(k, '0');
    bool made = false;
    if (const int err = make_pattern(b, k, t, made); err != 0) return err;
    if (made && from == digits) return 0; // b.image is this snapshot's already
    const pattern& pat = patterns_[k];
    if (const int err = b.image.begin(); err != 0) return err;
    if (const int err = b.image.fill_with(pat.pieces, pat.layout.size); err != 0) return err;
    b.layout = pat.layout;
    return rewrite_image(b, from, it, t);
}

int hdf5_snapshots::rewrite_image(snapshot_build& b, const std::string& from, int it, double t) {
    h5 fapl(with_format(H5Pcreate(H5P_FILE_ACCESS)), H5Pclose);
    if (!fapl.ok()) return failure_errno();
    {
        h5 file(H5Fopen(b.image.path().c_str(), H5F_ACC_RDWR, fapl), H5Fclose);
        if (!file.ok() || !rewrite_metadata(file, from, it, t, b.bounds) || !file.close())
            return failure_errno();
    }
    if (const int err = b.image.take(); err != 0) return err;
    // The records stay where the pattern put them; the metadata of a longer
    // name may have grown the file.
    b.layout.size = b.image.size();
    return b.layout.size < 0 ? errno : 0;
}

int hdf5_snapshots::build_image(snapshot_build& b, int it, double t) {
    if (!patterns_off_) return pattern_image(b, it, t);
    return make_image(b, std::to_string(it), t);
}

int hdf5_snapshots::make_image(snapshot_build& b, const std::string& group, double t) {
    if (const int err = b.image.begin(); err != 0) return err;
    h5 fapl(with_format(H5Pcreate(H5P_FILE_ACCESS)), H5Pclose);
    if (!fapl.ok()) return failure_errno();
    {
        h5 file(H5Fcreate(b.image.path().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl), H5Fclose);
        if (!file.ok() || !write_metadata(file, group, t, b.bounds)) return failure_errno();
        // Where each record's storage lies: contiguous, allocated at once.
        const std::string beam = "data/" + group + "/particles/beam/";
        for (int c = 0; c < records; ++c) {
            h5 d(H5Dopen2(file, (beam + record_paths[c]).c_str(), H5P_DEFAULT), H5Dclose);
            const haddr_t at = d.ok() ? H5Dget_offset(d) : HADDR_UNDEF;
            if (at == HADDR_UNDEF && ctx_.p.nmax > 0) return failure_errno();
            b.layout.offset[c] = at == HADDR_UNDEF ? 0 : static_cast<long long>(at);
        }
        if (!file.close()) return failure_errno();
    }
    if (const int err = b.image.take(); err != 0) return err;
    b.layout.size = b.image.size();
    return b.layout.size < 0 ? errno : 0;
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
    int err = par::agree_errors(par::printing_rank() ? build_image(build_, it, t) : 0);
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
    const long long slots =
        std::min<long long>(2LL * writers, behind_limit / (8LL * records * most));
    if (!behind_ || writers < 1 || slots < 2) return;
    // Several processes: where every one writes with plain calls, and every
    // snapshot's records lie where its pattern puts them.
    if (ranks > 1 && (!par::posix_files() || patterns_off_)) return;
    shared_ = ranks > 1;
    buf_.clear();
    buf_.shrink_to_fit();
    slots_.resize(static_cast<std::size_t>(slots));
    thread_ends_.resize(static_cast<std::size_t>(std::max(1, ctx_.threads)));
    for (writing& w : slots_)
        w.records.resize(static_cast<std::size_t>(ctx_.rows()) * records);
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

int hdf5_snapshots::sync() {
    if (pool_ && shared_ && !broken_) {
        if (const int err = settle_shared(true); err != 0) return err;
    }
    if (pool_) pool_->collect(true, collected_);
    // The snapshots written since the last sync, and the directory that
    // names them, on stable storage.
    int err = 0;
    std::string failed;
    if (par::printing_rank()) {
        // Each goes into the digest that the checkpoint records; then the
        // description of every snapshot so far replaces the last one.
        for (const std::string& name : unsynced_) {
            const int fd = ::open(at_run(name).c_str(), O_RDONLY | O_CLOEXEC);
            int e = fd < 0 ? errno : ::fsync(fd) == 0 ? 0 : errno;
            if (fd >= 0) ::close(fd);
            if (e == 0 && !digest_) undigested_.push_back(name);
            if (e != 0 && err == 0) {
                err = e;
                failed = name;
            }
        }
        unsynced_.clear();
        if (err == 0 && described_ != steps_.size()) {
            err = write_xdmf(ctx_, steps_, temporary_of(xdmf_name, token_));
            if (err != 0) failed = xdmf_name;
            described_ = steps_.size();
        }
        const int dir = ::open(at_run(".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int e = dir < 0 ? errno : ::fsync(dir) == 0 ? 0 : errno;
        if (dir >= 0) ::close(dir);
        if (e != 0 && err == 0) {
            err = e;
            failed = ".";
        }
    }
    err = par::agree_errors(err);
    if (err != 0) {
        par::broadcast(failed);
        failed_ = failed;
    }
    return err;
}

std::string hdf5_snapshots::check_earlier(int reached, std::uint64_t recorded, bool known) {
    // The printing process reads them in the order they were written, as
    // sync did, and says which one is missing or not a file; a file that is
    // there but changed shows in the digest of them all.
    std::string why;
    if (par::printing_rank()) {
        XXH3_64bits_reset(files_);
        steps_.clear();
        undigested_.clear();
        for (int it = 0; it <= reached && why.empty(); ++it) {
            if (it != 0 && !is_snapshot_step(ctx_.p, it)) continue;
            const std::string name = hdf5_snapshot_name(it);
            struct stat st {};
            if (::lstat(at_run(name).c_str(), &st) != 0) {
                why = name + ": " + error_text(errno) +
                      " (the checkpoint counts it among the snapshots written)";
            } else if (!S_ISREG(st.st_mode)) {
                why = name + " is not a regular file; the checkpoint counts it among the "
                             "snapshots written";
            } else if (const int err = add_file(files_, name, read_buf_); err != 0) {
                why = "cannot read " + name + ": " + error_text(err);
            }
            steps_.push_back(it);
        }
        if (why.empty() && known && XXH3_64bits_digest(files_) != recorded)
            why = "the snapshot files up to " + hdf5_snapshot_name(steps_.back()) +
                  " have changed since the checkpoint was written: their names, sizes and bytes "
                  "do not match the checkpoint's digest of them";
        described_ = steps_.size();
    }
    par::broadcast(why);
    return why;
}

} // namespace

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
    return std::make_unique<hdf5_snapshots>(ctx, behind);
}

file_failure write_hdf5_histogram(const run_context& ctx, int it, std::uint64_t identity) {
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
    const run_parameters& p = ctx.p;
    const int ns = p.ns > 0 ? p.ns : 0;
    std::vector<std::int64_t> counts(static_cast<std::size_t>(ns));
    std::vector<double> edges(static_cast<std::size_t>(ns) + 1), positions(counts.size());
    for (int k = 0; k < ns; ++k) {
        counts[static_cast<std::size_t>(k)] =
            static_cast<std::int64_t>(ctx.hist[static_cast<std::size_t>(k)]);
        positions[static_cast<std::size_t>(k)] = bin_position(p.yd, k + 1, ns);
    }
    // Bin k (from 0) counts the crossings from the edge k to the edge k + 1.
    for (int k = 0; k <= ns; ++k)
        edges[static_cast<std::size_t>(k)] = -p.yd / 2 + k * (ns > 0 ? p.yd / ns : 0.0);

    auto write_all = [&](hid_t file) {
        if (!root_attributes(file, ctx, head, "groupBased", "/data/%T/", false)) return false;
        h5 screen(H5Gcreate2(file, "screen", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
        if (!screen.ok()) return false;
        const struct {
            const char* name;
            hid_t file_type, mem_type;
            const void* v;
            std::size_t n;
        } sets[] = {
            {"counts", H5T_STD_I64LE, H5T_NATIVE_INT64, counts.data(), counts.size()},
            {"edges", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, edges.data(), edges.size()},
            {"positions", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, positions.data(), positions.size()}};
        for (const auto& s : sets) {
            h5 d(make_dataset(screen, s.name, s.file_type, s.n), H5Dclose);
            if (!d.ok() ||
                (s.n > 0 && H5Dwrite(d, s.mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, s.v) < 0))
                return false;
        }
        // The counts once more as the openPMD mesh "screen": one axis, y,
        // with cells of height yd / ns from -yd / 2, each value at its
        // cell's centre.
        h5 iteration(make_groups(file, "data/" + std::to_string(it) + "/meshes"), H5Gclose);
        if (!iteration.ok() || H5Lcreate_hard(file, "screen/counts", iteration, "screen",
                                              H5P_DEFAULT, H5P_DEFAULT) < 0)
            return false;
        h5 parent(H5Gopen2(file, ("data/" + std::to_string(it)).c_str(), H5P_DEFAULT), H5Gclose);
        h5 mesh(H5Dopen2(iteration, "screen", H5P_DEFAULT), H5Dclose);
        h5 label(H5Tcopy(H5T_C_S1), H5Tclose);
        const char y[2] = "y";
        const double spacing = ns > 0 ? p.yd / ns : 0.0, offset = -p.yd / 2, centre = 0.5;
        return parent.ok() && mesh.ok() && label.ok() &&
               iteration_attributes(parent, it * p.delta_t, p.delta_t) &&
               record_attributes(mesh, no_dim) && attribute(mesh, "unitSI", 1.0) &&
               attribute(mesh, "geometry", std::string("cartesian")) &&
               attribute(mesh, "dataOrder", std::string("C")) && H5Tset_size(label, 2) >= 0 &&
               attribute(mesh, "axisLabels", label, y, 1) &&
               attribute(mesh, "gridSpacing", &spacing, 1) &&
               attribute(mesh, "gridGlobalOffset", &offset, 1) &&
               attribute(mesh, "gridUnitSI", 1.0) && attribute(mesh, "position", &centre, 1);
    };
    h5 fapl(with_format(H5Pcreate(H5P_FILE_ACCESS)), H5Pclose);
    file_failure failure;
    file_image image;
    if (const int e = image.begin(); e != 0) {
        failure = {name, "write", e};
    } else {
        h5 file(fapl.ok() ? H5Fcreate(image.path().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl) : -1,
                H5Fclose);
        if (!file.ok()) {
            failure = {name, "write", failure_errno()};
        } else {
            const bool written = write_all(file);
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

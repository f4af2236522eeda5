// The processes of a run on MPI. The only file that includes mpi.h. Every
// MPI call here is made by the main thread (the writes of MPI-IO also inside
// a parallel region, while the other threads step), so MPI needs no more than
// MPI_THREAD_FUNNELED. The printing rank creates or cuts
// output.txt with POSIX calls first, so that a failure has the system's own
// reason on every rank. When every rank is on one machine, each then opens
// the file itself and writes it as a single process would, from several
// threads at once, since the machine's page cache holds one copy of the file
// for all. Across machines the file is written with MPI-IO at explicit
// offsets, which keeps the bytes right on file systems that cache pages per
// client; SLITBEAM_MPI_IO=1 asks for MPI-IO on one machine too (for tests and
// comparisons).
#include "parallel.h"
#include "posix_file.h"

#include <mpi.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace par {

namespace {

int world_size = 1, world_rank = 0, node_size = 1;
// Whether output.txt is written with POSIX calls on every rank.
bool local_files = false;

// The errno value closest to an MPI-IO error.
int errno_of(int mpi_error) {
    if (mpi_error == MPI_SUCCESS) return 0;
    int cls = MPI_ERR_OTHER;
    MPI_Error_class(mpi_error, &cls);
    if (cls == MPI_ERR_NO_SPACE || cls == MPI_ERR_QUOTA) return ENOSPC;
    if (cls == MPI_ERR_ACCESS) return EACCES;
    if (cls == MPI_ERR_READ_ONLY) return EROFS;
    if (cls == MPI_ERR_NO_SUCH_FILE) return ENOENT;
    return EIO;
}

MPI_File* handle(void* h) {
    return static_cast<MPI_File*>(h);
}

} // namespace

namespace {

// When an MPI launcher started every process of the run on this machine,
// Open MPI's shared-memory transport is all the run needs, and choosing it
// spares MPI_Init the probing of every network transport (UCX, OFI, TCP):
// on a 15-core machine a run of 30 particles on 3 processes took 0.29 s
// under mpirun instead of 0.47 s (mpirun /bin/true: 0.15 s). A choice of the
// user's (any of these settings in the environment) is kept.
void prefer_shared_memory() {
    const char* world = std::getenv("OMPI_COMM_WORLD_SIZE");
    const char* local = std::getenv("OMPI_COMM_WORLD_LOCAL_SIZE");
    if (world == nullptr || local == nullptr || std::strcmp(world, local) != 0) return;
    for (const char* v : {"OMPI_MCA_pml", "OMPI_MCA_btl", "OMPI_MCA_mtl"})
        if (std::getenv(v) != nullptr) return;
    setenv("OMPI_MCA_pml", "ob1", 0);
    setenv("OMPI_MCA_btl", "self,vader", 0);
    // Nor does it need the machine's devices: hwloc, which MPI_Init asks for
    // the machine's layout, otherwise reads every PCI device's configuration
    // (slow on a virtual machine, where each read goes to the hypervisor) and
    // loads plugins that probe for OpenCL and for X displays (and load X11's
    // and ICU's libraries). A choice of the user's is kept.
    setenv("HWLOC_COMPONENTS", "-linuxio", 0);
    setenv("HWLOC_PLUGINS_BLACKLIST", "hwloc_gl,hwloc_opencl,hwloc_pci,hwloc_xml_libxml", 0);
}

} // namespace

bool with_mpi() {
    return true;
}
int launched_size() {
    return world_size;
}
int launched_rank() {
    return world_rank;
}

session::session(int& argc, char**& argv) {
    prefer_shared_memory();
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    MPI_Comm_size(MPI_COMM_WORLD, &world_size);
    MPI_Comm_rank(MPI_COMM_WORLD, &world_rank);
    MPI_Comm node;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, world_rank, MPI_INFO_NULL, &node);
    MPI_Comm_size(node, &node_size);
    MPI_Comm_free(&node);
    const char* io = std::getenv("SLITBEAM_MPI_IO");
    int local = node_size == world_size && (io == nullptr || std::strcmp(io, "1") != 0) ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &local, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    local_files = local == 1;
}

session::~session() {
    MPI_Finalize();
}

int rank_count() {
    return world_size;
}
bool posix_files() {
    return local_files;
}
int own_rank() {
    return world_rank;
}
int ranks_on_node() {
    return node_size;
}
void broadcast(std::string& bytes) {
    long long n = static_cast<long long>(bytes.size());
    MPI_Bcast(&n, 1, MPI_LONG_LONG, 0, MPI_COMM_WORLD);
    bytes.resize(static_cast<std::size_t>(n));
    // In pieces below the 32-bit count of one call.
    for (long long at = 0; at < n; at += INT_MAX / 2) {
        const long long len = n - at < INT_MAX / 2 ? n - at : INT_MAX / 2;
        MPI_Bcast(bytes.data() + at, static_cast<int>(len), MPI_CHAR, 0, MPI_COMM_WORLD);
    }
}

namespace {

// One value combined over all ranks with op, on every rank.
template <typename T> T combined(T mine, MPI_Datatype type, MPI_Op op) {
    T all = mine;
    MPI_Allreduce(&mine, &all, 1, type, op, MPI_COMM_WORLD);
    return all;
}

} // namespace

long long largest(long long mine) {
    return combined(mine, MPI_LONG_LONG, MPI_MAX);
}
long long smallest(long long mine) {
    return combined(mine, MPI_LONG_LONG, MPI_MIN);
}
double largest_real(double mine) {
    return combined(mine, MPI_DOUBLE, MPI_MAX);
}
void largest_each(double* v, int n) {
    MPI_Allreduce(MPI_IN_PLACE, v, n, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
}
void smallest_each(long long* v, int n) {
    MPI_Allreduce(MPI_IN_PLACE, v, n, MPI_LONG_LONG, MPI_MIN, MPI_COMM_WORLD);
}
double smallest_real(double mine) {
    return combined(mine, MPI_DOUBLE, MPI_MIN);
}
long long sum(long long mine) {
    return combined(mine, MPI_LONG_LONG, MPI_SUM);
}

void sum_histogram(std::vector<double>& hist) {
    for (std::size_t at = 0; at < hist.size(); at += INT_MAX / 8) {
        const std::size_t len = hist.size() - at < INT_MAX / 8 ? hist.size() - at : INT_MAX / 8;
        double* p = hist.data() + at;
        if (world_rank == 0)
            MPI_Reduce(MPI_IN_PLACE, p, static_cast<int>(len), MPI_DOUBLE, MPI_SUM, 0,
                       MPI_COMM_WORLD);
        else
            MPI_Reduce(p, nullptr, static_cast<int>(len), MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
    }
}

bool from_owner(void* bytes, std::size_t size, bool owner) {
    const long long me = owner ? world_rank : world_size;
    const long long who = smallest(me);
    if (who == world_size) return false;
    MPI_Bcast(bytes, static_cast<int>(size), MPI_BYTE, static_cast<int>(who), MPI_COMM_WORLD);
    return true;
}

void gather_in_rank_order(const std::vector<char>& mine, std::vector<char>& all) {
    const int n = static_cast<int>(mine.size());
    std::vector<int> counts(world_rank == 0 ? static_cast<std::size_t>(world_size) : 0);
    MPI_Gather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<int> at(counts.size());
    long long total = 0;
    for (std::size_t r = 0; r < counts.size(); ++r) {
        at[r] = static_cast<int>(total);
        total += counts[r];
    }
    all.resize(static_cast<std::size_t>(total));
    MPI_Gatherv(mine.data(), n, MPI_BYTE, all.data(), counts.data(), at.data(), MPI_BYTE, 0,
                MPI_COMM_WORLD);
}

int agree_errors(int mine) {
    // The lowest rank with an error, then its value.
    const long long who = smallest(mine != 0 ? world_rank : world_size);
    if (who == world_size) return 0;
    int err = mine;
    MPI_Bcast(&err, 1, MPI_INT, static_cast<int>(who), MPI_COMM_WORLD);
    return err;
}

shared_file::~shared_file() {
    if (fd_ >= 0) ::close(fd_);
    if (open_ && fd_ < 0) MPI_File_close(handle(handle_));
    delete handle(handle_);
}

namespace {

// How the printing rank prepares a file.
enum class making { emptied, anew, cut };

// The printing rank prepares the file with POSIX calls: created or emptied,
// made anew, or cut back to length.
int prepare(const char* name, long long length, making how = making::cut) {
    if (world_rank != 0) return 0;
    const int fd = how == making::anew ? posix::open_new(name)
                                       : posix::open_for_writing(name, how == making::emptied);
    if (fd < 0) return errno;
    int err = 0;
    if (length >= 0) err = posix::cut(fd, length);
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

// Every rank opens the prepared file: with POSIX calls when all ranks are on
// this machine (fd), else with MPI-IO (h).
int open_all(const char* name, void*& h, int& fd, bool& open, bool made = false) {
    if (local_files) {
        fd = made ? posix::open_made(name) : posix::open_for_writing(name, false);
        const int agreed = agree_errors(fd < 0 ? errno : 0);
        open = fd >= 0;
        if (agreed != 0 && open) {
            ::close(fd);
            fd = -1;
            open = false;
        }
        return agreed;
    }
    if (h == nullptr) h = new MPI_File;
    const int err =
        errno_of(MPI_File_open(MPI_COMM_WORLD, name, MPI_MODE_WRONLY, MPI_INFO_NULL, handle(h)));
    const int agreed = agree_errors(err);
    open = err == 0;
    if (agreed != 0 && open) {
        MPI_File_close(handle(h));
        open = false;
    }
    return agreed;
}

} // namespace

int shared_file::create(const char* name) {
    const int err = agree_errors(prepare(name, -1, making::emptied));
    if (err != 0) return err;
    return open_all(name, handle_, fd_, open_);
}

int shared_file::create_new(const char* name) {
    const int err = agree_errors(prepare(name, -1, making::anew));
    if (err != 0) return err;
    return open_all(name, handle_, fd_, open_, true);
}

int shared_file::reopen(const char* name, long long length) {
    const int err = agree_errors(prepare(name, length));
    if (err != 0) return err;
    return open_all(name, handle_, fd_, open_);
}

int shared_file::write_at(long long offset, const char* data, std::size_t len) {
    if (fd_ >= 0) return posix::write_at(fd_, offset, data, len);
    while (len > 0) {
        const int n =
            len < static_cast<std::size_t>(INT_MAX / 2) ? static_cast<int>(len) : INT_MAX / 2;
        MPI_Status st;
        const int rc = MPI_File_write_at(*handle(handle_), offset, data, n, MPI_CHAR, &st);
        if (rc != MPI_SUCCESS) return errno_of(rc);
        // A short write is a full device: some implementations report it
        // only in the count.
        int written = 0;
        MPI_Get_count(&st, MPI_CHAR, &written);
        if (written <= 0) return ENOSPC;
        data += written;
        offset += written;
        len -= static_cast<std::size_t>(written);
    }
    return 0;
}

void shared_file::reserve(long long offset, long long len) {
    // Through MPI-IO the library and the parallel file system place the
    // blocks themselves.
    if (fd_ >= 0) posix::reserve(fd_, offset, len);
}

void shared_file::start_writeback(long long offset, long long len) {
    if (fd_ >= 0) posix::start_writeback(fd_, offset, len);
}

bool shared_file::concurrent_writes() const {
    return fd_ >= 0;
}

int shared_file::sync() {
    if (fd_ >= 0) return posix::sync(fd_);
    return errno_of(MPI_File_sync(*handle(handle_)));
}

int shared_file::close() {
    if (!open_) return 0;
    open_ = false;
    if (fd_ >= 0) {
        const int fd = fd_;
        fd_ = -1;
        return agree_errors(::close(fd) == 0 ? 0 : errno);
    }
    return agree_errors(errno_of(MPI_File_close(handle(handle_))));
}

} // namespace par

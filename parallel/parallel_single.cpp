// The run as a single process: every collective call is the identity, and
// the shared file is a plain file.
#include "parallel.h"
#include "posix_file.h"

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <unistd.h>

namespace par {

session::session(int&, char**&) {}
session::~session() {} // nothing to end: there is no library beneath

int rank_count() {
    return 1;
}
int own_rank() {
    return 0;
}
int ranks_on_node() {
    return 1;
}

bool with_mpi() {
    return false;
}
bool posix_files() {
    return true;
}

namespace {
// The first of the launcher variables (Open MPI, MPICH and others) that is set.
int launcher_value(std::initializer_list<const char*> names, int none) {
    // The order of names decides when several are set. An empty value counts as unset, and text
    // that does not begin with a number gives 0 through atoi, not none.
    for (const char* n : names)
        if (const char* v = std::getenv(n); v != nullptr && *v != '\0') return std::atoi(v);
    return none;
}
} // namespace

// What the launcher's environment says, which can differ from rank_count: with
// OMPI_COMM_WORLD_SIZE=4 this gives 4 in a process that still runs alone as rank 0 of 1.
int launched_size() {
    return launcher_value({"OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMIX_SIZE", "MPI_LOCALNRANKS"}, 1);
}
int launched_rank() {
    return launcher_value({"OMPI_COMM_WORLD_RANK", "PMI_RANK", "PMIX_RANK"}, 0);
}

void broadcast(std::string&) {}

long long largest(long long mine) {
    return mine;
}
long long smallest(long long mine) {
    return mine;
}

double largest_real(double mine) {
    return mine;
}
void largest_each(double*, int) {}
void smallest_each(long long*, int) {}
double smallest_real(double mine) {
    return mine;
}
long long sum(long long mine) {
    return mine;
}

void sum_histogram(std::vector<double>&) {}

// Without an owner the result is false and the bytes stay untouched; with one, the value is
// already in place.
bool from_owner(void*, std::size_t, bool owner) {
    return owner;
}

void gather_in_rank_order(const std::vector<char>& mine, std::vector<char>& all) {
    all = mine;
}

int agree_errors(int mine) {
    return mine;
}

shared_file::~shared_file() {
    if (fd_ >= 0) ::close(fd_);
}

int shared_file::create(const char* name) {
    fd_ = posix::open_for_writing(name, true);
    if (fd_ < 0) return errno;
    open_ = true;
    return 0;
}

int shared_file::create_new(const char* name) {
    fd_ = posix::open_new(name);
    if (fd_ < 0) return errno;
    open_ = true;
    return 0;
}

// When the cut fails, the file stays open with open_ set, so close() or the destructor still
// releases it.
int shared_file::reopen(const char* name, long long length) {
    fd_ = posix::open_for_writing(name, false);
    if (fd_ < 0) return errno;
    open_ = true;
    return posix::cut(fd_, length);
}

int shared_file::write_at(long long offset, const char* data, std::size_t len) {
    return posix::write_at(fd_, offset, data, len);
}

void shared_file::reserve(long long offset, long long len) {
    posix::reserve(fd_, offset, len);
}

void shared_file::start_writeback(long long offset, long long len) {
    posix::start_writeback(fd_, offset, len);
}

// Each write carries its own offset down to pwrite, so no file position is shared between threads.
bool shared_file::concurrent_writes() const {
    return true;
}

int shared_file::sync() {
    return posix::sync(fd_);
}

// A second call returns 0. fd_ is cleared first, so that even after a failed close the destructor
// leaves alone a number that may by then belong to another file.
int shared_file::close() {
    if (!open_) return 0;
    open_ = false;
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
}

} // namespace par

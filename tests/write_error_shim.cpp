// A library that the failure probes preload into slitbeam (LD_PRELOAD) to
// make writes fail on one process without a full disk: once a file whose
// name contains a chosen text has taken a chosen number of bytes, every
// further write to it fails with a chosen errno value.
//
//   SLITBEAM_FAIL_WRITES=TEXT:BYTES:ERRNO[:RANK]
//
// TEXT is matched against the start of the file's name in the path given to
// open; a TEXT that ends in a dot picks a temporary file (a name ending in
// .part), so that ".output_180.h5." is the temporary file of one snapshot and
// not the shared-memory file MPI-IO names after it; RANK (default: every process)
// restricts it to the process of that rank under mpirun. write, pwrite and
// their vector forms are covered, which is what HDF5's file drivers and
// MPI-IO call.
//
//   SLITBEAM_FAIL_CALLS=CALL:TEXT:ERRNO[:RANK]
//
// makes one kind of call on the files so named fail instead: CALL create
// (an open with O_CREAT), rename (of the file from that name) or ftruncate
// (of a descriptor opened by that name, as HDF5 does when it closes a file).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

struct rule {
    bool read = false, on = false;
    std::string text;
    long long bytes = 0;
    int err = EIO;
};

rule the_rule;
std::mutex lock;

// The call of SLITBEAM_FAIL_CALLS.
struct call_rule {
    bool on = false;
    std::string call, text;
    int err = EIO;
};

// Whether base (a file's name without its directory) is one that text
// picks (see above).
bool picks(const std::string& text, const char* base) {
    const std::size_t n = std::strlen(base);
    return std::strncmp(base, text.c_str(), text.size()) == 0 &&
           (n < 5 || text.empty() || text.back() != '.' || std::strcmp(base + n - 5, ".part") == 0);
}

const char* base_of(const char* path) {
    const char* slash = path != nullptr ? std::strrchr(path, '/') : nullptr;
    return slash != nullptr ? slash + 1 : path;
}

const call_rule& get_call_rule() {
    static const call_rule r = [] {
        call_rule c;
        const char* s = std::getenv("SLITBEAM_FAIL_CALLS");
        if (s == nullptr || std::strcmp(program_invocation_short_name, "slitbeam") != 0) return c;
        const std::string v = s;
        const std::size_t a = v.find(':'), b = a == std::string::npos ? a : v.find(':', a + 1);
        if (b == std::string::npos) return c;
        const std::size_t d = v.find(':', b + 1);
        c.call = v.substr(0, a);
        c.text = v.substr(a + 1, b - a - 1);
        c.err = std::atoi(v.c_str() + b + 1);
        const char* rank = std::getenv("OMPI_COMM_WORLD_RANK");
        c.on = d == std::string::npos ||
               std::atoi(v.c_str() + d + 1) == (rank != nullptr ? std::atoi(rank) : 0);
        return c;
    }();
    return r;
}

// Whether the rule of SLITBEAM_FAIL_CALLS names call on path.
bool call_picks(const char* call, const char* path) {
    const call_rule& r = get_call_rule();
    const char* base = base_of(path);
    return r.on && r.call == call && base != nullptr && picks(r.text, base);
}

// Whether call on path is to fail; errno is set when so.
bool call_fails(const char* call, const char* path) {
    if (!call_picks(call, path)) return false;
    errno = get_call_rule().err;
    return true;
}

constexpr int most_fds = 4096;
long long written[most_fds]; // bytes written to each watched descriptor
bool watched[most_fds];
bool truncation_fails[most_fds]; // whether ftruncate of the descriptor fails

const rule& get_rule() {
    std::lock_guard<std::mutex> g(lock);
    if (the_rule.read) return the_rule;
    the_rule.read = true;
    const char* s = std::getenv("SLITBEAM_FAIL_WRITES");
    if (s == nullptr || std::strcmp(program_invocation_short_name, "slitbeam") != 0)
        return the_rule;
    const std::string v = s;
    const std::size_t a = v.find(':'), b = a == std::string::npos ? a : v.find(':', a + 1);
    if (b == std::string::npos) return the_rule;
    const std::size_t c = v.find(':', b + 1);
    the_rule.text = v.substr(0, a);
    the_rule.bytes = std::atoll(v.c_str() + a + 1);
    the_rule.err = std::atoi(v.c_str() + b + 1);
    const char* rank = std::getenv("OMPI_COMM_WORLD_RANK");
    the_rule.on = c == std::string::npos ||
                  std::atoi(v.c_str() + c + 1) == (rank != nullptr ? std::atoi(rank) : 0);
    return the_rule;
}

template <class F> F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void opened(int fd, const char* path) {
    const rule& r = get_rule();
    if (fd < 0 || fd >= most_fds) return;
    std::lock_guard<std::mutex> g(lock);
    const char* base = base_of(path);
    watched[fd] = r.on && base != nullptr && picks(r.text, base);
    written[fd] = 0;
    truncation_fails[fd] = call_picks("ftruncate", path);
}

// Whether a write of n bytes to fd fails; how much of it may go through.
bool fails(int fd, std::size_t n, std::size_t& allowed) {
    allowed = n;
    if (fd < 0 || fd >= most_fds) return false;
    std::lock_guard<std::mutex> g(lock);
    if (!watched[fd]) return false;
    const long long room = the_rule.bytes - written[fd];
    if (room <= 0) return true;
    if (static_cast<long long>(n) > room) allowed = static_cast<std::size_t>(room);
    written[fd] += static_cast<long long>(allowed);
    return false;
}

} // namespace

extern "C" {

#define OPEN_LIKE(name)                                                                            \
    int name(const char* path, int flags, ...) {                                                   \
        mode_t mode = 0;                                                                           \
        if (flags & (O_CREAT | O_TMPFILE)) {                                                       \
            va_list ap;                                                                            \
            va_start(ap, flags);                                                                   \
            mode = va_arg(ap, mode_t);                                                             \
            va_end(ap);                                                                            \
        }                                                                                          \
        static auto real = next<int (*)(const char*, int, ...)>(#name);                            \
        if ((flags & O_CREAT) && call_fails("create", path)) return -1;                            \
        const int fd = real(path, flags, mode);                                                    \
        opened(fd, path);                                                                          \
        return fd;                                                                                 \
    }
OPEN_LIKE(open)
OPEN_LIKE(open64)

int openat(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    if ((flags & O_CREAT) && call_fails("create", path)) return -1;
    const int fd = real(dir, path, flags, mode);
    opened(fd, path);
    return fd;
}

int rename(const char* from, const char* to) {
    static auto real = next<int (*)(const char*, const char*)>("rename");
    if (call_fails("rename", from)) return -1;
    return real(from, to);
}

// A descriptor closed is no longer watched: its number may come back from a
// call this library does not see (an open inside the C library).
int close(int fd) {
    static auto real = next<int (*)(int)>("close");
    if (fd >= 0 && fd < most_fds) {
        std::lock_guard<std::mutex> g(lock);
        watched[fd] = false;
        truncation_fails[fd] = false;
    }
    return real(fd);
}

#define FTRUNCATE_LIKE(name)                                                                       \
    int name(int fd, off_t size) {                                                                 \
        static auto real = next<int (*)(int, off_t)>(#name);                                       \
        if (fd >= 0 && fd < most_fds) {                                                            \
            std::lock_guard<std::mutex> g(lock);                                                   \
            if (truncation_fails[fd]) {                                                            \
                errno = get_call_rule().err;                                                       \
                return -1;                                                                         \
            }                                                                                      \
        }                                                                                          \
        return real(fd, size);                                                                     \
    }
FTRUNCATE_LIKE(ftruncate)
FTRUNCATE_LIKE(ftruncate64)

ssize_t write(int fd, const void* buf, size_t n) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    std::size_t allowed;
    if (fails(fd, n, allowed)) {
        errno = get_rule().err;
        return -1;
    }
    return real(fd, buf, allowed);
}

#define PWRITE_LIKE(name)                                                                          \
    ssize_t name(int fd, const void* buf, size_t n, off_t at) {                                    \
        static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>(#name);              \
        std::size_t allowed;                                                                       \
        if (fails(fd, n, allowed)) {                                                               \
            errno = get_rule().err;                                                                \
            return -1;                                                                             \
        }                                                                                          \
        return real(fd, buf, allowed, at);                                                         \
    }
PWRITE_LIKE(pwrite)
PWRITE_LIKE(pwrite64)

#define PWRITEV_LIKE(name)                                                                         \
    ssize_t name(int fd, const struct iovec* v, int count, off_t at) {                             \
        static auto real = next<ssize_t (*)(int, const struct iovec*, int, off_t)>(#name);         \
        std::size_t n = 0, allowed;                                                                \
        for (int i = 0; i < count; ++i)                                                            \
            n += v[i].iov_len;                                                                     \
        if (fails(fd, n, allowed) || allowed < n) {                                                \
            errno = get_rule().err;                                                                \
            return -1;                                                                             \
        }                                                                                          \
        return real(fd, v, count, at);                                                             \
    }
PWRITEV_LIKE(pwritev)
PWRITEV_LIKE(pwritev64)

ssize_t writev(int fd, const struct iovec* v, int count) {
    static auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    std::size_t n = 0, allowed;
    for (int i = 0; i < count; ++i)
        n += v[i].iov_len;
    if (fails(fd, n, allowed) || allowed < n) {
        errno = get_rule().err;
        return -1;
    }
    return real(fd, v, count);
}
}

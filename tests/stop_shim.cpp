// A library that the checkpoint tests preload into slitbeam (LD_PRELOAD), so
// that a signal reaches the run at a point chosen in steps rather than in
// time. It watches three calls of the program:
//
//   - sigaction for SIGINT with a handler: the program has just installed
//     its stop handlers, first thing at its start (event -1);
//   - the first open of output.txt for writing: the run has started writing
//     its results and is about to take its first steps (event 0);
//   - rename(..., "slitbeam.ckpt"): the program puts its k-th checkpoint in
//     place (event k, counted from 1).
//
// SLITBEAM_SHIM_EVENTS lists what to do, as "k:signal:when" separated by
// commas; when is "a" (after the call) or "b" (before it: the k-th checkpoint
// never gets its name). A signal is raised in the calling thread, so that the
// handler has run when the call returns; with SLITBEAM_SHIM_TARGET=NAME it is
// sent to the nearest ancestor process of that name (mpirun) instead, and the
// call waits until the program's own handler has seen the signal that
// ancestor passed on. Only the process of rank 0 acts under mpirun.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <time.h>
#include <unistd.h>

namespace {

struct event {
    int k = -1, sig = 0;
    bool before = false;
};
constexpr int most_events = 8;

event events[most_events];
int event_count = -1; // not read yet
int renames = 0;
std::atomic<int> seen[65];        // signals the program's handlers were given
void (*program_handler[65])(int); // the handler the program installed

bool active() {
    if (std::strcmp(program_invocation_short_name, "slitbeam") != 0) return false;
    const char* rank = std::getenv("OMPI_COMM_WORLD_RANK");
    return rank == nullptr || std::strcmp(rank, "0") == 0;
}

void read_events() {
    if (event_count >= 0) return;
    event_count = 0;
    const char* s = std::getenv("SLITBEAM_SHIM_EVENTS");
    if (s == nullptr || !active()) return;
    while (*s != '\0' && event_count < most_events) {
        event e;
        char when = 'a';
        int used = 0;
        if (std::sscanf(s, "%d:%d:%c%n", &e.k, &e.sig, &when, &used) < 3) break;
        e.before = when == 'b';
        events[event_count++] = e;
        s += used;
        if (*s == ',') ++s;
    }
}

// The parent of process pid and its name, from /proc.
bool parent_of(pid_t pid, pid_t& parent, std::string& name) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return false;
    char buf[512];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* open = std::strchr(buf, '(');
    const char* close = std::strrchr(buf, ')');
    if (open == nullptr || close == nullptr) return false;
    int ppid = 0;
    if (std::sscanf(close + 1, " %*c %d", &ppid) != 1) return false;
    parent = ppid;
    name.assign(open + 1, close);
    return true;
}

void send(int sig) {
    const char* target = std::getenv("SLITBEAM_SHIM_TARGET");
    if (target == nullptr || *target == '\0') {
        raise(sig);
        return;
    }
    pid_t p = getppid();
    std::string name;
    pid_t up = 0;
    while (p > 1 && parent_of(p, up, name) && name != target)
        p = up;
    if (p <= 1 || name != target) {
        std::fprintf(stderr, "stop_shim: no ancestor named %s\n", target);
        std::abort();
    }
    const int before = seen[sig].load();
    kill(p, sig);
    // The ancestor passes the signal on; a minute is far more than it needs.
    const timespec tick{0, 1000000};
    for (int i = 0; i < 60000 && seen[sig].load() == before; ++i)
        nanosleep(&tick, nullptr);
    if (seen[sig].load() == before) {
        std::fprintf(stderr, "stop_shim: %s did not pass signal %d on within a minute\n", target,
                     sig);
        std::abort();
    }
}

void fire(int k, bool before) {
    read_events();
    for (int i = 0; i < event_count; ++i)
        if (events[i].k == k && events[i].before == before) send(events[i].sig);
}

extern "C" void trampoline(int sig) {
    if (sig > 0 && sig < 65) {
        seen[sig].fetch_add(1);
        if (program_handler[sig] != nullptr) program_handler[sig](sig);
    }
}

} // namespace

extern "C" int rename(const char* from, const char* to) {
    using real_t = int (*)(const char*, const char*);
    static const real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "rename"));
    const char* base = std::strrchr(to, '/');
    base = base != nullptr ? base + 1 : to;
    const bool ours = std::strcmp(base, "slitbeam.ckpt") == 0;
    const int k = ours ? ++renames : 0;
    if (ours) fire(k, true);
    const int r = real(from, to);
    const int saved = errno;
    if (ours) fire(k, false);
    errno = saved;
    return r;
}

namespace {

bool output_opened = false;

// After the program's first open of output.txt for writing: event 0.
int opened(const char* path, int flags, int fd) {
    const int saved = errno;
    const char* base = std::strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    if (fd >= 0 && (flags & O_ACCMODE) != O_RDONLY && !output_opened &&
        std::strcmp(base, "output.txt") == 0) {
        output_opened = true;
        fire(0, false);
    }
    errno = saved;
    return fd;
}

mode_t mode_of(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

} // namespace

extern "C" int open(const char* path, int flags, ...) {
    using real_t = int (*)(const char*, int, ...);
    static const real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "open"));
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return opened(path, flags, real(path, flags, mode));
}

extern "C" int open64(const char* path, int flags, ...) {
    using real_t = int (*)(const char*, int, ...);
    static const real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "open64"));
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return opened(path, flags, real(path, flags, mode));
}

extern "C" int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
    using real_t = int (*)(int, const struct sigaction*, struct sigaction*);
    static const real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "sigaction"));
    const bool handler = act != nullptr && !(act->sa_flags & SA_SIGINFO) &&
                         act->sa_handler != SIG_DFL && act->sa_handler != SIG_IGN;
    if (!handler || sig <= 0 || sig >= 65 || !active()) return real(sig, act, old);
    // The program's handler, called through one that notes the signal.
    program_handler[sig] = act->sa_handler;
    struct sigaction mine = *act;
    mine.sa_handler = trampoline;
    const int r = real(sig, &mine, old);
    if (r == 0 && sig == SIGINT) fire(-1, false);
    return r;
}

#include "run_lock.h"

#include "file_safety.h"
#include "parallel.h"
#include "sinks.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The process holding the lock on fd, from the kernel; else the number the
// file holds; 0 when neither tells.
long holder(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid > 0) return fl.l_pid;
    char buf[24] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    return n > 0 ? std::strtol(buf, nullptr, 10) : 0;
}

// File systems that keep no locks answer so.
bool no_locks_here(int err) {
    return err == ENOLCK || err == ENOSYS || err == EOPNOTSUPP;
}

// Whether the lock file may take the process number: a file of its own (no
// other hard link) that holds nothing or an earlier number. Reached through
// a symlink, it may be any file the user keeps elsewhere; it is then left as
// it is unless it holds such a number.
bool takes_number(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size > 24)
        return false;
    char buf[25] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n < 0) return false;
    for (ssize_t i = 0; i < n; ++i)
        if ((buf[i] < '0' || buf[i] > '9') && !(buf[i] == '\n' && i == n - 1)) return false;
    return true;
}

} // namespace

run_lock::~run_lock() {
    if (dir_ >= 0) ::close(dir_);
    if (fd_ >= 0) ::close(fd_);
}

void run_lock::remove_if_new() {
    if (fd_ < 0 || !made_) return;
    ::unlink(at_run(lock_name).c_str());
    made_ = false;
}

bool run_lock::hold_directory() {
    // A lock on the directory as well, which no removal of a file can take
    // away: a second run is kept out even when slitbeam.lock was deleted.
    // (flock, which directories take; the lock file's fcntl lock is the one
    // that names the process holding it.) Where the directory cannot be
    // locked, the lock file alone keeps a second run out.
    dir_ = ::open(at_run(".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) return true;
    if (::flock(dir_, LOCK_EX | LOCK_NB) == 0) return true;
    const bool held = errno == EWOULDBLOCK;
    ::close(dir_);
    dir_ = -1;
    return !held;
}

int run_lock::take(std::string& text) {
    int status = exit_ok;
    if (par::printing_rank()) {
        struct stat before {};
        made_ = ::lstat(at_run(lock_name).c_str(), &before) != 0 && errno == ENOENT;
        fd_ = open_checked(lock_name, O_RDWR | O_CREAT);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd_ < 0) {
            text = describe({lock_name, "create", errno});
            status = exit_file;
        } else if (::fcntl(fd_, F_SETLK, &fl) != 0) {
            const int err = errno;
            if (no_locks_here(err)) {
                text = "warning: cannot lock " + std::string(lock_name) + ": " + error_text(err) +
                       "; nothing keeps a second run out of this directory";
            } else if (err == EACCES || err == EAGAIN) {
                const long pid = holder(fd_);
                text = "another run" +
                       (pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string()) +
                       " holds " + lock_name +
                       " in this directory: wait for it to end, or run in another directory";
                status = exit_file;
            } else {
                text = "cannot lock " + std::string(lock_name) + ": " + error_text(err);
                status = exit_file;
            }
            if (status != exit_ok) {
                ::close(fd_);
                fd_ = -1;
            }
        } else if (!hold_directory()) {
            // The lock file was removed under a run that still goes on, and
            // this one made a new one: the directory itself says so.
            text = "another run holds this directory (its " + std::string(lock_name) +
                   " was removed while it ran): wait for it to end, or run in another directory";
            status = exit_file;
            if (made_) ::unlink(at_run(lock_name).c_str());
            ::close(fd_);
            fd_ = -1;
        } else if (takes_number(fd_)) {
            // For people who look: the number of the process that holds it.
            const std::string pid = std::to_string(::getpid()) + "\n";
            if (::ftruncate(fd_, 0) == 0) (void)!::pwrite(fd_, pid.data(), pid.size(), 0);
        }
    }
    std::string shared = std::to_string(status) + " " + text;
    par::broadcast(shared);
    const std::size_t blank = shared.find(' ');
    text = shared.substr(blank + 1);
    return std::atoi(shared.c_str());
}

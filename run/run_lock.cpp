#include "run_lock.h"

#include "file_safety.h"
#include "parallel.h"
#include "sinks.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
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

} // namespace

run_lock::~run_lock() {
    if (fd_ >= 0) ::close(fd_);
}

int run_lock::take(std::string& text) {
    int status = exit_ok;
    if (par::printing_rank()) {
        fd_ = open_checked(lock_name, O_RDWR | O_CREAT | O_NOFOLLOW);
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
        } else {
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

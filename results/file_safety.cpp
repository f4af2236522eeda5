#include "file_safety.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The value for a path of mode m that is refused, or 0.
int refused_kind(mode_t m) {
    if (S_ISFIFO(m)) return err_fifo;
    if (S_ISSOCK(m)) return err_socket;
    if (S_ISBLK(m)) return err_block_device;
    return 0;
}

} // namespace

std::string error_text(int err) {
    switch (err) {
    case err_fifo:
        return "it is a FIFO (named pipe), not a regular file";
    case err_socket:
        return "it is a socket, not a regular file";
    case err_block_device:
        return "it is a block device, not a regular file";
    default:
        return std::strerror(err);
    }
}

int open_checked(const char* name, int flags, mode_t mode) {
    const int fd = ::open(name, flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        // A FIFO without a reader, or a socket, cannot be opened for writing
        // at all (ENXIO): name what it is instead.
        const int err = errno;
        struct stat st {};
        const int kind = err == ENXIO && ::stat(name, &st) == 0 ? refused_kind(st.st_mode) : 0;
        errno = kind != 0 ? kind : err;
        return -1;
    }
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : refused_kind(st.st_mode);
    if (err == 0) {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) err = errno;
    }
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int create_exclusive(const char* name) {
    if (::unlink(name) != 0 && errno != ENOENT) return -1;
    return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

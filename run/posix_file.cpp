#include "posix_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace par::posix {

int open_for_writing(const char* name, bool create) {
    const int how = create ? O_CREAT | O_TRUNC : 0;
    return ::open(name, O_WRONLY | O_CLOEXEC | how, 0666);
}

int write_at(int fd, long long offset, const char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t w = ::pwrite(fd, data, len, offset);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        if (w == 0) return ENOSPC;
        data += w;
        offset += w;
        len -= static_cast<std::size_t>(w);
    }
    return 0;
}

} // namespace par::posix

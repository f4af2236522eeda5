/*
 * Turns names into descriptors through the helpers of file_safety.h, with flags that decide
 * whether a file is emptied, kept or made; the other functions work on the descriptor alone. Reads
 * and writes pass explicit offsets and leave the descriptor's file position alone. Failures come
 * back as errno values, except that read_at gives only false and the two hints report nothing.
 */
#include "posix_file.h"

#include "file_safety.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace par::posix {

int open_for_writing(const char* name, bool create) {
    if (create) part_from_other_links(name);
    return open_checked(name, O_WRONLY | (create ? O_CREAT | O_TRUNC : 0));
}

int open_new(const char* name) {
    return create_exclusive(name);
}

int open_made(const char* name) {
    return open_checked(name, O_WRONLY | O_NOFOLLOW);
}

int open_shared(const char* name) {
    // No O_TRUNC here: a process that opens later must not wipe parts already written.
    return open_checked(name, O_WRONLY | O_CREAT | O_NOFOLLOW);
}

int write_at(int fd, long long offset, const char* data, std::size_t len) {
    while (len > 0) {
        // If 10 bytes are due at offset 100 and 4 are written, the next turn writes 6 at 104.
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

bool read_at(int fd, char* data, std::size_t len, long long offset) {
    while (len > 0) {
        const ssize_t got = ::pread(fd, data, len, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        offset += got;
        len -= static_cast<std::size_t>(got);
    }
    return true;
}

int sync(int fd) {
    if (::fsync(fd) == 0 || errno == EINVAL || errno == EROFS) return 0;
    return errno;
}

int cut(int fd, long long length) {
    struct stat st {};
    // If fstat itself fails, ftruncate is still tried and its error is returned.
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) return 0;
    return ::ftruncate(fd, length) == 0 ? 0 : errno;
}

void reserve(int fd, long long offset, long long len) {
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    // KEEP_SIZE: the file grows only with what is written, so a run that
    // stops early leaves the length its writes gave it.
    if (len > 0) (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, len);
#else
    (void)fd;
    (void)offset;
    (void)len;
#endif
}

void start_writeback(int fd, long long offset, long long len) {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    // A length of 0 would mean everything up to the end of the file, hence the test.
    if (len > 0) (void)::sync_file_range(fd, offset, len, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)offset;
    (void)len;
#endif
}

} // namespace par::posix

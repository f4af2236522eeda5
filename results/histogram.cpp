// The histogram file outscreen.txt: formatted in memory and written in one
// go; every create, write, sync and close is checked.
#include "sinks.h"

#include "file_safety.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// One line is 31 bytes; the whole file is written in pieces of up to 2^15
// lines.
constexpr int histogram_line = 2 * real_width + 1;
constexpr int lines_per_piece = 1 << 15;
} // namespace

double bin_position(double yd, int k, int ns) {
    if (ns == 1) return 0.0;
    long double y = yd;
    return static_cast<double>(
        y * static_cast<long double>(k - 1) / static_cast<long double>(ns - 1) - y * 0.5L);
}

std::size_t outhist_buffer_size(int ns) {
    const std::size_t lines = static_cast<std::size_t>(ns > 0 ? std::min(ns, lines_per_piece) : 1);
    return lines * max_line;
}

file_failure outhist(const double* hist, double yd, int ns) {
    std::vector<char> buf(outhist_buffer_size(ns));
    return outhist(hist, yd, ns, buf);
}

file_failure outhist(const double* hist, double yd, int ns, std::vector<char>& buf) {
    constexpr const char* name = "outscreen.txt";
    // The file is opened as it is and cut to its new length only once the
    // new lines are in: where the file system can set the room for them
    // aside first, a full disk leaves an earlier outscreen.txt as it was.
    part_from_other_links(name);
    const int fd = open_checked(name, O_WRONLY | O_CREAT);
    if (fd < 0) return {name, "create", errno};
    const long long size = static_cast<long long>(ns > 0 ? ns : 0) * histogram_line;
    struct stat st {};
    if (::fstat(fd, &st) != 0) st.st_mode = 0;
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    if (size > 0 && S_ISREG(st.st_mode) &&
        ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT)) {
        const int err = errno;
        // What was set aside beyond the earlier file goes again.
        (void)!::ftruncate(fd, st.st_size);
        ::close(fd);
        return {name, "write", err};
    }
#endif
    const std::size_t piece_lines = buf.size() / max_line;
    file_failure failure;
    long long at = 0;
    for (int k0 = 0; k0 < ns && !failure; k0 += static_cast<int>(piece_lines)) {
        char* p = buf.data();
        for (int k = k0; k < ns && k < k0 + static_cast<int>(piece_lines); ++k) {
            const double v[2] = {bin_position(yd, k + 1, ns), hist[k]};
            p = put_4e15(p, v, 2);
        }
        for (const char* q = buf.data(); q < p && !failure;) {
            const ssize_t w = ::write(fd, q, static_cast<std::size_t>(p - q));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                failure = {name, "write", w < 0 ? errno : ENOSPC};
            } else {
                q += w;
                at += w;
            }
        }
    }
    // A longer earlier file is cut to the new lines (after a failed write,
    // to those written: no mix of the old and the new).
    if (S_ISREG(st.st_mode) && ::ftruncate(fd, at) != 0 && !failure)
        failure = {name, "write", errno};
    // On disk before the run's checkpoint is removed.
    if (!failure && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        failure = {name, "write", errno};
    if (::close(fd) != 0 && !failure) failure = {name, "close", errno};
    return failure;
}

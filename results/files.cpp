// The histogram file outscreen.txt: formatted in memory and written in one
// go; every create, write, sync and close is checked.
#include "sinks.h"

#include "file_safety.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

double bin_position(double yd, int k, int ns) {
    if (ns == 1) return 0.0;
    long double y = yd;
    return static_cast<double>(
        y * static_cast<long double>(k - 1) / static_cast<long double>(ns - 1) - y * 0.5L);
}

file_failure outhist(const double* hist, double yd, int ns) {
    constexpr const char* name = "outscreen.txt";
    const int fd = open_checked(name, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return {name, "create", errno};
    // One line is 31 bytes; the whole file is written in pieces of 2^15 lines.
    constexpr int lines_per_piece = 1 << 15;
    std::vector<char> buf(static_cast<std::size_t>(lines_per_piece) * max_line);
    file_failure failure;
    for (int k0 = 0; k0 < ns && !failure; k0 += lines_per_piece) {
        char* p = buf.data();
        for (int k = k0; k < ns && k < k0 + lines_per_piece; ++k) {
            const double v[2] = {bin_position(yd, k + 1, ns), hist[k]};
            p = put_4e15(p, v, 2);
        }
        for (const char* q = buf.data(); q < p && !failure;) {
            const ssize_t w = ::write(fd, q, static_cast<std::size_t>(p - q));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                failure = {name, "write", w < 0 ? errno : ENOSPC};
            else
                q += w;
        }
    }
    // On disk before the run's checkpoint is removed.
    if (!failure && ::fsync(fd) != 0 && errno != EINVAL) failure = {name, "write", errno};
    if (::close(fd) != 0 && !failure) failure = {name, "close", errno};
    return failure;
}

// The two result files: output.txt (bars and snapshots) and outscreen.txt
// (screen histogram). Text is collected in a large buffer and written in big
// blocks; every create, write and close is checked.
#include "results.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t block_size = std::size_t{1} << 20;

struct out_file {
    const char* name = nullptr;
    int fd = -1;
    char* buf = nullptr;
    std::size_t len = 0;
};

void open_file(out_file& f, const char* name) {
    f.name = name;
    f.buf = static_cast<char*>(std::malloc(block_size));
    if (f.buf == nullptr) out_of_memory("output buffer", block_size);
    f.len = 0;
    f.fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (f.fd < 0) file_error(name, "create", errno);
}

void write_all(out_file& f, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(f.fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            file_error(f.name, "write", errno);
        }
        if (w == 0) file_error(f.name, "write", ENOSPC);
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void flush_file(out_file& f) {
    write_all(f, f.buf, f.len);
    f.len = 0;
}

// Makes room for at least n more bytes in the buffer.
char* room(out_file& f, std::size_t n) {
    if (block_size - f.len < n) flush_file(f);
    return f.buf + f.len;
}

void put_bytes(out_file& f, const char* p, std::size_t n) {
    // Large pieces (snapshot text formatted by the stepping threads) go to the
    // file directly, after what the buffer holds.
    if (n >= block_size / 4) {
        flush_file(f);
        write_all(f, p, n);
        return;
    }
    std::memcpy(room(f, n), p, n);
    f.len += n;
}

void close_file(out_file& f) {
    flush_file(f);
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) file_error(f.name, "close", errno);
    std::free(f.buf);
    f.buf = nullptr;
}

// The snapshot file; isopen is set on the first call of output() and never
// cleared, so the bar block is written once per run.
out_file snapshots;
bool isopen = false;

} // namespace

void output(int it, double t, const double* state, int nmax, const double* xbar, const double* ybar,
            int nbar) {
    if (!isopen) {
        isopen = true;
        open_file(snapshots, "output.txt");
        for (int i = 0; i < nbar; ++i) {
            double v[2] = {xbar[i], ybar[i]};
            char* p = room(snapshots, max_line);
            snapshots.len += static_cast<std::size_t>(put_i5_4e15(p, i + 1, v, 2) - p);
        }
        put_bytes(snapshots, "\n\n", 2);
    }
    char* p = room(snapshots, max_line);
    snapshots.len += static_cast<std::size_t>(put_header(p, it, t, nmax) - p);
    for (int i = 0; i < nmax; ++i) {
        p = room(snapshots, max_line);
        snapshots.len +=
            static_cast<std::size_t>(put_i5_4e15(p, i + 1, state + 4 * std::size_t(i), 4) - p);
    }
    put_bytes(snapshots, "\n\n", 2);
}

void output_raw(const char* text, std::size_t len) {
    put_bytes(snapshots, text, len);
}

void close_output() {
    if (snapshots.fd >= 0) close_file(snapshots);
}

double bin_position(double yd, int k, int ns) {
    if (ns == 1) return 0.0;
    long double y = yd;
    return static_cast<double>(
        y * static_cast<long double>(k - 1) / static_cast<long double>(ns - 1) - y * 0.5L);
}

void outhist(const double* hist, double yd, int ns) {
    out_file f;
    open_file(f, "outscreen.txt");
    for (int k = 0; k < ns; ++k) {
        double v[2] = {bin_position(yd, k + 1, ns), hist[k]};
        char* p = room(f, max_line);
        f.len += static_cast<std::size_t>(put_4e15(p, v, 2) - p);
    }
    close_file(f);
}

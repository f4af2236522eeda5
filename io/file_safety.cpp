#include "file_safety.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The value for a path of mode m that is refused, or 0.
std::string run_directory; // the prefix of use_run_directory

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

std::string printable(std::string_view name) {
    std::string t;
    const auto hex = [&t](unsigned char u) {
        const char* digits = "0123456789abcdef";
        t += "\\x";
        t += digits[u >> 4];
        t += digits[u & 15];
    };
    for (std::size_t i = 0; i < name.size();) {
        const auto u = static_cast<unsigned char>(name[i]);
        if (u < 0x80) {
            if (u < 0x20 || u == 0x7f)
                hex(u);
            else
                t += static_cast<char>(u);
            ++i;
            continue;
        }
        // The length of a well-formed UTF-8 sequence starting here, or 0.
        std::size_t n = u >= 0xc2 && u <= 0xdf   ? 2
                        : u >= 0xe0 && u <= 0xef ? 3
                        : u >= 0xf0 && u <= 0xf4 ? 4
                                                 : 0;
        if (i + n > name.size()) n = 0;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(name[i + k]) & 0xc0) != 0x80) n = 0;
        // C1 controls (U+0080 to U+009F) are controls too.
        if (n == 2 && u == 0xc2 && static_cast<unsigned char>(name[i + 1]) < 0xa0) n = 0;
        if (n == 0) {
            hex(u);
            ++i;
        } else {
            t.append(name.substr(i, n));
            i += n;
        }
    }
    return t;
}

void use_run_directory(const std::string& prefix) {
    run_directory = prefix;
}

std::string at_run(const char* name) {
    if (run_directory.empty() || name[0] == '/') return name;
    return run_directory + "/" + name;
}

int open_checked(const char* given, int flags, mode_t mode) {
    const std::string path = at_run(given);
    const char* name = path.c_str();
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

int create_exclusive(const char* given) {
    const std::string path = at_run(given);
    const char* name = path.c_str();
    if (::unlink(name) != 0 && errno != ENOENT) return -1;
    return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

std::string link_target(const std::string& name) {
    std::string at = at_run(name);
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return at;
        target.resize(static_cast<std::size_t>(n));
        const std::size_t slash = at.rfind('/');
        at = target[0] == '/' || slash == std::string::npos ? target
                                                            : at.substr(0, slash + 1) + target;
    }
    return at;
}

void part_from_other_links(const char* name) {
    const std::string file = link_target(name);
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
        ::unlink(file.c_str());
}

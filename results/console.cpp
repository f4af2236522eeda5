// Free-format console lines, and the ways a run ends early.
#include "results.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char* put_free_real(char* p, double v) {
    if (std::isnan(v)) {
        std::memcpy(p, "NaN", 3);
        return p + 3;
    }
    if (std::isinf(v)) {
        const char* s = v < 0 ? "-Infinity" : "Infinity";
        std::size_t n = std::strlen(s);
        std::memcpy(p, s, n);
        return p + n;
    }
    // 15 significant digits, trailing zeros kept so that the precision shows.
    return p + std::snprintf(p, 32, "%#.15G", v);
}

static void append(console_line& l, const char* s, int n) {
    int room = static_cast<int>(sizeof l.text) - l.len - 1;
    if (n > room) n = room;
    if (n <= 0) return;
    std::memcpy(l.text + l.len, s, static_cast<std::size_t>(n));
    l.len += n;
}

void add(console_line& l, std::string_view s) {
    append(l, " ", 1);
    append(l, s.data(), static_cast<int>(s.size()));
}

void add(console_line& l, int v) {
    char tmp[16];
    int n = std::snprintf(tmp, sizeof tmp, " %d", v);
    append(l, tmp, n);
}

void add(console_line& l, double v) {
    char tmp[40];
    tmp[0] = ' ';
    char* e = put_free_real(tmp + 1, v);
    append(l, tmp, static_cast<int>(e - tmp));
}

void say(const console_line& l) {
    progress_hide();
    std::fwrite(l.text, 1, static_cast<std::size_t>(l.len), stdout);
    std::fputc('\n', stdout);
}

void flush_console() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        int err = errno;
        std::fprintf(stderr, "slitbeam: cannot write standard output: %s\n", std::strerror(err));
        std::_Exit(exit_file);
    }
}

void stop(std::string_view text) {
    progress_hide();
    std::fflush(stdout);
    std::fputs("STOP ", stderr);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    close_output();
    std::exit(exit_stop);
}

void file_error(const char* file, const char* action, int err) {
    progress_hide();
    std::fflush(stdout);
    std::fprintf(stderr, "slitbeam: cannot %s %s: %s\n", action, file, std::strerror(err));
    std::fflush(stderr);
    std::_Exit(exit_file);
}

void out_of_memory(const char* table, std::size_t bytes) {
    progress_hide();
    std::fflush(stdout);
    std::fprintf(stderr, "slitbeam: cannot obtain the %s (%zu bytes)\nOut of memory\n", table,
                 bytes);
    std::fflush(stderr);
    std::exit(exit_memory);
}

// Free-format console lines and standard output.
#include "console.h"

#include "file_safety.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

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

namespace {
console_target* target = nullptr;

// The reason of the first failed write of standard output: a later flush
// finds the stream's error flag but no longer the errno value.
int stdout_error = 0;

void flush_stdout() {
    if (std::fflush(stdout) != 0 && stdout_error == 0) stdout_error = errno != 0 ? errno : EIO;
}
} // namespace

void use_console(console_target* t) {
    target = t;
}

void standard_output(std::string_view text) {
    progress_hide();
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void standard_error_line(std::string_view line) {
    progress_hide();
    flush_stdout();
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

int flush_standard_output() {
    flush_stdout();
    if (std::ferror(stdout) && stdout_error == 0) stdout_error = EIO;
    return stdout_error;
}

void say(const console_line& l) {
    if (target != nullptr) {
        target->out(std::string_view(l.text, static_cast<std::size_t>(l.len)));
        target->out("\n");
        return;
    }
    progress_hide();
    std::fwrite(l.text, 1, static_cast<std::size_t>(l.len), stdout);
    std::fputc('\n', stdout);
}

void say_text(std::string_view text) {
    if (target != nullptr) {
        target->out(text);
        return;
    }
    standard_output(text);
}

int flush_console() {
    return target != nullptr ? target->flush() : flush_standard_output();
}

void tell(std::string_view line) {
    if (target != nullptr) {
        target->line(line);
        return;
    }
    standard_error_line(line);
}

std::string describe(const file_failure& f) {
    // A failure about no file (a sink that keeps the results in memory).
    const char* what = f.file != nullptr && *f.file != '\0' ? f.file : "the results";
    return std::string("cannot ") + f.action + " " + what + ": " + error_text(f.err);
}

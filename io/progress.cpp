// The progress line on a terminal: "step N of M (P%), elapsed, left".
#include "console.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

int progress_next = INT_MAX;

namespace {

using clock_type = std::chrono::steady_clock;

// The line is shown only on runs that last longer than this (unless
// SLITBEAM_PROGRESS_DELAY gives other seconds), and redrawn at most once per
// redraw interval.
constexpr double default_first_show = 0.5;
constexpr double redraw = 0.25;
// Aim for one clock read per this many seconds.
constexpr double check_interval = 0.05;

struct progress_line {
    bool on = false;
    int itmax = 0;
    int first = 0;  // step the run started from
    int stride = 1; // steps between clock reads
    clock_type::time_point start, last_check, last_draw;
    int shown = 0;  // characters of the line now on the terminal; 0: none
    int width = 79; // longest line that does not wrap on the terminal
    double first_show = default_first_show;
};

progress_line line;

double seconds(clock_type::duration d) {
    return std::chrono::duration<double>(d).count();
}

void put(const char* s, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(2, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

// h:mm:ss, or m:ss below an hour.
int put_time(char* p, std::size_t room, double s) {
    long t = s < 0 ? 0 : static_cast<long>(s);
    if (t >= 3600) return std::snprintf(p, room, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    return std::snprintf(p, room, "%ld:%02ld", t / 60, t % 60);
}

void draw(int it, double elapsed) {
    char text[160];
    std::size_t n = 0;
    text[n++] = '\r';
    int pct = static_cast<int>(100.0 * it / line.itmax);
    n += static_cast<std::size_t>(
        std::snprintf(text + n, sizeof text - n, " step %d of %d (%d%%), ", it, line.itmax, pct));
    n += static_cast<std::size_t>(put_time(text + n, sizeof text - n, elapsed));
    n += static_cast<std::size_t>(std::snprintf(text + n, sizeof text - n, " elapsed, "));
    double left = elapsed / (it - line.first) * (line.itmax - it);
    n += static_cast<std::size_t>(put_time(text + n, sizeof text - n, left));
    n += static_cast<std::size_t>(std::snprintf(text + n, sizeof text - n, " left"));
    if (static_cast<int>(n) - 1 > line.width) n = static_cast<std::size_t>(line.width) + 1;
    int len = static_cast<int>(n) - 1;
    // Blanks over what is left of a longer previous line; no control sequences,
    // so that any terminal shows it.
    while (len < line.shown && n < sizeof text) {
        text[n++] = ' ';
        ++len;
    }
    put(text, n);
    line.shown = static_cast<int>(n) - 1;
}

} // namespace

void progress_start(int itmax, bool enabled, int first_step) {
    line = progress_line{};
    progress_next = INT_MAX;
    if (!enabled || itmax < 1 || !::isatty(2)) return;
    line.on = true;
    line.itmax = itmax;
    line.first = first_step;
    if (const char* d = std::getenv("SLITBEAM_PROGRESS_DELAY")) {
        char* end = nullptr;
        const double v = std::strtod(d, &end);
        if (end != d && *end == '\0' && v >= 0) line.first_show = v;
    }
    line.start = line.last_check = line.last_draw = clock_type::now();
    winsize ws{};
    if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) line.width = ws.ws_col - 1;
    if (line.width > 150) line.width = 150;
    progress_next = first_step + 1;
}

bool progress_enabled() {
    return line.on;
}

void progress_check(int it) {
    if (!line.on) {
        progress_next = INT_MAX;
        return;
    }
    clock_type::time_point now = clock_type::now();
    double since_check = seconds(now - line.last_check);
    line.last_check = now;
    if (since_check < 0.5 * check_interval && line.stride < (1 << 30))
        line.stride *= 2;
    else if (since_check > 2 * check_interval && line.stride > 1)
        line.stride /= 2;
    progress_next = it < INT_MAX - line.stride ? it + line.stride : INT_MAX;

    double elapsed = seconds(now - line.start);
    if (it >= line.itmax || it <= line.first || elapsed < line.first_show) return;
    if (line.shown > 0 && seconds(now - line.last_draw) < redraw) return;
    line.last_draw = now;
    draw(it, elapsed);
}

void progress_hide() {
    if (line.shown == 0) return;
    char text[160];
    std::size_t n = 0;
    text[n++] = '\r';
    while (n < static_cast<std::size_t>(line.shown) + 1 && n < sizeof text - 1)
        text[n++] = ' ';
    text[n++] = '\r';
    put(text, n);
    line.shown = 0;
}

void progress_end() {
    progress_hide();
    line.on = false;
    progress_next = INT_MAX;
}

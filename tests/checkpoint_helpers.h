// Running slitbeam with a stop at a chosen point (tests/stop_shim.cpp) and
// comparing a run made of pieces with the run made in one go.
#pragma once

#include "fixture_cases.h"

#include <cstdlib>
#include <string>
#include <vector>

inline const std::string checkpoint_file = "slitbeam.ckpt";
inline const std::string temporary_file = "slitbeam.ckpt.tmp";
// Every chunk's end writes a checkpoint.
inline const std::vector<std::string> every_chunk = {"--checkpoint-every", "1e-9"};

inline std::string stop_line(int step, int itmax) {
    return "slitbeam: stopped after step " + std::to_string(step) + " of " + std::to_string(itmax) +
           "; slitbeam.ckpt holds the run: continue it with slitbeam --resume\n";
}

// The ASan runtime of a sanitizer build wants to come first among the
// libraries; the shim comes before it and only passes calls on.
inline std::string asan_options() {
    const char* a = std::getenv("ASAN_OPTIONS");
    return std::string(a != nullptr && *a != '\0' ? std::string(a) + ":" : "") +
           "verify_asan_link_order=0";
}

// The shell assignments that preload the shim with these events
// ("k:signal:when,...", see tests/stop_shim.cpp); none for no events.
inline std::string shim_env(const std::string& events) {
    if (events.empty()) return "";
    return "LD_PRELOAD=" + shell_quote(SLITBEAM_STOP_SHIM) +
           " SLITBEAM_SHIM_EVENTS=" + shell_quote(events) +
           " ASAN_OPTIONS=" + shell_quote(asan_options());
}

// The length of output.txt up to and including the last snapshot at or
// before step, from the snapshot headers of a complete file.
inline std::size_t length_through(const std::string& output, int step) {
    for (std::size_t p = 0; p < output.size(); p = output.find('\n', p) + 1) {
        if (output[p] == '#' && std::atoi(output.c_str() + p + 1) > step) return p;
        if (output.find('\n', p) == std::string::npos) break;
    }
    return output.size();
}

// Standard error without its last line.
inline std::string without_last_line(const std::string& err) {
    if (err.empty()) return err;
    const std::size_t p = err.rfind('\n', err.size() - 2);
    return p == std::string::npos ? std::string() : err.substr(0, p + 1);
}

// Control characters in a title, which a terminal or an HDF5 attribute would
// not show as text: the reader refuses them and the printers tell them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Where the n bytes of s hold a control character other than a tab (C0,
// DEL, or C1 written in UTF-8), which a title on a terminal or in an HDF5
// attribute would not show as text: its byte offset, or n. code receives it.
inline std::size_t control_in_title(const char* s, std::size_t n, unsigned& code) {
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            code = c;
            return i;
        }
        if (c == 0xc2 && i + 1 < n) {
            const auto d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9f) {
                code = d;
                return i;
            }
        }
    }
    return n;
}

// "U+001B at byte 3"
inline std::string control_text(unsigned code, std::size_t at) {
    char u[48];
    std::snprintf(u, sizeof u, "U+%04X at byte %zu", code, at + 1);
    return u;
}

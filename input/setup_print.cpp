// The setup file's printers: the setup file of a run (--print-setup), its
// part of the summary, the echo of what it says beyond the parameter file,
// and its values for the plotting tools.
#include "setup_file.h"

#include "console.h"
#include "description.h"
#include "run_context.h"
#include "title_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A real in its shortest form that reads back the same, as TOML writes a
// float (a point or an exponent always).
std::string toml_real(double v) {
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

// A string as a TOML basic string.
std::string toml_string(const char* s, std::size_t n) {
    std::string t = "\"";
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            t += '\\';
            t += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04X", c);
            t += u;
        } else {
            t += static_cast<char>(c);
        }
    }
    return t + "\"";
}

// Whether the n bytes of s are UTF-8 text, as a TOML string must be.
bool utf8_text(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t len = c < 0x80           ? 1
                                : (c >> 5) == 0x6  ? 2
                                : (c >> 4) == 0xE  ? 3
                                : (c >> 3) == 0x1E ? 4
                                                   : 0;
        if (len == 0 || i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

} // namespace

namespace {

// A field's value as the setup file writes it, or as the summary's JSON does
// (json set).
std::string value_text(const char (&title)[title_length + 1], bool) {
    std::size_t n = title_length;
    while (n > 0 && (title[n - 1] == ' ' || title[n - 1] == '\0')) // the unused end
        --n;
    return toml_string(title, n);
}
std::string value_text(double v, bool json) {
    return json ? short_real(v) : toml_real(v);
}
std::string value_text(int v, bool) {
    return std::to_string(v);
}
std::string value_text(std::uint64_t v, bool) {
    return std::to_string(v);
}
std::string value_text(bool v, bool) {
    return v ? "true" : "false";
}
std::string value_text(beam_shape v, bool) {
    return std::string("\"") +
           (v == beam_shape::even      ? "even"
            : v == beam_shape::uniform ? "uniform"
                                       : "gaussian") +
           "\"";
}
std::string value_text(const std::vector<height_range>& r, bool json) {
    std::string t = "[";
    for (const height_range& h : r)
        t += (t.size() > 1 ? ", [" : "[") + value_text(h.lo, json) + ", " + value_text(h.hi, json) +
             "]";
    return t + "]";
}
std::string value_text(const std::vector<double>& v, bool json) {
    std::string t = "[";
    for (double x : v)
        t += (t.size() > 1 ? ", " : "") + value_text(x, json);
    return t + "]";
}

std::string value_text(law_id v, bool) {
    return std::string("\"") + laws[static_cast<int>(v)].name + "\"";
}
// The elements of a kind as an array of inline tables, or of JSON objects.
std::string value_text(const std::vector<element>& v, bool json) {
    std::string t = "[";
    for (const element& x : v) {
        t += t.size() > 1 ? ", {" : "{";
        for (int j = 0; j < x.of().count; ++j)
            t += std::string(j == 0 ? "" : ", ") +
                 (json ? "\"" + std::string(x.of().parameters[j].key) + "\": "
                       : std::string(x.of().parameters[j].key) + " = ") +
                 value_text(x.v[j], json);
        t += "}";
    }
    return t + "]";
}
// A value that a printed setup file and the summary leave out: no elements.
template <class T> bool left_out(const T&) {
    return false;
}
bool left_out(const std::vector<element>& v) {
    return v.empty();
}

bool written(const field_info& f, const run_description& d) {
    return f.section != nullptr && (f.written == nullptr || f.written(d)) &&
           (f.law < 0 || f.law == d.extras.law.index());
}

// Bar i as its [[bar]] table: each field of the section, its strength q
// when the bars share it.
std::string bar_table(const run_description& d, std::size_t i) {
    std::string t = "\n[[bar]]\n";
    for_each_field(d, [&](const field_info& f, const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::vector<double>>)
            if (f.section != nullptr && std::strcmp(f.section, "bar") == 0)
                t += std::string(f.key) + " = " + toml_real(i < v.size() ? v[i] : d.p.q) + "\n";
    });
    return t;
}

// A note on the values of a table, or on one key, where the printed setup
// file gives one.
std::string note_before(const field_info& f, const run_description& d) {
    if (std::strcmp(f.name, "nslit") == 0)
        return d.p.nslit == 1 ? "# One slit, open for |y| <= 2 width + gap\n"
                              : "# Two slits of the width, the gap between them: open for gap/2 "
                                "<= |y| <= gap/2 + width\n";
    if (std::strcmp(f.section, "echoed") == 0)
        return "# Values that only the echo and the attributes of the results show\n";
    return {};
}

} // namespace

std::string setup_text(const run_description& d, std::string& why) {
    const run_parameters& p = d.p;
    if (p.nmax < 1) {
        why = "nmax = " + std::to_string(p.nmax) +
              ": a setup file holds at least one particle, so this run has none";
        return {};
    }
    std::size_t n = title_length;
    while (n > 0 && (p.title[n - 1] == ' ' || p.title[n - 1] == '\0')) // the unused end
        --n;
    if (!utf8_text(p.title, n)) {
        why = "the title is not UTF-8 text (as its first 80 bytes stand), which a setup file "
              "needs: write it in UTF-8, or shorten it to end on a whole character";
        return {};
    }
    unsigned code = 0;
    if (const std::size_t at = control_in_title(p.title, n, code); at < n) {
        why = "the title holds the control character " + control_text(code, at) +
              ", which a setup file's title may not: write the title without it";
        return {};
    }
    // Every field in the order of the table, each table's header before its
    // first key; the bars each a table of their own.
    std::string t;
    const char* section = "";
    for_each_field(d, [&](const field_info& f, const auto& v) {
        if (!written(f, d) || left_out(v)) return;
        const bool bar = std::strcmp(f.section, "bar") == 0;
        if (std::strcmp(section, f.section) != 0) {
            section = f.section;
            if (bar) {
                for (std::size_t i = 0; i < static_cast<std::size_t>(std::max(p.nbar, 0)); ++i)
                    t += bar_table(d, i);
            } else {
                t += "\n" + (std::strcmp(f.section, "echoed") == 0 ? note_before(f, d) : "") + "[" +
                     f.section + "]\n";
            }
        }
        if (bar) return;
        if (std::strcmp(f.section, "echoed") != 0) t += note_before(f, d);
        if (f.element <= 0) t += std::string(f.key) + " = " + (f.element == 0 ? "[" : "");
        t += (f.element > 0 ? ", " : "") + value_text(v, false);
        if (f.element != 0) t += f.element > 0 ? "]\n" : "\n";
    });
    return t;
}

std::string setup_json(const run_description& d) {
    const setup_extras& e = d.extras;
    if (!e.beyond_parameter_file()) return {};
    // What only a setup file gives, each with a value: the beam's fields in
    // an object of their own, its distribution first.
    std::string j, beam;
    for_each_field(d, [&](const field_info& f, const auto& v) {
        if (!f.beyond || f.section == nullptr || left_out(v)) return;
        const std::string m = "\"" + std::string(f.name) + "\": " + value_text(v, true);
        if (std::strcmp(f.section, "beam") != 0) {
            if (written(f, d)) j += (j.empty() ? "{" : ", ") + m;
        } else if (e.sampled_beam) {
            beam = std::strcmp(f.name, "distribution") == 0 ? m + (beam.empty() ? "" : ", ") + beam
                                                            : beam + (beam.empty() ? "" : ", ") + m;
        }
    });
    if (!beam.empty()) j += (j.empty() ? "{" : ", ") + std::string("\"beam\": {") + beam + "}";
    return j + "}";
}

std::string gnuplot_setup(const run_context& ctx) {
    std::string g;
    for (std::size_t k = 0; k < ctx.extras.qbar.size(); ++k)
        g += "qbar_" + std::to_string(k + 1) + " = " + toml_real(ctx.extras.qbar[k]) + "\n";
    return g;
}

void echo_setup(const run_context& ctx) {
    const setup_extras& e = ctx.extras;
    if (!e.beyond_parameter_file()) return;
    console_line l;
    if (!e.openings.empty()) {
        add(l, "openings      = ");
        add(l, static_cast<int>(e.openings.size()));
        say(l);
        for (const height_range& o : e.openings) {
            l = {};
            add(l, "  from, to    = ");
            add(l, o.lo);
            add(l, o.hi);
            say(l);
        }
    }
    if (!e.qbar.empty()) {
        for (std::size_t k = 0; k < e.qbar.size(); ++k) {
            l = {};
            add(l, "qbar(" + std::to_string(k + 1) + ")" +
                       std::string(k + 1 < 10    ? 7
                                   : k + 1 < 100 ? 6
                                                 : 5,
                                   ' ') +
                       "= ");
            add(l, e.qbar[k]);
            say(l);
        }
    }
    if (!e.law.vector_kernels()) {
        const law_entry& law = e.law.entry();
        std::string words = std::string("law           =  ") + law.name;
        for (int j = 0; j < law.count; ++j)
            words +=
                std::string(", ") + law.parameters[j].key + " " + short_real(e.law.parameters()[j]);
        l = {};
        add(l, words);
        say(l);
    }
    for (const std::vector<element>& k : e.elements)
        for (const element& x : k) {
            std::string words = x.of().name;
            words.resize(std::max<std::size_t>(words.size() + 1, 14), ' ');
            words += "= ";
            for (int j = 0; j < x.of().count; ++j)
                words += std::string(j == 0 ? " " : ", ") + x.of().parameters[j].key + " " +
                         short_real(x.v[j]);
            l = {};
            add(l, words);
            say(l);
        }
    if (e.sampled_beam) {
        const beam_source& b = e.beam;
        l = {};
        add(l, std::string("beam          =  ") +
                   (b.shape == beam_shape::even      ? "even"
                    : b.shape == beam_shape::uniform ? "uniform"
                                                     : "gaussian") +
                   ", seed " + std::to_string(b.seed));
        say(l);
        l = {};
        add(l, "sigma, divergence, speed_spread = ");
        add(l, b.sigma);
        add(l, b.divergence);
        add(l, b.speed_spread);
        say(l);
        for (const height_range& h : b.heights) {
            l = {};
            add(l, "  heights     = ");
            add(l, h.lo);
            add(l, h.hi);
            say(l);
        }
    }
    say_text("\n");
}

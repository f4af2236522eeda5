// What the parameters tell before the run: the echo on standard output, and
// the warnings about values that keep the beam off the screen.
#include "parameters.h"

#include "console.h"
#include "description.h"
#include "slits.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <string>
#include <type_traits>
#include <vector>

std::string short_real(double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::vector<std::string> beam_warnings(const run_parameters& p, bool wall_both_sides) {
    std::vector<std::string> w;
    // Without a force a particle's vx keeps its sign (the wall only turns a
    // particle moving towards +x back), and an RK4 step adds to x h times
    // vx/6 + vx/3 + vx/3 + vx/6, which has that sign: x never grows when
    // vx0 <= 0.
    const bool no_force = p.nbar < 1 || p.q == 0;
    const std::string none = p.nbar < 1 ? "no bars" : "q = 0";
    if (!(p.vx0 > 0) && no_force)
        w.push_back("vx0 = " + short_real(p.vx0) + " with no force (" + none +
                    "): no particle ever moves towards +x, so none is counted on the screen");
    else if (p.nbar >= 1 && p.q == 0)
        w.push_back("q = 0: the " + std::to_string(p.nbar) +
                    (p.nbar == 1 ? " bar exerts" : " bars exert") +
                    " no force, so every particle flies straight");
    // The wall x = w is tested in a step from x <= w to x > w, with the
    // height before the step; it lets a particle through at a height in one
    // of its openings (run_geometry). A beam that starts at x <= w then never
    // gets beyond the wall at a height that a bin counts when every opening
    // is empty.
    const geometry shape = run_geometry(p);
    const std::string w0 = short_real(shape.wall_x);
    if (p.rx0 <= shape.wall_x) {
        bool closed = true;
        for (int k = 0; k < shape.openings; ++k)
            if (!(shape.open[k].hi < shape.open[k].lo)) closed = false;
        if (closed)
            w.push_back("the wall at x = " + w0 + " has no opening (" + openings_rule(p) + ")" +
                        (shape.screen_x >= shape.wall_x
                             ? ": no particle is counted on the screen at xd = " +
                                   short_real(shape.screen_x)
                             : std::string()));
    }
    // The adaptive mode's wall acts on a crossing either way.
    if (p.rx0 > shape.wall_x && wall_both_sides)
        w.push_back("the beam starts beyond the wall (rx0 = " + short_real(p.rx0) + " > " + w0 +
                    "): with --adaptive the wall acts from both sides, so a particle that comes "
                    "back to x = " +
                    w0 +
                    " passes through an opening only, and at a closed part is put on the wall "
                    "and sent back towards +x");
    else if (p.rx0 > shape.wall_x)
        w.push_back(
            "the beam starts beyond the wall (rx0 = " + short_real(p.rx0) + " > " + w0 +
            "): the wall acts only on a step from x <= " + w0 + " to x > " + w0 +
            ", so the slits do not act on a particle unless it first comes back to x <= " + w0);
    // A particle is counted in a step from x <= xd to x > xd.
    if (p.xd < p.rx0)
        w.push_back("the screen at xd = " + short_real(p.xd) +
                    " lies behind the start of the beam (rx0 = " + short_real(p.rx0) + "): " +
                    (no_force
                         ? "with no force (" + none + ") no particle is counted"
                         : "only a particle that the bars push back behind it can be counted"));
    return w;
}

std::vector<std::string> start_warnings(const run_parameters& p) {
    std::vector<std::string> w;
    if (p.nmax < 1)
        w.push_back("nmax = " + std::to_string(p.nmax) +
                    (p.nslit == 2 ? " (two slits take an even number of particles)" : "") +
                    ": the beam has no particle, so nothing will be simulated; the snapshots "
                    "hold no particle and the histogram stays empty");
    if (p.itmax < 1)
        w.push_back("itmax = " + std::to_string(p.itmax) + " (tmax = " + short_real(p.tmax) +
                    ", delta_t = " + short_real(p.delta_t) + "): tmax / delta_t " +
                    (p.itmax == INT_MIN ? "is no step count of 32 bits" : "makes no whole step") +
                    ", so nothing will be simulated; output.txt holds snapshot 0 only");
    if (p.ns < 1)
        w.push_back("ns = " + std::to_string(p.ns) +
                    ": the histogram has no bin, so no particle can be counted; every crossing "
                    "of the screen will be a screen warning on standard output");
    return w;
}

namespace {

// The label of an echo line: the names of its values joined by ", ", the
// spaces after the last commas left out where they would pass the width of
// the label (14), padded to it.
std::string echo_label(std::vector<std::string> names) {
    std::string label;
    for (std::size_t k = 0; k < names.size(); ++k)
        label += (k == 0 ? "" : ", ") + names[k];
    for (std::size_t at = label.size(); label.size() > 14 && at-- > 0;)
        if (label[at] == ' ' && at > 0 && label[at - 1] == ',') label.erase(at, 1);
    label.resize(std::max<std::size_t>(label.size(), 14), ' ');
    return label + "= ";
}

} // namespace

void echo(const run_parameters& p) {
    say_text("\n ");
    say_text(std::string_view(p.title, title_length));
    say_text("\n");
    // One line per group of input.txt (2 to 10), its values in the order of
    // the file, from the table of fields.
    run_description d;
    d.p = p;
    for (int group = 2; group <= 10; ++group) {
        std::vector<std::pair<int, std::string>> names;
        for_each_field(d, [&](const field_info& f, const auto&) {
            if (f.group == group) names.push_back({f.place, f.name});
        });
        std::sort(names.begin(), names.end());
        std::vector<std::string> in_order;
        in_order.reserve(names.size());
        for (const auto& [place, name] : names)
            in_order.push_back(name);
        console_line l;
        add(l, echo_label(in_order));
        for (const std::string& name : in_order)
            for_each_field(d, [&](const field_info& f, const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, int> || std::is_same_v<T, double>)
                    if (f.name == name) add(l, v);
            });
        say(l);
    }
    say_text("\n");
}

// The run's reports: the screen warning and divergence lines on standard
// output, the summary and its hints on standard error, and the summary as JSON.
#include "report.h"

#include "console.h"
#include "energy.h"
#include "file_safety.h"
#include "parallel.h"
#include "posix_file.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

void say_screen_warning(int k) {
    console_line l;
    add(l, "*** Warning: screen index = ");
    add(l, k);
    say(l);
}

void say_divergence(const divergence& div) {
    console_line l;
    add(l, "t =");
    add(l, div.t);
    add(l, "    y(");
    add(l, div.j);
    add(l, ") = ");
    add(l, div.value);
    say(l);
}

namespace {

// NaN and the infinities as the layouts write them, or nullptr for a finite v.
const char* non_finite(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
    return nullptr;
}

// A real to three significant digits, for the figures of a message.
std::string figure(double v) {
    if (const char* s = non_finite(v)) return s;
    char t[40];
    std::snprintf(t, sizeof t, "%.3g", v);
    return t;
}

std::string json_string(const char* s, int n) {
    while (n > 0 && s[n - 1] == ' ')
        --n;
    std::string j = "\"";
    for (int i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            j += '\\';
            j += static_cast<char>(c);
        } else if (c < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            j += u;
        } else {
            j += static_cast<char>(c);
        }
    }
    return j + "\"";
}

// JSON numbers have no infinity: the largest double stands for it.
std::string json_real(double v) {
    if (std::isnan(v) || std::isinf(v)) return "1.7976931348623157e+308";
    return real_text(v);
}

} // namespace

std::string real_text(double v) {
    if (const char* s = non_finite(v)) return s;
    char t[40];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(t, sizeof t, "%.*g", digits, v);
        if (std::strtod(t, nullptr) == v) break;
    }
    return t;
}

namespace {
// A length of the geometry: a whole number as one (10, not 1e+01), else the
// shortest form that reads back as the same value.
std::string json_length(double v) {
    if (!(std::fabs(v) < 1e15) || v != std::trunc(v)) return json_real(v);
    char t[24];
    std::snprintf(t, sizeof t, "%.0f", v);
    return t;
}
} // namespace

std::string check_json(const check_figures& c) {
    auto n = [](long long v) { return std::to_string(v); };
    if (!c.made) return "{\"verdict\": \"off\"}";
    return std::string("{\"verdict\": \"") + (c.passed ? "passed" : "failed") +
           "\", \"sample\": " + n(c.sample) + ", \"hardest\": " + n(c.hardest) +
           ", \"accuracy\": " + json_real(c.accuracy) +
           ", \"reference_tolerance\": " + json_real(c.reference_tol) +
           ", \"largest_deviation\": " + json_real(c.deviation) +
           ", \"deviation_particle\": " + n(c.deviation_particle) +
           ", \"deviation_step\": " + n(c.deviation_step) + ", \"crossings\": " + n(c.crossings) +
           ", \"other_bin\": " + n(c.other_bin) + ", \"beyond_accuracy\": " + n(c.beyond) +
           ", \"missed\": " + n(c.missed) + ", \"added\": " + n(c.added) +
           ", \"misplaced_bound\": " + json_real(c.misplaced_bound) +
           ", \"not_replayed\": " + n(c.not_replayed) +
           ", \"reference_failed\": " + n(c.reference_failed) +
           ", \"reference_over_budget\": " + n(c.over_budget) +
           ", \"force_evaluations\": " + n(c.evaluations) + "}";
}

std::string blind_spots_json(const run_summary& s) {
    auto n = [](long long v) { return std::to_string(v); };
    return "{\"passed_back\": " + n(s.passed_back) + ", \"first_back_particle\": " +
           (s.passed_back > 0 ? n(s.first_back_particle) : std::string("null")) +
           ", \"first_back_time\": " +
           (s.passed_back > 0 ? json_real(s.first_back_time) : std::string("null")) +
           ", \"late_bins\": " + n(s.late_bins) +
           ", \"mirror_energy_change\": " + json_real(s.mirror_energy) + "}";
}

std::string check_line(const run_summary& s) {
    const check_figures& c = s.check;
    auto n = [](long long v) { return std::to_string(v); };
    if (!c.made)
        return std::string("slitbeam: self-check: off (") + c.off +
               "): this run does not vouch for its answer";
    const std::string who = c.sample == s.nmax
                                ? "all " + n(c.sample) + " particles flown again"
                                : n(c.sample) + " particles flown again (" + n(c.hardest) +
                                      " of the hardest, " + n(c.sample - c.hardest) + " at random)";
    std::string l = std::string("slitbeam: self-check: ") + (c.passed ? "passed" : "failed") +
                    ": " + who + " by a reference at tolerance " + figure(c.reference_tol) +
                    ": largest deviation " + figure(c.deviation);
    if (c.deviation > c.accuracy || c.deviation != c.deviation)
        l += " (particle " + n(c.deviation_particle) + " at step " + n(c.deviation_step) +
             ") beyond the accuracy " + figure(c.accuracy);
    else
        l += " (accuracy " + figure(c.accuracy) + ")";
    l += "; " + n(c.other_bin) + " of " + n(c.crossings) + " crossings in another bin";
    if (c.beyond > 0) l += " (" + n(c.beyond) + " beyond the accuracy)";
    if (c.missed > 0 || c.added > 0) l += ", " + n(c.missed) + " missed, " + n(c.added) + " added";
    l += "; at most " + figure(100 * c.misplaced_bound) + "% of the counts misplaced (95% bound)";
    if (c.not_replayed > 0)
        l += "; " + n(c.not_replayed) + " particles did not fly again as they flew in the run";
    if (c.reference_failed > 0)
        l += "; the reference could not fly " + n(c.reference_failed) + " of them" +
             (c.over_budget > 0
                  ? " (" + n(c.over_budget) +
                        " needed more steps than it may take: 100 times the run's, at least 100000)"
                  : std::string());
    if (!c.passed)
        l += s.own_pace ? ": try a tighter --adaptive TOL, such as --adaptive " +
                              figure(s.adaptive_tol / 100)
                        : ": let each particle take the steps it needs with --adaptive TOL, such "
                          "as --adaptive 1e-10 (docs/adaptive.md)";
    return l;
}

std::string blind_spot_warning(const run_summary& s) {
    if (s.own_pace) return {};
    auto n = [](long long v) { return std::to_string(v); };
    std::string parts;
    auto add = [&parts](const std::string& p) { parts += (parts.empty() ? "" : "; ") + p; };
    if (s.passed_back > 0)
        add(n(s.passed_back) +
            " particles passed back through a closed part of the wall (the "
            "first, particle " +
            n(s.first_back_particle) + ", at t = " + figure(s.first_back_time) + ")");
    if (s.late_bins > 0)
        add(n(s.late_bins) + " crossings were binned at their end-of-step height in another bin "
                             "than where they crossed the screen");
    if (s.mirror_energy > s.tolerance)
        add("the mirror at the wall changed energies by up to " + figure(s.mirror_energy) +
            " (relative), which the energy check excuses");
    if (parts.empty()) return {};
    return "slitbeam: warning: the fixed step tests the wall and the screen at the ends of its "
           "steps only: " +
           parts +
           "; --adaptive TOL follows the wall from both sides and bins the heights where the "
           "particles cross (docs/adaptive.md)";
}

std::string geometry_json(const geometry& g) {
    std::string j = "{\"wall_x\": " + json_length(g.wall_x) + ", \"openings\": [";
    for (int k = 0; k < g.openings; ++k)
        j += (k > 0 ? ", [" : "[") + json_length(g.open[k].lo) + ", " + json_length(g.open[k].hi) +
             "]";
    return j + "], \"screen_x\": " + json_length(g.screen_x) +
           ", \"screen_height\": " + json_length(g.screen_height) +
           ", \"bins\": " + std::to_string(g.bins) + "}";
}

std::string summary_json(const char* title, int title_length, int itmax, const run_summary& s,
                         int steps_run, int status, const std::string& run, const geometry& g,
                         const std::string& setup) {
    auto n = [](long long v) { return std::to_string(v); };
    return "{\"title\": " + json_string(title, title_length) + ", \"nmax\": " + n(s.nmax) +
           ", \"itmax\": " + n(itmax) + ", \"steps_run\": " + n(steps_run) +
           ", \"exit_status\": " + n(status) + ", \"counted\": " + n(s.counted) +
           ", \"outside\": " + n(s.outside) + ", \"never_reached\": " + n(s.never_reached) +
           (s.absorbed < 0 ? std::string() : ", \"absorbed\": " + n(s.absorbed)) +
           ", \"mirrored\": " + n(s.mirrored) + ", \"screen_counts\": " + n(s.screen_counts) +
           ", \"screen_warnings\": " + n(s.screen_warnings) +
           ", \"energy_tolerance\": " + json_real(s.tolerance) +
           ", \"max_energy_drift\": " + json_real(s.max_drift) +
           ", \"energy_over_tolerance\": " + n(s.drifted) + ", \"mode\": \"" + s.mode +
           "\", \"adaptive_tolerance\": " +
           (s.own_pace ? json_real(s.adaptive_tol) : std::string("null")) +
           ", \"force_evaluations\": " + n(s.evaluations) +
           ", \"accepted_steps\": " + n(s.accepted) + ", \"rejected_steps\": " + n(s.rejected) +
           ", \"smallest_step\": " +
           (has_smallest_step(s) ? json_real(s.smallest_step) : std::string("null")) +
           ", \"smallest_step_particle\": " +
           (has_smallest_step(s) ? n(s.smallest_particle) : std::string("null")) +
           ", \"blind_spots\": " + blind_spots_json(s) +
           ", \"self_check\": " + check_json(s.check) + ", \"geometry\": " + geometry_json(g) +
           (setup.empty() ? std::string() : ", \"setup\": " + setup) +
           ", \"run\": " + json_string(run.c_str(), static_cast<int>(run.size())) + "}\n";
}

bool has_smallest_step(const run_summary& s) {
    return std::isfinite(s.smallest_step) && s.smallest_step > 0;
}

std::string step_hint(double dt, const run_summary& s) {
    // The well at the closest pass: |q| / r_p = r_p^2 / t_p^2, over v^2 / 2.
    double depth = 0;
    if (std::isfinite(s.closest) && s.pass_time > 0 && s.speed > 0)
        depth = 2 * (s.closest * s.closest) / (s.pass_time * s.pass_time) / (s.speed * s.speed);
    std::string h = "try delta_t = " +
                    figure(suggested_step(dt, s.max_drift, s.tolerance, s.pass_time, depth)) +
                    " or less (now " + figure(dt) + ")";
    if (std::isfinite(s.closest))
        h += "; the closest pass to a bar comes to " + figure(s.closest) + " and takes " +
             figure(s.pass_time);
    return h;
}

void tell_summary(double dt, const run_summary& s) {
    auto n = [](long long v) { return std::to_string(v); };
    tell("slitbeam: summary: " + n(s.nmax) + " particles: " + n(s.counted) +
         " counted on the screen, " + n(s.outside) + " crossed outside it, " + n(s.never_reached) +
         " never reached it" +
         (s.absorbed < 0 ? std::string() : ", " + n(s.absorbed) + " absorbed") + "; " +
         n(s.mirrored) + " sent back at the wall; " + n(s.screen_counts) + " counts, " +
         n(s.screen_warnings) + " screen warnings");
    // The screen warnings in words, beside the lines of standard output that
    // keep their defined text.
    if (s.screen_warnings > 0)
        tell("slitbeam: screen warnings: the " + n(s.screen_warnings) +
             (s.screen_warnings == 1 ? " line" : " lines") +
             " '*** Warning: screen index = k' on standard output " +
             (s.screen_warnings == 1 ? "is a crossing" : "are crossings") +
             " of the screen line outside its height, not counted: k is the bin it would have "
             "had (1 to ns lie on the screen, k < 1 below it, k > ns above it)");
    tell("slitbeam: energy: largest relative drift " + figure(s.max_drift) + ", " + n(s.drifted) +
         " particles beyond " + figure(s.tolerance));
    if (s.own_pace)
        tell(
            "slitbeam: steps: " + std::string(s.mode) + ", tolerance " + figure(s.adaptive_tol) +
            ": " + n(s.evaluations) + " force evaluations, " + n(s.accepted) + " steps accepted, " +
            n(s.rejected) + " rejected" +
            (has_smallest_step(s)
                 ? "; smallest step " + figure(s.smallest_step) +
                       (s.smallest_particle > 0 ? " (particle " + n(s.smallest_particle) + ")" : "")
                 : std::string(s.accepted == 0 ? "; no step taken" : "")));
    else
        tell("slitbeam: steps: " + std::string(s.mode) + ", delta_t " + figure(dt) + ": " +
             n(s.evaluations) + " force evaluations");
    tell(check_line(s));
    if (const std::string w = blind_spot_warning(s); !w.empty()) tell(w);
    if (s.drifted == 0) return;
    const std::string head = "slitbeam: warning: " + n(s.drifted) +
                             " particles changed their energy by more than " + figure(s.tolerance) +
                             " (largest relative drift " + figure(s.max_drift) + "): ";
    if (s.own_pace)
        tell(head + "the tolerance is too loose near the bars; try --adaptive " +
             figure(0.5 * s.adaptive_tol * s.tolerance / s.max_drift) + " or less (now " +
             figure(s.adaptive_tol) + ")");
    else
        tell(head + "the step is too long near the bars; " + step_hint(dt, s) +
             "; or let each particle take the steps it needs with --adaptive TOL, such as "
             "--adaptive 1e-10 (docs/adaptive.md)");
}

void tell_divergence(double dt, int particle, int it, const divergence& div) {
    static const char* const names[] = {"x", "y", "vx", "vy"};
    const int j = div.j;
    const char* v = j >= 1 && j <= 4 ? names[j - 1] : "a component";
    tell("slitbeam: particle " + std::to_string(particle) + " diverged in step " +
         std::to_string(it) + " (t = " + figure(it * dt) + "): " + v + " = " + figure(div.value) +
         " beyond 1e100; the step is too long near a bar: try "
         "delta_t = " +
         figure(dt / 10) + " or less (now " + figure(dt) + ")");
}

void tell_step_floor(int particle, const leg_stop& stop, const double* xbar, const double* ybar,
                     int nbar) {
    // The bar nearest to where the step failed, named when it is near.
    int nearest = -1;
    double d = INFINITY;
    for (int k = 0; k < nbar; ++k) {
        const double r = std::hypot(stop.x - xbar[k], stop.y - ybar[k]);
        if (r < d) {
            d = r;
            nearest = k;
        }
    }
    const std::string where =
        nearest >= 0 && d <= near_bar
            ? "the tolerance cannot be met this close to bar " + std::to_string(nearest + 1) +
                  " (distance " + figure(d) + ")"
            : "the tolerance is finer than double precision can follow here (no bar within " +
                  figure(near_bar) + ")";
    tell("slitbeam: particle " + std::to_string(particle) + " at t = " + real_text(stop.t) +
         ", (x, y) = (" + real_text(stop.x) + ", " + real_text(stop.y) + "): its step " +
         figure(stop.h) + " fell below the floor 1e-14 (1 + |t|); the run stops there: " + where +
         " (try a larger --adaptive TOL)");
}

int write_summary(const std::string& name, const std::string& text) {
    int err = 0;
    if (par::printing_rank()) {
        part_from_other_links(name.c_str());
        const int fd = open_checked(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        if (fd < 0) {
            err = errno;
        } else {
            err = par::posix::write_at(fd, 0, text.data(), text.size());
            if (err == 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) err = errno;
            if (::close(fd) != 0 && err == 0) err = errno;
        }
    }
    return par::agree_errors(err);
}

// The run frame: reads input.txt, echoes it, obtains the tables, sets up the
// beam and runs the whole simulation in one pass. Every process of a run
// passes through the same calls; only the printing process writes the
// console and the histogram, and every process ends with the same status.
#include "frame.h"

#include "beam.h"
#include "checkpoint.h"
#include "lanes.h"
#include "parallel.h"
#include "run_context.h"
#include "sinks.h"
#include "snapshots.h"
#include "stepping.h"
#include "stop_signals.h"
#include "tally.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <sched.h>
#include <string>
#include <thread>

namespace {

// A message on standard error from the printing process.
void message(const std::string& text) {
    if (par::printing_rank()) tell("slitbeam: " + text);
}

int failed_file(const char* file, const char* action, int err) {
    message(describe({file, action, err}));
    return exit_file;
}

int out_of_memory(const std::string& what) {
    if (par::printing_rank()) tell("slitbeam: " + what + "\nOut of memory");
    return exit_memory;
}

int core_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned h = std::thread::hardware_concurrency();
    return h > 0 ? static_cast<int>(h) : 1;
}

// Stepping threads of this process: -j N; without it OMP_NUM_THREADS when
// set, else the cores of the process's CPU set shared among the processes of
// the run on this machine. At most one per group of lanes.
int thread_count(int requested, int rows) {
    long long n = requested;
    if (n < 0) {
        const char* e = std::getenv("OMP_NUM_THREADS");
        n = e != nullptr ? std::atoi(e) : 0;
    }
    if (n <= 0) n = core_count() / par::ranks_on_node();
    const long long most = (static_cast<long long>(rows) + max_lanes - 1) / max_lanes;
    if (n > most) n = most;
    return n > 1 ? static_cast<int>(n) : 1;
}

// Whether snapshots may be written behind the steps: unless
// SLITBEAM_WRITE_BEHIND=0 on any process.
bool write_behind() {
    const char* e = std::getenv("SLITBEAM_WRITE_BEHIND");
    return par::largest(e != nullptr && std::strcmp(e, "0") == 0 ? 1 : 0) == 0;
}

// The screen warnings of a chunk, in loop order.
void warn(const std::vector<screen_crossing>& warnings) {
    for (const screen_crossing& c : warnings) {
        console_line l;
        add(l, "*** Warning: screen index = ");
        add(l, c.k);
        say(l);
    }
}

// The divergence report line on standard output.
void report_divergence(const divergence& div) {
    console_line l;
    add(l, "t =");
    add(l, div.t);
    add(l, "    y(");
    add(l, div.j);
    add(l, ") = ");
    add(l, div.value);
    say(l);
}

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

// A real in the shortest form that reads back as the same value.
std::string real_text(double v) {
    if (const char* s = non_finite(v)) return s;
    char t[40];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(t, sizeof t, "%.*g", digits, v);
        if (std::strtod(t, nullptr) == v) break;
    }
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

// The figures of a run as one JSON object, keys in a fixed order.
std::string summary_json(const run_parameters& p, const run_summary& s, int steps_run, int status) {
    auto n = [](long long v) { return std::to_string(v); };
    return "{\"title\": " + json_string(p.title, title_length) + ", \"nmax\": " + n(s.nmax) +
           ", \"itmax\": " + n(p.itmax) + ", \"steps_run\": " + n(steps_run) +
           ", \"exit_status\": " + n(status) + ", \"counted\": " + n(s.counted) +
           ", \"outside\": " + n(s.outside) + ", \"never_reached\": " + n(s.never_reached) +
           ", \"mirrored\": " + n(s.mirrored) + ", \"screen_counts\": " + n(s.screen_counts) +
           ", \"screen_warnings\": " + n(s.screen_warnings) +
           ", \"energy_tolerance\": " + json_real(s.tolerance) +
           ", \"max_energy_drift\": " + json_real(s.max_drift) +
           ", \"energy_over_tolerance\": " + n(s.drifted) +
           ", \"energy_near_bar\": " + n(s.near_bar) + "}\n";
}

// The hint for a step too long: a step that would keep the drift under the
// tolerance, and the closest pass to a bar seen.
std::string step_hint(const run_parameters& p, const run_summary& s) {
    std::string h = "try delta_t = " +
                    figure(suggested_step(p.delta_t, s.max_drift, s.tolerance, s.pass_time)) +
                    " or less (now " + figure(p.delta_t) + ")";
    if (std::isfinite(s.closest))
        h += "; the closest pass to a bar comes to " + figure(s.closest) + " and takes " +
             figure(s.pass_time);
    return h;
}

// The summary on standard error: what became of the particles, and how well
// the run kept their energy.
void tell_summary(const run_parameters& p, const run_summary& s) {
    auto n = [](long long v) { return std::to_string(v); };
    tell("slitbeam: summary: " + n(s.nmax) + " particles: " + n(s.counted) +
         " counted on the screen, " + n(s.outside) + " crossed outside it, " + n(s.never_reached) +
         " never reached it; " + n(s.mirrored) + " sent back at the wall; " + n(s.screen_counts) +
         " counts, " + n(s.screen_warnings) + " screen warnings");
    std::string e = "slitbeam: energy: largest relative drift " + figure(s.max_drift) + ", " +
                    n(s.drifted) + " particles beyond " + figure(s.tolerance);
    if (s.near_bar > 0)
        e += "; " + n(s.near_bar) +
             " particles came inside the hold of a bar's force (r^3 < 1e-10), where energy is "
             "not kept: not checked";
    tell(e);
    if (s.drifted > 0)
        tell("slitbeam: warning: " + n(s.drifted) +
             " particles changed their energy by more than " + figure(s.tolerance) +
             " (largest relative drift " + figure(s.max_drift) +
             "): the step is too long near the bars; " + step_hint(p, s));
}

// The extra line on standard error for a diverging particle.
void tell_divergence(const run_parameters& p, const chunk_result& c) {
    static const char* const names[] = {"x", "y", "vx", "vy"};
    const int j = c.div.j;
    const char* v = j >= 1 && j <= 4 ? names[j - 1] : "a component";
    const double dt = p.delta_t;
    tell("slitbeam: particle " + std::to_string(c.diverged_i + 1) + " diverged in step " +
         std::to_string(c.diverged_it) + " (t = " + figure(c.diverged_it * dt) + "): " + v + " = " +
         figure(c.div.value) +
         " beyond 1e100; the step is too long near a bar: try "
         "delta_t = " +
         figure(dt / 10) + " or less (now " + figure(dt) + ")");
}

// Flushes standard output on the printing process; agreed.
int console_status() {
    const int err = par::agree_errors(par::printing_rank() ? flush_console() : 0);
    if (err != 0) return failed_file("standard output", "write", err);
    return exit_ok;
}

// How the steps of a run ended.
struct stepping_end {
    int status = exit_ok;
    int reached = 0;                    // the last step completed
    const chunk_result* last = nullptr; // the chunk that diverged
};

// What the frame needs to step: the tables and writers of the run.
struct run_parts {
    run_context& ctx;
    run_tally& tally;
    beam_stepper& stepper;
    snapshot_file& out;
    checkpointer& ckpt;
};

// Seconds on a clock that only goes forward.
double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Between two chunks: writes the checkpoint when one is due or a stop was
// asked for (the same answer on every process). Returns exit_interrupted for
// a stop, exit_file when its checkpoint could not be written, else exit_ok.
int between_chunks(run_parts& r, const options& o, int reached, double& last_checkpoint) {
    const double now = seconds_now();
    long long ask = stop_signal() != 0 ? 1 : 0;
    if (par::printing_rank() && o.checkpoint_every > 0 &&
        now - last_checkpoint >= o.checkpoint_every)
        ask |= 2;
    ask = par::largest(ask);
    if (ask == 0) return exit_ok;
    // What the checkpoint records as written is on disk before it.
    int err = r.out.settle();
    if (err != 0) return failed_file("output.txt", "write", err);
    err = par::agree_errors(par::printing_rank() ? flush_console() : 0);
    if (err != 0) return failed_file("standard output", "write", err);
    err = r.out.sync();
    if (err == 0) err = r.ckpt.write(r.ctx, r.tally, reached, r.out.length_after(reached));
    last_checkpoint = now;
    if (err != 0) {
        if (ask & 1) return failed_file(checkpoint_name, "write", err);
        message("warning: " + describe({checkpoint_name, "write", err}) +
                "; the run goes on without a new checkpoint");
        return exit_ok;
    }
    return (ask & 1) ? exit_interrupted : exit_ok;
}

// The energy check of a snapshot, row by row on the threads that format the
// rows' lines.
class energy_check final : public alongside_rows {
  public:
    energy_check(run_tally& t, const run_context& ctx) : t_(t), ctx_(ctx) {}
    void rows(int slot, int r0, int r1) override { t_.check_rows(ctx_, slot, r0, r1); }

  private:
    run_tally& t_;
    const run_context& ctx_;
};

// The steps after step from, chunk by chunk.
stepping_end time_stepping(run_parts& r, const options& o, int from) {
    run_context& ctx = r.ctx;
    const stepping_plan plan = make_plan(ctx.p);
    double last_checkpoint = seconds_now();
    stepping_end end;
    end.reached = from;
    for (long long a = from + 1; a <= plan.itmax;) {
        const int b = chunk_end(plan, a);
        // The writes of the last snapshot go on beside these steps; one that
        // failed ends the run there, before anything of this chunk is told.
        const chunk_result& c = r.stepper.step_chunk(static_cast<int>(a), b, r.out.writes_left());
        const int written = r.out.settle();
        if (written != 0) {
            end.status = failed_file("output.txt", "write", written);
            return end;
        }
        if (par::printing_rank()) warn(c.warnings);
        if (c.diverged) {
            end.status = exit_stop;
            end.last = &c;
            return end;
        }
        if (snapshot_after(plan, b)) {
            energy_check check(r.tally, ctx);
            const int err = r.out.output(b, b * ctx.p.delta_t, &check);
            r.tally.end_check();
            if (err != 0) {
                end.status = failed_file("output.txt", "write", err);
                return end;
            }
        }
        end.reached = b;
        if (par::printing_rank()) progress_step(b);
        end.status = between_chunks(r, o, b, last_checkpoint);
        if (end.status != exit_ok) return end;
        a = static_cast<long long>(b) + 1;
    }
    // The energy at the end, when the last step wrote no snapshot.
    if (plan.itmax >= 1 && !snapshot_after(plan, plan.itmax)) r.tally.check(ctx);
    const int written = r.out.settle();
    if (written != 0) end.status = failed_file("output.txt", "write", written);
    return end;
}

// Writes the summary file on the printing process; agreed errno or 0.
int write_summary(const std::string& name, const std::string& text) {
    int err = 0;
    if (par::printing_rank()) {
        std::FILE* f = std::fopen(name.c_str(), "wb");
        if (f == nullptr) {
            err = errno;
        } else {
            if (std::fwrite(text.data(), 1, text.size(), f) != text.size())
                err = errno != 0 ? errno : EIO;
            if (std::fclose(f) != 0 && err == 0) err = errno;
        }
    }
    return par::agree_errors(err);
}

int run(const options& o) {
    run_context ctx;
    const run_parameters& p = ctx.p;
    // itmax is derived while reading already, so that the values it makes
    // undefined are rejected before anything is written; it is printed after
    // the tables.
    const loaded_input in = load_input(ctx);
    if (in.status == exit_memory) return out_of_memory(in.message);
    if (in.status != 0) {
        message(in.message);
        return in.status;
    }
    // A resumed run continues the console where the first one stopped.
    if (par::printing_rank() && !o.resume) {
        if (!o.quiet)
            for (const std::string& w : in.warnings)
                tell("slitbeam: warning: " + w);
        echo(p);
    }

    share_of(p.nmax, par::own_rank(), par::rank_count(), ctx.first, ctx.last);
    ctx.threads = thread_count(o.threads, ctx.rows());
    const bool behind = write_behind();
    std::optional<run_tally> tally;
    std::optional<beam_stepper> stepper;
    std::optional<snapshot_file> out;
    std::optional<checkpointer> ckpt;
    std::string missing;
    try {
        missing = "particle table state (" +
                  std::to_string(static_cast<std::size_t>(ctx.rows()) * 4 * sizeof(double)) +
                  " bytes)";
        ctx.state.resize(4 * static_cast<std::size_t>(ctx.rows()));
        missing = "histogram hist";
        ctx.hist.assign(p.ns > 0 ? static_cast<std::size_t>(p.ns) : 0, 0.0);
        missing = "tables of the run's tally";
        tally.emplace(ctx);
        tally->tolerance = o.energy_tolerance;
        missing = "stepping buffers";
        stepper.emplace(ctx, *tally);
        out.emplace(ctx, behind);
        ckpt.emplace(ctx, input_digest());
        missing.clear();
    } catch (const std::bad_alloc&) {
    }
    if (par::largest(missing.empty() ? 0 : 1) != 0)
        return out_of_memory("cannot obtain the " + (missing.empty()
                                                         ? std::string("tables on another process")
                                                         : missing));

    int from = 0;
    if (o.resume) {
        long long length = 0;
        const std::string why = ckpt->read(ctx, *tally, from, length);
        if (!why.empty()) {
            message("cannot resume: " + why);
            return exit_file;
        }
        const int err = out->reopen(length);
        if (err != 0) return failed_file("output.txt", "open", err);
    } else {
        if (par::printing_rank()) {
            console_line l;
            add(l, "itmax ");
            add(l, p.itmax);
            say(l);
        }
        setup_beam(ctx);
        tally->start(ctx);
        // A checkpoint of an earlier run does not describe this one.
        checkpointer::remove();
        int err = out->create();
        if (err != 0) return failed_file("output.txt", "create", err);
        err = out->output(0, 0.0);
        if (err != 0) return failed_file("output.txt", "write", err);
    }

    catch_stop_signals();
    if (par::printing_rank()) progress_start(p.itmax, !o.quiet, from);
    run_parts parts{ctx, *tally, *stepper, *out, *ckpt};
    const stepping_end end = time_stepping(parts, o, from);
    if (par::printing_rank()) progress_end();
    int err = out->close();
    if (end.status == exit_interrupted) {
        message("stopped after step " + std::to_string(end.reached) + " of " +
                std::to_string(p.itmax) + "; " + checkpoint_name +
                " holds the run: continue it with slitbeam --resume");
        return exit_interrupted;
    }
    if (end.status != exit_ok && end.status != exit_stop) return end.status;
    if (err != 0) return failed_file("output.txt", "close", err);

    // The run is complete, or ended by a diverging particle: the report, the
    // summary, the histogram; its checkpoint is of no more use.
    if (end.status == exit_stop && par::printing_rank()) report_divergence(end.last->div);
    par::sum_histogram(ctx.hist);
    const run_summary s = summarize(ctx, *tally);
    if (par::printing_rank() && !o.quiet) {
        if (end.status == exit_stop) tell_divergence(p, *end.last);
        tell_summary(p, s);
    }
    checkpointer::remove();
    if (!o.summary.empty()) {
        const int steps = end.status == exit_stop ? end.last->diverged_it - 1 : end.reached;
        err = write_summary(o.summary, summary_json(p, s, steps, end.status));
        if (err != 0) return failed_file(o.summary.c_str(), "write", err);
    }
    if (end.status == exit_stop) {
        if (par::printing_rank()) tell("STOP ****** Divegence of variables!");
        return exit_stop;
    }

    file_failure f;
    if (par::printing_rank()) f = outhist(ctx.hist.data(), p.yd, p.ns);
    err = par::agree_errors(f.err);
    if (err != 0) {
        message(describe({"outscreen.txt", f.err != 0 ? f.action : "write", err}));
        return exit_file;
    }
    return exit_ok;
}

} // namespace

int end_console() {
    return console_status();
}

int run_frame(const options& o) {
    const int status = run(o);
    // Whatever ended the run, what standard output holds goes out.
    const int console = console_status();
    return status != exit_ok ? status : console;
}

int print_gnuplot_parameters() {
    run_context ctx;
    const loaded_input in = load_input(ctx);
    if (in.status == exit_memory) return out_of_memory(in.message);
    if (in.status != 0) {
        message(in.message);
        return in.status;
    }
    if (!par::printing_rank()) return end_console();
    const run_parameters& p = ctx.p;
    // The title goes in single quotes, where gnuplot expands nothing; a quote
    // inside it is doubled.
    std::string t;
    for (int i = 0; i < title_length; ++i) {
        if (p.title[i] == '\'') t += '\'';
        t += p.title[i];
    }
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    std::printf("title = '%s'\n", t.c_str());
    std::printf("nmax = %d\nitmax = %d\nnslit = %d\nnout = %d\nns = %d\nnbar = %d\n", p.nmax,
                p.itmax, p.nslit, p.nout, p.ns, p.nbar);
    const struct {
        const char* name;
        double v;
    } reals[] = {{"tmax", p.tmax}, {"delta_t", p.delta_t}, {"vx0", p.vx0},
                 {"vy0", p.vy0},   {"xd", p.xd},           {"yd", p.yd},
                 {"xs", p.xs},     {"ys", p.ys},           {"y1", p.y1},
                 {"q", p.q},       {"rx0", p.rx0},         {"yrange", p.yrange}};
    // Each real in its shortest form that reads back as the same value, with a
    // decimal point kept, or gnuplot would take 12 for an integer and divide
    // it as one.
    for (const auto& r : reals) {
        char v[40];
        for (int digits = 15; digits <= 17; ++digits) {
            std::snprintf(v, sizeof v, "%.*g", digits, r.v);
            if (std::strtod(v, nullptr) == r.v) break;
        }
        bool whole = std::strspn(v, "-0123456789") == std::strlen(v);
        std::printf("%s = %s%s\n", r.name, v, whole ? ".0" : "");
    }
    return end_console();
}

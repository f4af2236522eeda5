// The run as a library call: the options and the observer of the caller
// turned into the run frame's, the run's directory held for the call, and
// the results handed back.
#include "slitbeam/run.h"

#include "file_safety.h"
#include "frame.h"
#include "layout.h"
#include "options.h"
#include "parallel.h"
#include "parameters.h"
#include "run_context.h"
#include "setup_file.h"
#include "sinks.h"
#include "stop_request.h"
#include "writer_pool.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace slitbeam {

// The formats of the header are those of the table of formats, by value.
static_assert(static_cast<int>(output_format::text) == static_cast<int>(::output_format::text) &&
              static_cast<int>(output_format::hdf5) == static_cast<int>(::output_format::hdf5));

namespace {

// Held by run from its first statement to its return. It is not recursive, so an observer must not
// call run from one of its callbacks.
std::mutex one_run; // one run at a time in a process

constexpr std::string_view prefix = "slitbeam: ";
constexpr std::string_view warning_prefix = "slitbeam: warning: ";

class streams final : public observer {
  public:
    void output(std::string_view text) override { standard_output(text); }
    void message(std::string_view line) override { standard_error_line(line); }
};

class nobody final : public observer {};

// The console of the run, handed to the observer; what the caller gets back
// of it (the warnings, the last message) is kept on the way.
class relay final : public console_target {
  public:
    // The observer is recognised by address: standard_streams always returns the same object, so
    // comparing pointers is enough to know that the run writes on the real standard output.
    relay(observer& w, result& r) : w_(w), r_(r), streams_(&w == &standard_streams()) {}
    void out(std::string_view text) override { w_.output(text); }
    void line(std::string_view text) override {
        // Kept where memory allows: the line itself goes out in any case
        // (it may be the one that says that memory ran out).
        try {
            // A line "slitbeam: warning: x" adds "x" to the warnings and leaves last_ alone, so a
            // warning never ends up as the message of a failed run. Other lines replace last_,
            // less the "slitbeam: " prefix when they have it.
            if (text.substr(0, warning_prefix.size()) == warning_prefix)
                r_.warnings.emplace_back(text.substr(warning_prefix.size()));
            else
                last_ = text.substr(0, prefix.size()) == prefix ? text.substr(prefix.size()) : text;
        } catch (const std::bad_alloc&) {
        }
        w_.message(text);
    }
    // With a caller's own observer nothing went to standard output through here, so there is
    // nothing to flush and 0 is returned.
    int flush() override { return streams_ ? flush_standard_output() : 0; }
    const std::string& last() const { return last_; }

  private:
    observer& w_;
    result& r_;
    bool streams_;
    std::string last_;
};

// The run's directory, held open for the call: the run's relative names are
// taken in it, through a path that no change of the working directory
// reaches (the process's working directory is never changed: other threads
// go on with their own files). "." and "" are the working directory itself.
class directory_held {
  public:
    // Holds dir; why is empty, or the message.
    directory_held(const std::string& dir, std::string& why) {
        if (dir.empty() || dir == ".") return;
        fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            why = "cannot enter " + printable(dir) + ": " + std::strerror(errno);
            return;
        }
        // The descriptor's own path; where /proc is missing, the directory's
        // absolute path.
        std::string path = "/proc/self/fd/" + std::to_string(fd_);
        struct stat held {
        }, seen{};
        if (::fstat(fd_, &held) != 0 || ::stat(path.c_str(), &seen) != 0 ||
            held.st_dev != seen.st_dev || held.st_ino != seen.st_ino) {
            char* real = ::realpath(dir.c_str(), nullptr);
            path = real != nullptr ? real : "";
            std::free(real);
        }
        if (path.empty()) {
            why = "cannot enter " + printable(dir) + ": " + std::strerror(errno);
            return;
        }
        use_run_directory(path);
    }
    ~directory_held() {
        if (fd_ < 0) return;
        use_run_directory({});
        ::close(fd_);
    }
    directory_held(const directory_held&) = delete;
    directory_held& operator=(const directory_held&) = delete;

  private:
    int fd_ = -1;
};

// The options a run is refused for, with the program's message; empty when
// they are all right.
std::string refused(const run_options& o) {
    if (o.threads < -1 || o.threads > 4096) return refusal::threads;
    if (!(o.energy_tolerance > 0) || std::isinf(o.energy_tolerance))
        return refusal::energy_tolerance;
    if (!(o.adaptive == 0 || (o.adaptive >= finest_tolerance && o.adaptive <= 0.1)))
        return adaptive_refusal(short_real(o.adaptive), o.adaptive);
    if (o.check_sample < 0 || o.check_sample > 1000000) return refusal::check_sample;
    if (!(o.accuracy > 0) || std::isinf(o.accuracy)) return refusal::accuracy;
    if (!(o.max_step >= 0) || std::isinf(o.max_step))
        return max_step_refusal(short_real(o.max_step));
    if (std::string why = method_refusal(o.method, o.adaptive); !why.empty()) return why;
    if (o.max_step > 0 && o.adaptive == 0) return refusal::max_step_alone;
    if (!(o.checkpoint_every >= 0)) return refusal::checkpoint_every;
    if (o.format == output_format::hdf5)
        if (std::string why = snapshot_writers_refusal(); !why.empty()) return why;
    if (o.directory.empty()) {
        if (o.format != output_format::text)
            return "--format hdf5 writes files: give the run a directory";
        if (!o.summary.empty()) return "--summary writes a file: give the run a directory";
        if (o.resume) return "--resume continues from a checkpoint: give the run its directory";
    }
    return {};
}

void hand_back(run_outcome& out, result& r);

// Whether s holds the file's text (an empty text is an empty file, never
// the file named instead).
bool holds_text(const setup& s) {
    return s.held || !s.text.empty();
}

// Why a name given as option cannot be used, or empty: a NUL byte ends a
// name for the system, which would then read or write another file than
// the one checked.
std::string name_refusal(const char* option, const std::string& name,
                         const std::string& shown = {}) {
    if (name.find('\0') == std::string::npos) return {};
    return std::string(option) + " " + printable(shown.empty() ? name : shown) +
           ": a name cannot hold a NUL byte; nothing was read or written";
}

// The names of s and o that cannot be used, with the program's message;
// empty when they are all right.
std::string refused_names(const setup& s, const run_options& o) {
    std::string why;
    if (!holds_text(s)) why = name_refusal(s.toml ? "--setup" : "--input", s.file, s.name);
    if (why.empty()) why = name_refusal("--summary", o.summary);
    if (why.empty()) why = name_refusal("-C", o.directory);
    return why;
}

// The frame's options for a run of s with ro, told to watch; the parameter
// file named for the reader.
options frame_options(const setup& s, const run_options& ro, observer& watch) {
    options o;
    o.threads = ro.threads;
    o.quiet = ro.quiet;
    o.strict = ro.strict;
    o.summary = ro.summary;
    o.energy_tolerance = ro.energy_tolerance;
    o.check_sample = ro.check_sample;
    o.accuracy = ro.accuracy;
    o.checkpoint_every = ro.checkpoint_every;
    o.resume = ro.resume;
    o.adaptive = ro.adaptive;
    o.max_step = ro.max_step;
    o.method = ro.method;
    o.format = static_cast<::output_format>(ro.format);
    o.in_memory = ro.directory.empty();
    o.watch = &watch == &standard_streams() ? nullptr : &watch;
    if (!holds_text(s)) {
        o.input = s.file.empty() ? std::string("input.txt") : s.file;
        use_input_file(o.input, s.name);
    } else {
        o.input = s.name.empty() ? std::string("input.txt") : s.name;
        use_input_text(o.input, s.text);
    }
    use_setup_format(s.toml);
    o.setup = s.toml;

    return o;
}

} // namespace

observer& standard_streams() {
    static streams s;
    return s;
}

result run(const setup& s, const run_options& ro, observer& watch) {
    std::lock_guard<std::mutex> hold(one_run);
    result r;
    relay console(watch, r);
    use_console(&console);
    struct restore {
        ~restore() { use_console(nullptr); }
    } restored;
    const auto fail = [&](status how, const std::string& why) {
        r.how = how;
        r.message = why;
        if (par::printing_rank()) tell(std::string(prefix) + why);
        return r;
    };
    if (const std::string why = refused(ro); !why.empty()) return fail(status::failed, why);
    if (const std::string why = refused_names(s, ro); !why.empty())
        return fail(status::failed, why);
    std::string why;
    directory_held entered(ro.directory, why);
    if (!why.empty()) return fail(status::failed, why);

    const options o = frame_options(s, ro, watch);
    run_outcome out;
    const int code = run_frame(o, ro.keep_results || o.in_memory ? &out : nullptr);
    // The next run starts without the stop this one was asked for.
    clear_stop();
    r.how = static_cast<status>(code);
    if (code != 0 && code != static_cast<int>(status::energy)) r.message = console.last();
    r.input_refused = out.input_refused;
    try {
        hand_back(out, r);
    } catch (const std::bad_alloc&) {
        r = result();
        r.how = status::out_of_memory;
        r.message = "cannot obtain the tables of the results handed back";
    }
    return r;
}

namespace {
// The results of the frame, as the library gives them.
void hand_back(run_outcome& out, result& r) {
    // The vectors and the summary are moved, not copied, so out must not be read for them
    // afterwards.
    r.summary = std::move(out.summary);
    if (out.have_hist) {
        const std::size_t ns = out.hist.size();
        r.hist.counts.resize(ns);
        r.hist.positions.resize(ns);
        // One more edge than bins. With yd = 4 and 4 bins the edges are -2, -1, 0, 1, 2, each
        // computed from k alone so that rounding does not build up.
        r.hist.edges.resize(ns + 1);
        for (std::size_t k = 0; k < ns; ++k) {
            r.hist.counts[k] = static_cast<std::int64_t>(out.hist[k]);
            r.hist.positions[k] = bin_position(out.yd, static_cast<int>(k) + 1, out.ns);
        }
        // Bin k holds the heights from -yd/2 + (k - 1) yd/ns up to the next
        // edge.
        for (std::size_t k = 0; k <= ns; ++k)
            r.hist.edges[k] =
                -0.5 * out.yd + out.yd * static_cast<double>(k) / static_cast<double>(ns);
    }
    r.snaps.particles = out.rows;
    r.snaps.id.resize(static_cast<std::size_t>(out.rows));
    // first counts from 0 and particle numbers from 1: a process whose rows start at first = 100
    // gives its first row the number 101.
    for (int i = 0; i < out.rows; ++i)
        r.snaps.id[static_cast<std::size_t>(i)] = out.first + i + 1;
    r.snaps.step = std::move(out.steps);
    r.snaps.time = std::move(out.times);
    r.snaps.state = std::move(out.state);
}
} // namespace

result run(const setup& s, const run_options& o) {
    // The observer hears nothing, but the relay still collects the warnings and the last message
    // for the result.
    nobody quiet;
    return run(s, o, quiet);
}

namespace {

// The member of parameters named name, or nullptr (nbar, itmax).
const parameter_field* public_field(const char* name) {
    for (const parameter_field& f : parameter_fields())
        if (std::strcmp(f.name, name) == 0) return &f;
    return nullptr;
}

} // namespace

status read_parameters(const setup& s, parameters& p, std::string& message) {
    const std::string name = !holds_text(s) && !s.file.empty() ? s.file : "input.txt";
    const std::string shown = printable(s.name.empty() ? name : s.name);
    // Opened and bounded as the run opens it.
    std::string why;
    std::FILE* in = nullptr;
    if (const std::string refused = name_refusal("--input", name, s.name); !refused.empty()) {
        message = refused;
        return status::failed;
    }
    if (!holds_text(s)) {
        const int fd = open_input(name.c_str(), max_parameter_bytes, why);
        if (fd >= 0 && (in = ::fdopen(fd, "rb")) == nullptr) {
            why = error_text(errno);
            ::close(fd);
        }
    } else if (s.text.size() > static_cast<std::size_t>(max_parameter_bytes)) {
        why = too_large(static_cast<long long>(s.text.size()), max_parameter_bytes);
    } else if ((in = fmemopen(const_cast<char*>(s.text.data()), s.text.size(), "rb")) == nullptr) {
        why = error_text(errno);
    }
    if (in == nullptr) {
        message = shown + ":1: cannot open the file: " + why +
                  "; expected the title line, then the parameter groups";
        return status::failed;
    }
    run_description ctx;
    const read_result r = ::read_parameters(in, shown.c_str(), ctx);
    std::fclose(in);
    if (r.status == read_status::no_memory) {
        message = std::string("cannot obtain the ") + r.table + " (" + std::to_string(r.bytes) +
                  " bytes)";
        return status::out_of_memory;
    }
    if (r.status != read_status::ok) {
        message = r.message;
        return status::failed;
    }
    const run_parameters& v = ctx.p;
    p.title.assign(v.title, title_length);
    while (!p.title.empty() && p.title.back() == ' ')
        p.title.pop_back();
    for (const named_integer& n : named_integers(ctx))
        if (const parameter_field* f = public_field(n.name); f != nullptr) p.*(f->integer) = n.v;
    for (const named_real& n : named_reals(ctx.p))
        if (const parameter_field* f = public_field(n.name); f != nullptr) p.*(f->real) = n.v;
    p.xbar = std::move(ctx.xbar);
    p.ybar = std::move(ctx.ybar);
    message.clear();
    return status::complete;
}

const std::vector<parameter_field>& parameter_fields() {
    // The members by name; their order and groups are those of the
    // description's table, and a value of the parameter file that the
    // members lack makes the table refuse to build (abort, in every test that
    // reads a parameter file through the library).
    static const std::vector<parameter_field> fields = [] {
        const struct {
            const char* name;
            int parameters::*integer;
            double parameters::*real;
        } members[] = {
            {"nmax", &parameters::nmax, nullptr},       {"tmax", nullptr, &parameters::tmax},
            {"delta_t", nullptr, &parameters::delta_t}, {"nslit", &parameters::nslit, nullptr},
            {"nout", &parameters::nout, nullptr},       {"ns", &parameters::ns, nullptr},
            {"vx0", nullptr, &parameters::vx0},         {"vy0", nullptr, &parameters::vy0},
            {"xd", nullptr, &parameters::xd},           {"yd", nullptr, &parameters::yd},
            {"xs", nullptr, &parameters::xs},           {"ys", nullptr, &parameters::ys},
            {"y1", nullptr, &parameters::y1},           {"q", nullptr, &parameters::q},
            {"rx0", nullptr, &parameters::rx0},         {"yrange", nullptr, &parameters::yrange},
        };
        std::vector<std::pair<int, parameter_field>> in_order;
        const run_description d;
        for_each_field(d, [&](const field_info& f, const auto&) {
            // The values of groups 2 to 9 (nbar and the bars are the bars').
            if (f.group < 2 || f.group > 9) return;
            for (const auto& m : members)
                if (std::strcmp(m.name, f.name) == 0) {
                    in_order.push_back({16 * f.group + f.place,
                                        parameter_field{m.name, m.integer, m.real, f.group}});
                    return;
                }
            std::fprintf(stderr, "slitbeam: the library's parameters have no member %s\n", f.name);
            std::abort();
        });
        std::stable_sort(in_order.begin(), in_order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<parameter_field> v;
        v.reserve(in_order.size());
        for (const auto& [at, f] : in_order)
            v.push_back(f);
        return v;
    }();
    return fields;
}

std::string parameter_text(const parameters& p) {
    // The title, then each group on its line, then the bars.
    std::string t = p.title.substr(0, p.title.find('\n'));
    int group = 1;
    for (const parameter_field& f : parameter_fields()) {
        t += f.group != group ? "\n" : ", ";
        group = f.group;
        t += f.integer != nullptr ? std::to_string(p.*(f.integer)) : short_real(p.*(f.real));
    }
    t += "\n";
    const auto reals = [](std::initializer_list<double> v) {
        std::string line;
        for (double x : v)
            line += (line.empty() ? "" : ", ") + short_real(x);
        return line + "\n";
    };
    const std::size_t nbar = std::min(p.xbar.size(), p.ybar.size());
    t += std::to_string(nbar) + "\n";
    for (std::size_t i = 0; i < nbar; ++i)
        t += reals({p.xbar[i], p.ybar[i]});
    return t;
}

std::string output_text(const snapshots& s, const std::vector<double>& xbar,
                        const std::vector<double>& ybar) {
    const std::size_t nbar = std::min(xbar.size(), ybar.size());
    const std::size_t rows = s.particles > 0 ? static_cast<std::size_t>(s.particles) : 0;
    const std::size_t count = std::min(s.time.size(), s.step.size());
    std::string t;
    // Only a size estimate to avoid regrowing the string; the appends below set the real length.
    t.reserve(nbar * bar_line + 2 + count * (header_line + rows * particle_line + 2));
    char line[max_line];
    for (std::size_t i = 0; i < nbar; ++i) {
        const double v[2] = {xbar[i], ybar[i]};
        t.append(line, put_i5_4e15(line, static_cast<int>(i) + 1, v, 2));
    }
    t += "\n\n";
    // Stops at the first snapshot whose state is not wholly there. With 3 rows a snapshot takes 12
    // values, so a state of 24 gives two snapshots even if more times are listed.
    for (std::size_t k = 0; k < count && (k + 1) * rows * 4 <= s.state.size(); ++k) {
        t.append(line, put_header(line, s.step[k], s.time[k], s.particles));
        const double* row = s.state.data() + k * rows * 4;
        for (std::size_t i = 0; i < rows; ++i, row += 4) {
            // Rows without a number in id are numbered from 1 by position, so snapshots filled in
            // by hand may leave id empty.
            const int id = i < s.id.size() ? s.id[i] : static_cast<int>(i) + 1;
            t.append(line, put_i5_4e15(line, id, row, 4));
        }
        t += "\n\n";
    }
    return t;
}

std::string screen_text(const screen& h) {
    const std::size_t ns = std::min(h.counts.size(), h.positions.size());
    std::string t;
    t.reserve(ns * 2 * real_width + ns);
    char line[max_line];
    for (std::size_t k = 0; k < ns; ++k) {
        // The count is converted to a real because both columns go through the same real format;
        // this is exact up to 2^53.
        const double v[2] = {h.positions[k], static_cast<double>(h.counts[k])};
        t.append(line, put_4e15(line, v, 2));
    }
    return t;
}

void request_stop() {
    // Takes no lock: run holds one_run until it ends, so waiting for it here would delay the
    // request until there was nothing left to stop.
    ask_stop(SIGINT);
}

} // namespace slitbeam

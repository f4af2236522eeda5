// The core of the Python module (slitbeam._slitbeam): one run of the library
// with the GIL released while it steps, its results as NumPy arrays over the
// library's own tables (no copy), and the parameter file's named values.
// python/slitbeam/__init__.py makes the module's interface of it.
#include "slitbeam/run.h"

#include "description.h"
#include "file_safety.h"
#include "setup_file.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// Text of the run as Python's str: a value (the title, the summary) with the
// bytes that are no UTF-8 kept as lone surrogates (as os.fsdecode keeps
// them), so that it reads back as the same bytes; text to be shown (the echo,
// the messages) with U+FFFD in their place.
py::str decoded(const std::string& s, const char* errors) {
    PyObject* t = PyUnicode_DecodeUTF8(s.data(), py::ssize_t(s.size()), errors);
    if (t == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(t);
}

py::str value_text(const std::string& s) {
    return decoded(s, "surrogateescape");
}

py::str shown_text(const std::string& s) {
    return decoded(s, "replace");
}

py::list shown_lines(const std::vector<std::string>& lines) {
    py::list out;
    for (const std::string& l : lines)
        out.append(shown_text(l));
    return out;
}

// The run's side of Python: what it writes is kept for the caller, the
// progress goes to a callable, and Python's pending signals (Ctrl-C) are
// looked at whenever the run asks whether to stop. An exception raised there
// stops the run and is raised again once it has returned.
class python_watch final : public slitbeam::observer {
  public:
    // progress may be None; the observer takes over the reference, and its destructor gives it up,
    // which needs the GIL.
    python_watch(py::object progress, double interval)
        : progress_(std::move(progress)), interval_(interval) {}

    // The run calls this and message() with the GIL released, so both touch C++ strings alone and
    // no Python object.
    void output(std::string_view text) override { output_.append(text); }
    void message(std::string_view line) override { lines_.emplace_back(line); }
    // progress() calls the object without testing it, so None has to be reported here as no wish
    // for progress.
    bool wants_progress() const override { return !progress_.is_none(); }
    double progress_interval() const override { return interval_; }
    void progress(long long step, long long steps) override {
        // Once an error is kept, no more Python code is called from here, so the first exception
        // is the one the caller sees.
        if (error_) return;
        py::gil_scoped_acquire gil;
        try {
            progress_(step, steps);
        } catch (py::error_already_set& e) {
            // Kept rather than thrown on, so that it does not unwind through the library's
            // stepping code; the next stop_requested() returns true because of it.
            error_ = std::move(e);
        }
    }
    // Answers true from the first kept error on, whether it came from the progress callable or
    // from a signal handler. The early return also spares taking the GIL once the answer is
    // settled.
    bool stop_requested() override {
        if (error_) return true;
        py::gil_scoped_acquire gil;
        // Python's own handler runs inside PyErr_CheckSignals, and a nonzero result means it
        // raised. Building error_already_set takes that exception out of the interpreter, so none
        // is left pending when the GIL is given back.
        if (PyErr_CheckSignals() != 0) error_ = py::error_already_set();
        return error_.has_value();
    }

    std::string output_;
    std::vector<std::string> lines_;
    // Holds a value from the first Python exception until run() throws it; empty means that
    // nothing has gone wrong on the Python side.
    std::optional<py::error_already_set> error_;

  private:
    py::object progress_;
    double interval_;
};

// An array over a table of the result held by owner: the result lives as
// long as any array over it.
template <class T>
py::array_t<T> view(std::vector<T>& v, std::vector<py::ssize_t> shape, py::handle owner) {
    // Passing owner as the base is what makes pybind11 refer to the data instead of copying it.
    // The vector must not be resized while an array is alive, since its storage could move, and
    // the product of shape must not exceed v.size().
    return py::array_t<T>(std::move(shape), v.data(), owner);
}

// What Python holds as RunResult: the library's result together with the text and lines that the
// watch collected. The arrays point into r, so it has to stay where it is for as long as they
// live.
struct run_result {
    slitbeam::result r;
    std::string output;
    std::vector<std::string> lines;
};

slitbeam::output_format format_named(const std::string& f) {
    if (f == "text") return slitbeam::output_format::text;
    if (f == "hdf5") return slitbeam::output_format::hdf5;
    throw py::value_error("format must be \"text\" or \"hdf5\", not \"" + printable(f) + "\"");
}

std::unique_ptr<run_result> run(std::string text, std::string name, int threads, double adaptive,
                                double max_step, double energy_tolerance, bool strict,
                                int check_sample, double accuracy, bool quiet,
                                std::string directory, const std::string& format,
                                std::string summary, double checkpoint_every, bool resume,
                                py::object progress, double interval, bool toml, std::string file) {
    slitbeam::run_options o;
    o.threads = threads;
    o.adaptive = adaptive;
    o.max_step = max_step;
    o.energy_tolerance = energy_tolerance;
    o.strict = strict;
    o.check_sample = check_sample;
    o.accuracy = accuracy;
    o.quiet = quiet;
    o.directory = std::move(directory);
    o.format = format_named(format);
    o.summary = std::move(summary);
    o.checkpoint_every = checkpoint_every;
    o.resume = resume;
    // The file by its path (read, checked and bounded by the run as the
    // program's), or the text of a setup file (TOML) or a parameter file.
    slitbeam::setup s;
    if (!file.empty()) {
        s = toml ? slitbeam::setup::from_setup_file(std::move(file))
                 : slitbeam::setup::from_file(std::move(file));
        s.name = std::move(name);
    } else {
        s = toml ? slitbeam::setup::from_setup_text(std::move(text), std::move(name))
                 : slitbeam::setup::from_text(std::move(text), std::move(name));
    }
    auto out = std::make_unique<run_result>();
    python_watch watch(std::move(progress), interval);
    {
        py::gil_scoped_release released;
        out->r = slitbeam::run(s, o, watch);
    }
    if (watch.error_) throw *watch.error_;
    out->output = std::move(watch.output_);
    out->lines = std::move(watch.lines_);
    return out;
}

slitbeam::parameters parameters_of(const py::dict& d) {
    slitbeam::parameters p;
    p.title = d["title"].cast<std::string>();
    for (const slitbeam::parameter_field& f : slitbeam::parameter_fields()) {
        if (f.integer != nullptr)
            p.*(f.integer) = d[f.name].cast<int>();
        else
            p.*(f.real) = d[f.name].cast<double>();
    }
    for (const py::handle bar : d["bars"]) {
        const auto xy = bar.cast<std::pair<double, double>>();
        p.xbar.push_back(xy.first);
        p.ybar.push_back(xy.second);
    }
    return p;
}

py::dict dict_of(const slitbeam::parameters& p) {
    py::dict d;
    d["title"] = value_text(p.title);
    for (const slitbeam::parameter_field& f : slitbeam::parameter_fields()) {
        if (f.integer != nullptr)
            d[f.name] = p.*(f.integer);
        else
            d[f.name] = p.*(f.real);
    }
    py::list bars;
    for (std::size_t i = 0; i < p.xbar.size() && i < p.ybar.size(); ++i)
        bars.append(py::make_tuple(p.xbar[i], p.ybar[i]));
    d["bars"] = bars;
    return d;
}

// The keys of a dict of a parameter file's values in the file's order, and
// those of them that are whole numbers.
py::tuple input_keys() {
    py::list keys, integers;
    keys.append("title");
    for (const slitbeam::parameter_field& f : slitbeam::parameter_fields()) {
        keys.append(f.name);
        if (f.integer != nullptr) integers.append(f.name);
    }
    keys.append("bars");
    return py::make_tuple(py::tuple(keys), py::tuple(integers));
}

// The named values of a parameter file (its text, named name in messages):
// the dict, or the status and message of one that does not read.
// With file, the parameter file at that path, read as the run reads it.
py::tuple read_input(std::string text, std::string name, std::string file) {
    slitbeam::parameters p;
    std::string message;
    slitbeam::setup s = slitbeam::setup::from_text(std::move(text), std::move(name));
    if (!file.empty()) {
        const std::string shown = std::move(s.name);
        s = slitbeam::setup::from_file(std::move(file));
        s.name = shown;
    }
    const slitbeam::status how = slitbeam::read_parameters(s, p, message);
    if (how != slitbeam::status::complete)
        return py::make_tuple(static_cast<int>(how), message, py::none());
    return py::make_tuple(0, std::string(), dict_of(p));
}

// The bytes of the setup file at file (named name in messages), read and
// checked as the run reads and checks it: the status and message of one
// that the run refuses (a FIFO, a device, one too large, one that is no
// setup file), else 0, "" and its bytes for Python to parse.
py::tuple read_setup_file(const std::string& file, const std::string& name) {
    const std::string shown = printable(name);
    const auto refused = [](const std::string& message) {
        return py::make_tuple(static_cast<int>(slitbeam::status::failed), message, py::none());
    };
    if (file.find('\0') != std::string::npos)
        return refused("--setup " + shown +
                       ": a name cannot hold a NUL byte; nothing was read or written");
    // Read up to the limit, and a byte more to tell a device that goes on.
    std::string why;
    std::string bytes;
    const int fd = open_input(file.c_str(), max_setup_bytes, why);
    std::vector<char> buf(1 << 14);
    while (fd >= 0) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) why = error_text(errno);
        if (n <= 0) break;
        bytes.append(buf.data(), static_cast<std::size_t>(n));
        if (bytes.size() > static_cast<std::size_t>(max_setup_bytes)) {
            why = too_large(-1, max_setup_bytes);
            break;
        }
    }
    if (fd >= 0) ::close(fd);
    if (!why.empty()) return refused(shown + ":1: cannot read the setup file: " + why);
    run_description d;
    const loaded_input in = read_setup_input(nullptr, &bytes, shown.c_str(), d, false);
    if (in.status != 0) return refused(in.message);
    return py::make_tuple(0, std::string(), py::bytes(bytes));
}

// The result of a run as the package's Result reads it: its status and
// texts, and its arrays as views that keep the result alive.
void bind_result(py::module_& m) {
    py::class_<run_result>(m, "RunResult")
        .def_property_readonly("status",
                               [](const run_result& o) { return static_cast<int>(o.r.how); })
        .def_property_readonly("message",
                               [](const run_result& o) { return shown_text(o.r.message); })
        .def_property_readonly("input_refused",
                               [](const run_result& o) { return o.r.input_refused; })
        .def_property_readonly("summary",
                               [](const run_result& o) { return value_text(o.r.summary); })
        .def_property_readonly("warnings",
                               [](const run_result& o) { return shown_lines(o.r.warnings); })
        .def_property_readonly("output", [](const run_result& o) { return shown_text(o.output); })
        .def_property_readonly("messages", [](const run_result& o) { return shown_lines(o.lines); })
        .def_property_readonly("counts",
                               [](const py::object& self) {
                                   auto& h = self.cast<run_result&>().r.hist;
                                   return view(h.counts, {py::ssize_t(h.counts.size())}, self);
                               })
        .def_property_readonly("positions",
                               [](const py::object& self) {
                                   auto& h = self.cast<run_result&>().r.hist;
                                   return view(h.positions, {py::ssize_t(h.positions.size())},
                                               self);
                               })
        .def_property_readonly("edges",
                               [](const py::object& self) {
                                   auto& h = self.cast<run_result&>().r.hist;
                                   return view(h.edges, {py::ssize_t(h.edges.size())}, self);
                               })
        .def_property_readonly("id",
                               [](const py::object& self) {
                                   auto& s = self.cast<run_result&>().r.snaps;
                                   return view(s.id, {py::ssize_t(s.id.size())}, self);
                               })
        .def_property_readonly("step",
                               [](const py::object& self) {
                                   auto& s = self.cast<run_result&>().r.snaps;
                                   return view(s.step, {py::ssize_t(s.step.size())}, self);
                               })
        .def_property_readonly("time",
                               [](const py::object& self) {
                                   auto& s = self.cast<run_result&>().r.snaps;
                                   return view(s.time, {py::ssize_t(s.time.size())}, self);
                               })
        // Snapshot by snapshot, each row's x, y, vx, vy.
        .def_property_readonly("state",
                               [](const py::object& self) {
                                   auto& s = self.cast<run_result&>().r.snaps;
                                   const py::ssize_t rows = s.particles;
                                   // A run of no particle has its snapshots all
                                   // the same, of no row.
                                   const py::ssize_t count =
                                       rows > 0 ? py::ssize_t(s.state.size()) / (4 * rows)
                                                : py::ssize_t(s.step.size());
                                   return view(s.state, {count, rows, py::ssize_t(4)}, self);
                               })
        .def(
            "output_text",
            [](const run_result& o, const std::vector<double>& xbar,
               const std::vector<double>& ybar) {
                return py::bytes(slitbeam::output_text(o.r.snaps, xbar, ybar));
            },
            "output.txt of the snapshots, with the bars at xbar, ybar")
        .def(
            "screen_text",
            [](const run_result& o) { return py::bytes(slitbeam::screen_text(o.r.hist)); },
            "outscreen.txt of the histogram");
}

} // namespace

PYBIND11_MODULE(_slitbeam, m) {
    m.doc() = "The run of slitbeam's library; see the package slitbeam.";
    m.attr("version") = slitbeam::version();
    bind_result(m);
    m.def("run", &run, py::arg("text"), py::arg("name"), py::arg("threads"), py::arg("adaptive"),
          py::arg("max_step"), py::arg("energy_tolerance"), py::arg("strict"),
          py::arg("check_sample"), py::arg("accuracy"), py::arg("quiet"), py::arg("directory"),
          py::arg("format"), py::arg("summary"), py::arg("checkpoint_every"), py::arg("resume"),
          py::arg("progress"), py::arg("interval"), py::arg("toml") = false,
          py::arg("file") = std::string());
    m.def("read_input", &read_input, py::arg("text"), py::arg("name"),
          py::arg("file") = std::string());
    m.def("read_setup_file", &read_setup_file, py::arg("file"), py::arg("name"));
    m.def(
        "parameter_text",
        [](const py::dict& d) { return py::bytes(slitbeam::parameter_text(parameters_of(d))); },
        py::arg("values"));
    m.def("input_keys", &input_keys);
    m.def("request_stop", &slitbeam::request_stop);
}

// The run as a library call, through its public header only, against the
// program: the same results in memory as in the files, nothing written
// without a directory, the program's messages, a stop from the observer.
#include "harness.h"
#include "input_fixture.h"

#include <slitbeam/run.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string example(const std::string& name) {
    return read_file(std::string(source_dir()) + "/examples/" + name + "/input.txt");
}

// The counts of outscreen.txt, bin by bin.
std::vector<std::int64_t> file_counts(const std::string& screen) {
    std::vector<std::int64_t> c;
    std::istringstream in(screen);
    double y = 0, n = 0;
    while (in >> y >> n)
        c.push_back(static_cast<std::int64_t>(n));
    return c;
}

// The particle values of output.txt, snapshot after snapshot (the bar block
// and the snapshot headers left out: particle lines have five fields).
std::vector<double> file_particles(const std::string& output) {
    std::vector<double> v;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        double i = 0, x[4];
        if ((f >> i >> x[0] >> x[1] >> x[2] >> x[3]) && !(f >> i)) v.insert(v.end(), x, x + 4);
    }
    return v;
}

// Runs in an empty directory of its own, which it must leave empty.
struct in_empty_directory {
    scratch_dir d;
    fs::path back = fs::current_path();
    in_empty_directory() { fs::current_path(d.path); }
    ~in_empty_directory() { fs::current_path(back); }
    bool empty() const { return fs::is_empty(d.path); }
};

struct mode {
    const char* label;
    double adaptive;
    std::vector<std::string> args;
    friend void PrintTo(const mode& m, std::ostream* os) { *os << m.label; }
};

class Library : public ::testing::TestWithParam<mode> {};

// In memory: the program's histogram, the program's snapshots to their
// six printed digits (0.dddddd: half a unit of the sixth is 5e-6 of a value
// at worst), a parameter file held as text read as the file, and no
// file anywhere.
TEST_P(Library, InMemoryGivesTheProgramsResultsAndWritesNothing) {
    const std::string input = example("double-slit");
    scratch_dir cli;
    cli.write("input.txt", input);
    std::vector<std::string> args = GetParam().args;
    args.push_back("-q");
    ASSERT_EQ(cli.run(args).status, 0);

    slitbeam::run_options o;
    o.adaptive = GetParam().adaptive;
    o.quiet = true;
    in_empty_directory here;
    const slitbeam::result r = slitbeam::run(slitbeam::setup::from_file(cli.file("input.txt")), o);
    ASSERT_EQ(r.how, slitbeam::status::complete) << r.message;
    EXPECT_TRUE(here.empty());
    EXPECT_EQ(r.hist.counts, file_counts(cli.read("outscreen.txt")));
    ASSERT_EQ(r.hist.edges.size(), r.hist.counts.size() + 1);
    EXPECT_EQ(r.hist.edges.front(), -6.0);
    EXPECT_EQ(r.hist.edges.back(), 6.0);

    const std::vector<double> printed = file_particles(cli.read("output.txt"));
    ASSERT_EQ(r.snaps.time.size(), 9u);
    ASSERT_EQ(r.snaps.particles, 2000);
    ASSERT_EQ(r.snaps.state.size(), printed.size());
    for (std::size_t k = 0; k < printed.size(); ++k)
        ASSERT_LE(std::fabs(r.snaps.state[k] - printed[k]),
                  5.000001e-6 * std::fabs(printed[k]) + 1e-300)
            << "value " << k;
    EXPECT_EQ(r.snaps.time.back(), 16.0);
    EXPECT_EQ(r.snaps.id.front(), 1);
    EXPECT_EQ(r.snaps.id.back(), 2000);

    // The same file as text, and on four threads: the same doubles.
    o.threads = 4;
    const slitbeam::result t = slitbeam::run(slitbeam::setup::from_text(input), o);
    ASSERT_EQ(t.how, slitbeam::status::complete) << t.message;
    EXPECT_EQ(t.hist.counts, r.hist.counts);
    EXPECT_TRUE(t.snaps.state == r.snaps.state);
    EXPECT_TRUE(here.empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, Library,
                         ::testing::Values(mode{"fixed", 0, {}},
                                           mode{"adaptive", 1e-8, {"--adaptive", "1e-8"}}),
                         [](const auto& i) { return std::string(i.param.label); });

// Refused input and options: the program's own message, status 2, and
// nothing run; a parameter file read into values and written back reads
// the same.
TEST(LibraryCalls, RefusalsCarryTheProgramsMessage) {
    input_fixture bad;
    bad.nout = "0";
    const run_result cli = run_input(bad.text(), {"-q"});
    ASSERT_EQ(cli.status, 2);
    in_empty_directory here;
    const slitbeam::result r = slitbeam::run(slitbeam::setup::from_text(bad.text()));
    EXPECT_EQ(r.how, slitbeam::status::failed);
    EXPECT_TRUE(r.input_refused);
    EXPECT_EQ("slitbeam: " + r.message + "\n", cli.err);
    EXPECT_TRUE(r.hist.counts.empty());

    slitbeam::run_options o;
    o.max_step = 0.5;
    const slitbeam::result opt = slitbeam::run(slitbeam::setup::from_text(example("grating")), o);
    EXPECT_EQ(opt.how, slitbeam::status::failed);
    EXPECT_FALSE(opt.input_refused);
    EXPECT_EQ(opt.message,
              "--max-step caps the steps of the adaptive mode: give --adaptive TOL too");
    EXPECT_TRUE(here.empty());

    slitbeam::parameters p;
    std::string why;
    ASSERT_EQ(slitbeam::read_parameters(slitbeam::setup::from_text(example("double-slit")), p, why),
              slitbeam::status::complete)
        << why;
    EXPECT_EQ(p.nmax, 2000);
    EXPECT_EQ(p.ybar.size(), 4u);
    slitbeam::parameters again;
    ASSERT_EQ(slitbeam::read_parameters(slitbeam::setup::from_text(slitbeam::parameter_text(p)),
                                        again, why),
              slitbeam::status::complete)
        << why;
    EXPECT_EQ(slitbeam::parameter_text(again), slitbeam::parameter_text(p));
    EXPECT_EQ(again.title, p.title);
    EXPECT_EQ(again.q, p.q);
    EXPECT_EQ(again.xbar, p.xbar);
}

// The ten-slit grating's setup file with its title replaced by the TOML
// string text.
std::string titled(const std::string& text) {
    std::string s = read_file(std::string(source_dir()) + "/examples/ten-slit-grating/setup.toml");
    const std::size_t at = s.find("title = ");
    return s.substr(0, at) + "title = \"" + text + "\"" + s.substr(s.find('\n', at));
}

// What one front end is given in a directory that holds input.txt and the
// results of an earlier run: the program's arguments (none: the case is
// the library's alone), the library's setup and options (its directory set
// to the same directory), and the message both must end with, status 2.
struct refusal_case {
    const char* label;
    std::vector<std::string> args;
    std::function<slitbeam::setup()> setup;
    std::function<void(slitbeam::run_options&)> options;
    std::string message;
    std::function<void(const scratch_dir&)> prepare;
};

// Every promise the program keeps about the names, kinds and sizes of its
// files and about an empty input, kept by the library call too: the same
// status and message, and nothing of the directory touched.
TEST(LibraryCalls, RefusesWhatTheProgramRefusesWithItsMessage) {
    const std::string earlier = "output.txt of an earlier run\n";
    const auto from_file = [](const char* name) {
        return [name] { return slitbeam::setup::from_file(name); };
    };
    const auto from_setup_file = [](const char* name) {
        return [name] { return slitbeam::setup::from_setup_file(name); };
    };
    const auto none = [](slitbeam::run_options&) {};
    const auto clash = [](const std::string& option, const std::string& name,
                          const std::string& role) {
        return option + " " + name + " names " + name + " (" + role +
               "): nothing was read or written; give " + option + " a file of its own";
    };
    const std::vector<refusal_case> cases = {
        {"an empty parameter file",
         {},
         from_file("input.txt"),
         none,
         "input.txt:1: the file is empty; expected the title line and the parameter groups",
         [](const scratch_dir& d) { d.write("input.txt", ""); }},
        {"an empty parameter text",
         {},
         [] { return slitbeam::setup::from_text(""); },
         none,
         "input.txt:1: the file is empty; expected the title line and the parameter groups",
         [](const scratch_dir& d) { d.write("input.txt", ""); }},
        {"an empty setup text",
         {"--setup", "e.toml"},
         [] { return slitbeam::setup::from_setup_text("", "e.toml"); },
         none,
         "e.toml:1: the setup has no [run] table",
         [](const scratch_dir& d) { d.write("e.toml", ""); }},
        {"the parameter file output.txt",
         {"--input", "output.txt"},
         from_file("output.txt"),
         none,
         clash("--input", "output.txt", "the snapshot file the run writes"),
         {}},
        {"the setup file outscreen.h5 of a text run",
         {"--setup", "outscreen.h5"},
         from_setup_file("outscreen.h5"),
         none,
         clash("--setup", "outscreen.h5", "an HDF5 result, which a text run removes"),
         [](const scratch_dir& d) { d.write("outscreen.h5", "[run]\n"); }},
        {"the summary output.xmf2",
         {"--summary", "output.xmf2"},
         from_file("input.txt"),
         [](slitbeam::run_options& o) { o.summary = "output.xmf2"; },
         clash("--summary", "output.xmf2", "an HDF5 result, which a text run removes"),
         {}},
        {"a setup file that never ends",
         {"--setup", "/dev/zero"},
         from_setup_file("/dev/zero"),
         none,
         "/dev/zero:1: cannot read the setup file: it gives more than such a file may hold: "
         "67108864 bytes (64 MiB)",
         {}},
        {"a setup file of 3 GB",
         {"--setup", "big.toml"},
         from_setup_file("big.toml"),
         none,
         "big.toml:1: cannot read the setup file: it holds 3000000000 bytes, more than such a "
         "file may: 67108864 bytes (64 MiB)",
         [](const scratch_dir& d) {
             fs::resize_file((d.write("big.toml", ""), d.file("big.toml")), 3000000000);
         }},
        {"a parameter file of 3 GB",
         {"--input", "big.txt"},
         from_file("big.txt"),
         none,
         "big.txt:1: cannot open the file: it holds 3000000000 bytes, more than such a file "
         "may: 268435456 bytes (256 MiB); expected the title line, then the parameter groups",
         [](const scratch_dir& d) {
             fs::resize_file((d.write("big.txt", ""), d.file("big.txt")), 3000000000);
         }},
        {"a step cap that takes more steps than a run may",
         {"--adaptive", "1e-8", "--max-step", "1e-13"},
         from_file("input.txt"),
         [](slitbeam::run_options& o) {
             o.adaptive = 1e-8;
             o.max_step = 1e-13;
         },
         "--max-step 1e-13 takes 1.6e+14 steps of each particle to tmax = 16, more than a run "
         "may take (2147483647): give --max-step at least 7.450580600393275e-09",
         {}},
        {"a tolerance below the finest the step controller follows",
         {"--adaptive", "1e-200"},
         from_file("input.txt"),
         [](slitbeam::run_options& o) { o.adaptive = 1e-200; },
         "--adaptive 1e-200: needs a tolerance from 1e-100 to 0.1, such as 1e-8 (below 1e-100 "
         "the step controller's figures leave the range of a double; below about 2e-16 a run "
         "stops at the step floor)",
         {}},
        {"a negative step cap",
         {"--adaptive", "1e-8", "--max-step", "-1"},
         from_file("input.txt"),
         [](slitbeam::run_options& o) {
             o.adaptive = 1e-8;
             o.max_step = -1;
         },
         "--max-step -1: needs a step length above 0, such as 0.5 (it caps the steps of "
         "--adaptive)",
         {}},
        {"a setup title with an escape sequence",
         {"--setup", "t.toml"},
         [] { return slitbeam::setup::from_setup_text(titled("\\u001B[2Jgone"), "t.toml"); },
         none,
         "t.toml:1: title must be printable text, found the control character U+001B at byte 1",
         [](const scratch_dir& d) { d.write("t.toml", titled("\\u001B[2Jgone")); }},
        {"a setup title with a NUL byte",
         {"--setup", "t.toml"},
         [] { return slitbeam::setup::from_setup_text(titled("cut\\u0000here"), "t.toml"); },
         none,
         "t.toml:1: title must be printable text, found the control character U+0000 at byte 4",
         [](const scratch_dir& d) { d.write("t.toml", titled("cut\\u0000here")); }},
        {"a setup title with a carriage return and a DEL",
         {"--setup", "t.toml"},
         [] { return slitbeam::setup::from_setup_text(titled("over\\r\\u007F"), "t.toml"); },
         none,
         "t.toml:1: title must be printable text, found the control character U+000D at byte 5",
         [](const scratch_dir& d) { d.write("t.toml", titled("over\\r\\u007F")); }},
        {"a summary name with a NUL byte",
         {},
         from_file("input.txt"),
         [](slitbeam::run_options& o) { o.summary = std::string("output.txt\0.json", 16); },
         "--summary output.txt\\x00.json: a name cannot hold a NUL byte; nothing was read or "
         "written",
         {}},
        {"a parameter file name with a NUL byte",
         {},
         [] { return slitbeam::setup::from_file(std::string("output.txt\0", 11)); },
         none,
         "--input output.txt\\x00: a name cannot hold a NUL byte; nothing was read or written",
         {}},
    };
    in_empty_directory here;
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto prepared = [&](const scratch_dir& d) {
            d.write("input.txt", example("grating"));
            d.write("output.txt", earlier);
            if (c.prepare) c.prepare(d);
        };
        const auto untouched = [&](const scratch_dir& d) {
            EXPECT_EQ(d.read("output.txt"), earlier);
            EXPECT_FALSE(d.exists("slitbeam.lock"));
            EXPECT_FALSE(d.exists("outscreen.txt"));
        };
        if (!c.args.empty()) {
            scratch_dir d;
            prepared(d);
            std::vector<std::string> args = c.args;
            args.push_back("-q");
            const run_result cli = d.run(args);
            EXPECT_EQ(cli.status, 2);
            EXPECT_EQ(cli.err, "slitbeam: " + c.message + "\n");
            untouched(d);
        }
        scratch_dir d;
        prepared(d);
        slitbeam::run_options o;
        o.directory = d.path;
        c.options(o);
        const slitbeam::result r = slitbeam::run(c.setup(), o);
        EXPECT_EQ(r.how, slitbeam::status::failed);
        EXPECT_EQ(r.message, c.message);
        untouched(d);
        EXPECT_TRUE(here.empty());
    }
}

// An observer that, while the run goes on, looks at the working directory
// and writes a file by a relative name, as any other code of the caller may.
class caller_at_work final : public slitbeam::observer {
  public:
    bool wants_progress() const override { return true; }
    double progress_interval() const override { return 0; }
    void progress(long long, long long) override {
        ++calls;
        if (fs::current_path() != start) moved = true;
        std::FILE* f = std::fopen("mine.txt", "w");
        if (f != nullptr) std::fclose(f);
    }
    fs::path start = fs::current_path();
    int calls = 0;
    bool moved = false;
};

// A run given a directory writes the program's files there and never
// changes the process's working directory: the caller's relative files,
// from its own thread while the run steps and from another, stay the
// caller's; in both formats the HDF5 build has.
TEST(LibraryCalls, ADirectoryRunLeavesTheWorkingDirectoryAlone) {
    std::vector<std::pair<const char*, slitbeam::output_format>> formats = {
        {"text", slitbeam::output_format::text}};
    if (scratch_dir v; v.run({"--version"}).out.find("HDF5: yes") != std::string::npos)
        formats.push_back({"hdf5", slitbeam::output_format::hdf5});
    const std::string input = example("double-slit");
    for (const auto& [name, format] : formats) {
        SCOPED_TRACE(name);
        scratch_dir cli;
        cli.write("input.txt", input);
        ASSERT_EQ(cli.run({"-q", "--format", name, "--summary", "s.json"}).status, 0);
        in_empty_directory here;
        scratch_dir d;
        d.write("input.txt", input);
        slitbeam::run_options o;
        o.directory = d.path;
        o.format = format;
        o.summary = "s.json";
        o.quiet = true;
        const fs::path start = fs::current_path();
        std::atomic<bool> done{false}, moved{false};
        std::thread other([&] {
            while (!done) {
                if (fs::current_path() != start) moved = true;
                std::this_thread::yield();
            }
        });
        caller_at_work watch;
        const slitbeam::result r = slitbeam::run(slitbeam::setup::from_file("input.txt"), o, watch);
        done = true;
        other.join();
        ASSERT_EQ(r.how, slitbeam::status::complete) << r.message;
        EXPECT_GT(watch.calls, 1);
        EXPECT_FALSE(watch.moved);
        EXPECT_FALSE(moved);
        EXPECT_TRUE(fs::exists(start / "mine.txt"));
        EXPECT_FALSE(d.exists("mine.txt"));
        EXPECT_EQ(d.read("outscreen.txt"), cli.read("outscreen.txt"));
        EXPECT_TRUE(d.exists("s.json"));
        std::vector<std::string> made, made_by_cli;
        for (const auto& e : fs::directory_iterator(d.path))
            made.push_back(e.path().filename());
        for (const auto& e : fs::directory_iterator(cli.path))
            made_by_cli.push_back(e.path().filename());
        std::sort(made.begin(), made.end());
        std::sort(made_by_cli.begin(), made_by_cli.end());
        EXPECT_EQ(made, made_by_cli);
        if (format == slitbeam::output_format::text) {
            EXPECT_EQ(d.read("output.txt"), cli.read("output.txt"));
        }
        fs::remove(start / "mine.txt");
    }
}

// An observer that asks for a stop at its first sight of progress.
class impatient final : public slitbeam::observer {
  public:
    bool wants_progress() const override { return true; }
    double progress_interval() const override { return 0.05; }
    void progress(long long, long long) override { seen = true; }
    bool stop_requested() override { return seen; }
    bool seen = false;
};

// A stop from the observer ends a long run at its next piece of work, with
// status interrupted and no file; the next run in the process is whole.
TEST(LibraryCalls, ObserverStopsALongRunAndTheNextRunIsWhole) {
    input_fixture long_run;
    long_run.nmax = "20000";
    long_run.tmax = "2000.0";
    long_run.delta_t = "0.01";
    long_run.q = "0.002";
    long_run.bars = {"0.05, -1.0", "0.05, 1.0"};
    in_empty_directory here;
    impatient watch;
    slitbeam::run_options o;
    o.threads = 2;
    // Should the observer's stop be lost, the run still ends, and says so.
    std::atomic<bool> done{false}, fired{false};
    std::thread guard([&] {
        for (int i = 0; i < 600 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) {
            fired = true;
            slitbeam::request_stop();
        }
    });
    const slitbeam::result r = slitbeam::run(slitbeam::setup::from_text(long_run.text()), o, watch);
    done = true;
    guard.join();
    EXPECT_FALSE(fired) << "the observer's stop was not heard";
    EXPECT_TRUE(watch.seen);
    EXPECT_EQ(r.how, slitbeam::status::interrupted) << r.message;
    EXPECT_EQ(r.message.rfind("stopped after step ", 0), 0u) << r.message;
    EXPECT_TRUE(here.empty());

    const slitbeam::result next = slitbeam::run(slitbeam::setup::from_text(example("grating")));
    EXPECT_EQ(next.how, slitbeam::status::complete) << next.message;
    EXPECT_FALSE(next.hist.counts.empty());
    EXPECT_TRUE(here.empty());
}

// A stop asked for while no run is under way stops the next run before its
// first step, with nothing written in its directory; it is spent there, and
// the run after it is whole.
TEST(LibraryCalls, StopBetweenRunsStopsOnlyTheNextRunBeforeItsFirstStep) {
    in_empty_directory here;
    fs::create_directory("d");
    slitbeam::request_stop();
    slitbeam::run_options o;
    o.directory = "d";
    const auto grating = slitbeam::setup::from_text(example("grating"));
    const slitbeam::result stopped = slitbeam::run(grating, o);
    EXPECT_EQ(stopped.how, slitbeam::status::interrupted) << stopped.message;
    EXPECT_EQ(stopped.message,
              "stopped before the first step: nothing was run, no file was written");
    EXPECT_TRUE(fs::is_empty("d"));

    const slitbeam::result next = slitbeam::run(grating);
    EXPECT_EQ(next.how, slitbeam::status::complete) << next.message;
    EXPECT_FALSE(next.snaps.step.empty());
}

} // namespace

// The command line, the progress line, and the tools beside the program:
// tools/plot (pictures with gnuplot) and tools/sweep (parameter sweeps).
#include "harness.h"
#include "input_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

// Runs a shell command in the working directory of d.
run_result shell(const scratch_dir& d, const std::string& cmd) {
    // The parentheses run cmd in a subshell, so the three redirections cover a whole command list,
    // and the cd before them keeps cmd from running elsewhere if the directory cannot be entered.
    // Standard input is /dev/null, so nothing started here can wait for typed input. Each call
    // overwrites sh.out and sh.err under d.root, which is why both are read back before the
    // function returns. A line end at the close of cmd does no harm, and the sweep tests rely on
    // that when they pass a printed command back in.
    std::string line = "cd " + shell_quote(d.path) + " && ( " + cmd + " ) >" +
                       shell_quote(d.root + "/sh.out") + " 2>" + shell_quote(d.root + "/sh.err") +
                       " </dev/null";
    // system() returns a wait status, not an exit code. It is -1 when no child could be made, and
    // a shell ended by a signal has no exit code; in both cases r.status keeps the value that
    // run_result starts with.
    int st = std::system(line.c_str());
    run_result r;
    if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    r.out = read_file(d.root + "/sh.out");
    r.err = read_file(d.root + "/sh.err");
    return r;
}

// Tells whether the shell finds a program, through its own `command -v`, whose answer is exit
// status 0. The name goes into the command unquoted, so it must be a plain word.
bool have(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// tools/sweep --table reads the summaries with python3.
#define SKIP_WITHOUT_PYTHON3()                                                                     \
    if (!have("python3"))                                                                          \
    GTEST_SKIP() << "python3 not installed: tools/sweep --table reads the summaries with it "      \
                    "(Debian package python3)"

// Splits at line ends and drops them. "a\nb\n" and "a\nb" both give two entries and "" gives none,
// so a size check on the result cannot tell whether the last line was ended; tests that care
// compare the text itself.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        v.push_back(l);
    return v;
}

// Counts the places where `what` starts, overlapping ones included, because the search goes on one
// character after each hit: "aa" is found twice in "aaa".
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// The path is already quoted for the shell, so callers append arguments after a blank and must not
// quote the result again.
std::string tool(const char* name) {
    return shell_quote(std::string(source_dir()) + "/tools/" + name);
}

// A variable assignment with its trailing blank, to stand directly before a command. It holds for
// that one command only, so in a list joined by && it must be repeated where it is needed.
std::string with_binary() {
    return "SLITBEAM=" + shell_quote(slitbeam_binary()) + " ";
}

// ---------------------------------------------------------------------------
// Command line

TEST(CommandLine, HelpTellsFilesOptionsAndExitStatuses) {
    // Both spellings are tried against an empty input.txt, so the help has to come with status 0
    // without any valid parameters.
    for (const char* opt : {"--help", "-h"}) {
        run_result r = run_input("", {opt});
        ASSERT_EQ(r.status, 0) << opt;
        EXPECT_EQ(r.err, "");
        // rfind with position 0 can match only at the very start of the text, so comparing with 0
        // is a prefix test. The same form is used for prefixes throughout these tests.
        EXPECT_EQ(r.out.rfind("usage: slitbeam", 0), 0u) << r.out;
        for (const char* word :
             {"input.txt", "output.txt", "outscreen.txt", "slitbeam.lock", "--directory",
              "--threads", "--quiet", "--gnuplot", "--version", "--adaptive", "progress line"})
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
        // The line end and two blanks tie each digit to the start of an entry in the list of
        // statuses; a 2 or 3 elsewhere in the help would not satisfy the search.
        for (const char* status : {"\n  0  ", "\n  1  out of memory", "\n  2  ", "\n  3  "})
            EXPECT_NE(r.out.find(status), std::string::npos) << status;
    }
}

TEST(CommandLine, VersionIsOneLine) {
    for (const char* opt : {"--version", "-V"}) {
        run_result r = run_input("", {opt});
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(lines_of(r.out).size(), 1u) << r.out;
        EXPECT_EQ(r.out.rfind("slitbeam 1.", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(" (force law: "), std::string::npos) << r.out;
        // What the build holds beside the force law.
        EXPECT_NE(r.out.find(", MPI: no, "), std::string::npos) << r.out;
        // HDF5 must be the last item, followed by the closing bracket and one line end. The size
        // check above would accept a text without that line end; this comparison does not.
        EXPECT_TRUE(ends_with(r.out, SLITBEAM_HAS_HDF5 ? ", HDF5: yes)\n" : ", HDF5: no)\n"))
            << r.out;
    }
}

// SLITBEAM_SIMD chooses the code path of the force law, which --version
// names; every path gives the same console and files, byte for byte. A name
// that is not a path, or a path this CPU cannot run, is one line on standard
// error and status 2 before anything is read or written.
TEST(CommandLine, SimdPathFromTheEnvironment) {
    // The second argument of run is shell text placed before the program, so it can be an
    // assignment, as here, or a whole command such as the unset below. The single quotes keep
    // blanks and line ends of the value intact.
    const auto version = [](const std::string& value) {
        scratch_dir d;
        return d.run({"--version"}, "SLITBEAM_SIMD='" + value + "'");
    };
    // `auto`, an empty value and no variable at all must choose the same path. That path then
    // serves to tell what this CPU can run.
    const std::string best = version("auto").out;
    ASSERT_EQ(version("").out, best);
    EXPECT_EQ(scratch_dir().run({"--version"}, "unset SLITBEAM_SIMD;").out, best);
    // A CPU that runs a wider path is taken to run the narrower ones as well, so each flag
    // includes the one before it. If best names avx2+fma, has_avx512 is false while has_avx2 and
    // has_sse2 are true, and the loop below then expects avx512 to be refused and the other three
    // to work.
    const bool has_avx512 = best.find("(force law: avx512,") != std::string::npos;
    const bool has_avx2 = has_avx512 || best.find("(force law: avx2+fma,") != std::string::npos;
    const bool has_sse2 = has_avx2 || best.find("(force law: sse2,") != std::string::npos;
    // A charge other than zero and three bars, so that the force law has work to do on each path
    // and a difference between paths could reach the files.
    input_fixture in;
    in.nmax = "40";
    in.tmax = "3.0";
    in.q = "0.002";
    in.bars = {"0.05, -1.0", "0.05, 1.0", "0.3, 0.0"};
    // Console and files of the first path that runs. Later paths are compared with these.
    std::string out, files;
    // `value` is what the user writes in SLITBEAM_SIMD and `name` is what --version prints; they
    // differ for baseline (sse2) and avx2 (avx2+fma). The scalar entry must stay first: it is
    // available everywhere, so it is the one that sets the reference.
    const struct {
        const char* value;
        const char* name;
        bool available;
    } paths[] = {{"scalar", "scalar", true},
                 {"baseline", "sse2", has_sse2},
                 {"avx2", "avx2+fma", has_avx2},
                 {"avx512", "avx512", has_avx512}};
    for (const auto& p : paths) {
        run_result v = version(p.value);
        // An unavailable path is refused even for --version, which reads no input. There is no
        // result to compare then, so the rest of the round is skipped.
        if (!p.available) {
            EXPECT_EQ(v.status, 2) << p.value;
            EXPECT_EQ(v.err.rfind(std::string("slitbeam: SLITBEAM_SIMD=") + p.value + ": ", 0), 0u)
                << v.err;
            continue;
        }
        EXPECT_EQ(v.out.rfind("slitbeam ", 0), 0u) << v.out;
        EXPECT_NE(v.out.find(std::string(" (force law: ") + p.name + ", MPI: "), std::string::npos)
            << v.out;
        EXPECT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 1) << v.out;
        scratch_dir d;
        d.write("input.txt", in.text());
        run_result r = d.run({}, std::string("SLITBEAM_SIMD=") + p.value);
        ASSERT_EQ(r.status, 0) << p.value << r.err;
        const std::string f = d.read("output.txt") + d.read("outscreen.txt");
        if (out.empty()) {
            out = r.out;
            files = f;
        }
        EXPECT_EQ(r.out, out) << p.value;
        // The comparison is made inside EXPECT_TRUE so that a mismatch prints the short message
        // and not two whole result files.
        EXPECT_TRUE(f == files) << p.value << ": the result files differ from those of scalar";
    }
    // Names are matched exactly: other capitals, the printed name sse2 in place of baseline, a
    // trailing blank and a longer name all fail. The value with a line end in it also checks that
    // the error stays on one line whatever the value holds.
    for (const char* bad : {"AVX2", "sse2", "fast", "avx2 ", "scalar\nx", "avx512f"}) {
        scratch_dir d;
        d.write("input.txt", in.text());
        run_result r = d.run({}, std::string("SLITBEAM_SIMD='") + bad + "'");
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.out, "") << bad;
        ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("slitbeam: SLITBEAM_SIMD=", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("expected auto, avx512, avx2, baseline or scalar"), std::string::npos)
            << r.err;
        EXPECT_FALSE(d.exists("output.txt")) << bad;
    }
}

TEST(CommandLine, BadArgumentsGiveUsageAndStatus2WithoutRunning) {
    // The cases cover unknown options, a plain file name (refused although input.txt exists),
    // thread counts that are missing, no number or negative, a bad option after a good one, and a
    // directory that is missing or empty in each spelling.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},  {"-x"}, {"input.txt"}, {"-j"},          {"-j", "two"},   {"--threads=-1"},
        {"-q", "-z"}, {"-C"}, {"-C", ""},    {"--directory"}, {"--directory="}};
    for (const auto& args : cases) {
        scratch_dir d;
        // A valid input is in place, so a program that ignored the bad argument would run and
        // leave an output.txt, which the last check of the loop would find.
        d.write("input.txt", input_fixture{}.text());
        run_result r = d.run(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        std::vector<std::string> err = lines_of(r.err);
        ASSERT_EQ(err.size(), 2u) << r.err;
        EXPECT_EQ(err[0].rfind("slitbeam: ", 0), 0u) << r.err;
        EXPECT_EQ(err[1].rfind("usage: slitbeam ", 0), 0u) << r.err;
        EXPECT_FALSE(d.exists("output.txt")) << args[0];
    }
}

// --format: text is the default's bytes; hdf5 writes the snapshot files
// instead of output.txt where the build has HDF5, and is refused with one
// line and status 2 where it has not; anything else is a usage error.
TEST(CommandLine, FormatOption) {
    // The run without --format is the reference for console and files in both halves of the test.
    scratch_dir plain;
    plain.write("input.txt", input_fixture{}.text());
    const run_result def = plain.run({"-q"});
    ASSERT_EQ(def.status, 0) << def.err;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--format", "text"}, {"--format=text"}}) {
        scratch_dir d;
        d.write("input.txt", input_fixture{}.text());
        // args holds one word or two. The one-word form is filled up with a second -q, so run gets
        // three arguments either way; this works because -q may be repeated.
        const run_result r = d.run({"-q", args[0], args.size() > 1 ? args[1] : "-q"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, def.out);
        EXPECT_EQ(d.read("output.txt"), plain.read("output.txt"));
        EXPECT_EQ(d.read("outscreen.txt"), plain.read("outscreen.txt"));
        EXPECT_FALSE(d.exists("output_0.h5"));
    }
    // A wrong name, no value and an empty value share one message, and hdf5 is accepted in small
    // letters only.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--format", "xml"},
                                                 {"--format"},
                                                 {"--format="},
                                                 {"--format", "HDF5"}}) {
        scratch_dir d;
        d.write("input.txt", input_fixture{}.text());
        const run_result r = d.run(args);
        EXPECT_EQ(r.status, 2) << args.back();
        std::vector<std::string> err = lines_of(r.err);
        ASSERT_EQ(err.size(), 2u) << r.err;
        EXPECT_EQ(err[0], "slitbeam: --format needs text (output.txt, the default) or hdf5");
        EXPECT_FALSE(d.exists("output.txt"));
    }
    scratch_dir d;
    d.write("input.txt", input_fixture{}.text());
    const run_result r = d.run({"-q", "--format", "hdf5"});
#if SLITBEAM_HAS_HDF5
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, def.out);
    EXPECT_TRUE(d.exists("output_0.h5"));
    EXPECT_TRUE(d.exists("outscreen.h5"));
    // Only the snapshots change their format: outscreen.txt is still written, with the same bytes
    // as in a text run, and outscreen.h5 comes in addition.
    EXPECT_EQ(d.read("outscreen.txt"), plain.read("outscreen.txt"));
#else
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "slitbeam: --format hdf5: this slitbeam was built without HDF5 (install "
                     "libhdf5-dev, or libhdf5-openmpi-dev for the MPI build, and build it "
                     "again)\n");
    EXPECT_FALSE(d.exists("output_0.h5"));
#endif
    EXPECT_FALSE(d.exists("output.txt"));
}

TEST(CommandLine, DirectoryOptionRunsThere) {
    scratch_dir ref;
    ref.write("input.txt", input_fixture{}.text());
    run_result want = ref.run();
    ASSERT_EQ(want.status, 0) << want.err;
    // The blank in "run a" shows that the name reaches the program whole, also when it is joined
    // to the option. Two -C options add up, the second taken from inside the first: `-C run -C a`
    // ends in run/a. The last form mixes -C with other options.
    const std::vector<std::vector<std::string>> forms = {
        {"-C", "run a"}, {"--directory", "run a"}, {"--directory=run a"},
        {"-Crun a"},     {"-C", "run", "-C", "a"}, {"-q", "-C", "run a", "-j", "2"}};
    for (const auto& args : forms) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        scratch_dir d;
        std::filesystem::create_directories(d.file("run a"));
        // Both directories exist in each round, but only the one chosen below gets an input.txt. A
        // program that entered the wrong one would find no parameters, so the run would fail.
        std::filesystem::create_directories(d.file("run/a"));
        // Four arguments with a second -C in third place is the nested form and means run/a. The
        // form with -q and -j has five arguments, so it falls to "run a" like the others.
        const std::string dir = args.size() == 4 && args[2] == "-C" ? "run/a" : "run a";
        d.write(dir + "/input.txt", input_fixture{}.text());
        run_result r = d.run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(without_summary(r.err), "");
        EXPECT_EQ(r.out, want.out);
        EXPECT_EQ(d.read(dir + "/output.txt"), ref.read("output.txt"));
        EXPECT_EQ(d.read(dir + "/outscreen.txt"), ref.read("outscreen.txt"));
        // The directory the program was started from must stay without results.
        EXPECT_FALSE(d.exists("output.txt"));
        EXPECT_FALSE(d.exists("outscreen.txt"));
    }
    // --gnuplot reads the input.txt of that directory too.
    scratch_dir g;
    std::filesystem::create_directories(g.file("sub"));
    input_fixture in;
    // input.txt exists in sub only, so a printed ns of 7 can come from nowhere else.
    in.ns = "7";
    g.write("sub/input.txt", in.text());
    run_result p = g.run({"--gnuplot", "-C", "sub"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.out.find("\nns = 7\n"), std::string::npos) << p.out;
}

// --input FILE reads the parameters from FILE, taken in the directory the run
// is in (after -C); the results go there as ever, and messages name FILE.
TEST(CommandLine, InputOptionNamesTheParameterFile) {
    scratch_dir ref;
    ref.write("input.txt", input_fixture{}.text());
    const run_result want = ref.run();
    ASSERT_EQ(want.status, 0) << want.err;
    // A step of zero is refused by the reader. The message must then carry the name given to
    // --input, with the number of the line the value stands on.
    input_fixture bad;
    bad.delta_t = "0";
    // One row for each form of the option. `file` and `dir` are seen from the directory the
    // program starts in, so with `-C sub --input p.txt` the parameters lie in sub/p.txt and the
    // results are expected in sub. A null `err` marks a usage error, whose text is checked in part
    // only.
    struct {
        std::vector<std::string> args;
        const char* file; // where the parameters are written
        const char* dir;  // where the results must appear
        int status;
        const char* err; // standard error without the summary
    } cases[] = {
        {{"--input", "p.txt"}, "p.txt", ".", 0, ""},
        {{"--input=sub/p.txt"}, "sub/p.txt", ".", 0, ""},
        {{"-C", "sub", "--input", "p.txt"}, "sub/p.txt", "sub", 0, ""},
        {{"--input", "missing.txt"},
         "p.txt",
         ".",
         2,
         "slitbeam: missing.txt:1: cannot open the file: No such file or directory; expected the "
         "title line, then the parameter groups (looked for in DIR)\n"},
        {{"--input", "bad.txt"},
         "bad.txt",
         ".",
         2,
         "slitbeam: bad.txt:3: delta_t must be greater than 0, found 0.00000000000000\n"},
        {{"--input"}, "p.txt", ".", 2, nullptr},
        {{"--input="}, "p.txt", ".", 2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        scratch_dir d;
        std::filesystem::create_directories(d.file("sub"));
        // Only the case named bad.txt gets the zero step. The missing.txt case still writes a good
        // p.txt, which the program must not pick up.
        d.write(c.file, std::string(c.file) == "bad.txt" ? bad.text() : input_fixture{}.text());
        const run_result r = d.run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // With no input.txt in the start directory, a run that succeeds cannot have read its
        // parameters under the usual name there.
        EXPECT_FALSE(d.exists("input.txt"));
        if (c.err == nullptr) { // a usage error
            EXPECT_NE(r.err.find("--input needs a file name\nusage: slitbeam "), std::string::npos)
                << r.err;
            continue;
        }
        // A file that is not there: the message names the directory looked in.
        std::string err = c.err;
        // Only the three letters DIR are replaced, so the bracket after them stays. The path is
        // known only at run time, and canonical() resolves symbolic links in it, because the
        // message is expected to show the resolved directory.
        if (const std::size_t at = err.find("DIR)"); at != std::string::npos)
            err.replace(at, 3, std::filesystem::canonical(d.path).string());
        EXPECT_EQ(without_summary(r.err), err);
        if (c.status != 0) {
            EXPECT_FALSE(d.exists("output.txt"));
            continue;
        }
        EXPECT_EQ(r.out, want.out);
        const std::string dir = std::string(c.dir) + "/";
        EXPECT_EQ(d.read(dir + "output.txt"), ref.read("output.txt"));
        EXPECT_EQ(d.read(dir + "outscreen.txt"), ref.read("outscreen.txt"));
    }
}

// --help-input describes every group of input.txt, and its example reads.
TEST(CommandLine, HelpInputDescribesTheGroups) {
    const run_result r = run_input("", {"--help-input"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* name :
         {"title", "nmax", "tmax, delta_t", "nslit, nout, ns", "vx0, vy0", "xd, yd", "xs, ys, y1",
          "q, rx0", "yrange", "nbar", "xbar, ybar", "0,01 reads as two values"})
        EXPECT_NE(r.out.find(name), std::string::npos) << name;
    // The example, taken out of the text, runs without a warning.
    std::string example;
    // Lines of the example are those indented by two blanks after the word "Example". `at` is the
    // line end before such a line, so the text starts at at + 3 and runs to the next line end:
    // with at = 100 and "abc" indented, that end is at 106 and the length is 106 - 100 - 3 = 3.
    // The search goes on from at + 1, so the line end that closes one line can open the next.
    for (std::size_t at = r.out.find("\n  ", r.out.find("Example")); at != std::string::npos;
         at = r.out.find("\n  ", at + 1))
        example += r.out.substr(at + 3, r.out.find('\n', at + 1) - at - 3) + "\n";
    // --gnuplot prints the parameters as read, so the example is checked by the program's own
    // reader without a simulation.
    const run_result e = run_input(example, {"--gnuplot"});
    EXPECT_EQ(e.status, 0) << e.err << example;
    EXPECT_EQ(e.err, "");
    EXPECT_NE(e.out.find("\nnbar = 4\n"), std::string::npos) << e.out;
    // --help names it, and tells that -q quiets standard error only.
    const run_result h = run_input("", {"--help"});
    EXPECT_NE(h.out.find("--help-input"), std::string::npos);
    EXPECT_NE(h.out.find("quiets standard error only"), std::string::npos);
    EXPECT_NE(h.out.find("\n  5  with --strict"), std::string::npos);
}

// A CPU set narrower than the threads a process was meant to have: one
// warning on standard error naming the launcher's options; the console is
// the same. Meant: -j N or OMP_NUM_THREADS, else (under an MPI launcher) the
// process's share of the machine; at most what its rows can use.
TEST(CommandLine, CpuSetNarrowerThanTheThreadsWarns) {
    if (!have("taskset")) GTEST_SKIP() << "taskset (util-linux) not installed";
    // The CPUs this process may use now. In a container or a batch job that can be fewer than the
    // machine has, and the cases below must pick theirs from this set.
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    // Finds the lowest CPU in the set, which need not be 0. The loop ends because a running
    // process has at least one CPU.
    while (!CPU_ISSET(first, &set))
        ++first;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // True when the process may use as many CPUs as are online. Where it is false, a case that
    // expects no warning for the full machine could not hold.
    const bool full = CPU_COUNT(&set) == online;
    const std::string one = std::to_string(first);
    input_fixture in;
    // Enough particles that the rows can use four threads; the end of the test covers an input
    // where they cannot.
    in.nmax = "400";
    const std::string binding = "; mpirun binds each process to one core unless told otherwise: "
                                "--bind-to none, or --map-by slot:PE=";
    const std::string srun_binding =
        "; srun binds each task to the CPUs it was given, one unless told otherwise: srun -c ";
    // Two cores of the set (the first twice on a machine of one).
    int second = first + 1;
    while (second < CPU_SETSIZE && !CPU_ISSET(second, &set))
        ++second;
    // With the set {2, 3, 5} this is "2,3". With the set {2} it becomes "2,2", has_two is false,
    // and the loop leaves out the cases that need two cores.
    const std::string two = one + "," + std::to_string(second < CPU_SETSIZE ? second : first);
    const bool has_two = second < CPU_SETSIZE;
    // `launcher` stands before the program and sets the environment and the CPU set; `args` go to
    // the program. `warning` is the text between "slitbeam: warning: " and the line end. Rows with
    // `needs` set speak of the machine's share, which depends on the number of cores online.
    struct {
        std::vector<std::string> launcher;
        std::vector<std::string> args;
        std::string warning; // "" for none
        bool needs;          // needs more than one core online, a full CPU set
    } cases[] = {
        {{"taskset", "-c", one},
         {"-j", "4"},
         "-j 4 asks for 4 threads, but this process may run on 1 core (its CPU set): the threads "
         "take turns" +
             binding + "4, gives it the cores",
         false},
        {{"env", "OMP_NUM_THREADS=3", "taskset", "-c", one},
         {},
         "OMP_NUM_THREADS=3 asks for 3 threads, but this process may run on 1 core (its CPU set): "
         "the threads take turns" +
             binding + "3, gives it the cores",
         false},
        {{"taskset", "-c", one}, {"-j", "1"}, "", false},
        {{"taskset", "-c", one}, {"-j", "4", "-q"}, "", false},
        {{"taskset", "-c", one}, {}, "", false}, // a narrow set chosen outside a launcher
        {{"env", "OMPI_COMM_WORLD_SIZE=1", "taskset", "-c", one},
         {},
         "this process may run on 1 core (its CPU set), of the " + std::to_string(online) +
             " of this machine for 1 process of the run: it steps on 1 thread" + binding +
             std::to_string(online) + ", gives it the cores",
         true},
        {{"env", "OMPI_COMM_WORLD_SIZE=1"}, {}, "", true},
        // Slurm's CPUs per task are the count meant when OMP_NUM_THREADS is
        // not set; a task of srun is told srun's options.
        {{"env", "SLURM_CPUS_PER_TASK=3", "taskset", "-c", one},
         {},
         "SLURM_CPUS_PER_TASK=3 asks for 3 threads, but this process may run on 1 core (its CPU "
         "set): the threads take turns" +
             binding + "3, gives it the cores",
         false},
        {{"env", "SLURM_CPUS_PER_TASK=3", "OMP_NUM_THREADS=1", "taskset", "-c", one},
         {},
         "",
         false},
        {{"env", "SLURM_CPUS_PER_TASK=3", "SLURM_STEP_ID=0", "SLURM_PROCID=0", "taskset", "-c",
          one},
         {},
         "SLURM_CPUS_PER_TASK=3 asks for 3 threads, but this process may run on 1 core (its CPU "
         "set): the threads take turns" +
             srun_binding + "3 (in a job: srun -c \"$SLURM_CPUS_PER_TASK\") gives it the cores",
         false},
        {{"env", "SLURM_STEP_ID=0", "SLURM_PROCID=0", "taskset", "-c", one},
         {},
         "this process may run on 1 core (its CPU set), of the " + std::to_string(online) +
             " of this machine for 1 process of the run: it steps on 1 thread" + srun_binding +
             std::to_string(online) +
             " (in a job: srun -c \"$SLURM_CPUS_PER_TASK\") gives it the cores",
         true},
        // OpenMP's binding narrows the first thread's CPU set to one core,
        // not the process's: two cores for two threads are enough.
        {{"env", "OMP_PROC_BIND=close", "OMP_PLACES=cores", "taskset", "-c", two},
         {"-j", "2"},
         "",
         false},
        {{"env", "OMP_PROC_BIND=true", "taskset", "-c", two},
         {"-j", "3"},
         "-j 3 asks for 3 threads, but this process may run on 2 cores (its CPU set): the threads "
         "take turns" +
             binding + "3, gives it the cores",
         false},
    };
    // The reference runs without a launcher and with -q. A warning belongs on standard error, so
    // the console of each case must equal this one.
    const run_result plain = run_input(in.text(), {"-q"});
    ASSERT_EQ(plain.status, 0);
    for (const auto& c : cases) {
        // The launcher's words in one string. It labels the failures, and the test for `two` below
        // searches it to see whether a case wants two cores.
        std::string how;
        for (const auto& a : c.launcher)
            how += a + " ";
        SCOPED_TRACE(how);
        // The share of the machine can exceed the CPU set only with two cores or more online, and
        // the expected texts count on starting from the full set.
        if (c.needs && (online < 2 || !full)) continue;
        if (how.find(two) != std::string::npos && !has_two) continue;
        scratch_dir d;
        d.write("input.txt", in.text());
        // Whatever the caller's environment holds of thread counts and MPI
        // launchers, each case sets its own.
        std::vector<std::string> launcher = {"env",
                                             "-u",
                                             "OMP_NUM_THREADS",
                                             "-u",
                                             "OMPI_COMM_WORLD_SIZE",
                                             "-u",
                                             "OMPI_COMM_WORLD_LOCAL_SIZE",
                                             "-u",
                                             "PMI_SIZE",
                                             "-u",
                                             "PMIX_RANK",
                                             "-u",
                                             "MPI_LOCALNRANKS",
                                             "-u",
                                             "SLURM_CPUS_PER_TASK",
                                             "-u",
                                             "SLURM_STEP_ID",
                                             "-u",
                                             "SLURM_PROCID",
                                             "-u",
                                             "OMP_PROC_BIND",
                                             "-u",
                                             "OMP_PLACES"};
        // The case's own words come after the removals. Its `env NAME=VALUE` then sets the
        // variable again; in the other order the -u options would delete what the case has just
        // set.
        launcher.insert(launcher.end(), c.launcher.begin(), c.launcher.end());
        const run_result r = d.run_under(launcher, c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        // An exact comparison: a warning must be the only line left once the summary is taken out,
        // and a case without one must leave nothing.
        EXPECT_EQ(without_summary(r.err),
                  c.warning.empty() ? "" : "slitbeam: warning: " + c.warning + "\n");
        EXPECT_EQ(r.out, plain.out);
    }
    // Rows that one thread steps whole ask for no more.
    scratch_dir d;
    // The same narrow CPU set and -j 4 as in the first case, but with the unchanged fixture, whose
    // rows occupy one thread. The number of threads meant is limited by what the rows can use, so
    // nothing is lost and nothing is said.
    d.write("input.txt", input_fixture{}.text());
    EXPECT_EQ(
        without_summary(
            d.run_under({"env", "-u", "OMP_NUM_THREADS", "taskset", "-c", one}, {"-j", "4"}).err),
        "");
}

// More threads than any machine here has cores: the program asks OpenMP for
// passive waiting, and its runtime (which tells its settings once per start
// under OMP_DISPLAY_ENV) takes it in the one start of the process; a choice
// of the user's is kept.
TEST(WaitPolicy, ChosenBeforeTheRuntimeStartsInTheOneStartOfTheProcess) {
    // `env` is the user's own setting, and the other two are what the runtime must then report. In
    // the last row only the spin count is the user's, so the policy is still the program's choice
    // of PASSIVE while 1234 is kept.
    struct {
        std::string env;
        std::string policy, spins;
    } cases[] = {
        {"", "PASSIVE", "0"},
        {"OMP_WAIT_POLICY=active", "ACTIVE", "30000000000"},
        {"GOMP_SPINCOUNT=1234", "PASSIVE", "1234"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.empty() ? "(no setting)" : c.env);
        scratch_dir d;
        // The unset is a command of its own, so that settings inherited from the caller do not
        // count as the user's choice. The assignments after it belong to the program alone. The
        // verbose form is needed because the plain one leaves out GOMP_SPINCOUNT.
        const run_result r =
            d.run({"-j", "4096", "--version"},
                  "unset OMP_WAIT_POLICY GOMP_SPINCOUNT; OMP_DISPLAY_ENV=verbose " + c.env);
        ASSERT_EQ(r.status, 0) << r.err;
        // The runtime prints this block once each time it starts. A program that set the variables
        // and then executed itself again could show the right policy too, but the block would
        // appear twice.
        EXPECT_EQ(count_lines(r.err, "OPENMP DISPLAY ENVIRONMENT BEGIN"), 1) << r.err;
        EXPECT_NE(r.err.find("  OMP_WAIT_POLICY = '" + c.policy + "'\n"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("  GOMP_SPINCOUNT = '" + c.spins + "'\n"), std::string::npos) << r.err;
    }
}

TEST(CommandLine, DirectoryThatCannotBeEnteredIsStatus2) {
    // The three ways to fail are a name that does not exist, a name that is a file, and a
    // directory without permission. Each message must end in the system's own words for the error.
    struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"-C", "nowhere"}, "slitbeam: cannot enter nowhere: No such file or directory\n"},
        {{"--directory=input.txt"}, "slitbeam: cannot enter input.txt: Not a directory\n"},
        {{"-C", "closed"}, "slitbeam: cannot enter closed: Permission denied\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        scratch_dir d;
        d.write("input.txt", input_fixture{}.text());
        std::filesystem::create_directories(d.file("closed"));
        // Without the execute permission a directory cannot be entered. It is made in each round,
        // but only the last case uses it.
        std::filesystem::permissions(d.file("closed"), std::filesystem::perms::none);
        if (c.args.back() == "closed" && access(d.file("closed").c_str(), X_OK) == 0)
            continue; // a user whom permissions do not stop (root)
        run_result r = d.run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(d.exists("output.txt"));
    }
}

// The printed parameters have to mean the same in gnuplot as in the program. The exact text is
// checked first, and that part runs without gnuplot; then gnuplot loads the text and prints two
// values back.
TEST(CommandLine, GnuplotParametersKeepRealsRealAndTheTitleQuoted) {
    input_fixture in;
    // The title holds what is special in a gnuplot string or in a shell: both kinds of quotes, a
    // dollar sign, backquotes, and a backslash followed by n (two characters, not a line end). In
    // gnuplot's single quotes only the single quote needs care, and it is doubled.
    in.title = "it's \"q\" $HOME `x` \\n";
    // gnuplot divides two integers as integers: 10 / 4 is 2, but 10.0 / 4 is 2.5. The reader of
    // the parameters must therefore print yd with a decimal point, and the division at the end of
    // the test shows that it does.
    in.yd = "10"; // a real written like an integer
    in.ns = "4";
    scratch_dir d;
    d.write("input.txt", in.text());
    run_result r = d.run({"--gnuplot"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> l = lines_of(r.out);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0], "title = 'it''s \"q\" $HOME `x` \\n'");
    EXPECT_NE(r.out.find("\nyd = 10.0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nns = 4\n"), std::string::npos) << r.out;
    EXPECT_FALSE(d.exists("output.txt"));
    if (!have("gnuplot")) GTEST_SKIP() << "gnuplot not installed (Debian package gnuplot-nox)";
    // The text goes through a file and `load`, so the shell does not see the title and cannot
    // expand its dollar sign or backquotes.
    d.write("p.gp", r.out);
    run_result g = shell(d, "gnuplot -e \"load 'p.gp'; print title; print yd / ns\"");
    ASSERT_EQ(g.status, 0) << g.err;
    // gnuplot's print goes to standard error.
    EXPECT_EQ(g.err, in.title + "\n2.5\n");
}

// ---------------------------------------------------------------------------
// Progress line

// A run of two million steps with 20 particles, all crossing the screen
// outside its height at 95% of the run: 20 warning lines come while the
// progress line is up. The tests show the line from the start
// (SLITBEAM_PROGRESS_DELAY=0), however fast the steps go.
std::string long_input() {
    input_fixture in;
    in.title = "progress";
    in.nmax = "20";
    in.nslit = "1";
    // tmax / delta_t = 3.0 / 1.5e-6 = 2,000,000 steps.
    in.tmax = "3.0";
    in.delta_t = "1.5e-6";
    in.nout = "1";
    in.ns = "10";
    // From -0.5 to 2.35 is a way of 2.85, which at speed 1 is 95% of the 3.0 time units. The
    // crossing therefore comes late, when the progress line has long been up. A change of xd, rx0
    // or tmax moves this point.
    in.xd = "2.35";
    in.yd = "0.01";
    in.ys = "1.0";
    in.y1 = "0.0";
    in.rx0 = "-0.5";
    return in.text();
}

// What a terminal shows after the transcript: "\r" returns to the start of
// the line, a line end starts the next one, other characters overwrite.
// Trailing blanks are dropped.
std::vector<std::string> screen_of(const std::string& transcript) {
    // There is one row from the start, and each line end opens another, so a transcript that ends
    // in a line end gives an empty last row. Characters other than "\r" and "\n" are stored as
    // they come; escape sequences are not interpreted.
    std::vector<std::string> rows(1);
    std::size_t col = 0;
    for (char c : transcript) {
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            rows.emplace_back();
            col = 0;
        } else {
            std::string& r = rows.back();
            // Grows the row only when the cursor stands past its end. After "\r" the old
            // characters remain until they are overwritten: "step 5\rok" shows as "okep 5". A
            // progress line that is not blanked out in full would therefore be seen by the tests.
            if (r.size() <= col) r.resize(col + 1, ' ');
            r[col++] = c;
        }
    }
    for (auto& r : rows)
        r.erase(r.find_last_not_of(' ') + 1);
    return rows;
}

// Ordinary text brought to the form of screen_of, so that the two can be compared. Unlike
// screen_of it gives no empty row after the last line end.
std::vector<std::string> trimmed_lines(const std::string& text) {
    std::vector<std::string> v = lines_of(text);
    for (auto& r : v)
        r.erase(r.find_last_not_of(' ') + 1);
    return v;
}

// The same input runs three times: with standard error redirected, with it on a terminal, and on a
// terminal with -q. The console text of the first run is the reference for the other two.
TEST(Progress, OnlyWhenStandardErrorIsATerminal) {
    scratch_dir plain;
    plain.write("input.txt", long_input());
    run_result p = plain.run();
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(without_summary(p.err), "") << "no progress line on a redirected standard error";
    // One warning for each of the 20 particles. They go to standard output, so they must be there
    // whether or not a progress line is shown.
    ASSERT_EQ(count(p.out, "*** Warning"), 20) << p.out;

    // The skip comes after the redirected run on purpose: that half needs no terminal and is
    // checked on machines without script too.
    if (!have("script")) GTEST_SKIP() << "script (util-linux) not installed";
    // Standard error on a terminal, standard output to a file.
    scratch_dir tty;
    tty.write("input.txt", long_input());
    // script gives the command a pseudo-terminal and copies what appears there to its own standard
    // output. With stdout.txt taking standard output inside the command, t.out holds what went to
    // standard error. In the call, -q drops script's own messages, -e passes on the command's exit
    // status, and the record file goes to /dev/null.
    std::string run =
        "SLITBEAM_PROGRESS_DELAY=0 exec " + shell_quote(slitbeam_binary()) + " >stdout.txt";
    run_result t = shell(tty, "script -qec " + shell_quote(run) + " /dev/null");
    ASSERT_EQ(t.status, 0) << t.err;
    const std::string& shown = t.out;
    // The carriage return before "step" shows that the line is redrawn in place.
    EXPECT_GE(count(shown, "\r step "), 1) << shown;
    EXPECT_NE(shown.find("%), "), std::string::npos);
    EXPECT_NE(shown.find(" elapsed, "), std::string::npos);
    EXPECT_NE(shown.find(" left"), std::string::npos);
    // Erased at the end: nothing but the summary is left on the screen.
    for (const auto& row : screen_of(shown))
        EXPECT_TRUE(row.empty() || row.rfind("slitbeam: ", 0) == 0) << row;
    // Not a byte of standard output or of the files changes.
    EXPECT_EQ(tty.read("stdout.txt"), p.out);
    EXPECT_EQ(tty.read("output.txt"), plain.read("output.txt"));
    EXPECT_EQ(tty.read("outscreen.txt"), plain.read("outscreen.txt"));

    // -q keeps the terminal silent.
    scratch_dir quiet;
    quiet.write("input.txt", long_input());
    run = "SLITBEAM_PROGRESS_DELAY=0 exec " + shell_quote(slitbeam_binary()) + " -q >stdout.txt";
    run_result q = shell(quiet, "script -qec " + shell_quote(run) + " /dev/null");
    ASSERT_EQ(q.status, 0) << q.err;
    // With -q the summary is gone as well, so the terminal must not receive one byte.
    EXPECT_EQ(q.out, "");
    EXPECT_EQ(quiet.read("stdout.txt"), p.out);
}

// Here both streams reach the same terminal, so warnings from standard output meet the progress
// line from standard error. Each warning must find the line cleared, or remains of it would stand
// in the warning's row on the replayed screen.
TEST(Progress, WarningLinesStayWholeOnTheSameTerminal) {
    if (!have("script")) GTEST_SKIP() << "script (util-linux) not installed";
    scratch_dir plain;
    plain.write("input.txt", long_input());
    run_result p = plain.run();
    ASSERT_EQ(p.status, 0) << p.err;

    scratch_dir tty;
    tty.write("input.txt", long_input());
    std::string run = "SLITBEAM_PROGRESS_DELAY=0 exec " + shell_quote(slitbeam_binary());
    run_result t = shell(tty, "script -qec " + shell_quote(run) + " /dev/null");
    ASSERT_EQ(t.status, 0) << t.err;
    // The line was up before the first warning came.
    std::size_t step = t.out.find("\r step ");
    std::size_t warning = t.out.find("*** Warning");
    // If the progress line had not come up before the first warning, the screen comparison below
    // could pass without the two ever meeting.
    ASSERT_NE(step, std::string::npos) << t.out;
    ASSERT_NE(warning, std::string::npos);
    EXPECT_LT(step, warning);
    // The screen holds exactly the program's own lines: standard output, then
    // the summary on standard error.
    std::vector<std::string> expected = trimmed_lines(p.out + p.err);
    expected.emplace_back(); // the line after the last line end
    EXPECT_EQ(screen_of(t.out), expected);
}

// ---------------------------------------------------------------------------
// tools/slitbeam.py without numpy: one line that names it and how to get it,
// run as a script and imported as a module. A numpy that cannot be imported
// stands first on PYTHONPATH.
TEST(PythonReader, WithoutNumpyOneLineSaysHowToGetIt) {
    if (!have("python3")) GTEST_SKIP() << "python3 not installed";
    scratch_dir d;
    // A package named numpy whose only act is to raise the error Python gives for a missing
    // module. It hides an installed numpy, so the test gives the same result on machines with and
    // without it.
    std::filesystem::create_directories(d.file("no/numpy"));
    d.write("no/numpy/__init__.py",
            "raise ModuleNotFoundError(\"No module named 'numpy'\", name='numpy')\n");
    const std::string tools = std::string(source_dir()) + "/tools";
    // Directories in PYTHONPATH are searched before the installed packages, which puts the failing
    // numpy first.
    const std::string env = "PYTHONPATH=" + shell_quote(d.file("no")) + " ";
    const run_result script =
        shell(d, env + "python3 " + shell_quote(tools + "/slitbeam.py") + " .");
    EXPECT_EQ(script.status, 1);
    EXPECT_EQ(script.out, "");
    const std::vector<std::string> lines = lines_of(script.err);
    ASSERT_EQ(lines.size(), 1u) << script.err;
    for (const char* word : {"slitbeam.py needs numpy", "python3-numpy", "-m pip install numpy"})
        EXPECT_NE(lines[0].find(word), std::string::npos) << word << ": " << lines[0];
    // The inner quoting does two jobs: it makes the path a Python string literal in single quotes,
    // and the outer quoting then carries the whole statement through the shell. The path must hold
    // no single quote for the Python part to work.
    const run_result module = shell(d, env + "python3 -c " +
                                           shell_quote("import sys; sys.path.insert(0, " +
                                                       shell_quote(tools) + "); import slitbeam"));
    EXPECT_NE(module.status, 0);
    // An import has to fail with an exception, not end the caller's process. The last line of the
    // traceback must carry the same words that the script prints on its own.
    EXPECT_TRUE(ends_with(module.err, "ModuleNotFoundError: " + lines[0] + "\n")) << module.err;
}

// ---------------------------------------------------------------------------
// tools/plot

struct image_info {
    // What inspect finds. For a GIF, kind is set only when the trailer is reached, so a file that
    // is cut off keeps kind "" even if its size and some frames were read.
    std::string kind; // "png", "gif" or "" when neither
    int width = 0, height = 0;
    int frames = 0; // GIF image descriptors
};

// Four bytes, highest first, as PNG stores numbers: 00 00 02 80 gives 640. The casts to unsigned
// char keep bytes from 0x80 up from turning negative, and the top byte is shifted as an unsigned
// number so that it does not run into a sign bit. The caller must have checked that p + 3 lies
// inside s.
int be32(const std::string& s, std::size_t p) {
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<unsigned char>(s[p])) << 24 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(s[p + 1])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(s[p + 2])) << 8 |
                            static_cast<unsigned char>(s[p + 3]));
}
// Two bytes, lowest first, as GIF stores numbers: 80 02 gives 0x0280 = 640.
int le16(const std::string& s, std::size_t p) {
    return static_cast<unsigned char>(s[p]) | static_cast<unsigned char>(s[p + 1]) << 8;
}

// Skips GIF data sub-blocks from p; returns the position after the
// terminating empty block, or npos when the file ends first.
std::size_t skip_sub_blocks(const std::string& s, std::size_t p) {
    // Each sub-block is a length byte and that many bytes of data. With 02 aa bb 00 from position
    // 0, p goes to 3, finds the length 0 and is returned as 4. A length that points past the end
    // of the file ends the loop.
    while (p < s.size()) {
        unsigned n = static_cast<unsigned char>(s[p]);
        p += 1 + n;
        if (n == 0) return p;
    }
    return std::string::npos;
}

// Reads the header of a PNG (signature, IHDR) or walks the blocks of a GIF
// (counting its frames up to the trailer).
image_info inspect(const std::string& s) {
    image_info im;
    // The signature takes 8 bytes, the length of the first chunk 4 and its name 4, so width and
    // height stand at 16 and 20 and 24 bytes are needed. The chunks after that are not looked at.
    if (s.size() >= 24 && s.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 &&
        s.compare(12, 4, "IHDR") == 0) {
        im.kind = "png";
        im.width = be32(s, 16);
        im.height = be32(s, 20);
        return im;
    }
    // The signature and version (6 bytes) and the screen descriptor (7 bytes) make up the 13 bytes
    // before the first block or colour table.
    if (s.size() < 13 || s.compare(0, 6, "GIF89a") != 0) return im;
    im.width = le16(s, 6);
    im.height = le16(s, 8);
    std::size_t p = 13;
    unsigned flags = static_cast<unsigned char>(s[10]);
    // The high bit announces a colour table, and the low three bits give its size as a power of
    // two with three bytes for each colour: with the value 7 that is 3 << 8 = 768 bytes. It has to
    // be stepped over, since its bytes could look like block markers.
    if (flags & 0x80) p += 3u << ((flags & 7) + 1);
    while (p < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[p]);
        // The trailer. Reaching it proves that all blocks before it were well formed, and only
        // then is the file called a GIF.
        if (c == 0x3b) {
            im.kind = "gif";
            return im;
        }
        if (c == 0x21) { // extension: label, then sub-blocks
            p = skip_sub_blocks(s, p + 2);
        } else if (c == 0x2c && p + 10 <= s.size()) { // image descriptor
            // The image descriptor is 10 bytes long with its flags in the last one. They announce
            // a colour table of the frame's own, coded like the global one.
            unsigned f = static_cast<unsigned char>(s[p + 9]);
            p += 10;
            if (f & 0x80) p += 3u << ((f & 7) + 1);
            p = skip_sub_blocks(s, p + 1); // after the LZW code size
            ++im.frames;
        } else {
            // A byte that starts no known block means that the walk has lost its way; kind stays
            // "" and the test for "gif" fails.
            return im;
        }
        if (p == std::string::npos) return im;
    }
    return im;
}

// The distinct colours of a picture (the first frame of a GIF), decoded by
// gnuplot itself.
std::set<std::tuple<int, int, int>> colours(const scratch_dir& d, const std::string& file,
                                            const char* type) {
    std::set<std::tuple<int, int, int>> c;
    // `set table` makes gnuplot write numbers in place of a picture: a row with x, y, red, green
    // and blue for each pixel. The result goes to pixels.txt in the working directory and is
    // replaced by the next call.
    std::string cmd = "gnuplot -e \"set table 'pixels.txt'; plot '" + file +
                      "' binary filetype=" + type + " using 1:2:3 with table\"";
    run_result g = shell(d, cmd);
    EXPECT_EQ(g.status, 0) << g.err;
    std::ifstream in(d.file("pixels.txt"));
    double x, y, r, gr, b;
    // The position is read only to get past it. The set keeps each colour once, so its size is the
    // number of different colours. Reading stops at the end of the file or at the first text that
    // is no number.
    while (in >> x >> y >> r >> gr >> b)
        c.insert({static_cast<int>(r), static_cast<int>(gr), static_cast<int>(b)});
    return c;
}

std::string example(const char* name) {
    return read_file(std::string(source_dir()) + "/examples/" + name + "/input.txt");
}

// The example with its line `line` (from 1) replaced, and the lines from
// `cut` on dropped.
std::string edited(const std::string& text, int line, const std::string& with, int cut = 1000) {
    std::vector<std::string> l = lines_of(text);
    l[line - 1] = with;
    std::string s;
    for (int i = 0; i < static_cast<int>(l.size()) && i + 1 < cut; ++i)
        s += l[i] + "\n";
    return s;
}

// Each case runs the program and then tools/plot in the same directory. The tool must succeed with
// whatever the run has left: without a histogram it still draws the beam, says on standard error
// why screen.png is missing, and names only the files it made.
TEST(Plot, PicturesOfARun) {
    if (!have("gnuplot")) GTEST_SKIP() << "gnuplot not installed (Debian package gnuplot-nox)";
    struct run_case {
        const char* what;
        std::string input;
        int status;            // of slitbeam
        bool screen;           // screen.png expected
        const char* note = ""; // on standard error
    };
    const std::string ds = example("double-slit");
    const std::vector<run_case> cases = {
        // the double slit with 200 particles instead of 2000
        {"double slit", edited(ds, 2, "200"), 0, true},
        // no bars: the file starts with the two empty lines
        {"no bars", edited(edited(ds, 2, "200"), 10, "0", 11), 0, true},
        // a run stopped by a diverging particle leaves no histogram
        {"stopped", edited(edited(ds, 2, "200"), 8, "1e250, -2.0"), 3, false,
         "plot: no outscreen.txt of this run (was it stopped?): screen.png is not made\n"},
        // no bin: nothing to draw on the screen, the rest is drawn
        {"ns = 0", edited(edited(ds, 2, "200"), 4, "2, 8, 0"), 0, false,
         "plot: ns = 0 in input.txt: the screen has no bin, so there is no histogram to draw: "
         "screen.png is not made\n"},
        {"ns = -60", edited(edited(ds, 2, "200"), 4, "2, 8, -60"), 0, false,
         "plot: ns = -60 in input.txt: the screen has no bin, so there is no histogram to draw: "
         "screen.png is not made\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir d;
        d.write("input.txt", c.input);
        run_result r = d.run();
        // The diverging case ends with status 3 and is expected to. The snapshots it wrote before
        // that are enough for the beam pictures.
        ASSERT_EQ(r.status, c.status) << r.err;
        run_result p = shell(d, with_binary() + tool("plot"));
        ASSERT_EQ(p.status, 0) << p.out << p.err;
        EXPECT_EQ(p.out.rfind(c.screen ? "plot: wrote screen.png beam.png beam.gif in "
                                       : "plot: wrote beam.png beam.gif in ",
                              0),
                  0u)
            << p.out;
        EXPECT_EQ(p.err, c.note);
        // A line that starts with '#' stands for one snapshot. The line end in the search means
        // that a '#' at the very start of the file would not be counted. The GIF must have one
        // frame for each snapshot.
        const int snapshots = count(d.read("output.txt"), "\n#");
        ASSERT_GE(snapshots, 1);

        std::vector<std::string> pictures = {"beam.png", "beam.gif"};
        if (c.screen) pictures.push_back("screen.png");
        EXPECT_EQ(d.exists("screen.png"), c.screen);
        for (const auto& f : pictures) {
            SCOPED_TRACE(f);
            std::string data = d.read(f);
            image_info im = inspect(data);
            const bool gif = f.find(".gif") != std::string::npos;
            EXPECT_EQ(im.kind, gif ? "gif" : "png");
            EXPECT_EQ(im.width, 640);
            EXPECT_EQ(im.height, 480);
            // Upper limits in bytes, so that a picture which grows out of proportion is noticed.
            EXPECT_LT(data.size(), gif ? 1000000u : 60000u);
            if (gif) {
                EXPECT_EQ(im.frames, snapshots);
            }
            // Background, lines and data at least.
            EXPECT_GE(colours(d, f, gif ? "gif" : "png").size(), 3u);
        }
    }
}

TEST(Plot, FormatsBarsThinningAndSweepLabels) {
    if (!have("gnuplot")) GTEST_SKIP() << "gnuplot not installed (Debian package gnuplot-nox)";
    // In `shown` and `not_shown` the texts are written as they stand in the SVG file, where "<"
    // appears as "&lt;" and ">" is left as it is.
    struct format_case {
        const char* what;
        std::string dir; // the run's directory
        std::string nmax, q, format;
        std::vector<std::string> shown;     // text in beam.svg (svg cases)
        std::vector<std::string> not_shown; // text not in it
    };
    const std::string ds = example("double-slit");
    const std::vector<format_case> cases = {
        {"attracting, in a sweep's directory",
         "q=-0.002",
         "200",
         "-0.002",
         "svg",
         {"q = -0.002", "attracting bars (q &lt; 0)"},
         {"every ", "repelling"}},
        // 12000 particles in 3 snapshots: every 2nd of them in beam.svg
        {"repelling, thinned",
         "wd",
         "12000",
         "0.002",
         "svg",
         {"repelling bars (q > 0)", "every 2nd particle shown"},
         {"attracting", "q = 0.002"}},
        {"no force, a bar parameter swept",
         "ybar2=0.75",
         "200",
         "0.0",
         "svg",
         {"ybar(2) = 0.75", "bars without force (q = 0)"},
         {}},
        {"pdf", "q=0.001", "200", "0.001", "pdf", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir d;
        // The innermost edit is made first. Each one replaces a line and drops none, so the line
        // numbers 2, 4 and 8 stay right for all three.
        d.write("input.txt",
                edited(edited(edited(ds, 2, c.nmax), 4, "2, 2, 60"), 8, c.q + ", -2.0"));
        // "wd" is a marker, not a directory: such a case runs in the scratch directory itself,
        // whose name is no NAME=VALUE and gives the pictures no sweep label.
        const std::string sub = c.dir == "wd" ? "." : c.dir;
        // The input is moved into the subdirectory, unless it is there already, which is so when
        // sub is ".". The run then has its files in a directory named like one of a sweep, and the
        // plot tool can take the label from that name.
        run_result r = shell(d, "mkdir -p " + shell_quote(sub) + " && cd " + shell_quote(sub) +
                                    " && { [ -f input.txt ] || mv ../input.txt .; } && exec " +
                                    shell_quote(slitbeam_binary()) + " -q >/dev/null");
        ASSERT_EQ(r.status, 0) << r.err;
        run_result p = shell(d, with_binary() + tool("plot") + " --format " + c.format + " " +
                                    shell_quote(sub));
        ASSERT_EQ(p.status, 0) << p.out << p.err;
        EXPECT_NE(p.out.find("wrote screen." + c.format + " beam." + c.format + " beam.gif"),
                  std::string::npos)
            << p.out;
        const std::string at = sub + "/";
        // --format replaces the PNG pictures and does not add to them. The animation stays a GIF
        // whatever the format.
        EXPECT_FALSE(d.exists(at + "beam.png"));
        EXPECT_EQ(inspect(d.read(at + "beam.gif")).kind, "gif");
        for (const char* picture : {"beam.", "screen."}) {
            std::string data = d.read(at + picture + c.format);
            SCOPED_TRACE(picture);
            if (c.format == "pdf") {
                EXPECT_EQ(data.rfind("%PDF-", 0), 0u);
                // The search begins eight bytes before the end, so the end mark of five characters
                // must close the file, with room for a few line ends only.
                EXPECT_NE(data.find("%%EOF", data.size() - 8), std::string::npos);
                continue;
            }
            EXPECT_EQ(data.rfind("<?xml", 0), 0u);
            EXPECT_NE(data.find("width=\"640\" height=\"480\""), std::string::npos);
            EXPECT_NE(data.find("</svg>"), std::string::npos);
        }
        if (c.format != "svg") continue;
        const std::string beam = d.read(at + "beam.svg");
        for (const auto& text : c.shown)
            EXPECT_NE(beam.find(text), std::string::npos) << text;
        for (const auto& text : c.not_shown)
            EXPECT_EQ(beam.find(text), std::string::npos) << text;
        // The wall is drawn after the bars, over them.
        std::size_t bars = std::string::npos;
        // npos is the largest value of its type, so std::min ignores the titles that are absent:
        // with only "attracting" found at 5000, the result is 5000. If none is found it stays
        // npos, which the assertion below catches.
        for (const char* key : {"<title>repelling bars", "<title>attracting bars", "<title>bars "})
            bars = std::min(bars, beam.find(key));
        std::size_t wall = beam.find("<title>wall</title>");
        ASSERT_NE(bars, std::string::npos);
        ASSERT_NE(wall, std::string::npos);
        // SVG paints elements in the order in which they stand in the file, so a later position
        // means on top.
        EXPECT_LT(bars, wall);
        // The first text of `shown` is the sweep label in these cases, and the screen picture must
        // carry it too. The pdf case has an empty list but has left the loop round before this
        // point.
        if (c.dir != "wd") {
            EXPECT_NE(d.read(at + "screen.svg").find(c.shown[0]), std::string::npos);
        }
    }
}

// Every title says how the run was stepped and whether it passed its checks,
// from the run's own summary; without one it says that it cannot tell.
TEST(Plot, TitlesGiveTheModeAndTheVerdictOfTheRunsSummary) {
    if (!have("gnuplot")) GTEST_SKIP() << "gnuplot not installed (Debian package gnuplot-nox)";
    // `edit` lets a case add to the summary what this run did not produce itself. It stands
    // between single quotes on the sed command line, so it must not contain one.
    struct title_case {
        const char* what;
        std::vector<std::string> args; // of slitbeam; --summary added unless "none"
        std::string edit;              // a sed script run on summary.json
        std::vector<std::string> shown;
    };
    const std::vector<title_case> cases = {
        {"fixed step, failed", {}, "", {"fixed delta_t 0.01; energy check failed: "}},
        {"adaptive, passed",
         {"--adaptive", "1e-10"},
         "",
         {"adaptive, TOL 1e-10; energy check passed"}},
        {"with a self-check",
         {"--adaptive", "1e-10"},
         R"(s/}$/, "self_check": {"verdict": "failed", "checks": 3}}/)",
         {"energy check passed; self-check failed"}},
        {"no summary", {"none"}, "", {"mode and energy check unknown: no summary.json"}},
    };
    const std::string ds = example("double-slit");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir d;
        d.write("input.txt", edited(edited(ds, 2, "200"), 4, "2, 2, 60"));
        std::vector<std::string> args = c.args;
        // The word "none" is a marker for this test and is removed before the run. Without
        // --summary the run leaves no summary.json, and the plot must say that it cannot tell.
        if (args == std::vector<std::string>{"none"})
            args.clear();
        else
            args.insert(args.end(), {"--summary", "summary.json"});
        args.push_back("-q");
        // Status 0 is expected in the case with the failed energy check too: here the verdict
        // appears in the summary and the titles, not in the exit status.
        ASSERT_EQ(d.run(args).status, 0);
        if (!c.edit.empty()) {
            // The script puts a self_check object before the closing brace at the end of the line,
            // so that a title with both verdicts can be tested.
            ASSERT_EQ(shell(d, "sed -i '" + c.edit + "' summary.json").status, 0);
        }
        run_result p = shell(d, with_binary() + tool("plot") + " --format svg");
        ASSERT_EQ(p.status, 0) << p.err;
        for (const char* picture : {"beam.svg", "screen.svg"})
            for (const auto& text : c.shown)
                EXPECT_NE(d.read(picture).find(text), std::string::npos) << picture << ": " << text;
    }
}

// tools/screens over the directories tools/sweep makes (NAME=VALUE), named
// as they are or with a label, over runs of a setup file, with each key's
// comparison against the first run of the same input.
TEST(Screens, SweepDirectoriesSetupRunsAndTheirDifferences) {
    // Runs are gathered from three sources: a sweep of q, altered copies of one of its runs, and
    // two runs of setup files. One picture of all of them must then label each run and compare
    // only those with equal input.
    if (!have("gnuplot")) GTEST_SKIP() << "gnuplot not installed (Debian package gnuplot-nox)";
    scratch_dir d;
    d.write("input.txt", edited(edited(example("double-slit"), 2, "200"), 4, "2, 2, 60"));
    ASSERT_EQ(
        shell(d, with_binary() + tool("sweep") + " --run -j 2 input.txt q 0.001 0.002").status, 0);
    // A run of the same input.txt with one count moved (bin 30 to 31) and
    // two more counted (bin 1); one with the totals equal, one count moved.
    const std::string first = d.read("sweep-q/q=0.001/outscreen.txt");
    std::vector<std::string> bins = lines_of(first);
    // One line for each bin of ns = 60. The bin numbers used below rely on this.
    ASSERT_EQ(bins.size(), 60u);
    // Returns the histogram of the first run with some counts changed; `bins` itself is left
    // alone. Each pair is a bin, numbered from 1, and the amount to add.
    auto with = [&](const std::vector<std::pair<int, int>>& changes) {
        std::vector<std::string> b = bins;
        for (auto [bin, by] : changes) {
            // The count is written as a real, so it is read as a double and rounded: 0.120000E+02
            // with a change of -1 is written back as 11.
            std::istringstream in(b[bin - 1]);
            std::string y;
            double c = 0; // written as 0.120000E+02
            in >> y >> c;
            b[bin - 1] = " " + y + " " + std::to_string(std::llround(c) + by);
        }
        std::string t;
        for (const auto& l : b)
            t += l + "\n";
        return t;
    };
    ASSERT_EQ(shell(d, "cp -r sweep-q/q=0.001 more && cp -r sweep-q/q=0.001 same && "
                       "rm more/summary.json")
                  .status,
              0);
    // One count goes from bin 30 to bin 31 and two are new in bin 1. The changes are +3 and -1, so
    // one count has moved and the total is two higher, which is what the key must say.
    d.write("more/outscreen.txt", with({{30, -1}, {31, 1}, {1, 2}}));
    // The changes cancel out: the totals are equal, so only the moved count is reported.
    d.write("same/outscreen.txt", with({{30, -1}, {31, 1}}));
    // The same input as a setup file, run twice on beams of two seeds.
    ASSERT_EQ(
        shell(d, "mkdir s1 s2 && " + shell_quote(slitbeam_binary()) +
                     " --print-setup | sed 's/^distribution = .*/distribution = \"uniform\"/' "
                     ">s1/setup.toml && sed 's/^distribution.*/&\\nseed = 2/' s1/setup.toml "
                     ">s2/setup.toml")
            .status,
        0);
    for (const char* s : {"s1", "s2"}) {
        run_result r =
            shell(d, "cd " + std::string(s) + " && " + shell_quote(slitbeam_binary()) +
                         " -q --setup setup.toml --summary summary.json --adaptive 1e-10");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // If sed had matched nothing, both runs would have equal setups and the missing comparison in
    // the key would prove nothing.
    ASSERT_NE(d.read("s1/setup.toml"), d.read("s2/setup.toml"));
    // An argument is a directory, or a directory, "=" and a label. Directories of a sweep contain
    // "=" themselves, so sweep-q/q=0.001 is taken whole because it exists, and more=more=2 is the
    // directory more with the label "more=2".
    run_result p = shell(d, with_binary() + tool("screens") +
                                " -o screens.svg sweep-q/q=0.001 'sweep-q/q=0.002=q is 0.002' "
                                "more=more=2 same 's1=seed 1' s2");
    ASSERT_EQ(p.status, 0) << p.err;
    const std::string svg = d.read("screens.svg");
    // The closing title tag in some of the texts matters: it shows that nothing follows. The two
    // setup runs must end after their verdicts, since their inputs differ and there is nothing to
    // compare.
    for (const char* key :
         {"sweep-q/q=0.001: fixed step 0.01, energy check ", "q is 0.002: fixed step 0.01",
          "more=2: no summary.json, mode and energy check unknown (1 count moved, 2 more counted)",
          "same: fixed step 0.01, energy check ", "(1 count moved)</title>",
          "seed 1: adaptive, TOL 1e-10, energy check passed, self-check passed</title>",
          "s2: adaptive, TOL 1e-10, energy check passed, self-check passed</title>"})
        EXPECT_NE(svg.find(key), std::string::npos) << key;
    // The second sweep run has another input.txt: nothing compared.
    EXPECT_EQ(svg.find("q is 0.002: fixed step 0.01, energy check passed ("), std::string::npos);
    // The first name is neither a directory as a whole nor one with a label; the second is a
    // directory, but holds runs and no result of its own.
    for (const auto& [args, message] : std::vector<std::pair<std::string, std::string>>{
             {"nowhere=label", "screens: no directory nowhere=label"},
             {"sweep-q", "screens: no outscreen.txt in sweep-q"}}) {
        run_result bad = shell(d, with_binary() + tool("screens") + " -o bad.svg " + args);
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.err, message + "\n");
    }
}

// A finished run is in place, so a refusal cannot be due to missing results; it has to come from
// the option.
TEST(Plot, BadFormatIsRefused) {
    scratch_dir d;
    d.write("input.txt", input_fixture{}.text());
    ASSERT_EQ(d.run().status, 0);
    for (const char* args : {"--format jpeg", "--format", "--format=", "--bogus"}) {
        run_result p = shell(d, with_binary() + tool("plot") + " " + args);
        EXPECT_EQ(p.status, 2) << args;
        EXPECT_NE(p.err.find("plot: "), std::string::npos) << p.err;
        EXPECT_FALSE(d.exists("beam.png")) << args;
    }
}

TEST(Plot, MissingGnuplotIsOneClearLine) {
    scratch_dir d;
    d.write("input.txt", input_fixture{}.text());
    ASSERT_EQ(d.run().status, 0);
    // A PATH that holds what the script needs before it looks for gnuplot.
    run_result setup = shell(d, "mkdir bin && ln -s \"$(command -v dirname)\" bin/dirname");
    ASSERT_EQ(setup.status, 0) << setup.err;
    // bash is called by its full path, because the narrowed PATH does not lead to it. The escaped
    // $PWD is expanded in the scratch directory, where bin was made.
    run_result p = shell(d, "PATH=\"$PWD/bin\" /bin/bash " + tool("plot"));
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.out, "");
    ASSERT_EQ(lines_of(p.err).size(), 1u) << p.err;
    EXPECT_NE(p.err.find("gnuplot-nox"), std::string::npos) << p.err;
    EXPECT_FALSE(d.exists("beam.png"));
}

// ---------------------------------------------------------------------------
// tools/sweep

// A template with traps: values that also stand in the title and in
// comments, a group split over two lines, an empty line, a tab and commas.
const char* sweep_template = "Sweep: q 0.002 and ys 0.5 stand in this title\n"
                             "20                        nmax\n"
                             "0.2,\n"
                             "  0.01                    tmax, delta_t (0.5 0.002)\n"
                             "2, 4, 10                  nslit, nout, ns\n"
                             "1.0, 0.0                  vx0, vy0\n"
                             "1.0, 4.0                  xd, yd\n"
                             "0.0, 0.5, 1.0             xs, ys, y1\n"
                             "\n"
                             "0.002,-0.1                q, rx0 0.002\n"
                             "3.0                       yrange\n"
                             "2                         nbar\n"
                             "0.05, -1.0                xbar(1), ybar(1)\n"
                             "0.05,\t1.0                xbar(2), ybar(2)\n";

// For each parameter the new input.txt must differ from the template in exactly one line. The name
// is then carried further: the printed command must run, and slitbeam must read the new value
// under the right parameter.
TEST(Sweep, ReplacesTheValueInItsOwnGroupOnly) {
    struct sweep_case {
        const char* name;
        const char* value;
        int line;            // the one line that changes (from 1)
        const char* changed; // its new text
        const char* reads;   // what slitbeam --gnuplot reads for it ("" for bars)
    };
    // The value is put in as it was typed, and blanks and commas around it stay. Hence "1.5d-3"
    // appears in the file and is read as 0.0015, and the 7 for nmax stays in the file although the
    // program reads 6.
    const std::vector<sweep_case> cases = {
        {"q", "1.5d-3", 10, "1.5d-3,-0.1                q, rx0 0.002", "q = 0.0015"},
        {"delta_t", "0.02", 4, "  0.02                    tmax, delta_t (0.5 0.002)",
         "delta_t = 0.02"},
        {"ys", "0.25", 8, "0.0, 0.25, 1.0             xs, ys, y1", "ys = 0.25"},
        {"y1", "2", 8, "0.0, 0.5, 2             xs, ys, y1", "y1 = 2.0"},
        {"nmax", "7", 2, "7                        nmax", "nmax = 6"}, // made even
        {"rx0", "-0.3", 10, "0.002,-0.3                q, rx0 0.002", "rx0 = -0.3"},
        {"tmax", ".25", 3, ".25,", "tmax = 0.25"},
        {"ybar(2)", "0.75", 14, "0.05,\t0.75                xbar(2), ybar(2)", ""},
    };
    const std::vector<std::string> original = lines_of(sweep_template);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir d;
        d.write("template.txt", sweep_template);
        run_result s = shell(d, with_binary() + tool("sweep") + " -o runs template.txt " +
                                    shell_quote(c.name) + " " + c.value);
        ASSERT_EQ(s.status, 0) << s.err;
        // The directory is named after the parameter and the value as typed. Brackets are left out
        // of the name, so ybar(2) becomes ybar2.
        std::string dir = std::string(c.name) + "=" + c.value;
        if (std::string(c.name) == "ybar(2)") dir = "ybar2=0.75";
        std::string made = read_file(d.file("runs/" + dir + "/input.txt"));
        std::vector<std::string> l = lines_of(made);
        ASSERT_EQ(l.size(), original.size()) << made;
        for (std::size_t i = 0; i < l.size(); ++i)
            EXPECT_EQ(l[i], static_cast<int>(i) + 1 == c.line ? c.changed : original[i]) << i + 1;
        // The printed command is the one in commands.txt, and it runs the directory.
        EXPECT_EQ(s.out, read_file(d.file("runs/commands.txt")));
        ASSERT_EQ(lines_of(s.out).size(), 1u);
        // The printed command is run as it is, with its line end, from the directory in which the
        // sweep was called; its paths must hold from there.
        run_result r = shell(d, s.out);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string console = read_file(d.file("runs/" + dir + "/console.txt"));
        EXPECT_NE(console.find(" itmax  "), std::string::npos) << console;
        EXPECT_FALSE(read_file(d.file("runs/" + dir + "/outscreen.txt")).empty());
        // An empty `reads` skips this part. For the others a fresh directory shows what the
        // program itself makes of the new file.
        if (*c.reads) {
            scratch_dir g;
            g.write("input.txt", made);
            run_result p = g.run({"--gnuplot"});
            EXPECT_NE(p.out.find(std::string("\n") + c.reads + "\n"), std::string::npos) << p.out;
        }
    }
}

TEST(Sweep, PlaceholderAndSeveralValues) {
    scratch_dir d;
    std::string t = sweep_template;
    // The search includes ",-0.1" because 0.002 alone would be found in the title first. Only its
    // five characters are replaced, so the comma and -0.1 remain.
    t.replace(t.find("0.002,-0.1"), 5, "@charge@");
    d.write("template.txt", t);
    // "charge" is no parameter of the program and is accepted because @charge@ stands in the
    // template. The first value begins with a minus sign and must not be taken for an option.
    run_result s =
        shell(d, with_binary() + tool("sweep") + " template.txt charge -0.001 2e-3 0.004");
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(lines_of(s.out).size(), 3u) << s.out;
    for (const char* v : {"-0.001", "2e-3", "0.004"}) {
        // The directory keeps the spelling of the value, so 2e-3 is not turned into 0.002.
        std::string made =
            read_file(d.file(std::string("sweep-charge/charge=") + v + "/input.txt"));
        std::string want = t;
        want.replace(want.find("@charge@"), 8, v);
        EXPECT_EQ(made, want) << v;
    }
}

// In two cases a good value comes before a bad one (0.001 before abc, 2 before 0). Even then the
// output directory must not exist afterwards: one bad value spoils the whole request.
TEST(Sweep, BadRequestsLeaveNothingBehind) {
    struct bad_case {
        std::string args;
        const char* message;
    };
    const std::vector<bad_case> cases = {
        {"template.txt foo 1", "'foo' is not a parameter"},
        {"template.txt nbar 3", "nbar"},
        {"template.txt ns 2.5", "ns takes an integer"},
        {"template.txt q 0.001 abc", "q takes a real number"},
        {"template.txt nout 2 0", "nout must lie"}, // slitbeam's reader says no
        {"template.txt 'xbar(3)' 1", "ends before the value of xbar(3)"},
        {"template.txt q", "usage: tools/sweep"},
        {"missing.txt q 1", "no template file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        scratch_dir d;
        d.write("template.txt", sweep_template);
        run_result s = shell(d, with_binary() + tool("sweep") + " -o runs " + c.args);
        EXPECT_EQ(s.status, 2);
        EXPECT_EQ(s.out, "");
        EXPECT_NE(s.err.find(c.message), std::string::npos) << s.err;
        EXPECT_FALSE(d.exists("runs"));
    }
}

// The first sweep has two good runs; the second has one that diverges. Failure of one run must not
// stop or hide the other: it is named with its status, the complete ones are still counted, and
// the sweep as a whole returns 1.
TEST(Sweep, RunRunsEveryDirectoryAndTellsFailures) {
    scratch_dir d;
    d.write("template.txt", sweep_template);
    run_result s =
        shell(d, with_binary() + tool("sweep") + " --run -j 2 -o runs template.txt q 0.001 0.003");
    ASSERT_EQ(s.status, 0) << s.err;
    for (const char* v : {"0.001", "0.003"}) {
        std::string dir = std::string("runs/q=") + v + "/";
        EXPECT_EQ(read_file(d.file(dir + "status.txt")), "0\n") << v;
        EXPECT_FALSE(read_file(d.file(dir + "outscreen.txt")).empty()) << v;
    }
    EXPECT_NE(s.err.find("2 runs, 2 complete"), std::string::npos) << s.err;

    // A diverging run (status 3) is reported and fails the sweep.
    run_result f =
        shell(d, with_binary() + tool("sweep") + " --run -o bad template.txt q 0.001 1e300");
    EXPECT_EQ(f.status, 1) << f.err;
    EXPECT_NE(f.err.find("q=1e300: exit status 3"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("2 runs, 1 complete"), std::string::npos) << f.err;
}

// A summary.json as slitbeam --summary writes it.
std::string summary_json(const std::string& title, int counted, const std::string& drift,
                         const std::string& over = "0") {
    // title must be a finished JSON value with its quotes and escapes. drift and over are text so
    // that a test chooses how the number is spelled, as with 3.5E+2, and can check that the table
    // repeats that spelling.
    return "{\"title\": " + title + ", \"nmax\": 2000, \"itmax\": 3000, \"steps_run\": 3000, " +
           "\"exit_status\": 0, \"counted\": " + std::to_string(counted) +
           ", \"outside\": 10, \"never_reached\": 64, \"mirrored\": 512, \"screen_counts\": "
           "1930, " +
           "\"screen_warnings\": 12, \"energy_tolerance\": 0.001, \"max_energy_drift\": " + drift +
           ", \"energy_over_tolerance\": " + over + ", \"energy_near_bar\": 0}\n";
}

const char* summary_header = "q,title,nmax,itmax,steps_run,exit_status,counted,outside,"
                             "never_reached,mirrored,screen_counts,screen_warnings,"
                             "energy_tolerance,max_energy_drift,energy_over_tolerance,"
                             "energy_near_bar,energy_check\n";

TEST(Sweep, TableOfTheSummariesSortedByValue) {
    SKIP_WITHOUT_PYTHON3();
    scratch_dir d;
    // Directories named with five spellings of a number, and two entries that are no runs. They
    // are made in an order that is not the order of their values.
    run_result setup = shell(d, "mkdir -p runs/q=0.01 runs/q=2e-3 runs/q=-1 runs/q=0.001 "
                                "runs/q=1.5d-3 runs/notes && touch runs/commands.txt");
    ASSERT_EQ(setup.status, 0) << setup.err;
    d.write("runs/q=0.01/summary.json", summary_json("\"double slit\"", 1926, "1.2e-09"));
    d.write("runs/q=2e-3/summary.json", summary_json("\"a \\\"quoted\\\", title\"", 7, "0"));
    d.write("runs/q=-1/summary.json", summary_json("\"double slit\"", 0, "3.5E+2", "17"));
    // JSON that ends in the middle of a string: the file exists but cannot be read, which must
    // give another warning than a missing file.
    d.write("runs/q=1.5d-3/summary.json", "{\"title\": \"cut off");
    // q=0.001 has no summary; notes/ and commands.txt are not runs.
    const std::string rows =
        std::string(summary_header) +
        "-1,double slit,2000,3000,3000,0,0,10,64,512,1930,12,0.001,3.5E+2,17,0,failed\n"
        "0.001,,,,,,,,,,,,,,,,\n"
        "1.5d-3,,,,,,,,,,,,,,,,\n"
        "2e-3,\"a \"\"quoted\"\", title\",2000,3000,3000,0,7,10,64,512,1930,12,"
        "0.001,0,0,0,passed\n"
        "0.01,double slit,2000,3000,3000,0,1926,10,64,512,1930,12,0.001,"
        "1.2e-09,0,0,passed\n";
    // The directory can be given with -o, as an argument, or be the current one. The three rounds
    // share one set of runs, so from the second round on a summary.csv is already there and must
    // be replaced, not taken for a run.
    for (const char* how : {"--table -o runs", "--table runs", "cd runs && TOOL --table"}) {
        SCOPED_TRACE(how);
        std::string cmd = how;
        if (cmd.find("TOOL") != std::string::npos)
            cmd.replace(cmd.find("TOOL"), 4, tool("sweep"));
        else
            cmd = tool("sweep") + " " + cmd;
        run_result t = shell(d, cmd);
        // The table is complete in its rows, but two runs have no usable summary, and the status
        // tells that.
        EXPECT_EQ(t.status, 1) << t.err;
        // Rows are in the order of their values as numbers, -1, 0.001, 1.5d-3, 2e-3, 0.01, with
        // the d exponent understood. energy_check is no key of the summary but follows from it: 17
        // steps over the tolerance give failed, 0 gives passed, and no summary leaves it empty.
        // Quotes inside a title are doubled, as CSV asks.
        EXPECT_EQ(t.out, rows);
        EXPECT_EQ(read_file(d.file("runs/summary.csv")), rows);
        std::vector<std::string> warnings = lines_of(t.err);
        ASSERT_EQ(warnings.size(), 2u) << t.err;
        EXPECT_NE(warnings[0].find("q=0.001: no summary.json"), std::string::npos) << t.err;
        EXPECT_NE(warnings[1].find("q=1.5d-3/summary.json: cannot be read"), std::string::npos)
            << t.err;
    }
    // Every run with its summary: status 0 and nothing on standard error.
    ASSERT_EQ(shell(d, "rm -r runs/q=0.001 runs/q=1.5d-3").status, 0);
    run_result t = shell(d, tool("sweep") + " --table -o runs");
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
    // The header and the three runs that are left.
    EXPECT_EQ(lines_of(t.out).size(), 4u) << t.out;
}

// A value that is an object or an array (the geometry, the setup) stands in
// its column as JSON: numbers as written in the summary, strings quoted.
TEST(Sweep, TableWritesNestedValuesAsJson) {
    SKIP_WITHOUT_PYTHON3();
    scratch_dir d;
    ASSERT_EQ(shell(d, "mkdir -p runs/q=1").status, 0);
    // Numbers that would change if they were read and printed again: 1e-3, 0.10 with its last
    // zero, and a seed of 20 digits, more than a double can hold exactly.
    d.write("runs/q=1/summary.json",
            "{\"title\": \"t\", \"geometry\": {\"wall_x\": 0, \"openings\": [[-1, -0.5], "
            "[0.5, 1e-3]], \"bins\": 60}, \"setup\": {\"distribution\": \"even\", \"seed\": "
            "12345678901234567890, \"sigma\": 0.10}}\n");
    run_result t = shell(d, tool("sweep") + " --table runs");
    EXPECT_EQ(t.status, 0) << t.err;
    // Blanks between the JSON tokens are gone and the quotes are doubled for CSV. The last column
    // is empty, because this summary has no energy keys to judge by.
    EXPECT_EQ(t.out, "q,title,geometry,setup,energy_check\n"
                     "1,t,\"{\"\"wall_x\"\":0,\"\"openings\"\":[[-1,-0.5],[0.5,1e-3]],"
                     "\"\"bins\"\":60}\",\"{\"\"distribution\"\":\"\"even\"\",\"\"seed\"\":"
                     "12345678901234567890,\"\"sigma\"\":0.10}\",\n");
}

TEST(Sweep, TableRefusesWhatIsNoSweep) {
    SKIP_WITHOUT_PYTHON3();
    struct bad_case {
        const char* setup;
        const char* args;
        const char* message;
    };
    // `setup` is a shell command that prepares the directory; "true" prepares nothing. The
    // refusals are for two parameters in one sweep, no run directory, no such directory, options
    // that exclude each other, and a directory given twice.
    const std::vector<bad_case> cases = {
        {"mkdir -p runs/q=1 runs/ys=2", "--table runs", "several parameters in runs: q, ys"},
        {"mkdir -p runs/plain", "--table runs", "no run directories NAME=VALUE in runs"},
        {"true", "--table missing", "no sweep directory 'missing'"},
        {"mkdir -p runs/q=1", "--table --run runs", "--table and --run"},
        {"mkdir -p runs/q=1", "--table -o runs runs", "give the directory once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        scratch_dir d;
        ASSERT_EQ(shell(d, c.setup).status, 0);
        run_result t = shell(d, tool("sweep") + " " + c.args);
        EXPECT_EQ(t.status, 2);
        EXPECT_EQ(t.out, "");
        EXPECT_NE(t.err.find(c.message), std::string::npos) << t.err;
        EXPECT_FALSE(d.exists("runs/summary.csv"));
    }
}

TEST(Sweep, RunsWriteTheirSummaryWhenTheProgramCan) {
    SKIP_WITHOUT_PYTHON3();
    // A stand-in for slitbeam that names --summary in its help when
    // WITH_SUMMARY is set, records its arguments and writes a summary.
    scratch_dir d;
    d.write("template.txt", sweep_template);
    // The script answers --help with the real text less its --summary lines, and adds one back if
    // WITH_SUMMARY is set. --gnuplot goes to the real program, so templates are still checked. Any
    // other call is a run: its arguments are recorded in the run's directory, a small summary is
    // written if $2 asks for it, with $3 as the file, and the real program makes the results. This
    // depends on the sweep passing -q first and --summary second.
    d.write("fake",
            "#!/bin/sh\nreal=" + shell_quote(slitbeam_binary()) +
                "\n"
                "if [ \"$1\" = --help ]; then \"$real\" --help | grep -v -e --summary\n"
                "  [ -z \"$WITH_SUMMARY\" ] || echo '  --summary FILE  a summary'; exit 0; fi\n"
                "[ \"$1\" != --gnuplot ] || exec \"$real\" --gnuplot\n"
                "echo \"$@\" >args.txt\n"
                "[ \"$2\" != --summary ] || "
                "printf '{\"title\": \"fake\", \"nmax\": 20, \"exit_status\": 0}\\n' >\"$3\"\n"
                "exec \"$real\" -q\n");
    ASSERT_EQ(shell(d, "chmod +x fake").status, 0);
    for (bool with : {true, false}) {
        SCOPED_TRACE(with ? "with --summary" : "without");
        const std::string out = with ? "on" : "off";
        // ./fake is a relative path, while the runs take place in their own directories, so the
        // sweep has to make it hold from there. The values are given in falling order, and the
        // table below must still be sorted.
        run_result s =
            shell(d, std::string(with ? "WITH_SUMMARY=1 " : "") + "SLITBEAM=./fake " +
                         tool("sweep") + " --run -o " + out + " template.txt q 0.003 0.001");
        ASSERT_EQ(s.status, 0) << s.err;
        // The printed commands must agree with what is run: --summary appears in each line if the
        // program's help names it, and in none otherwise.
        for (const auto& l : lines_of(read_file(d.file(out + "/commands.txt"))))
            EXPECT_EQ(l.find(" -q --summary summary.json -j 1 >console.txt") != std::string::npos,
                      with)
                << l;
        for (const char* v : {"0.001", "0.003"}) {
            const std::string dir = out + "/q=" + v + "/";
            EXPECT_EQ(read_file(d.file(dir + "args.txt")),
                      with ? "-q --summary summary.json -j 1\n" : "-q -j 1\n");
            EXPECT_EQ(read_file(d.file(dir + "status.txt")), "0\n");
            EXPECT_EQ(d.exists(dir + "summary.json"), with);
        }
        run_result t = shell(d, tool("sweep") + " --table " + out);
        // With summaries the columns are the keys found in them, here only three, plus the value
        // in front and energy_check at the end, which stays empty without energy keys.
        if (with) {
            EXPECT_EQ(t.status, 0) << t.err;
            EXPECT_EQ(
                t.out,
                "q,title,nmax,exit_status,energy_check\n0.001,fake,20,0,\n0.003,fake,20,0,\n");
        } else {
            // No run has a summary, which is reported by the status, but the table is still
            // written. Its 23 columns make 22 commas in each row after the value.
            EXPECT_EQ(t.status, 1);
            // Without any summary the table has the keys slitbeam writes.
            EXPECT_EQ(t.out, "q,title,nmax,itmax,steps_run,exit_status,counted,outside,"
                             "never_reached,mirrored,screen_counts,screen_warnings,"
                             "energy_tolerance,max_energy_drift,energy_over_tolerance,mode,"
                             "adaptive_tolerance,force_evaluations,accepted_steps,rejected_steps,"
                             "smallest_step,smallest_step_particle,energy_check\n0.001" +
                                 std::string(22, ',') + "\n0.003" + std::string(22, ',') + "\n");
        }
    }
}

} // namespace

namespace {

// SLITBEAM_HDF5_WRITERS outside its range 0 to 16, or no whole number, is
// refused before anything is written; the edges of the range run.
TEST(CommandLine, HdfWritersOutsideTheirRangeAreRefused) {
    // An ordinary `if` on the macro and not an #if, so the test is compiled in both kinds of build
    // and is reported as skipped in the one without HDF5.
    if (!SLITBEAM_HAS_HDF5) GTEST_SKIP() << "built without HDF5";
    // The first five values are refused: letters, one below the range, one above it, an empty
    // value, and a number with a letter after it. An empty value is an error here, unlike for
    // SLITBEAM_SIMD, where it means the same as no setting.
    for (const char* v : {"abc", "-1", "17", "", "3x", "0", "16"}) {
        SCOPED_TRACE(std::string("SLITBEAM_HDF5_WRITERS=") + v);
        scratch_dir d;
        d.write("input.txt", input_fixture{}.text());
        const bool good = std::string(v) == "0" || std::string(v) == "16";
        // The variable is set and exported by commands of their own before the program, so it is
        // in the program's environment even when its value is empty, and that differs from being
        // unset.
        const run_result r =
            d.run({"--format", "hdf5", "-q"}, "SLITBEAM_HDF5_WRITERS=" + shell_quote(v) +
                                                  "; export "
                                                  "SLITBEAM_HDF5_WRITERS;");
        EXPECT_EQ(r.status, good ? 0 : 2) << r.err;
        EXPECT_EQ(d.exists("outscreen.h5"), good);
        if (!good) {
            // The value is repeated as it was given, so for the empty one the text reads
            // "SLITBEAM_HDF5_WRITERS=: needs ...".
            EXPECT_EQ(r.err, "slitbeam: SLITBEAM_HDF5_WRITERS=" + std::string(v) +
                                 ": needs a whole number of writer threads from 0 to 16 (unset: "
                                 "as many as the threads but one, three at most)\n");
        }
    }
}

} // namespace

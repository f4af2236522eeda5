// Processes change nothing: every fixture, run under mpirun on one to four
// processes with one or two threads each, gives the bytes of the same
// program started as a single process on one thread - standard output,
// standard error, exit status and both result files. A run that fails ends
// with one message and the same status on every process.
#include "fixture_cases.h"
#include "mpi_launch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class Processes : public testing::TestWithParam<fixture_case> {};

TEST_P(Processes, SameBytesAsOneProcess) {
    const fixture_case& c = GetParam();
    const std::string input = fixture_text(c.name);
    ASSERT_FALSE(input.empty()) << "fixture " << c.name << " missing";
    const outcome ref = run_fixture(input, {"-j", "1"});
    expect_reference(c, ref);
    for (int n = 1; n <= 4; ++n) {
        for (const char* j : {"1", "2"}) {
            SCOPED_TRACE("mpirun -n " + std::to_string(n) + " -j " + j);
            expect_same(run_fixture(input, {"-j", j}, mpirun(n)), ref);
        }
    }
    // output.txt written as on several machines, with MPI-IO; and each
    // snapshot written as it is formatted, both ways.
    struct launch {
        const char* how;
        std::vector<std::string> launcher;
    };
    const launch others[] = {
        {"SLITBEAM_MPI_IO=1 mpirun -n 3", through_mpi_io(mpirun(3))},
        {"SLITBEAM_WRITE_BEHIND=0 mpirun -n 2", written_at_once(mpirun(2))},
        {"SLITBEAM_WRITE_BEHIND=0 SLITBEAM_MPI_IO=1 mpirun -n 3",
         written_at_once(through_mpi_io(mpirun(3)))},
    };
    for (const launch& l : others) {
        SCOPED_TRACE(std::string(l.how) + " -j 2");
        expect_same(run_fixture(input, {"-j", "2"}, l.launcher), ref);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Processes, testing::ValuesIn(cases), case_name);

class ProcessesDivergence : public testing::TestWithParam<divergence_case> {};

TEST_P(ProcessesDivergence, StopsWhereOneProcessStops) {
    const divergence_case& c = GetParam();
    const std::string input = diverging_at(c.step, c.particle, c.nout);
    const outcome ref = run_fixture(input, {"-j", "1"});
    ASSERT_EQ(ref.r.status, 3) << ref.r.err;
    for (int n : {2, 3, 4}) {
        SCOPED_TRACE("mpirun -n " + std::to_string(n));
        expect_same(run_fixture(input, {"-j", "2"}, mpirun(n)), ref);
    }
}

INSTANTIATE_TEST_SUITE_P(Positions, ProcessesDivergence, testing::ValuesIn(divergence_cases),
                         divergence_name);

// Failures: each ends every process with the single-process status and
// exactly one message.
TEST(ProcessFailures, OneMessageAndTheSameStatusEverywhere) {
    const std::string good = fixture_text("double-slit");
    struct failure {
        const char* what;
        std::string input;
        void (*prepare)(const scratch_dir&);
        int status;
        const char* message; // start of the one line on standard error
    };
    const failure failures[] = {
        {"a bad input.txt", "title only\n", nullptr, 2, "slitbeam: input.txt:2: "},
        {"output.txt a directory", good,
         [](const scratch_dir& d) { mkdir(d.file("output.txt").c_str(), 0755); }, 2,
         "slitbeam: cannot create output.txt: "},
        {"outscreen.txt a directory", good,
         [](const scratch_dir& d) { mkdir(d.file("outscreen.txt").c_str(), 0755); }, 2,
         "slitbeam: cannot create outscreen.txt: "},
        {"no input.txt", "", nullptr, 2, "slitbeam: input.txt:1: cannot open the file"},
    };
    for (const failure& f : failures) {
        for (int n : {1, 3}) {
            SCOPED_TRACE(std::string(f.what) + ", mpirun -n " + std::to_string(n));
            scratch_dir d;
            if (!f.input.empty()) d.write("input.txt", f.input);
            if (f.prepare != nullptr) f.prepare(d);
            const run_result r = d.run_under(mpirun(n), {"-q", "-j", "1"});
            EXPECT_EQ(r.status, f.status);
            // A run that fails after its steps has printed its summary first.
            const std::string err = without_summary(r.err);
            EXPECT_EQ(err.rfind(f.message, 0), 0u) << r.err;
            EXPECT_EQ(count_lines(err, "slitbeam: "), 1) << r.err;
            // Nothing is written on a bad input (the rows without a prepared
            // directory).
            if (f.prepare == nullptr) {
                EXPECT_EQ(r.out, "");
                EXPECT_FALSE(d.exists("output.txt"));
            }
        }
    }
}

// One run per directory under mpirun too: the printing process holds the
// lock, and while another process holds it every process ends with status 2
// and the one line naming it, before anything is written.
TEST(ProcessFailures, LockedDirectoryEndsEveryProcess) {
    scratch_dir d;
    d.write("input.txt", fixture_text("double-slit"));
    const int fd = open(d.file("slitbeam.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
    for (int n : {1, 3}) {
        SCOPED_TRACE("mpirun -n " + std::to_string(n));
        const run_result r = d.run_under(mpirun(n), {"-q", "-j", "1"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(count_lines(r.err, "slitbeam: "), 1) << r.err;
        EXPECT_NE(r.err.find("slitbeam: another run (process " + std::to_string(getpid()) +
                             ") holds slitbeam.lock in this directory"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(d.exists("output.txt"));
    }
    close(fd);
    // Released: the run goes ahead, its processes not in each other's way.
    const run_result r = d.run_under(mpirun(3), {"-q", "-j", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(d.exists("outscreen.txt"));
}

// A full disk: every process ends with status 2 and the program's own line
// (the MPI library may add its own diagnostics).
TEST(ProcessFailures, FullDiskEndsEveryProcess) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    scratch_dir d;
    d.write("input.txt", fixture_text("double-slit"));
    ASSERT_EQ(symlink("/dev/full", d.file("output.txt").c_str()), 0);
    for (bool mpi_io : {false, true}) {
        for (bool at_once : {false, true}) {
            SCOPED_TRACE(std::string(mpi_io ? "MPI-IO" : "POSIX") +
                         (at_once ? ", written at once" : ", written behind the steps"));
            std::vector<std::string> launcher = mpi_io ? through_mpi_io(mpirun(3)) : mpirun(3);
            if (at_once) launcher = written_at_once(launcher);
            const run_result r = d.run_under(launcher, {"-q", "-j", "2"});
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(count_lines(r.err, "slitbeam: cannot write output.txt: "), 1) << r.err;
        }
    }
}

// The adaptive mode on several processes: the same bytes as one process on
// one thread, also where a particle's step falls to its floor and stops the
// run.
TEST(Fixtures, AdaptiveSameBytesAsOneProcess) {
    struct run_case {
        const char* fixture;
        const char* tol;
    } runs[] = {{"double-slit", "1e-8"},   {"warnings", "1e-8"}, {"bars-two-slit", "1e-8"},
                {"few-particles", "1e-8"}, {"large", "1e-8"},    {"double-slit", "1e-30"}};
    for (const run_case& c : runs) {
        SCOPED_TRACE(std::string(c.fixture) + " --adaptive " + c.tol);
        const std::string input = fixture_text(c.fixture);
        const outcome ref = run_fixture(input, {"-j", "1", "--adaptive", c.tol});
        ASSERT_TRUE(ref.r.status == 0 || ref.r.status == 3) << ref.r.err;
        for (int n = 2; n <= 4; ++n) {
            SCOPED_TRACE("mpirun -n " + std::to_string(n));
            expect_same(run_fixture(input, {"-j", "2", "--adaptive", c.tol}, mpirun(n)), ref);
        }
    }
}

// A setup file's sampled beam through a wall of openings, past bars of
// their own strengths: the same bytes on several processes as on one.
TEST(Fixtures, SetupFileSameBytesAsOneProcess) {
    const std::string setup = "[run]\ntmax = 5.0\ndelta_t = 0.01\nsnapshots = 25\n"
                              "[wall]\nopenings = [[-1.2, -0.6], [-0.2, 0.2], [0.6, 1.2]]\n"
                              "[screen]\nx = 3.0\nheight = 6.0\nbins = 40\n"
                              "[beam]\nparticles = 513\nx = -1.0\nvelocity = [1.0, 0.1]\n"
                              "distribution = \"gaussian\"\nsigma = 0.5\ndivergence = 0.05\n"
                              "speed_spread = 0.05\nseed = 5\n"
                              "[[bar]]\nx = 0.1\ny = 0.6\nq = 0.004\n"
                              "[[bar]]\nx = 0.1\ny = -0.6\nq = -0.002\n";
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, std::vector<std::string>{"--adaptive", "1e-8"}}) {
        std::vector<std::string> args = {"--setup", "setup.toml", "-j", "1"};
        args.insert(args.end(), mode.begin(), mode.end());
        scratch_dir one;
        one.write("setup.toml", setup);
        const run_result ref = one.run(args);
        ASSERT_EQ(ref.status, 0) << ref.err;
        args[3] = "2";
        for (int n = 2; n <= 3; ++n) {
            SCOPED_TRACE("mpirun -n " + std::to_string(n) + (mode.empty() ? "" : " --adaptive"));
            scratch_dir d;
            d.write("setup.toml", setup);
            const run_result r = d.run_under(mpirun(n), args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, ref.out);
            EXPECT_TRUE(d.read("output.txt") == one.read("output.txt"));
            EXPECT_EQ(d.read("outscreen.txt"), one.read("outscreen.txt"));
        }
    }
}

// A law of the scalar path with its parameter (in the fixed step and the
// adaptive mode), and absorbing discs, read from the setup file by the
// printing process: the same bytes on several processes as on one, and the
// same count of absorbed particles.
TEST(Fixtures, ScalarPathOfTheSetupFileSameBytesAsOneProcess) {
    const std::string head = "[run]\ntmax = 5.0\ndelta_t = 0.01\nsnapshots = 25\n"
                             "[wall]\nslits = 2\nwidth = 0.5\ngap = 1.0\n"
                             "[screen]\nx = 3.0\nheight = 6.0\nbins = 40\n"
                             "[beam]\nparticles = 257\nx = -1.0\nvelocity = [1.0, 0.1]\n"
                             "[[bar]]\nx = 0.1\ny = 0.6\nq = 0.004\n"
                             "[[bar]]\nx = 0.1\ny = -0.6\nq = 0.004\n";
    const std::vector<std::string> fixed, adaptive = {"--adaptive", "1e-8"};
    struct row {
        std::string setup;
        std::vector<std::vector<std::string>> modes;
    } rows[] = {
        {head + "[bars]\nlaw = \"screened\"\nscreening_length = 0.3\n", {fixed, adaptive}},
        {"[[absorbers]]\nx = 1.2\ny = 0.4\nradius = 0.4\n"
         "[[absorbers]]\nx = 2.0\ny = -0.9\nradius = 0.3\n" +
             head,
         {fixed}},
    };
    const auto summary_line = [](const std::string& err) {
        const std::size_t at = err.find("slitbeam: summary:");
        return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
    };
    for (const row& c : rows)
        for (const std::vector<std::string>& mode : c.modes) {
            SCOPED_TRACE(c.setup + (mode.empty() ? "" : " --adaptive"));
            std::vector<std::string> args = {"--setup", "setup.toml", "-j", "1"};
            args.insert(args.end(), mode.begin(), mode.end());
            scratch_dir one;
            one.write("setup.toml", c.setup);
            const run_result ref = one.run(args);
            ASSERT_EQ(ref.status, 0) << ref.err;
            args[3] = "2";
            for (int n = 2; n <= 3; ++n) {
                SCOPED_TRACE("mpirun -n " + std::to_string(n));
                scratch_dir d;
                d.write("setup.toml", c.setup);
                const run_result r = d.run_under(mpirun(n), args);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.out, ref.out);
                EXPECT_TRUE(d.read("output.txt") == one.read("output.txt"));
                EXPECT_EQ(d.read("outscreen.txt"), one.read("outscreen.txt"));
                EXPECT_EQ(summary_line(r.err), summary_line(ref.err));
            }
        }
}

} // namespace

// Nothing lost at the edges: names on the command line that reach another
// file of the run, result files that are links or devices, a full disk and
// too little memory at the end, a standard output whose reader has gone, a
// lock file removed under a run, and what a new user's typing mistakes
// should be told. Each probe runs the real binary in a fresh directory under
// a time limit (a hang fails instead of blocking), and checks its status,
// its message and the files it left.
#include "checkpoint_helpers.h"
#include "harness.h"
#include "input_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

#ifdef SLITBEAM_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// A small run with bars that push: 60 steps, a snapshot every 10.
std::string run_text() {
    input_fixture in;
    in.nmax = "40";
    in.tmax = "6.0";
    in.nout = "6";
    in.q = "0.002";
    in.xd = "1.0";
    in.bars = {"0.05, -1.0", "0.05, 1.0"};
    return in.text();
}

const std::string earlier_output = "output.txt of an earlier run\n";
const std::string earlier_screen = "outscreen.txt of an earlier run\n";

// The files of the run made in one go.
struct reference {
    std::string output, screen;
    reference() {
        scratch_dir d;
        d.write("input.txt", run_text());
        const run_result r = d.run({"-q"});
        EXPECT_EQ(r.status, 0) << r.err;
        output = d.read("output.txt");
        screen = d.read("outscreen.txt");
    }
};
const reference& complete() {
    static const reference r;
    return r;
}

// Runs slitbeam in d under a limit of 60 seconds; prefix is shell words
// before the command (assignments, ulimit ...;).
run_result run_limited(const scratch_dir& d, const std::vector<std::string>& args,
                       const std::string& prefix = "") {
    std::string cmd = "cd " + shell_quote(d.path) + " && " + prefix + " timeout -s KILL 60 " +
                      shell_quote(slitbeam_binary());
    for (const auto& a : args)
        cmd += " " + shell_quote(a);
    cmd += " >" + shell_quote(d.root + "/stdout") + " 2>" + shell_quote(d.root + "/stderr") +
           " </dev/null";
    const int st = std::system(cmd.c_str());
    run_result r;
    if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    r.out = read_file(d.root + "/stdout");
    r.err = read_file(d.root + "/stderr");
    return r;
}

std::string canonical_dir(const scratch_dir& d) {
    return fs::canonical(d.path).string();
}

// What a probe prepares, how it runs, and what it must leave.
struct probe {
    std::string label;
    std::function<void(const scratch_dir&)> prepare;
    std::vector<std::string> args;
    std::string prefix; // shell words before the command
    int status;
    std::string err; // standard error without the summary; DIR: the run's directory
    std::function<void(const scratch_dir&)> left; // checks of the files left
};

void run_probes(const std::vector<probe>& probes) {
    for (const probe& p : probes) {
        SCOPED_TRACE(p.label);
        scratch_dir d;
        d.write("input.txt", run_text());
        if (p.prepare) p.prepare(d);
        const run_result r = run_limited(d, p.args, p.prefix);
        EXPECT_EQ(r.status, p.status) << r.err;
        std::string err = p.err;
        if (const std::size_t at = err.find("DIR"); at != std::string::npos)
            err.replace(at, 3, canonical_dir(d));
        EXPECT_EQ(without_summary(r.err), err);
        if (p.left) p.left(d);
    }
}

void earlier_results(const scratch_dir& d) {
    d.write("output.txt", earlier_output);
    d.write("outscreen.txt", earlier_screen);
}

// Nothing of the run's files was touched, and no lock file was made.
void untouched(const scratch_dir& d) {
    EXPECT_EQ(d.read("input.txt"), run_text());
    EXPECT_EQ(d.read("output.txt"), earlier_output);
    EXPECT_EQ(d.read("outscreen.txt"), earlier_screen);
    EXPECT_FALSE(d.exists("slitbeam.lock"));
    EXPECT_FALSE(d.exists("slitbeam.ckpt"));
}

// Bad input: nothing was written, and no lock file is left.
void nothing_written(const scratch_dir& d) {
    EXPECT_FALSE(d.exists("output.txt"));
    EXPECT_FALSE(d.exists("slitbeam.lock"));
}

void finished(const scratch_dir& d) {
    EXPECT_EQ(d.read("output.txt"), complete().output);
    EXPECT_EQ(d.read("outscreen.txt"), complete().screen);
    EXPECT_FALSE(d.exists("slitbeam.ckpt"));
}

std::string clash(const std::string& option, const std::string& name, const std::string& other,
                  const std::string& role) {
    return "slitbeam: " + option + " " + name + " names " +
           (name == other ? other : "the same file as " + other) + " (" + role +
           "): nothing was read or written; give " + option + " a file of its own\n";
}

// A name on the command line that is another file of the run: refused
// before any file is opened, by name, through a symlink or as a hard link.
TEST(Edges, NamesThatReachAnotherFileOfTheRunAreRefused) {
    const auto link = [](const std::string& to, const std::string& name) {
        return [to, name](const scratch_dir& d) {
            earlier_results(d);
            fs::create_symlink(to, d.file(name));
        };
    };
    std::vector<probe> probes = {
        {"--summary input.txt",
         earlier_results,
         {"--summary", "input.txt"},
         "",
         2,
         clash("--summary", "input.txt", "input.txt", "the parameter file of the run"),
         untouched},
        {"--summary output.txt",
         earlier_results,
         {"--summary", "output.txt"},
         "",
         2,
         clash("--summary", "output.txt", "output.txt", "the snapshot file the run writes"),
         untouched},
        {"--summary by another path",
         earlier_results,
         {"--summary", "../wd/outscreen.txt"},
         "",
         2,
         clash("--summary", "../wd/outscreen.txt", "outscreen.txt", "the histogram the run writes"),
         untouched},
        {"--summary the lock, not there yet",
         earlier_results,
         {"--summary", "./slitbeam.lock"},
         "",
         2,
         clash("--summary", "./slitbeam.lock", "slitbeam.lock", "the lock of the run"),
         untouched},
        {"--summary a hard link to input.txt",
         [](const scratch_dir& d) {
             earlier_results(d);
             fs::create_hard_link(d.file("input.txt"), d.file("s.json"));
         },
         {"--summary", "s.json"},
         "",
         2,
         clash("--summary", "s.json", "input.txt", "the parameter file of the run"),
         untouched},
        {"--summary a dangling symlink to the checkpoint",
         link("slitbeam.ckpt", "s.json"),
         {"--summary", "s.json"},
         "",
         2,
         clash("--summary", "s.json", "slitbeam.ckpt", "the checkpoint of the run"),
         untouched},
        {"--input output.txt",
         earlier_results,
         {"--input", "output.txt"},
         "",
         2,
         clash("--input", "output.txt", "output.txt", "the snapshot file the run writes"),
         untouched},
        {"--input a symlink to outscreen.txt",
         link("outscreen.txt", "p.txt"),
         {"--input", "p.txt"},
         "",
         2,
         clash("--input", "p.txt", "outscreen.txt", "the histogram the run writes"),
         untouched},
        {"--input slitbeam.lock",
         earlier_results,
         {"--input", "slitbeam.lock"},
         "",
         2,
         clash("--input", "slitbeam.lock", "slitbeam.lock", "the lock of the run"),
         untouched},
        {"--input the summary",
         earlier_results,
         {"--input", "p.txt", "--summary", "p.txt"},
         "",
         2,
         clash("--summary", "p.txt", "p.txt", "the parameter file of the run"),
         untouched},
        {"--summary an HDF5 snapshot",
         earlier_results,
         {"--format", "hdf5", "--summary", "output_10.h5"},
         "",
         2,
         clash("--summary", "output_10.h5", "output_10.h5", "an HDF5 snapshot file of the run"),
         untouched},
        // The results of the other format, which a run removes, and the
        // HDF5 run's description of its snapshots.
        {"--input output.xmf2 of an HDF5 run",
         [](const scratch_dir& d) {
             earlier_results(d);
             d.write("output.xmf2", run_text());
         },
         {"--format", "hdf5", "--input", "output.xmf2"},
         "",
         2,
         clash("--input", "output.xmf2", "output.xmf2",
               "the description of the HDF5 snapshots the run writes"),
         untouched},
        {"--input outscreen.h5 of a text run",
         earlier_results,
         {"--input", "outscreen.h5"},
         "",
         2,
         clash("--input", "outscreen.h5", "outscreen.h5",
               "an HDF5 result, which a text run removes"),
         untouched},
        {"--input output_5.h5 of a text run",
         earlier_results,
         {"--input", "output_5.h5"},
         "",
         2,
         clash("--input", "output_5.h5", "output_5.h5",
               "an HDF5 snapshot file, which a text run removes"),
         untouched},
        {"--summary output.xmf2 of a text run",
         earlier_results,
         {"--summary", "output.xmf2"},
         "",
         2,
         clash("--summary", "output.xmf2", "output.xmf2",
               "an HDF5 result, which a text run removes"),
         untouched},
        // A setup file is named by its own option.
        {"--setup output.txt",
         earlier_results,
         {"--setup", "output.txt"},
         "",
         2,
         clash("--setup", "output.txt", "output.txt", "the snapshot file the run writes"),
         untouched},
        // Devices are never the same file as another: results thrown away
        // into /dev/null side by side run.
        {"--summary /dev/null beside output.txt in /dev/null",
         [](const scratch_dir& d) { fs::create_symlink("/dev/null", d.file("output.txt")); },
         {"--summary", "/dev/null"},
         "",
         0,
         "",
         [](const scratch_dir& d) { EXPECT_EQ(d.read("outscreen.txt"), complete().screen); }},
    };
    run_probes(probes);
}

// Result files and the lock as links: a symlink the user made is followed,
// also one that leads nowhere yet; a file is never emptied through a hard
// link; the lock file takes the process number only where it holds nothing
// else.
TEST(Edges, LinksAreFollowedAndHardLinksKept) {
    std::vector<probe> probes = {
        {"outscreen.txt a dangling symlink",
         [](const scratch_dir& d) {
             fs::create_directory(d.file("scratch"));
             fs::create_symlink("scratch/screen.txt", d.file("outscreen.txt"));
         },
         {},
         "",
         0,
         "",
         [](const scratch_dir& d) {
             EXPECT_TRUE(fs::is_symlink(d.file("outscreen.txt")));
             EXPECT_EQ(d.read("scratch/screen.txt"), complete().screen);
         }},
        {"--summary a dangling symlink",
         [](const scratch_dir& d) { fs::create_symlink("kept.json", d.file("s.json")); },
         {"--summary", "s.json"},
         "",
         0,
         "",
         [](const scratch_dir& d) {
             EXPECT_TRUE(fs::is_symlink(d.file("s.json")));
             EXPECT_NE(d.read("kept.json").find("\"exit_status\": 0"), std::string::npos);
         }},
        {"slitbeam.lock a symlink to a file of the user's",
         [](const scratch_dir& d) {
             d.write("notes.txt", "my notes\n");
             fs::create_symlink("notes.txt", d.file("slitbeam.lock"));
         },
         {},
         "",
         0,
         "",
         [](const scratch_dir& d) {
             finished(d);
             EXPECT_EQ(d.read("notes.txt"), "my notes\n");
         }},
        {"slitbeam.lock a hard link",
         [](const scratch_dir& d) {
             d.write("other.txt", "other\n");
             fs::create_hard_link(d.file("other.txt"), d.file("slitbeam.lock"));
         },
         {},
         "",
         0,
         "",
         [](const scratch_dir& d) {
             finished(d);
             EXPECT_EQ(d.read("other.txt"), "other\n");
         }},
        {"output.txt and outscreen.txt hard links kept from an earlier run",
         [](const scratch_dir& d) {
             earlier_results(d);
             fs::create_hard_link(d.file("output.txt"), d.file("old-output.txt"));
             fs::create_hard_link(d.file("outscreen.txt"), d.file("old-screen.txt"));
         },
         {},
         "",
         0,
         "",
         [](const scratch_dir& d) {
             finished(d);
             EXPECT_EQ(d.read("old-output.txt"), earlier_output);
             EXPECT_EQ(d.read("old-screen.txt"), earlier_screen);
         }},
    };
    run_probes(probes);
}

// Messages about input.txt and the command line that a new user meets.
TEST(Edges, WhatANewUserIsTold) {
    const auto with_line = [](int line, const std::string& text) {
        return [line, text](const scratch_dir& d) {
            std::string t = run_text(), out;
            std::size_t at = 0;
            for (int l = 1; l < line; ++l)
                at = t.find('\n', at) + 1;
            const std::size_t end = t.find('\n', at);
            t = t.substr(0, at) + text + t.substr(end);
            d.write("input.txt", t);
        };
    };
    const std::string comma = ", the rest of the line ignored: a comma separates values, so a "
                              "decimal comma splits each number in two; the decimal point is '.' (";
    std::vector<probe> probes = {
        {"decimal commas in q, rx0",
         with_line(8, "0,002 -2,0      q, rx0"),
         {"-q"},
         "",
         0,
         "",
         nullptr},
        {"decimal commas in q, rx0: the warnings",
         with_line(8, "0,002 -2,0      q, rx0"),
         {},
         "",
         0,
         "slitbeam: warning: input.txt:8: '0,002 -2,0' reads as q = 0, rx0 = 002" + comma +
             "0.002 -2.0)\n"
             "slitbeam: warning: input.txt: q = 0: the 2 bars exert no force, so every particle "
             "flies straight\n"
             "slitbeam: warning: input.txt: the beam starts beyond the wall (rx0 = 2 > 0): the "
             "wall acts only on a step from x <= 0 to x > 0, so the slits do not act on a "
             "particle unless it first comes back to x <= 0\n"
             "slitbeam: warning: input.txt: the screen at xd = 1 lies behind the start of the "
             "beam (rx0 = 2): with no force (q = 0) no particle is counted\n",
         nullptr},
        {"decimal comma in tmax",
         with_line(3, "6,0 0.1"),
         {},
         "",
         2,
         "slitbeam: input.txt:3: delta_t must be greater than 0, found 0.00000000000000: '6,0 "
         "0.1' reads as tmax = 6, delta_t = 0" +
             comma + "6.0 0.1)\n",
         nothing_written},
        {"decimal commas in xd, yd",
         with_line(6, "1,0 10,0"),
         {},
         "",
         2,
         "slitbeam: input.txt:6: yd must not be 0: '1,0 10,0' reads as xd = 1, yd = 0" + comma +
             "1.0 10.0)\n",
         nothing_written},
        {"a decimal comma in yd after a comma",
         with_line(6, "12.0, 0,01"),
         {},
         "",
         2,
         "slitbeam: input.txt:6: yd must not be 0: '0,01' reads as two values, 0 and 01, since a "
         "comma separates values; the decimal point is '.' (0.01)\n",
         nothing_written},
        {"two values with a bare comma are two values",
         with_line(5, "1,0"),
         {"-q"},
         "",
         0,
         "",
         nullptr},
        {"the line of vx0, vy0 deleted from a file with comments",
         [](const scratch_dir& d) {
             std::string t =
                 read_file(std::string(source_dir()) + "/examples/double-slit/input.txt");
             const std::size_t at = t.find("1.0, 0.0 ");
             d.write("input.txt", t.erase(at, t.find('\n', at) + 1 - at));
         },
         {},
         "",
         2,
         "slitbeam: input.txt:7: expected a real number (such as 2, 0.5, 1.5e-3 or 1.5d-3) for "
         "y1, found 'q' (the name of a value of group 8: is a line missing above this one?); "
         "reading group 7 (xs, ys, y1), which started on line 7\n",
         nullptr},
        {"a value below double precision",
         with_line(8, "1e-400, -1.0"),
         {},
         "",
         0,
         "slitbeam: warning: input.txt:8: '1e-400' for q is read as 0: it lies below the smallest "
         "number of double precision (about 4.9e-324)\n"
         "slitbeam: warning: input.txt: q = 0: the 2 bars exert no force, so every particle flies "
         "straight\n",
         nullptr},
        {"input.txt missing",
         [](const scratch_dir& d) {
             fs::remove(d.file("input.txt"));
             earlier_results(d);
         },
         {},
         "",
         2,
         "slitbeam: input.txt:1: cannot open the file: No such file or directory; expected the "
         "title line, then the parameter groups (looked for in DIR)\n",
         [](const scratch_dir& d) {
             EXPECT_FALSE(d.exists("slitbeam.lock"));
             EXPECT_FALSE(d.exists("input.txt"));
         }},
        {"names from the command line escaped",
         nullptr,
         {"-C", "no\x1b[2J\ndir"},
         "",
         2,
         "slitbeam: cannot enter no\\x1b[2J\\x0adir: No such file or directory\n",
         nullptr},
        {"a summary name escaped",
         nullptr,
         {"--summary", "x\x9b/\xc2\x9b\xff/s.json"},
         "",
         2,
         "slitbeam: cannot create x\\x9b/\\xc2\\x9b\\xff/s.json: No such file or directory\n",
         nullptr},
        {"the build without MPI under mpirun",
         earlier_results,
         {},
         "OMPI_COMM_WORLD_SIZE=3 OMPI_COMM_WORLD_RANK=0",
         2,
         "slitbeam: this build has no MPI: mpirun started 3 processes, each of which would make "
         "the whole run on its own; run it without mpirun, or build slitbeam with MPI (make "
         "mpi)\n",
         untouched},
        {"... and its other processes say nothing",
         earlier_results,
         {},
         "OMPI_COMM_WORLD_SIZE=3 OMPI_COMM_WORLD_RANK=2",
         2,
         "",
         untouched},
    };
    run_probes(probes);
}

// The threads of a run are started before anything is written: too little
// memory for their stacks is "Out of memory", not the runtime's end of the
// process.
TEST(Edges, ThreadsThatCannotStartAreOutOfMemory) {
    if (sanitized) GTEST_SKIP() << "the sanitizer build cannot run under a memory limit";
    input_fixture in;
    in.nmax = "2000";
    std::vector<probe> probes = {
        {"-j 200 under ulimit -v 400000",
         [&](const scratch_dir& d) {
             d.write("input.txt", in.text());
             earlier_results(d);
         },
         {"-j", "200"},
         "ulimit -s 8192; ulimit -v 400000;",
         1,
         "slitbeam: cannot start 200 threads (Resource temporarily unavailable): fewer threads "
         "(-j) need less memory\nOut of memory\n",
         [](const scratch_dir& d) {
             EXPECT_EQ(d.read("output.txt"), earlier_output);
             EXPECT_EQ(d.read("outscreen.txt"), earlier_screen);
         }},
    };
    for (probe& p : probes) {
        SCOPED_TRACE(p.label);
        scratch_dir d;
        p.prepare(d);
        const run_result r = run_limited(d, p.args, p.prefix);
        EXPECT_EQ(r.status, p.status) << r.err;
        EXPECT_EQ(r.err.substr(r.err.find("slitbeam: cannot start")), p.err);
        p.left(d);
    }
}

// output.txt thrown away into /dev/null: checkpoints are written (the device
// cannot be synced, and need not be), a stop is status 4, and the resumed
// run finishes the histogram.
TEST(Edges, OutputIntoDevNullStopsAndResumes) {
    scratch_dir d;
    d.write("input.txt", run_text());
    fs::create_symlink("/dev/null", d.file("output.txt"));
    const std::string shim = shim_env("2:15:a");
    run_result r = run_limited(d, {"--checkpoint-every", "1e-9", "-q"}, shim);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(r.err, stop_line(30, 60));
    EXPECT_TRUE(d.exists("slitbeam.ckpt"));
    r = run_limited(d, {"-q", "--resume"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_symlink(d.file("output.txt")));
    EXPECT_EQ(d.read("outscreen.txt"), complete().screen);
    EXPECT_FALSE(d.exists("slitbeam.ckpt"));
}

// slitbeam | head: the reader of standard output has gone before the run
// writes to it. The run goes on to its end and says so.
TEST(Edges, ClosedStandardOutputIsNotFatalToTheFiles) {
    scratch_dir d;
    d.write("input.txt", run_text());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        const int err = ::open((d.root + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(d.path.c_str()) != 0 || err < 0) _exit(100);
        dup2(fds[1], 1);
        dup2(err, 2);
        alarm(60);
        execl(slitbeam_binary(), "slitbeam", "-q", static_cast<char*>(nullptr));
        _exit(101);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 2);
    EXPECT_EQ(read_file(d.root + "/stderr"),
              "slitbeam: cannot write standard output: its reader has gone (Broken pipe); the "
              "rest of it was not written, the run's files were written as without it\n");
    finished(d);
}

// slitbeam.lock removed while a run goes on: a second run is still kept
// out (the directory is locked too), and the first one's files stay its own.
TEST(Edges, ALockFileRemovedDuringTheRunStillKeepsASecondRunOut) {
    scratch_dir d;
    input_fixture in;
    in.tmax = "100000000.0"; // 10^9 steps: a run that goes on until it is stopped
    in.nout = "1";
    d.write("input.txt", in.text());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int out = ::open((d.root + "/first").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(d.path.c_str()) != 0 || out < 0) _exit(100);
        dup2(out, 1);
        dup2(out, 2);
        alarm(60);
        execl(slitbeam_binary(), "slitbeam", "-q", static_cast<char*>(nullptr));
        _exit(101);
    }
    // The first run has locked the directory once its output.txt is there.
    for (int i = 0; i < 600 && !d.exists("output.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(d.exists("output.txt"));
    fs::remove(d.file("slitbeam.lock"));
    const run_result second = run_limited(d, {"-q"});
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.err, "slitbeam: another run holds this directory (its slitbeam.lock was "
                          "removed while it ran): wait for it to end, or run in another "
                          "directory\n");
    EXPECT_FALSE(d.exists("slitbeam.lock"));
    kill(pid, SIGTERM);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 4) << read_file(d.root + "/first");
    EXPECT_TRUE(d.exists("slitbeam.ckpt"));
}

// A small file system (tmpfs; root only), unmounted however the test ends.
struct small_disk {
    std::string dir;
    bool mounted = false;
    small_disk(const scratch_dir& d, long long size) : dir(d.file("small")) {
        fs::create_directory(dir);
        mounted = std::system(("mount -t tmpfs -o size=" + std::to_string(size) + " tmpfs " +
                               shell_quote(dir) + " 2>/dev/null")
                                  .c_str()) == 0;
    }
    bool resize(long long size) const {
        return std::system(("mount -o remount,size=" + std::to_string(size) + " " +
                            shell_quote(dir) + " 2>/dev/null")
                               .c_str()) == 0;
    }
    ~small_disk() {
        if (mounted) std::system(("umount " + shell_quote(dir) + " 2>/dev/null").c_str());
    }
};

// A run whose histogram does not fit on the disk at its end. The checkpoint
// of the last step is written before any result file is replaced: where it
// fits, --resume writes the results once there is room; where it does not
// either, the run says what is lost. An earlier outscreen.txt stays as it
// was (the room for the new one is set aside before it is replaced).
TEST(Edges, FullDiskAtTheEndLeavesWhatResumeFinishes) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    input_fixture in;
    in.nmax = "200";
    in.ns = "20000"; // outscreen.txt 620000 bytes, the checkpoint 184128
    const long long page = 4096;
    struct {
        const char* label;
        // Pages: input.txt, the lock and outscreen.txt of before, output.txt
        // (13), the checkpoint (46) or not, and room for far less than the
        // new outscreen.txt (152).
        long long pages;
        std::string err;
        bool resumable;
    } cases[] = {
        {"room for the checkpoint", 3 + 13 + 46 + 10,
         "slitbeam: cannot write outscreen.txt: No space left on device\n"
         "slitbeam: slitbeam.ckpt holds the finished steps: once the results can be written, "
         "slitbeam --resume writes them\n",
         true},
        {"no room for the checkpoint", 3 + 13 + 10,
         "slitbeam: cannot write outscreen.txt: No space left on device\n"
         "slitbeam: the checkpoint could not be written either (No space left on device): "
         "output.txt is complete, the histogram of this run is lost; run it again once there is "
         "room\n",
         false},
    };
    scratch_dir roomy;
    roomy.write("input.txt", in.text());
    ASSERT_EQ(run_limited(roomy, {"-q"}).status, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        scratch_dir d;
        small_disk disk(d, c.pages * page);
        if (!disk.mounted) GTEST_SKIP() << "tmpfs cannot be mounted here";
        {
            std::ofstream(disk.dir + "/input.txt") << in.text();
            std::ofstream(disk.dir + "/outscreen.txt") << earlier_screen;
        }
        const std::string cmd = "cd " + shell_quote(disk.dir) + " && timeout -s KILL 60 " +
                                shell_quote(slitbeam_binary()) + " -q >/dev/null 2>" +
                                shell_quote(d.root + "/err");
        const int st = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << st;
        EXPECT_EQ(read_file(d.root + "/err"), c.err);
        EXPECT_EQ(read_file(disk.dir + "/output.txt"), roomy.read("output.txt"));
        EXPECT_EQ(read_file(disk.dir + "/outscreen.txt"), earlier_screen);
        EXPECT_EQ(fs::exists(disk.dir + "/slitbeam.ckpt"), c.resumable);
        EXPECT_FALSE(fs::exists(disk.dir + "/slitbeam.ckpt.tmp"));
        if (!c.resumable) continue;
        ASSERT_TRUE(disk.resize(400 * page));
        const int again =
            std::system(("cd " + shell_quote(disk.dir) + " && timeout -s KILL 60 " +
                         shell_quote(slitbeam_binary()) + " -q --resume >/dev/null 2>/dev/null")
                            .c_str());
        EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again;
        EXPECT_EQ(read_file(disk.dir + "/outscreen.txt"), roomy.read("outscreen.txt"));
        EXPECT_FALSE(fs::exists(disk.dir + "/slitbeam.ckpt"));
    }
}

// Under a memory limit, from too little for the tables to enough for the
// whole run: each run ends as a complete run, with "Out of memory" before
// anything is written, or with the checkpoint of the finished steps; never
// by a signal with a half-written histogram. The limit is found by halving
// the gap between the two ends.
TEST(Edges, TooLittleMemoryNeverLeavesAHalfWrittenHistogram) {
    if (sanitized) GTEST_SKIP() << "the sanitizer build cannot run under a memory limit";
    input_fixture in;
    in.nmax = "20";
    in.ns = "2000000";                // the histogram 16 MB, outscreen.txt 62 MB
    long long lo = 1000, hi = 400000; // KiB: fails at the start, completes
    int probes = 0;
    while (hi - lo > 64 && probes < 24) {
        ++probes;
        const long long mid = (lo + hi) / 2;
        SCOPED_TRACE("ulimit -v " + std::to_string(mid));
        scratch_dir d;
        d.write("input.txt", in.text());
        d.write("outscreen.txt", earlier_screen);
        const run_result r =
            run_limited(d, {"-q", "-j", "1"}, "ulimit -v " + std::to_string(mid) + ";");
        ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << r.status << "\n" << r.err;
        if (r.status == 0) {
            EXPECT_NE(d.read("outscreen.txt"), earlier_screen);
            hi = mid;
        } else if (r.status == 1) {
            EXPECT_TRUE(ends_with(r.err, "\nOut of memory\n")) << r.err;
            EXPECT_EQ(d.read("outscreen.txt"), earlier_screen);
            lo = mid;
        } else {
            EXPECT_NE(r.err.find("out of memory"), std::string::npos) << r.err;
            EXPECT_TRUE(d.exists("slitbeam.ckpt"));
            lo = mid;
        }
    }
}

} // namespace

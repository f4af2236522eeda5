// Checkpoints of the real binary: a run stopped by a signal at a chosen step
// and continued with --resume (on any thread count, stopped again, killed
// outright) gives the result files, exit status and joined console of the
// run made in one go; a checkpoint that does not fit the run is refused
// without a change on disk.
#include "checkpoint_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::string> resume = {"--resume"};

// The line of a second SIGINT, with a checkpoint of an earlier point or none.
std::string second_interrupt_line(bool earlier) {
    return earlier ? "slitbeam: interrupted again: the run ended at once without a new "
                     "checkpoint; slitbeam.ckpt holds an earlier point of the run (slitbeam "
                     "--resume)\n"
                   : "slitbeam: interrupted again: the run ended at once without a checkpoint; "
                     "it cannot be resumed\n";
}

int itmax_of(const std::string& out) {
    const std::size_t p = out.find("\n itmax ");
    return p == std::string::npos ? -1 : std::atoi(out.c_str() + p + 8);
}

// One run of a sequence: its arguments, what the shim does, how it ends.
struct leg {
    std::vector<std::string> args;
    std::string events; // for the shim; "" runs the plain binary
    int stop;           // > 0: stops after this step, status 4; 0: runs to its end;
                        // < 0: killed by signal -stop; paused: see below
};
// The adaptive mode pauses a chunk where its particles are, for a checkpoint
// that falls due or for a stop, so that a stop after the k-th checkpoint
// comes wherever the threads were: status 4 after some step.
constexpr int paused = 1 << 30;

struct stop_case {
    const char* name;
    const char* what;
    std::string input;
    std::vector<leg> legs;
    std::vector<std::string> mode = {}; // given to the reference and every leg
};

// Chunks of two steps, bounded by work: 4096 particles and 1535 bars far
// away make a step 2^22.6 force terms, so the chunks end after steps 2, 4
// and 5, and the only snapshot after step 0 is step 5. About a quarter of the
// beam crosses the screen line outside the screen in step 4.
std::string bounded_chunks() {
    std::string s = "Chunks of two steps: 4096 particles, 1535 far bars, a snapshot at the end\n"
                    "4096\n0.5, 0.1\n2, 1, 20\n1.0, 0.0\n0.1, 1.6\n0.0, 0.5, 1.0\n"
                    "1e-9, -0.25\n3.0\n1535\n";
    for (int i = 0; i < 1535; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "30.0, %.2f\n", -8.0 + 0.01 * i);
        s += line;
    }
    return s;
}

std::vector<stop_case> stop_cases() {
    const std::string every_step = fixture_text("every-step"); // itmax 12, two slits
    const std::vector<std::string> j1 = {"-j", "1"}, j2 = {"-j", "2"}, j3 = {"-j", "3"},
                                   j8 = {"-j", "8"};
    const std::vector<std::string> adaptive = {"--adaptive", "1e-9"};
    return {
        {"EarlyStop",
         "every step: stopped in step 1, before the first chunk ended",
         every_step,
         {{j2 + every_chunk, "0:15:a", 1}, {resume + j3, "", 0}}},
        {"SnapshotStepSigusr1",
         "every step: SIGUSR1, a snapshot step in the middle",
         every_step,
         {{j2 + every_chunk, "5:10:a", 6}, {resume + j1, "", 0}}},
        {"LastStep",
         "every step: stopped in the last step; the resume only writes the histogram",
         every_step,
         {{every_chunk, "11:15:a", 12}, {resume + j8, "", 0}}},
        {"StoppedTwice",
         "every step: stopped, resumed, stopped by SIGINT, resumed",
         every_step,
         {{j3 + every_chunk, "2:15:a", 3},
          {resume + j2 + every_chunk, "3:2:a", 7},
          {resume + j3, "", 0}}},
        {"NoPeriodicCheckpoint",
         "every step: no periodic checkpoint, only the one of the stop",
         every_step,
         {{j2, "0:15:a", 1}, {resume + j1, "", 0}}},
        {"Sigkill",
         "every step: killed while the fourth checkpoint takes its name",
         every_step,
         {{j2 + every_chunk, "4:9:b", -9}, {resume + j3, "", 0}}},
        {"SecondSigint",
         "every step: a second SIGINT while the stop writes its checkpoint",
         every_step,
         {{j1 + every_chunk, "3:2:a,4:2:b", -2}, {resume + j8, "", 0}}},
        {"CadenceLastStep",
         "cadence (nout -7): stopped in step 23, which writes no snapshot",
         fixture_text("cadence"),
         {{j2 + every_chunk, "7:15:a", 23}, {resume + j1, "", 0}}},
        {"CadenceLastSnapshot",
         "cadence (nout -7): stopped on the last snapshot, step 21",
         fixture_text("cadence"),
         {{every_chunk, "6:15:a", 21}, {resume + j3, "", 0}}},
        {"ScreenWarnings",
         "screen warnings, two slits: stopped in step 426 of 1000",
         fixture_text("warnings"),
         {{j3 + every_chunk, "2:15:a", 426}, {resume + j1, "", 0}}},
        {"OneSlitSigint",
         "one slit: SIGINT in step 360",
         fixture_text("single-slit"),
         {{j2 + every_chunk, "3:2:a", 360}, {resume + j3, "", 0}}},
        {"TwoSlitsSigusr1",
         "two slits, four bars: SIGUSR1 in step 90",
         fixture_text("double-slit"),
         {{j2, "0:10:a", 90}, {resume + j8, "", 0}}},
        {"NoBars",
         "no bars, 20000 particles: stopped in step 1 of 2",
         fixture_text("large"),
         {{j3, "0:15:a", 1}, {resume + j8, "", 0}}},
        {"NoParticles",
         "no particles: stopped in step 4",
         fixture_text("no-particles"),
         {{every_chunk, "1:15:a", 4}, {resume + j2, "", 0}}},
        {"NoSteps",
         "no steps: a stop asked for has nothing to stop, the run is complete",
         fixture_text("no-steps"),
         {{every_chunk, "0:15:a", 0}}},
        {"DivergenceAfterStop",
         "a divergence in step 21 after a stop in step 10: status 3 at the end",
         fixture_text("diverging"),
         {{j2 + every_chunk, "0:15:a", 10}, {resume + j3, "", 0}}},
        {"DivergenceNextChunk",
         "a divergence in step 21 after a stop in step 20",
         fixture_text("diverging"),
         {{every_chunk, "1:15:a", 20}, {resume + j1, "", 0}}},
        {"BoundedChunks",
         "chunks bounded by work: stopped between snapshots, then just before one",
         bounded_chunks(),
         {{{"-j", "4"}, "0:15:a", 2},
          {resume + std::vector<std::string>{"-j", "6"} + every_chunk, "0:10:a", 4},
          {resume + j3, "", 0}}},
        // The adaptive mode: every particle's time, step and controller go
        // through the checkpoint, in the middle of its chunks (a chunk runs
        // from snapshot to snapshot and pauses for every checkpoint due), and
        // so do the screen warnings of a chunk not yet told.
        {"AdaptiveStopAtOnce",
         "adaptive: stopped before a step was taken, resumed on other threads",
         fixture_text("double-slit"),
         {{j2, "0:15:a", paused}, {resume + j8, "", 0}},
         adaptive},
        {"AdaptiveScreenWarnings",
         "adaptive: screen warnings and mirrors, stopped in a chunk after its second checkpoint",
         fixture_text("warnings"),
         {{j3 + every_chunk, "2:15:a", paused}, {resume + j1 + every_chunk, "", 0}},
         adaptive},
        {"AdaptiveTwoSlitsStoppedTwice",
         "adaptive, two slits, four bars, capped steps: stopped twice inside chunks",
         fixture_text("double-slit"),
         {{j2 + every_chunk, "3:10:a", paused},
          {resume + j8 + every_chunk, "5:15:a", paused},
          {resume + j1, "", 0}},
         adaptive + std::vector<std::string>{"--max-step", "0.05"}},
    };
}

class Stops : public testing::TestWithParam<stop_case> {};

void PrintTo(const stop_case& c, std::ostream* os) {
    *os << c.what;
}

TEST_P(Stops, ResumedRunsGiveTheUninterruptedResult) {
    {
        const stop_case& c = GetParam();
        ASSERT_FALSE(c.input.empty());
        const outcome ref = run_fixture(c.input, std::vector<std::string>{"-j", "4"} + c.mode);
        ASSERT_TRUE(ref.r.status == 0 || ref.r.status == 3) << ref.r.err;
        const int itmax = itmax_of(ref.r.out);
        ASSERT_GE(itmax, 0) << ref.r.out;

        scratch_dir d;
        d.write("input.txt", c.input);
        std::string out, err; // the console of the legs so far
        bool killed = false;  // a killed run may have printed what its resume prints again
        for (std::size_t i = 0; i < c.legs.size(); ++i) {
            const leg& l = c.legs[i];
            SCOPED_TRACE("run " + std::to_string(i + 1) + " (" + l.events + ")");
            const run_result r = d.run(l.args + c.mode, shim_env(l.events));
            const std::string output = d.read("output.txt");
            if (l.stop > 0) {
                ASSERT_EQ(r.status, 4) << r.err;
                int step = l.stop;
                if (l.stop == paused) {
                    const std::size_t p = r.err.rfind("slitbeam: stopped after step ");
                    ASSERT_NE(p, std::string::npos) << r.err;
                    step = std::atoi(r.err.c_str() + p + 29);
                }
                EXPECT_TRUE(ends_with(r.err, stop_line(step, itmax))) << r.err;
                EXPECT_TRUE(d.exists(checkpoint_file));
                EXPECT_FALSE(d.exists(temporary_file));
                EXPECT_FALSE(d.exists("outscreen.txt"));
                // output.txt holds every snapshot up to the stop, flushed.
                EXPECT_TRUE(output == ref.output.substr(0, length_through(ref.output, step)))
                    << "output.txt " << first_difference(output, ref.output);
                out += r.out;
                err += without_last_line(r.err);
            } else if (l.stop < 0) {
                ASSERT_EQ(r.status, 128 - l.stop) << r.err;
                EXPECT_TRUE(d.exists(checkpoint_file));
                // A second SIGINT removes the checkpoint it interrupts and
                // says so in one line; SIGKILL leaves the file behind.
                EXPECT_EQ(d.exists(temporary_file), l.stop != 2 && l.stop != -2);
                EXPECT_EQ(ref.output.compare(0, output.size(), output), 0)
                    << "output.txt " << first_difference(output, ref.output);
                // Resuming must cut output.txt back to what the checkpoint
                // holds: a torn tail, longer than the complete file, is there
                // to be cut.
                d.write("output.txt", output + std::string(ref.output.size(), '~'));
                out += r.out;
                if (l.stop == -2) {
                    EXPECT_TRUE(ends_with(r.err, second_interrupt_line(true))) << r.err;
                    err += without_last_line(r.err);
                } else {
                    err += r.err;
                }
                killed = true;
            } else {
                EXPECT_EQ(r.status, ref.r.status) << r.err;
                EXPECT_FALSE(d.exists(checkpoint_file));
                EXPECT_FALSE(d.exists(temporary_file));
                EXPECT_TRUE(output == ref.output)
                    << "output.txt " << first_difference(output, ref.output);
                EXPECT_EQ(d.exists("outscreen.txt"), ref.has_outscreen);
                EXPECT_EQ(d.read("outscreen.txt"), ref.outscreen);
                if (!killed) {
                    EXPECT_EQ(out + r.out, ref.r.out);
                    EXPECT_EQ(err + r.err, ref.r.err);
                } else {
                    // The killed run printed the lines of its last chunk
                    // before it died, and the resume prints them again.
                    EXPECT_EQ(ref.r.out.compare(0, out.size(), out), 0) << out;
                    EXPECT_TRUE(ends_with(ref.r.out, r.out)) << r.out;
                    EXPECT_GE(out.size() + r.out.size(), ref.r.out.size());
                    EXPECT_EQ(err + r.err, ref.r.err);
                }
            }
        }
        ASSERT_EQ(c.legs.back().stop, 0) << "a case ends with a complete run";
    }
}

// A run without --resume removes the checkpoint of an earlier run before it
// writes anything: killed before its own first checkpoint, it leaves none to
// continue from.
INSTANTIATE_TEST_SUITE_P(Checkpoints, Stops, testing::ValuesIn(stop_cases()),
                         [](const testing::TestParamInfo<stop_case>& i) {
                             return std::string(i.param.name);
                         });

// Two SIGINTs as the steps start: the second ends the run at once, with its
// one line, no checkpoint and the console written so far (the echo and
// itmax) in the redirected standard output.
TEST(SecondInterrupt, EndsAtOnceKeepingTheConsole) {
    const std::string input = fixture_text("every-step");
    const outcome ref = run_fixture(input, {"-j", "1"});
    ASSERT_EQ(ref.r.status, 0) << ref.r.err;
    const std::size_t itmax_line = ref.r.out.find("\n itmax ");
    ASSERT_NE(itmax_line, std::string::npos);
    const std::string console = ref.r.out.substr(0, ref.r.out.find('\n', itmax_line + 1) + 1);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-j", "1"}, std::vector<std::string>{"-j", "3", "-q"}}) {
        SCOPED_TRACE(args[1]);
        scratch_dir d;
        d.write("input.txt", input);
        const run_result r = d.run(args, shim_env("0:2:a,0:2:a"));
        EXPECT_EQ(r.status, 128 + 2) << r.err;
        EXPECT_EQ(r.err, second_interrupt_line(false));
        EXPECT_EQ(r.out, console);
        EXPECT_FALSE(d.exists(checkpoint_file));
        EXPECT_FALSE(d.exists(temporary_file));
    }
}

// A checkpoint of the other mode, or of another tolerance, is refused: the
// run it holds cannot be continued by this one.
TEST(Resume, RefusesTheOtherModeAndAnotherTolerance) {
    const struct {
        std::vector<std::string> first, then;
        std::string why;
    } cases[] = {
        {{},
         {"--adaptive", "1e-9"},
         "slitbeam.ckpt holds a run of rk4 (the fixed step): resume it with the same options "
         "(without --adaptive)"},
        {{"--adaptive", "1e-9"},
         {},
         "slitbeam.ckpt holds a run of dopri5 (the adaptive mode): resume it with the same "
         "options (--adaptive 1e-09)"},
        {{"--adaptive", "1e-9"},
         {"--adaptive", "1e-8"},
         "slitbeam.ckpt holds a run with --adaptive 1e-09, not 1e-08"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        scratch_dir d;
        d.write("input.txt", fixture_text("every-step"));
        ASSERT_EQ(d.run(c.first + every_chunk, shim_env("3:15:a")).status, 4);
        const std::string output = d.read("output.txt"), checkpoint = d.read(checkpoint_file);
        const run_result r = d.run(resume + c.then);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "slitbeam: cannot resume: " + c.why + "\n");
        EXPECT_TRUE(d.read("output.txt") == output);
        EXPECT_TRUE(d.read(checkpoint_file) == checkpoint);
        // With the options it was made with, it goes on.
        EXPECT_EQ(d.run(resume + c.first).status, 0);
    }
}

// A run of a law of the scalar path stopped inside and resumed on another
// thread count ends as the run made in one go, in both modes (the law and
// its parameter come back from the setup file and its digest).
TEST(Resume, ScreenedLawResumesToTheBytesOfOneRun) {
    const std::string setup = "[run]\ntmax = 3.0\ndelta_t = 0.01\nsnapshots = 6\n"
                              "[wall]\nslits = 2\nwidth = 0.5\ngap = 1.0\n"
                              "[screen]\nx = 2.5\nheight = 6.0\nbins = 30\n"
                              "[beam]\nparticles = 200\nx = -1.0\nvelocity = [1.0, 0.05]\n"
                              "[[bar]]\nx = 0.1\ny = 0.6\nq = -0.004\n"
                              "[bars]\nlaw = \"screened\"\nscreening_length = 0.3\n";
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, std::vector<std::string>{"--adaptive", "1e-9"}}) {
        SCOPED_TRACE(mode.empty() ? "fixed step" : "adaptive");
        const std::vector<std::string> args =
            std::vector<std::string>{"--setup", "setup.toml", "-j", "2"} + mode;
        scratch_dir one;
        one.write("setup.toml", setup);
        ASSERT_EQ(one.run(args).status, 0);
        scratch_dir d;
        d.write("setup.toml", setup);
        ASSERT_EQ(d.run(args + every_chunk, shim_env("2:15:a")).status, 4);
        const run_result r =
            d.run(std::vector<std::string>{"--resume", "--setup", "setup.toml", "-j", "3"} + mode);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(d.read("output.txt") == one.read("output.txt"));
        EXPECT_EQ(d.read("outscreen.txt"), one.read("outscreen.txt"));
    }
}

TEST(Resume, FreshRunRemovesAnOldCheckpoint) {
    scratch_dir d;
    d.write("input.txt", fixture_text("every-step"));
    ASSERT_EQ(d.run(every_chunk, shim_env("3:15:a")).status, 4);
    ASSERT_TRUE(d.exists(checkpoint_file));
    const run_result killed = d.run(every_chunk, shim_env("1:9:b"));
    ASSERT_EQ(killed.status, 128 + 9) << killed.err;
    EXPECT_FALSE(d.exists(checkpoint_file));
    const run_result r = d.run(resume);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "slitbeam: cannot resume: cannot read slitbeam.ckpt: No such file or "
                     "directory\n");
}

// A stop asked for while the run starts up (the handlers are the first thing
// the program installs): status 4, one line, and nothing written or removed;
// a resume keeps its checkpoint as it was.
TEST(Stops, BeforeTheFirstStepNothingIsRun) {
    const std::string input = fixture_text("every-step");
    scratch_dir first;
    first.write("input.txt", input);
    ASSERT_EQ(first.run(every_chunk, shim_env("3:15:a")).status, 4);
    const std::string checkpoint = first.read(checkpoint_file);
    const std::string output = first.read("output.txt");
    for (int sig : {15, 2, 10}) {
        for (bool resumed : {false, true}) {
            SCOPED_TRACE("signal " + std::to_string(sig) + (resumed ? ", --resume" : ""));
            scratch_dir d;
            d.write("input.txt", input);
            d.write("output.txt", output);
            d.write(checkpoint_file, checkpoint);
            const run_result r = d.run(resumed ? resume : std::vector<std::string>{},
                                       shim_env("-1:" + std::to_string(sig) + ":a"));
            EXPECT_EQ(r.status, 4) << r.err;
            EXPECT_EQ(r.err, resumed ? "slitbeam: stopped before the first step: nothing was run; "
                                       "slitbeam.ckpt holds the run as before: continue it with "
                                       "slitbeam --resume\n"
                                     : "slitbeam: stopped before the first step: nothing was "
                                       "run, no file was written\n");
            EXPECT_EQ(d.read("output.txt"), output);
            EXPECT_EQ(d.read(checkpoint_file), checkpoint);
            EXPECT_FALSE(d.exists("outscreen.txt"));
            EXPECT_FALSE(d.exists("slitbeam.lock"));
            if (resumed) {
                EXPECT_EQ(r.out, "");
                // The checkpoint left serves the next resume.
                const run_result again = d.run(resume);
                EXPECT_EQ(again.status, 0) << again.err;
            }
        }
    }
}

// The temporary checkpoint is made anew at every checkpoint: a symlink left
// (or put) in its place is removed, never written through, and slitbeam.ckpt
// becomes a file of its own. Result files reached through the user's own
// symlinks are written as usual.
TEST(Resume, TemporaryFileIsNeverWrittenThroughASymlink) {
    const std::string input = fixture_text("every-step");
    const outcome ref = run_fixture(input, {"-j", "2"});
    scratch_dir d;
    d.write("input.txt", input);
    d.write("victim", "not a checkpoint\n");
    std::filesystem::create_symlink(d.file("victim"), d.file(temporary_file));
    std::filesystem::create_directory(d.file("scratch"));
    std::filesystem::create_symlink(d.file("scratch/output.txt"), d.file("output.txt"));
    const run_result st = d.run(every_chunk, shim_env("3:15:a"));
    ASSERT_EQ(st.status, 4) << st.err;
    EXPECT_EQ(d.read("victim"), "not a checkpoint\n");
    EXPECT_FALSE(std::filesystem::is_symlink(d.file(checkpoint_file)));
    EXPECT_FALSE(d.exists(temporary_file));
    // A link put in place of the temporary file while the run is stopped.
    std::filesystem::create_symlink(d.file("victim"), d.file(temporary_file));
    const run_result r = d.run(resume + every_chunk);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(d.read("victim"), "not a checkpoint\n");
    EXPECT_FALSE(d.exists(temporary_file));
    EXPECT_TRUE(std::filesystem::is_symlink(d.file("output.txt")));
    EXPECT_TRUE(d.read("scratch/output.txt") == ref.output);
}

// input.txt is read once and its digest taken over every byte, also where
// the reader stops looking (a NUL byte after the bars) and far beyond what
// one read of the file takes in.
TEST(Resume, InputDigestCoversTheWholeFile) {
    const std::string input =
        fixture_text("every-step") + std::string(1, '\0') + std::string(300000, 'x');
    for (bool changed : {true, false}) {
        SCOPED_TRACE(changed ? "last byte changed" : "unchanged");
        scratch_dir d;
        d.write("input.txt", input);
        ASSERT_EQ(d.run(every_chunk, shim_env("3:15:a")).status, 4);
        d.write("input.txt", changed ? input.substr(0, input.size() - 1) + "y" : input);
        const run_result r = d.run(resume);
        EXPECT_EQ(r.status, changed ? 2 : 0) << r.err;
        if (changed) {
            EXPECT_EQ(r.err, "slitbeam: cannot resume: input.txt has changed since the "
                             "checkpoint was written\n");
        }
    }
}

// The state letter of process pid ('T' when stopped), from /proc.
char process_state(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t p = stat.rfind(')');
    return p == std::string::npos || p + 2 >= stat.size() ? '?' : stat[p + 2];
}

// One run per directory. A second run beside one that goes on (here held
// still by SIGSTOP once it has started writing) ends with status 2 and one
// line naming the other process, whatever it was asked to do, and touches
// nothing; the first then ends as if alone. A lock file left by a killed run
// holds nobody back.
TEST(Resume, OneRunPerDirectory) {
    const std::string input = fixture_text("every-step");
    const outcome ref = run_fixture(input, {"-j", "2"});
    scratch_dir d;
    d.write("input.txt", input);
    const std::string pid_file = d.root + "/first.pid";
    const std::string cmd =
        "cd " + shell_quote(d.path) + " && " + shim_env("0:19:a") + " " +
        shell_quote(slitbeam_binary()) + " -j 2 >" + shell_quote(d.root + "/first.out") + " 2>" +
        shell_quote(d.root + "/first.err") + " </dev/null & echo $! >" + shell_quote(pid_file);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    int pid = 0;
    for (int i = 0; i < 2000 && pid == 0; ++i) {
        pid = std::atoi(read_file(pid_file).c_str());
        if (pid == 0) usleep(5000);
    }
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 4000 && process_state(pid) != 'T'; ++i)
        usleep(5000);
    ASSERT_EQ(process_state(pid), 'T') << "the first run did not stop where it should";
    const std::string output = d.read("output.txt");
    const std::string line = "slitbeam: another run (process " + std::to_string(pid) +
                             ") holds slitbeam.lock in this directory: wait for it to end, or "
                             "run in another directory\n";
    // A changed input.txt must not be read either.
    d.write("input.txt", fixture_text("cadence"));
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, resume}) {
        const run_result r = d.run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, line);
        EXPECT_EQ(d.read("output.txt"), output);
        EXPECT_FALSE(d.exists(checkpoint_file));
    }
    d.write("input.txt", input);
    kill(pid, SIGCONT);
    // It is the shell's child, not this process's: its end is watched in /proc
    // (gone, or a zombie nobody reaps).
    auto running = [pid] { return kill(pid, 0) == 0 && process_state(pid) != 'Z'; };
    for (int i = 0; i < 6000 && running(); ++i)
        usleep(5000);
    EXPECT_FALSE(running()) << "the first run did not end";
    EXPECT_EQ(read_file(d.root + "/first.err"), ref.r.err);
    EXPECT_TRUE(d.read("output.txt") == ref.output);
    EXPECT_EQ(d.read("outscreen.txt"), ref.outscreen);
    // The lock file stays; nobody holds it now.
    EXPECT_TRUE(d.exists("slitbeam.lock"));
    const run_result again = d.run({"-j", "2"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(d.read("output.txt") == ref.output);
}

} // namespace

// Refusals: a checkpoint that is missing, cut, damaged, of another format or
// of another input.txt, or an output.txt that lost what it recorded.

std::uint64_t fnv(const std::string& bytes) {
    std::uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// Every file of a directory with its contents, but for the lock that every
// run takes first (slitbeam.lock, which holds the number of its process).
std::map<std::string, std::string> files_of(const scratch_dir& d) {
    std::map<std::string, std::string> m;
    for (const auto& e : std::filesystem::directory_iterator(d.path))
        if (e.path().filename() != "slitbeam.lock")
            m[e.path().filename().string()] = read_file(e.path().string());
    return m;
}

// A run of tests/fixtures/warnings stopped in step 710 of 1000: its
// checkpoint holds a histogram with counts, particles with marks and an
// output.txt shorter than the complete one.
struct stopped_run {
    std::string input, output, checkpoint;
    bool has_checkpoint = true; // false: no slitbeam.ckpt at all
};

const stopped_run& stopped() {
    static const stopped_run s = [] {
        stopped_run r;
        r.input = fixture_text("warnings");
        scratch_dir d;
        d.write("input.txt", r.input);
        const run_result st = d.run(every_chunk, shim_env("4:15:a"));
        EXPECT_EQ(st.status, 4) << st.err;
        r.output = d.read("output.txt");
        r.checkpoint = d.read(checkpoint_file);
        return r;
    }();
    return s;
}

// The layout of the checkpoint of stopped(): 128 bytes of header, 6 reals of
// histogram, 62 records of 120 bytes, and the tail: the cap on adaptive
// steps (none) and the count of held warnings (none).
constexpr std::size_t hist_at = 128, records_at = hist_at + 6 * 8, record = 120;
constexpr std::size_t tail_at = records_at + 62 * record, held_at = tail_at + 8,
                      checkpoint_size = held_at + 8;

// Puts the stopped run into d with its files changed by how, runs --resume
// and checks the refusal: status 2, the one line expected (it starts with
// one of whys), and not a byte changed on disk.
void expect_refused(const std::string& how, const std::vector<std::string>& whys,
                    void (*change)(stopped_run&, std::size_t), std::size_t arg = 0) {
    SCOPED_TRACE(how);
    stopped_run s = stopped();
    change(s, arg);
    scratch_dir d;
    d.write("input.txt", s.input);
    if (!s.output.empty()) d.write("output.txt", s.output);
    if (s.has_checkpoint) d.write(checkpoint_file, s.checkpoint);
    const auto before = files_of(d);
    const run_result r = d.run({"--resume", "-j", "2"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(std::any_of(whys.begin(), whys.end(), [&](const std::string& why) {
        return r.err.rfind("slitbeam: cannot resume: " + why, 0) == 0;
    })) << r.err;
    EXPECT_TRUE(files_of(d) == before) << "the files on disk changed";
}
void expect_refused(const std::string& how, const std::string& why,
                    void (*change)(stopped_run&, std::size_t), std::size_t arg = 0) {
    expect_refused(how, std::vector<std::string>{why}, change, arg);
}

TEST(Resume, RefusesWhatDoesNotFitTheRun) {
    const stopped_run& s = stopped();
    ASSERT_EQ(s.checkpoint.size(), checkpoint_size);
    const std::string cut = "slitbeam.ckpt is ";
    const std::string bad_length = " bytes long where " + std::to_string(checkpoint_size) +
                                   " are expected: it is truncated or damaged";
    const struct {
        const char* how;
        std::size_t length; // the checkpoint cut or grown to this length
        std::string why;
    } lengths[] = {
        {"empty", 0, "slitbeam.ckpt is truncated: it ends inside its header"},
        {"cut inside the header", 100, "slitbeam.ckpt is truncated: it ends inside its header"},
        {"cut inside the histogram", hist_at + 20, cut + std::to_string(hist_at + 20) + bad_length},
        {"cut inside the records", records_at + 10 * record + 7,
         cut + std::to_string(records_at + 10 * record + 7) + bad_length},
        {"cut inside the count of held warnings", held_at + 3,
         cut + std::to_string(held_at + 3) + bad_length},
        {"one byte long", checkpoint_size + 1,
         cut + std::to_string(checkpoint_size + 1) + bad_length},
    };
    for (const auto& l : lengths)
        expect_refused(
            l.how, l.why, [](stopped_run& r, std::size_t n) { r.checkpoint.resize(n, '\n'); },
            l.length);
    expect_refused("a count of held warnings beyond the file's end",
                   "slitbeam.ckpt is damaged: its count of held screen warnings does not fit",
                   [](stopped_run& r, std::size_t) { r.checkpoint[held_at] = 1; });

    expect_refused("no checkpoint", "cannot read slitbeam.ckpt: No such file or directory",
                   [](stopped_run& r, std::size_t) { r.has_checkpoint = false; });
    expect_refused("output.txt missing", "output.txt: No such file or directory",
                   [](stopped_run& r, std::size_t) { r.output.clear(); });
    expect_refused("output.txt one byte shorter than recorded",
                   "output.txt is " + std::to_string(s.output.size() - 1) +
                       " bytes long, shorter than the " + std::to_string(s.output.size()) +
                       " bytes the checkpoint recorded",
                   [](stopped_run& r, std::size_t) { r.output.pop_back(); });
    expect_refused("one character of the title changed",
                   "input.txt has changed since the checkpoint was written",
                   [](stopped_run& r, std::size_t) { r.input[0] ^= 0x20; });
    expect_refused("one character of a comment changed",
                   "input.txt has changed since the checkpoint was written",
                   [](stopped_run& r, std::size_t) { r.input[r.input.find("nmax")] = 'N'; });
    // The reader has no need of the lines after the last bar; the digest
    // covers them all the same.
    expect_refused("a line added after the bars",
                   "input.txt has changed since the checkpoint was written",
                   [](stopped_run& r, std::size_t) { r.input += "a note after the bars\n"; });
    // output.txt of the recorded length, but not the bytes the checkpoint
    // recorded: its first, a middle and its last byte changed, or the whole
    // file replaced by another run's of the same length.
    const std::string changed_output =
        "output.txt has changed since the checkpoint was written: its first " +
        std::to_string(s.output.size()) + " bytes do not match the checkpoint's digest of them";
    expect_refused("first byte of output.txt changed", changed_output,
                   [](stopped_run& r, std::size_t) { r.output[0] ^= 0x01; });
    expect_refused("a byte inside output.txt changed", changed_output,
                   [](stopped_run& r, std::size_t) { r.output[r.output.size() / 2] ^= 0x01; });
    expect_refused("last recorded byte of output.txt changed", changed_output,
                   [](stopped_run& r, std::size_t) { r.output.back() ^= 0x01; });
    expect_refused("output.txt replaced by one of the same length", changed_output,
                   [](stopped_run& r, std::size_t) {
                       std::string other(r.output.size(), ' ');
                       for (std::size_t i = 80; i < other.size(); i += 81)
                           other[i] = '\n';
                       r.output = other;
                   });
    // Format version 2, the one before the adaptive mode and the digest of
    // output.txt, with a header digest that fits it: only the version is wrong.
    expect_refused("format version 2",
                   "slitbeam.ckpt has format version 2; this slitbeam reads "
                   "version 5",
                   [](stopped_run& r, std::size_t) {
                       r.checkpoint[8] = 2;
                       const std::uint64_t h =
                           fnv(r.checkpoint.substr(0, 120) +
                               r.checkpoint.substr(hist_at, records_at - hist_at));
                       std::memcpy(r.checkpoint.data() + 120, &h, 8);
                   });
}

// Any byte of the checkpoint flipped: the resume is refused, with the blame
// on the checkpoint. (No byte of the format is free: the header digest covers
// the header with its reserved bytes and the histogram, the records' digest
// every byte of every record.)
TEST(Resume, RefusesEveryFlippedByte) {
    ASSERT_EQ(stopped().checkpoint.size(), checkpoint_size);
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < records_at + record; ++i)
        offsets.push_back(i); // header, histogram, the first record
    for (std::size_t r : {7, 30})
        for (std::size_t i : {0, 8, 16, 24, 32, 39, 40, 47, 48, 49, 55})
            // x, y, vx, vy, e0, the closest pass, marks, padding
            offsets.push_back(records_at + r * record + i);
    for (std::size_t i = tail_at - record; i < checkpoint_size; ++i)
        offsets.push_back(i); // the last record, the tail
    for (std::size_t at : offsets) {
        // A damaged size field of the header (nmax, ns) changes the length
        // the checkpoint should have; any other byte fails a digest.
        const std::vector<std::string> why =
            at < 8    ? std::vector<std::string>{"slitbeam.ckpt is not a slitbeam checkpoint"}
            : at < 12 ? std::vector<std::string>{"slitbeam.ckpt has format version "}
            : at >= held_at
                ? std::vector<std::string>{"slitbeam.ckpt is damaged: its count of held"}
            : at >= tail_at
                ? std::vector<std::string>{"slitbeam.ckpt is damaged: its header digest"}
            : at >= records_at
                ? std::vector<std::string>{"slitbeam.ckpt is damaged: the particle records"}
                : std::vector<std::string>{"slitbeam.ckpt is damaged: ",
                                           "slitbeam.ckpt is " + std::to_string(checkpoint_size) +
                                               " bytes long where "};
        expect_refused(
            "byte " + std::to_string(at) + " flipped", why,
            [](stopped_run& r, std::size_t i) { r.checkpoint[i] ^= static_cast<char>(0xff); }, at);
    }
}

// A checkpoint of the version before, 4, which held the mode alone in bytes
// 36 to 39 and told HDF5 results by a length of output.txt of -1, still
// resumes, to the results of the run made in one go.
TEST(Resume, APreviousVersionCheckpointResumes) {
    std::vector<std::vector<std::string>> formats = {{}};
#if SLITBEAM_HAS_HDF5
    formats.push_back({"--format", "hdf5"});
#endif
    const std::string input = fixture_text("warnings");
    for (const std::vector<std::string>& format : formats) {
        const bool hdf5 = !format.empty();
        SCOPED_TRACE(hdf5 ? "hdf5" : "text");
        scratch_dir whole;
        whole.write("input.txt", input);
        ASSERT_EQ(whole.run(format).status, 0);
        scratch_dir d;
        d.write("input.txt", input);
        ASSERT_EQ(d.run(format + every_chunk, shim_env("4:15:a")).status, 4);
        std::string c = d.read(checkpoint_file);
        ASSERT_EQ(c.size(), checkpoint_size);
        // Version 5 records the format (0 text, 1 hdf5) in bytes 38 and 39.
        std::int16_t method = -1, recorded = -1;
        std::memcpy(&method, c.data() + 36, 2);
        std::memcpy(&recorded, c.data() + 38, 2);
        EXPECT_EQ(method, 0);
        EXPECT_EQ(recorded, hdf5 ? 1 : 0);
        // As version 4 wrote it: the version, the mode in 32 bits, and the
        // header's digest over the header, the histogram and the tail.
        const std::uint32_t version = 4;
        const std::int32_t mode = method;
        std::memcpy(c.data() + 8, &version, 4);
        std::memcpy(c.data() + 36, &mode, 4);
        const std::uint64_t self =
            fnv(c.substr(0, 120) + c.substr(hist_at, records_at - hist_at) + c.substr(tail_at));
        std::memcpy(c.data() + 120, &self, 8);
        d.write(checkpoint_file, c);
        const run_result r = d.run(format + resume);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(d.read("outscreen.txt") == whole.read("outscreen.txt"));
        EXPECT_FALSE(d.exists(checkpoint_file));
        if (hdf5) {
            // The same HDF5 files (their dates differ).
            const auto names = [](const scratch_dir& in) {
                std::vector<std::string> n;
                for (const auto& [name, bytes] : files_of(in))
                    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".h5") == 0)
                        n.push_back(name);
                return n;
            };
            EXPECT_FALSE(d.exists("output.txt"));
            EXPECT_EQ(names(d), names(whole));
            EXPECT_GE(names(d).size(), 3u);
        } else {
            EXPECT_TRUE(d.read("output.txt") == whole.read("output.txt"));
        }
    }
}

namespace {

// The checkpoint c sealed again after a change: the records' digest (the
// sum over the particles of a mix of each one's digest) and the header's.
void reseal(std::string& c) {
    std::int32_t nmax = 0, ns = 0;
    std::memcpy(&nmax, c.data() + 24, 4);
    std::memcpy(&ns, c.data() + 28, 4);
    const std::size_t hist = 128, records = hist + 8 * static_cast<std::size_t>(ns);
    const std::size_t tail = records + record * static_cast<std::size_t>(nmax);
    const auto mix = [](std::uint64_t z) {
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    };
    std::uint64_t sum = 0;
    for (long long p = 0; p < nmax; ++p)
        sum += mix(fnv(std::string(reinterpret_cast<const char*>(&p), 8) +
                       c.substr(records + record * static_cast<std::size_t>(p), record)));
    std::memcpy(c.data() + 56, &sum, 8);
    const std::uint64_t self =
        fnv(c.substr(0, 120) + c.substr(hist, records - hist) + c.substr(tail));
    std::memcpy(c.data() + 120, &self, 8);
}

} // namespace

// A crafted checkpoint whose digests all hold: a state, a clock or a screen
// count that is not a number, or step counts that no run reaches (they
// would overflow as the run adds to them), refused with the blame on the
// checkpoint; in the fixed step and the adaptive mode.
TEST(Resume, RefusesRecordsNoRunWritesWhateverTheirDigests) {
    const double nan = std::nan("");
    const std::int64_t most = INT64_MAX;
    const struct {
        const char* label;
        std::vector<std::string> mode;
        std::size_t at; // offset in the checkpoint of the 8 bytes changed
        std::string bytes;
        std::string why;
    } cases[] = {
        {"a NaN x",
         {},
         records_at + 7 * record,
         std::string(reinterpret_cast<const char*>(&nan), 8),
         "the record of particle 8 holds a state or an energy that is not a number"},
        {"a NaN energy",
         {},
         records_at + 30 * record + 32,
         std::string(reinterpret_cast<const char*>(&nan), 8),
         "the record of particle 31 holds a state or an energy that is not a number"},
        {"a NaN screen count",
         {},
         hist_at + 8,
         std::string(reinterpret_cast<const char*>(&nan), 8),
         "screen bin 2 holds the count NaN, which is no count of particles"},
        {"a NaN clock",
         {"--adaptive", "1e-8"},
         records_at + 2 * record + 56,
         std::string(reinterpret_cast<const char*>(&nan), 8),
         "the record of particle 3 holds a clock that is not a number"},
        {"accepted steps of INT64_MAX",
         {"--adaptive", "1e-8"},
         records_at + 2 * record + 96,
         std::string(reinterpret_cast<const char*>(&most), 8),
         "the record of particle 3 holds counts of steps that no run reaches (above 2^50 on a "
         "process)"},
        {"force evaluations of INT64_MAX",
         {"--adaptive", "1e-8"},
         records_at + 61 * record + 88,
         std::string(reinterpret_cast<const char*>(&most), 8),
         "the record of particle 62 holds counts of steps that no run reaches (above 2^50 on a "
         "process)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        scratch_dir d;
        d.write("input.txt", fixture_text("warnings"));
        std::vector<std::string> args = c.mode;
        args.insert(args.end(), every_chunk.begin(), every_chunk.end());
        ASSERT_EQ(d.run(args, shim_env("4:15:a")).status, 4);
        std::string k = d.read(checkpoint_file);
        ASSERT_GE(k.size(), c.at + 8);
        k.replace(c.at, 8, c.bytes);
        reseal(k);
        d.write(checkpoint_file, k);
        const auto before = files_of(d);
        args = c.mode;
        args.push_back("--resume");
        const run_result r = d.run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err, "slitbeam: cannot resume: slitbeam.ckpt is damaged: " + c.why + "\n");
        EXPECT_TRUE(files_of(d) == before) << "the files on disk changed";
    }
    // Resealed unchanged, a checkpoint resumes: the seal is the program's.
    scratch_dir d;
    d.write("input.txt", fixture_text("warnings"));
    std::vector<std::string> args = {"--adaptive", "1e-8"};
    args.insert(args.end(), every_chunk.begin(), every_chunk.end());
    ASSERT_EQ(d.run(args, shim_env("4:15:a")).status, 4);
    std::string k = d.read(checkpoint_file);
    reseal(k);
    EXPECT_TRUE(k == d.read(checkpoint_file));
}

// slitbeam as a library: one call runs a whole beam, as the program does,
// and returns what it came to. The call never ends the process, installs no
// signal handler and writes nothing on the standard streams unless its
// observer does; files are written only in the directory it is given.
//
//     slitbeam::run_options o;
//     o.adaptive = 1e-10;
//     slitbeam::result r = slitbeam::run(slitbeam::setup::from_file("input.txt"), o);
//     if (r.how != slitbeam::status::complete) { /* r.message says why */ }
//
// One run at a time in a process: a second call waits for the first. A run
// with a directory takes its relative names there and never changes the
// process's working directory. In an MPI build every process of the run
// makes the call together.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the shared library exports: this header, nothing else.
#if defined(__GNUC__)
#define SLITBEAM_API __attribute__((visibility("default")))
#else
#define SLITBEAM_API
#endif

namespace slitbeam {

// How a run ended. The numbers are the program's exit statuses.
enum class status : int {
    complete = 0,      // every step taken, every file written
    out_of_memory = 1, // a table could not be obtained
    failed = 2,        // the parameter file or an option is unusable, or a file could not be
                       // read or written (message says which)
    stopped = 3,       // a particle diverged, or the adaptive step fell to its floor
    interrupted = 4,   // stopped on request (a signal, request_stop, the observer)
    energy = 5,        // with strict: complete, but the energy check failed
};

enum class output_format { text, hdf5 };

// The parameter file a run reads: a file by name (relative to the run's
// directory), or the text of one held in memory; or with toml, a setup file
// (docs/setups.md) so.
struct setup {
    std::string file;  // read when text is empty
    std::string text;  // the whole parameter file
    std::string name;  // how messages name the file or the text (empty: its path, or input.txt)
    bool toml = false; // a setup file rather than a parameter file
    bool held = false; // text holds the whole file, even an empty one

    static setup from_file(std::string path) {
        setup s;
        s.file = std::move(path);
        s.name = s.file;
        return s;
    }
    static setup from_text(std::string text, std::string name = "input.txt") {
        setup s;
        s.text = std::move(text);
        s.name = std::move(name);
        s.held = true;
        return s;
    }
    static setup from_setup_file(std::string path) {
        setup s = from_file(std::move(path));
        s.toml = true;
        return s;
    }
    static setup from_setup_text(std::string text, std::string name = "setup.toml") {
        setup s = from_text(std::move(text), std::move(name));
        s.toml = true;
        return s;
    }
};

// What the command-line options choose, with the same defaults.
struct run_options {
    int threads = -1;               // -j N; 0 every core, -1 OMP_NUM_THREADS or the CPU set
    double adaptive = 0;            // --adaptive TOL; 0: the fixed step
    double max_step = 0;            // --max-step H (adaptive only); 0: no cap
    std::string method;             // --method NAME; empty: the one --adaptive chooses
    double energy_tolerance = 1e-3; // --energy-tolerance X
    bool strict = false;            // --strict: a failed energy check or self-check is
                                    // status energy
    int check_sample = 64;          // --check-sample N: the self-check's sample; 0: none
    double accuracy = 1e-3;         // --accuracy X: the self-check's bound on positions
    bool quiet = false;             // -q: no warnings about the input, no summary lines
    // Where the run's files go (output.txt, outscreen.txt, the checkpoint,
    // the summary). Empty: no file is written at all, and the results come
    // back in memory only (the result's screen and snapshots).
    std::string directory;
    output_format format = output_format::text; // --format (with a directory)
    std::string summary;                        // --summary FILE (with a directory)
    double checkpoint_every = 900;              // --checkpoint-every SECONDS
    bool resume = false;                        // --resume
    // Whether the result hands back the histogram and the summary (a run
    // without a directory hands them back, and its snapshots, always).
    bool keep_results = true;
};

// Told what the run has to say, on the calling thread (never on a stepping
// thread) of the printing process. The default methods drop it all.
class SLITBEAM_API observer {
  public:
    virtual ~observer() = default;
    // Text the program writes on standard output (the echo of the input,
    // itmax, the screen warnings), in pieces.
    virtual void output(std::string_view text) { (void)text; }
    // A message line the program writes on standard error ("slitbeam: ..."),
    // without its line feed.
    virtual void message(std::string_view line) { (void)line; }
    // Whether progress is wanted: then progress is called about every
    // progress_interval seconds of stepping with the step reached of steps.
    virtual bool wants_progress() const { return false; }
    virtual double progress_interval() const { return 0.5; }
    virtual void progress(long long step, long long steps) {
        (void)step;
        (void)steps;
    }
    // Asked between pieces of work (with progress, at least every
    // progress_interval seconds): true stops the run as a signal does.
    virtual bool stop_requested() { return false; }
};

// The observer of the program itself: standard output and standard error,
// with the progress line on a terminal.
SLITBEAM_API observer& standard_streams();

// The histogram of the screen.
struct screen {
    std::vector<std::int64_t> counts; // bins 1..ns
    std::vector<double> positions;    // each bin's position as outscreen.txt gives it
    std::vector<double> edges;        // ns + 1 edges, -yd/2 to +yd/2
};

// The snapshots of this process's particles, every value as the run held it.
struct snapshots {
    int particles = 0;         // rows per snapshot
    std::vector<int> id;       // particle numbers (from 1) of the rows
    std::vector<int> step;     // per snapshot
    std::vector<double> time;  // per snapshot
    std::vector<double> state; // snapshot-major: x, y, vx, vy of each row
};

struct result {
    status how = status::complete;
    std::string message;        // the last message line of a run that did not complete
    screen hist;                // complete runs (and runs stopped by a diverging particle)
    snapshots snaps;            // runs without a directory
    bool input_refused = false; // the parameter file did not read, or its values were refused
    std::string summary; // the summary JSON (as --summary writes it), when the run got that far
    std::vector<std::string> warnings; // the warning lines, without "slitbeam: warning: "
};

// Runs the beam of s with the options o, telling what happens to watch.
SLITBEAM_API result run(const setup& s, const run_options& o, observer& watch);
// The same without an observer: nothing is told.
SLITBEAM_API result run(const setup& s, const run_options& o = {});

// Asks the run under way to stop at its next piece of work, as SIGINT does.
// Asked while no run is under way, it stops the next run before its first
// step (status interrupted, nothing written); a run's end forgets a stop
// asked during it. Safe from any thread and from a signal handler.
SLITBEAM_API void request_stop();

// The values of a parameter file by name, as read (before a two-slit nmax
// is made even).
struct parameters {
    std::string title;
    int nmax = 0;
    double tmax = 0, delta_t = 0;
    int nslit = 0, nout = 0, ns = 0;
    double vx0 = 0, vy0 = 0, xd = 0, yd = 0, xs = 0, ys = 0, y1 = 0, q = 0, rx0 = 0, yrange = 0;
    std::vector<double> xbar, ybar;
};

// The named numbers of parameters in the order of the file (the title
// before them, the bars after): each an integer or a real member, and the
// group (line) of the file that holds it, from 2.
struct parameter_field {
    const char* name;
    int parameters::*integer;
    double parameters::*real;
    int group;
};
SLITBEAM_API const std::vector<parameter_field>& parameter_fields();

// Reads s into p; complete, or the status and message of a file that does
// not read (the program's message, without "slitbeam: ").
SLITBEAM_API status read_parameters(const setup& s, parameters& p, std::string& message);
// The parameter file of p, every real in the shortest form that reads back
// the same.
SLITBEAM_API std::string parameter_text(const parameters& p);

// The text of output.txt for snapshots held in memory, as the program writes
// it: the bars (xbar, ybar) first, then each snapshot's header and rows. With
// the snapshots of a whole run (one process) it is the program's output.txt
// byte for byte.
SLITBEAM_API std::string output_text(const snapshots& s, const std::vector<double>& xbar,
                                     const std::vector<double>& ybar);
// The text of outscreen.txt for a histogram: each bin's position and count.
SLITBEAM_API std::string screen_text(const screen& h);

// The version of the library ("1.0.0").
SLITBEAM_API const char* version();

} // namespace slitbeam

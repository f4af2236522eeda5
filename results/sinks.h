// Where a run's results go: a result sink takes the snapshots as the run
// reaches them and the screen histogram at its end, in one format (formats.h
// lists them). The run calls nothing but this interface, so a sink need not
// write a file at all: one that keeps the results in memory gives an empty
// failed_name and no end files.
#pragma once

#include "alongside.h"
#include "check_figures.h"
#include "console.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Told of the bytes of a file as they are written: offset, data and len of
// each write that went through, on the thread that made it, one write at a
// time. A file written from the front comes in order; a file written by
// several processes comes with the gaps that the others' shares leave.
class written_bytes {
  public:
    virtual void wrote(long long offset, const char* data, std::size_t len) = 0;

  protected:
    ~written_bytes() = default;
};

// Every call below is made by every process at the same point of the run,
// but for the histogram's, made by the printing process alone.
class result_sink {
  public:
    virtual ~result_sink() = default;
    // Starts the snapshots of a new run. Agreed errno value or 0.
    virtual int create() = 0;
    // Continues a run whose checkpoint recorded length (length_after).
    virtual int reopen(long long length) = 0;
    // The snapshot of step it at time t (see snapshot_file::output).
    virtual int output(int it, double t, alongside_rows* also = nullptr) = 0;
    // Before the steps of a chunk that ends with the snapshot of step it:
    // the work on this process's rows that the stepping threads are to do
    // on each block of them as soon as it has reached step it (with also's
    // beside), so that output(it, ...) finds it done and leaves also alone;
    // nullptr where output does it all. A chunk that paused and goes on
    // asks again for the same step, and the rows done stay done. When the
    // run never takes that snapshot (a divergence, a stop), what was done
    // is left unused.
    virtual alongside_rows* rows_ahead(int it, alongside_rows* also) {
        (void)it;
        (void)also;
        return nullptr;
    }
    // Writes left to be done behind the steps, or nullptr.
    virtual beside_steps* writes_left() = 0;
    // The outcome of the writes since the last settle: agreed errno value or
    // 0. With every, each snapshot given to output is written by then; else
    // writes that go on beside the steps may be told at a later settle.
    virtual int settle(bool every) = 0;
    virtual int sync() = 0;
    virtual int close() = 0;
    // What a checkpoint after step it records of the snapshots written.
    virtual long long length_after(int it) const = 0;
    // The file that the last failure was about, for its message (empty
    // when it was about no file).
    virtual const char* failed_name() const = 0;

    // The printing process, before the first step: obtains what writing the
    // histogram at the end needs (std::bad_alloc when it cannot be had), so
    // that the end of a run needs no memory it may not get.
    virtual void reserve_histogram() {}
    // The printing process: writes the histogram ctx.hist (summed over the
    // processes) of the run after step it. The failure names its file.
    virtual file_failure write_histogram(int it) = 0;
    // What the run's checks found, before the histogram is written, for a
    // format whose files carry it.
    virtual void note_verdicts(const run_verdicts& v) { (void)v; }
    // The files written only at the end of a run, which the run makes sure
    // it can create before its first step.
    virtual std::vector<const char*> end_files() const = 0;

    // The files that keep each snapshot in a file of its own (HDF5) also
    // hold the run's identity (run_identity.h), given before create or
    // reopen; what a checkpoint records of them is files_digest (the
    // printing process: errno value or 0), a digest of the names, sizes and
    // bytes of the snapshots synced so far (0 for output.txt, whose digest
    // the checkpoint takes itself). check_earlier,
    // on every process before reopen: whether the snapshots up to step
    // reached are there and, when known (a checkpoint of an older slitbeam
    // holds no digest of them), those the checkpoint recorded; why not, or
    // empty.
    virtual void set_identity(std::uint64_t) {}
    virtual int files_digest(std::uint64_t& d) {
        d = 0;
        return 0;
    }
    virtual std::string check_earlier(int, std::uint64_t, bool) { return {}; }
    // A sink that writes output.txt tells to (given before create or
    // reopen) every write of it that went through, each before the settle,
    // sync or close that waits for it returns.
    virtual void tell_writes(written_bytes*) {}
};

// ---------------------------------------------------------------------------
// The histogram file outscreen.txt, which every format writes.

// Writes the screen histogram to outscreen.txt, one line per bin: position on
// the screen and count; synced to disk.
file_failure outhist(const double* hist, double yd, int ns);
// The same with the formatting buffer given, of outhist_buffer_size(ns)
// bytes, obtained before the steps so that the end of a run needs no memory
// it may not get.
file_failure outhist(const double* hist, double yd, int ns, std::vector<char>& buf);
std::size_t outhist_buffer_size(int ns);

// Position of bin k (1..ns) on the screen, -yd/2 for the first bin to +yd/2 for
// the last, computed in extended precision and rounded once. 0.0 when ns is 1.
double bin_position(double yd, int k, int ns);

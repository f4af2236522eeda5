// The HDF5 files of a run as openPMD 1.1.0 lays them out, and their
// metadata: the root group's attributes (the openPMD ones and the run's
// parameters), a snapshot's iteration with its particle records and patch,
// and the histogram's file. Everything here builds a file that HDF5 holds
// open; where its bytes go is the writers' concern (hdf5_image.h,
// hdf5_writer.h).
#pragma once

#include "check_figures.h"
#include "run_context.h"

#include "hdf5_calls.h"

#include <cstdint>
#include <string>

namespace hdf5_out {

// The records of a snapshot, in the order they are written: component c of
// the particle table for c below 4, then the particle numbers.
constexpr int records = 5;
inline constexpr const char* record_paths[records] = {"position/x", "position/y", "velocity/x",
                                                      "velocity/y", "id"};

// Where the records' storage lies in a snapshot file (offsets from its
// start, each of 8 bytes per particle), and the file's length.
struct snapshot_layout {
    long long offset[records] = {};
    long long size = 0;
};

// The rectangle of the particles' positions that a snapshot's particle patch
// gives.
struct patch_bounds {
    double offset[2], extent[2];
};

// The temporary file of name: hidden, and named after a token of this
// process (the same on every process of the run), so that whatever a crashed
// run left under its temporary names (a file, MPI-IO's shared-memory
// semaphore of that name) cannot stand in the way of the next run.
std::string temporary_of(const std::string& name, const std::string& token);

// A token drawn by this process alone, for a file only it writes.
std::string local_token();

// An HDF5 id closed at the end of its scope.
class h5 {
  public:
    h5(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    ~h5() {
        if (id_ >= 0) close_(id_);
    }
    h5(const h5&) = delete;
    h5& operator=(const h5&) = delete;
    operator hid_t() const { return id_; }
    bool ok() const { return id_ >= 0; }
    // Closes now; false when that fails.
    bool close() {
        const hid_t id = id_;
        id_ = -1;
        return id < 0 || close_(id) >= 0;
    }

  private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

// Closes a file of HDF5's, as H5Fclose, for the h5 of a file. HDF5 (1.10)
// frees a file whose closing fails half way but keeps its id, and the
// library's end at the process's exit closes that id once more: a crash
// after the run's message. So the file is flushed first, which does what
// may fail in the closing (the metadata written, the file truncated or
// extended to its allocated size); a file that cannot be flushed is left
// open, and closed, harmlessly, at the library's end.
herr_t close_file(hid_t file);

// The system's reason for the failure on HDF5's error stack (the file
// drivers name errno values in their messages), else EIO; clears the stack.
int failure_errno();

// HDF5 reports failures by return value here, not on standard error.
void quiet_hdf5();

// A new file-access list: HDF5 1.8 file format at least, which keeps any
// number of attributes of any size (the bars), over the given list.
hid_t with_format(hid_t fapl);

// The attributes of the root group of every file of the run: the openPMD
// ones and the run's parameters (every value of input.txt and itmax, the
// title without its trailing blanks, the bars).
struct file_head {
    std::string date, author;
    std::uint64_t identity = 0; // the run's (run_identity.h)
};

// This process's date (with its time zone) and the author named by
// SLITBEAM_AUTHOR (empty without it).
file_head local_head();

// The metadata of a snapshot of the run in ctx into the open file, its
// iteration under data/<group> at time t with the particle patch b; the
// records' storage allocated, never written.
bool write_snapshot_metadata(hid_t file, const run_context& ctx, const file_head& head,
                             const std::string& group, double t, const patch_bounds& b);

// What changes from one snapshot to the next (the name of its iteration,
// its time and its particle patch), written into the open copy of a snapshot
// file whose iteration is data/<from>: it becomes the snapshot of step it at
// time t with the patch b.
bool rewrite_snapshot_metadata(hid_t file, const std::string& from, int it, double t,
                               const patch_bounds& b);

// The whole histogram file of the run in ctx after step it into the open
// file: the counts ctx.hist with the bins' edges and positions under
// "screen", and the counts once more as the openPMD mesh of iteration it.
// With the run's verdicts, when known: "energyCheck" and "selfCheck"
// ("passed", "failed", or "off"), "maxEnergyDrift", and the self-check's
// "selfCheckDeviation", "selfCheckAccuracy", "selfCheckMisplacedBound" and
// "selfCheckSample".
bool write_histogram_content(hid_t file, const run_context& ctx, const file_head& head, int it,
                             const run_verdicts& verdicts);

} // namespace hdf5_out

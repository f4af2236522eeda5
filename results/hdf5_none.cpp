// A build without HDF5: --format hdf5 is refused before a run starts.
#include "hdf5_snapshots.h"

#include <cerrno>

bool hdf5_built() {
    return false;
}

std::string hdf5_snapshot_name(int it) {
    return "output_" + std::to_string(it) + ".h5";
}

std::unique_ptr<result_sink> make_hdf5_snapshots(const run_context&, bool) {
    return nullptr;
}

file_failure write_hdf5_histogram(const run_context&, int, std::uint64_t, const run_verdicts&) {
    return {"outscreen.h5", "create", ENOSYS};
}

// The formats a run's results can be written in (--format NAME). Each is a
// result sink (sinks.h) with a value below and a line in output_formats; the
// run, the command line, the checkpoint and the check of the run's file
// names take everything they need of a format from that line.
#pragma once

#include "run_context.h"
#include "sinks.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// What a checkpoint records of the format: the values are never renumbered.
enum class output_format : std::int32_t { text = 0, hdf5 = 1 };

struct format_entry {
    output_format id;
    const char* name; // on the command line
    const char* note; // after the name in the usage line, or ""
    // Whether this build writes the format, and why not (after
    // "--format NAME: ").
    bool (*built)();
    const char* missing;
    // Every process: the sink of the run in ctx, with its buffers
    // (std::bad_alloc when they cannot be obtained). behind (the same on every
    // process): whether snapshots may be written behind the steps.
    std::unique_ptr<result_sink> (*make)(const run_context& ctx, bool behind);
    // The printing process, under the run's lock, before the first step of a
    // run of another format: removes the results of this format that an
    // earlier run left (files and links, never a directory), so that the
    // tools do not read one run's snapshots beside another's histogram.
    // errno value or 0, with the name it is about.
    int (*remove_results)(std::string& failed);
    // A result of a fixed name beyond output.txt and outscreen.txt, and what
    // it is, that --input and --summary must not name (or nullptr); and the
    // files named after their steps (or nullptr), with what they are.
    const char* fixed_name;
    const char* fixed_role;
    bool (*step_file)(const std::string& base);
    const char* step_role;
};

// Each format's writer.
std::unique_ptr<result_sink> make_text_results(const run_context& ctx, bool behind);
std::unique_ptr<result_sink> make_hdf5_snapshots(const run_context& ctx, bool behind);
bool hdf5_built();
// What result_files.cpp removes of each.
int remove_text_results(std::string& failed);
int remove_hdf5_results(std::string& failed);
// output_<step>.h5, or a temporary of one (.output_<step>.h5[.<token>].part).
bool hdf5_snapshot_file(const std::string& base);

inline constexpr format_entry output_formats[] = {
    {output_format::text, "text", " (output.txt, the default)", [] { return true; }, "",
     make_text_results, remove_text_results, nullptr, nullptr, nullptr, nullptr},
    {output_format::hdf5, "hdf5", "", hdf5_built,
     "this slitbeam was built without HDF5 (install libhdf5-dev, or libhdf5-openmpi-dev for the "
     "MPI build, and build it again)",
     make_hdf5_snapshots, remove_hdf5_results, "outscreen.h5", "the HDF5 histogram the run writes",
     hdf5_snapshot_file, "an HDF5 snapshot file of the run"},
};

const format_entry& format_of(output_format f);
// The format of that name, or nullptr.
const format_entry* format_named(std::string_view name);
// The names for the usage line: "text (output.txt, the default) or hdf5".
std::string format_choices();

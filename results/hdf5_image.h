// The HDF5 file of a snapshot as the printing process builds it: in memory,
// where HDF5's writes cannot fail half-way and the storage of the records,
// never written there, costs nothing; then copied with plain calls into the
// snapshot's file, all but the records, which every process writes itself.
// Built once for every number of digits of the step (the pattern), and
// copied and changed where a snapshot differs, rather than built anew.
#pragma once

#include "hdf5_file.h"
#include "parallel.h"
#include "run_context.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace hdf5_out {

// Pieces of a file: (offset, bytes).
using file_pieces = std::vector<std::pair<long long, std::vector<char>>>;

// A file that HDF5 builds where its writes do not meet the disk: in
// /dev/shm (memory) where that directory takes files, else beside the
// results; the storage of large datasets, never written, costs nothing there
// (the file is sparse). Made anew for every file under a name of this
// process's own, and removed as soon as HDF5 has closed it, so that only the
// descriptor held here reaches it.
class file_image {
  public:
    file_image();
    ~file_image();
    file_image(const file_image&) = delete;
    file_image& operator=(const file_image&) = delete;
    // Before HDF5 creates the file: its name, made anew (never through a
    // link). errno value or 0.
    int begin();
    const std::string& path() const { return path_; }
    // After HDF5 has closed it: keeps it open and removes its name. errno
    // value or 0.
    int take();
    long long size() const;
    // Writes the image's bytes at the same offsets into f, all but the
    // storage of the records of nmax particles that layout gives (each
    // process writes its own share of those). errno value or 0.
    int copy_to(par::shared_file& f, const snapshot_layout& layout, int nmax) const;
    // The same into the file of descriptor fd.
    int copy_to(int fd, const snapshot_layout& layout, int nmax) const;
    // The image's bytes but the records' storage of nmax particles that
    // layout gives, as pieces (offset, bytes). errno value or 0.
    int pieces(const snapshot_layout& layout, int nmax, file_pieces& out) const;
    // After begin: the file holds the pieces at their offsets and is size
    // bytes long (sparse elsewhere). errno value or 0.
    int fill_with(const file_pieces& parts, long long size) const;
    // The whole image as a file of its own, name (made anew, never
    // through a link). errno value or 0.
    int copy_to(const std::string& name) const;

  private:
    template <class Write>
    int copy_with(const snapshot_layout& layout, int nmax, Write&& write) const;

    std::string path_;
    int fd_ = -1;
};

// What the printing process makes a snapshot file of: its file built by
// HDF5 in memory, where its records' storage lies in it, and its patch.
struct snapshot_build {
    file_image image;
    snapshot_layout layout;
    patch_bounds bounds{};
};

// The printing process: the images of the snapshots of the run in ctx, with
// the root attributes of head, from the pattern of each number of digits of
// the step (its iteration named by that many zeros), which every snapshot
// of such a step copies and changes where it differs. The patterns are made
// again after clear (the root attributes changed).
class snapshot_images {
  public:
    // SLITBEAM_HDF5_PATTERN=0: every file built anew.
    snapshot_images(const run_context& ctx, const file_head& head);
    // Whether snapshots are made from the patterns.
    bool patterned() const { return !patterns_off_; }
    void clear() { patterns_.clear(); }
    // Builds the file of the snapshot of step it at time t in b.image (with
    // the patch b.bounds), with its records' storage left unwritten, and
    // notes where that storage lies in b.layout. errno value or 0.
    int build(snapshot_build& b, int it, double t);
    // The pattern of k digits, made in b (with time t) when there is none
    // yet, and made says so. errno value or 0.
    int make_pattern(snapshot_build& b, std::size_t k, double t, bool& made);
    // Where the records lie in the snapshots of k digits (after
    // make_pattern).
    const snapshot_layout& layout_of(std::size_t k) const { return patterns_[k].layout; }

  private:
    struct pattern {
        file_pieces pieces;
        snapshot_layout layout;
    };
    // b.image as build leaves it, from the pattern of it's number of digits
    // (made first when there is none).
    int pattern_image(snapshot_build& b, int it, double t);
    // Builds the file in b.image with HDF5, its iteration data/<group>; the
    // records' places into b.layout.
    int make_image(snapshot_build& b, const std::string& group, double t);
    // Opens the copy of a pattern in b.image (its iteration data/<from>)
    // with HDF5 and makes it the snapshot of step it.
    int rewrite_image(snapshot_build& b, const std::string& from, int it, double t);

    const run_context& ctx_;
    const file_head& head_;
    std::vector<pattern> patterns_; // by the number of digits
    bool patterns_off_ = false;
};

} // namespace hdf5_out

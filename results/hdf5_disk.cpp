// The HDF5 snapshots on the disk: what a killed run left, the files made
// durable with the description that names them, and the digest of them that
// a checkpoint records and a resumed run checks.
#include "file_safety.h"
#include "hdf5_writer.h"
#include "parallel.h"
#include "result_files.h"
#include "snapshots.h"
#include "xdmf_description.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <xxhash.h>

namespace hdf5_out {

namespace {

// Whether n is the name of a snapshot file.
bool snapshot_name(const std::string& n) {
    return n != "outscreen.h5" && n != xdmf_name && hdf5_result_name(n);
}

} // namespace

int probe_create(const std::string& name) {
    const int fd = create_exclusive(name.c_str());
    if (fd < 0) return errno;
    return ::close(fd) == 0 ? 0 : errno;
}

int remove_leftovers(bool snapshots) {
    DIR* d = ::opendir(at_run(".").c_str());
    if (d == nullptr) return errno;
    int err = 0;
    struct stat st {};
    while (const dirent* e = ::readdir(d)) {
        const std::string t = temporary_for(e->d_name);
        const bool ours = !t.empty() ? snapshot_name(t) || t == "outscreen.h5" || t == xdmf_name
                                     : snapshots && snapshot_name(e->d_name);
        if (ours && ::lstat(at_run(e->d_name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
            ::unlink(at_run(e->d_name).c_str()) != 0 && err == 0)
            err = errno;
    }
    ::closedir(d);
    if (snapshots && err == 0 && ::lstat(at_run(xdmf_name).c_str(), &st) == 0 &&
        !S_ISDIR(st.st_mode) && ::unlink(at_run(xdmf_name).c_str()) != 0)
        err = errno;
    return err;
}

void start_writeback(const std::string& name) {
    const int fd = ::open(at_run(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

int add_file(XXH3_state_t* state, const std::string& name, std::vector<char>& buf) {
    const int fd = open_checked(name.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    struct stat st {};
    int err = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (err == 0 && !S_ISREG(st.st_mode)) err = EINVAL;
    const long long size = st.st_size;
    XXH3_64bits_update(state, name.c_str(), name.size() + 1);
    XXH3_64bits_update(state, &size, sizeof size);
    for (long long at = 0; err == 0 && at < size;) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
        } else {
            XXH3_64bits_update(state, buf.data(), static_cast<std::size_t>(n));
            at += n;
        }
    }
    ::close(fd);
    return err;
}

int hdf5_snapshots::files_digest(std::uint64_t& d) {
    int err = 0;
    if (digest_) {
        digest_->collect(true, digested_);
        err = std::exchange(digest_err_, 0);
    }
    for (const std::string& name : undigested_)
        if (err == 0) err = add_file(files_, name, read_buf_);
    undigested_.clear();
    d = XXH3_64bits_digest(files_);
    return err;
}

int hdf5_snapshots::sync() {
    if (pool_ && shared_ && !broken_) {
        if (const int err = settle_shared(true); err != 0) return err;
    }
    if (pool_) pool_->collect(true, collected_);
    // The snapshots written since the last sync, and the directory that
    // names them, on stable storage.
    int err = 0;
    std::string failed;
    if (par::printing_rank()) {
        // Each goes into the digest that the checkpoint records; then the
        // description of every snapshot so far replaces the last one.
        for (const std::string& name : unsynced_) {
            const int fd = ::open(at_run(name).c_str(), O_RDONLY | O_CLOEXEC);
            int e = fd < 0 ? errno : ::fsync(fd) == 0 ? 0 : errno;
            if (fd >= 0) ::close(fd);
            if (e == 0 && !digest_) undigested_.push_back(name);
            if (e != 0 && err == 0) {
                err = e;
                failed = name;
            }
        }
        unsynced_.clear();
        if (err == 0 && described_ != steps_.size()) {
            err = write_xdmf(ctx_, steps_, temporary_of(xdmf_name, token_));
            if (err != 0) failed = xdmf_name;
            described_ = steps_.size();
        }
        const int dir = ::open(at_run(".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int e = dir < 0 ? errno : ::fsync(dir) == 0 ? 0 : errno;
        if (dir >= 0) ::close(dir);
        if (e != 0 && err == 0) {
            err = e;
            failed = ".";
        }
    }
    err = par::agree_errors(err);
    if (err != 0) {
        par::broadcast(failed);
        failed_ = failed;
    }
    return err;
}

std::string hdf5_snapshots::check_earlier(int reached, std::uint64_t recorded, bool known) {
    // The printing process reads them in the order they were written, as
    // sync did, and says which one is missing or not a file; a file that is
    // there but changed shows in the digest of them all.
    std::string why;
    if (par::printing_rank()) {
        XXH3_64bits_reset(files_);
        steps_.clear();
        undigested_.clear();
        for (int it = 0; it <= reached && why.empty(); ++it) {
            if (it != 0 && !is_snapshot_step(ctx_.p, it)) continue;
            const std::string name = hdf5_snapshot_name(it);
            struct stat st {};
            if (::lstat(at_run(name).c_str(), &st) != 0) {
                why = name + ": " + error_text(errno) +
                      " (the checkpoint counts it among the snapshots written)";
            } else if (!S_ISREG(st.st_mode)) {
                why = name + " is not a regular file; the checkpoint counts it among the "
                             "snapshots written";
            } else if (const int err = add_file(files_, name, read_buf_); err != 0) {
                why = "cannot read " + name + ": " + error_text(err);
            }
            steps_.push_back(it);
        }
        if (why.empty() && known && XXH3_64bits_digest(files_) != recorded)
            why = "the snapshot files up to " + hdf5_snapshot_name(steps_.back()) +
                  " have changed since the checkpoint was written: their names, sizes and bytes "
                  "do not match the checkpoint's digest of them";
        described_ = steps_.size();
    }
    par::broadcast(why);
    return why;
}

} // namespace hdf5_out

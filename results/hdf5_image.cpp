// The snapshot files built in memory, and their patterns.
#include "hdf5_image.h"

#include "file_safety.h"
#include "posix_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hdf5_out {

// Only picks a name; nothing exists under it until begin. Writing and searching the directory are
// both asked of /dev/shm, since making a file there takes both.
file_image::file_image() {
    const char* dir = ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm/" : "./";
    path_ = at_run(std::string(dir)) + ".slitbeam-" + std::to_string(::getpid()) + "-" +
            local_token() + ".h5";
}

// The name still exists when begin made the file but take was never reached, as after a failure in
// HDF5. After a take it is already gone and the unlink merely fails.
file_image::~file_image() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
}

// Leaves an empty file under the name, for H5Fcreate to truncate or fill_with to open. The
// descriptor of an earlier image stays open until the next take.
int file_image::begin() {
    const int fd = create_exclusive(path_.c_str());
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

// One object serves snapshot after snapshot: the image taken before is let go here. HDF5 must have
// closed the file first, because afterwards no name leads to it.
int file_image::take() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Saved before the unlink, which may set errno itself.
    const int err = fd_ < 0 ? errno : 0;
    ::unlink(path_.c_str());
    return err;
}

// Needs a take before it; on failure it gives -1 and leaves the reason in errno.
long long file_image::size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

int file_image::copy_to(par::shared_file& f, const snapshot_layout& layout, int nmax) const {
    return copy_with(layout, nmax, [&f](long long at, const char* p, std::size_t n) {
        return f.write_at(at, p, n);
    });
}

int file_image::copy_to(int fd, const snapshot_layout& layout, int nmax) const {
    return copy_with(layout, nmax, [fd](long long at, const char* p, std::size_t n) {
        return par::posix::write_at(fd, at, p, n);
    });
}

// Walks the file from record to record and writes the gaps between them. With nmax 100 each record
// takes 800 bytes: for records at 1000, 1800, 2600, 3400 and 4200 in a file of 6000 bytes, it
// writes 0 to 1000 and 5000 to 6000. Without particles nothing is skipped and the file goes out in
// one piece.
template <class Write>
int file_image::copy_with(const snapshot_layout& layout, int nmax, Write&& write) const {
    std::vector<std::pair<long long, long long>> skip;
    for (const long long at : layout.offset)
        if (nmax > 0) skip.emplace_back(at, at + 8LL * nmax);
    std::sort(skip.begin(), skip.end());
    // An empty span at the file's end, so that the loop also writes what follows the last record.
    skip.emplace_back(layout.size, layout.size);
    std::vector<char> buf;
    long long from = 0;
    for (const auto& [a, b] : skip) {
        if (a > from) {
            buf.resize(static_cast<std::size_t>(a - from));
            if (!par::posix::read_at(fd_, buf.data(), buf.size(), from)) return EIO;
            if (const int e = write(from, buf.data(), buf.size()); e != 0) return e;
        }
        // Never moves backwards, even if one span ended inside another.
        from = std::max(from, b);
    }
    return 0;
}

// The same walk as copy_with, but the bytes are kept, since a pattern outlives the image it was
// read from. After an error, out may hold the pieces read so far.
int file_image::pieces(const snapshot_layout& layout, int nmax, file_pieces& out) const {
    out.clear();
    std::vector<std::pair<long long, long long>> skip;
    for (const long long at : layout.offset)
        if (nmax > 0) skip.emplace_back(at, at + 8LL * nmax);
    std::sort(skip.begin(), skip.end());
    skip.emplace_back(layout.size, layout.size);
    long long from = 0;
    for (const auto& [a, b] : skip) {
        if (a > from) {
            std::vector<char> buf(static_cast<std::size_t>(a - from));
            if (!par::posix::read_at(fd_, buf.data(), buf.size(), from)) return EIO;
            out.emplace_back(from, std::move(buf));
        }
        from = std::max(from, b);
    }
    return 0;
}

int file_image::fill_with(const file_pieces& parts, long long size) const {
    const int fd = open_checked(path_.c_str(), O_WRONLY);
    if (fd < 0) return errno;
    // The length comes first: what no piece covers stays a hole that reads as zeros, so the
    // records' storage takes no room.
    int err = ::ftruncate(fd, size) == 0 ? 0 : errno;
    for (const auto& [at, bytes] : parts)
        if (err == 0) err = par::posix::write_at(fd, at, bytes.data(), bytes.size());
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

int file_image::copy_to(const std::string& name) const {
    const long long n = size();
    if (n < 0) return errno;
    std::vector<char> buf(static_cast<std::size_t>(n));
    if (n > 0 && !par::posix::read_at(fd_, buf.data(), buf.size(), 0)) return EIO;
    const int out = create_exclusive(name.c_str());
    if (out < 0) return errno;
    // Asks for the room before writing, so that a full disk shows here. fallocate refuses a length
    // of 0, hence the 1; a file system without the call is no error, and the writes then find
    // their own room.
    int err = ::fallocate(out, 0, 0, std::max(n, 1LL)) == 0 ? 0 : errno;
    if (err == EOPNOTSUPP || err == ENOSYS) err = 0;
    if (err == 0) err = par::posix::write_at(out, 0, buf.data(), buf.size());
    // On disk before it takes its name: the run's checkpoint goes once
    // the histogram is written.
    if (err == 0) err = par::posix::sync(out);
    if (::close(out) != 0 && err == 0) err = errno;
    return err;
}

// Both references must outlive this object. A change in head reaches only patterns made
// afterwards, hence clear. Only the exact value "0" turns the patterns off.
snapshot_images::snapshot_images(const run_context& ctx, const file_head& head)
    : ctx_(ctx), head_(head) {
    const char* pattern = std::getenv("SLITBEAM_HDF5_PATTERN");
    patterns_off_ = pattern != nullptr && std::strcmp(pattern, "0") == 0;
}

// The caller sets b.bounds first. Calls must not overlap, since they share patterns_; the writers
// hold a lock around this one.
int snapshot_images::build(snapshot_build& b, int it, double t) {
    // On the writer's thread: HDF5 (built thread-safe) prints its errors on
    // each thread until told not to there.
    quiet_hdf5();
    if (!patterns_off_) return pattern_image(b, it, t);
    return make_image(b, std::to_string(it), t);
}

int snapshot_images::make_pattern(snapshot_build& b, std::size_t k, double t, bool& made) {
    if (patterns_.size() <= k) patterns_.resize(k + 1);
    pattern& pat = patterns_[k];
    // A size of 0 marks a pattern not yet made. The layout is therefore stored last, once the
    // pieces are complete, and a failed attempt is made again at the next call.
    made = pat.layout.size == 0;
    if (!made) return 0;
    // The pattern: the file of a snapshot whose iteration is named by k
    // zeros, built once (with this snapshot's time and patch, which every
    // copy rewrites).
    if (const int err = make_image(b, std::string(k, '0'), t); err != 0) return err;
    if (const int err = b.image.pieces(b.layout, ctx_.p.nmax, pat.pieces); err != 0) {
        pat.pieces.clear();
        return err;
    }
    pat.layout = b.layout;
    return 0;
}

// Step 250 has k = 3 and starts from the pattern whose iteration is "000", which rewrite_image
// then turns into "250".
int snapshot_images::pattern_image(snapshot_build& b, int it, double t) {
    const std::string digits = std::to_string(it);
    const std::size_t k = digits.size();
    const std::string from(k, '0');
    bool made = false;
    if (const int err = make_pattern(b, k, t, made); err != 0) return err;
    // True for step 0 alone, whose name equals its pattern's. For any other step the image just
    // built still bears the zeros and is made again from the pieces.
    if (made && from == digits) return 0; // b.image is this snapshot's already
    const pattern& pat = patterns_[k];
    if (const int err = b.image.begin(); err != 0) return err;
    if (const int err = b.image.fill_with(pat.pieces, pat.layout.size); err != 0) return err;
    b.layout = pat.layout;
    return rewrite_image(b, from, it, t);
}

int snapshot_images::rewrite_image(snapshot_build& b, const std::string& from, int it, double t) {
    h5 fapl(with_format(H5Pcreate(H5P_FILE_ACCESS)), H5Pclose);
    if (!fapl.ok()) return failure_errno();
    {
        h5 file(H5Fopen(b.image.path().c_str(), H5F_ACC_RDWR, fapl), close_file);
        // Closed explicitly, so that a failure to close is reported and the file is complete
        // before take opens it; the destructor then finds nothing left to close.
        if (!file.ok() || !rewrite_snapshot_metadata(file, from, it, t, b.bounds) || !file.close())
            return failure_errno();
    }
    if (const int err = b.image.take(); err != 0) return err;
    // The records stay where the pattern put them; the metadata of a longer
    // name may have grown the file.
    b.layout.size = b.image.size();
    return b.layout.size < 0 ? errno : 0;
}

// Builds the whole file with HDF5, for a pattern or, with patterns off, for every snapshot.
int snapshot_images::make_image(snapshot_build& b, const std::string& group, double t) {
    if (const int err = b.image.begin(); err != 0) return err;
    h5 fapl(with_format(H5Pcreate(H5P_FILE_ACCESS)), H5Pclose);
    if (!fapl.ok()) return failure_errno();
    {
        h5 file(H5Fcreate(b.image.path().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl), close_file);
        if (!file.ok() || !write_snapshot_metadata(file, ctx_, head_, group, t, b.bounds))
            return failure_errno();
        // Where each record's storage lies: contiguous, allocated at once.
        const std::string beam = "data/" + group + "/particles/beam/";
        for (int c = 0; c < records; ++c) {
            // Closed at the end of each pass: HDF5 keeps a file open as long as an object in it
            // is.
            h5 d(H5Dopen2(file, (beam + record_paths[c]).c_str(), H5P_DEFAULT), H5Dclose);
            const haddr_t at = d.ok() ? H5Dget_offset(d) : HADDR_UNDEF;
            // A dataset without storage has no address. That is an error when there are particles;
            // without them the offset becomes 0, which is not used because no span is skipped.
            if (at == HADDR_UNDEF && ctx_.p.nmax > 0) return failure_errno();
            b.layout.offset[c] = at == HADDR_UNDEF ? 0 : static_cast<long long>(at);
        }
        if (!file.close()) return failure_errno();
    }
    if (const int err = b.image.take(); err != 0) return err;
    b.layout.size = b.image.size();
    return b.layout.size < 0 ? errno : 0;
}

} // namespace hdf5_out

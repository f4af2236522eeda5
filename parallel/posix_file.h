// A plain file written and read at explicit offsets with POSIX calls. Used
// by the one-process layer, by the MPI layer when every process of the run is
// on the same machine (one page cache, so every process sees the others'
// bytes), and to read checkpoints.
#pragma once

#include <cstddef>

namespace par::posix {

// Opens name for writing: created or emptied when create, else as it is. A
// FIFO, a socket or a block device is refused without blocking. A file
// descriptor, or -1 with errno set.
int open_for_writing(const char* name, bool create);

// Creates name anew for writing (a temporary file): what is left under the
// name is removed first, and the file is made exclusively, never through a
// symlink. A file descriptor, or -1 with errno set.
int open_new(const char* name);
// Opens for writing a file that open_new made, refusing a symlink put in its
// place since. A file descriptor, or -1 with errno set.
int open_made(const char* name);
// Opens for writing a temporary file that several processes write, each its
// own part: made by the first that opens it, kept as it is by the others,
// never through a symlink. A file descriptor, or -1 with errno set.
int open_shared(const char* name);

// Writes len bytes at offset, through short writes and interruptions. An
// errno value or 0 (a write that makes no progress is a full device).
int write_at(int fd, long long offset, const char* data, std::size_t len);

// Reads len bytes at offset into data, through short reads and
// interruptions; false on an error or the end of the file before len bytes.
bool read_at(int fd, char* data, std::size_t len, long long offset);

// Flushes fd to stable storage. A file that cannot be synced because it is
// no file on a disk (a character device such as /dev/null: EINVAL, EROFS)
// holds nothing to lose, and is no failure. An errno value or 0.
int sync(int fd);

// Cuts fd back to length bytes where it is a regular file (a device such as
// /dev/null has no length to cut). An errno value or 0.
int cut(int fd, long long length);

// Asks the file system to allocate the blocks for len bytes at offset before
// they are written, leaving the file's length as it is. Many pieces written at
// once to a new file go several times faster into blocks that exist than
// into blocks allocated write by write. Only a hint: where the file system
// cannot, or has no room, nothing happens and the writes report what fails.
void reserve(int fd, long long offset, long long len);
// Starts writing bytes offset to offset + len - 1 out to the device without
// waiting for it (a hint, where the system has it), so that a later sync has
// less left to wait for.
void start_writeback(int fd, long long offset, long long len);

} // namespace par::posix

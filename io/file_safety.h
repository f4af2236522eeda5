// Opening the run's files safely: a path that is a FIFO, a socket or a block
// device is refused at once instead of blocking in open() or writing onto a
// device; temporary files are made anew, never through a symlink left in
// their place. Regular files, symlinks to them (a results file kept on a
// scratch file system) and character devices such as /dev/null are allowed.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

// Values beside errno's for a path of a kind the run refuses.
constexpr int err_fifo = 0x10001;
constexpr int err_socket = 0x10002;
constexpr int err_block_device = 0x10003;

// The reason an errno value or one of the values above stands for:
// strerror's text, or "it is a FIFO, not a regular file".
std::string error_text(int err);

// A name from the command line or the file system as it may stand in a
// message: control characters (C0, DEL, and C1 in UTF-8) and bytes that are
// no UTF-8 are written as \xHH, so that a name sends the terminal nothing but
// text and a message stays one line. Other UTF-8 text is kept.
std::string printable(std::string_view name);

// The directory in which the run's relative names are taken: set by a
// library call given a directory for the call's length (one run at a time
// in a process), so that the process's working directory is never changed.
// prefix is a path of that directory that no working directory changes
// (absolute); empty: the working directory.
void use_run_directory(const std::string& prefix);
// name as system calls take it: a relative name in the run's directory.
// The functions below take their names so themselves.
std::string at_run(const char* name);
inline std::string at_run(const std::string& name) {
    return at_run(name.c_str());
}

// Opens name with flags (O_CLOEXEC and, while opening, O_NONBLOCK added) and
// refuses a path of a refused kind without blocking. Directories are left to
// the caller (a read or an O_WRONLY open of one fails with EISDIR). A file
// descriptor in blocking mode, or -1 with errno set.
int open_checked(const char* name, int flags, mode_t mode = 0666);

// Creates name for writing anew: whatever is left under that name (a stale
// temporary file, a symlink put there) is removed first, and the file is made
// with O_CREAT | O_EXCL | O_NOFOLLOW, so that no write goes through a link.
// A file descriptor, or -1 with errno set.
int create_exclusive(const char* name);

// name with the symlinks of its last part followed as far as they lead, to a
// name that need not exist yet (a dangling symlink leads to where the file
// would be made). name itself when it is no symlink.
std::string link_target(const std::string& name);

// Before a result file is written anew: when name (through its symlinks) is
// a regular file that has other hard links, this name is removed, so that
// the file is made afresh and the other names keep what they hold. A file is
// never emptied through a hard link.
void part_from_other_links(const char* name);

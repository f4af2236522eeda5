/*
 * Decides whether the summary or parameter file named on the command line would collide with a
 * file the run itself uses. clashing_files builds the list of the run's own names, adding the
 * format's fixed one if it has one, and passes each option through clash_with. That asks same_file
 * about every listed name, then looks for snapshot files named by step. The first collision found
 * becomes the message; an empty string means none.
 */
#include "run_files.h"

#include "checkpoint.h"
#include "file_safety.h"
#include "formats.h"
#include "parameters.h"
#include "run_lock.h"

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A directory entry: the directory by device and inode, and the name in it.
struct entry {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string base;
};

// Splits the resolved name at its last slash and identifies the directory by stat, so the file
// itself need not exist. The slash stays with the directory: "/a.txt" gives "/" and "a.txt", while
// a bare "a.txt" gives ".". Returns false when no file name remains or the directory cannot be
// examined.
bool entry_of(const std::string& name, entry& e) {
    const std::string f = link_target(name);
    const std::size_t slash = f.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : f.substr(0, slash + 1);
    e.base = slash == std::string::npos ? f : f.substr(slash + 1);
    struct stat st {};
    if (e.base.empty() || e.base == "." || e.base == ".." || ::stat(dir.c_str(), &st) != 0)
        return false;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    return true;
}

// One of the run's files: its name in the working directory and what it is.
struct run_file {
    std::string name;
    const char* role;
};

std::string clash(const char* option, const std::string& name, const std::string& other,
                  const char* role) {
    const std::string as =
        name == other ? "names " + printable(other) : "names the same file as " + printable(other);
    return std::string(option) + " " + printable(name) + " " + as + " (" + role +
           "): nothing was read or written; give " + option + " a file of its own";
}

// Why name, given by option, is one of files, or an empty string.
std::string clash_with(const char* option, const std::string& name,
                       const std::vector<run_file>& files, const format_entry& format) {
    for (const run_file& f : files)
        if (same_file(name, f.name)) return clash(option, name, f.name, f.role);
    if (format.step_file == nullptr) return {};
    // The snapshot files named after their steps (an HDF5 run's), by name
    // and, for those that exist, as the same file.
    entry e;
    struct stat here {};
    // Catches a snapshot that is not there yet: the name lies in the working directory and fits
    // the format's step pattern.
    if (entry_of(name, e) && ::stat(".", &here) == 0 && e.dev == here.st_dev &&
        e.ino == here.st_ino && format.step_file(e.base))
        return clash(option, name, e.base, format.step_role);
    struct stat st {};
    // Only an existing file can share an inode with a snapshot.
    if (::stat(name.c_str(), &st) != 0 || S_ISCHR(st.st_mode)) return {};
    DIR* d = ::opendir(".");
    if (d == nullptr) return {};
    std::string found;
    while (const dirent* de = ::readdir(d)) {
        // Copied because the entry's storage does not outlive closedir.
        const std::string n = de->d_name;
        struct stat other {};
        if (format.step_file(n) && ::stat(n.c_str(), &other) == 0 && other.st_dev == st.st_dev &&
            other.st_ino == st.st_ino) {
            found = n;
            break;
        }
    }
    ::closedir(d);
    return found.empty() ? std::string() : clash(option, name, found, format.step_role);
}

} // namespace

bool same_file(const std::string& name, const std::string& other) {
    struct stat a {
    }, b{};
    // When both exist, device and inode settle it, which also catches hard links.
    if (::stat(name.c_str(), &a) == 0 && ::stat(other.c_str(), &b) == 0)
        return !S_ISCHR(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    // With either one missing, compares where they would be created: "./output.txt" and
    // "output.txt" agree through their directory's inode.
    entry x, y;
    return entry_of(name, x) && entry_of(other, y) && x.dev == y.dev && x.ino == y.ino &&
           x.base == y.base;
}

std::string clashing_files(const options& o) {
    std::vector<run_file> files = {
        {"output.txt", "the snapshot file the run writes"},
        {"outscreen.txt", "the histogram the run writes"},
        {checkpoint_name, "the checkpoint of the run"},
        {checkpoint_temporary, "the checkpoint of the run, while it is written"},
        {lock_name, "the lock of the run"},
    };
    const format_entry& format = format_of(o.format);
    if (format.fixed_name != nullptr) files.push_back({format.fixed_name, format.fixed_role});
    if (!o.summary.empty()) {
        // Tested apart from the list, since the input in files would clash with itself in the last
        // check.
        if (same_file(o.summary, o.input))
            return clash("--summary", o.summary, o.input, "the parameter file of the run");
        if (std::string why = clash_with("--summary", o.summary, files, format); !why.empty())
            return why;
    }
    return clash_with("--input", o.input, files, format);
}

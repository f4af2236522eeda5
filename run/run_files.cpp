#include "run_files.h"

#include "checkpoint.h"
#include "file_safety.h"
#include "formats.h"
#include "parameters.h"
#include "result_files.h"
#include "run_lock.h"
#include "xdmf_description.h"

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

// The message of name, given by option, that reaches other; shown and
// other_shown are how they are named (empty: as they are).
std::string clash(const char* option, const std::string& name, const std::string& other,
                  const char* role, const std::string& shown = {},
                  const std::string& other_shown = {}) {
    const std::string& given = shown.empty() ? name : shown;
    const std::string& reached = other_shown.empty() ? other : other_shown;
    const std::string as = given == reached ? "names " + printable(reached)
                                            : "names the same file as " + printable(reached);
    return std::string(option) + " " + printable(given) + " " + as + " (" + role +
           "): nothing was read or written; give " + option + " a file of its own";
}

// Why name, given by option, is one of files, or an empty string.
std::string clash_with(const char* option, const std::string& name,
                       const std::vector<run_file>& files, const format_entry& format,
                       const std::string& shown = {}) {
    for (const run_file& f : files)
        if (same_file(name, f.name)) return clash(option, name, f.name, f.role, shown);
    // The snapshot files named after their steps (an HDF5 run's, which a
    // run of another format removes), by name and, for those that exist, as
    // the same file.
    bool (*step_file)(const std::string&) = hdf5_snapshot_file;
    const char* step_role = format.step_file != nullptr
                                ? format.step_role
                                : "an HDF5 snapshot file, which a text run removes";
    entry e;
    struct stat here {};
    if (entry_of(name, e) && ::stat(at_run(".").c_str(), &here) == 0 && e.dev == here.st_dev &&
        e.ino == here.st_ino && step_file(e.base))
        return clash(option, name, e.base, step_role, shown);
    struct stat st {};
    if (::stat(at_run(name).c_str(), &st) != 0 || S_ISCHR(st.st_mode)) return {};
    DIR* d = ::opendir(at_run(".").c_str());
    if (d == nullptr) return {};
    std::string found;
    while (const dirent* de = ::readdir(d)) {
        const std::string n = de->d_name;
        struct stat other {};
        if (step_file(n) && ::stat(at_run(n).c_str(), &other) == 0 && other.st_dev == st.st_dev &&
            other.st_ino == st.st_ino) {
            found = n;
            break;
        }
    }
    ::closedir(d);
    return found.empty() ? std::string() : clash(option, name, found, step_role, shown);
}

} // namespace

bool same_file(const std::string& name, const std::string& other) {
    struct stat a {
    }, b{};
    if (::stat(at_run(name).c_str(), &a) == 0 && ::stat(at_run(other).c_str(), &b) == 0)
        return !S_ISCHR(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
    // The results of every format: those of another format are removed
    // before the first step.
    for (const format_entry& f : output_formats)
        if (f.fixed_name != nullptr)
            files.push_back({f.fixed_name, f.id == o.format
                                               ? f.fixed_role
                                               : "an HDF5 result, which a text run removes"});
    files.push_back({xdmf_name, o.format == output_format::hdf5
                                    ? "the description of the HDF5 snapshots the run writes"
                                    : "an HDF5 result, which a text run removes"});
    // The parameter file as messages name it (a library caller may open it
    // by another path than the one it gave).
    const char* input_option = o.setup ? "--setup" : "--input";
    const std::string input_shown = input_file();
    if (!o.summary.empty()) {
        if (same_file(o.summary, o.input))
            return clash("--summary", o.summary, o.input, "the parameter file of the run", {},
                         input_shown);
        if (std::string why = clash_with("--summary", o.summary, files, format); !why.empty())
            return why;
    }
    return clash_with(input_option, o.input, files, format, input_shown);
}

#include "result_files.h"

#include "file_safety.h"

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

bool hdf5_result_name(const std::string& n) {
    if (n == "outscreen.h5" || n == "output.xmf2") return true;
    if (n.rfind("output_", 0) != 0 || n.size() <= 10 || n.compare(n.size() - 3, 3, ".h5") != 0)
        return false;
    return n.find_first_not_of("0123456789", 7) == n.size() - 3;
}

std::string temporary_for(const std::string& name) {
    if (name.size() < 7 || name[0] != '.' || name.compare(name.size() - 5, 5, ".part") != 0)
        return {};
    std::string n = name.substr(1, name.size() - 6);
    const std::size_t dot = n.rfind('.');
    if (dot != std::string::npos && n.size() - dot == 13 &&
        n.find_first_not_of("0123456789abcdef", dot + 1) == std::string::npos)
        n.resize(dot);
    return n;
}

namespace {

int remove_file(const char* name, std::string& failed) {
    struct stat st {};
    if (::lstat(at_run(name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
    if (::unlink(at_run(name).c_str()) == 0 || errno == ENOENT) return 0;
    failed = name;
    return errno;
}

} // namespace

int remove_text_results(std::string& failed) {
    return remove_file("output.txt", failed);
}

int remove_hdf5_results(std::string& failed) {
    DIR* d = ::opendir(at_run(".").c_str());
    if (d == nullptr) {
        failed = ".";
        return errno;
    }
    int err = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string t = temporary_for(e->d_name);
        if (err == 0 && hdf5_result_name(t.empty() ? std::string(e->d_name) : t))
            err = remove_file(e->d_name, failed);
    }
    ::closedir(d);
    return err;
}

bool hdf5_snapshot_file(const std::string& base) {
    const std::string t = temporary_for(base);
    const std::string& n = t.empty() ? base : t;
    return n != "outscreen.h5" && n != "output.xmf2" && hdf5_result_name(n);
}

int remove_other_format(output_format format, std::string& failed) {
    for (const format_entry& f : output_formats)
        if (f.id != format)
            if (const int err = f.remove_results(failed); err != 0) return err;
    return 0;
}

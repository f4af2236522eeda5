#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

const char* slitbeam_binary() {
    return SLITBEAM_BINARY;
}
const char* source_dir() {
    return SLITBEAM_SOURCE_DIR;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

scratch_dir::scratch_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/slitbeam-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    path = root + "/wd";
    fs::create_directory(path);
}

scratch_dir::~scratch_dir() {
    std::error_code ec;
    // Make everything writable again so that read-only fixtures can be removed.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto& e : fs::recursive_directory_iterator(root, ec))
        if (!fs::is_symlink(e.symlink_status()))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
}

void scratch_dir::write(const std::string& name, const std::string& text) const {
    std::ofstream f(file(name), std::ios::binary);
    f << text;
}

std::string scratch_dir::read(const std::string& name) const {
    return read_file(file(name));
}

bool scratch_dir::exists(const std::string& name) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(file(name), ec));
}

std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

run_result scratch_dir::run(const std::vector<std::string>& args,
                            const std::string& shell_prefix) const {
    return execute({}, args, shell_prefix);
}

run_result scratch_dir::execute(const std::vector<std::string>& launcher,
                                const std::vector<std::string>& args,
                                const std::string& shell_prefix) const {
    std::string cmd = "cd " + shell_quote(path) + " && " + shell_prefix + " exec";
    for (const auto& a : launcher)
        cmd += " " + shell_quote(a);
    cmd += " " + shell_quote(slitbeam_binary());
    for (const auto& a : args)
        cmd += " " + shell_quote(a);
    cmd += " >" + shell_quote(root + "/stdout") + " 2>" + shell_quote(root + "/stderr") +
           " </dev/null";
    int st = std::system(cmd.c_str());
    run_result r;
    if (st != -1 && WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    else if (st != -1 && WIFSIGNALED(st))
        r.status = 128 + WTERMSIG(st);
    r.out = read_file(root + "/stdout");
    r.err = read_file(root + "/stderr");
    return r;
}

run_result scratch_dir::run_under(const std::vector<std::string>& launcher,
                                  const std::vector<std::string>& args) const {
    return execute(launcher, args, "");
}

run_result run_input(const std::string& input, const std::vector<std::string>& args) {
    scratch_dir d;
    d.write("input.txt", input);
    return d.run(args);
}

double json_number(const std::string& json, const std::string& key) {
    const std::string k = "\"" + key + "\": ";
    const std::size_t at = json.find(k);
    EXPECT_NE(at, std::string::npos) << key << " missing in " << json;
    if (at == std::string::npos) return -1;
    return std::strtod(json.c_str() + at + k.size(), nullptr);
}

std::string without_summary(const std::string& err) {
    std::string kept;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("slitbeam: summary: ", 0) == 0 || line.rfind("slitbeam: energy: ", 0) == 0 ||
            line.rfind("slitbeam: steps: ", 0) == 0 ||
            line.rfind("slitbeam: self-check: ", 0) == 0 ||
            line.rfind("slitbeam: warning: the fixed step tests the wall", 0) == 0 ||
            line.rfind("slitbeam: screen warnings: ", 0) == 0 ||
            (line.rfind("slitbeam: warning: ", 0) == 0 &&
             line.find(" particles changed their energy ") != std::string::npos))
            continue;
        kept += line + "\n";
    }
    return kept;
}

std::vector<double> screen_counts(const std::string& outscreen) {
    std::istringstream in(outscreen);
    std::vector<double> c;
    double y = 0, n = 0;
    while (in >> y >> n)
        c.push_back(n);
    return c;
}

// Running the real slitbeam binary in a fresh temporary working directory.
#pragma once

#include <string>
#include <vector>

struct run_result {
    int status = -1; // exit status, or 128 + signal number
    std::string out; // standard output
    std::string err; // standard error
};

// A fresh, empty working directory, removed with everything in it at the end.
struct scratch_dir {
    std::string root; // holds the working directory and the captured streams
    std::string path; // the working directory
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }
    void write(const std::string& name, const std::string& text) const;
    std::string read(const std::string& name) const; // whole file; "" when missing
    bool exists(const std::string& name) const;

    // Runs slitbeam with the given arguments in this directory. A non-empty
    // shell_prefix (such as "ulimit -v 100000;") is run by /bin/sh first.
    run_result run(const std::vector<std::string>& args = {},
                   const std::string& shell_prefix = "") const;
    // Runs slitbeam under a launcher (such as mpirun -n 3) in this directory.
    run_result run_under(const std::vector<std::string>& launcher,
                         const std::vector<std::string>& args) const;

  private:
    run_result execute(const std::vector<std::string>& launcher,
                       const std::vector<std::string>& args, const std::string& shell_prefix) const;
};

// Writes input and runs slitbeam on it in a fresh directory.
run_result run_input(const std::string& input, const std::vector<std::string>& args = {});

// Path of the slitbeam binary under test and of the source tree.
const char* slitbeam_binary();
const char* source_dir();

// Standard error without the end-of-run summary (its figures, its energy
// check and a step hint), for tests about the other messages.
std::string without_summary(const std::string& err);

// The number after "key": in a JSON object (its first such key); fails the
// test when absent, and gives -1 then.
double json_number(const std::string& json, const std::string& key);

// Contents of a file given by path; "" when missing.
std::string read_file(const std::string& path);

// The counts of outscreen.txt, bin by bin.
std::vector<double> screen_counts(const std::string& outscreen);

// s as one word for /bin/sh, in single quotes.
std::string shell_quote(const std::string& s);

// The lines of text that start with start.
inline int count_lines(const std::string& text, const std::string& start) {
    int n = 0;
    for (std::size_t p = 0; (p = text.find(start, p)) != std::string::npos; p += start.size())
        if (p == 0 || text[p - 1] == '\n') ++n;
    return n;
}

// The parameter file tests/fixtures/NAME.txt.
inline std::string fixture_text(const std::string& name) {
    return read_file(std::string(source_dir()) + "/tests/fixtures/" + name + ".txt");
}

// Whether s ends with end.
inline bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

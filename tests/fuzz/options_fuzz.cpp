// Fuzz target: the command line and the names it gives. The bytes are split
// at NUL bytes into arguments; whatever they are, the option parser must
// accept them with every value in its range or refuse them, a name shown in a
// message must hold no control character, and the check of names that reach
// another file of the run must answer in one plain line, and refuse the run's
// own names. It runs in a scratch directory of a few files and links, and
// only looks at them.
#include "file_safety.h"
#include "options.h"
#include "parameters.h"
#include "run_files.h"

#include "fuzz_check.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Whether s holds a control character (C0, DEL, or C1 in UTF-8).
bool has_control(const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto u = static_cast<unsigned char>(s[i]);
        if (u < 0x20 || u == 0x7f) return true;
        if (u == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) < 0xa0)
            return true;
    }
    return false;
}

std::string scratch;

void remove_scratch() {
    for (const char* n : {"input.txt", "output.txt", "outscreen.txt", "params.txt", "out",
                          "dangling", "loop", "ckpt"})
        unlink((scratch + "/" + n).c_str());
    rmdir(scratch.c_str());
}

void write(const char* name, const char* text) {
    std::FILE* f = std::fopen(name, "w");
    if (f == nullptr) std::abort();
    std::fputs(text, f);
    std::fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A directory of the run: its files, a hard link, symlinks to them, one
    // that leads nowhere and one that leads to itself.
    char dir[] = "/tmp/slitbeam-fuzz-options-XXXXXX";
    // The fuzzer reads its corpus by names relative to where it started: the
    // scratch directory is entered for each input only.
    const int here = open(".", O_RDONLY | O_DIRECTORY);
    if (here < 0 || mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
    scratch = dir;
    std::atexit(remove_scratch);
    write("input.txt", "a title\n");
    write("output.txt", "snapshots\n");
    write("outscreen.txt", "histogram\n");
    if (link("input.txt", "params.txt") != 0 || symlink("output.txt", "out") != 0 ||
        symlink("no/such/file", "dangling") != 0 || symlink("loop", "loop") != 0 ||
        symlink("slitbeam.ckpt", "ckpt") != 0 || fchdir(here) != 0)
        std::abort();
    close(here);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args = {"slitbeam"};
    std::string a;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(a);
            a.clear();
        } else {
            a.push_back(static_cast<char>(data[i]));
        }
    }
    if (!a.empty()) args.push_back(a);
    if (args.size() > 64) return 0;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // The parser's messages go nowhere while it runs.
    std::fflush(stderr);
    const int saved = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    options o;
    const bool ok = parse_options(static_cast<int>(args.size()), argv.data(), o);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(null);

    for (const std::string& s : args) {
        const std::string shown = printable(s);
        FUZZ_CHECK(!has_control(shown), "a control character shown from '%s'", shown.c_str());
        bool ascii = true;
        for (char ch : s)
            ascii = ascii && ch >= 0x20 && ch < 0x7f;
        if (ascii) FUZZ_CHECK(shown == s, "plain text changed: '%s'", shown.c_str());
        (void)link_target(s); // ends, whatever links the name meets
    }
    if (!ok) return 0;
    FUZZ_CHECK(o.threads >= -1 && o.threads <= 4096, "threads %d", o.threads);
    FUZZ_CHECK(o.adaptive == 0 || (o.adaptive > 0 && o.adaptive <= 0.1), "adaptive %g", o.adaptive);
    FUZZ_CHECK(o.energy_tolerance > 0 && std::isfinite(o.energy_tolerance), "tolerance %g",
               o.energy_tolerance);
    FUZZ_CHECK(o.checkpoint_every >= 0 && std::isfinite(o.checkpoint_every), "every %g",
               o.checkpoint_every);
    FUZZ_CHECK(!o.input.empty(), "an empty input name");
    for (const std::string& d : o.directories)
        FUZZ_CHECK(!d.empty(), "an empty directory");

    // The names the messages show, as the program sets them.
    use_input_file(o.input);
    const int here = open(".", O_RDONLY | O_DIRECTORY);
    FUZZ_CHECK(here >= 0 && chdir(scratch.c_str()) == 0, "cannot enter the scratch directory");
    const std::string why = clashing_files(o);
    FUZZ_CHECK(fchdir(here) == 0, "cannot go back");
    close(here);
    FUZZ_CHECK(why.find('\n') == std::string::npos && !has_control(why), "not one plain line");
    // The message names the option that gave the name, and the name as given.
    if (!why.empty()) {
        const std::string input_option = o.setup ? "--setup " : "--input ";
        FUZZ_CHECK(why.rfind("--summary " + printable(o.summary) + " ", 0) == 0 ||
                       why.rfind(input_option + printable(o.input) + " ", 0) == 0,
                   "a message that names no option or another name: %s", why.c_str());
    }
    // The run's own names, as such or through a link, are always refused.
    for (const char* own : {"output.txt", "./outscreen.txt", "slitbeam.lock", "out", "ckpt"}) {
        if (o.summary == own || o.input == own) FUZZ_CHECK(!why.empty(), "%s not refused", own);
    }
    if (o.summary == "input.txt" && o.input == "input.txt") FUZZ_CHECK(!why.empty(), "input");
    if (o.summary == "params.txt" && o.input == "input.txt")
        FUZZ_CHECK(!why.empty(), "a hard link not refused");
    return 0;
}

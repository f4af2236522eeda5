// Runs the parameter file named on the command line twice through the
// installed library: in memory, and with its files in the directory given.
// Prints what the in-memory run handed back, so that the caller can compare
// it with the files.
#include <slitbeam/run.h>

#include <cstdio>
#include <utility>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: consumer PARAMETER_FILE DIRECTORY\n");
        return 2;
    }
    slitbeam::run_options o;
    o.threads = 2;
    const slitbeam::result kept = slitbeam::run(slitbeam::setup::from_file(argv[1]), o);
    if (kept.how != slitbeam::status::complete) {
        std::fprintf(stderr, "in memory: %d %s\n", static_cast<int>(kept.how),
                     kept.message.c_str());
        return 1;
    }
    o.directory = argv[2];
    const slitbeam::result written = slitbeam::run(slitbeam::setup::from_file(argv[1]), o);
    if (written.how != slitbeam::status::complete) {
        std::fprintf(stderr, "in %s: %d %s\n", argv[2], static_cast<int>(written.how),
                     written.message.c_str());
        return 1;
    }
    // The histogram as outscreen.txt holds it, and the snapshots' size.
    std::printf("version %s\n", slitbeam::version());
    for (std::size_t k = 0; k < kept.hist.counts.size(); ++k)
        std::printf("%.6g %lld\n", kept.hist.positions[k],
                    static_cast<long long>(kept.hist.counts[k]));
    std::printf("snapshots %zu particles %d\n", kept.snaps.time.size(), kept.snaps.particles);
    // The in-memory results in the files' layouts, beside the files.
    for (const auto& [name, text] :
         {std::pair{"memory-outscreen.txt", slitbeam::screen_text(kept.hist)}}) {
        std::FILE* f = std::fopen(name, "wb");
        if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
            std::fclose(f) != 0)
            return 1;
    }
    return 0;
}

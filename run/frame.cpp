// The run frame: reads input.txt, echoes it, obtains the tables, sets up the
// beam and runs the whole simulation in one pass.
#include "run_context.h"

#include "results.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* input_name = "input.txt";

[[noreturn]] void bad_input(const std::string& message) {
    std::fprintf(stderr, "slitbeam: %s\n", message.c_str());
    std::exit(exit_file);
}

// Obtains count entries of the given size; an empty table for a count below 1.
double* obtain(long long count, std::size_t entry, const char* table, bool zero) {
    std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 0;
    std::size_t bytes = n * entry; // at most 2^31 * 32, no overflow in 64 bits
    void* p = zero ? std::calloc(n > 0 ? n : 1, entry) : std::malloc(bytes > 0 ? bytes : 1);
    if (p == nullptr) out_of_memory(table, bytes);
    return static_cast<double*>(p);
}

} // namespace

void load_input(run_context& ctx) {
    run_parameters& p = ctx.p;
    std::FILE* in = std::fopen(input_name, "rb");
    if (in == nullptr)
        bad_input(std::string(input_name) + ":1: cannot open the file: " + std::strerror(errno) +
                  "; expected the title line, then the parameter groups");
    read_result r = read_parameters(in, input_name, ctx);
    std::fclose(in);
    if (r.status == read_status::no_memory) out_of_memory(r.table, r.bytes);
    if (r.status != read_status::ok) bad_input(r.message);

    if (p.nslit == 2 && p.nmax % 2 == 1) p.nmax = p.nmax - 1;
    p.itmax = step_count(p.tmax, p.delta_t);
    std::string why = check_parameters(p, r.lines, input_name);
    if (!why.empty()) bad_input(why);
}

int run_frame(const options& o) {
    run_context ctx;
    ctx.threads = o.threads;
    const run_parameters& p = ctx.p;
    // itmax is derived here already, so that the values it makes undefined are
    // rejected before anything is written; it is printed after the tables.
    load_input(ctx);

    echo(p);
    ctx.state = obtain(p.nmax, 4 * sizeof(double), "particle table state", false);
    ctx.hist = obtain(p.ns, sizeof(double), "histogram hist", true);

    console_line l;
    add(l, "itmax ");
    add(l, p.itmax);
    say(l);

    setup_beam(ctx);
    output(0, 0.0, ctx.state, p.nmax, ctx.xbar, ctx.ybar, p.nbar);
    progress_start(p.itmax, !o.quiet);
    time_stepping(ctx);
    progress_end();
    close_output();
    outhist(ctx.hist, p.yd, p.ns);

    std::free(ctx.state);
    std::free(ctx.hist);
    std::free(ctx.ybar);
    std::free(ctx.xbar);
    flush_console();
    return exit_ok;
}

int print_gnuplot_parameters() {
    run_context ctx;
    load_input(ctx);
    const run_parameters& p = ctx.p;
    // The title goes in single quotes, where gnuplot expands nothing; a quote
    // inside it is doubled.
    std::string t;
    for (int i = 0; i < title_length; ++i) {
        if (p.title[i] == '\'') t += '\'';
        t += p.title[i];
    }
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    std::printf("title = '%s'\n", t.c_str());
    std::printf("nmax = %d\nitmax = %d\nnslit = %d\nnout = %d\nns = %d\nnbar = %d\n", p.nmax,
                p.itmax, p.nslit, p.nout, p.ns, p.nbar);
    const struct {
        const char* name;
        double v;
    } reals[] = {{"tmax", p.tmax}, {"delta_t", p.delta_t}, {"vx0", p.vx0},
                 {"vy0", p.vy0},   {"xd", p.xd},           {"yd", p.yd},
                 {"xs", p.xs},     {"ys", p.ys},           {"y1", p.y1},
                 {"q", p.q},       {"rx0", p.rx0},         {"yrange", p.yrange}};
    // Each real in its shortest form that reads back as the same value, with a
    // decimal point kept, or gnuplot would take 12 for an integer and divide
    // it as one.
    for (const auto& r : reals) {
        char v[40];
        for (int digits = 15; digits <= 17; ++digits) {
            std::snprintf(v, sizeof v, "%.*g", digits, r.v);
            if (std::strtod(v, nullptr) == r.v) break;
        }
        bool whole = std::strspn(v, "-0123456789") == std::strlen(v);
        std::printf("%s = %s%s\n", r.name, v, whole ? ".0" : "");
    }
    std::free(ctx.xbar);
    std::free(ctx.ybar);
    flush_console();
    return exit_ok;
}

// The run frame's setting up: input.txt read, what looks wrong in it told and
// the echo written, the particles shared out between the processes and the
// threads; then the integrator, the tables and the writers obtained, all or
// none on every process.
#include "frame_parts.h"

#include "file_safety.h"
#include "formats.h"
#include "integrators.h"
#include "memory_snapshots.h"
#include "parallel.h"
#include "setup_file.h"
#include "threads.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace frame {

namespace {

// Whether snapshots may be written behind the steps: unless
// SLITBEAM_WRITE_BEHIND=0 on any process.
bool write_behind() {
    const char* e = std::getenv("SLITBEAM_WRITE_BEHIND");
    return par::largest(e != nullptr && std::strcmp(e, "0") == 0 ? 1 : 0) == 0;
}

} // namespace

// Reads input.txt, tells what looks wrong in it and echoes it, and shares
// the particles out. exit_ok, or the status the run ends with.
int read_and_echo(whole_run& r, const options& o) {
    if (const format_entry& f = format_of(o.format); !f.built()) {
        message(std::string("--format ") + f.name + ": " + f.missing);
        return exit_file;
    }
    run_context& ctx = r.ctx;
    const run_parameters& p = ctx.p;
    // itmax is derived while reading already, so that the values it makes
    // undefined are rejected before anything is written; it is printed after
    // the tables.
    // The warnings about the beam describe the wall of the run's mode.
    ctx.wall_both_sides = o.adaptive > 0;
    r.in = load_input(ctx);
    if (r.in.status != 0) {
        // Nothing was written: the run leaves no lock file it made.
        if (r.lock != nullptr) r.lock->remove_if_new();
        if (r.outcome != nullptr) r.outcome->input_refused = true;
        return input_failure(r.in);
    }
    // A law the vector kernels do not know runs on the scalar path, of the
    // fixed step and of the adaptive pair alike.
    if (const law_choice& law = ctx.extras.law;
        !law.vector_kernels() && par::printing_rank() && !o.resume && !o.quiet) {
        std::string values;
        for (int j = 0; j < law.entry().count; ++j)
            values += std::string(j == 0 ? " (" : ", ") + law.entry().parameters[j].key + " = " +
                      short_real(law.parameters()[j]) + (j + 1 == law.entry().count ? ")" : "");
        tell(std::string("slitbeam: force law: ") + law.entry().name + values +
             ", on the scalar path (the vector kernels know the inverse square alone)");
    }
    // A geometry with elements runs on the scalar path of the fixed step
    // too; the adaptive pair knows none of them yet.
    if (ctx.extras.has_elements()) {
        std::string kinds;
        for (int k = 0; k < element_kind_count; ++k)
            if (!ctx.extras.elements[k].empty())
                kinds += std::string(kinds.empty() ? "" : ", ") + element_kinds[k].name + " (" +
                         std::to_string(ctx.extras.elements[k].size()) + ")";
        if (o.adaptive > 0) {
            if (r.lock != nullptr) r.lock->remove_if_new();
            message(std::string(input_file()) + ": the elements " + kinds +
                    " run with the fixed step only: the adaptive pair knows the wall and the "
                    "screen alone (run it without --adaptive)");
            return exit_file;
        }
        if (par::printing_rank() && !o.resume && !o.quiet)
            tell("slitbeam: geometry elements: " + kinds +
                 ", on the scalar path (the vector kernels know the wall and the screen alone); "
                 "the self-check is off, its reference knowing the wall and the screen alone");
    }
    // A step cap that would have each particle take more steps than the
    // fixed step may take (its itmax fits an int) would run for ever.
    if (const double steps = p.tmax / o.max_step; o.max_step > 0 && steps > INT_MAX) {
        if (r.lock != nullptr) r.lock->remove_if_new();
        message("--max-step " + short_real(o.max_step) + " takes " + short_real(std::ceil(steps)) +
                " steps of each particle to tmax = " + short_real(p.tmax) +
                ", more than a run may take (2147483647): give --max-step at least " +
                short_real(p.tmax / INT_MAX));
        return exit_file;
    }
    // A resumed run continues the console where the first one stopped.
    if (par::printing_rank() && !o.resume) {
        if (!o.quiet) {
            for (const std::string& w : r.in.warnings)
                tell("slitbeam: warning: " + w);
            for (const std::string& w : start_warnings(p))
                tell(std::string("slitbeam: warning: ") + input_file() + ": " + w);
        }
        echo(p);
        echo_setup(ctx);
    }
    share_of(p.nmax, par::own_rank(), par::rank_count(), ctx.first, ctx.last);
    ctx.threads = thread_count(o.threads, ctx.rows());
    if (par::printing_rank() && !o.resume && !o.quiet) {
        const std::string w = binding_warning(o.threads, ctx.rows());
        if (!w.empty()) tell("slitbeam: warning: " + w);
    }
    return exit_ok;
}

// The integrator of the run (the fixed step, or with --adaptive the adaptive
// one), the tables and the writers; exit_ok, or "Out of memory" on every
// process when one of them cannot be had on any.
int obtain_tables(whole_run& r, const options& o) {
    run_context& ctx = r.ctx;
    const run_parameters& p = ctx.p;
    r.method = make_integrator(chosen_method(o), field_of(ctx), ctx.geom, p.delta_t,
                               {o.adaptive, o.max_step});
    const integrator* method = r.method.get();
    const bool behind = write_behind();
    std::string missing;
    try {
        missing = "particle table state (" +
                  std::to_string(static_cast<std::size_t>(ctx.rows()) * 4 * sizeof(double)) +
                  " bytes)";
        ctx.state.resize(4 * static_cast<std::size_t>(ctx.rows()));
        missing = "histogram hist";
        ctx.hist.assign(p.ns > 0 ? static_cast<std::size_t>(p.ns) : 0, 0.0);
        if (method->keeps_clocks()) {
            missing = "particle clocks";
            ctx.clocks.resize(static_cast<std::size_t>(ctx.rows()));
        }
        missing = "tables of the run's tally";
        r.tally.emplace(ctx);
        r.tally->tolerance = o.energy_tolerance;
        missing = "stepping buffers";
        r.stepper.emplace(ctx, *r.tally, *method);
        if (o.in_memory)
            r.out = std::make_unique<memory_snapshots>(ctx);
        else
            r.out = format_of(o.format).make(ctx, behind);
        // The checkpoint knows the run by the bytes of the file it read and
        // by what the run made of them.
        const std::uint64_t input = par::printing_rank() ? description_digest(ctx, r.in.digest) : 0;
        r.ckpt.emplace(ctx, input, method->id(), o.adaptive, o.max_step, o.format);
        missing = "buffer of outscreen.txt";
        if (par::printing_rank()) r.out->reserve_histogram();
        missing.clear();
    } catch (const std::bad_alloc&) {
    }
    if (par::largest(missing.empty() ? 0 : 1) == 0) {
        // The threads too, while a failure still leaves everything as it was.
        const int err = start_threads(ctx.threads);
        if (par::largest(err != 0 ? 1 : 0) == 0) return exit_ok;
        return out_of_memory("cannot start " + std::to_string(ctx.threads) + " threads" +
                             (err != 0 ? " (" + error_text(err) + ")" : " on another process") +
                             ": fewer threads (-j) need less memory");
    }
    return out_of_memory("cannot obtain the " +
                         (missing.empty() ? std::string("tables on another process") : missing));
}

} // namespace frame

// Fuzz target: the setup file reader on arbitrary bytes. Whatever the bytes,
// it must either accept the setup with every value a run needs set and
// checked, or refuse it with one message line naming setup.toml and a line;
// an accepted setup prints a setup file that reads back to the same
// description, every field of it bit for bit.
#include "run_context.h"
#include "setup_file.h"

#include "fuzz_check.h"

#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

namespace {

void check_accepted(const run_description& ctx) {
    const run_parameters& p = ctx.p;
    const setup_extras& e = ctx.extras;
    FUZZ_CHECK(std::strlen(p.title) == title_length, "title of %zu bytes", std::strlen(p.title));
    // The echo and the HDF5 title see no control character but a tab: no
    // C0 byte, no DEL, no C1 character (U+0080 to U+009F, C2 80 to C2 9F).
    for (int i = 0; i < title_length; ++i) {
        const auto c = static_cast<unsigned char>(p.title[i]);
        const auto next = static_cast<unsigned char>(p.title[i + 1]);
        FUZZ_CHECK((c >= 0x20 || c == '\t') && c != 0x7f &&
                       !(c == 0xc2 && next >= 0x80 && next <= 0x9f),
                   "a title with the control byte 0x%02x at %d accepted", c, i + 1);
    }
    FUZZ_CHECK(p.nmax >= (p.nslit == 2 ? 0 : 1), "nmax %d accepted", p.nmax);
    FUZZ_CHECK(p.delta_t > 0 && p.yd != 0, "delta_t %g, yd %g accepted", p.delta_t, p.yd);
    FUZZ_CHECK(e.openings.empty() ? p.nslit == 1 || p.nslit == 2 : p.nslit == 0,
               "nslit %d with %zu openings", p.nslit, e.openings.size());
    FUZZ_CHECK(e.openings.size() <= max_setup_openings, "%zu openings", e.openings.size());
    for (std::size_t k = 0; k < e.openings.size(); ++k) {
        FUZZ_CHECK(e.openings[k].lo < e.openings[k].hi, "opening %zu empty", k + 1);
        FUZZ_CHECK(k == 0 || e.openings[k - 1].hi < e.openings[k].lo, "openings %zu, %zu overlap",
                   k, k + 1);
    }
    FUZZ_CHECK(ctx.xbar.size() == static_cast<std::size_t>(p.nbar) &&
                   ctx.ybar.size() == ctx.xbar.size() &&
                   (e.qbar.empty() || e.qbar.size() == ctx.xbar.size()),
               "bar tables of %zu, %zu, %zu for nbar %d", ctx.xbar.size(), ctx.ybar.size(),
               e.qbar.size(), p.nbar);
    FUZZ_CHECK(!e.sampled_beam || !e.beam.heights.empty(), "a sampled beam without heights");
    FUZZ_CHECK(e.beam.sigma >= 0 && e.beam.divergence >= 0 && e.beam.speed_spread >= 0,
               "a negative spread");
    // A sampled beam sets every particle on the beam's line.
    const beam_start s{p.nmax, p.rx0, p.vx0, p.vy0};
    for (int r = 0; e.sampled_beam && r < p.nmax && r < 64; ++r) {
        double row[4];
        source_row(e.beam, s, r, row);
        FUZZ_CHECK(row[0] == p.rx0, "particle %d starts off the beam's line", r + 1);
    }
    std::string why;
    const std::string text = setup_text(ctx, why);
    if (text.empty()) return; // a title that is not UTF-8, or no particle
    run_description back;
    const std::string m = read_setup(text, "setup.toml", back);
    FUZZ_CHECK(m.empty(), "the printed setup is refused: %s\n%s", m.c_str(), text.c_str());
    const run_parameters& b = back.p;
    FUZZ_CHECK(std::memcmp(b.title, p.title, sizeof p.title) == 0 && b.nmax == p.nmax &&
                   b.nslit == p.nslit && b.nout == p.nout && b.ns == p.ns && b.nbar == p.nbar &&
                   b.itmax == p.itmax,
               "the printed setup reads other integers or title:\n%s", text.c_str());
    const auto ra = named_reals(p), rb = named_reals(b);
    for (std::size_t i = 0; i < ra.size(); ++i)
        FUZZ_CHECK(std::bit_cast<std::uint64_t>(ra[i].v) == std::bit_cast<std::uint64_t>(rb[i].v),
                   "the printed setup reads another %s:\n%s", ra[i].name, text.c_str());
    FUZZ_CHECK(back.xbar == ctx.xbar && back.ybar == ctx.ybar, "the bars read otherwise");
    // And every other field, as the table of fields lists them.
    FUZZ_CHECK(description_digest(back) == description_digest(ctx),
               "the printed setup reads another description:\n%s", text.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    run_description ctx;
    const std::string m = read_setup(text, "setup.toml", ctx);
    if (m.empty()) {
        check_accepted(ctx);
        return 0;
    }
    FUZZ_CHECK(m.rfind("setup.toml:", 0) == 0 && std::isdigit(static_cast<unsigned char>(m[11])),
               "message without the file and line: %s", m.c_str());
    FUZZ_CHECK(m.find('\n') == std::string::npos, "message of several lines: %s", m.c_str());
    return 0;
}

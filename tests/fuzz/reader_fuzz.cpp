// Fuzz target: the parameter reader on arbitrary bytes, then the checks of
// the values whose run would be undefined, and the echo. Whatever the bytes,
// the reader must either accept the file with every value set or reject it
// with one message line naming input.txt and a line.
#include "run_context.h"

#include "fuzz_check.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// A table too large for this limit cannot be obtained, as on a machine with
// little memory; the reader must report that instead of failing. The name
// is the sanitizer's own.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}
// NOLINTEND(bugprone-reserved-identifier)

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The echo is exercised, but not shown.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* in = size > 0 ? fmemopen(const_cast<std::uint8_t*>(data), size, "rb")
                             : std::fopen("/dev/null", "rb");
    FUZZ_CHECK(in != nullptr, "cannot open the input");
    run_description ctx;
    read_result r = read_parameters(in, "input.txt", ctx);
    std::fclose(in);
    run_parameters& p = ctx.p;

    if (r.status == read_status::ok) {
        FUZZ_CHECK(std::strlen(p.title) == title_length, "title of %zu characters",
                   std::strlen(p.title));
        FUZZ_CHECK(std::strchr(p.title, '\n') == nullptr, "line end in the title");
        FUZZ_CHECK(r.message.empty(), "message on success: %s", r.message.c_str());
        FUZZ_CHECK(ctx.xbar.size() == static_cast<std::size_t>(p.nbar > 0 ? p.nbar : 0) &&
                       ctx.ybar.size() == ctx.xbar.size(),
                   "bar tables missing");
        for (int i = 0; i < p.nbar; ++i)
            FUZZ_CHECK(ctx.xbar[i] == ctx.xbar[i] && ctx.ybar[i] == ctx.ybar[i],
                       "bar %d is not a number", i + 1);
        for (const std::string& w : r.warnings)
            FUZZ_CHECK(w.rfind("input.txt:", 0) == 0 && w.find('\n') == std::string::npos,
                       "warning: %s", w.c_str());

        // As the run frame does after reading.
        if (p.nslit == 2 && p.nmax % 2 == 1) p.nmax = p.nmax - 1;
        p.itmax = step_count(p.tmax, p.delta_t);
        const std::string why = check_parameters(p, r.lines, "input.txt");
        if (why.empty()) {
            FUZZ_CHECK(p.nslit == 1 || p.nslit == 2, "nslit %d accepted", p.nslit);
            FUZZ_CHECK(p.delta_t > 0, "delta_t %g accepted", p.delta_t);
            FUZZ_CHECK(p.yd != 0, "yd 0 accepted");
            if (p.itmax >= 1)
                FUZZ_CHECK(p.nout != 0 && p.itmax / p.nout != 0, "nout %d with itmax %d", p.nout,
                           p.itmax);
            for (const std::string& w : beam_warnings(p))
                FUZZ_CHECK(!w.empty() && w.find('\n') == std::string::npos, "beam warning: %s",
                           w.c_str());
            echo(p);
        } else {
            FUZZ_CHECK(why.rfind("input.txt:", 0) == 0 && why.find('\n') == std::string::npos,
                       "check message: %s", why.c_str());
        }
    } else if (r.status == read_status::bad_file) {
        const std::string& m = r.message;
        FUZZ_CHECK(m.find('\n') == std::string::npos, "message of several lines: %s", m.c_str());
        FUZZ_CHECK(m.rfind("input.txt:", 0) == 0, "message without the file: %s", m.c_str());
        std::size_t i = 10;
        while (i < m.size() && std::isdigit(static_cast<unsigned char>(m[i])))
            ++i;
        FUZZ_CHECK(i > 10 && i < m.size() && m[i] == ':', "message without a line: %s", m.c_str());
    } else {
        FUZZ_CHECK(r.table[0] != '\0' && r.bytes > 0, "out of memory without a table");
    }
    return 0;
}

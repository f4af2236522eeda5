// The parameter file input.txt: a title line, then groups of values in free
// format, each group starting on a new line, read through the scanner into
// run_parameters; the checks of the values; and load_input, which reads the
// file on the printing process and hands its values to every process.
#include "parameters.h"

#include "console.h"
#include "description.h"
#include "file_safety.h"
#include "parallel.h"
#include "run_context.h"
#include "scanner.h"
#include "setup_file.h"
#include "slits.h"
#include "wall_screen.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <xxhash.h>

namespace {

using scan::value_reader;

// The values of groups 2 to 10 of the table of fields, in file order: each
// value's name and its group.
struct group_value {
    const char* name;
    int group;
};
const std::vector<group_value>& group_values() {
    static const std::vector<group_value> v = [] {
        std::vector<std::pair<int, group_value>> in_order;
        const run_description d;
        for_each_field(d, [&](const field_info& f, const auto&) {
            if (f.group >= 2 && f.group <= 10)
                in_order.push_back({16 * f.group + f.place, {f.name, f.group}});
        });
        std::stable_sort(in_order.begin(), in_order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<group_value> out;
        out.reserve(in_order.size());
        for (const auto& [at, g] : in_order)
            out.push_back(g);
        return out;
    }();
    return v;
}

// The values whose line later messages name, and where the text of the last
// value of a group is kept when a comma and digits follow it, for the
// message about a decimal comma.
struct line_entry {
    const char* name;
    int value_lines::*line;
    std::string value_lines::*joined;
};
constexpr line_entry kept_lines[] = {
    {"nmax", &value_lines::nmax, nullptr},
    {"delta_t", &value_lines::delta_t, &value_lines::delta_t_joined},
    {"nslit", &value_lines::nslit, nullptr},
    {"nout", &value_lines::nout, nullptr},
    {"yd", &value_lines::yd, &value_lines::yd_joined},
};
const line_entry* kept_line(const char* name) {
    for (const line_entry& e : kept_lines)
        if (std::strcmp(e.name, name) == 0) return &e;
    return nullptr;
}

// Reads the value named name of a group into its field of d.
bool read_value(value_reader& rd, const char* name, run_description& d, int* where) {
    bool ok = false;
    for_each_field(d, [&](const field_info& f, auto& v) {
        if (std::strcmp(f.name, name) != 0) return;
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, int>)
            ok = rd.integer(v, f.name, where);
        else if constexpr (std::is_same_v<T, double>)
            ok = rd.real(v, f.name, where);
    });
    return ok;
}

// Reads group number (2 to 10) of the table into d, its lines into ln.
bool read_group(value_reader& rd, int number, run_description& d, value_lines& ln) {
    std::string names;
    const char* last = nullptr;
    for (const group_value& g : group_values())
        if (g.group == number) {
            names += (last != nullptr ? ", " : "") + std::string(g.name);
            last = g.name;
        }
    rd.begin_group(number, names);
    for (const group_value& g : group_values()) {
        if (g.group != number) continue;
        const line_entry* kept = kept_line(g.name);
        if (!read_value(rd, g.name, d, kept != nullptr ? &(ln.*(kept->line)) : nullptr))
            return false;
    }
    if (!rd.end_group()) return false;
    if (const line_entry* kept = kept_line(last); kept != nullptr && kept->joined != nullptr)
        ln.*(kept->joined) = rd.joined();
    return true;
}

// Obtains the bar tables for nbar bars before their lines are read.
bool obtain_bar_tables(read_result& r, run_description& ctx) {
    const std::size_t n = ctx.p.nbar > 0 ? static_cast<std::size_t>(ctx.p.nbar) : 0;
    for (auto [table, v] :
         {std::pair{"bar table xbar", &ctx.xbar}, {"bar table ybar", &ctx.ybar}}) {
        try {
            // Reserved, not filled: a count far beyond the bar lines the file
            // holds costs no memory until the lines are read. The memory is
            // asked for without an exception first: an allocator that may
            // return nothing (as the sanitizers' can be told to) answers
            // that, where it would end the process on a throwing request.
            void* probe = ::operator new(n * sizeof(double), std::nothrow);
            if (probe == nullptr) throw std::bad_alloc();
            ::operator delete(probe);
            v->clear();
            v->reserve(n);
        } catch (const std::bad_alloc&) {
            r.status = read_status::no_memory;
            r.table = table;
            r.bytes = n * sizeof(double);
            return false;
        }
    }
    return true;
}

// Group 11, once per bar.
bool read_bars(value_reader& rd, run_description& ctx) {
    for (int i = 0; i < ctx.p.nbar; ++i) {
        std::string xw = "xbar(" + std::to_string(i + 1) + ")";
        std::string yw = "ybar(" + std::to_string(i + 1) + ")";
        double x = 0, y = 0;
        std::string names = xw;
        names += ", ";
        names += yw;
        rd.begin_group(11, std::move(names));
        if (!(rd.real(x, xw.c_str()) && rd.real(y, yw.c_str()) && rd.end_group())) return false;
        ctx.xbar.push_back(x);
        ctx.ybar.push_back(y);
    }
    return true;
}

} // namespace

read_result read_parameters(std::FILE* in, const char* name, run_description& ctx) {
    value_reader rd(in, name);
    if (!rd.title(ctx.p.title)) return rd.r;
    for (int number = 2; number <= 10; ++number)
        if (!read_group(rd, number, ctx, rd.r.lines)) return rd.r;
    if (!obtain_bar_tables(rd.r, ctx) || !read_bars(rd, ctx)) return rd.r;
    rd.check_leftover_bars(ctx.p.nbar);
    return rd.r;
}

int step_count(double tmax, double delta_t) {
    // The guard is a single-precision constant, 9.99999993922529e-09 as a double.
    constexpr double guard = static_cast<double>(1.0e-8f);
    return trunc_int(tmax / delta_t + guard);
}

namespace {

// itmax for steps of delta_t up to tmax must fit in 32 bits: past 2^31 - 1
// the count wraps and the run would take no step at all. The message names
// the count, the largest that fits and the nearest values that give it.
std::string check_step_count(double tmax, double delta_t) {
    constexpr double guard = static_cast<double>(1.0e-8f);
    const double steps = tmax / delta_t + guard;
    if (!(steps >= 2147483648.0)) return {};
    // The smallest delta_t and the largest tmax that fit, as they read back.
    double d = tmax / 2147483647.0;
    while (!(tmax / d + guard < 2147483648.0))
        d = std::nextafter(d, INFINITY);
    double t = 2147483647.0 * delta_t;
    while (!(t / delta_t + guard < 2147483648.0))
        t = std::nextafter(t, 0.0);
    char count[48];
    std::snprintf(count, sizeof count, steps < 1e15 ? "%.0f" : "%.3g", std::floor(steps));
    return (std::isinf(steps) ? std::string("tmax / delta_t lies beyond double precision")
                              : "tmax / delta_t gives " + std::string(count) + " steps") +
           "; at most 2147483647 fit in one run: make delta_t at least " + short_real(d) +
           " or tmax at most " + short_real(t);
}

} // namespace

namespace {

// A message about a value on line: what a decimal comma made of that line,
// when it seems to have split one.
std::string with_comma_hint(const value_lines& ln, int line, std::string m) {
    for (const auto& [l, reads] : ln.comma_lines)
        if (l == line) return m + ": " + reads;
    return m;
}

// A message about the last value of a group that reads as 0 where a comma
// and digits follow it: "0,01" reads as 0, then 01 in the ignored rest.
// Else what a decimal comma made of its line, if anything.
std::string with_joined_hint(const value_lines& ln, int line, const std::string& joined,
                             const std::string& m) {
    if (joined.empty()) return with_comma_hint(ln, line, m);
    const std::size_t comma = joined.find(',');
    std::string point = joined;
    point[comma] = '.';
    return m + ": '" + joined + "' reads as two values, " + joined.substr(0, comma) + " and " +
           joined.substr(comma + 1) +
           ", since a comma separates values; the decimal point is '.' (" + point + ")";
}

// A value that reads as 0 because it was written below the smallest number
// of double precision, as a message tells it; empty for any other value.
std::string read_as_zero(const value_lines& ln, const char* name) {
    for (const auto& [n, text] : ln.read_as_zero)
        if (n == name)
            return "'" + text +
                   "', which lies below the smallest number of double precision (about "
                   "4.9e-324) and reads as 0";
    return {};
}

} // namespace

std::string check_parameters(const run_parameters& p, const value_lines& ln, const char* name) {
    auto at = [&](int line) { return std::string(name) + ":" + std::to_string(line) + ": "; };
    if (p.nslit != 1 && p.nslit != 2)
        return at(ln.nslit) + "nslit must be 1 or 2, found " + std::to_string(p.nslit);
    if (!(p.delta_t > 0)) {
        std::string found = read_as_zero(ln, "delta_t");
        if (found.empty()) {
            char tmp[40];
            *put_free_real(tmp, p.delta_t) = '\0';
            found = tmp;
        }
        return with_joined_hint(ln, ln.delta_t, ln.delta_t_joined,
                                at(ln.delta_t) + "delta_t must be greater than 0, found " + found);
    }
    if (const std::string why = check_step_count(p.tmax, p.delta_t); !why.empty())
        return at(ln.delta_t) + why;
    if (p.itmax >= 1) {
        long long a = p.nout < 0 ? -static_cast<long long>(p.nout) : p.nout;
        if (a == 0 || a > p.itmax)
            return at(ln.nout) + "nout must lie from 1 to itmax or from -itmax to -1 (itmax = " +
                   std::to_string(p.itmax) + "), found " + std::to_string(p.nout);
    }
    if (p.yd == 0) {
        // "found 0" would add nothing; a text that reads as 0 is told.
        const std::string found = read_as_zero(ln, "yd");
        return with_joined_hint(ln, ln.yd, ln.yd_joined,
                                at(ln.yd) + "yd must not be 0" +
                                    (found.empty() ? "" : ", found " + found));
    }
    return {};
}

namespace {

// The parameter file's name, as --input gives it.
std::string input_name_kept = "input.txt";
const char* input_name = input_name_kept.c_str();
// As messages show it (control characters escaped).
std::string input_shown_kept = "input.txt";
const char* input_shown = input_shown_kept.c_str();
// The parameter file's text, when the caller holds it in memory.
std::string input_text;
bool from_text = false;

// A file of the text held in memory, read as a file on disk is.
int open_text() {
    const int fd = memfd_create("input", MFD_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t done = 0;
    while (done < input_text.size()) {
        const ssize_t w = ::write(fd, input_text.data() + done, input_text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            const int err = w < 0 ? errno : EIO;
            ::close(fd);
            errno = err;
            return -1;
        }
        done += static_cast<std::size_t>(w);
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// The run's directory, as a message shows it.
std::string working_directory() {
    char* d = ::realpath(at_run(".").c_str(), nullptr);
    if (d == nullptr) return ".";
    std::string shown = printable(d);
    std::free(d);
    return shown;
}

loaded_input failed(int status, std::string message) {
    loaded_input in;
    in.status = status;
    in.message = std::move(message);
    return in;
}

// The parameter file as the reader sees it: every block read from the file
// is added to the digest on its way, so that the values and the digest a
// checkpoint compares come from the same bytes, read once. A device that
// gives more than max_parameter_bytes ends there (too_long).
struct digested_file {
    int fd = -1;
    XXH3_state_t* state = nullptr;
    long long bytes = 0;
    bool too_long = false;

    static ssize_t read(void* cookie, char* buf, std::size_t size) {
        auto* f = static_cast<digested_file*>(cookie);
        if (f->bytes > max_parameter_bytes) {
            f->too_long = true;
            return 0;
        }
        ssize_t n;
        do
            n = ::read(f->fd, buf, size);
        while (n < 0 && errno == EINTR);
        if (n > 0) {
            XXH3_64bits_update(f->state, buf, static_cast<std::size_t>(n));
            f->bytes += n;
        }
        return n;
    }
    static int close(void* cookie) { return ::close(static_cast<digested_file*>(cookie)->fd); }
};

// Reads and checks input.txt on this process into ctx; the warnings about the
// beam describe a wall that acts from both sides when wall_both_sides is set.
loaded_input read_input(run_description& ctx, bool wall_both_sides) {
    if (setup_format_chosen())
        return read_setup_input(input_name, from_text ? &input_text : nullptr, input_shown, ctx,
                                wall_both_sides);
    run_parameters& p = ctx.p;
    std::string why;
    int fd = -1;
    if (from_text && input_text.size() > static_cast<std::size_t>(max_parameter_bytes))
        why = too_large(static_cast<long long>(input_text.size()), max_parameter_bytes);
    else if (from_text && (fd = open_text()) < 0)
        why = error_text(errno);
    else if (!from_text)
        fd = open_input(input_name, max_parameter_bytes, why);
    if (fd < 0) {
        // A relative name that is not there: where it was looked for.
        const std::string where = errno == ENOENT && !from_text && input_name[0] != '/'
                                      ? " (looked for in " + working_directory() + ")"
                                      : std::string();
        return failed(exit_file, std::string(input_shown) + ":1: cannot open the file: " + why +
                                     "; expected the title line, then the parameter groups" +
                                     where);
    }
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state(XXH3_createState(),
                                                                          XXH3_freeState);
    digested_file file{fd, state.get()};
    std::FILE* in = state
                        ? fopencookie(&file, "rb",
                                      {digested_file::read, nullptr, nullptr, digested_file::close})
                        : nullptr;
    if (in == nullptr) {
        ::close(fd);
        return failed(exit_memory, std::string("cannot obtain the buffer to read ") + input_shown);
    }
    XXH3_64bits_reset(state.get());
    read_result r = read_parameters(in, input_shown, ctx);
    // The rest of the file, which the reader had no need to read, belongs to
    // the digest too (only of a regular file: a device may never end).
    char rest[1 << 14];
    while (r.status == read_status::ok && regular && std::fread(rest, 1, sizeof rest, in) > 0) {
    }
    const std::uint64_t digest = XXH3_64bits_digest(state.get());
    std::fclose(in);
    if (file.too_long)
        return failed(exit_file, std::string(input_shown) + ":1: cannot read the file: " +
                                     too_large(-1, max_parameter_bytes) +
                                     "; expected a parameter file");
    if (r.status == read_status::no_memory)
        return failed(exit_memory, std::string("cannot obtain the ") + r.table + " (" +
                                       std::to_string(r.bytes) + " bytes)");
    if (r.status != read_status::ok) return failed(exit_file, r.message);

    if (p.nslit == 2 && p.nmax % 2 == 1) p.nmax = p.nmax - 1;
    p.itmax = step_count(p.tmax, p.delta_t);
    why = check_parameters(p, r.lines, input_shown);
    if (!why.empty()) return failed(exit_file, why);
    loaded_input read;
    read.digest = digest;
    read.warnings = std::move(r.warnings);
    for (const std::string& w : beam_warnings(p, wall_both_sides))
        read.warnings.push_back(std::string(input_shown) + ": " + w);
    return read;
}

template <class T> void put_bytes(std::string& s, const T* v, std::size_t n) {
    s.append(reinterpret_cast<const char*>(v), n * sizeof(T));
}
template <class T> const char* take_bytes(const char* p, T* v, std::size_t n) {
    std::memcpy(v, p, n * sizeof(T));
    return p + n * sizeof(T);
}

} // namespace

std::string too_large(long long bytes, long long most) {
    const std::string limit =
        std::to_string(most) + " bytes (" + std::to_string(most >> 20) + " MiB)";
    if (bytes >= 0)
        return "it holds " + std::to_string(bytes) + " bytes, more than such a file may: " + limit;
    return "it gives more than such a file may hold: " + limit;
}

int open_input(const char* name, long long most, std::string& why) {
    const int fd = open_checked(name, O_RDONLY);
    if (fd < 0) {
        why = error_text(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > most) {
        why = too_large(static_cast<long long>(st.st_size), most);
        ::close(fd);
        errno = EFBIG;
        return -1;
    }
    return fd;
}

void use_input_file(const std::string& name, const std::string& shown) {
    from_text = false;
    input_text.clear();
    input_name_kept = name;
    input_name = input_name_kept.c_str();
    input_shown_kept = printable(shown.empty() ? name : shown);
    input_shown = input_shown_kept.c_str();
}

void use_input_text(const std::string& name, const std::string& text) {
    use_input_file(name);
    input_text = text;
    from_text = true;
}

const char* input_file() {
    return input_shown;
}

loaded_input load_input(run_context& ctx) {
    // The printing rank reads the file; the others receive what it read: the
    // outcome, then the number of bars (for a message about their tables)
    // and the description, field by field.
    loaded_input in;
    std::string bytes;
    run_description& d = ctx.desc_;
    if (par::printing_rank()) {
        in = read_input(d, ctx.wall_both_sides);
        put_bytes(bytes, &in.status, 1);
        if (in.status == 0) {
            put_bytes(bytes, &d.p.nbar, 1);
            put_description(bytes, d);
        }
    }
    par::broadcast(bytes);
    if (!par::printing_rank()) {
        const char* q = take_bytes(bytes.data(), &in.status, 1);
        if (in.status == 0) {
            int nbar = 0;
            q = take_bytes(q, &nbar, 1);
            const std::size_t n = nbar > 0 ? static_cast<std::size_t>(nbar) : 0;
            try {
                if (take_description(q, bytes.data() + bytes.size(), d) == nullptr) {
                    in.status = exit_file;
                    in.message = "the description of the run sent to this process is cut short";
                }
            } catch (const std::bad_alloc&) {
                in.status = exit_memory;
                in.message =
                    "cannot obtain the bar tables (" + std::to_string(2 * n * 8) + " bytes)";
            }
        }
    }
    if (in.status == 0) {
        ctx.geom = run_geometry(ctx.p);
        setup_geometry(ctx);
    }
    // A rank without memory for the bars ends the run on every rank.
    if (par::largest(in.status) == exit_memory && in.status == 0) {
        in.status = exit_memory;
        in.message = "cannot obtain the bar tables on another process";
    }
    return in;
}

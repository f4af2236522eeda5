// The setup file in TOML (read with toml++): its reader and its checks; its
// printers are in setup_print.cpp.
#include "setup_file.h"

#include "console.h"
#include "description.h"
#include "file_safety.h"
#include "layout.h"
#include "run_context.h"
#include "title_text.h"

#include <toml++/toml.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

namespace {

// Turns a TOML setup document into a run description, or into one message with a line number when
// something does not fit. Control enters at read_setup_input, which gathers and hashes the bytes
// and hands them to read_setup; that parses them and runs the section readers in turn over one
// setup_reader. A refusal is thrown and becomes text in read_setup, so the description may be left
// half filled. Order matters: the beam's defaults come from the wall, and the checks across values
// come last. setup_geometry then copies elements and openings into the geometry; the flag here
// just remembers the format chosen.
bool toml_chosen = false;

// A refusal: the message, without the file's name.
struct refused {
    // Starts with the line number and ": ", so that read_setup gets "NAME:LINE: ..." by putting
    // the name and a colon before it.
    std::string message;
};

// The article is part of the text because the result completes messages of the form "..., found a
// string".
const char* type_name(toml::node_type t) {
    switch (t) {
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a real";
    case toml::node_type::boolean:
        return "a boolean";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::table:
        return "a table";
    default:
        return "a date or time";
    }
}

// The line of the table of fields for the field name.
const field_info& field_named(const char* name) {
    // Built once, on the first call, by walking a default run_description; the field values are
    // ignored and just the descriptions are kept. The vector is static, so the references handed
    // out stay valid.
    static const std::vector<field_info> all = [] {
        std::vector<field_info> v;
        const run_description d;
        for_each_field(d, [&v](const field_info& f, const auto&) { v.push_back(f); });
        return v;
    }();
    for (const field_info& f : all)
        if (std::strcmp(f.name, name) == 0) return f;
    // Names come from literals in this reader, not from the setup, so a miss cannot be caused by
    // the user's input and is not reported as a refusal.
    std::abort(); // a name the table does not hold: the reader's own error
}

// A field's section as messages name it: "[run]".
std::string shown_section(const field_info& f) {
    return std::string("[") + f.section + "]";
}

// Reads one TOML document, key by key, into the values of a run.
class setup_reader {
  public:
    // Refuses the keys of t that the table of fields does not give its
    // section, named shown in messages ("[beam] has no key 'sigmaa'; its
    // keys are ...").
    void only_keys(const toml::table& t, const std::string& shown, const char* section) {
        // The allowed keys come from the same table that gives the readers their keys, so a field
        // added there is accepted here without a second list to maintain. An empty section stands
        // for the top level of the document.
        const std::vector<const char*> allowed = setup_keys(section);
        for (auto&& [k, v] : t) {
            bool known = false;
            for (const char* a : allowed)
                known = known || k.str() == a;
            if (known) continue;
            std::string list;
            for (const char* a : allowed)
                list += (list.empty() ? "" : ", ") + std::string(a);
            // The key is the user's text, so it goes through printable before it enters a message.
            // The first unknown key ends the reading; others are not listed.
            fail(line_of(v), (shown.empty() ? std::string("the setup") : shown) + " has no key '" +
                                 printable(k.str()) + "'; its keys are " + list);
        }
    }

    // The table key of the document (required: it must be there).
    const toml::table& table(const toml::table& doc, const char* key, bool required = true) {
        const toml::node* n = doc.get(key);
        if (n == nullptr) {
            if (required) fail(1, std::string("the setup has no [") + key + "] table");
            return empty_;
        }
        if (!n->is_table())
            fail(line_of(*n), std::string(key) + " must be a table ([" + key + "]), found " +
                                  type_name(n->type()));
        return *n->as_table();
    }

    bool has(const toml::table& t, const char* key) const { return t.get(key) != nullptr; }

    // The field of the table of fields named name, from t (its section).
    double real(const toml::table& t, const char* name) {
        // The overloads that take a name look up section, key and wording in the table of fields.
        // The ones below take them directly, for entries such as "[[bar]] 2:" whose label is made
        // while reading.
        const field_info& f = field_named(name);
        return real(t, shown_section(f), f.key, f.what);
    }
    double real_or(const toml::table& t, const char* name, double otherwise) {
        const field_info& f = field_named(name);
        return real_or(t, shown_section(f), f.key, otherwise, f.what);
    }
    long long integer(const toml::table& t, const char* name) {
        const field_info& f = field_named(name);
        return integer(t, shown_section(f), f.key, f.lo, f.hi, f.what);
    }

    double real(const toml::table& t, const std::string& section, const char* key,
                const char* what) {
        return real_of(need(t, section, key, what), section + " " + key, what);
    }
    double real_or(const toml::table& t, const std::string& section, const char* key,
                   double otherwise, const char* what) {
        // Just an absent key gives the default; a key that is there with a wrong type or a value
        // that is not finite is still refused.
        const toml::node* n = t.get(key);
        return n == nullptr ? otherwise : real_of(*n, section + " " + key, what);
    }
    long long integer(const toml::table& t, const std::string& section, const char* key,
                      long long lo, long long hi, const char* what) {
        const toml::node& n = need(t, section, key, what);
        // No conversion from reals: 3.0 is refused as "a real", though real_of takes an integer
        // where a real is wanted.
        if (!n.is_integer())
            fail(line_of(n),
                 section + " " + key + " must be " + what + ", found " + type_name(n.type()));
        const long long v = n.as_integer()->get();
        // Both ends belong to the range. Callers narrow the result to int without a test of their
        // own, so the limits given for such a field must fit an int.
        if (v < lo || v > hi)
            fail(line_of(n),
                 section + " " + key + " must be " + what + ", found " + std::to_string(v));
        return v;
    }
    // A pair of reals [a, b].
    void pair(const toml::node& n, const std::string& what_key, const char* what, double& a,
              double& b) {
        const toml::array* arr = n.as_array();
        // The size is tested before the entries are fetched, since get would give null for an
        // index past the end and the dereference below would fail.
        if (arr == nullptr || arr->size() != 2)
            fail(line_of(n), what_key + " must be " + what + ", found " + shown(n));
        a = real_of(*arr->get(0), what_key, what);
        b = real_of(*arr->get(1), what_key, what);
    }
    // Ranges [[lo, hi], ...], each with lo < hi, finite; none overlapping
    // another when apart is set. Returned lowest first.
    std::vector<height_range> ranges(const toml::node& n, const std::string& what_key, bool apart) {
        const char* what = "an array of ranges [[lo, hi], ...] with lo < hi";
        const toml::array* arr = n.as_array();
        if (arr == nullptr || arr->empty())
            fail(line_of(n), what_key + " must be " + what + ", found " + shown(n));
        // Each range keeps its line through the sort, so that a message about two neighbours can
        // still point into the file.
        std::vector<std::pair<height_range, int>> r;
        for (const toml::node& e : *arr) {
            height_range h;
            pair(e, what_key, "a range [lo, hi] of reals", h.lo, h.hi);
            // Written as a negation so that a NaN would be refused too. Equal ends are refused as
            // well: [1, 1] holds no height.
            if (!(std::isfinite(h.lo) && std::isfinite(h.hi) && h.lo < h.hi))
                fail(line_of(e), what_key + ": the range [" + short_real(h.lo) + ", " +
                                     short_real(h.hi) +
                                     "] is empty; a range needs lo < hi, both finite");
            r.push_back({h, line_of(e)});
        }
        std::sort(r.begin(), r.end(),
                  [](const auto& a, const auto& b) { return a.first.lo < b.first.lo; });
        std::vector<height_range> out;
        for (std::size_t i = 0; i < r.size(); ++i) {
            // After the sort by lower end it is enough to compare neighbours: when each ends
            // strictly below the start of the next, no two can meet. Touching ranges are refused
            // too: for [0, 1] and [1, 2] the test 1 < 1 is false.
            if (apart && i > 0 && !(r[i - 1].first.hi < r[i].first.lo))
                fail(std::max(r[i - 1].second, r[i].second),
                     what_key + ": the ranges [" + short_real(r[i - 1].first.lo) + ", " +
                         short_real(r[i - 1].first.hi) + "] and [" + short_real(r[i].first.lo) +
                         ", " + short_real(r[i].first.hi) +
                         "] overlap; openings must lie apart (one opening: one range)");
            out.push_back(r[i].first);
        }
        return out;
    }

    const toml::node& need(const toml::table& t, const std::string& section, const char* key,
                           const char* what) {
        const toml::node* n = t.get(key);
        // A missing key has no line of its own, so the message points at the table that should
        // hold it.
        if (n == nullptr) fail(line_of(t), section + " needs " + key + " (" + what + ")");
        return *n;
    }

    int line_of(const toml::node& n) const {
        const int l = static_cast<int>(n.source().begin.line);
        return l > 0 ? l : 1;
    }

    // Being noreturn lets callers go on as if the test had passed, as when need dereferences its
    // pointer, and lets read_distribution end without a return.
    [[noreturn]] void fail(int line, const std::string& m) const {
        throw refused{std::to_string(line) + ": " + m};
    }

  private:
    double real_of(const toml::node& n, const std::string& what_key, const char* what) {
        // An integer is a valid way to write a real here: tmax = 10 reads as 10.0.
        if (n.is_integer()) return static_cast<double>(n.as_integer()->get());
        if (!n.is_floating_point())
            fail(line_of(n), what_key + " must be " + what + ", found " + type_name(n.type()));
        // TOML has literals for inf and nan, so a value of the right type can still be unusable;
        // it is stopped here, before the comparisons of the section readers.
        const double v = n.as_floating_point()->get();
        // As in the parameter file, every real is a finite number.
        if (!std::isfinite(v))
            fail(line_of(n), what_key + " must be " + what + ", found " + short_real(v) +
                                 " (every real of a setup is finite)");
        return v;
    }

    std::string shown(const toml::node& n) const {
        return n.is_array() ? "an array of " + std::to_string(n.as_array()->size())
                            : std::string(type_name(n.type()));
    }

    // What table() returns for an optional table that is absent; it must stay empty.
    toml::table empty_;
};

// The title, padded with blanks as the parameter file's.
void read_title(setup_reader& rd, const toml::table& doc, run_parameters& p) {
    // Blanks go in first, so that a missing title is all blanks and a short one needs no padding
    // after the copy. The terminator stands at index title_length, so the buffer must hold one
    // character more than that.
    std::memset(p.title, ' ', title_length);
    p.title[title_length] = '\0';
    const toml::node* t = doc.get("title");
    if (t == nullptr) return;
    if (!t->is_string())
        rd.fail(rd.line_of(*t),
                std::string("title must be a string, found ") + type_name(t->type()));
    const std::string& s = t->as_string()->get();
    // Tested before the other control characters, to give a line break its own message.
    if (s.find('\n') != s.npos) rd.fail(rd.line_of(*t), "title must be one line");
    unsigned code = 0;
    // An index below the size means a control character was found there, and code then holds it
    // for the message.
    if (const std::size_t at = control_in_title(s.data(), s.size(), code); at < s.size())
        rd.fail(rd.line_of(*t), "title must be printable text, found the control character " +
                                    control_text(code, at));
    // The limit counts bytes, not characters: a letter that takes two bytes in UTF-8 counts twice.
    // It also keeps the copy below inside the title.
    if (s.size() > static_cast<std::size_t>(title_length))
        rd.fail(rd.line_of(*t), "title must be at most " + std::to_string(title_length) +
                                    " bytes long, found " + std::to_string(s.size()));
    std::memcpy(p.title, s.data(), s.size());
}

// Takes the three values one by one; how they fit together, such as the number of snapshots
// against the number of steps, is left to check_values.
void read_run(setup_reader& rd, const toml::table& run, run_parameters& p) {
    rd.only_keys(run, "[run]", "run");
    p.tmax = rd.real(run, "tmax");
    p.delta_t = rd.real(run, "delta_t");
    p.nout = static_cast<int>(rd.integer(run, "nout"));
}

// The wall: the parameter file's slits, or openings.
void read_wall(setup_reader& rd, const toml::table& wall, run_parameters& p, setup_extras& e) {
    rd.only_keys(wall, "[wall]", "wall");
    const bool slits = rd.has(wall, "slits");
    // Equal answers mean that both keys are there or neither is; exactly one must be.
    if (slits == rd.has(wall, "openings"))
        rd.fail(rd.line_of(wall), "[wall] needs either openings = [[lo, hi], ...] or the "
                                  "parameter file's slits = 1 or 2 with width and gap");
    if (slits) {
        p.nslit = static_cast<int>(rd.integer(wall, "nslit"));
        p.ys = rd.real(wall, "ys");
        p.y1 = rd.real(wall, "y1");
        return;
    }
    // A leftover width or gap would otherwise be accepted by only_keys and then have no effect, so
    // it is refused.
    for (const char* k : {"width", "gap"})
        if (rd.has(wall, k))
            rd.fail(rd.line_of(*wall.get(k)),
                    std::string("[wall] ") + k + " goes with slits, not with openings");
    // Returned lowest first and strictly apart; read_beam and setup_geometry take them over in
    // that order.
    e.openings = rd.ranges(*wall.get("openings"), "[wall] openings", true);
    if (e.openings.size() > max_setup_openings)
        rd.fail(rd.line_of(*wall.get("openings")),
                "[wall] openings: at most " + std::to_string(max_setup_openings) +
                    " openings, found " + std::to_string(e.openings.size()));
}

void read_screen(setup_reader& rd, const toml::table& screen, run_parameters& p) {
    rd.only_keys(screen, "[screen]", "screen");
    p.xd = rd.real(screen, "xd");
    p.yd = rd.real(screen, "yd");
    // An exact comparison with zero: negative heights and very small ones pass.
    if (p.yd == 0) rd.fail(rd.line_of(*screen.get("height")), "[screen] height must not be 0");
    p.ns = static_cast<int>(rd.integer(screen, "ns"));
}

beam_shape read_distribution(setup_reader& rd, const toml::table& beam) {
    const toml::node* d = beam.get("distribution");
    if (d == nullptr) return beam_shape::even;
    // A value that is no string becomes the empty string, which matches none of the names, so it
    // reaches the refusal below, where its type is reported instead of its text.
    const std::string s = d->is_string() ? d->as_string()->get() : std::string();
    if (s == "even") return beam_shape::even;
    if (s == "uniform") return beam_shape::uniform;
    if (s == "gaussian") return beam_shape::gaussian;
    rd.fail(rd.line_of(*d),
            "[beam] distribution must be \"even\", \"uniform\" or \"gaussian\", found " +
                (d->is_string() ? "\"" + printable(s) + "\"" : std::string(type_name(d->type()))));
}

// The beam: where it starts, and how it is spread.
void read_beam(setup_reader& rd, const toml::table& beam, run_parameters& p, setup_extras& e) {
    rd.only_keys(beam, "[beam]", "beam");
    p.nmax = static_cast<int>(rd.integer(beam, "nmax"));
    // With two slits the number of particles is made even by dropping one: 1001 becomes 1000. This
    // needs nslit, so the wall must have been read before.
    if (p.nslit == 2 && p.nmax % 2 == 1) p.nmax = p.nmax - 1;
    p.rx0 = rd.real(beam, "rx0");
    // One key fills two fields, so the pair is fetched here instead of through the lookup by field
    // name; the wording in messages is that of vx0.
    rd.pair(rd.need(beam, "[beam]", "velocity", "[vx, vy]"), "[beam] velocity",
            field_named("vx0").what, p.vx0, p.vy0);
    beam_source& b = e.beam;
    // Heights may overlap, unlike openings, hence the false.
    if (const toml::node* h = beam.get("heights"))
        b.heights = rd.ranges(*h, "[beam] heights", false);
    b.shape = read_distribution(rd, beam);
    // Sigma is required for a gaussian beam and refused for the other shapes, so it cannot be
    // given without having an effect.
    if (b.shape == beam_shape::gaussian)
        b.sigma = rd.real(beam, "sigma");
    else if (rd.has(beam, "sigma"))
        rd.fail(rd.line_of(*beam.get("sigma")),
                "[beam] sigma goes with distribution = \"gaussian\" only");
    b.divergence = rd.real_or(beam, "divergence", 0.0);
    b.speed_spread = rd.real_or(beam, "speed_spread", 0.0);
    // The three share one test and one message. Divergence and speed_spread default to 0, which
    // passes, so a failing one was written in the file and its key is there to take the line from.
    for (auto [key, v] : {std::pair{"sigma", b.sigma},
                          {"divergence", b.divergence},
                          {"speed_spread", b.speed_spread}})
        if (!(v >= 0))
            rd.fail(rd.line_of(*beam.get(key)), std::string("[beam] ") + key +
                                                    " must be a real of at least 0, found " +
                                                    short_real(v));
    if (rd.has(beam, "seed")) b.seed = static_cast<std::uint64_t>(rd.integer(beam, "seed"));
    // One departure from the plain even beam is enough to have the beam sampled: openings,
    // heights, another shape, or a spread. Sigma needs no test, as it comes with the gaussian
    // shape; a seed alone changes nothing here.
    e.sampled_beam = !e.openings.empty() || !b.heights.empty() || b.shape != beam_shape::even ||
                     b.divergence != 0 || b.speed_spread != 0;
    // Heights given by the user stay as they are; the defaults below are for a sampled beam
    // without any.
    if (!e.sampled_beam || !b.heights.empty()) return;
    // By default the beam fills the openings, or where the parameter file's
    // even beam puts its particles.
    if (!e.openings.empty())
        b.heights = e.openings;
    else if (p.nslit == 1)
        b.heights = {{-(p.ys + 0.5 * p.y1), p.ys + 0.5 * p.y1}};
    else
        b.heights = {{-(p.ys + 0.5 * p.y1), -0.5 * p.y1}, {0.5 * p.y1, p.ys + 0.5 * p.y1}};
    // Meant for the ranges derived from the slits, which have not passed through ranges(): a
    // negative width can turn them round. With ys = -2 and y1 = 1 the single range would run from
    // 1.5 to -1.5. Equal ends are let through.
    for (const height_range& h : b.heights)
        if (!(h.lo <= h.hi))
            rd.fail(rd.line_of(beam), "[beam] needs heights: the slits of [wall] give no "
                                      "range of heights to sample");
}

// The bars, each with its strength, and the values only the echo shows.
void read_bars(setup_reader& rd, const toml::table& doc, run_description& ctx) {
    run_parameters& p = ctx.p;
    std::vector<double> q;
    if (const toml::node* bars = doc.get("bar")) {
        // Past this test each entry is a table, which the dereference of as_table below relies on.
        if (!bars->is_array_of_tables())
            rd.fail(rd.line_of(*bars), "bar must be an array of tables ([[bar]] with x, y, q)");
        for (const toml::node& n : *bars->as_array()) {
            const toml::table& t = *n.as_table();
            // Counted from 1 by the strengths read so far, so the first table is "[[bar]] 1:".
            const std::string at = "[[bar]] " + std::to_string(q.size() + 1) + ":";
            rd.only_keys(t, at, "bar");
            // The three arrays grow together, one value each per bar, so index k means the same
            // bar in all of them and nbar is their common length.
            for (auto [name, to] :
                 {std::pair{"xbar", &ctx.xbar}, {"ybar", &ctx.ybar}, {"qbar", &q}})
                to->push_back(rd.real(t, at, field_named(name).key, field_named(name).what));
        }
    }
    p.nbar = static_cast<int>(q.size());

    // The whole table may be left out; its values are then 0.
    const toml::table& echoed = rd.table(doc, "echoed", false);
    rd.only_keys(echoed, "[echoed]", "echoed");
    p.xs = rd.real_or(echoed, "xs", 0.0);
    p.yrange = rd.real_or(echoed, "yrange", 0.0);
    // Without this the value would be dropped silently, since the first bar's strength takes its
    // place below.
    if (rd.has(echoed, "q") && !q.empty())
        rd.fail(rd.line_of(*echoed.get("q")),
                "[echoed] q is for a setup without bars: each [[bar]] has its own q");
    p.q = q.empty() ? rd.real_or(echoed, "q", 0.0) : q[0];
    // Bars that all share one strength are the parameter file's.
    for (double v : q)
        if (std::bit_cast<std::uint64_t>(v) != std::bit_cast<std::uint64_t>(q[0])) {
            ctx.extras.qbar = q;
            break;
        }
}

// The force law of the bars and its parameters ([bars], which may be left
// out: the inverse square).
void read_law(setup_reader& rd, const toml::table& doc, law_choice& c) {
    const toml::table& t = rd.table(doc, "bars", false);
    rd.only_keys(t, "[bars]", "bars");
    if (const toml::node* n = t.get("law")) {
        // Joined as in a sentence, with commas and an " or " before the last name, from the table
        // of laws, so a new law appears in the message by itself.
        std::string names;
        for (int k = 0; k < law_count; ++k)
            names += std::string(k == 0               ? ""
                                 : k + 1 == law_count ? " or "
                                                      : ", ") +
                     "\"" + laws[k].name + "\"";
        const std::string s = n->is_string() ? n->as_string()->get() : std::string();
        int found = -1;
        for (int k = 0; k < law_count; ++k)
            if (s == laws[k].name) found = k;
        if (found < 0)
            rd.fail(rd.line_of(*n), "[bars] law must be " + names + ", found " +
                                        (n->is_string() ? "\"" + printable(s) + "\""
                                                        : std::string(type_name(n->type()))));
        // Must be set before the parameters are read, as they are checked against the chosen law.
        // Without the key, c keeps the law it came with.
        c.law = static_cast<law_id>(found);
    }
    // Goes through the parameters of all laws, not just the chosen one, so that a parameter of
    // another law is refused by name instead of being ignored. One that is absent leaves its value
    // in c unchanged.
    for (int k = 0; k < law_count; ++k)
        for (int j = 0; j < laws[k].count; ++j) {
            const law_parameter& a = laws[k].parameters[j];
            const toml::node* n = t.get(a.key);
            if (n == nullptr) continue;
            if (k != c.index())
                rd.fail(rd.line_of(*n), std::string("[bars] ") + a.key + " goes with law = \"" +
                                            laws[k].name + "\"");
            const double v = rd.real(t, "[bars]", a.key, a.what);
            // The limit itself is excluded: with a limit of 0, a value of 0 is refused.
            if (!(v > a.above))
                rd.fail(rd.line_of(*n), std::string("[bars] ") + a.key + " must be " + a.what +
                                            ", found " + short_real(v));
            // The values of all laws lie in one array, where each law has its own run of slots
            // starting at first_slot.
            c.values[first_slot(k) + j] = v;
        }
}

// The elements beside the wall's openings: of each kind of the table of
// element kinds, an array of tables with every parameter of the kind.
void read_elements(setup_reader& rd, const toml::table& doc, setup_extras& e) {
    // Counts across all kinds, because the geometry holds them in one list with one limit; the
    // number shown in messages counts within a kind.
    std::size_t total = 0;
    for (int k = 0; k < element_kind_count; ++k) {
        const element_kind& kind = element_kinds[k];
        const toml::node* n = doc.get(kind.name);
        if (n == nullptr) continue;
        std::string keys;
        for (int j = 0; j < kind.count; ++j)
            keys += std::string(j == 0 ? "" : ", ") + kind.parameters[j].key;
        if (!n->is_array_of_tables())
            rd.fail(rd.line_of(*n), std::string(kind.name) + " must be an array of tables ([[" +
                                        kind.name + "]] with " + keys + ")");
        for (const toml::node& m : *n->as_array()) {
            const toml::table& t = *m.as_table();
            element x;
            x.kind = k;
            const std::string at = std::string("[[") + kind.name + "]] " +
                                   std::to_string(e.elements[k].size() + 1) + ":";
            // The same check as only_keys, but against the parameters of the element kind, which
            // are not in the table of fields. It comes before the values are read, so a misspelt
            // key is named rather than reported as a missing one.
            for (auto&& [key, v] : t) {
                bool known = false;
                for (int j = 0; j < kind.count; ++j)
                    known = known || key.str() == kind.parameters[j].key;
                if (!known)
                    rd.fail(rd.line_of(v), at + " has no key '" + printable(key.str()) +
                                               "'; its keys are " + keys);
            }
            for (int j = 0; j < kind.count; ++j) {
                const element_parameter& a = kind.parameters[j];
                x.v[j] = rd.real(t, at, a.key, a.what);
                if (!(x.v[j] > a.above) || !std::isfinite(x.v[j]))
                    rd.fail(rd.line_of(*t.get(a.key)), at + " " + a.key + " must be " + a.what +
                                                           ", found " + short_real(x.v[j]));
            }
            // Counted before the test, so exactly max_elements are accepted and the next one is
            // refused at its own line.
            if (++total > static_cast<std::size_t>(max_elements))
                rd.fail(rd.line_of(m), at + " more elements than a geometry holds (" +
                                           std::to_string(max_elements) + ")");
            e.elements[k].push_back(x);
        }
    }
}

// The values whose run would be undefined, checked as the parameter file's.
void check_values(setup_reader& rd, const toml::table& run, run_parameters& p) {
    // Derived here from tmax and delta_t, as the setup has no key for it; the limits on snapshots
    // below depend on it.
    p.itmax = step_count(p.tmax, p.delta_t);
    // The check runs on a copy whose nslit and nout are set to 1, so that it does not complain of
    // them in the parameter file's terms. The slits had their range checked on reading, and the
    // snapshots are checked below under the setup's own key.
    run_parameters c = p;
    c.nslit = 1;
    c.nout = 1;
    value_lines lines;
    lines.delta_t = rd.line_of(*run.get("delta_t"));
    if (!(p.delta_t > 0))
        rd.fail(lines.delta_t,
                "[run] delta_t must be a real above 0, found " + short_real(p.delta_t));
    // Its message starts with the name given, here none: ":LINE: ..."; what is
    // left to it concerns tmax and delta_t, named with their table.
    if (std::string why = check_parameters(c, lines, ""); !why.empty()) {
        // For ":12: tmax ..." the first ": " is at 3, so substr(1, 4) gives "12: " and the rest
        // starts at 5: the result is "12: [run] tmax ...", the form that refused needs.
        const std::size_t at = why.find(": ");
        throw refused{why.substr(1, at + 1) + "[run] " + why.substr(at + 2)};
    }
    // Without a single step there is no range that snapshots could lie in, so its value is not
    // judged.
    if (p.itmax < 1) return;
    // Widened before the sign is changed, since negating the lowest int would overflow. Both signs
    // share one limit: with itmax = 100, -100 and 100 pass, 0 and 101 do not.
    const long long a = p.nout < 0 ? -static_cast<long long>(p.nout) : p.nout;
    if (a == 0 || a > p.itmax)
        rd.fail(rd.line_of(*run.get("snapshots")),
                "[run] snapshots must lie from 1 to itmax or from -itmax to -1 (itmax = " +
                    std::to_string(p.itmax) + "), found " + std::to_string(p.nout));
}

// The setup document doc into ctx.
void read_document(setup_reader& rd, const toml::table& doc, run_description& ctx) {
    // Unknown names at the top level, tables included, are refused before anything is read.
    rd.only_keys(doc, "", "");
    read_title(rd, doc, ctx.p);
    // Kept for check_values, which takes line numbers from it after the other sections have been
    // read.
    const toml::table& run = rd.table(doc, "run");
    read_run(rd, run, ctx.p);
    read_wall(rd, rd.table(doc, "wall"), ctx.p, ctx.extras);
    read_screen(rd, rd.table(doc, "screen"), ctx.p);
    // Must follow the wall: the rounding of nmax and the default heights use its slits or
    // openings.
    read_beam(rd, rd.table(doc, "beam"), ctx.p, ctx.extras);
    read_bars(rd, doc, ctx);
    read_law(rd, doc, ctx.extras.law);
    read_elements(rd, doc, ctx.extras);
    check_values(rd, run, ctx.p);
}

} // namespace

// Reading does not consult this flag; it is there for callers that ask setup_format_chosen.
void use_setup_format(bool toml) {
    toml_chosen = toml;
}

namespace {

// The advice of the parameter file's reader for a number written with a
// decimal comma (sigma = 0,6), which TOML does not read: empty when the line
// holds no digit, comma, digit.
std::string decimal_comma_hint(const std::string& text, std::size_t line) {
    std::size_t from = 0;
    for (std::size_t l = 1; l < line && from != std::string::npos; ++l) {
        from = text.find('\n', from);
        if (from != std::string::npos) ++from;
    }
    if (from == std::string::npos) return {};
    std::string point = text.substr(from, text.find('\n', from) - from);
    bool comma = false;
    // Starts at 1 and stops before the last character, so both neighbours exist; j + 1 < size also
    // holds for an empty line, where size - 1 would wrap round.
    for (std::size_t j = 1; j + 1 < point.size(); ++j)
        if (point[j] == ',' && std::isdigit(static_cast<unsigned char>(point[j - 1])) &&
            std::isdigit(static_cast<unsigned char>(point[j + 1]))) {
            // Every such comma is replaced, so the hint shows the whole line as it could be
            // written: "sigma = 0,6" becomes "sigma = 0.6".
            point[j] = '.';
            comma = true;
        }
    // A line above 80 characters is not repeated in the message; just the short advice is given.
    if (!comma || point.size() > 80) return comma ? "; the decimal point is '.'" : std::string();
    return "; a decimal comma is not allowed: the decimal point is '.' (" + printable(point) + ")";
}

} // namespace

bool setup_format_chosen() {
    return toml_chosen;
}

// Empty means success. Otherwise the result is the whole message, and ctx may hold the sections
// read before the refusal, so a caller must not use it then.
std::string read_setup(const std::string& text, const char* name, run_description& ctx) {
    setup_reader rd;
    try {
        const toml::table doc = toml::parse(std::string_view(text), std::string_view(name));
        read_document(rd, doc, ctx);
    } catch (const toml::parse_error& err) {
        const auto line = err.source().begin.line;
        // The hint is sought just here, after a syntax error: a line such as heights = [[1,2]]
        // also has a comma between digits but parses, and so never gets the advice.
        return std::string(name) + ":" + std::to_string(line > 0 ? line : 1) +
               ": not a setup file (TOML): " + printable(err.description()) +
               decimal_comma_hint(text, line);
    } catch (const refused& r) {
        return std::string(name) + ":" + r.message;
    }
    return {};
}

void setup_geometry(run_context& ctx) {
    geometry& g = ctx.geom;
    // Elements are appended kind by kind, in the order of the table of kinds and, within a kind,
    // of the file. The test keeps the array from overrunning; read_elements has already refused a
    // setup with more.
    for (const std::vector<element>& k : ctx.extras.elements)
        for (const element& x : k)
            if (g.parts < max_elements) g.part[g.parts++] = x;
    const std::vector<height_range>& o = ctx.extras.openings;
    // Without openings the wall fields of the geometry are left as they stand.
    if (o.empty()) return;
    g.openings = static_cast<int>(o.size());
    g.bands = g.openings;
    for (int k = 0; k < g.openings; ++k) {
        g.open[k] = o[static_cast<std::size_t>(k)];
        // A band is stored as its start and its width, not its two ends: the opening [1, 3] gives
        // {1, 2}.
        g.band[k] = {g.open[k].lo, g.open[k].hi - g.open[k].lo};
    }
}

// Reads from text when it is given and from file otherwise; shown is the name in messages either
// way. Failures come back as a status and a message, and the digest is set once the bytes are
// complete, even if the setup is then refused.
loaded_input read_setup_input(const char* file, const std::string* text, const char* shown,
                              run_description& ctx, bool wall_both_sides) {
    loaded_input in;
    std::string bytes;
    std::string why;
    if (text != nullptr) {
        if (text->size() > static_cast<std::size_t>(max_setup_bytes))
            why = too_large(static_cast<long long>(text->size()), max_setup_bytes);
        else
            bytes = *text;
    } else {
        // Read up to the limit, and a byte more to tell a device that goes on.
        const int fd = open_input(file, max_setup_bytes, why);
        char buf[1 << 14];
        while (fd >= 0) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // A read interrupted by a signal is tried again, not taken for an error or the end of
            // the file.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) why = error_text(errno);
            if (n <= 0) break;
            bytes.append(buf, static_cast<std::size_t>(n));
            // Tested after each block, so input without an end stops at most one block past the
            // limit. The size is passed as -1, since the full length is not known.
            if (bytes.size() > static_cast<std::size_t>(max_setup_bytes)) {
                why = too_large(-1, max_setup_bytes);
                break;
            }
        }
        if (fd >= 0) ::close(fd);
    }
    // Comes before the hash and the parse, so that a file read in part is never taken for a whole
    // setup.
    if (!why.empty()) {
        in.status = exit_file;
        in.message = std::string(shown) + ":1: cannot read the setup file: " + why;
        return in;
    }
    in.digest = XXH3_64bits(bytes.data(), bytes.size());
    in.message = read_setup(bytes, shown, ctx);
    if (!in.message.empty()) {
        in.status = exit_file;
        return in;
    }
    // The warnings are worked out from the parameters alone, which do not hold the openings, so
    // they are asked for just when the wall is given by slits. They do not change the status.
    if (ctx.extras.openings.empty())
        for (const std::string& w : beam_warnings(ctx.p, wall_both_sides))
            in.warnings.push_back(std::string(shown) + ": " + w);
    return in;
}

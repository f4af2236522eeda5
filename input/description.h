// The description of a run: everything that stays as it is from the start
// of a run to its end, read once from a parameter file or a setup file and
// then only read. Its fields are listed once, in for_each_field; the keys
// the setup file's reader takes, the setup file printed of a run, the
// summary's "setup" object, the named values of the results, the copy sent
// to the other processes and the digest a checkpoint keeps are all made from
// that list, so that a field added there reaches each of them.
#pragma once

#include "beam_sources.h"
#include "parameters.h"

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

struct run_description {
    run_parameters p;               // the values of input.txt, and itmax
    std::vector<double> xbar, ybar; // every bar
    setup_extras extras;            // what only a setup file says
};

// Where a field of the description stands and what it may hold.
struct field_info {
    const char* name; // as the results and the summary name it
    // Its table in a setup file: "" the top level, "bar" each [[bar]];
    // nullptr for a field that follows from the others (no key).
    const char* section;
    const char* key;
    int element;      // its place in the key's array ([vx, vy]), or -1 for the whole value
    int group, place; // its group of input.txt (1 the title, 11 the bars) and place there; 0: none
    bool beyond;      // a value that only a setup file gives (the summary's "setup")
    const char* what; // what the value must be, for messages
    // Whether a printed setup file writes it (nullptr: always, when it has a key).
    bool (*written)(const run_description&) = nullptr;
    // The whole numbers it may take (integers only).
    long long lo = LLONG_MIN, hi = LLONG_MAX;
    // For a parameter of a force law, that law's line in the table of laws:
    // the field is written only with that law; else -1.
    int law = -1;
};

// The first part of the table of fields: the title, the elements, the run,
// the wall, the screen and the beam.
template <class D, class F> void for_each_field_of_beam(D& d, F&& f) {
    auto& p = d.p;
    auto& e = d.extras;
    auto& b = d.extras.beam;
    const char* real = "a real";
    constexpr long long i32 = INT_MAX;
    using D0 = const run_description&;
    // A wall of openings, or the parameter file's slits.
    const auto openings = [](D0 x) { return !x.extras.openings.empty(); };
    const auto slits = [](D0 x) { return x.extras.openings.empty(); };
    f(field_info{"title", "", "title", -1, 1, 1, false, "a string"}, p.title);
    // The elements of each kind, an array of tables at the top level.
    for (int k = 0; k < element_kind_count; ++k)
        f(field_info{element_kinds[k].name, "", element_kinds[k].name, -1, 0, 0, true,
                     "an array of tables", nullptr},
          e.elements[k]);
    f(field_info{"tmax", "run", "tmax", -1, 3, 1, false, real}, p.tmax);
    f(field_info{"delta_t", "run", "delta_t", -1, 3, 2, false, "a real above 0"}, p.delta_t);
    f(field_info{"nout", "run", "snapshots", -1, 4, 2, false,
                 "a whole number of steps between snapshots", nullptr, -i32 - 1, i32},
      p.nout);
    f(field_info{"openings", "wall", "openings", -1, 0, 0, true, "openings [[lo, hi], ...]",
                 openings},
      e.openings);
    f(field_info{"nslit", "wall", "slits", -1, 4, 1, false, "1 or 2", slits, 1, 2}, p.nslit);
    f(field_info{"ys", "wall", "width", -1, 7, 2, false, real, slits}, p.ys);
    f(field_info{"y1", "wall", "gap", -1, 7, 3, false, real, slits}, p.y1);
    f(field_info{"xd", "screen", "x", -1, 6, 1, false, real}, p.xd);
    f(field_info{"yd", "screen", "height", -1, 6, 2, false, "a real other than 0"}, p.yd);
    f(field_info{"ns", "screen", "bins", -1, 4, 3, false, "a whole number of bins", nullptr,
                 -i32 - 1, i32},
      p.ns);
    f(field_info{"nmax", "beam", "particles", -1, 2, 1, false, "a whole number of at least 1",
                 nullptr, 1, i32},
      p.nmax);
    f(field_info{"rx0", "beam", "x", -1, 8, 2, false, real}, p.rx0);
    f(field_info{"vx0", "beam", "velocity", 0, 5, 1, false, "a pair of reals [vx, vy]"}, p.vx0);
    f(field_info{"vy0", "beam", "velocity", 1, 5, 2, false, "a pair of reals [vx, vy]"}, p.vy0);
    f(field_info{"heights", "beam", "heights", -1, 0, 0, true, "heights [[lo, hi], ...]",
                 [](D0 x) { return !x.extras.beam.heights.empty(); }},
      b.heights);
    f(field_info{"distribution", "beam", "distribution", -1, 0, 0, true,
                 "\"even\", \"uniform\" or \"gaussian\""},
      b.shape);
    f(field_info{"sigma", "beam", "sigma", -1, 0, 0, true, "a real of at least 0, the rms height",
                 [](D0 x) { return x.extras.beam.shape == beam_shape::gaussian; }},
      b.sigma);
    f(field_info{"divergence", "beam", "divergence", -1, 0, 0, true, "a real of at least 0",
                 [](D0 x) { return x.extras.beam.divergence != 0; }},
      b.divergence);
    f(field_info{"speed_spread", "beam", "speed_spread", -1, 0, 0, true, "a real of at least 0",
                 [](D0 x) { return x.extras.beam.speed_spread != 0; }},
      b.speed_spread);
    f(field_info{"seed", "beam", "seed", -1, 0, 0, true, "a whole number of at least 0",
                 [](D0 x) { return x.extras.sampled_beam || x.extras.beam.seed != 1; }, 0,
                 LLONG_MAX},
      b.seed);
}

// The second part of the table of fields: the bars, their law, and what
// follows from the fields before.
template <class D, class F> void for_each_field_of_bars(D& d, F&& f) {
    auto& p = d.p;
    auto& e = d.extras;
    const char* real = "a real";
    using D0 = const run_description&;
    f(field_info{"xbar", "bar", "x", -1, 11, 1, false, real}, d.xbar);
    f(field_info{"ybar", "bar", "y", -1, 11, 2, false, real}, d.ybar);
    f(field_info{"qbar", "bar", "q", -1, 0, 0, true,
                 "a real, the bar's strength (negative: it attracts)",
                 [](D0 x) { return !x.extras.qbar.empty(); }},
      e.qbar);
    f(field_info{"xs", "echoed", "xs", -1, 7, 1, false, real}, p.xs);
    f(field_info{"yrange", "echoed", "yrange", -1, 9, 1, false, real}, p.yrange);
    // With bars, q is each bar's (and the first bar's q).
    f(field_info{"q", "echoed", "q", -1, 8, 1, false, real, [](D0 x) { return x.p.nbar < 1; }},
      p.q);
    // The force law, and the parameters of each law.
    f(field_info{"law", "bars", "law", -1, 0, 0, true, "the name of a force law",
                 [](D0 x) { return !x.extras.law.vector_kernels(); }},
      e.law.law);
    for (int k = 0; k < law_count; ++k)
        for (int j = 0; j < laws[k].count; ++j) {
            const law_parameter& a = laws[k].parameters[j];
            f(field_info{a.key, "bars", a.key, -1, 0, 0, true, a.what, nullptr, LLONG_MIN,
                         LLONG_MAX, k},
              e.law.values[first_slot(k) + j]);
        }
    // What follows from the fields above.
    f(field_info{"nbar", nullptr, nullptr, -1, 10, 1, false, "the number of bars"}, p.nbar);
    f(field_info{"itmax", nullptr, nullptr, -1, 0, 0, false, "the number of steps"}, p.itmax);
    f(field_info{"sampled_beam", nullptr, nullptr, -1, 0, 0, true, "whether the beam is sampled"},
      e.sampled_beam);
}

// The table of fields: calls f(info, field) for each field of d in the order
// of the setup file, whether d is const or not.
template <class D, class F> void for_each_field(D& d, F&& f) {
    for_each_field_of_beam(d, f);
    for_each_field_of_bars(d, f);
}

// The keys of a setup file's table section ("" the top level, whose keys
// include the tables), in the order of the table of fields.
std::vector<const char*> setup_keys(const char* section);

// The description as bytes, field by field, for the processes that did not
// read the file, and back (which may throw std::bad_alloc); take returns
// where the bytes it read end.
void put_description(std::string& bytes, const run_description& d);
const char* take_description(const char* p, const char* end, run_description& d);

// The digest (XXH3, 64 bits, of the seed) of every field of d.
std::uint64_t description_digest(const run_description& d, std::uint64_t seed = 0);

// The integers and the reals of input.txt by name, in the order of the file
// (itmax after the integers the file holds), for the gnuplot assignments and
// the attributes of the results.
struct named_integer {
    const char* name;
    int v;
};
std::vector<named_integer> named_integers(const run_description& d);

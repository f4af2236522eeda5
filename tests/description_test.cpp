// Every field of the table of a run's description, given a value other than
// its own, reaches every consumer made from the table: the setup file
// printed of a run and read back, the copy on the other processes, the digest
// a checkpoint keeps, and the named values, setup object and attributes the
// results and the summary carry. The test walks the table itself, so that a
// field added to it is tested without a line more.
//
// The same binary runs as one process in every build, and under mpirun on
// two and three processes in the MPI build, where the description crosses
// the processes as a run sends it.
#include "description.h"
#include "parallel.h"
#include "setup_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Two descriptions between them give every field a value of its own: a
// parameter file's run (two slits, bars that share q, the even beam) and a
// setup file's (a wall of openings, a strength per bar, a sampled beam).
const char* slits_setup = "title = \"Two slits\"\n"
                          "[run]\ntmax = 1.0\ndelta_t = 0.01\nsnapshots = 4\n"
                          "[wall]\nslits = 1\nwidth = 0.5\ngap = 1.0\n"
                          "[screen]\nx = 3.0\nheight = 6.0\nbins = 40\n"
                          "[beam]\nparticles = 10\nx = -1.0\nvelocity = [1.0, 0.1]\n"
                          "[[bar]]\nx = 0.1\ny = 0.6\nq = 0.004\n"
                          "[[bar]]\nx = 0.1\ny = -0.6\nq = 0.004\n"
                          "[echoed]\nxs = 0.25\nyrange = 3.0\n";
const char* openings_setup = "title = \"Openings\"\n"
                             "[run]\ntmax = 1.0\ndelta_t = 0.01\nsnapshots = 4\n"
                             "[wall]\nopenings = [[-1.2, -0.6], [-0.2, 0.2], [0.6, 1.2]]\n"
                             "[screen]\nx = 3.0\nheight = 6.0\nbins = 40\n"
                             "[beam]\nparticles = 11\nx = -1.0\nvelocity = [1.0, 0.1]\n"
                             "heights = [[-1.0, 1.0]]\ndistribution = \"gaussian\"\n"
                             "sigma = 0.5\ndivergence = 0.05\nspeed_spread = 0.02\nseed = 5\n"
                             "[[bar]]\nx = 0.1\ny = 0.6\nq = 0.004\n"
                             "[[bar]]\nx = 0.1\ny = -0.6\nq = -0.002\n"
                             "[bars]\nlaw = \"screened\"\nscreening_length = 2.0\n";

run_description read_base(const char* text) {
    run_description d;
    const std::string why = read_setup(text, "base.toml", d);
    EXPECT_EQ(why, "");
    return d;
}

// The base that shows field f: a setup file's for what only a setup file
// gives, else the parameter file's; a law's parameter with its law.
run_description base_for(const field_info& f) {
    run_description d = read_base(f.beyond ? openings_setup : slits_setup);
    if (f.law >= 0) d.extras.law.law = static_cast<law_id>(f.law);
    return d;
}

// A value other than v that the field may hold.
void change(const field_info&, double& v) {
    v = v == 0 ? 0.375 : v * 0.75;
}
void change(const field_info& f, int& v) {
    v = v < f.hi ? v + 1 : static_cast<int>(f.lo);
}
void change(const field_info&, std::uint64_t& v) {
    ++v;
}
void change(const field_info&, bool& v) {
    v = !v;
}
void change(const field_info&, law_id& v) {
    v = static_cast<law_id>((static_cast<int>(v) + 1) % law_count);
}
void change(const field_info&, beam_shape& v) {
    v = v == beam_shape::gaussian ? beam_shape::uniform : beam_shape::gaussian;
}
void change(const field_info&, char (&title)[title_length + 1]) {
    title[0] = title[0] == 'Z' ? 'Y' : 'Z';
}
void change(const field_info&, std::vector<double>& v) {
    for (double& x : v)
        x = x == 0 ? 0.375 : x * 0.75;
}
void change(const field_info&, std::vector<height_range>& r) {
    for (height_range& h : r) {
        h.lo += 0.25;
        h.hi += 0.25;
    }
}

// Elements of the field's kind: one where there are none, else each moved.
void change(const field_info& f, std::vector<element>& v) {
    if (v.empty()) {
        element x;
        while (std::strcmp(element_kinds[x.kind].name, f.name) != 0)
            ++x.kind;
        for (int j = 0; j < x.of().count; ++j)
            x.v[j] = 1.5 + j;
        v.push_back(x);
        return;
    }
    for (element& x : v)
        for (int j = 0; j < x.of().count; ++j)
            x.v[j] *= 0.75;
}

// A value as exact text, written here rather than by the code under test.
std::string exact(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%a", v);
    return b;
}
std::string exact(int v) {
    return std::to_string(v);
}
std::string exact(std::uint64_t v) {
    return std::to_string(v);
}
std::string exact(bool v) {
    return v ? "true" : "false";
}
std::string exact(law_id v) {
    return std::to_string(static_cast<int>(v));
}
std::string exact(beam_shape v) {
    return std::to_string(static_cast<int>(v));
}
std::string exact(const char (&title)[title_length + 1]) {
    return std::string(title, title_length);
}
std::string exact(const std::vector<double>& v) {
    std::string t;
    for (double x : v)
        t += exact(x) + " ";
    return t;
}
std::string exact(const std::vector<height_range>& r) {
    std::string t;
    for (const height_range& h : r)
        t += exact(h.lo) + ":" + exact(h.hi) + " ";
    return t;
}

std::string exact(const std::vector<element>& v) {
    std::string t;
    for (const element& x : v) {
        t += std::to_string(x.kind) + ":";
        for (int j = 0; j < x.of().count; ++j)
            t += exact(x.v[j]) + " ";
    }
    return t;
}

// The field named name of d as exact text.
std::string field_text(const run_description& d, const char* name) {
    std::string t;
    for_each_field(d, [&](const field_info& f, const auto& v) {
        if (std::strcmp(f.name, name) == 0) t = exact(v);
    });
    return t;
}

// Calls each(f, base, changed) for every field f of the table: changed is
// base with that field alone given another value.
void for_each_change(const std::function<void(const field_info&, const run_description&,
                                              const run_description&)>& each) {
    std::vector<field_info> fields;
    const run_description none;
    for_each_field(none, [&](const field_info& f, const auto&) { fields.push_back(f); });
    for (const field_info& f : fields) {
        SCOPED_TRACE(f.name);
        const run_description base = base_for(f);
        run_description changed = base;
        for_each_field(changed, [&](const field_info& g, auto& v) {
            if (std::strcmp(g.name, f.name) == 0) change(g, v);
        });
        ASSERT_NE(field_text(changed, f.name), field_text(base, f.name));
        each(f, base, changed);
    }
}

// Every field with a key of the setup file survives the setup file printed
// of the run and read again.
TEST(Description, EveryFieldSurvivesThePrintedSetupFile) {
    for_each_change([](const field_info& f, const run_description&, const run_description& d) {
        if (f.section == nullptr) return; // one that follows from the others
        std::string why;
        const std::string text = setup_text(d, why);
        ASSERT_EQ(why, "");
        run_description back;
        ASSERT_EQ(read_setup(text, "printed.toml", back), "") << text;
        EXPECT_EQ(field_text(back, f.name), field_text(d, f.name)) << text;
    });
}

// Every field reaches the other processes as the printing process holds it,
// and no other field changes on the way.
TEST(Description, EveryFieldReachesEveryProcess) {
    for_each_change([](const field_info&, const run_description&, const run_description& d) {
        std::string bytes;
        if (par::printing_rank()) put_description(bytes, d);
        par::broadcast(bytes);
        run_description back;
        EXPECT_EQ(take_description(bytes.data(), bytes.data() + bytes.size(), back),
                  bytes.data() + bytes.size());
        bool differs = false;
        for_each_field(back, [&](const field_info& g, const auto&) {
            EXPECT_EQ(field_text(back, g.name), field_text(d, g.name)) << g.name;
            differs = differs || field_text(back, g.name) != field_text(d, g.name);
        });
        // Every process has taken its copy before the next is sent.
        EXPECT_EQ(par::largest(differs ? 1 : 0), 0);
    });
}

// Bytes cut short are refused, not read past their end.
TEST(Description, CutBytesAreRefused) {
    const run_description d = read_base(openings_setup);
    std::string bytes;
    put_description(bytes, d);
    for (std::size_t n : {std::size_t{0}, std::size_t{7}, bytes.size() / 2, bytes.size() - 1}) {
        run_description back;
        EXPECT_EQ(take_description(bytes.data(), bytes.data() + n, back), nullptr) << n;
    }
}

// Changing any field changes the digest a checkpoint keeps of the run, so a
// checkpoint of another description is refused.
TEST(Description, EveryFieldChangesTheDigest) {
    for_each_change([](const field_info&, const run_description& base, const run_description& d) {
        EXPECT_NE(description_digest(d), description_digest(base));
        EXPECT_NE(description_digest(d, 1), description_digest(d, 2));
    });
}

// What the results and the summary carry of the description: the named
// values of input.txt, the bars, the title and the setup file's own values.
std::string recorded(const run_description& d) {
    std::string t = exact(d.p.title) + exact(d.xbar) + exact(d.ybar);
    for (const named_integer& v : named_integers(d))
        t += std::string(v.name) + "=" + exact(v.v) + " ";
    for (const named_real& v : named_reals(d.p))
        t += std::string(v.name) + "=" + exact(v.v) + " ";
    return t + setup_json(d);
}

TEST(Description, EveryFieldIsRecorded) {
    for_each_change([](const field_info&, const run_description& base, const run_description& d) {
        EXPECT_NE(recorded(d), recorded(base));
    });
}

// The named values stand in the order of input.txt.
TEST(Description, NamedValuesInTheOrderOfTheParameterFile) {
    const run_description d = read_base(slits_setup);
    std::string ints, reals;
    for (const named_integer& v : named_integers(d))
        ints += std::string(v.name) + " ";
    for (const named_real& v : named_reals(d.p))
        reals += std::string(v.name) + " ";
    EXPECT_EQ(ints, "nmax nslit nout ns nbar itmax ");
    EXPECT_EQ(reals, "tmax delta_t vx0 vy0 xd yd xs ys y1 q rx0 yrange ");
}

} // namespace

int main(int argc, char** argv) {
    par::session processes(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

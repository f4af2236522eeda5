// The layout and metadata of the HDF5 files of a run.
#include "hdf5_file.h"

#include "run_identity.h"
#include "setup_file.h"
#include "sinks.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#ifndef SLITBEAM_VERSION
// The build may define the version; without that, softwareVersion in each file reads "unknown" and
// compilation still succeeds.
#define SLITBEAM_VERSION "unknown"
#endif

namespace hdf5_out {

namespace {

// unitDimension: powers of length, mass, time, current, temperature, amount
// and luminous intensity. The model has no units: unitSI is 1 throughout, and
// the dimensions say what kind of quantity each record is.
constexpr double length_dim[7] = {1, 0, 0, 0, 0, 0, 0};
// Length to the power 1 and time to the power -1, that is length per time.
constexpr double speed_dim[7] = {1, 0, -1, 0, 0, 0, 0};
constexpr double no_dim[7] = {0, 0, 0, 0, 0, 0, 0};

// Called by H5Ewalk2 for each entry of the error stack; data points to the int that failure_errno
// starts at 0. The first number found is kept, and returning 0 lets the walk go on to the next
// entry.
herr_t find_errno(unsigned, const H5E_error2_t* e, void* data) {
    int& found = *static_cast<int*>(data);
    if (found != 0 || e->desc == nullptr) return 0;
    if (const char* p = std::strstr(e->desc, "errno = ")) {
        // The 8 skips "errno = " itself, and atoi stops at the first character that is not a
        // digit: "errno = 28, error message" gives 28.
        found = std::atoi(p + 8);
    } else if (std::strstr(e->desc, "NO_SPACE") != nullptr ||
               std::strstr(e->desc, "No space") != nullptr) {
        // An entry may name the lack of space without a number, so the text itself is taken as
        // ENOSPC.
        found = ENOSPC;
    }
    return 0;
}

// An attribute of n values, or one value when n is 0 and array false (an
// array attribute may hold no values: no bars).
bool attribute(hid_t obj, const char* name, hid_t type, const void* v, hsize_t n,
               bool array = false) {
    const double none = 0;
    if (v == nullptr) v = &none; // HDF5 wants a buffer even for no values
    // With n 0 the flag decides: a scalar space holds one value, while a simple space of length 0
    // holds none. One value with array true stays an array of length 1, which readers see as
    // different from a scalar.
    h5 space(n == 0 && !array ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &n, nullptr), H5Sclose);
    if (!space.ok()) return false;
    // The same type describes the file and the memory, so numbers are stored in the machine's own
    // format, unlike the datasets below, whose file types are fixed as little-endian.
    h5 a(H5Acreate2(obj, name, type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    return a.ok() && H5Awrite(a, type, v) >= 0 && a.close();
}

bool attribute(hid_t obj, const char* name, double v) {
    return attribute(obj, name, H5T_NATIVE_DOUBLE, &v, 0);
}

bool attribute(hid_t obj, const char* name, int v) {
    return attribute(obj, name, H5T_NATIVE_INT, &v, 0);
}

// Passes array true, so that a list of one bar is still stored as a list and an empty one as a
// list of no values.
bool attribute(hid_t obj, const char* name, const double* v, hsize_t n) {
    return attribute(obj, name, H5T_NATIVE_DOUBLE, v, n, true);
}

// A string attribute: fixed length, ASCII, ended by a NUL.
bool attribute(hid_t obj, const char* name, const std::string& v) {
    h5 type(H5Tcopy(H5T_C_S1), H5Tclose);
    // The size counts the NUL: "passed" takes 7 bytes. An empty string takes 1, which matters
    // because HDF5 refuses a string type of size 0.
    if (!type.ok() || H5Tset_size(type, v.size() + 1) < 0 ||
        H5Tset_strpad(type, H5T_STR_NULLTERM) < 0)
        return false;
    return attribute(obj, name, type, v.c_str(), 0);
}

// A group under obj, nested groups given as "a/b/c".
hid_t make_groups(hid_t obj, const std::string& path) {
    h5 lcpl(H5Pcreate(H5P_LINK_CREATE), H5Pclose);
    // Without this property H5Gcreate2 fails when a parent is missing. For "data/40/meshes" it
    // makes whichever of "data" and "data/40" are not there yet; the last group must be new. The
    // identifier returned is that of the innermost group, and -1 or another negative value means
    // failure.
    if (!lcpl.ok() || H5Pset_create_intermediate_group(lcpl, 1) < 0) return -1;
    return H5Gcreate2(obj, path.c_str(), lcpl, H5P_DEFAULT, H5P_DEFAULT);
}

// A record's own attributes: its dimensions and its time offset.
bool record_attributes(hid_t record, const double* dims) {
    return attribute(record, "unitDimension", dims, 7) && attribute(record, "timeOffset", 0.0);
}

// A one-dimensional dataset of n values, its space allocated at once and
// never filled (every value is written).
hid_t make_dataset(hid_t where, const char* name, hid_t type, hsize_t n) {
    // With n 0 this makes a valid dataset of no values. Since nothing is filled in, a value that
    // the caller leaves unwritten has undefined content; early allocation gives the dataset its
    // room in the file before the first write.
    h5 space(H5Screate_simple(1, &n, nullptr), H5Sclose);
    h5 dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    if (!space.ok() || !dcpl.ok() || H5Pset_fill_time(dcpl, H5D_FILL_TIME_NEVER) < 0 ||
        H5Pset_alloc_time(dcpl, H5D_ALLOC_TIME_EARLY) < 0)
        return -1;
    return H5Dcreate2(where, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
}

// What a setup file has beyond the parameter file: "setup", the summary's
// JSON object of it, and "qbar", each bar's strength. None for a setup that a
// parameter file describes.
bool setup_attributes(hid_t file, const run_context& ctx) {
    const setup_extras& e = ctx.extras;
    // True means success here, with nothing to write; false would make root_attributes fail.
    // Below, qbar is left out when it is empty, whereas xbar and ybar are written even then.
    if (!e.beyond_parameter_file()) return true;
    return attribute(file, "setup", setup_json(ctx)) &&
           (e.qbar.empty() || attribute(file, "qbar", e.qbar.data(), e.qbar.size()));
}

// Shared by the snapshots and the histogram file; the flag particles chooses which openPMD path
// attribute the file gets. The && chains stop at the first attribute that fails, so a false result
// leaves the rest unwritten.
bool root_attributes(hid_t file, const run_context& ctx, const file_head& head,
                     const std::string& encoding, const std::string& format, bool particles) {
    const run_parameters& p = ctx.p;
    // The title is read by its fixed length, not up to a NUL, and then loses its trailing blanks.
    // A title of blanks alone becomes an empty string.
    std::string title(p.title, title_length);
    while (!title.empty() && title.back() == ' ')
        title.pop_back();
    // openPMD's extension field is an unsigned bit mask, 0 for no extension. No overload takes an
    // unsigned value, so it goes through the general form with its type given.
    const unsigned extension = 0;
    bool ok = attribute(file, "openPMD", std::string("1.1.0")) &&
              attribute(file, "openPMDextension", H5T_NATIVE_UINT, &extension, 0) &&
              attribute(file, "basePath", std::string("/data/%T/")) &&
              attribute(file, "iterationEncoding", encoding) &&
              attribute(file, "iterationFormat", format) &&
              attribute(file, particles ? "particlesPath" : "meshesPath",
                        std::string(particles ? "particles/" : "meshes/")) &&
              attribute(file, "software", std::string("slitbeam")) &&
              attribute(file, "softwareVersion", std::string(SLITBEAM_VERSION)) &&
              attribute(file, "date", head.date) && attribute(file, "author", head.author) &&
              attribute(file, "title", title) &&
              attribute(file, "runIdentity", identity_text(head.identity));
    for (const auto& i : named_integers(ctx))
        ok = ok && attribute(file, i.name, i.v);
    const auto reals = named_reals(p);
    for (const auto& r : reals)
        ok = ok && attribute(file, r.name, r.v);
    // The wall as slitbeam --gnuplot names it: opening k (from 1) open from
    // wall_lo_k to wall_hi_k.
    const geometry& g = ctx.geom;
    ok = ok && attribute(file, "wall_x", g.wall_x) && attribute(file, "openings", g.openings);
    for (int k = 0; k < g.openings; ++k) {
        const std::string n = std::to_string(k + 1);
        ok = ok && attribute(file, ("wall_lo_" + n).c_str(), g.open[k].lo) &&
             attribute(file, ("wall_hi_" + n).c_str(), g.open[k].hi);
    }
    ok = ok && attribute(file, "xbar", ctx.xbar.data(), ctx.xbar.size()) &&
         attribute(file, "ybar", ctx.ybar.data(), ctx.ybar.size());
    return ok && setup_attributes(file, ctx);
}

bool iteration_attributes(hid_t iteration, double t, double dt) {
    return attribute(iteration, "time", t) && attribute(iteration, "dt", dt) &&
           attribute(iteration, "timeUnitSI", 1.0);
}

// The histogram's datasets under "screen": the counts of the bins, their
// edges and their positions on the screen.
bool screen_datasets(hid_t file, const run_context& ctx) {
    const run_parameters& p = ctx.p;
    // A negative number of bins counts as none: counts and positions are then empty, and edges
    // holds the single value -yd / 2.
    const int ns = p.ns > 0 ? p.ns : 0;
    std::vector<std::int64_t> counts(static_cast<std::size_t>(ns));
    std::vector<double> edges(static_cast<std::size_t>(ns) + 1), positions(counts.size());
    for (int k = 0; k < ns; ++k) {
        counts[static_cast<std::size_t>(k)] =
            static_cast<std::int64_t>(ctx.hist[static_cast<std::size_t>(k)]);
        // bin_position numbers the bins from 1, the arrays from 0.
        positions[static_cast<std::size_t>(k)] = bin_position(p.yd, k + 1, ns);
    }
    // Bin k (from 0) counts the crossings from the edge k to the edge k + 1.
    for (int k = 0; k <= ns; ++k)
        edges[static_cast<std::size_t>(k)] = -p.yd / 2 + k * (ns > 0 ? p.yd / ns : 0.0);
    h5 screen(H5Gcreate2(file, "screen", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (!screen.ok()) return false;
    // The file types are little-endian on every machine; H5Dwrite converts from the native memory
    // types where they differ.
    const struct {
        const char* name;
        hid_t file_type, mem_type;
        const void* v;
        std::size_t n;
    } sets[] = {
        {"counts", H5T_STD_I64LE, H5T_NATIVE_INT64, counts.data(), counts.size()},
        {"edges", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, edges.data(), edges.size()},
        {"positions", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, positions.data(), positions.size()}};
    for (const auto& s : sets) {
        h5 d(make_dataset(screen, s.name, s.file_type, s.n), H5Dclose);
        // With no bins the dataset is still made, but nothing is written, as an empty vector's
        // data pointer may be null.
        if (!d.ok() || (s.n > 0 && H5Dwrite(d, s.mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, s.v) < 0))
            return false;
    }
    return true;
}

// The counts once more as the openPMD mesh "screen" of iteration it: one
// axis, y, with cells of height yd / ns from -yd / 2, each value at its
// cell's centre.
bool screen_mesh(hid_t file, const run_parameters& p, int it) {
    const int ns = p.ns > 0 ? p.ns : 0;
    // Needs screen_datasets to have run on this file, since the link below points to its
    // "screen/counts". The link is a hard one: the counts are stored once under two names, and the
    // mesh attributes set here appear under both.
    h5 iteration(make_groups(file, "data/" + std::to_string(it) + "/meshes"), H5Gclose);
    if (!iteration.ok() ||
        H5Lcreate_hard(file, "screen/counts", iteration, "screen", H5P_DEFAULT, H5P_DEFAULT) < 0)
        return false;
    // make_groups gave the "meshes" group, but the time attributes belong to the iteration group
    // above it, so that one is opened separately.
    h5 parent(H5Gopen2(file, ("data/" + std::to_string(it)).c_str(), H5P_DEFAULT), H5Gclose);
    h5 mesh(H5Dopen2(iteration, "screen", H5P_DEFAULT), H5Dclose);
    h5 label(H5Tcopy(H5T_C_S1), H5Tclose);
    const char y[2] = "y";
    // The centre is a fraction of a cell. With yd 4 and ns 8 the first value lies at -2 + 0.5 *
    // 0.5 = -1.75, the middle of the bin from -2 to -1.5.
    const double spacing = ns > 0 ? p.yd / ns : 0.0, offset = -p.yd / 2, centre = 0.5;
    return parent.ok() && mesh.ok() && label.ok() &&
           iteration_attributes(parent, it * p.delta_t, p.delta_t) &&
           record_attributes(mesh, no_dim) && attribute(mesh, "unitSI", 1.0) &&
           attribute(mesh, "geometry", std::string("cartesian")) &&
           attribute(mesh, "dataOrder", std::string("C")) && H5Tset_size(label, 2) >= 0 &&
           attribute(mesh, "axisLabels", label, y, 1) &&
           attribute(mesh, "gridSpacing", &spacing, 1) &&
           attribute(mesh, "gridGlobalOffset", &offset, 1) && attribute(mesh, "gridUnitSI", 1.0) &&
           attribute(mesh, "position", &centre, 1);
}

} // namespace

// For example ".output.h5.abc.part" for "output.h5" and the token "abc". remove_leftovers
// recognises the temporary files of a killed run by their names, so a change of this form must be
// matched there.
std::string temporary_of(const std::string& name, const std::string& token) {
    return "." + name + "." + token + ".part";
}

// A token drawn by this process alone, for a file only it writes.
std::string local_token() {
    std::random_device rd;
    // Two 32-bit draws make the high and low halves of one 64-bit number, of whose text the first
    // 12 characters are kept.
    return identity_text((static_cast<std::uint64_t>(rd()) << 32) ^ rd()).substr(0, 12);
}

// Flushing first brings out a write error while the file is still open. If the flush fails,
// H5Fclose is not called and the identifier remains open.
herr_t close_file(hid_t file) {
    if (H5Fflush(file, H5F_SCOPE_LOCAL) < 0) return -1;
    return H5Fclose(file);
}

// Call this right after the failure, before other HDF5 calls replace the error stack. The stack is
// cleared once read, so that an old error is not reported again. Without a positive number found
// the answer is EIO, so a failure does not come back as 0.
int failure_errno() {
    int found = 0;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, find_errno, &found);
    H5Eclear2(H5E_DEFAULT);
    return found > 0 ? found : EIO;
}

// Stops HDF5 from printing its error stack by itself. The stack is still recorded, which
// failure_errno depends on.
void quiet_hdf5() {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

// Takes over the property list: on failure it is closed here and -1 returned, otherwise the same
// list comes back. A negative identifier passes through, so the result of H5Pcreate can be given
// directly. Equal lower and upper bounds hold the file format to that of HDF5 1.8, even under a
// newer library.
hid_t with_format(hid_t fapl) {
    if (fapl >= 0 && H5Pset_libver_bounds(fapl, H5F_LIBVER_V18, H5F_LIBVER_V18) < 0) {
        H5Pclose(fapl);
        return -1;
    }
    return fapl;
}

// Fills in the date, in local time with its offset from UTC, and the author. The identity that
// root_attributes writes is not set here. The date stays empty if the local time cannot be had,
// and so does the author if the variable is unset.
file_head local_head() {
    file_head h;
    char date[64] = "";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm) != nullptr)
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S %z", &tm);
    h.date = date;
    const char* author = std::getenv("SLITBEAM_AUTHOR");
    h.author = author != nullptr ? author : "";
    return h;
}

// Lays out a whole snapshot but leaves the values of position, velocity and id unwritten; given
// make_dataset's settings, they are undefined until someone writes them. The patches are written
// here. The group may carry a provisional name, which rewrite_snapshot_metadata later changes to
// the step.
bool write_snapshot_metadata(hid_t file, const run_context& ctx, const file_head& head,
                             const std::string& group, double t, const patch_bounds& b) {
    const hsize_t n = ctx.p.nmax > 0 ? static_cast<hsize_t>(ctx.p.nmax) : 0;
    if (!root_attributes(file, ctx, head, "fileBased", "output_%T.h5", true)) return false;
    const std::string base = "data/" + group;
    h5 iteration(make_groups(file, base), H5Gclose);
    if (!iteration.ok() || !iteration_attributes(iteration, t, ctx.p.delta_t)) return false;
    h5 beam(make_groups(iteration, "particles/beam"), H5Gclose);
    if (!beam.ok()) return false;
    // position and velocity: a dataset per component.
    for (const char* record : {"position", "velocity"}) {
        h5 r(H5Gcreate2(beam, record, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
        if (!r.ok() || !record_attributes(r, record[0] == 'p' ? length_dim : speed_dim))
            return false;
        for (const char* c : {"x", "y"}) {
            h5 d(make_dataset(r, c, H5T_IEEE_F64LE, n), H5Dclose);
            if (!d.ok() || !attribute(d, "unitSI", 1.0)) return false;
        }
    }
    // positionOffset: zero for every particle, as constant components.
    h5 offset(H5Gcreate2(beam, "positionOffset", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (!offset.ok() || !record_attributes(offset, length_dim)) return false;
    for (const char* c : {"x", "y"}) {
        h5 g(H5Gcreate2(offset, c, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
        // A constant component is a group with a value and a shape in place of a dataset, so n
        // zeros take no room. The shape is what tells a reader how many particles it stands for.
        const std::uint64_t shape = n;
        if (!g.ok() || !attribute(g, "value", 0.0) ||
            !attribute(g, "shape", H5T_NATIVE_UINT64, &shape, 1) || !attribute(g, "unitSI", 1.0))
            return false;
    }
    // id: the particle numbers of output.txt (1 to nmax), a scalar record.
    h5 id(make_dataset(beam, "id", H5T_STD_U64LE, n), H5Dclose);
    if (!id.ok() || !record_attributes(id, no_dim) || !attribute(id, "unitSI", 1.0)) return false;
    // particlePatches: one patch of every particle, the rectangle of their
    // positions (the same for every number of processes).
    h5 patches(H5Gcreate2(beam, "particlePatches", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
               H5Gclose);
    if (!patches.ok()) return false;
    // The single patch holds all n particles and begins at particle 0 of the datasets.
    const std::uint64_t counts[2] = {n, 0};
    for (int k = 0; k < 2; ++k) {
        h5 d(
            make_dataset(patches, k == 0 ? "numParticles" : "numParticlesOffset", H5T_STD_U64LE, 1),
            H5Dclose);
        if (!d.ok() ||
            H5Dwrite(d, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, &counts[k]) < 0)
            return false;
    }
    for (const char* record : {"offset", "extent"}) {
        h5 r(H5Gcreate2(patches, record, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
        if (!r.ok() || !record_attributes(r, length_dim)) return false;
        for (int c = 0; c < 2; ++c) {
            const double v = record[0] == 'o' ? b.offset[c] : b.extent[c];
            h5 d(make_dataset(r, c == 0 ? "x" : "y", H5T_IEEE_F64LE, 1), H5Dclose);
            if (!d.ok() || H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &v) < 0 ||
                !attribute(d, "unitSI", 1.0))
                return false;
        }
    }
    return true;
}

// Turns a file laid out by write_snapshot_metadata under the group from into the snapshot of step
// it. Just the group's name, its time and the patch bounds change; the other attributes, such as
// dt and the date, and the particle datasets stay as they are.
bool rewrite_snapshot_metadata(hid_t file, const std::string& from, int it, double t,
                               const patch_bounds& b) {
    const std::string base = "data/" + std::to_string(it);
    // The move is skipped when the group already has the right name, because HDF5 refuses a link
    // name that exists.
    if (base != "data/" + from &&
        H5Lmove(file, ("data/" + from).c_str(), file, base.c_str(), H5P_DEFAULT, H5P_DEFAULT) < 0)
        return false;
    {
        h5 iteration(H5Gopen2(file, base.c_str(), H5P_DEFAULT), H5Gclose);
        h5 time(iteration.ok() ? H5Aopen(iteration, "time", H5P_DEFAULT) : -1, H5Aclose);
        // The attribute is overwritten in place, its type and shape being the same for every step.
        if (!time.ok() || H5Awrite(time, H5T_NATIVE_DOUBLE, &t) < 0) return false;
    }
    const std::string patches = base + "/particles/beam/particlePatches/";
    for (const char* record : {"offset", "extent"})
        for (int c = 0; c < 2; ++c) {
            const double v = record[0] == 'o' ? b.offset[c] : b.extent[c];
            // The path uses the new name, as the move is done by now: for step 40,
            // "data/40/particles/beam/particlePatches/offset/x".
            h5 d(H5Dopen2(file, (patches + record + (c == 0 ? "/x" : "/y")).c_str(), H5P_DEFAULT),
                 H5Dclose);
            if (!d.ok() || H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &v) < 0)
                return false;
        }
    return true;
}

namespace {
bool verdict_attributes(hid_t file, const run_verdicts& v) {
    // Verdicts not yet known are no error: the file simply has none of these attributes.
    if (!v.known) return true;
    const check_figures& c = v.check;
    // "off" means that no self-check was made, whatever passed holds. The figures below are
    // written only for a check that was made, so a reader should look at selfCheck before
    // expecting them.
    const std::string check = !c.made ? "off" : c.passed ? "passed" : "failed";
    bool ok = attribute(file, "energyCheck", std::string(v.energy_passed ? "passed" : "failed")) &&
              attribute(file, "maxEnergyDrift", v.max_drift) && attribute(file, "selfCheck", check);
    if (c.made)
        ok = ok && attribute(file, "selfCheckDeviation", c.deviation) &&
             attribute(file, "selfCheckAccuracy", c.accuracy) &&
             attribute(file, "selfCheckMisplacedBound", c.misplaced_bound) &&
             attribute(file, "selfCheckSample", c.sample);
    return ok;
}
} // namespace

bool write_histogram_content(hid_t file, const run_context& ctx, const file_head& head, int it,
                             const run_verdicts& verdicts) {
    // The order matters: screen_mesh links to the counts that screen_datasets makes. The first
    // part that fails ends the work, and the file is then incomplete.
    return root_attributes(file, ctx, head, "groupBased", "/data/%T/", false) &&
           screen_datasets(file, ctx) && screen_mesh(file, ctx.p, it) &&
           verdict_attributes(file, verdicts);
}

} // namespace hdf5_out

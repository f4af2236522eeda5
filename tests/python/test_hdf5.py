"""Tests of the HDF5 results (--format hdf5): the openPMD rules every file must
follow, the values against output.txt and outscreen.txt of the same run, the
same files for every thread count, process count and write path, stopped
and resumed runs, and the failures of a file that cannot be written.

Run by ctest as `python3 tests/python/test_hdf5.py` with SLITBEAM set to the
binary under test (built with HDF5), and, for the MPI cases, SLITBEAM_MPI to
the MPI build's binary and MPIEXEC to mpirun; SLITBEAM_STOP_SHIM names the
library that stops a run at a chosen checkpoint. Exits with status 77
(ctest: skipped) when this python3 cannot import numpy and h5py.
"""

import itertools
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

try:
    import h5py
    import numpy as np
except ImportError:
    print(f"skipped: {sys.executable} cannot import numpy and h5py "
          "(Debian packages python3-numpy, python3-h5py)")
    sys.exit(77)

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tools"))
import slitbeam  # noqa: E402

BINARY = os.path.abspath(os.environ.get("SLITBEAM") or SOURCE / "build" / "slitbeam")
MPI_BINARY = os.environ.get("SLITBEAM_MPI", "")
MPIEXEC = os.environ.get("MPIEXEC", "")
STOP_SHIM = os.environ.get("SLITBEAM_STOP_SHIM", "")
WRITE_ERROR_SHIM = os.environ.get("SLITBEAM_WRITE_ERROR_SHIM", "")
MPI_ENV = {"OMPI_ALLOW_RUN_AS_ROOT": "1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1",
           "OMPI_MCA_rmaps_base_oversubscribe": "1"}

# The fixtures of tests/fixtures and the exit status of their runs.
FIXTURES = [("double-slit", 0), ("single-slit", 0), ("bars-two-slit", 0), ("odd-count", 0),
            ("few-particles", 0), ("no-particles", 0), ("no-steps", 0), ("cadence", 0),
            ("every-step", 0), ("warnings", 0), ("large", 0), ("diverging", 3),
            ("diverging-one-chunk", 3)]
# A few of them, for the cases that run each many times.
SOME = ["double-slit", "odd-count", "few-particles", "no-particles", "cadence", "diverging"]


def fixture(name):
    return (SOURCE / "tests" / "fixtures" / f"{name}.txt").read_text()


def mpi_launcher(n):
    return [MPIEXEC, "-q", "-n", str(n), "--bind-to", "none"]


class Scratch(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="slitbeam-h5-")
        self.dir = Path(self._tmp.name)
        self.count = 0

    def tearDown(self):
        self._tmp.cleanup()

    def run_in(self, d, args=(), binary=BINARY, launcher=(), env=None, input_text=None,
               timeout=300):
        d = Path(d)
        d.mkdir(parents=True, exist_ok=True)
        if input_text is not None:
            (d / "input.txt").write_text(input_text)
        e = dict(os.environ, **(env or {}))
        if launcher:
            e.update(MPI_ENV)
        r = subprocess.run(list(launcher) + [binary] + list(args), cwd=d, capture_output=True,
                           text=True, env=e, timeout=timeout)
        return r

    def fresh(self, label="run"):
        self.count += 1
        return self.dir / f"{self.count}-{label}"

    def run_fixture(self, name, args=("-q", "--format", "hdf5"), **kw):
        d = self.fresh(name)
        return d, self.run_in(d, args, input_text=fixture(name), **kw)


# --- The openPMD rules -------------------------------------------------------

def _is_string(v):
    return isinstance(v, (bytes, str, np.bytes_, np.str_))


def _text(v):
    return v.decode() if isinstance(v, (bytes, np.bytes_)) else str(v)


def _is_real(v, bits=None):
    a = np.asarray(v)
    return a.dtype.kind == "f" and (bits is None or a.dtype.itemsize * 8 == bits)


def _record_problems(where, record, n_check):
    """A record of a species or a mesh: its own attributes, its components."""
    p = []
    a = record.attrs
    dims = a.get("unitDimension")
    if dims is None or not _is_real(dims, 64) or np.asarray(dims).shape != (7,):
        p.append(f"{where}: unitDimension must be 7 float64 values")
    if "timeOffset" not in a or not _is_real(a["timeOffset"]) or np.ndim(a["timeOffset"]) != 0:
        p.append(f"{where}: timeOffset must be a real")
    components = [(where, record)] if isinstance(record, h5py.Dataset) else \
        [(f"{where}/{k}", record[k]) for k in record]
    if not components:
        p.append(f"{where}: no components")
    for cw, c in components:
        if "unitSI" not in c.attrs or not _is_real(c.attrs["unitSI"], 64) or \
                np.ndim(c.attrs["unitSI"]) != 0:
            p.append(f"{cw}: unitSI must be a float64")
        if isinstance(c, h5py.Group):
            if "value" not in c.attrs or "shape" not in c.attrs:
                p.append(f"{cw}: a constant component needs value and shape")
            elif np.asarray(c.attrs["shape"]).dtype != np.uint64:
                p.append(f"{cw}: shape must be uint64 values")
            else:
                n_check(cw, tuple(int(s) for s in c.attrs["shape"]))
        else:
            n_check(cw, c.shape)
    return p


def _patch_problems(where, sp, shape):
    """The particlePatches of species sp (the standard's recommended group,
    which slitbeam writes: its absence is a problem here): numParticles and
    numParticlesOffset as uint64, offset/ and extent/ as records with the
    components of position, all of one length; the patches cover the records
    in order, and every particle's position + positionOffset lies in its
    patch, offset inclusive, offset + extent exclusive."""
    where += "/particlePatches"
    pp = sp.get("particlePatches")
    if pp is None:
        return [f"{where} is missing"]
    p = []
    lengths = set()
    counts = {}
    for key in ("numParticles", "numParticlesOffset"):
        d = pp.get(key)
        if not isinstance(d, h5py.Dataset) or d.dtype != np.uint64 or d.ndim != 1:
            p.append(f"{where}/{key} must be a one-dimensional uint64 dataset")
        else:
            counts[key] = d[()]
            lengths.add(d.shape)
    comps = sorted(sp["position"].keys()) if "position" in sp else []
    bounds = {}
    for key in ("offset", "extent"):
        r = pp.get(key)
        if not isinstance(r, h5py.Group) or sorted(r.keys()) != comps:
            p.append(f"{where}/{key} must have the components {comps}")
            continue
        p += _record_problems(f"{where}/{key}", r, lambda _, sh: lengths.add(sh))
        bounds[key] = {c: r[c][()] for c in comps}
    if len(lengths) > 1:
        p.append(f"{where}: records of different lengths {sorted(lengths)}")
    if p or "positionOffset" not in sp or sorted(sp["positionOffset"].keys()) != comps:
        return p  # (the records' own problems are told already)
    n, first = counts["numParticles"], counts["numParticlesOffset"]
    if int(n.sum()) != shape[0] or list(first) != [int(x) for x in np.cumsum(n) - n]:
        p.append(f"{where}: the patches do not cover the {shape[0]} particles in order")
        return p
    for c in comps:
        pos = sp["position"][c][()] + _component_values(sp["positionOffset"][c], shape)
        for k in range(len(n)):
            lo, ext = bounds["offset"][c][k], bounds["extent"][c][k]
            part = pos[int(first[k]):int(first[k] + n[k])]
            if len(part) and not (np.all(part >= lo) and np.all(part < lo + ext)):
                p.append(f"{where}: patch {k} does not hold its particles in {c}")
    return p


def _component_values(c, shape):
    if isinstance(c, h5py.Dataset):
        return c[()]
    return np.full(shape, c.attrs["value"])


def openpmd_problems(path):
    """What the file at path does against the openPMD 1.1.0 base standard, in
    the rules its validator checks: the root attributes, the iterations, the
    particle species and their records, the meshes; [] when nothing."""
    p = []
    name = os.path.basename(path)
    with h5py.File(path, "r") as f:
        a = f.attrs
        for key in ("openPMD", "basePath", "iterationEncoding", "iterationFormat", "software",
                    "softwareVersion", "date", "author"):
            if key not in a:
                p.append(f"/: {key} is missing")
            elif not _is_string(a[key]):
                p.append(f"/: {key} must be a string")
        if p:
            return p
        if _text(a["openPMD"]) != "1.1.0":
            p.append(f"/: openPMD is {_text(a['openPMD'])!r}, not 1.1.0")
        if "openPMDextension" not in a or np.asarray(a["openPMDextension"]).dtype != np.uint32:
            p.append("/: openPMDextension must be a uint32")
        if _text(a["basePath"]) != "/data/%T/":
            p.append("/: basePath must be /data/%T/")
        if not re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4}", _text(a["date"])):
            p.append(f"/: date {_text(a['date'])!r} is not YYYY-MM-DD HH:MM:SS +ZZZZ")
        encoding, form = _text(a["iterationEncoding"]), _text(a["iterationFormat"])
        data = f.get("data")
        steps = list(data.keys()) if isinstance(data, h5py.Group) else []
        if not steps:
            p.append("/data: no iteration")
        if any(not s.isdigit() for s in steps):
            p.append(f"/data: iterations must be named by integers: {steps}")
        if encoding == "fileBased":
            m = re.fullmatch(re.escape(form).replace("%T", r"(\d+)"), name) if "%T" in form \
                else None
            if m is None:
                p.append(f"/: the file name {name} does not follow iterationFormat {form}")
            elif steps != [m.group(1)]:
                p.append(f"/data: a file-based file holds its own iteration only: {steps}")
        elif encoding == "groupBased":
            if form != "/data/%T/":
                p.append("/: a group-based iterationFormat is the basePath")
        else:
            p.append(f"/: iterationEncoding {encoding!r}")
        for s in steps:
            it = data[s]
            for key in ("time", "dt", "timeUnitSI"):
                if key not in it.attrs or not _is_real(it.attrs[key]):
                    p.append(f"/data/{s}: {key} must be a real")
            if "timeUnitSI" in it.attrs and not _is_real(it.attrs["timeUnitSI"], 64):
                p.append(f"/data/{s}: timeUnitSI must be a float64")
            for kind in ("particles", "meshes"):
                key = kind + "Path"
                if kind in it and key not in a:
                    p.append(f"/: {key} is missing, but /data/{s}/{kind} is there")
                if key in a and _text(a[key]) != kind + "/":
                    p.append(f"/: {key} must be {kind}/")
            for sp_name, sp in (it["particles"].items() if "particles" in it else []):
                where = f"/data/{s}/particles/{sp_name}"
                sizes = set()

                def n_check(_, shape):
                    sizes.add(shape)
                for need, comps in (("position", {"x", "y"}), ("positionOffset", {"x", "y"})):
                    if need not in sp:
                        p.append(f"{where}: {need} is missing")
                    elif not comps <= set(sp[need].keys()):
                        p.append(f"{where}/{need}: components {sorted(comps)} are missing")
                for rname, record in sp.items():
                    if rname != "particlePatches":
                        p += _record_problems(f"{where}/{rname}", record, n_check)
                if len(sizes) > 1:
                    p.append(f"{where}: records of different lengths {sorted(sizes)}")
                p += _patch_problems(where, sp, next(iter(sizes), (0,)))
                for rname, kind in (("position", "f"), ("velocity", "f"), ("id", "u")):
                    r = sp.get(rname)
                    for c in ([r] if isinstance(r, h5py.Dataset) else
                              [r[k] for k in r] if r is not None else []):
                        if c.dtype.kind != kind or c.dtype.itemsize != 8:
                            p.append(f"{where}/{rname}: type {c.dtype}")
            for mname, mesh in (it["meshes"].items() if "meshes" in it else []):
                where = f"/data/{s}/meshes/{mname}"
                m = mesh.attrs
                nd = (mesh if isinstance(mesh, h5py.Dataset) else next(iter(mesh.values()))).ndim
                if _text(m.get("geometry", "")) not in ("cartesian", "thetaMode", "cylindrical",
                                                        "spherical", "other"):
                    p.append(f"{where}: geometry")
                if _text(m.get("dataOrder", "")) not in ("C", "F"):
                    p.append(f"{where}: dataOrder must be C or F")
                labels = m.get("axisLabels")
                if labels is None or len(labels) != nd or not all(_is_string(x) for x in labels):
                    p.append(f"{where}: axisLabels must be {nd} strings")
                for key in ("gridSpacing", "gridGlobalOffset"):
                    if key not in m or not _is_real(m[key]) or np.asarray(m[key]).shape != (nd,):
                        p.append(f"{where}: {key} must be {nd} reals")
                if "gridUnitSI" not in m or not _is_real(m["gridUnitSI"], 64):
                    p.append(f"{where}: gridUnitSI must be a float64")
                comps = [mesh] if isinstance(mesh, h5py.Dataset) else list(mesh.values())
                for c in comps:
                    pos = c.attrs.get("position")
                    if pos is None or not _is_real(pos) or np.asarray(pos).shape != (nd,):
                        p.append(f"{where}: position must be {nd} reals")
                p += _record_problems(where, mesh, lambda *_: None)
    return p


def datasets_and_attributes(path, leave_out=("date", "runIdentity")):
    """Every dataset's values and every attribute but leave_out, by path."""
    out = {}
    with h5py.File(path, "r") as f:
        def add(name, obj):
            for k, v in obj.attrs.items():
                if k not in leave_out:
                    out[f"{name}@{k}"] = np.asarray(v)
            if isinstance(obj, h5py.Dataset):
                out[name] = (obj.dtype.str, obj[()])
        add("/", f)
        f.visititems(add)
    return out


def result_files(d):
    return sorted(p.name for p in Path(d).iterdir() if p.suffix == ".h5" or ".h5." in p.name)


class Rules(Scratch):
    def test_every_file_of_every_fixture_follows_the_rules(self):
        for name, status in FIXTURES:
            with self.subTest(fixture=name):
                d, r = self.run_fixture(name)
                self.assertEqual(r.returncode, status, r.stderr)
                files = result_files(d)
                self.assertIn("output_0.h5", files)
                self.assertEqual(status == 0, "outscreen.h5" in files)
                self.assertFalse(any(f.startswith(".") for f in files), files)  # no temporaries
                for f in files:
                    self.assertEqual(openpmd_problems(str(d / f)), [], f)

    def test_the_rules_catch_a_broken_file(self):
        d, r = self.run_fixture("few-particles")
        self.assertEqual(r.returncode, 0, r.stderr)
        beam = "data/0/particles/beam"

        def set_attr(path, key, value):
            return lambda f: f[path].attrs.__setitem__(key, value)

        def drop(path, key=None):
            return lambda f: f[path].attrs.__delitem__(key) if key else f.__delitem__(path)

        cases = [
            # what is broken, what it does to output_0.h5, words of the problem
            ("no openPMD version", drop("/", "openPMD"), "openPMD is missing"),
            ("another version", set_attr("/", "openPMD", np.bytes_("1.0.0")), "not 1.1.0"),
            ("extension of another type", set_attr("/", "openPMDextension", np.int64(0)),
             "uint32"),
            ("another basePath", set_attr("/", "basePath", np.bytes_("/d/%T/")), "basePath"),
            ("no particlesPath", drop("/", "particlesPath"), "particlesPath is missing"),
            ("a format the name does not follow", set_attr("/", "iterationFormat",
                                                           np.bytes_("snap_%T.h5")),
             "does not follow"),
            ("a bad date", set_attr("/", "date", np.bytes_("yesterday")), "date"),
            ("no author", drop("/", "author"), "author is missing"),
            ("no time", drop("data/0", "time"), "time must be a real"),
            ("timeUnitSI of 32 bits", set_attr("data/0", "timeUnitSI", np.float32(1)),
             "float64"),
            ("no position", drop(beam + "/position"), "position is missing"),
            ("no positionOffset/y", drop(beam + "/positionOffset/y"), "components"),
            ("short unitDimension", set_attr(beam + "/velocity", "unitDimension",
                                             np.zeros(6)), "unitDimension"),
            ("no timeOffset", drop(beam + "/id", "timeOffset"), "timeOffset"),
            ("no unitSI", drop(beam + "/position/x", "unitSI"), "unitSI"),
            ("a constant without shape", drop(beam + "/positionOffset/x", "shape"),
             "value and shape"),
            ("no particle patches", drop(beam + "/particlePatches"), "particlePatches is missing"),
            ("a patch too narrow", lambda f: f[beam + "/particlePatches/extent/y"].__setitem__(
                0, 1e-9), "does not hold its particles in y"),
            ("a patch of the wrong count", lambda f: f[
                beam + "/particlePatches/numParticles"].__setitem__(0, 4), "do not cover"),
            ("no unitSI in a patch", drop(beam + "/particlePatches/offset/x", "unitSI"),
             "unitSI"),
        ]
        for label, damage, words in cases:
            with self.subTest(label):
                copy = d / "copy" / "output_0.h5"
                copy.parent.mkdir(exist_ok=True)
                shutil.copy(d / "output_0.h5", copy)
                with h5py.File(copy, "r+") as f:
                    damage(f)
                problems = openpmd_problems(str(copy))
                self.assertTrue(any(words in q for q in problems), problems)
        # Records of different lengths, and a position of another type.
        for label, make, words in [
                ("short velocity/y", lambda g: g.create_dataset("y", data=np.zeros(2)), "lengths"),
                ("velocity as float32", lambda g: g.create_dataset(
                    "y", data=np.zeros(5, dtype=np.float32)), "type")]:
            with self.subTest(label):
                copy = d / "copy" / "output_0.h5"
                shutil.copy(d / "output_0.h5", copy)
                with h5py.File(copy, "r+") as f:
                    g = f[beam + "/velocity"]
                    del g["y"]
                    make(g).attrs["unitSI"] = 1.0
                self.assertTrue(any(words in q for q in openpmd_problems(str(copy))))

    def test_the_geometry_of_the_attributes_is_the_summary_s(self):
        d, r = self.run_fixture("bars-two-slit",
                                args=("-q", "--format", "hdf5", "--summary", "summary.json"))
        self.assertEqual(r.returncode, 0, r.stderr)
        g = slitbeam.read_geometry(str(d / "summary.json"))
        self.assertEqual(len(g.openings), 2)
        for f in ["output_0.h5", "outscreen.h5"]:
            with self.subTest(f):
                self.assertEqual(slitbeam.read_geometry(str(d / f)), g)

    def test_the_histogram_carries_the_run_s_verdicts(self):
        """outscreen.h5 says what the energy check and the self-check found,
        as the summary does: passed in the adaptive mode, the self-check
        failed in the fixed step, off with --check-sample 0."""
        for args, check in [(("--adaptive", "1e-10"), "passed"), ((), "failed"),
                            (("--check-sample", "0"), "off")]:
            with self.subTest(args=args):
                d, r = self.run_fixture("double-slit", args=("-q", "--format", "hdf5",
                                                             "--summary", "summary.json") + args)
                self.assertEqual(r.returncode, 0, r.stderr)
                summary = json.loads((d / "summary.json").read_text())
                with h5py.File(d / "outscreen.h5", "r") as f:
                    a = f.attrs
                    self.assertEqual(_text(a["selfCheck"]), check)
                    self.assertEqual(summary["self_check"]["verdict"], check)
                    self.assertEqual(_text(a["energyCheck"]),
                                     "passed" if summary["energy_over_tolerance"] == 0
                                     else "failed")
                    self.assertEqual(float(a["maxEnergyDrift"]), summary["max_energy_drift"])
                    if check == "off":
                        self.assertNotIn("selfCheckDeviation", a)
                    else:
                        c = summary["self_check"]
                        self.assertEqual(float(a["selfCheckDeviation"]), c["largest_deviation"])
                        self.assertEqual(float(a["selfCheckAccuracy"]), c["accuracy"])
                        self.assertEqual(float(a["selfCheckMisplacedBound"]),
                                         c["misplaced_bound"])
                        self.assertEqual(int(a["selfCheckSample"]), c["sample"])

    def test_the_run_parameters_and_the_recommended_attributes(self):
        d, r = self.run_fixture("bars-two-slit", env={"SLITBEAM_AUTHOR": "A. Tester <at@x>"})
        self.assertEqual(r.returncode, 0, r.stderr)
        text = self.fresh("text")
        self.assertEqual(self.run_in(text, ["--gnuplot"], input_text=fixture("bars-two-slit"))
                         .returncode, 0)
        given = {}
        for line in self.run_in(text, ["--gnuplot"]).stdout.splitlines():
            k, v = line.split(" = ", 1)
            given[k] = v.strip("'")
        for f in ["output_0.h5", "outscreen.h5"]:
            with self.subTest(f), h5py.File(d / f) as h:
                a = h.attrs
                self.assertEqual(_text(a["title"]), given["title"])
                for k, v in given.items():
                    if k != "title":
                        self.assertEqual(a[k], float(v), k)  # exact: shortest forms read back
                self.assertEqual(len(a["xbar"]), int(given["nbar"]))
                self.assertEqual(_text(a["author"]), "A. Tester <at@x>")
                self.assertEqual(_text(a["software"]), "slitbeam")
                self.assertEqual(_text(a["softwareVersion"]),
                                 self.run_in(text, ["--version"]).stdout.split()[1])


# --- Values against the text files ------------------------------------------------

class AgainstText(Scratch):
    def test_every_fixture_gives_the_values_of_the_text_files(self):
        for name, status in FIXTURES:
            with self.subTest(fixture=name):
                t = self.fresh("text")
                rt = self.run_in(t, ["-q", "--summary", "s.json"], input_text=fixture(name))
                h = self.fresh("hdf5")
                rh = self.run_in(h, ["-q", "--summary", "s.json", "--format", "hdf5"],
                                 input_text=fixture(name))
                self.assertEqual((rt.returncode, rh.returncode), (status, status), rh.stderr)
                self.assertEqual(rt.stdout, rh.stdout)
                self.assertEqual(rt.stderr, rh.stderr)
                self.assertFalse((h / "output.txt").exists())
                # The energy check saw the same values: the same figures;
                # each run has an identity of its own, which every HDF5 file
                # of the run carries.
                st, sh = (json.loads((d / "s.json").read_text()) for d in (t, h))
                self.assertNotEqual(st.pop("run"), sh["run"])
                for f in result_files(h):
                    with h5py.File(h / f) as g:
                        self.assertEqual(_text(g.attrs["runIdentity"]), sh["run"], f)
                sh.pop("run")
                self.assertEqual(st, sh)
                text = slitbeam.read_output(str(t))
                binary = slitbeam.read_hdf5(str(h))
                self.assertEqual([s.step for s in text.snapshots],
                                 [s.step for s in binary.snapshots])
                np.testing.assert_allclose(text.bars, binary.bars, rtol=5e-6, atol=0)
                for a, b in zip(text.snapshots, binary.snapshots):
                    self.assertEqual(a.particles.shape, b.particles.shape)
                    np.testing.assert_allclose(a.particles, b.particles, rtol=5e-6, atol=0)
                    np.testing.assert_allclose(a.time, b.time, rtol=5e-6)
                # Written in the text layout, the HDF5 values are output.txt.
                slitbeam.write_text(binary, str(h / "again.txt"),
                                    *((slitbeam.read_hdf5_screen(str(h)), str(h / "again-s.txt"))
                                      if status == 0 else ()))
                self.assertEqual((t / "output.txt").read_bytes(), (h / "again.txt").read_bytes())
                self.assertEqual((t / "outscreen.txt").exists(), status == 0)
                if status == 0:
                    self.assertEqual((t / "outscreen.txt").read_bytes(),
                                     (h / "outscreen.txt").read_bytes())
                    self.assertEqual((t / "outscreen.txt").read_bytes(),
                                     (h / "again-s.txt").read_bytes())

    def test_histogram_counts_are_integers_with_the_bin_edges(self):
        d, r = self.run_fixture("large")
        self.assertEqual(r.returncode, 0, r.stderr)
        text = slitbeam.read_screen(str(d / "outscreen.txt"))
        s = slitbeam.read_hdf5_screen(str(d))
        self.assertEqual(s.counts.dtype, np.int64)
        np.testing.assert_allclose(text.counts, s.counts, rtol=5e-6, atol=0)
        self.assertGreater(s.counts.sum(), 0)
        np.testing.assert_allclose(s.positions, text.positions, rtol=5e-6, atol=1e-12)
        # Bin k holds the crossings at heights from edge k to edge k + 1, the
        # edges of the text reader's: the run's last snapshot, where every
        # particle has passed the screen, counts into them alike.
        np.testing.assert_array_equal(s.edges, slitbeam.read_screen(
            str(d / "outscreen.txt"), yd=s.yd).edges)
        with h5py.File(d / "outscreen.h5") as f:
            mesh = f[f"data/{f.attrs['itmax']}/meshes/screen"]
            np.testing.assert_array_equal(mesh[()], s.counts)
            self.assertEqual(mesh.attrs["gridSpacing"][0], s.yd / s.ns)
            self.assertEqual(mesh.attrs["gridGlobalOffset"][0], -s.yd / 2)


# --- The same files on every path ---------------------------------------------------

class SameFiles(Scratch):
    def assert_same_files(self, ref, other, label):
        self.assertEqual(result_files(ref), result_files(other), label)
        for f in result_files(ref):
            a, b = datasets_and_attributes(ref / f), datasets_and_attributes(other / f)
            self.assertEqual(sorted(a), sorted(b), f"{label}: {f}")
            for k in a:
                if isinstance(a[k], tuple):
                    self.assertEqual(a[k][0], b[k][0], f"{label}: {f} {k}")
                    np.testing.assert_array_equal(a[k][1], b[k][1], f"{label}: {f} {k}")
                else:
                    np.testing.assert_array_equal(a[k], b[k], f"{label}: {f} {k}")

    def assert_same_summary(self, ref, other, label):
        # The energy check made beside the steps or beside the copies: the
        # same marks and figures (each run has an identity of its own).
        a, b = (json.loads((d / "s.json").read_text()) for d in (ref, other))
        a.pop("run")
        b.pop("run")
        self.assertEqual(a, b, label)

    def test_every_thread_count_and_write_path(self):
        for name in SOME:
            with self.subTest(fixture=name):
                ref, r = self.run_fixture(name, ["-q", "-j", "1", "--format", "hdf5",
                                                 "--summary", "s.json"])
                # SLITBEAM_HDF5_PATTERN=0 builds every snapshot file anew
                # instead of from the pattern of its step's number of digits.
                for args, env in [(["-j", "2"], {}), (["-j", "7"], {}),
                                  (["-j", "3"], {"SLITBEAM_WRITE_BEHIND": "0"}),
                                  (["-j", "2"], {"SLITBEAM_HDF5_PATTERN": "0"}),
                                  # The main thread writing every snapshot
                                  # behind the steps, and writers of their
                                  # own, more than the threads.
                                  (["-j", "4"], {"SLITBEAM_HDF5_WRITERS": "0"}),
                                  (["-j", "2"], {"SLITBEAM_HDF5_WRITERS": "5"})]:
                    d, o = self.run_fixture(name, ["-q", "--format", "hdf5", "--summary",
                                                   "s.json"] + args, env=env)
                    self.assertEqual((o.returncode, o.stdout), (r.returncode, r.stdout))
                    self.assert_same_files(ref, d, f"{name} {args} {env}")
                    self.assert_same_summary(ref, d, f"{name} {args} {env}")

    def test_adaptive_chunks_paused_for_checkpoints(self):
        # A chunk paused for a checkpoint goes on with the snapshot's rows
        # of the blocks done before the pause already taken; most particles
        # drift beyond the energy check's tolerance at some snapshot, and
        # some never do.
        args = ["-q", "--format", "hdf5", "--adaptive", "1e-4", "--checkpoint-every", "1e-9",
                "--summary", "s.json"]
        ref, r = self.run_fixture("double-slit", args + ["-j", "1"])
        self.assertEqual(r.returncode, 0, r.stderr)
        drifted = json.loads((ref / "s.json").read_text())["energy_over_tolerance"]
        self.assertTrue(0 < drifted < 400, drifted)
        for threads, env in [("4", {}), ("3", {"SLITBEAM_HDF5_WRITERS": "0"})]:
            d, o = self.run_fixture("double-slit", args + ["-j", threads], env=env)
            self.assertEqual((o.returncode, o.stdout), (r.returncode, r.stdout), o.stderr)
            self.assert_same_files(ref, d, f"-j {threads} {env}")
            self.assert_same_summary(ref, d, f"-j {threads} {env}")

    @unittest.skipUnless(MPI_BINARY and MPIEXEC, "no MPI build (SLITBEAM_MPI, MPIEXEC)")
    def test_every_process_count(self):
        for name in SOME:
            with self.subTest(fixture=name):
                ref, r = self.run_fixture(name, ["-q", "-j", "1", "--format", "hdf5", "--summary",
                                                 "s.json"])
                for n, threads, env in [(1, 1, {}), (2, 1, {}), (3, 2, {}), (4, 1, {}),
                                        (3, 1, {"SLITBEAM_MPI_IO": "1"})]:
                    d, o = self.run_fixture(name, ["-q", "-j", str(threads), "--format", "hdf5",
                                                   "--summary", "s.json"],
                                            binary=MPI_BINARY, launcher=mpi_launcher(n), env=env)
                    self.assertEqual((o.returncode, o.stdout), (r.returncode, r.stdout), o.stderr)
                    self.assert_same_files(ref, d, f"{name} on {n}x{threads} {env}")
                    self.assert_same_summary(ref, d, f"{name} on {n}x{threads} {env}")


# --- Stopped and resumed runs -----------------------------------------------------

class Resume(Scratch):
    def stop_and_resume(self, binary, launcher, events, status=4):
        name = "double-slit"
        ref, r = self.run_fixture(name, ["-q", "--format", "hdf5"])
        self.assertEqual(r.returncode, 0, r.stderr)
        d = self.fresh("stopped")
        # (A sanitizer build's runtime wants to come first; the shim only
        # passes calls on.)
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"LD_PRELOAD": STOP_SHIM, "SLITBEAM_SHIM_EVENTS": events,
               "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}
        s = self.run_in(d, ["-q", "--format", "hdf5", "--checkpoint-every", "1e-9"],
                        binary=binary, launcher=launcher, env=env, input_text=fixture(name))
        # (A status above 128 is a signal: Python gives it as its negative.)
        self.assertEqual(s.returncode, 128 - status if status > 128 else status, s.stderr)
        before = {f: os.stat(d / f).st_ino for f in result_files(d) if not f.startswith(".")}
        self.assertTrue(0 < len(before) < len(result_files(ref)), before)
        wrong = self.run_in(d, ["-q", "--resume"], binary=binary, launcher=launcher)
        self.assertEqual(wrong.returncode, 2)
        self.assertIn("started with --format hdf5", wrong.stderr)
        self.assertFalse((d / "output.txt").exists())
        g = self.run_in(d, ["-q", "--format", "hdf5", "--resume"], binary=binary,
                        launcher=launcher)
        self.assertEqual(g.returncode, 0, g.stderr)
        # The snapshots the checkpoint counts stay as they were; those
        # written after it are written again; all are the uninterrupted
        # run's, bit for bit.
        kept = [f for f, ino in before.items() if os.stat(d / f).st_ino == ino]
        if status == 4:
            self.assertEqual(sorted(kept), sorted(before))
        else:
            self.assertTrue(0 < len(kept) < len(before), (kept, before))
        SameFiles.assert_same_files(self, ref, d, "resumed")

    @unittest.skipUnless(STOP_SHIM, "no stop shim (SLITBEAM_STOP_SHIM)")
    def test_a_stopped_and_resumed_run_gives_the_same_files(self):
        self.stop_and_resume(BINARY, (), "3:15:a")

    @unittest.skipUnless(STOP_SHIM, "no stop shim (SLITBEAM_STOP_SHIM)")
    def test_a_run_killed_after_a_snapshot_rewrites_it(self):
        # Killed as its third checkpoint was to get its name: the second
        # one holds the run, and the snapshot after it is written again.
        self.stop_and_resume(BINARY, (), "3:9:b", status=137)

    @unittest.skipUnless(STOP_SHIM and MPI_BINARY and MPIEXEC, "no MPI build or stop shim")
    def test_the_same_under_mpirun(self):
        self.stop_and_resume(MPI_BINARY, mpi_launcher(3), "3:15:a")


# --- Files that cannot be written -----------------------------------------------------

class Failures(Scratch):
    def check_failure(self, d, r, line, ref):
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(r.stderr.strip().splitlines(), line.split("\n"))
        self.assertEqual((d / "slitbeam.ckpt").exists(), "slitbeam.ckpt" in line)
        # Whatever was written before is whole and right; no temporary is left.
        for f in result_files(d):
            if not (d / f).is_dir():
                self.assertFalse(f.startswith("."), f)
                self.assertEqual(openpmd_problems(str(d / f)), [], f)
                a, b = datasets_and_attributes(d / f), datasets_and_attributes(ref / f)
                for k in a:
                    if isinstance(a[k], tuple):
                        np.testing.assert_array_equal(a[k][1], b[k][1])

    def launches(self):
        yield BINARY, ()
        if MPI_BINARY and MPIEXEC:
            yield MPI_BINARY, mpi_launcher(3)

    def test_a_name_that_cannot_be_taken(self):
        ref, r = self.run_fixture("double-slit")
        self.assertEqual(r.returncode, 0, r.stderr)
        cases = [
            # the name a directory takes, the message
            ("output_90.h5", "slitbeam: cannot write output_90.h5: Is a directory"),
            ("output_0.h5", "slitbeam: cannot write output_0.h5: Is a directory"),
            # outscreen.h5 is tried before the steps, like outscreen.txt
            ("outscreen.h5", "slitbeam: cannot create outscreen.h5: Is a directory"),
        ]
        for binary, launcher in self.launches():
            for taken, line in cases:
                with self.subTest(taken=taken, mpi=bool(launcher)):
                    d = self.fresh("taken")
                    (d / taken).mkdir(parents=True)
                    (d / taken / "keep").write_text("x")
                    o = self.run_in(d, ["-q", "--format", "hdf5"], binary=binary,
                                    launcher=launcher, input_text=fixture("double-slit"))
                    self.check_failure(d, o, line, ref)
                    self.assertTrue((d / taken / "keep").exists())

    def test_a_directory_that_cannot_be_written(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to run as another user")
        for binary, launcher in self.launches():
            with self.subTest(mpi=bool(launcher)):
                d = self.fresh("readonly")
                d.mkdir()
                (d / "input.txt").write_text(fixture("few-particles"))
                os.chmod(self.dir, 0o755)
                os.chmod(d, 0o555)
                cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
                r = subprocess.run(cmd + list(launcher) + [binary, "-q", "--format", "hdf5"], cwd=d,
                                   capture_output=True, text=True, timeout=120,
                                   env=dict(os.environ, **MPI_ENV, HOME="/tmp"))
                if r.returncode != 2 and "setpriv" in r.stderr:
                    self.skipTest("setpriv failed: " + r.stderr)
                self.assertEqual(r.returncode, 2, r.stderr)
                # The lock beside the results is the first file a run makes.
                self.assertIn("slitbeam: cannot create slitbeam.lock: Permission denied",
                              r.stderr.strip().splitlines())
                self.assertEqual(result_files(d), [])

    def test_a_full_file_system(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        ref, r = self.run_fixture("large")
        self.assertEqual(r.returncode, 0, r.stderr)
        sizes = sorted(os.path.getsize(ref / f) for f in result_files(ref))
        for binary, launcher in self.launches():
            # Room for about two and a half snapshots.
            with self.subTest(mpi=bool(launcher)):
                d = self.fresh("small")
                d.mkdir()
                room = int(2.5 * sizes[-1]) + 8192
                m = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={room}", "tmpfs",
                                    str(d)], capture_output=True)
                if m.returncode != 0:
                    self.skipTest("cannot mount a tmpfs")
                try:
                    o = self.run_in(d, ["-q", "-j", "4", "--format", "hdf5"], binary=binary,
                                    launcher=launcher, input_text=fixture("large"))
                    self.assertEqual(o.returncode, 2, o.stderr)
                    lines = o.stderr.strip().splitlines()
                    self.assertEqual(len(lines), 1, o.stderr)
                    self.assertRegex(lines[0], r"^slitbeam: cannot write output_\d+\.h5: "
                                               r"No space left on device$")
                    self.check_failure(d, o, lines[0], ref)
                    self.assertGreaterEqual(len(result_files(d)), 2)
                finally:
                    subprocess.run(["umount", str(d)])



# --- Probes of the edges: injected write errors, links, changed files, mixed runs ---------

def hidden_files(d):
    return sorted(p.name for p in Path(d).iterdir() if p.name.startswith("."))


@unittest.skipUnless(WRITE_ERROR_SHIM and STOP_SHIM, "no write error shim or stop shim")
class Probes(Scratch):
    """Each case runs the real binary with a timeout, so that a hang fails."""

    def launches(self, mpi_io=False):
        """(binary, launcher, extra environment, label)"""
        yield BINARY, (), {}, "plain"
        if MPI_BINARY and MPIEXEC:
            yield MPI_BINARY, mpi_launcher(3), {}, "mpirun"
            if mpi_io:
                # As on several machines: every file through MPI-IO.
                yield MPI_BINARY, mpi_launcher(3), {"SLITBEAM_MPI_IO": "1"}, "MPI-IO"

    def test_write_errors_end_every_process_with_one_message(self):
        # "large": snapshots 0, 1 and 2 of 20000 particles, a checkpoint
        # after every step (after step 1 the first: the snapshot of step 1
        # is written behind the steps, and its failure comes before it).
        # (file, bytes written before the error, errno, message, whether a
        # checkpoint is left)
        ref, r = self.run_fixture("large")
        self.assertEqual(r.returncode, 0, r.stderr)
        cases = [
            (".output_0.h5.", 100000, 5, "cannot write output_0.h5: Input/output error", False),
            (".output_1.h5.", 0, 28, "cannot write output_1.h5: No space left on device", False),
            (".output_2.h5.", 150000, 5, "cannot write output_2.h5: Input/output error", True),
            (".outscreen.h5.", 100, 5, "cannot write outscreen.h5: Input/output error\n"
             "slitbeam: slitbeam.ckpt holds the finished steps: once the results can be written, "
             "slitbeam --resume writes them", True),
        ]
        for binary, launcher, extra, how in self.launches(mpi_io=True):
            for rank in ([0, 1, 2] if launcher else [None]):
                for text, bytes_, err, message, kept in cases:
                    if text == ".outscreen.h5." and rank not in (None, 0):
                        continue  # only the printing process writes it
                    with self.subTest(file=text, rank=rank, how=how):
                        failing = f"{text}:{bytes_}:{err}" + ("" if rank is None else f":{rank}")
                        # (A sanitizer build's runtime wants to come first;
                        # the shim only passes calls on.)
                        asan = os.environ.get("ASAN_OPTIONS", "")
                        env = dict(extra, LD_PRELOAD=WRITE_ERROR_SHIM, SLITBEAM_FAIL_WRITES=failing,
                                   ASAN_OPTIONS=(asan + ":" if asan else "") +
                                   "verify_asan_link_order=0")
                        # mpirun passes the variables on to every process.
                        launch = list(launcher[:1]) + [a for k in env for a in ("-x", k)] + \
                            list(launcher[1:]) if launcher else []
                        d = self.fresh("error")
                        o = self.run_in(d, ["-q", "-j", "2", "--format", "hdf5",
                                            "--checkpoint-every", "1e-9"],
                                        binary=binary, launcher=launch, env=env,
                                        input_text=fixture("large"), timeout=60)
                        self.assertEqual(o.returncode, 2, o.stderr)
                        lines = o.stderr.strip().splitlines()
                        if extra:
                            # MPI-IO tells its own line of the failed write,
                            # and may give a failed write as a full device.
                            ours = [q for q in lines if q.startswith("slitbeam: ")]
                            self.assertEqual(len(ours), len(message.split("\n")), o.stderr)
                            self.assertTrue(ours[0].startswith("slitbeam: " +
                                                               message.split(": ")[0]), o.stderr)
                        else:
                            self.assertEqual(lines, ("slitbeam: " + message).split("\n"))
                        self.assertEqual(hidden_files(d), [])
                        self.assertEqual((d / "slitbeam.ckpt").exists(), kept, o.stderr)
                        # What was written is whole and the run's, and the
                        # description names exactly those snapshots.
                        for f in result_files(d):
                            self.assertEqual(openpmd_problems(str(d / f)), [], f)
                            a, b = datasets_and_attributes(d / f), datasets_and_attributes(ref / f)
                            self.assertEqual(a.keys(), b.keys(), f)
                        described = re.findall(r'Name="step (\d+)"',
                                               (d / "output.xmf2").read_text()) \
                            if (d / "output.xmf2").exists() else []
                        self.assertEqual(sorted(f"output_{k}.h5" for k in described),
                                         sorted(f for f in result_files(d) if f != "outscreen.h5"))
                        if kept:
                            g = self.run_in(d, ["-q", "--format", "hdf5", "--resume"],
                                            binary=binary, launcher=launcher, env=extra,
                                            timeout=60)
                            self.assertEqual(g.returncode, 0, g.stderr)
                            SameFiles.assert_same_files(self, ref, d, f"resumed after {failing}")

    def test_a_failed_snapshot_among_those_written_side_by_side(self):
        # Five writers, a snapshot after every step: the snapshot that fails
        # ends the run with its own name, whatever its neighbours did, and
        # the run keeps the snapshots before it only, each whole, each
        # described.
        # Under mpirun, each process's writers write its share, and the
        # failure is one process's (the rank given last): a write, or the
        # file's making (by the printing process, or by another's writer
        # that comes first), or its naming (by the printing process, told
        # to the others at a later agreement).
        ref, r = self.run_fixture("every-step")
        self.assertEqual(r.returncode, 0, r.stderr)
        cases = [
            # (variable, rule, step that fails, errno, rank)
            ("SLITBEAM_FAIL_WRITES", ".output_5.h5.:0", 5, 5, 1),
            ("SLITBEAM_FAIL_WRITES", ".output_5.h5.:80", 5, 28, 1),
            ("SLITBEAM_FAIL_WRITES", ".output_0.h5.:10", 0, 5, 1),
            ("SLITBEAM_FAIL_CALLS", "create:.output_5.h5.", 5, 28, 0),
            ("SLITBEAM_FAIL_CALLS", "create:.output_6.h5.", 6, 28, 2),
            ("SLITBEAM_FAIL_CALLS", "rename:.output_5.h5.", 5, 5, 0),
        ]
        for (binary, launcher, extra, how), (variable, rule, step, err, rank) in \
                itertools.product(self.launches(), cases):
            with self.subTest(how=how, failing=variable, rule=rule):
                d = self.fresh("side-by-side")
                failing = f"{rule}:{err}" + (f":{rank}" if launcher else "")
                env = dict(extra, LD_PRELOAD=WRITE_ERROR_SHIM, SLITBEAM_HDF5_WRITERS="5",
                           **{variable: failing},
                           ASAN_OPTIONS=(os.environ.get("ASAN_OPTIONS", "") + ":"
                                         "verify_asan_link_order=0").lstrip(":"))
                launch = list(launcher[:1]) + [a for k in env for a in ("-x", k)] + \
                    list(launcher[1:]) if launcher else []
                o = self.run_in(d, ["-q", "-j", "3", "--format", "hdf5"], binary=binary,
                                launcher=launch, env=env, input_text=fixture("every-step"),
                                timeout=60)
                self.assertEqual(o.returncode, 2, o.stderr)
                reason = "Input/output error" if err == 5 else "No space left on device"
                ours = [q for q in o.stderr.splitlines() if q.startswith("slitbeam: ")]
                if extra:
                    # MPI-IO may tell a failed write its own way.
                    self.assertEqual(len(ours), 1, o.stderr)
                    self.assertTrue(ours[0].startswith(f"slitbeam: cannot write output_{step}.h5"),
                                    o.stderr)
                else:
                    self.assertEqual(o.stderr,
                                     f"slitbeam: cannot write output_{step}.h5: {reason}\n")
                self.assertEqual(hidden_files(d), [])
                self.assertEqual(result_files(d), sorted(f"output_{k}.h5" for k in range(step)))
                for f in result_files(d):
                    self.assertEqual(openpmd_problems(str(d / f)), [], f)
                    a, b = datasets_and_attributes(d / f), datasets_and_attributes(ref / f)
                    self.assertEqual(a.keys(), b.keys(), f)
                xmf = d / "output.xmf2"
                described = re.findall(r'Name="step (\d+)"', xmf.read_text()) \
                    if xmf.exists() else []
                self.assertEqual(described, [str(k) for k in range(step)])

    def test_a_snapshot_built_in_memory_that_cannot_be_closed(self):
        # HDF5 sets a snapshot built in memory to its allocated size with
        # ftruncate as it closes it (the records' storage is allocated, not
        # written). When that fails, the run ends with the file's message and
        # status 2: once it ended in a crash at the exit (HDF5 closed the
        # half-closed file again). With patterns (the first snapshot of each
        # length of name built, the others copied from it) and without;
        # under mpirun on the printing process, which builds them.
        cases = [("1", 28, "No space left on device"), ("1", 5, "Input/output error"),
                 ("0", 28, "No space left on device")]
        for (binary, launcher, extra, how), (patterns, err, reason) in \
                itertools.product(self.launches(), cases):
            with self.subTest(how=how, patterns=patterns, errno=err):
                d = self.fresh("truncation")
                failing = f"ftruncate:.slitbeam-:{err}" + (":0" if launcher else "")
                env = dict(extra, LD_PRELOAD=WRITE_ERROR_SHIM, SLITBEAM_FAIL_CALLS=failing,
                           SLITBEAM_HDF5_PATTERN=patterns,
                           ASAN_OPTIONS=(os.environ.get("ASAN_OPTIONS", "") + ":"
                                         "verify_asan_link_order=0").lstrip(":"))
                launch = list(launcher[:1]) + [a for k in env for a in ("-x", k)] + \
                    list(launcher[1:]) if launcher else []
                o = self.run_in(d, ["-q", "-j", "2", "--format", "hdf5"], binary=binary,
                                launcher=launch, env=env, input_text=fixture("every-step"),
                                timeout=60)
                self.assertEqual(o.returncode, 2, o.stderr)
                ours = [q for q in o.stderr.splitlines() if q.startswith("slitbeam: ")]
                self.assertEqual(ours, [f"slitbeam: cannot write output_0.h5: {reason}"],
                                 o.stderr)
                if not launcher:
                    self.assertEqual(o.stderr, ours[0] + "\n")
                self.assertEqual(hidden_files(d), [])
                self.assertEqual(result_files(d), [])

    def test_temporaries_and_links_left_in_the_way(self):
        # Whatever an earlier run left under temporary names, or a symlink
        # where a result goes, is neither followed nor in the way.
        ref, r = self.run_fixture("double-slit")
        self.assertEqual(r.returncode, 0, r.stderr)
        for binary, launcher, extra, how in self.launches():
            with self.subTest(how=how):
                d = self.fresh("left")
                d.mkdir()
                victim = self.dir / f"victim-{self.count}"
                victim.write_text("keep me")
                (d / ".output_0.h5.part").mkdir()             # the old fixed name, a directory
                (d / ".output_90.h5.part").write_text("stale")  # and a file
                (d / ".output_180.h5.0123456789ab.part").symlink_to(victim)
                (d / "output_0.h5").symlink_to(victim)
                (d / "output_999.h5").write_text("an earlier run's")
                o = self.run_in(d, ["-q", "--format", "hdf5"], binary=binary, launcher=launcher,
                                env=extra, input_text=fixture("double-slit"), timeout=120)
                self.assertEqual(o.returncode, 0, o.stderr)
                self.assertEqual(victim.read_text(), "keep me")
                self.assertEqual(hidden_files(d), [".output_0.h5.part"])
                self.assertEqual([f for f in result_files(d) if not f.startswith(".")],
                                 result_files(ref))
                for f in result_files(d):
                    self.assertFalse((d / f).is_symlink(), f)
                (d / ".output_0.h5.part").rmdir()
                SameFiles.assert_same_files(self, ref, d, "beside leftovers")

    def stopped(self, fmt=("--format", "hdf5")):
        d = self.fresh("stopped")
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"LD_PRELOAD": STOP_SHIM, "SLITBEAM_SHIM_EVENTS": "3:15:a",
               "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}
        s = self.run_in(d, ["-q", *fmt, "--checkpoint-every", "1e-9"], env=env,
                        input_text=fixture("double-slit"), timeout=60)
        self.assertEqual(s.returncode, 4, s.stderr)
        return d

    def test_resume_refuses_changed_snapshots(self):
        d0 = self.stopped()
        snapshots = [f for f in result_files(d0)]
        self.assertGreaterEqual(len(snapshots), 2, snapshots)
        first, second = snapshots[0], snapshots[1]
        counted = "(the checkpoint counts it among the snapshots written)"
        changed = ("have changed since the checkpoint was written: their names, sizes and bytes "
                   "do not match the checkpoint's digest of them")

        def flip_a_byte(p):
            b = bytearray(p.read_bytes())
            b[-100] ^= 1
            p.write_bytes(bytes(b))

        cases = [
            ("deleted", lambda d: (d / second).unlink(),
             f"{second}: No such file or directory {counted}"),
            ("replaced by text", lambda d: (d / first).write_text("x" * 100), changed),
            ("one bit changed", lambda d: flip_a_byte(d / second), changed),
            ("truncated", lambda d: os.truncate(d / first, 4096), changed),
            ("a symlink to a copy", lambda d: (shutil.copy(d / first, d / "copy"),
                                               (d / first).unlink(),
                                               (d / first).symlink_to("copy")),
             f"{first} is not a regular file; the checkpoint counts it among the snapshots "
             "written"),
        ]
        for label, change, why in cases:
            with self.subTest(change=label):
                d = self.fresh(label.replace(" ", "-"))
                shutil.copytree(d0, d, symlinks=True)
                change(d)
                def files():
                    return {p.name: p.read_bytes() for p in d.iterdir()
                            if p.is_file() and p.name != "slitbeam.lock"}
                before = files()
                g = self.run_in(d, ["-q", "--format", "hdf5", "--resume"], timeout=60)
                self.assertEqual(g.returncode, 2, g.stderr)
                self.assertRegex(g.stderr.strip(), "^slitbeam: cannot resume: ")
                self.assertIn(why, g.stderr)
                # Nothing is touched.
                self.assertEqual(files(), before)

    def test_one_run_s_files(self):
        # (the earlier run, the run, what the run must have removed)
        ref_text = self.fresh("text")
        self.assertEqual(self.run_in(ref_text, ["-q"], input_text=fixture("double-slit"))
                         .returncode, 0)
        ref_h5, r = self.run_fixture("double-slit")
        self.assertEqual(r.returncode, 0, r.stderr)
        h5 = ("--format", "hdf5")
        cases = [
            ("text after HDF5", h5, (), False),
            ("HDF5 after text", (), h5, False),
            ("resumed text after HDF5", h5, (), True),
            ("resumed HDF5 after text", (), h5, True),
        ]
        for label, earlier, later, resumed in cases:
            with self.subTest(case=label):
                d = self.fresh(label.replace(" ", "-"))
                e = self.run_in(d, ["-q", *earlier], input_text=fixture("double-slit"))
                self.assertEqual(e.returncode, 0, e.stderr)
                left = sorted(p.name for p in d.iterdir())
                if resumed:
                    s = self.stopped(later)
                    for p in s.iterdir():
                        shutil.copy(s / p.name, d / p.name)
                    o = self.run_in(d, ["-q", *later, "--resume"], timeout=60)
                else:
                    o = self.run_in(d, ["-q", *later], timeout=60)
                self.assertEqual(o.returncode, 0, o.stderr)
                names = sorted(p.name for p in d.iterdir())
                ref = ref_h5 if later else ref_text
                self.assertEqual(names, sorted(p.name for p in ref.iterdir()), left)
                if later:
                    SameFiles.assert_same_files(self, ref, d, label)
                else:
                    self.assertEqual((d / "output.txt").read_bytes(),
                                     (ref / "output.txt").read_bytes())



class OneRun(Scratch):
    @unittest.skipUnless(shutil.which("gnuplot"), "no gnuplot")
    def test_the_pictures_name_the_mode_and_the_energy_check(self):
        # (fixture, options, the line every title must hold; "stale": the
        # summary older than the snapshots, whose figures are not shown)
        cases = [
            ("double-slit", ["--format", "hdf5"], "fixed delta_t 0.02; energy check failed: "),
            ("few-particles", [], "fixed delta_t 0.1; energy check failed: 1 particle beyond"),
            ("few-particles", ["--adaptive", "1e-8"], "adaptive, TOL 1e-08; energy check passed"),
            ("few-particles", ["stale"],
             "mode and energy check unknown: no summary.json of this run"),
        ]
        for name, args, line in cases:
            with self.subTest(fixture=name, args=args):
                d = self.fresh(name)
                opts = [a for a in args if a != "stale"]
                r = self.run_in(d, ["-q", "--summary", "summary.json", *opts],
                                input_text=fixture(name))
                self.assertEqual(r.returncode, 0, r.stderr)
                if "stale" in args:
                    os.utime(d / "summary.json", (1, 1))
                p = subprocess.run([str(SOURCE / "tools" / "plot"), "--format", "svg", str(d)],
                                   capture_output=True, text=True, timeout=120,
                                   env=dict(os.environ, SLITBEAM=BINARY, PYTHON=sys.executable))
                self.assertEqual(p.returncode, 0, p.stderr)
                for picture in ("screen.svg", "beam.svg"):
                    svg = (d / picture).read_text()
                    self.assertIn(line, svg, picture)
                    if "stale" in args:
                        self.assertNotIn("energy check failed", svg, picture)
                        self.assertNotIn("energy check passed", svg, picture)

    def test_the_tools_refuse_files_of_two_runs(self):
        a, r = self.run_fixture("double-slit")
        self.assertEqual(r.returncode, 0, r.stderr)
        for stale in ("output_90.h5", "outscreen.h5"):
            with self.subTest(stale=stale):
                b, r = self.run_fixture("double-slit")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(subprocess.run([sys.executable, str(SOURCE / "tools" /
                                                                     "slitbeam.py"), str(b)],
                                                capture_output=True).returncode, 0)
                shutil.copy(a / stale, b / stale)
                t = subprocess.run([sys.executable, str(SOURCE / "tools" / "slitbeam.py"), str(b)],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(t.returncode, 1, t.stderr)
                self.assertIn("the files are of different runs", t.stderr)
                self.assertIn(f"{stale} of run ", t.stderr)
                if shutil.which("gnuplot"):
                    p = subprocess.run([str(SOURCE / "tools" / "plot"), str(b)],
                                       capture_output=True, text=True, timeout=120,
                                       env=dict(os.environ, SLITBEAM=BINARY,
                                                PYTHON=sys.executable))
                    self.assertEqual(p.returncode, 2, p.stderr)
                    self.assertIn("the files are of different runs", p.stderr)
                    self.assertFalse((b / "beam.png").exists())


if __name__ == "__main__":
    unittest.main()

"""Tests of tools/slitbeam.py: hand-written files holding every layout of the
number fields, bad lines, and files written by real runs of the program.

Run by ctest as `python3 tests/python/test_slitbeam.py` with SLITBEAM set to
the binary under test. Exits with status 77 (ctest: skipped) when this
python3 cannot import numpy.
"""

import math
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

try:
    import numpy as np
except ImportError:
    print(f"skipped: {sys.executable} cannot import numpy (Debian package python3-numpy)")
    sys.exit(77)

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tools"))
import slitbeam  # noqa: E402

BINARY = os.path.abspath(os.environ.get("SLITBEAM") or SOURCE / "build" / "slitbeam")


def i5(v):
    s = "*****" if v is None else f"{v:5d}"
    assert len(s) == 5, s
    return s


def e15(s):
    assert len(s) == 15, repr(s)
    return s


ONE = e15("   0.100000E+01")
ZERO = e15("   0.000000E+00")


def bar_line(i, x=ONE, y=ONE):
    return i5(i) + e15(x) + e15(y)


def header(step, time=ZERO, count=0):
    return "#" + i5(step) + e15(time) + i5(count)


def particle_line(i, x=ONE, y=ONE, vx=ONE, vy=ONE):
    return i5(i) + e15(x) + e15(y) + e15(vx) + e15(vy)


def output_text(bars, snapshots):
    """bars: bar lines; snapshots: (header, particle lines) pairs."""
    lines = list(bars) + ["", ""]
    for h, particles in snapshots:
        lines += [h] + list(particles) + ["", ""]
    return "\n".join(lines) + "\n"


class Scratch(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="slitbeam-py-")
        self.dir = Path(self._tmp.name)

    def tearDown(self):
        self._tmp.cleanup()

    def write(self, name, text):
        p = self.dir / name
        p.write_bytes(text.encode() if isinstance(text, str) else text)
        return str(p)


# Every form a real field takes, with the value it stands for.
REALS = [
    ("   0.100000E+01", 1.0),
    ("  -0.123456E-05", -1.23456e-6),
    ("   0.999999E+99", 0.999999e99),
    ("   0.100000+101", 1.0e100),
    ("   0.123456-123", 0.123456e-123),
    ("  -0.179769+309", -1.79769e308),
    ("   0.494066-323", 4.94066e-324),
    ("       Infinity", math.inf),
    ("      -Infinity", -math.inf),
    ("            NaN", math.nan),
    ("  -0.000000E+00", -0.0),
    ("   0.000000E+00", 0.0),
]


def same(a, b):
    """Equal as floats, NaN equal to NaN, and the sign of zero the same."""
    if math.isnan(b):
        return math.isnan(a)
    return a == b and math.copysign(1, a) == math.copysign(1, b)


class Fields(Scratch):
    def test_every_real_layout_in_every_kind_of_line(self):
        for text, value in REALS:
            with self.subTest(field=text):
                out = self.write("output.txt", output_text(
                    [bar_line(1, x=text, y=ONE)],
                    [(header(0, time=text, count=1), [particle_line(1, vy=text, x=ZERO)])]))
                o = slitbeam.read_output(out)
                self.assertTrue(same(o.bars[0, 0], value), o.bars)
                self.assertEqual(o.bars[0, 1], 1.0)
                s = o.snapshots[0]
                self.assertTrue(same(s.time, value), s.time)
                self.assertTrue(same(s.vy[0], value), s.particles)
                self.assertEqual(list(s.particles[0, :3]), [0.0, 1.0, 1.0])
                sc = slitbeam.read_screen(self.write("outscreen.txt", text + text + "\n"))
                self.assertTrue(same(sc.positions[0], value))
                self.assertTrue(same(sc.counts[0], value))

    def test_integer_fields_that_do_not_fit(self):
        # Steps above 99999 and counts or particle numbers above 99999 are
        # written "*****": the step reads None, the count is that of the lines.
        cases = [
            # step, count field, particle lines, expected step, expected rows
            (0, 3, 3, 0, 3),
            (99999, 1, 1, 99999, 1),
            (None, 2, 2, None, 2),
            (7, None, 3, 7, 3),
            (None, None, 0, None, 0),
            (3, -3, 0, 3, 0),  # a count below 1 gives no lines
        ]
        for step, count, lines, want_step, rows in cases:
            with self.subTest(step=step, count=count):
                particles = [particle_line(i + 1 if i < 2 else None, y=f"   0.{i + 1}00000E+01")
                             for i in range(lines)]
                out = self.write("output.txt", output_text(
                    [], [(header(0, count=0), []), (header(step, count=count), particles)]))
                o = slitbeam.read_output(out)
                self.assertEqual(o.bars.shape, (0, 2))
                self.assertEqual([s.step for s in o.snapshots], [0, want_step])
                self.assertEqual(o.snapshots[1].particles.shape, (rows, 4))
                self.assertEqual(list(o.snapshots[1].y), [float(i + 1) for i in range(rows)])

    def test_lines_that_fit_no_layout(self):
        good_bar = bar_line(1)
        snap = [(header(0, count=2), [particle_line(1), particle_line(2)])]
        cases = [
            # what, file text, line of the error, part of the message
            ("empty file", "", 1, "empty"),
            ("digit before the point", output_text([bar_line(1, x="   1.000000E+01")], snap),
             1, "field 1 is not a real"),
            ("misaligned field", output_text([good_bar], [(header(0, count=1),
             [particle_line(1, y="  0.1000000E+01")])]), 5, "field 2"),
            ("five digits and E+ddd", output_text([good_bar], [(header(0, count=1),
             [particle_line(1, vx="   0.10000E+101")])]), 5, "field 3"),
            ("blank instead of E", output_text([good_bar], [(header(0, count=1),
             [particle_line(1, vy="   0.100000 +01")])]), 5, "field 4"),
            ("plus sign", output_text([bar_line(1, x="  +0.100000E+01")], snap), 1, "field 1"),
            ("left-aligned Infinity", output_text([bar_line(1, y="Infinity       ")], snap),
             1, "field 2"),
            ("lower-case nan", output_text([bar_line(1, y="            nan")], snap),
             1, "field 2"),
            ("blank inside a number", output_text([good_bar], [(header(0, count=1),
             ["  1 2" + particle_line(1)[5:]])]), 5, "integer"),
            ("minus after the digits", output_text(["   1-" + good_bar[5:]], snap), 1, "integer"),
            ("a lone minus", output_text(["    -" + good_bar[5:]], snap), 1, "integer"),
            ("bad step", output_text([good_bar], [("#  x 1" + header(0)[6:], [])]), 4, "step"),
            ("bad time", output_text([good_bar], [(header(0, time="   0.1000000E01"), [])]),
             4, "time"),
            ("particle line one column short", output_text([good_bar], [(header(0, count=2),
             [particle_line(1), particle_line(2)[:-1]])]), 6, "particle line"),
            ("CRLF line ends", output_text([good_bar], snap).replace("\n", "\r\n"), 1,
             "expected a bar line"),
            ("fewer particles than the header says", output_text([good_bar], [(header(0, count=3),
             [particle_line(1), particle_line(2)])]), 7, "announces 3 particles, 2"),
            ("more particles than the header says", output_text([good_bar], [(header(0, count=1),
             [particle_line(1), particle_line(2)])]), 6, "announces 1 particle, 2"),
            ("one empty line after the bars", good_bar + "\n\n" + output_text([], snap)[2:], 3,
             "two empty lines"),
            ("header without its '#'", output_text([good_bar], [(" " + header(0)[1:], [])]), 4,
             "snapshot header"),
            ("cut off after a snapshot", output_text([good_bar], snap)[:-2], 6, "ends before"),
        ]
        for what, text, line, message in cases:
            with self.subTest(what):
                path = self.write("output.txt", text)
                with self.assertRaises(ValueError) as e:
                    slitbeam.read_output(path)
                self.assertTrue(str(e.exception).startswith(f"{path}:{line}: "), str(e.exception))
                self.assertIn(message, str(e.exception))
        for what, text, line in [("short line", f"{ONE}{ONE}\n{ONE}{ONE[:-1]}\n", 2),
                                 ("not a number", f"{ONE}{ONE}\n{ONE}            abc\n", 2),
                                 ("particle line", particle_line(1) + "\n", 1)]:
            with self.subTest(what):
                path = self.write("outscreen.txt", text)
                with self.assertRaises(ValueError) as e:
                    slitbeam.read_screen(path)
                self.assertTrue(str(e.exception).startswith(f"{path}:{line}: "), str(e.exception))


class ScreenBins(Scratch):
    def test_edges_and_centres(self):
        cases = [
            # positions as written, yd given, yd, edges
            ([-1.5, -0.5, 0.5, 1.5], None, 3.0, [-1.5, -0.75, 0.0, 0.75, 1.5]),
            ([-1.5, -0.5, 0.5, 1.5], 3.0, 3.0, [-1.5, -0.75, 0.0, 0.75, 1.5]),
            ([1.0, -1.0], None, -2.0, [1.0, 0.0, -1.0]),  # yd < 0: from +yd/2 down
            ([-6.0, -2.0, 2.0, 6.0], None, 12.0, [-6.0, -3.0, 0.0, 3.0, 6.0]),
            ([0.0], 2.0, 2.0, [-1.0, 1.0]),
            ([0.0], None, None, None),  # one bin: the height is not in the file
            ([], None, None, []),
        ]
        for positions, given, yd, edges in cases:
            with self.subTest(positions=positions, yd=given):
                # The program writes mantissas 0.dddddd: format through a field.
                text = "".join(slitbeam_field(p) + slitbeam_field(k + 1.0) + "\n"
                               for k, p in enumerate(positions))
                s = slitbeam.read_screen(self.write("outscreen.txt", text), yd=given)
                self.assertEqual(list(s.positions), positions)
                self.assertEqual(list(s.counts), [k + 1.0 for k in range(len(positions))])
                self.assertEqual(s.ns, len(positions))
                self.assertEqual(s.yd, yd)
                if edges is None:
                    self.assertIsNone(s.edges)
                    self.assertIsNone(s.widths)
                    self.assertEqual(list(s.centres), [0.0])
                else:
                    np.testing.assert_allclose(s.edges, edges, atol=1e-12)
                    np.testing.assert_allclose(s.centres, (s.edges[:-1] + s.edges[1:]) / 2,
                                               atol=1e-12)
                    if positions:
                        np.testing.assert_allclose(s.widths, yd / len(positions))

    def test_a_height_that_disagrees_with_the_positions(self):
        path = self.write("outscreen.txt", slitbeam_field(-1.5) + ONE + "\n" +
                          slitbeam_field(1.5) + ONE + "\n")
        with self.assertRaises(ValueError) as e:
            slitbeam.read_screen(path, yd=4.0)
        self.assertIn(path, str(e.exception))


def slitbeam_field(v):
    """v in the program's real layout, for the exponents -99..99."""
    if v == 0:
        return ("  -" if math.copysign(1, v) < 0 else "   ") + "0.000000E+00"
    m, e = f"{abs(v):.5e}".split("e")
    digits = m.replace(".", "")
    return e15(f"{'  -' if v < 0 else '   '}0.{digits}E{int(e) + 1:+03d}")


# --- Real runs ------------------------------------------------------------------


def input_text(title="python test", nmax=40, tmax="3.0", delta_t="0.1", nslit=2, nout=3, ns=10,
               vx0="1.0", vy0="0.0", xd="1.0", yd="5.0", ys="1.0", y1="2.0", q="0.0",
               rx0="-1.0", bars=()):
    lines = [title, str(nmax), f"{tmax}, {delta_t}", f"{nslit}, {nout}, {ns}", f"{vx0}, {vy0}",
             f"{xd}, {yd}", f"0.0, {ys}, {y1}", f"{q}, {rx0}", "3.0", str(len(bars))]
    lines += [f"{x}, {y}" for x, y in bars]
    return "\n".join(lines) + "\n"


def start_heights(nmax, nslit, ys, y1):
    """The heights the beam starts at, as the program spreads it."""
    n = nmax - (nmax % 2 if nslit == 2 else 0)
    i = np.arange(1, n + 1, dtype=float)
    if nslit == 1:
        return (2 * ys + y1) * i / (n + 1) - (ys + 0.5 * y1)
    low = -0.5 * y1 - ys + ys * i[: n // 2] / (0.5 * n + 1)
    return np.concatenate((low, low + y1 + ys))


class Runs(Scratch):
    def run_program(self, text, status=0, where="run"):
        d = self.dir / where
        d.mkdir()
        (d / "input.txt").write_text(text)
        r = subprocess.run([BINARY, "-q"], cwd=d, capture_output=True, text=True)
        self.assertEqual(r.returncode, status, r.stderr)
        return d, r.stdout

    def test_double_slit_fixture(self):
        text = (SOURCE / "tests" / "fixtures" / "double-slit.txt").read_text()
        d, _ = self.run_program(text)
        o = slitbeam.read_output(str(d / "output.txt"))
        np.testing.assert_array_equal(o.bars, [[0.05, -1.0], [0.05, -0.5], [0.05, 0.5],
                                               [0.05, 1.0]])
        # itmax = 725, nout = 8: a snapshot every 90 steps of 0.02.
        self.assertEqual([s.step for s in o.snapshots], [90 * k for k in range(9)])
        np.testing.assert_allclose([s.time for s in o.snapshots], [1.8 * k for k in range(9)])
        for s in o.snapshots:
            self.assertEqual(s.particles.shape, (400, 4))
        first = o.snapshots[0]
        np.testing.assert_array_equal(first.x, -2.0)
        np.testing.assert_allclose(first.y, start_heights(400, 2, 0.5, 1.0), rtol=5e-6)
        np.testing.assert_array_equal(first.vx, 1.0)
        np.testing.assert_array_equal(first.vy, 0.0)
        # The particles have passed the bars and the wall: they spread.
        self.assertGreater(np.abs(o.snapshots[-1].vy).max(), 0.01)
        s = slitbeam.read_screen(str(d / "outscreen.txt"))
        self.assertEqual(s.yd, 12.0)
        np.testing.assert_allclose(s.edges, np.linspace(-6, 6, 61), atol=1e-12)
        self.assertGreater(s.counts.sum(), 0)
        self.assertLessEqual(s.counts.sum(), 400)

    def test_geometry_from_the_summary(self):
        # ys 0.5, y1 1: two slits, 0.5 <= |y| <= 1; the screen of xd, yd, ns.
        d = self.dir / "geometry"
        d.mkdir()
        (d / "input.txt").write_text((SOURCE / "tests" / "fixtures" / "double-slit.txt").read_text())
        r = subprocess.run([BINARY, "-q", "--summary", "summary.json"], cwd=d,
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        g = slitbeam.read_geometry(str(d))
        self.assertEqual(g, slitbeam.Geometry(0.0, [(-1.0, -0.5), (0.5, 1.0)], 12.0, 12.0, 60))
        # A summary of a slitbeam from before the geometry has none.
        (d / "old.json").write_text('{"title": "t", "run": "0123456789abcdef"}')
        self.assertIsNone(slitbeam.read_geometry(str(d / "old.json")))

    def test_straight_beam_counts_are_the_starting_heights_binned(self):
        # Without force every particle keeps its starting height and crosses
        # the screen; those beyond its height are warned about, not counted.
        cases = [
            # nslit, nmax, ns, yd
            (2, 40, 10, 5.0),
            (2, 40, 10, 3.0),   # the outer parts of both slits miss the screen
            (1, 33, 7, 3.0),    # odd ns: the middle position is 0
            (1, 25, 1, 2.0),    # one bin
            (2, 28, 4, -5.0),   # a negative height: bin 1 at the top
        ]
        for nslit, nmax, ns, yd in cases:
            with self.subTest(nslit=nslit, ns=ns, yd=yd):
                d, stdout = self.run_program(
                    input_text(nmax=nmax, nslit=nslit, ns=ns, yd=yd), where=f"{nslit}-{ns}-{yd}")
                y0 = start_heights(nmax, nslit, 1.0, 2.0)
                o = slitbeam.read_output(str(d / "output.txt"))
                self.assertEqual(o.bars.shape, (0, 2))
                np.testing.assert_allclose(o.snapshots[0].y, y0, rtol=5e-6)
                np.testing.assert_array_equal(o.snapshots[-1].y, o.snapshots[0].y)
                s = slitbeam.read_screen(str(d / "outscreen.txt"))
                if ns == 1:
                    self.assertIsNone(s.edges)
                    self.assertEqual(list(s.positions), [0.0])
                    s = slitbeam.read_screen(str(d / "outscreen.txt"), yd=yd)
                self.assertEqual(s.ns, ns)
                self.assertAlmostEqual(s.yd, yd, places=12)
                if ns % 2 == 1:
                    self.assertEqual(s.positions[ns // 2], 0.0)
                edges = np.sort(s.edges)
                self.assertGreater(np.abs(y0[:, None] - edges[None, :]).min(), 1e-6,
                                   "a starting height on a bin edge: choose another nmax")
                want = np.histogram(y0, bins=edges)[0]
                if yd < 0:
                    want = want[::-1]
                np.testing.assert_array_equal(s.counts, want)
                warnings = stdout.count("*** Warning")
                self.assertEqual(s.counts.sum() + warnings, len(y0))
                if abs(yd) < 4:
                    self.assertGreater(warnings, 0)

    def test_fields_that_overflow_in_real_files(self):
        # 100000 particles: the count in the header and the last particle's
        # number do not fit into 5 columns.
        d, _ = self.run_program(input_text(nmax=100000, tmax="0.1", nout=1), where="many")
        self.assertIn("*****", (d / "output.txt").read_text()[:40])
        o = slitbeam.read_output(str(d / "output.txt"))
        self.assertEqual([s.step for s in o.snapshots], [0, 1])
        for s in o.snapshots:
            self.assertEqual(s.particles.shape, (100000, 4))
        np.testing.assert_allclose(o.snapshots[1].x, -0.9)
        # 100000 steps: the step of the last snapshot does not fit.
        d, _ = self.run_program(input_text(nmax=2, tmax="1.0", delta_t="1e-5", nout=1),
                                where="long")
        o = slitbeam.read_output(str(d / "output.txt"))
        self.assertEqual([s.step for s in o.snapshots], [0, None])
        self.assertAlmostEqual(o.snapshots[1].time, 1.0)
        np.testing.assert_allclose(o.snapshots[1].x, 0.0, atol=1e-9)

    def test_a_stopped_run_with_three_digit_exponents(self):
        text = (SOURCE / "tests" / "fixtures" / "diverging.txt").read_text()
        d, _ = self.run_program(text, status=3)
        raw = (d / "output.txt").read_text().splitlines()
        o = slitbeam.read_output(str(d / "output.txt"))
        self.assertFalse((d / "outscreen.txt").exists())
        self.assertEqual([s.step for s in o.snapshots], [0, 10, 20])
        last = o.snapshots[-1]
        # Every field of the last block as the text stands, E put back in.
        rows = raw[-2 - 23:-2]
        eless = 0
        for row, values in zip(rows, last.particles):
            for j in range(4):
                f = row[5 + 15 * j:20 + 15 * j]
                if f[11] in "+-":
                    f = f[:11] + "E" + f[11:]
                    eless += 1
                self.assertEqual(values[j], float(f), row)
        self.assertGreater(eless, 0, "the fixture should write exponents beyond 99")

    def test_no_particles(self):
        text = (SOURCE / "tests" / "fixtures" / "no-particles.txt").read_text()
        d, _ = self.run_program(text)
        o = slitbeam.read_output(str(d / "output.txt"))
        self.assertEqual(len(o.snapshots), 6)
        for s in o.snapshots:
            self.assertEqual(s.particles.shape, (0, 4))
        self.assertEqual(slitbeam.read_screen(str(d / "outscreen.txt")).counts.sum(), 0)

    def test_as_a_script(self):
        d, _ = self.run_program(input_text(nmax=40, yd="5.0", ns=10))
        r = subprocess.run([sys.executable, str(SOURCE / "tools" / "slitbeam.py"), str(d)],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "bars: 0")
        self.assertEqual(lines[1:5], [f"snapshot: step {10 * k}, time {k:g}, 40 particles"
                                      for k in range(4)])
        self.assertEqual(lines[5], "screen: 10 bins over yd = 5, 40 counted")
        (d / "output.txt").write_text("garbage\n")
        r = subprocess.run([sys.executable, str(SOURCE / "tools" / "slitbeam.py"), str(d)],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn("output.txt:1: ", r.stderr)


if __name__ == "__main__":
    unittest.main()

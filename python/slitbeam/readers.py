"""The readers of slitbeam's result files: output.txt and outscreen.txt (or
the HDF5 files of --format hdf5) into numpy arrays, and read_run, a whole run
directory as the Result that slitbeam.run gives.

    import slitbeam

    r = slitbeam.read_run("build/run/double-slit")   # text or HDF5 results
    r.screen.counts, r.snapshots.x, r.summary       # as slitbeam.run(...) gives them

    out = slitbeam.read_output("output.txt")
    out.bars                      # nbar x 2: x, y of every bar
    last = out.snapshots[-1]      # Snapshot(step, time, particles)

    screen = slitbeam.read_screen("outscreen.txt")
    screen.centres, screen.counts, screen.widths

    # A run with --format hdf5 (h5py): the same structures, every value exact.
    out = slitbeam.read_hdf5(".")         # output_<step>.h5 by step
    screen = slitbeam.read_hdf5_screen("outscreen.h5")

    # The wall and the screen, from the run's --summary file.
    g = slitbeam.read_geometry("summary.json")

`numpy.loadtxt` does not read the text files: output.txt holds blocks of
different widths and header lines, and the real fields may be written
without the letter E (`0.100000+101` is 1.0e100). This module reads them
by their columns:

- integer fields are 5 columns wide; a value that does not fit is written
  `*****` and read as None (a snapshot's step or particle count);
- real fields are 15 columns wide: `[-]0.dddddd` with `E+dd`/`E-dd`, or
  `+ddd`/`-ddd` without the E for exponents beyond 99, or `Infinity`,
  `-Infinity`, `NaN` right-aligned; `-0.000000E+00` gives -0.0.

A line that fits none of the file's layouts gives a ValueError that names
the file and the line ("output.txt:12: ...").

This file needs numpy alone (h5py for the HDF5 files): tools/slitbeam.py
loads it by its path, without the compiled module, for the tools.
"""

from __future__ import annotations

import io
import json
import math
import os
import re
from dataclasses import dataclass, field

import numpy as np

__all__ = ["Snapshot", "Output", "Screen", "read_output", "read_screen", "read_hdf5",
           "read_hdf5_snapshot", "read_hdf5_screen", "read_hdf5_attributes", "snapshot_files",
           "write_text", "run_identity", "check_one_run", "Geometry", "read_geometry", "read_run"]

INT_WIDTH = 5
REAL_WIDTH = 15
BAR_WIDTH = INT_WIDTH + 2 * REAL_WIDTH  # number, x, y
HEADER_WIDTH = 1 + INT_WIDTH + REAL_WIDTH + INT_WIDTH  # "#", step, time, count
PARTICLE_WIDTH = INT_WIDTH + 4 * REAL_WIDTH  # number, x, y, vx, vy
SCREEN_WIDTH = 2 * REAL_WIDTH  # position, count


@dataclass(frozen=True, eq=False)
class Snapshot:
    """One snapshot block of output.txt.

    step: the step number, None when it did not fit into its 5 columns
        (above 99999). Snapshots are written every itmax // nout steps
        from step 0 on, so snapshot k (k from 0) is at step k * (itmax // nout).
    time: the time of the snapshot.
    particles: n x 4 array of x, y, vx, vy, particle i on row i - 1; n is the
        header's particle count (the lines that follow when the count did
        not fit into its 5 columns).
    """

    step: int | None
    time: float
    particles: np.ndarray

    @property
    def x(self) -> np.ndarray:
        return self.particles[:, 0]

    @property
    def y(self) -> np.ndarray:
        return self.particles[:, 1]

    @property
    def vx(self) -> np.ndarray:
        return self.particles[:, 2]

    @property
    def vy(self) -> np.ndarray:
        return self.particles[:, 3]


@dataclass(frozen=True, eq=False)
class Output:
    """The contents of output.txt: the bars (nbar x 2 array of x, y) and the
    snapshots in file order."""

    bars: np.ndarray
    snapshots: list[Snapshot] = field(default_factory=list)


@dataclass(frozen=True, eq=False)
class Screen:
    """The contents of outscreen.txt.

    positions: the first column as written: ns positions from -yd/2 to +yd/2
        in ns - 1 equal steps (0.0 for ns = 1). They are not the bins'
        centres.
    counts: the crossings counted in each bin (written as reals with six
        significant digits, so counts above 999999 are rounded).
    yd: the screen height, from read_screen's argument or else from the
        positions (last - first, to the six digits written); None for
        ns = 1 without the argument.
    edges: ns + 1 values; bin k (1..ns) spans from -yd/2 + (k-1)*yd/ns
        (included) to -yd/2 + k*yd/ns. None when yd is None; empty for an
        empty file.
    centres: the middle of each bin.
    """

    positions: np.ndarray
    counts: np.ndarray
    yd: float | None
    edges: np.ndarray | None
    centres: np.ndarray

    @property
    def ns(self) -> int:
        return len(self.counts)

    @property
    def widths(self) -> np.ndarray | None:
        """The width of each bin (yd / ns; negative when yd is), None
        without edges."""
        return None if self.edges is None else np.diff(self.edges)


# --- Fields -----------------------------------------------------------------

_BLANK, _MINUS, _PLUS, _STAR = ord(" "), ord("-"), ord("+"), ord("*")
_SPECIALS = [
    np.frombuffer(s.rjust(REAL_WIDTH).encode(), dtype=np.uint8)
    for s in ("Infinity", "-Infinity", "NaN")
]


def _is_digit(a: np.ndarray) -> np.ndarray:
    return (a >= ord("0")) & (a <= ord("9"))


def _reals(f: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Values of real fields, f an (n, 15) array of bytes; also a mask of the
    fields that fit no layout."""
    digit = _is_digit(f)
    sign = lambda c: (f[:, c] == _PLUS) | (f[:, c] == _MINUS)  # noqa: E731
    body = (
        (f[:, 0] == _BLANK)
        & (f[:, 1] == _BLANK)
        & ((f[:, 2] == _BLANK) | (f[:, 2] == _MINUS))
        & (f[:, 3] == ord("0"))
        & (f[:, 4] == ord("."))
        & digit[:, 5:11].all(axis=1)
    )
    two = (f[:, 11] == ord("E")) & sign(12) & digit[:, 13] & digit[:, 14]
    three = sign(11) & digit[:, 12:15].all(axis=1)
    special = np.zeros(len(f), dtype=bool)
    for s in _SPECIALS:
        special |= (f == s).all(axis=1)
    good = (body & (two | three)) | special
    text = np.ascontiguousarray(f).view(f"S{REAL_WIDTH}").ravel().astype(f"S{REAL_WIDTH + 1}")
    text[~good] = b"0"
    # An exponent of three digits stands without its E.
    for i in np.flatnonzero(good & body & three):
        t = text[i]
        text[i] = t[:11] + b"E" + t[11:]
    return text.astype(np.float64), ~good


def _ints(f: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Values of integer fields, f an (n, 5) array of bytes: right-aligned
    digits with an optional minus, or "*****". Returns the values (0 where
    "*****"), a mask of the "*****" fields and a mask of the bad ones."""
    stars = (f == _STAR).all(axis=1)
    blank = f == _BLANK
    lead = np.logical_and.accumulate(blank, axis=1).sum(axis=1)
    col = np.arange(INT_WIDTH)[None, :]
    digit = _is_digit(f)
    after = col > lead[:, None]
    at = col == lead[:, None]
    good = (
        (lead < INT_WIDTH)
        & digit[:, -1]
        & (~after | digit).all(axis=1)
        & (~at | digit | (f == _MINUS)).all(axis=1)
    )
    text = np.ascontiguousarray(f).view(f"S{INT_WIDTH}").ravel().copy()
    text[~good] = b"0"
    return text.astype(np.int64), stars, ~(good | stars)


# --- Lines ------------------------------------------------------------------


class _Lines:
    """A file as bytes with the start and length of every line."""

    def __init__(self, path: str):
        self.path = path
        with open(path, "rb") as f:
            self.data = np.frombuffer(f.read(), dtype=np.uint8)
        ends = np.flatnonzero(self.data == ord("\n"))
        if len(self.data) and self.data[-1] != ord("\n"):
            ends = np.append(ends, len(self.data))  # a last line without its line end
        self.starts = np.concatenate(([0], ends[:-1] + 1)).astype(np.int64)[: len(ends)]
        self.lengths = ends - self.starts

    def __len__(self) -> int:
        return len(self.starts)

    def fail(self, index: int, what: str):
        raise ValueError(f"{self.path}:{index + 1}: {what}")

    def text(self, index: int) -> str:
        s = self.starts[index]
        return bytes(self.data[s : s + self.lengths[index]]).decode("latin-1")

    def columns(self, first: int, last: int, width: int) -> np.ndarray:
        """Lines first..last-1, all of the given width, as an (n, width) array."""
        rows = self.starts[first:last, None] + np.arange(width)[None, :]
        return self.data[rows]

    def check(self, first: int, bad: np.ndarray, what: str):
        """Fails on the first line whose field is bad (rows from line first)."""
        wrong = np.flatnonzero(bad)
        if len(wrong):
            i = first + int(wrong[0])
            self.fail(i, f"{what}, found '{self.text(i)}'")


def _real_columns(lines: _Lines, first: int, block: np.ndarray, offset: int, n: int, what: str):
    """n real fields from column offset of every line of block; (rows, n)."""
    values = np.empty((len(block), n))
    for j in range(n):
        c = offset + j * REAL_WIDTH
        values[:, j], bad = _reals(block[:, c : c + REAL_WIDTH])
        lines.check(first, bad, f"{what}: field {j + 1} is not a real number of 15 columns")
    return values


def _numbers(lines: _Lines, first: int, block: np.ndarray, what: str):
    _, _, bad = _ints(block[:, :INT_WIDTH])
    lines.check(first, bad, f"{what}: the number in columns 1-5 is not an integer field")


# --- output.txt ---------------------------------------------------------------

_EMPTY, _BAR, _HEADER, _PARTICLE, _OTHER = range(5)


def _next_other(kinds: np.ndarray, kind: int, i: int) -> int:
    """The first index from i on whose kind is not kind (len(kinds) if none)."""
    rest = np.flatnonzero(kinds[i:] != kind)
    return i + int(rest[0]) if len(rest) else len(kinds)


def read_output(path: str = "output.txt") -> Output:
    """Reads output.txt (or DIRECTORY/output.txt): the bars, then one
    Snapshot per block. See the module's description for the fields."""
    if os.path.isdir(path):
        path = os.path.join(path, "output.txt")
    lines = _Lines(path)
    n = len(lines)
    if n == 0:
        raise ValueError(f"{path}:1: the file is empty; expected the bar lines and two empty lines")
    kinds = np.full(n, _OTHER)
    kinds[lines.lengths == 0] = _EMPTY
    kinds[lines.lengths == BAR_WIDTH] = _BAR
    kinds[lines.lengths == PARTICLE_WIDTH] = _PARTICLE
    heads = lines.lengths == HEADER_WIDTH
    heads[heads] = lines.data[lines.starts[heads]] == ord("#")
    kinds[heads] = _HEADER

    def expect_two_empty(i: int, after: str) -> int:
        for k in (i, i + 1):
            if k >= n:
                lines.fail(n - 1, f"the file ends before the two empty lines after {after} "
                                  "(is it complete?)")
            if kinds[k] != _EMPTY:
                lines.fail(k, f"expected the two empty lines after {after}, "
                              f"found '{lines.text(k)}'")
        return i + 2

    # The bars, then two empty lines.
    nbar = _next_other(kinds, _BAR, 0)
    block = lines.columns(0, nbar, BAR_WIDTH)
    _numbers(lines, 0, block, "bar line")
    bars = _real_columns(lines, 0, block, INT_WIDTH, 2, "bar line")
    if nbar < n and kinds[nbar] not in (_EMPTY,):
        lines.fail(nbar, "expected a bar line (number in 5 columns, x and y in 15 each) "
                         f"or an empty line, found '{lines.text(nbar)}'")
    i = expect_two_empty(nbar, "the bar lines")

    snapshots = []
    while i < n:
        if kinds[i] != _HEADER:
            lines.fail(i, "expected a snapshot header ('#', the step in 5 columns, the time in 15, "
                          f"the particle count in 5), found '{lines.text(i)}'")
        head = lines.columns(i, i + 1, HEADER_WIDTH)
        step, step_stars, bad = _ints(head[:, 1:6])
        lines.check(i, bad, "snapshot header: the step is not an integer field")
        count, count_stars, bad = _ints(head[:, 21:26])
        lines.check(i, bad, "snapshot header: the particle count is not an integer field")
        time, bad = _reals(head[:, 6:21])
        lines.check(i, bad, "snapshot header: the time is not a real number of 15 columns")
        first = i + 1
        end = _next_other(kinds, _PARTICLE, first)
        if not count_stars[0] and end - first != max(int(count[0]), 0):
            if end < n and kinds[end] == _OTHER:
                lines.fail(end, f"expected a particle line (number in 5 columns, x, y, vx, vy in "
                                f"15 each), found '{lines.text(end)}'")
            # The line after the announced ones, or where the particle lines stop.
            at = min(end, first + max(int(count[0]), 0), n - 1)
            c = int(count[0])
            lines.fail(at, f"the snapshot header on line {i + 1} announces {c} "
                           f"particle{'' if c == 1 else 's'}, {end - first} particle lines follow")
        block = lines.columns(first, end, PARTICLE_WIDTH)
        _numbers(lines, first, block, "particle line")
        particles = _real_columns(lines, first, block, INT_WIDTH, 4, "particle line")
        i = expect_two_empty(end, f"the snapshot on line {i + 1}")
        snapshots.append(Snapshot(None if step_stars[0] else int(step[0]), float(time[0]), particles))
    return Output(bars, snapshots)


# --- outscreen.txt --------------------------------------------------------------


def read_screen(path: str = "outscreen.txt", yd: float | None = None) -> Screen:
    """Reads outscreen.txt (or DIRECTORY/outscreen.txt): the positions and
    counts as written, and the bins' edges and centres.

    yd, the screen height of input.txt, gives the edges exactly. Without
    it the height is taken from the file (last position - first, exact to
    the six digits written), which cannot be done for a single bin: there
    the file holds the position 0.0 only, and edges and yd are None (the
    centre is 0 all the same). When yd is given and the file holds two bins
    or more, the positions must agree with it (ValueError otherwise).
    """
    if os.path.isdir(path):
        path = os.path.join(path, "outscreen.txt")
    lines = _Lines(path)
    wrong = np.flatnonzero(lines.lengths != SCREEN_WIDTH)
    if len(wrong):
        i = int(wrong[0])
        lines.fail(i, "expected a screen line (position and count, 15 columns each), "
                      f"found '{lines.text(i)}'")
    block = lines.columns(0, len(lines), SCREEN_WIDTH)
    values = _real_columns(lines, 0, block, 0, 2, "screen line")
    positions, counts = values[:, 0], values[:, 1]
    ns = len(counts)
    if ns >= 2:
        span = float(positions[-1] - positions[0])
        if yd is None:
            yd = span
        elif not abs(span - yd) <= 2e-6 * abs(yd):
            raise ValueError(f"{path}: the positions span {span:g}, not yd = {yd:g}")
    if ns == 0:
        edges = np.empty(0)
    elif yd is None:
        edges = None
    else:
        yd = float(yd)
        edges = -yd / 2 + np.arange(ns + 1) * (yd / ns)
    if edges is not None and ns > 0:
        centres = -yd / 2 + (np.arange(ns) + 0.5) * (yd / ns)
    else:
        centres = np.zeros(ns)  # one bin (centred on 0) or none
    return Screen(positions, counts, yd, edges, centres)


# --- HDF5 results (--format hdf5) -----------------------------------------------

SNAPSHOT_PATTERN = re.compile(r"output_(\d+)\.h5")


def _h5py():
    try:
        import h5py
    except ImportError as e:
        raise ImportError("reading slitbeam's HDF5 files needs h5py "
                          "(Debian package python3-h5py)") from e
    return h5py


def snapshot_files(path: str = ".") -> list[tuple[int, str]]:
    """The snapshot files output_<step>.h5 in the directory path, as (step,
    file) pairs by step."""
    found = []
    for name in os.listdir(path):
        m = SNAPSHOT_PATTERN.fullmatch(name)
        if m:
            found.append((int(m.group(1)), os.path.join(path, name)))
    return sorted(found)


def _text(v) -> str:
    """A string attribute as str. The files hold fixed-length strings, which
    h5py gives as bytes; a title is the input's bytes, UTF-8 or else taken
    byte for byte."""
    if isinstance(v, (bytes, np.bytes_)):
        try:
            return bytes(v).decode("utf-8")
        except UnicodeDecodeError:
            return bytes(v).decode("latin-1")
    return str(v)


def read_hdf5_attributes(path: str = ".") -> dict:
    """The root attributes of an HDF5 file of a run (output_<step>.h5,
    outscreen.h5; a directory: its first snapshot file) by name: the
    strings as str (openPMD, software, title, runIdentity, setup ...), where
    h5py gives the files' fixed-length strings as bytes; a single number as
    a Python int or float; an array (xbar, ybar) as a NumPy array."""
    if os.path.isdir(path):
        files = snapshot_files(path)
        if not files:
            raise ValueError(f"{path}: no snapshot files output_<step>.h5")
        path = files[0][1]
    with _h5py().File(path, "r") as f:
        attrs = {}
        for name, v in f.attrs.items():
            if isinstance(v, (bytes, np.bytes_, str)):
                attrs[name] = _text(v)
            elif isinstance(v, np.ndarray) and v.ndim > 0:
                attrs[name] = v
            else:
                attrs[name] = np.asarray(v).item()
        return attrs


def read_hdf5_snapshot(path: str) -> tuple[np.ndarray, Snapshot]:
    """Reads one snapshot file output_<step>.h5: the bars (nbar x 2) and the
    Snapshot, its particles ordered by their id (particle number) and its
    values the file's 64-bit reals, exactly as the run held them."""
    h5py = _h5py()
    with h5py.File(path, "r") as f:
        base = _text(f.attrs["basePath"])
        steps = list(f[base.split("%T")[0]].keys())
        if len(steps) != 1:
            raise ValueError(f"{path}: expected one iteration, found {len(steps)}")
        step = int(steps[0])
        it = f[base.replace("%T", steps[0])]
        beam = it[_text(f.attrs["particlesPath"])]["beam"]
        ids = beam["id"][()]
        n = len(ids)
        if not np.array_equal(np.sort(ids), np.arange(1, n + 1)):
            raise ValueError(f"{path}: the particle ids are not 1 to {n}")
        order = np.argsort(ids)
        particles = np.empty((n, 4))
        for c, (record, comp) in enumerate([("position", "x"), ("position", "y"),
                                            ("velocity", "x"), ("velocity", "y")]):
            particles[:, c] = beam[record][comp][()][order]
        bars = np.column_stack((f.attrs["xbar"], f.attrs["ybar"])).reshape(-1, 2)
        return bars, Snapshot(step, float(it.attrs["time"]), particles)


def run_identity(path: str) -> str | None:
    """The run identity (16 hexadecimal digits) that an HDF5 file of a run
    carries as its root attribute runIdentity, or that a --summary file
    gives as "run"; None for a file of a slitbeam without one."""
    if path.endswith(".json"):
        with open(path) as f:
            return json.load(f).get("run")
    with _h5py().File(path, "r") as f:
        v = f.attrs.get("runIdentity")
        return None if v is None else _text(v)


@dataclass(frozen=True)
class Geometry:
    """The wall and the screen of a run as it tested them: the wall on the
    line x = wall_x, open at heights lo <= y <= hi for every (lo, hi) of
    openings, in ascending order (hi < lo: an opening that lets nothing
    through); the screen on the line x = screen_x, screen_height high about
    y = 0, in bins bins."""

    wall_x: float
    openings: list[tuple[float, float]]
    screen_x: float
    screen_height: float
    bins: int


def read_geometry(path: str = "summary.json") -> Geometry | None:
    """The geometry of a run from its summary (slitbeam --summary FILE; or
    DIRECTORY/summary.json) or from the attributes of one of its HDF5 files
    (wall_x, openings, wall_lo_k and wall_hi_k for k from 1, xd, yd, ns);
    None for a file of a slitbeam that wrote none."""
    if os.path.isdir(path):
        path = os.path.join(path, "summary.json")
    if path.endswith(".h5"):
        with _h5py().File(path, "r") as f:
            a = f.attrs
            if "openings" not in a:
                return None
            n = int(a["openings"])
            return Geometry(float(a["wall_x"]),
                            [(float(a[f"wall_lo_{k}"]), float(a[f"wall_hi_{k}"]))
                             for k in range(1, n + 1)],
                            float(a["xd"]), float(a["yd"]), int(a["ns"]))
    with open(path, encoding="utf-8") as f:
        g = json.load(f).get("geometry")
    if g is None:
        return None
    return Geometry(float(g["wall_x"]), [(float(lo), float(hi)) for lo, hi in g["openings"]],
                    float(g["screen_x"]), float(g["screen_height"]), int(g["bins"]))


def check_one_run(files: list[str]) -> None:
    """Raises ValueError when the files (HDF5 results, summaries) are not all
    of one run: their run identities differ (a stale file of an earlier run
    in the same directory)."""
    runs = {}
    for name in files:
        runs.setdefault(run_identity(name), []).append(os.path.basename(name))
    if len(runs) > 1:
        parts = "; ".join(f"{', '.join(v[:3])}{' ...' if len(v) > 3 else ''} of run {k}"
                          for k, v in runs.items())
        raise ValueError(f"the files are of different runs: {parts}")


def read_hdf5(path: str = ".") -> Output:
    """Reads the snapshots of a run written with --format hdf5 (the files
    output_<step>.h5 in the directory path, or the one file path) into the
    structures read_output gives for output.txt: the bars, then the
    snapshots by step. Refuses (ValueError) snapshot files of different
    runs."""
    files = [(0, path)] if os.path.isfile(path) else snapshot_files(path)
    if not files:
        raise ValueError(f"{path}: no snapshot files output_<step>.h5")
    check_one_run([name for _, name in files])
    bars = np.empty((0, 2))
    snapshots = []
    for _, name in files:
        bars, s = read_hdf5_snapshot(name)
        snapshots.append(s)
    return Output(bars, snapshots)


def read_hdf5_screen(path: str = "outscreen.h5") -> Screen:
    """Reads outscreen.h5 (or DIRECTORY/outscreen.h5) into the structure
    read_screen gives: the positions as outscreen.txt writes them, the counts
    as 64-bit integers, yd, the bins' edges and centres."""
    if os.path.isdir(path):
        path = os.path.join(path, "outscreen.h5")
    h5py = _h5py()
    with h5py.File(path, "r") as f:
        yd = float(f.attrs["yd"])
        positions = f["screen/positions"][()]
        counts = f["screen/counts"][()]
        edges = f["screen/edges"][()]
    ns = len(counts)
    centres = (-yd / 2 + (np.arange(ns) + 0.5) * (yd / ns)) if ns else np.zeros(0)
    return Screen(positions, counts, yd, edges, centres)


def _field(v: float) -> str:
    """v in output.txt's real layout (15 columns, six digits)."""
    if math.isnan(v):
        return "NaN".rjust(REAL_WIDTH)
    if math.isinf(v):
        return ("Infinity" if v > 0 else "-Infinity").rjust(REAL_WIDTH)
    sign = "-" if math.copysign(1, v) < 0 else ""
    if v == 0:
        return (sign + "0.000000E+00").rjust(REAL_WIDTH)
    m, e = f"{abs(v):.5e}".split("e")
    e = int(e) + 1
    exp = f"E{e:+03d}" if abs(e) <= 99 else f"{e:+04d}"
    return (sign + "0." + m.replace(".", "") + exp).rjust(REAL_WIDTH)


def _count(v) -> str:
    return f"{v:5d}" if 0 <= v <= 99999 else "*****"


def _write_output(out: Output, f) -> None:
    for i, (x, y) in enumerate(out.bars, 1):
        f.write(_count(i) + _field(x) + _field(y) + "\n")
    f.write("\n\n")
    for s in out.snapshots:
        f.write("#" + _count(s.step) + _field(s.time) + _count(len(s.particles)) + "\n")
        for i, row in enumerate(s.particles, 1):
            f.write(_count(i) + "".join(_field(v) for v in row) + "\n")
        f.write("\n\n")


def _write_screen(screen: Screen, f) -> None:
    for p, c in zip(screen.positions, screen.counts):
        f.write(_field(float(p)) + _field(float(c)) + "\n")


def write_text(out: Output, path: str, screen: Screen | None = None,
               screen_path: str | None = None):
    """Writes out in output.txt's layout to path (and screen in
    outscreen.txt's to screen_path): the HDF5 results for the tools that read
    the text files, to their six digits."""
    with open(path, "w") as f:
        _write_output(out, f)
    if screen is not None and screen_path is not None:
        with open(screen_path, "w") as f:
            _write_screen(screen, f)


# --- A whole run directory ------------------------------------------------------


class _FilesCore:
    """What slitbeam.Result takes from a run of the compiled module, made of
    a run directory's files."""

    def __init__(self, path: str, summary_text: str, out: Output, screen: Screen | None,
                 text_files: bool):
        self._path, self._out, self._screen, self._text_files = path, out, screen, text_files
        summary = json.loads(summary_text) if summary_text else {}
        self.status = int(summary.get("exit_status") or 0)
        self.warnings, self.messages, self.output = [], [], ""
        self.summary = summary_text
        if screen is not None:
            self.counts = np.rint(screen.counts).astype(np.int64)
            self.positions = screen.positions
            self.edges = screen.edges
        else:
            self.counts, self.positions, self.edges = (np.zeros(0, np.int64), np.zeros(0),
                                                       np.zeros(0))
        snaps = out.snapshots
        self.step = np.array([-1 if s.step is None else s.step for s in snaps], dtype=np.int64)
        self.time = np.array([s.time for s in snaps])
        n = len(snaps[0].particles) if snaps else 0
        if any(len(s.particles) != n for s in snaps):
            raise ValueError(f"{path}: the snapshots hold different numbers of particles")
        self.id = np.arange(1, n + 1, dtype=np.int64)
        self.state = np.stack([s.particles for s in snaps]) if snaps else np.zeros((0, 0, 4))

    def output_text(self, xbar, ybar) -> bytes:
        name = os.path.join(self._path, "output.txt")
        if self._text_files:
            with open(name, "rb") as f:
                return f.read()
        return _text_of(lambda f: _write_output(self._out, f))

    def screen_text(self) -> bytes:
        name = os.path.join(self._path, "outscreen.txt")
        if self._text_files and os.path.exists(name):
            with open(name, "rb") as f:
                return f.read()
        if self._screen is None:
            return b""
        return _text_of(lambda f: _write_screen(self._screen, f))


def _text_of(write) -> bytes:
    f = io.StringIO()
    write(f)
    return f.getvalue().encode()


def read_run(path: str = "."):
    """The run that the program made in the directory path - its text files
    output.txt and outscreen.txt, or with --format hdf5 its files
    output_<step>.h5 and outscreen.h5, and summary.json when the run wrote it
    (--summary summary.json) - as the slitbeam.Result that slitbeam.run
    gives: screen (counts, positions, edges), snapshots (step, time, id,
    state, x, y, vx, vy), summary (None without summary.json), input (the
    values of input.txt or setup.toml, None without either), status (the
    summary's exit status, else 0); warnings and output are empty (the
    console is not in the files). Text files give the values to the six
    digits written, HDF5 files exactly. Files of different runs are refused
    (ValueError), as is a directory without results."""
    from . import Result, _file_values  # the package around this file

    text = os.path.exists(os.path.join(path, "output.txt"))
    if not text and not snapshot_files(path):
        raise ValueError(f"{path}: no output.txt and no snapshot files output_<step>.h5")
    summary_file = os.path.join(path, "summary.json")
    summary_text = ""
    if os.path.exists(summary_file):
        with open(summary_file, encoding="utf-8") as f:
            summary_text = f.read()
    values = None
    for name in ("input.txt", "setup.toml"):
        if os.path.exists(os.path.join(path, name)):
            values = _file_values(os.path.join(path, name))
            break
    if text:
        out = read_output(os.path.join(path, "output.txt"))
        screen_file = os.path.join(path, "outscreen.txt")
        yd = None
        geometry = read_geometry(summary_file) if summary_text else None
        if geometry is not None:
            yd = geometry.screen_height
        elif values is not None and "yd" in values:
            yd = values["yd"]
        screen = read_screen(screen_file, yd) if os.path.exists(screen_file) else None
    else:
        out = read_hdf5(path)
        screen_file = os.path.join(path, "outscreen.h5")
        screen = None
        if os.path.exists(screen_file):
            check_one_run([snapshot_files(path)[0][1], screen_file])
            screen = read_hdf5_screen(screen_file)
        if summary_text:
            check_one_run([snapshot_files(path)[0][1], summary_file])
    return Result(_FilesCore(path, summary_text, out, screen, text), values)

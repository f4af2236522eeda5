"""slitbeam from Python: run the beam and get its results as NumPy arrays.

    import slitbeam
    r = slitbeam.run("examples/double-slit/input.txt")             # a path, or
    r = slitbeam.run(slitbeam.read_input(path) | {"delta_t": 0.005},
                     adaptive=1e-10, threads=4)                     # the input's named values
    r.screen.counts      # int64, (ns,); r.screen.edges (ns + 1,), r.screen.positions (ns,)
    r.snapshots.time     # (nsnap + 1,); .x .y .vx .vy float64 (nsnap + 1, n); .id .step
    r.summary            # dict, the keys of --summary

The arrays hold the doubles of the run, not the printed digits. Without
directory= nothing is written to disk; with it the run writes its usual files
there (output.txt, outscreen.txt, ...), as the program does, and r.snapshots
is empty (output.txt holds them).

Bad input raises ValueError with the program's message; a run that stops
(a particle diverged, the adaptive step fell to its floor) raises RunStopped,
which carries the summary; the warnings go through Python's warnings
(category SlitbeamWarning). The GIL is released while the run steps, and
Ctrl-C stops it within a fraction of a second of work (KeyboardInterrupt).
"""

from __future__ import annotations

# The helpers' modules under private names: dir(slitbeam) is the API.
import json as _json
import math as _math
import numbers as _numbers
import os as _os
import re as _re
import warnings as _warnings
from collections.abc import Callable as _Callable, Mapping as _Mapping
from dataclasses import dataclass as _dataclass

import numpy as _np

from . import _slitbeam

__version__ = _slitbeam.version
# The API: what `from slitbeam import *` gives and dir(slitbeam) shows beside
# the module's private names.
__all__ = ["run", "read_input", "request_stop", "Result", "Screen", "Snapshots", "RunStopped",
           "SlitbeamWarning", "INPUT_KEYS", "read_run", "read_output", "read_screen", "read_hdf5",
           "read_hdf5_screen", "read_hdf5_snapshot", "read_hdf5_attributes", "read_geometry",
           "Geometry", "snapshot_files", "run_identity", "check_one_run", "write_text"]

# The named values of a parameter file, in the file's order, as the
# program's table of them names them; and those that are whole numbers.
INPUT_KEYS, _INTEGERS = _slitbeam.input_keys()

# The program's exit statuses (slitbeam/run.h).
_COMPLETE, _OUT_OF_MEMORY, _FAILED, _STOPPED, _INTERRUPTED, _ENERGY = range(6)


class SlitbeamWarning(UserWarning):
    """A warning of the run (about the input, a particle beside the screen,
    the energy check), as the program writes it after "slitbeam: warning: "."""


class RunStopped(RuntimeError):
    """The run stopped before its end: a particle diverged, the adaptive step
    fell to its floor, or (interrupted) a stop was asked for with
    slitbeam.request_stop(). summary is the dict of the run's summary (None
    when it got no summary), result what it came to (the screen of a run
    stopped by a diverging particle)."""

    def __init__(self, message: str, summary: dict | None, result: Result | None, status: int):
        super().__init__(message)
        self.message = message
        self.summary = summary
        self.result = result
        self.status = status


@_dataclass(frozen=True, eq=False)
class Screen:
    """The screen's histogram: counts of bins 1..ns (int64), each bin's
    position as outscreen.txt gives it, and the ns + 1 bin edges from -yd/2 to
    yd/2."""

    counts: _np.ndarray
    positions: _np.ndarray
    edges: _np.ndarray
    _core: object

    def text(self) -> bytes:
        """outscreen.txt of this histogram, as the program writes it."""
        return self._core.screen_text()


@_dataclass(frozen=True, eq=False)
class Snapshots:
    """The snapshots of a run without a directory: step and time of each
    (nsnap + 1 of them, step 0 first), the particle numbers of the rows (from
    1), and state, (nsnap + 1, n, 4): each row's x, y, vx, vy; x, y, vx, vy
    are views of it, (nsnap + 1, n)."""

    step: _np.ndarray
    time: _np.ndarray
    id: _np.ndarray
    state: _np.ndarray

    @property
    def x(self) -> _np.ndarray:
        return self.state[:, :, 0]

    @property
    def y(self) -> _np.ndarray:
        return self.state[:, :, 1]

    @property
    def vx(self) -> _np.ndarray:
        return self.state[:, :, 2]

    @property
    def vy(self) -> _np.ndarray:
        return self.state[:, :, 3]


class Result:
    """What a run came to.

    screen, snapshots: the arrays (see Screen and Snapshots);
    summary: the dict of the run's summary, as --summary writes it;
    input: the named values of the input the run read (read_input's dict);
    warnings: the warning lines; messages: every line the program writes on
    standard error; output: what it writes on standard output (the echo of
    the input);
    self_check: the run's check of its own answer (summary["self_check"]):
    its "verdict" ("passed", "failed", or "off" with check_sample=0),
    "largest_deviation", "other_bin", "misplaced_bound" and the rest, as
    docs/reference.md gives them; passed: whether the verdict is "passed";
    status: 0, or 5 (strict=True and the energy check or the self-check
    failed).
    """

    def __init__(self, core, values: dict):
        self._core = core
        self.status = core.status
        self.input = values
        self.warnings = list(core.warnings)
        self.messages = list(core.messages)
        self.output = core.output
        self.summary = _json.loads(core.summary) if core.summary else None
        self.self_check = self.summary.get("self_check") if self.summary else None
        self.passed = bool(self.self_check) and self.self_check.get("verdict") == "passed"
        self.screen = Screen(core.counts, core.positions, core.edges, core)
        self.snapshots = Snapshots(core.step, core.time, core.id, core.state)

    def text(self) -> bytes:
        """output.txt of the snapshots, as the program writes it (the bars of
        the input first)."""
        bars = self.input["bars"]
        return self._core.output_text([b[0] for b in bars], [b[1] for b in bars])

    def __repr__(self) -> str:
        s = self.snapshots.state.shape
        return (f"<slitbeam.Result: {s[0]} snapshots of {s[1]} particles, "
                f"{int(self.screen.counts.sum())} on a screen of {len(self.screen.counts)} bins>")


def _toml_value(v) -> str:
    """A value of a setup file in TOML: reals in their shortest form that
    reads back the same (repr), strings as JSON writes them (valid TOML)."""
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, _numbers.Integral):
        return str(int(v))
    if isinstance(v, _numbers.Real):
        x = _double(v)
        return ("inf" if x > 0 else "-inf") if _math.isinf(x) else repr(x)
    if isinstance(v, str):
        return _toml_string(v)
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(_toml_value(e) for e in v) + "]"
    raise TypeError(f"a setup holds numbers, strings and lists of them, not {type(v).__name__}")


def _toml_string(s: str) -> str:
    """s as a TOML basic string: the quote, the backslash and every control
    character escaped (TOML takes none of them raw), the rest as it is."""
    out = []
    for ch in s:
        if ch == '"' or ch == "\\":
            out.append("\\" + ch)
        elif ord(ch) < 0x20 or ord(ch) == 0x7f:
            out.append(f"\\u{ord(ch):04x}")
        elif 0xd800 <= ord(ch) < 0xe000:
            raise ValueError(f"a setup's text holds no lone surrogate, found {ch!r} in {s!r}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def _toml_key(k) -> str:
    """A key of a setup, quoted: whatever it holds (a newline, '=', '[') stays
    one key, which the program then judges."""
    if not isinstance(k, str):
        raise TypeError(f"a setup's keys are strings, not {type(k).__name__} ({k!r})")
    return _toml_string(k)


def _setup_text(setup: _Mapping) -> bytes:
    """The setup file (TOML, docs/setups.md) of a dict of its tables: title,
    run, wall, screen, beam, echoed (dicts) and bar (a list of dicts, one per
    bar); the keys and values are judged by the program when it reads it
    (a bar that is not a list of dicts is written as the value it is)."""
    top, tables = [], []
    for key, v in setup.items():
        name = _toml_key(key)
        if key == "bar" and isinstance(v, (list, tuple)) and v and all(
                isinstance(b, _Mapping) for b in v):
            for bar in v:
                tables.append(f"[[{name}]]\n" + "".join(f"{_toml_key(k)} = {_toml_value(b)}\n"
                                                        for k, b in bar.items()))
        elif isinstance(v, _Mapping):
            tables.append(f"[{name}]\n" + "".join(f"{_toml_key(k)} = {_toml_value(t)}\n"
                                                  for k, t in v.items()))
        else:
            top.append(f"{name} = {_toml_value(v)}\n")
    return ("".join(top) + "\n".join([""] + tables)).encode()


def _setup_values(setup: _Mapping) -> dict:
    """A setup's dict for Result.input, with its bars as read_input gives
    them (x, y) (only a setup that ran gets here: the program has judged
    them)."""
    values = dict(setup)
    bars = setup.get("bar", [])
    values["bars"] = [(b.get("x"), b.get("y")) for b in bars if isinstance(b, _Mapping)] \
        if isinstance(bars, (list, tuple)) else []
    return values


def _is_setup(source) -> bool:
    """A dict of a setup file's tables, or the path of a .toml file."""
    if isinstance(source, _Mapping):
        return isinstance(source.get("run"), _Mapping)
    return isinstance(source, (str, bytes, _os.PathLike)) and \
        _os.fsdecode(source).endswith(".toml")


def _input_text(source) -> tuple[bytes, bytes, str | bytes, dict | None]:
    """The parameter file of a dict of named values (its text), or of a path
    (the path made absolute, for the run to open, check and bound as the
    program does), its name in messages (a path's as its bytes), and its
    values (None for a path: read once the run has read the file); or so a
    setup file."""
    if _is_setup(source) and isinstance(source, _Mapping):
        return _setup_text(source), b"", "setup.toml", _setup_values(source)
    if isinstance(source, _Mapping):
        text = _dict_text(source)
        return text, b"", "input.txt", _values(text, "input.txt")
    if isinstance(source, (str, bytes, _os.PathLike)):
        return b"", _absolute(source), _path_bytes("the input's path", source), None
    raise TypeError(f"slitbeam.run takes the path of a parameter file or a dict of its values, "
                    f"not {type(source).__name__}")


def _absolute(path) -> bytes:
    """path as the run opens it: relative to Python's working directory, as
    the caller gave it, whatever directory the run works in."""
    path = _path_bytes("the input's path", path)
    return path if _os.path.isabs(path) else _os.path.join(_os.getcwdb(), path)


def _path_bytes(what: str, path) -> bytes:
    """A path (str, bytes or os.PathLike) as the system's bytes, as
    os.fsencode gives them (a str's lone surrogates of undecodable bytes back
    to those bytes); one that has none refused by name."""
    try:
        return _os.fsencode(path)
    except UnicodeEncodeError:
        raise ValueError(f"{what} {_os.fspath(path)!r} cannot be a file's name: it holds a lone "
                         "surrogate that stands for no byte") from None


def _file_values(source) -> dict:
    """The values of the file at source (a parameter file, read by the
    library as the run reads it, or a setup file's tables)."""
    name = _path_bytes("the input's path", source)
    if not _is_setup(source):
        how, message, values = _slitbeam.read_input(b"", name, _absolute(source))
        if how != _COMPLETE:
            _raise_refusal(how, message, True)
        return values
    # Read, bounded and checked by the library as the run reads it; parsed
    # here only once the library has taken it.
    how, message, text = _slitbeam.read_setup_file(_absolute(source), name)
    if how != _COMPLETE:
        _raise_refusal(how, message, True)
    import tomllib
    try:
        values = tomllib.loads(text.decode())
    except (UnicodeDecodeError, tomllib.TOMLDecodeError) as e:
        raise ValueError(f"{_os.fsdecode(name)}: {e}") from None
    return _setup_values(values)


def _raise_refusal(how: int, message: str, input_refused: bool):
    """The exception of a run or a read that failed: MemoryError, OSError
    (FileNotFoundError for a file that is not there) for a file that cannot
    be opened, read or written, else ValueError (a value or an option the
    program refuses)."""
    if how == _OUT_OF_MEMORY:
        raise MemoryError(message)
    if input_refused and _CANNOT_READ.match(message) or (
            not input_refused and message.startswith("cannot ")):
        if "No such file or directory" in message:
            raise FileNotFoundError(message)
        raise OSError(message)
    raise ValueError(message)


# The message of a parameter file or setup file that cannot be opened or read.
_CANNOT_READ = _re.compile(r".*:1: cannot (open|read) the (setup )?file: ")


def _values(text: bytes, name: str) -> dict:
    how, message, values = _slitbeam.read_input(text, name)
    if how != _COMPLETE:
        _raise_refusal(how, message, True)
    return values


def _dict_text(values: _Mapping) -> bytes:
    """The parameter file of a dict of the named values (read_input's keys,
    every one of them), every real in the shortest form that reads back the
    same; the values themselves are judged by the program when it reads it."""
    unknown = [k for k in values if k not in INPUT_KEYS]
    if unknown:
        raise ValueError(f"unknown input value {unknown[0]!r}; the input's values are "
                         + ", ".join(INPUT_KEYS))
    missing = [k for k in INPUT_KEYS if k not in values]
    if missing:
        raise ValueError(f"the input's value {missing[0]!r} is missing (slitbeam.read_input(path) "
                         "gives every value of a parameter file)")
    d = {}
    for k in INPUT_KEYS:
        v = values[k]
        if k == "title":
            if not isinstance(v, str):
                raise TypeError(f"title must be a str, not {type(v).__name__}")
            if "\n" in v or "\r" in v:
                raise ValueError("title must be one line: the parameter file's first")
            # The bytes of the line (a byte that is no UTF-8 as read_input
            # gives it, a lone surrogate); one that stands for no byte is
            # refused.
            try:
                v = v.encode("utf-8", "surrogateescape")
            except UnicodeEncodeError:
                raise ValueError(f"title must be text that a file can hold, found a lone "
                                 f"surrogate in {values[k]!r}") from None
        elif k == "bars":
            try:
                v = [(_double(x), _double(y)) for x, y in v]
            except (TypeError, ValueError):
                raise TypeError("bars must be a list of (x, y) pairs of numbers") from None
        elif k in _INTEGERS:
            if isinstance(v, (bool, _np.bool_)):
                raise TypeError(f"{k} must be a whole number, not {v!r}")
            if not isinstance(v, _numbers.Integral):
                if isinstance(v, _numbers.Real) and _is_whole(v):
                    v = int(v)
                else:
                    raise TypeError(f"{k} must be a whole number, not {v!r}")
            v = int(v)
            if not -2**31 <= v < 2**31:
                raise ValueError(f"{k} = {v} is out of range")
        else:
            if isinstance(v, (bool, _np.bool_)) or not isinstance(v, _numbers.Real):
                raise TypeError(f"{k} must be a number, not {v!r}")
            v = _double(v)
        d[k] = v
    return _slitbeam.parameter_text(d)


def read_input(path) -> dict:
    """The named values of the parameter file at path: nmax, tmax, delta_t,
    nslit, nout, ns, vx0, vy0, xd, yd, xs, ys, y1, q, rx0, yrange, bars (a
    list of (x, y)) and title, as read (before a two-slit nmax is made even;
    a byte of the title that is no UTF-8 as a lone surrogate, as os.fsdecode
    keeps it); of a setup file (a .toml path), the dict of its tables, read
    and checked as the run reads it. A file that does not read raises
    ValueError (OSError for one that cannot be opened or read) with the
    program's message."""
    return _file_values(path)


class _Bar:
    """The tqdm bar of progress=True."""

    def __init__(self):
        from tqdm.auto import tqdm
        self._tqdm = tqdm
        self._bar = None

    def __call__(self, step: int, steps: int):
        if self._bar is None:
            self._bar = self._tqdm(total=steps, unit="step", desc="slitbeam")
        self._bar.update(step - self._bar.n)

    def close(self):
        if self._bar is not None:
            self._bar.close()


def run(input, *, adaptive: float | None = None, threads: int | None = None,
        energy_tolerance: float = 1e-3, max_step: float | None = None,
        directory: str | _os.PathLike | None = None, format: str = "text",
        summary: str | None = None, strict: bool = False, quiet: bool = False,
        check_sample: int = 64, accuracy: float = 1e-3,
        checkpoint_every: float = 900, resume: bool = False,
        progress: bool | _Callable[[int, int], object] | None = None,
        progress_interval: float = 0.25) -> Result:
    """Runs the beam of input: the path of a parameter file, or a dict of its
    named values (read_input's); or the path of a setup file (a name ending
    in .toml, docs/setups.md), or a dict of its tables ({"run": {...},
    "wall": {...}, ..., "bar": [{...}, ...]}, as tomllib reads the file). The
    options are the program's:

    adaptive: --adaptive TOL (None: the fixed step); max_step: --max-step;
    threads: -j N (None: OMP_NUM_THREADS or every core of the CPU set; 0:
    every core); energy_tolerance, strict, quiet: --energy-tolerance, --strict,
    -q; check_sample, accuracy: --check-sample, --accuracy (the self-check:
    check_sample particles flown again by a tighter reference; 0: none);
    directory: where the run writes its files (output.txt, outscreen.txt,
    the checkpoint), byte for byte the program's; None writes nothing and
    hands back the snapshots; with a directory, format ("text" or "hdf5"),
    summary (a file name), checkpoint_every and resume as the program's.

    progress: a callable progress(step, steps), called about every
    progress_interval seconds, or True for a tqdm bar (package tqdm).
    """
    text, file, name, values = _input_text(input)
    strict, quiet, resume = (_flag(n, v) for n, v in
                             (("strict", strict), ("quiet", quiet), ("resume", resume)))
    adaptive = None if adaptive is None else _real("adaptive", adaptive)
    if max_step is not None:
        # The library takes 0 for no cap; given, a cap of 0 is refused as the
        # program refuses --max-step 0.
        given, max_step = max_step, _real("max_step", max_step)
        if not max_step > 0:
            raise ValueError(f"--max-step {given!r}: needs a step length above 0, such as 0.5 "
                             "(it caps the steps of --adaptive)")
    energy_tolerance, accuracy, checkpoint_every = (
        _real(n, v) for n, v in (("energy_tolerance", energy_tolerance), ("accuracy", accuracy),
                                 ("checkpoint_every", checkpoint_every)))
    progress_interval = _real("progress_interval", progress_interval)
    if not isinstance(format, str):
        raise TypeError(f"format must be \"text\" or \"hdf5\", not {format!r}")
    if summary is not None:
        summary = _path_bytes("summary=", summary)
    bar = None
    if progress is True:
        try:
            bar = _Bar()
        except ImportError:
            _warnings.warn("progress=True draws its bar with tqdm, which is not installed "
                          "(Debian python3-tqdm)", SlitbeamWarning, stacklevel=2)
        callback = bar
    elif progress is None or progress is False:
        callback = None
    elif callable(progress):
        callback = progress
    else:
        raise TypeError("progress must be a callable progress(step, steps), True or None")
    if directory is not None:
        directory = _path_bytes("directory=", directory)
        if directory == b"":
            raise ValueError("directory must name a directory (None: no file is written)")
    elif format == "hdf5" or summary is not None or resume:
        what = "format=\"hdf5\"" if format == "hdf5" else "summary=" if summary is not None \
            else "resume=True"
        raise ValueError(f"{what} needs a directory= to write in")
    if not (progress_interval > 0 and _math.isfinite(progress_interval)):
        raise ValueError("progress_interval must be a number of seconds above 0")
    try:
        core = _slitbeam.run(
            text, name, -1 if threads is None else _whole("threads", threads),
            0.0 if adaptive is None else adaptive,
            0.0 if max_step is None else max_step, energy_tolerance, strict,
            _whole("check_sample", check_sample), accuracy, quiet, directory or b"",
            # (A format that is no UTF-8 is refused by the core, shown escaped.)
            format.encode("utf-8", "backslashreplace"), summary or b"", checkpoint_every,
            resume, callback, progress_interval, _is_setup(input), file)
    finally:
        if bar is not None:
            bar.close()
    for w in core.warnings:
        _warnings.warn(w, SlitbeamWarning, stacklevel=2)
    status = core.status
    if status in (_OUT_OF_MEMORY, _FAILED):
        # A file that could not be read or written is the system's; anything
        # else the run refused before it began.
        _raise_refusal(status, core.message, core.input_refused)
    if values is None:
        values = _file_values(input)
    if status in (_COMPLETE, _ENERGY):
        return Result(core, values)
    message = core.message
    summary_dict = _json.loads(core.summary) if core.summary else None
    result = Result(core, values) if status == _STOPPED else None
    raise RunStopped(message, summary_dict, result, status)


def _whole(name: str, v) -> int:
    """A whole-number option; one beyond what a C int holds is clamped, for
    the run to refuse it with the program's message."""
    if isinstance(v, (bool, _np.bool_)) or not isinstance(v, _numbers.Integral):
        raise TypeError(f"{name} must be a whole number, not {v!r}")
    return max(-2**31, min(int(v), 2**31 - 1))


def _real(name: str, v) -> float:
    """A real option: a number (not a bool, not a string), judged by the run."""
    if isinstance(v, (bool, _np.bool_)) or not isinstance(v, _numbers.Real):
        raise TypeError(f"{name} must be a number, not {v!r}")
    return _double(v)


def _is_whole(v) -> bool:
    """Whether a real is a whole number (exactly, however large)."""
    try:
        return v == int(v)
    except (ValueError, OverflowError):  # NaN, an infinity
        return False


def _double(v) -> float:
    """A real as the nearest double; one beyond the largest double as an
    infinity of its sign (as the IEEE conversion of its digits gives it),
    which the program then judges."""
    try:
        return float(v)
    except OverflowError:
        return _math.inf if v > 0 else -_math.inf


def _flag(name: str, v) -> bool:
    """A yes-or-no option: True or False, never a string or a number that
    would read as one."""
    if not isinstance(v, (bool, _np.bool_)):
        raise TypeError(f"{name} must be True or False, not {v!r}")
    return bool(v)


def request_stop() -> None:
    """Asks the run under way (from another thread) to stop at its next
    piece of work: it raises RunStopped (status 4). Asked for while no run
    is under way, it stops the next run before its first step."""
    _slitbeam.request_stop()


# The readers of a run directory's files (readers.py): slitbeam.read_run and the rest.
from .readers import (Geometry, check_one_run, read_geometry, read_hdf5, read_hdf5_attributes,  # noqa: E402,F401
                      read_hdf5_screen, read_hdf5_snapshot, read_output, read_run, read_screen,
                      run_identity, snapshot_files, write_text)

# The compiler's flag stays; the name it binds is no part of the API.
del annotations

"""The Python module against the program itself: the same runs give the same
values and files, bad input the same messages, and the module behaves inside
Python (Ctrl-C, the GIL, warnings, progress).

Run with the module importable (PYTHONPATH=build/python) and SLITBEAM naming
the program (default build/slitbeam).
"""

import contextlib
import functools
import importlib.machinery
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import types
import warnings
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

import slitbeam


def importable(name):
    """Whether this interpreter can import the module name."""
    try:
        __import__(name)
    except ImportError:
        return False
    return True

SOURCE = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("SLITBEAM") or SOURCE / "build" / "slitbeam").resolve()
EXAMPLES = sorted(p.name for p in (SOURCE / "examples").iterdir() if (p / "input.txt").exists())
FIXTURES = SOURCE / "tests" / "fixtures"
MODES = {"fixed": {}, "adaptive": {"adaptive": 1e-10}}


def cli_args(mode):
    return ["--adaptive", "1e-10"] if mode == "adaptive" else []


def cli(directory, text, *args):
    """The program run in directory on the parameter file text."""
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "input.txt").write_bytes(text)
    return subprocess.run([str(BINARY), *args], cwd=directory, capture_output=True, text=True)


def cli_message(done):
    """The last message line of the program, without "slitbeam: "."""
    lines = [l for l in done.stderr.splitlines() if l.startswith("slitbeam: ")]
    assert lines, done.stderr
    return lines[-1][len("slitbeam: "):]


@contextlib.contextmanager
def warnings_ignored():
    """The run's warnings left unlooked at (test_warnings_are_pythons looks
    at them)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", slitbeam.SlitbeamWarning)
        yield


def without_identity(summary):
    """A summary without the identity that every run draws anew."""
    return {k: v for k, v in summary.items() if k != "run"}


def text_of(name):
    return (SOURCE / "examples" / name / "input.txt").read_bytes()


@functools.cache
def tools_module():
    """tools/slitbeam.py, which reads the program's files (under another name
    than this module's)."""
    path = str(SOURCE / "tools" / "slitbeam.py")
    loader = importlib.machinery.SourceFileLoader("slitbeam_files", path)
    m = types.ModuleType(loader.name)
    m.__file__ = path
    sys.modules[loader.name] = m
    loader.exec_module(m)
    return m


@functools.cache
def has_hdf5():
    """Whether the program writes HDF5 (SLITBEAM_HDF5=1 from ctest, else it
    is asked) and h5py reads it."""
    if not importable("h5py"):
        return False
    if "SLITBEAM_HDF5" in os.environ:
        return os.environ["SLITBEAM_HDF5"] == "1"
    with tempfile.TemporaryDirectory() as d:
        return "HDF5: yes" in cli(Path(d), b"", "--version").stdout


# A run long enough to be stopped in its middle (minutes): the double slit
# with many particles and a long time.
def long_input():
    values = slitbeam.read_input(SOURCE / "examples" / "double-slit" / "input.txt")
    return values | {"nmax": 200000, "tmax": 400.0}


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    """Every test in a fresh working directory (which a run without a
    directory leaves empty)."""
    monkeypatch.chdir(tmp_path)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("example", EXAMPLES)
def test_arrays_are_the_programs_values(tmp_path, example, mode):
    """Printed in the text layout, the arrays give the program's output.txt and
    outscreen.txt byte for byte; against its HDF5 files (full doubles) they are
    equal value for value."""
    with warnings_ignored():
        r = slitbeam.run(SOURCE / "examples" / example / "input.txt", **MODES[mode])
    assert os.listdir(tmp_path) == []  # nothing written without a directory
    done = cli(tmp_path / "cli", text_of(example), *cli_args(mode))
    assert done.returncode in (0, 5), done.stderr
    assert r.text() == (tmp_path / "cli" / "output.txt").read_bytes()
    assert r.screen.text() == (tmp_path / "cli" / "outscreen.txt").read_bytes()
    assert r.output == done.stdout
    n = r.summary["nmax"]
    assert r.snapshots.x.shape == (len(r.snapshots.time), n)
    assert r.screen.counts.dtype == np.int64 and r.screen.edges.shape == (len(r.screen.counts) + 1,)
    assert r.screen.counts.sum() == r.summary["screen_counts"]
    np.testing.assert_array_equal(r.snapshots.id, np.arange(1, n + 1))
    if not has_hdf5():
        return
    done = cli(tmp_path / "h5", text_of(example), "--format", "hdf5", *cli_args(mode))
    assert done.returncode in (0, 5), done.stderr
    out = tools_module().read_hdf5(str(tmp_path / "h5"))
    assert len(out.snapshots) == len(r.snapshots.time)
    for k, s in enumerate(out.snapshots):
        assert s.time == r.snapshots.time[k]
        np.testing.assert_array_equal(s.particles, r.snapshots.state[k])


@pytest.mark.parametrize("mode", MODES)
def test_directory_files_are_the_programs(tmp_path, mode):
    """directory= writes the program's files byte for byte; a relative path of
    the input is the caller's, not the directory's."""
    (tmp_path / "in").mkdir()
    shutil.copy(SOURCE / "examples" / "double-slit" / "input.txt", tmp_path / "in" / "input.txt")
    (tmp_path / "py").mkdir()
    with warnings_ignored():
        r = slitbeam.run("in/input.txt", directory="py", summary="summary.json", **MODES[mode])
    done = cli(tmp_path / "cli", text_of("double-slit"), "--summary", "summary.json",
               *cli_args(mode))
    assert done.returncode in (0, 5), done.stderr
    files = sorted(os.listdir(tmp_path / "cli"))
    assert sorted(os.listdir(tmp_path / "py")) == [f for f in files if f != "input.txt"]
    for f in ("output.txt", "outscreen.txt"):
        assert (tmp_path / "py" / f).read_bytes() == (tmp_path / "cli" / f).read_bytes(), f
    # The summaries differ only in the identity each run draws for itself.
    ours, theirs = ((tmp_path / d / "summary.json").read_text() for d in ("py", "cli"))
    assert ours.replace(r.summary["run"], "") == theirs.replace(json.loads(theirs)["run"], "")
    assert r.snapshots.state.shape[0] == 0  # output.txt holds them
    np.testing.assert_array_equal(
        r.screen.counts, tools_module().read_screen(str(tmp_path / "cli" / "outscreen.txt")).counts)


def test_dict_and_path_give_the_same_run(tmp_path):
    """A dict of the input's values runs as the file that holds them; a value
    changed in the dict runs as the file with that value."""
    path = SOURCE / "examples" / "double-slit" / "input.txt"
    values = slitbeam.read_input(path)
    assert values["bars"] == [(0.05, -1.0), (0.05, -0.5), (0.05, 0.5), (0.05, 1.0)]
    assert (values["nmax"], values["tmax"], values["q"]) == (2000, 16.0, 0.002)
    with warnings_ignored():
        a = slitbeam.run(path, threads=2)
        b = slitbeam.run(values, threads=2)
        c = slitbeam.run(values | {"delta_t": 0.005, "bars": values["bars"][:3]}, adaptive=1e-9)
    np.testing.assert_array_equal(a.snapshots.state, b.snapshots.state)
    np.testing.assert_array_equal(a.screen.counts, b.screen.counts)
    assert without_identity(a.summary) == without_identity(b.summary)
    text = path.read_text().splitlines()
    text[2] = "16.0, 0.005"
    text[9] = "3"
    done = cli(tmp_path / "cli", ("\n".join(text[:13]) + "\n").encode(), "--adaptive", "1e-9")
    assert done.returncode in (0, 5), done.stderr
    assert c.text() == (tmp_path / "cli" / "output.txt").read_bytes()


@pytest.mark.parametrize("change", [
    {"nout": 0}, {"delta_t": -0.01}, {"delta_t": float("nan")}, {"nslit": 3},
    {"tmax": float("inf")}, {"yd": 0.0},
    {"xd": 10**400}, {"ys": Fraction(-10**400)},  # beyond a double: an infinity
])
def test_bad_values_raise_the_programs_message(tmp_path, change):
    values = slitbeam.read_input(SOURCE / "examples" / "double-slit" / "input.txt") | change
    with pytest.raises(ValueError) as raised:
        slitbeam.run(values)
    # The program on the parameter file of the same values.
    done = cli(tmp_path, slitbeam._dict_text(values))
    assert done.returncode == 2, done.stderr
    assert str(raised.value) == cli_message(done)


@pytest.mark.parametrize("options, args", [
    ({"adaptive": 0.5}, ["--adaptive", "0.5"]),  # the value echoed as both write it
    ({"energy_tolerance": 0.0}, ["--energy-tolerance", "0"]),
    ({"max_step": 0.5}, ["--max-step", "0.5"]),
    ({"check_sample": -1}, ["--check-sample", "-1"]),
    ({"accuracy": 0.0}, ["--accuracy", "0"]),
])
def test_bad_options_raise_the_programs_message(tmp_path, options, args):
    with pytest.raises(ValueError) as raised:
        slitbeam.run(SOURCE / "examples" / "double-slit" / "input.txt", **options)
    done = cli(tmp_path, text_of("double-slit"), *args)
    assert done.returncode == 2, done.stderr
    assert str(raised.value) == cli_message(done)


@pytest.mark.parametrize("options, verdict, status", [
    ({"adaptive": 1e-10}, "passed", 0),
    ({}, "failed", 5),  # the fixed step's closest passes to the bars
    ({"check_sample": 0}, "off", 5),  # the energy check fails all the same
])
def test_the_self_check_is_the_programs(tmp_path, options, verdict, status):
    """The verdict and its figures as the program's summary gives them, and
    strict=True ends a failed check with status 5."""
    with warnings_ignored():
        r = slitbeam.run(SOURCE / "examples" / "double-slit" / "input.txt", strict=True,
                         threads=2, **options)
    assert r.status == status
    assert r.self_check["verdict"] == verdict
    assert r.passed == (verdict == "passed")
    args = cli_args("adaptive" if "adaptive" in options else "fixed")
    if "check_sample" in options:
        args += ["--check-sample", "0"]
    done = cli(tmp_path, text_of("double-slit"), "--strict", "--summary", "s.json", *args)
    assert done.returncode == status, done.stderr
    assert json.loads((tmp_path / "s.json").read_text())["self_check"] == r.self_check


def test_a_file_that_does_not_read(tmp_path):
    bad = text_of("double-slit").replace(b"2000 ", b"two  ", 1)
    (tmp_path / "input.txt").write_bytes(bad)
    with pytest.raises(ValueError) as by_run:
        slitbeam.run("input.txt")
    with pytest.raises(ValueError) as by_read:
        slitbeam.read_input("input.txt")
    done = cli(tmp_path / "cli", bad)
    assert str(by_run.value) == str(by_read.value) == cli_message(done)
    with pytest.raises(FileNotFoundError):
        slitbeam.run("missing.txt")


@pytest.mark.parametrize("values, error", [
    ({"nmax": 2.5}, TypeError), ({"q": "big"}, TypeError), ({"bars": [(1.0,)]}, TypeError),
    ({"qq": 1.0}, ValueError), ({"title": "two\nlines"}, ValueError),
    ({"title": "\ud800"}, ValueError),  # a lone surrogate that stands for no byte
])
def test_dicts_of_the_wrong_kind(values, error):
    with pytest.raises(error):
        slitbeam.run(slitbeam.read_input(SOURCE / "examples" / "double-slit" / "input.txt") | values)


def test_a_run_of_no_particle_has_its_snapshots():
    """Two slits and nmax = 0: each snapshot of no row, as many as its steps."""
    values = slitbeam.read_input(SOURCE / "examples" / "double-slit" / "input.txt")
    with warnings_ignored():
        r = slitbeam.run(values | {"nmax": 0, "nout": 2}, check_sample=0)
    assert r.snapshots.step.tolist() == [0, 800, 1600]
    assert r.snapshots.state.shape == (3, 0, 4)
    assert r.snapshots.x.shape == (3, 0)


def test_a_title_that_is_no_utf8_runs_as_the_program(tmp_path):
    """The program runs a title line of bytes that are no UTF-8: read_input
    keeps them as lone surrogates (as os.fsdecode does), so that its dict
    runs the same file; a run of the path with a directory hands back its
    result; the echo shows U+FFFD for them."""
    text = b"\xfftitle" + text_of("double-slit")[text_of("double-slit").index(b"\n"):]
    (tmp_path / "x.txt").write_bytes(text)
    (tmp_path / "cli").mkdir()
    (tmp_path / "cli" / "input.txt").write_bytes(text)
    done = subprocess.run([str(BINARY), "--check-sample", "0"], cwd=tmp_path / "cli",
                          capture_output=True)
    assert done.returncode in (0, 5), done.stderr
    assert slitbeam.read_input("x.txt")["title"] == "\udcfftitle"
    (tmp_path / "d").mkdir()
    with warnings_ignored():
        by_dict = slitbeam.run(slitbeam.read_input("x.txt"), check_sample=0)
        by_path = slitbeam.run("x.txt", directory="d", check_sample=0)
    assert by_dict.output == by_path.output == done.stdout.decode(errors="replace")
    assert by_path.input["title"] == "\udcfftitle"
    assert (tmp_path / "d" / "output.txt").read_bytes() == \
        (tmp_path / "cli" / "output.txt").read_bytes() == by_dict.text()


def test_warnings_are_pythons(tmp_path):
    """The program's warning lines come as SlitbeamWarning, word for word."""
    with pytest.warns(slitbeam.SlitbeamWarning) as caught:
        r = slitbeam.run(FIXTURES / "warnings.txt")
    done = cli(tmp_path / "cli", (FIXTURES / "warnings.txt").read_bytes())
    expected = [l[len("slitbeam: warning: "):] for l in done.stderr.splitlines()
                if l.startswith("slitbeam: warning: ")]
    assert expected and [str(w.message) for w in caught] == expected == r.warnings
    with pytest.warns() as quiet:
        slitbeam.run(FIXTURES / "warnings.txt", quiet=True)
        warnings.warn("only this")
    assert [str(w.message) for w in quiet] == ["only this"]


def test_a_diverging_particle_raises_run_stopped(tmp_path):
    with pytest.raises(slitbeam.RunStopped) as raised, warnings_ignored():
        slitbeam.run(FIXTURES / "diverging.txt")
    e = raised.value
    done = cli(tmp_path / "cli", (FIXTURES / "diverging.txt").read_bytes(), "--summary", "s.json")
    assert done.returncode == 3 and e.status == 3
    assert without_identity(e.summary) == without_identity(
        json.loads((tmp_path / "cli" / "s.json").read_text()))
    assert e.summary["exit_status"] == 3 and str(e) == done.stderr.splitlines()[-1]
    # The screen as far as the run went (the program writes no outscreen.txt).
    assert e.result.screen.counts.sum() == e.summary["screen_counts"]
    assert e.result.text() == (tmp_path / "cli" / "output.txt").read_bytes()


@pytest.mark.parametrize("mode", MODES)
def test_threads_one_and_four_are_the_same(mode):
    with warnings_ignored():
        one = slitbeam.run(FIXTURES / "large.txt", threads=1, **MODES[mode])
        four = slitbeam.run(FIXTURES / "large.txt", threads=4, **MODES[mode])
    assert one.snapshots.state.size > 0
    np.testing.assert_array_equal(one.snapshots.state, four.snapshots.state)
    np.testing.assert_array_equal(one.screen.counts, four.screen.counts)


def interrupt_main_after(seconds):
    t = threading.Timer(seconds, lambda: signal.pthread_kill(threading.main_thread().ident,
                                                             signal.SIGINT))
    t.start()
    return t


@pytest.mark.parametrize("mode", MODES)
def test_ctrl_c_stops_a_long_run_and_the_next_runs(tmp_path, mode):
    started = time.monotonic()
    timer = interrupt_main_after(0.5)
    # Should Ctrl-C not reach the run, it ends all the same (RunStopped, not
    # KeyboardInterrupt), rather than after minutes.
    watchdog = threading.Timer(10, slitbeam.request_stop)
    watchdog.start()
    try:
        with pytest.raises(KeyboardInterrupt), warnings_ignored():
            slitbeam.run(long_input(), threads=2, **MODES[mode])
    finally:
        watchdog.cancel()
    took = time.monotonic() - started
    timer.join()
    assert took < 2.0, took
    assert os.listdir(tmp_path) == []
    with warnings_ignored():
        r = slitbeam.run(SOURCE / "examples" / "double-slit" / "input.txt", **MODES[mode])
    assert r.summary["exit_status"] == 0 and r.summary["steps_run"] == r.summary["itmax"]


def test_the_gil_is_free_while_it_steps():
    """Another thread keeps running while the run steps, and stops it after a
    while (a run that held the GIL would end by itself, seconds later)."""
    ticks = []

    def tick():
        while len(ticks) < 40:
            ticks.append(time.monotonic())
            time.sleep(0.005)
        slitbeam.request_stop()

    ticker = threading.Thread(target=tick)
    started = time.monotonic()
    ticker.start()
    with pytest.raises(slitbeam.RunStopped) as raised, warnings_ignored():
        slitbeam.run(long_input() | {"tmax": 40.0, "nmax": 20000}, threads=1)
    ended = time.monotonic()
    ticker.join()
    assert raised.value.status == 4
    assert ticks[-1] < ended and ended - started < 2.0


def test_progress_and_a_callback_that_raises():
    calls = []
    with warnings_ignored():
        r = slitbeam.run(long_input() | {"tmax": 20.0, "nmax": 20000}, adaptive=1e-9,
                         progress=lambda step, steps: calls.append((step, steps)),
                         progress_interval=0.05)
    itmax = r.summary["itmax"]
    assert calls[-1] == (itmax, itmax)
    assert len(calls) >= 2 and all(a[0] <= b[0] for a, b in zip(calls, calls[1:]))

    def fails(step, steps):
        raise ZeroDivisionError("from progress")

    started = time.monotonic()
    with pytest.raises(ZeroDivisionError, match="from progress"), warnings_ignored():
        slitbeam.run(long_input(), progress=fails, threads=2)
    assert time.monotonic() - started < 2.0


def test_progress_true_draws_a_tqdm_bar(capsys):
    example = SOURCE / "examples" / "double-slit" / "input.txt"
    if not importable("tqdm"):
        with pytest.warns(slitbeam.SlitbeamWarning, match="tqdm"):
            slitbeam.run(example, progress=True, quiet=True)
        return
    with warnings_ignored():
        r = slitbeam.run(example, progress=True)
    itmax = r.summary["itmax"]
    assert f"{itmax}/{itmax}" in capsys.readouterr().err


SETUP = SOURCE / "examples" / "energy-spread" / "setup.toml"


def test_a_setup_file_and_its_dict_run_as_the_program(tmp_path):
    import tomllib
    setup = tomllib.loads(SETUP.read_text())
    by_dict = slitbeam.run(setup, adaptive=1e-8, threads=2)
    by_path = slitbeam.run(SETUP, adaptive=1e-8, threads=3)
    (tmp_path / "setup.toml").write_bytes(SETUP.read_bytes())
    done = subprocess.run([BINARY, "-q", "--setup", "setup.toml", "--adaptive", "1e-8"],
                          cwd=tmp_path, capture_output=True)
    assert done.returncode == 0, done.stderr
    for r in (by_dict, by_path):
        assert r.text() == (tmp_path / "output.txt").read_bytes()
        assert r._core.screen_text() == (tmp_path / "outscreen.txt").read_bytes()
        assert r.summary["setup"]["qbar"] == [-0.002, 0.002, 0.002, -0.002]


def test_a_bad_setup_raises_the_programs_message(tmp_path):
    import tomllib
    setup = tomllib.loads(SETUP.read_text())
    setup["beam"]["sigmaa"] = 0.1
    with pytest.raises(ValueError) as raised:
        slitbeam.run(setup)
    (tmp_path / "setup.toml").write_bytes(slitbeam._setup_text(setup))
    done = subprocess.run([BINARY, "--setup", "setup.toml"], cwd=tmp_path, capture_output=True)
    assert done.returncode == 2
    assert str(raised.value) == done.stderr.decode().removeprefix("slitbeam: ").rstrip("\n")
    assert "[beam] has no key 'sigmaa'" in str(raised.value)


# Setup dicts and parameter dicts the module refuses: what is changed in the
# example's dict, the exception, and the message; a message of the program
# (a setup file's line) is the one the program gives for the text the module
# writes.
def _with_run_key(key):
    def change(setup):
        setup["run"] = dict(setup["run"]) | {key: 1}
    return change


DICT_REFUSALS = [
    ("a key that would end its line", _with_run_key("snapshots = 1\ntmax"), ValueError,
     "[run] has no key 'snapshots = 1\\x0atmax'"),
    ("a key that would open a table", _with_run_key("x]\n[beam"), ValueError,
     "[run] has no key 'x]\\x0a[beam'"),
    ("a key not a string", lambda s: s.update({5: 1}), TypeError,
     "a setup's keys are strings, not int (5)"),
    ("a bar without x", lambda s: s.update({"bar": [{"y": 1.0}]}), ValueError,
     "[[bar]] 1: needs x (a real)"),
    ("a bar not a table", lambda s: s.update({"bar": [1]}), ValueError,
     "bar must be an array of tables"),
    ("bars not a list", lambda s: s.update({"bar": 3}), ValueError,
     "bar must be an array of tables"),
    ("a title with a DEL", lambda s: s.update({"title": "x\x7f"}), ValueError,
     "title must be printable text, found the control character U+007F at byte 2"),
    ("a string with a quote and a backslash", lambda s: s.update({"title": 'a "b" \\'}), None,
     None),
    ("a real beyond a double", lambda s: s["run"].update({"tmax": Fraction(10**400)}), ValueError,
     "[run] tmax must be a real, found inf (every real of a setup is finite)"),
    ("nmax=True in a parameter dict", "nmax", TypeError, "nmax must be a whole number, not True"),
]


@pytest.mark.parametrize("label, change, error, message", DICT_REFUSALS,
                         ids=[r[0] for r in DICT_REFUSALS])
def test_dicts_refused_with_the_programs_message(tmp_path, label, change, error, message):
    import tomllib
    if change == "nmax":
        values = slitbeam.read_input(SOURCE / "examples" / "grating" / "input.txt")
        with pytest.raises(error) as raised:
            slitbeam.run(values | {"nmax": True})
        assert str(raised.value) == message
        return
    setup = tomllib.loads((SOURCE / "examples" / "ten-slit-grating" / "setup.toml").read_text())
    change(setup)
    if error is None:
        r = slitbeam.run(setup, check_sample=0)
        out = r.output.decode() if isinstance(r.output, bytes) else r.output
        assert " " + setup["title"] + " " in out
        return
    with pytest.raises(error) as raised:
        slitbeam.run(setup)
    assert message in str(raised.value)
    if error is ValueError:
        (tmp_path / "setup.toml").write_bytes(slitbeam._setup_text(setup))
        done = subprocess.run([BINARY, "--setup", "setup.toml"], cwd=tmp_path,
                              capture_output=True, text=True)
        assert done.returncode == 2
        assert str(raised.value) == cli_message(done)


def _earlier(d):
    """A run's directory with input.txt and an earlier run's output.txt."""
    d.mkdir(exist_ok=True)
    (d / "input.txt").write_bytes(text_of("grating"))
    (d / "output.txt").write_bytes(b"output.txt of an earlier run\n")
    return d


def _clash(option, name, other, role):
    same = f"names {name}" if name == other else f"names the same file as {other}"
    return (f"{option} {name} {same} ({role}): nothing was read or written; give {option} a "
            "file of its own")


# What the program refuses about the run's files and an empty input, refused
# by the module with the program's message: the input (a path relative to
# Python's working directory, here the run's parent), the options, the
# exception, the message (None: the exception's own) and the program's
# arguments in the run's directory for the same refusal (None: Python's
# alone).
REFUSALS = [
    ("empty file", "e.txt", {}, ValueError,
     "e.txt:1: the file is empty; expected the title line and the parameter groups", None),
    ("empty file by read_input", "read_input:e.txt", {}, ValueError,
     "e.txt:1: the file is empty; expected the title line and the parameter groups", None),
    ("the run's output.txt", "d/output.txt", {"directory": "d"}, ValueError,
     _clash("--input", "d/output.txt", "output.txt", "the snapshot file the run writes"), None),
    ("the run's output.txt by its name there", "output.txt", {"directory": "."}, ValueError,
     _clash("--input", "output.txt", "output.txt", "the snapshot file the run writes"),
     ["--input", "output.txt"]),
    ("summary= the run's output.txt", "d/input.txt", {"directory": "d", "summary": "output.txt"},
     ValueError, _clash("--summary", "output.txt", "output.txt", "the snapshot file the run writes"),
     ["--summary", "output.txt"]),
    ("summary= the parameter file", "d/input.txt", {"directory": "d", "summary": "input.txt"},
     ValueError, _clash("--summary", "input.txt", "d/input.txt", "the parameter file of the run"),
     None),
    ("summary= outscreen.h5 of a text run", "d/input.txt",
     {"directory": "d", "summary": "outscreen.h5"}, ValueError,
     _clash("--summary", "outscreen.h5", "outscreen.h5", "an HDF5 result, which a text run removes"),
     ["--summary", "outscreen.h5"]),
    ("a NUL in summary=", "d/input.txt", {"directory": "d", "summary": "output.txt\0.json"},
     ValueError,
     "--summary output.txt\\x00.json: a name cannot hold a NUL byte; nothing was read or written",
     None),
    ("a NUL in the path", "d/output.txt\0.txt", {"directory": "d"}, ValueError,
     "--input d/output.txt\\x00.txt: a name cannot hold a NUL byte; nothing was read or written",
     None),
    ("max_step= that takes more steps than a run may", "d/input.txt",
     {"adaptive": 1e-8, "max_step": 1e-13}, ValueError,
     "--max-step 1e-13 takes 1.6e+14 steps of each particle to tmax = 16, more than a run may "
     "take (2147483647): give --max-step at least 7.450580600393275e-09",
     ["--adaptive", "1e-8", "--max-step", "1e-13"]),
    ("max_step=0, which the program refuses", "d/input.txt", {"adaptive": 1e-8, "max_step": 0},
     ValueError,
     "--max-step 0: needs a step length above 0, such as 0.5 (it caps the steps of --adaptive)",
     ["--adaptive", "1e-8", "--max-step", "0"]),
    ("adaptive= below the finest tolerance", "d/input.txt", {"adaptive": 1e-200}, ValueError,
     "--adaptive 1e-200: needs a tolerance from 1e-100 to 0.1, such as 1e-8 (below 1e-100 the "
     "step controller's figures leave the range of a double; below about 2e-16 a run stops at "
     "the step floor)", ["--adaptive", "1e-200"]),
    ("strict= a string", "d/input.txt", {"strict": "no"}, TypeError,
     "strict must be True or False, not 'no'", None),
    ("quiet= a number", "d/input.txt", {"quiet": 1}, TypeError,
     "quiet must be True or False, not 1", None),
    ("adaptive= a string", "d/input.txt", {"adaptive": "1e-8"}, TypeError,
     "adaptive must be a number, not '1e-8'", None),
    ("threads= beyond an int", "d/input.txt", {"threads": 2**70}, ValueError,
     "the thread count must be a whole number from 0 (every core) to 4096", None),
    ("format= not a string", "d/input.txt", {"format": 5, "directory": "d"}, TypeError,
     "format must be \"text\" or \"hdf5\", not 5", None),
    ("a setup title with an escape sequence", "esc.toml", {}, ValueError,
     "esc.toml:1: title must be printable text, found the control character U+001B at byte 1",
     None),
    ("a FIFO", "fifo", {}, OSError,
     "fifo:1: cannot open the file: it is a FIFO (named pipe), not a regular file; expected the "
     "title line, then the parameter groups", None),
    ("a FIFO by read_input", "read_input:fifo", {}, OSError,
     "fifo:1: cannot open the file: it is a FIFO (named pipe), not a regular file; expected the "
     "title line, then the parameter groups", None),
    ("a setup file that never ends", "/dev/zero.toml", {}, OSError, None, None),
    ("/dev/zero", "/dev/zero", {}, ValueError,
     "/dev/zero:1: a NUL byte in the title line; expected text", ["--input", "/dev/zero"]),
    ("a missing file", "missing.toml", {}, FileNotFoundError,
     "missing.toml:1: cannot read the setup file: No such file or directory", None),
    ("a setup FIFO by read_input", "read_input:fifo.toml", {}, OSError,
     "fifo.toml:1: cannot read the setup file: it is a FIFO (named pipe), not a regular file", None),
    ("a setup that never ends by read_input", "read_input:/dev/zero.toml", {}, OSError, None, None),
    ("a setup that is no TOML by read_input", "read_input:bad.toml", {}, ValueError,
     "bad.toml:1: not a setup file (TOML): Error while parsing value: could not determine value "
     "type", None),
    ("a path that is no UTF-8", b"in\xff.txt", {}, FileNotFoundError,
     "in\\xff.txt:1: cannot open the file: No such file or directory; expected the title line, "
     "then the parameter groups", None),
    ("a path that is no UTF-8 by read_input", b"read_input:in\xff.txt", {}, FileNotFoundError,
     "in\\xff.txt:1: cannot open the file: No such file or directory; expected the title line, "
     "then the parameter groups", None),
    ("a path with a surrogate of no byte", "in\ud800.txt", {}, ValueError,
     "the input's path 'in\\ud800.txt' cannot be a file's name: it holds a lone surrogate that "
     "stands for no byte", None),
    ("a directory= that is no UTF-8", "d/input.txt", {"directory": b"d\xff"}, FileNotFoundError,
     "cannot enter d\\xff: No such file or directory", None),
    ("adaptive= beyond a double", "d/input.txt", {"adaptive": 10**400}, ValueError,
     "--adaptive inf: needs a tolerance from 1e-100 to 0.1, such as 1e-8", ["--adaptive", "inf"]),
    ("format= of two lines", "d/input.txt", {"format": "a\nb", "directory": "d"}, ValueError,
     'format must be "text" or "hdf5", not "a\\x0ab"', None),
    ("format= with a lone surrogate", "d/input.txt", {"format": "\ud800", "directory": "d"},
     ValueError, 'format must be "text" or "hdf5", not "\\ud800"', None),
    ("format= unknown, without a directory", "d/input.txt", {"format": "txt"}, ValueError,
     'format must be "text" or "hdf5", not "txt"', None),
]


@pytest.mark.parametrize("label, source, options, error, message, args", REFUSALS,
                         ids=[r[0] for r in REFUSALS])
def test_the_programs_refusals_of_names_kinds_and_empty_input(
        tmp_path, label, source, options, error, message, args):
    d = _earlier(tmp_path / "d")
    (tmp_path / "e.txt").write_bytes(b"")
    (tmp_path / "esc.toml").write_text(
        (SOURCE / "examples" / "ten-slit-grating" / "setup.toml").read_text().replace(
            'title = "Grating', 'title = "\\u001b[2JGrating'))
    os.mkfifo(tmp_path / "fifo")
    os.mkfifo(tmp_path / "fifo.toml")
    (tmp_path / "bad.toml").write_bytes(b"garbage = = =\n")
    by_read = source.startswith("read_input:" if isinstance(source, str) else b"read_input:")
    if by_read:
        source = source[len("read_input:"):]
    if source == "/dev/zero.toml":
        # A device read whole would never end: a link to it by a setup name.
        os.symlink("/dev/zero", tmp_path / "zero.toml")
        source = "zero.toml"
        message = ("zero.toml:1: cannot read the setup file: it gives more than such a file may "
                   "hold: 67108864 bytes (64 MiB)")
    if options.get("directory") == ".":
        os.chdir(d)
    with pytest.raises(error) as raised:
        if by_read:
            slitbeam.read_input(source)
        else:
            slitbeam.run(source, **options)
    assert str(raised.value) == message
    assert (d / "output.txt").read_bytes() == b"output.txt of an earlier run\n"
    assert not (d / "slitbeam.lock").exists() and not (d / "outscreen.txt").exists()
    if args is not None:
        done = subprocess.run([str(BINARY), "-q", *args], cwd=d, capture_output=True, text=True)
        assert done.returncode == 2
        assert cli_message(done) == str(raised.value)


def test_the_module_shows_its_api_alone():
    # The public names are __all__ (and the readers' submodule); a helper
    # imported under its own name (np, json, Mapping) would show beside them.
    public = {n for n in dir(slitbeam) if not n.startswith("_")}
    assert public - {"readers"} == set(slitbeam.__all__)
    namespace = {}
    exec("from slitbeam import *", namespace)
    assert {n for n in namespace if n != "__builtins__"} == set(slitbeam.__all__)

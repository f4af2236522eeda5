"""slitbeam.read_run and the file readers of the package (readers.py) against
the program: a run directory read back gives the Result that slitbeam.run
gives for the same run, from text files to their six digits, from HDF5 files
exactly; the readers are tools/slitbeam.py's.

Run with the module importable (PYTHONPATH=build/python) and SLITBEAM naming
the program (ctest sets both)."""

import importlib.machinery
import os
import shutil
import subprocess
import types
import warnings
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


def has_hdf5():
    if not importable("h5py"):
        return False
    if "SLITBEAM_HDF5" in os.environ:
        return os.environ["SLITBEAM_HDF5"] == "1"
    done = subprocess.run([str(BINARY), "--version"], capture_output=True, text=True)
    return "HDF5: yes" in done.stdout


def program(directory, example, *args):
    """The program run in directory on an example's input (input.txt or
    setup.toml), with its summary."""
    directory.mkdir(parents=True, exist_ok=True)
    files = [p for p in (SOURCE / "examples" / example).iterdir()
             if p.name in ("input.txt", "setup.toml")]
    shutil.copy(files[0], directory)
    setup = ["--setup", "setup.toml"] if files[0].name == "setup.toml" else []
    done = subprocess.run([str(BINARY), "-q", *setup, "--summary", "summary.json", *args],
                          cwd=directory, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return files[0]


def in_memory(path, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", slitbeam.SlitbeamWarning)
        return slitbeam.run(path, **options)


@pytest.mark.parametrize("example, formats", [
    ("double-slit", ["text", "hdf5"]),
    ("ten-slit-grating", ["text"]),  # a setup file
])
def test_a_run_directory_reads_as_the_run_gives_it(tmp_path, example, formats):
    for form in formats:
        if form == "hdf5" and not has_hdf5():
            continue
        d = tmp_path / form
        extra = ["--format", "hdf5"] if form == "hdf5" else []
        source = program(d, example, "--adaptive", "1e-10", *extra)
        got = slitbeam.read_run(d)
        want = in_memory(source, adaptive=1e-10)
        assert type(got) is type(want), form
        assert {k: v for k, v in got.summary.items() if k != "run"} == \
            {k: v for k, v in want.summary.items() if k != "run"}, form
        assert got.status == 0 and got.warnings == [] and got.input is not None, form
        np.testing.assert_array_equal(got.screen.counts, want.screen.counts)
        np.testing.assert_array_equal(got.snapshots.step, want.snapshots.step)
        np.testing.assert_array_equal(got.snapshots.id, want.snapshots.id)
        assert got.snapshots.state.shape == want.snapshots.state.shape, form
        if form == "hdf5":
            np.testing.assert_array_equal(got.snapshots.state, want.snapshots.state)
            np.testing.assert_array_equal(got.snapshots.time, want.snapshots.time)
        else:
            # Six significant digits written.
            scale = np.maximum(np.abs(want.snapshots.state), 1e-300)
            assert np.all(np.abs(got.snapshots.state - want.snapshots.state) <= 5e-6 * scale), form
            np.testing.assert_allclose(got.screen.edges, want.screen.edges, rtol=0, atol=1e-12)
        # The files as the program wrote them, or for HDF5 as it writes the text.
        assert got.screen.text() == want.screen.text(), form
        assert got.text() == want.text(), form


def test_directories_that_hold_no_run_or_two_are_refused(tmp_path):
    with pytest.raises(ValueError, match="no output.txt and no snapshot files"):
        slitbeam.read_run(tmp_path)
    if not has_hdf5():
        return
    d = tmp_path / "two"
    program(d, "double-slit", "--format", "hdf5")
    summary = (d / "summary.json").read_text()
    program(d, "double-slit", "--format", "hdf5")  # a later run: a new identity
    (d / "summary.json").write_text(summary)
    with pytest.raises(ValueError, match="different runs"):
        slitbeam.read_run(d)


def test_the_readers_are_those_of_tools_slitbeam_py(tmp_path):
    program(tmp_path, "double-slit")
    loader = importlib.machinery.SourceFileLoader("slitbeam_tools",
                                                  str(SOURCE / "tools" / "slitbeam.py"))
    tools = types.ModuleType(loader.name)
    loader.exec_module(tools)
    for name in ("read_output", "read_screen", "read_geometry", "read_hdf5", "read_hdf5_screen",
                 "write_text", "check_one_run", "Geometry"):
        assert getattr(slitbeam, name).__qualname__ == getattr(tools, name).__qualname__, name
    a, b = slitbeam.read_output(tmp_path / "output.txt"), tools.read_output(tmp_path / "output.txt")
    np.testing.assert_array_equal(a.bars, b.bars)
    for s, t in zip(a.snapshots, b.snapshots, strict=True):
        np.testing.assert_array_equal(s.particles, t.particles)
    assert vars(slitbeam.read_geometry(str(tmp_path / "summary.json"))) == \
        vars(tools.read_geometry(str(tmp_path / "summary.json")))
    # The package's own Screen (of slitbeam.run) is not the readers'.
    assert slitbeam.Screen is not tools.Screen


def test_the_hdf5_attributes_read_as_str_and_numbers(tmp_path):
    if not has_hdf5():
        pytest.skip("no h5py, or a program without HDF5")
    d = tmp_path / "run"
    d.mkdir()
    # A title of UTF-8 text: the files hold the input's bytes.
    title = "zwei Spalte – µ"
    text = (SOURCE / "examples" / "double-slit" / "input.txt").read_text().splitlines(True)
    (d / "input.txt").write_text(title + "\n" + "".join(text[1:]), encoding="utf-8")
    done = subprocess.run([str(BINARY), "-q", "--format", "hdf5"], cwd=d, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    values = slitbeam.read_input(d / "input.txt")
    for path in (d, d / "outscreen.h5"):
        a = slitbeam.read_hdf5_attributes(str(path))
        assert (a["openPMD"], a["software"], a["title"]) == ("1.1.0", "slitbeam", title), path
        assert a["runIdentity"] == slitbeam.run_identity(slitbeam.snapshot_files(d)[0][1])
        assert type(a["openPMDextension"]) is int and a["openPMDextension"] == 0
        assert type(a["yd"]) is float and a["yd"] == values["yd"]
        np.testing.assert_array_equal(a["xbar"], [x for x, _ in values["bars"]])
    with pytest.raises(ValueError, match="no snapshot files"):
        slitbeam.read_hdf5_attributes(str(tmp_path))

"""Read slitbeam's result files, output.txt and outscreen.txt (or the HDF5
files of --format hdf5), into numpy arrays, without installing the Python
module: the readers of the installed package (slitbeam.read_output ...,
python/slitbeam/readers.py), loaded from this source tree.

    import sys; sys.path.insert(0, "path/to/slitbeam/tools")
    import slitbeam
    import matplotlib.pyplot as plt

    out = slitbeam.read_output("output.txt")
    out.bars                      # nbar x 2: x, y of every bar
    last = out.snapshots[-1]      # Snapshot(step, time, particles)
    plt.plot(last.x, last.y, ".")

    screen = slitbeam.read_screen("outscreen.txt")
    plt.bar(screen.centres, screen.counts, width=screen.widths)

    # A run with --format hdf5 (h5py): the same structures, every value exact.
    out = slitbeam.read_hdf5(".")         # output_<step>.h5 by step
    screen = slitbeam.read_hdf5_screen("outscreen.h5")

    # The wall and the screen, from the run's --summary file.
    g = slitbeam.read_geometry("summary.json")
    for lo, hi in g.openings: ...

How the readers take the files apart (fixed columns, reals without the
letter E, the lines they refuse): python/slitbeam/readers.py.

Run as a script, `python3 slitbeam.py [DIRECTORY]` prints what a run's files
hold.
"""

from __future__ import annotations

import os
import sys


def _other_python(modules: str) -> None:
    """Run as a script by a python3 that lacks numpy (or, for HDF5 files,
    h5py): starts this script again under the system's python3 when that one
    has them (Debian's python3-numpy and python3-h5py install there)."""
    if __name__ != "__main__" or os.environ.get("SLITBEAM_PY_AGAIN"):
        return
    import subprocess
    for other in ("/usr/bin/python3",):
        if os.path.realpath(other) == os.path.realpath(sys.executable) or \
                not os.access(other, os.X_OK):
            continue
        if subprocess.run([other, "-c", f"import {modules}"], capture_output=True).returncode == 0:
            os.environ["SLITBEAM_PY_AGAIN"] = "1"
            os.execv(other, [other, os.path.abspath(__file__)] + sys.argv[1:])


try:
    import numpy as np
except ModuleNotFoundError as missing:
    if missing.name != "numpy":
        raise
    _other_python("numpy, h5py")
    _other_python("numpy")
    _NEEDS_NUMPY = (
        f"slitbeam.py needs numpy, which {sys.executable} cannot import: install the Debian "
        f"package python3-numpy (apt-get install python3-numpy), or run {sys.executable} -m pip "
        "install numpy")
    if __name__ == "__main__":
        sys.exit(_NEEDS_NUMPY)
    raise ModuleNotFoundError(_NEEDS_NUMPY, name="numpy") from None

# The readers themselves are the installed package's (python/slitbeam/
# readers.py, slitbeam.read_output and the rest): loaded here by their path,
# so that the tools need neither the compiled module nor an install.
import importlib.machinery  # noqa: E402
import types  # noqa: E402

# (This file's path from its code: a loader may run it without __file__.)
_READERS = os.path.join(os.path.dirname(os.path.abspath(sys._getframe(0).f_code.co_filename)),
                        os.pardir, "python", "slitbeam", "readers.py")
_loader = importlib.machinery.SourceFileLoader("_slitbeam_readers", _READERS)
_readers = types.ModuleType(_loader.name)
_readers.__file__ = _READERS
sys.modules[_loader.name] = _readers
_loader.exec_module(_readers)

# read_run, which gives the package's Result, is the package's alone.
__all__ = [n for n in _readers.__all__ if n != "read_run"]
globals().update({n: getattr(_readers, n) for n in __all__})
SNAPSHOT_PATTERN = _readers.SNAPSHOT_PATTERN


# --- As a script ----------------------------------------------------------------


def _main(argv: list[str]) -> int:
    if argv and argv[0] == "--text" and len(argv) == 3:
        # tools/plot: the HDF5 results of run directory argv[1] as text files
        # in directory argv[2].
        try:
            out = read_hdf5(argv[1])
            screen_file = os.path.join(argv[1], "outscreen.h5")
            screen = None
            if os.path.exists(screen_file):
                check_one_run([snapshot_files(argv[1])[0][1], screen_file])
                screen = read_hdf5_screen(screen_file)
        except (OSError, ValueError, ImportError) as e:
            if isinstance(e, ImportError):
                _other_python("numpy, h5py")
            print(f"slitbeam.py: {e}", file=sys.stderr)
            return 1
        write_text(out, os.path.join(argv[2], "output.txt"), screen,
                   os.path.join(argv[2], "outscreen.txt"))
        return 0
    if len(argv) > 1 or (argv and argv[0].startswith("-")):
        print("usage: slitbeam.py [DIRECTORY]   (default: the working directory)\n"
              "Prints what output.txt and outscreen.txt of a slitbeam run hold (or, for a run\n"
              "with --format hdf5, output_<step>.h5 and outscreen.h5).", file=sys.stderr)
        return 0 if argv and argv[0] in ("-h", "--help") else 2
    where = argv[0] if argv else "."
    try:
        text = os.path.exists(os.path.join(where, "output.txt")) or not snapshot_files(where)
        out = read_output(os.path.join(where, "output.txt")) if text else read_hdf5(where)
        print(f"bars: {len(out.bars)}")
        for s in out.snapshots:
            step = "*****" if s.step is None else s.step
            print(f"snapshot: step {step}, time {s.time:g}, {len(s.particles)} particles")
        screen_file = os.path.join(where, "outscreen.txt" if text else "outscreen.h5")
        if os.path.exists(screen_file):
            if not text:
                check_one_run([snapshot_files(where)[0][1], screen_file])
            screen = read_screen(screen_file) if text else read_hdf5_screen(screen_file)
            yd = "unknown" if screen.yd is None else f"{screen.yd:g}"
            print(f"screen: {screen.ns} bins over yd = {yd}, {screen.counts.sum():g} counted")
    except (OSError, ValueError, ImportError) as e:
        if isinstance(e, ImportError):
            _other_python("numpy, h5py")
        print(f"slitbeam.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))

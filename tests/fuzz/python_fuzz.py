#!/usr/bin/env python3
"""Fuzz target: the Python module on arbitrary bytes. Each input's bytes are
decoded into one case - a setup dict, a parameter dict, a file (written as
the module writes it with some bytes changed, or the raw bytes), or a path
of an odd kind - with the option keywords of slitbeam.run (a directory, a
summary name, threads, tolerances; nested values, wrong types, NUL bytes,
huge numbers, unicode keys). The case is given to slitbeam.run (and to
slitbeam.read_input where it is a file), and every call must end in one of
the module's documented outcomes: a result, RunStopped, ValueError,
TypeError, OSError, or MemoryError for what the run cannot hold (in the
sanitizer build, whose operator new ends the process instead of throwing,
its report of an allocation too large); with a message of one line. Any
other exception, a crash, a hang or a sanitizer report is a finding: the
input is saved under --artifacts and named, and the exit status is 1. The
findings reported and not yet mended (KNOWN) are named at the end without
failing. A hang is tried again with the self-check left out, to tell where
it is.

Meant for the module of the sanitizer build (make fuzz-python: the
AddressSanitizer runtime preloaded, allocations above a bound refused); it
runs with any build of the module on PYTHONPATH.

    python_fuzz.py --time SECONDS [--corpus DIR] [--artifacts DIR] [SEEDS...]
    python_fuzz.py --replay FILES_OR_DIRS...

The cases run in a child process that the parent restarts after a crash;
a run that goes on too long is stopped by slitbeam.request_stop(), so that
a case that ends neither way within --hang seconds is a hang. Without
coverage feedback, the inputs kept are those whose outcome (its class and
the words of its message) was not seen before: the next inputs are drawn by
changing them.
"""

import argparse
import hashlib
import json
import os
import random
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

# The outcomes the module documents; anything else is a finding.
ALLOWED = ("ran", "RunStopped", "ValueError", "TypeError", "OSError", "MemoryError")

# Findings known and reported, not yet mended: the fuzzer names them at the
# end without failing, so that it looks for others. Each is a pattern of the
# finding's line; remove it once its fault is mended.
KNOWN = {}

# How long one call may step before the child stops it, and how long the
# parent waits for a case before it calls it a hang.
STOP_AFTER = 2.0
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")
SANITIZER_OUT_OF_MEMORY = re.compile(
    r"SUMMARY: AddressSanitizer: (out-of-memory|allocation-size-too-big) ")


# ---------------------------------------------------------------------------
# Bytes into a case. A zero byte (and the end of the input) keeps what the
# base case has, so an input of zeros is the example run, and a changed byte
# changes one thing.

class Draw:
    def __init__(self, data: bytes):
        self.data = data
        self.at = 0

    def byte(self) -> int:
        if self.at >= len(self.data):
            return 0
        b = self.data[self.at]
        self.at += 1
        return b

    def below(self, n: int) -> int:
        return (self.byte() | self.byte() << 8) % n if n > 256 else self.byte() % n

    def pick(self, pool):
        return pool[self.below(len(pool))]

    def raw(self, n: int) -> bytes:
        out = self.data[self.at:self.at + n]
        self.at += len(out)
        return out.ljust(n, b"\0")

    def real(self):
        how = self.below(6)
        if how == 0:
            return self.pick(EDGE_REALS)
        if how == 1:
            return struct.unpack("<d", self.raw(8))[0]  # any double: NaN payloads, subnormals
        if how == 2:
            return int.from_bytes(self.raw(8), "little", signed=True) / 2 ** self.below(64)
        if how == 3:
            return (self.byte() - 128) / 16
        if how == 4:
            return self.pick(odd_numbers())
        return self.any(1)

    def count(self):
        how = self.below(4)
        if how == 0:
            return self.byte() % 10
        if how == 1:
            return self.pick(EDGE_COUNTS)
        if how == 2:
            return int.from_bytes(self.raw(self.below(9)), "little", signed=True)
        return self.any(1)

    def text(self) -> str:
        n = self.pick([0, 1, 2, 3, 5, 8, 20, 81, 300])
        return "".join(self.pick(CHARS) for _ in range(n))

    def key(self) -> str:
        return self.pick(KEYS) if self.below(2) == 0 else self.text()

    def any(self, depth: int = 0):
        """A value of any kind: numbers, strings, bytes, containers."""
        kinds = 10 if depth < 3 else 7
        how = self.below(kinds)
        if how == 0:
            return self.pick(EDGE_REALS)
        if how == 1:
            return self.pick(EDGE_COUNTS)
        if how == 2:
            return self.text()
        if how == 3:
            return self.pick([None, True, False, b"", b"even", bytearray(b"x"), object(),
                              1j, Ellipsis, range(3), frozenset()])
        if how == 4:
            return self.pick(odd_numbers())
        if how == 5:
            return self.raw(self.below(6))
        if how == 6:
            return self.pick(EDGE_COUNTS) * (-1 if self.below(2) else 1)
        if how == 7:
            return [self.any(depth + 1) for _ in range(self.below(4))]
        if how == 8:
            return tuple(self.any(depth + 1) for _ in range(self.below(3)))
        return {self.key(): self.any(depth + 1) for _ in range(self.below(3))}


EDGE_REALS = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 12.0, 1e-300, 5e-324, -5e-324,
              2.2250738585072014e-308, 1e300, 1.7976931348623157e308, float("nan"),
              -float("nan"), float("inf"), -float("inf"), 1e-13, 1e-200, 2.0 ** 31,
              9007199254740993.0, 0.1, 1e-6, 16.0]
EDGE_COUNTS = [0, 1, 2, 3, 4, 7, 8, 64, 1000, 2 ** 31 - 1, 2 ** 31, -2 ** 31, -2 ** 31 - 1,
               2 ** 63, 2 ** 64, 10 ** 400, -1, 65536]
def odd_numbers():
    """Numbers of other types than int and float (the module takes any
    numbers.Real and numbers.Integral), strings that read as numbers, and
    arrays; numpy's made only here, in the child."""
    import numpy as np
    return [Fraction(1, 3), Fraction(10 ** 400), Fraction(-7, 2), Decimal("1.5"), "1.0", "3",
            np.float64(0.25), np.int64(3), np.bool_(True), np.float32(1e-45), np.int8(-128),
            np.uint64(2 ** 64 - 1), np.longdouble("1e4000"), np.array([1.0, 2.0]), np.array(2.0),
            10 ** 400, True]


CHARS = list("abxyz019 .,-+e=#[]{}\"'\\/:") + ["\0", "\n", "\r", "\t", "\x1b", "\x7f", "\x85",
                                               "\x9b", "é", "\u2028", "\ufeff", "\ud800",
                                               "\U0001f600", "\u202e", "ÿ", "\xa0"]
KEYS = ["title", "run", "wall", "screen", "beam", "bar", "echoed", "tmax", "delta_t", "snapshots",
        "openings", "slits", "width", "gap", "x", "y", "q", "height", "bins", "particles",
        "velocity", "seed", "sigma", "divergence", "speed_spread", "distribution", "heights",
        "xs", "", "x\ny", "a b", "[run]", "\0", "ü", "x.y", "q\"", "bars", "nmax", "ns"]


def setup_base():
    return {"title": "fuzz",
            "run": {"tmax": 1.0, "delta_t": 0.25, "snapshots": 2},
            "wall": {"openings": [[-1.0, -0.5], [0.5, 1.0]]},
            "screen": {"x": 2.0, "height": 6.0, "bins": 6},
            "beam": {"particles": 4, "x": -0.5, "velocity": [1.0, 0.0], "seed": 3},
            "bar": [{"x": 0.05, "y": 0.5, "q": 0.002}]}


def parameter_base():
    return {"title": "fuzz", "nmax": 4, "tmax": 1.0, "delta_t": 0.25, "nslit": 2, "nout": 2,
            "ns": 6, "vx0": 1.0, "vy0": 0.0, "xd": 2.0, "yd": 6.0, "xs": 0.0, "ys": 0.5,
            "y1": 1.0, "q": 0.002, "rx0": -0.5, "yrange": 3.0, "bars": [(0.05, 0.5)]}


SETUP_COUNTS = {("run", "snapshots"), ("screen", "bins"), ("beam", "particles"), ("beam", "seed"),
                ("wall", "slits")}
PARAMETER_COUNTS = {"nmax", "nslit", "nout", "ns"}


def value_for(d: Draw, count: bool):
    return d.count() if count else d.real()


def change_setup(d: Draw, s: dict):
    how = d.below(10)
    tables = ["run", "wall", "screen", "beam", "echoed"]
    if how <= 3:
        table = d.pick(tables)
        if not isinstance(s.get(table), dict):
            s[table] = {}
        key = d.pick([k for (t, k) in SETUP_COUNTS if t == table] +
                     ["tmax", "delta_t", "x", "height", "width", "gap", "sigma", "divergence",
                      "speed_spread", "xs", "q", "y"])
        s[table][key] = value_for(d, (table, key) in SETUP_COUNTS)
    elif how == 4:
        wall = s.setdefault("wall", {}) if isinstance(s.get("wall"), dict) else {}
        wall["openings"] = [[d.real(), d.real()] for _ in range(d.below(5))] \
            if d.below(3) else d.any(1)
        s["wall"] = wall
    elif how == 5:
        bars = [{"x": d.real(), "y": d.real(), "q": d.real()} for _ in range(d.below(4))]
        if d.below(3) == 0:
            bars = d.any(1)
        s["bar"] = bars
    elif how == 6:
        table = d.pick(tables + ["bar", "title"])
        if d.below(2):
            s.pop(table, None)
        else:
            s[table] = d.any(1)
    elif how == 7:
        table = d.pick(tables)
        if isinstance(s.get(table), dict):
            s[table][d.key()] = d.any(1)
        else:
            s[d.key()] = d.any(1)
    elif how == 8:
        if isinstance(s.get("beam"), dict):
            s["beam"][d.pick(["velocity", "distribution", "heights"])] = d.pick(
                [[d.real(), d.real()], [d.real()], d.text(), "gaussian", "even", "uniform",
                 [d.real() for _ in range(d.below(6))]])
    else:
        s["title"] = d.text() if d.below(2) else d.any(1)


def change_parameters(d: Draw, p: dict):
    how = d.below(6)
    keys = list(parameter_base())
    if how <= 2:
        key = d.pick(keys)
        if key == "bars":
            p[key] = [(d.real(), d.real()) for _ in range(d.below(4))] if d.below(2) else d.any(1)
        elif key == "title":
            p[key] = d.text()
        else:
            p[key] = value_for(d, key in PARAMETER_COUNTS)
    elif how == 3:
        p.pop(d.pick(keys), None)
    elif how == 4:
        p[d.key()] = d.any(1)
    else:
        p[d.pick(keys)] = d.any(1)


NAMES = ["output.txt", "outscreen.txt", "summary.json", "s.json", "input.txt", "setup.toml",
         "output.xmf2", "outscreen.h5", "output_1.h5", ".", "..", "d", "d/s.json", "../s.json",
         "", "s\0.json", "x" * 300, "é.json", "new/s.json", "input.txt/"]
DIRECTORIES = ["d", "d", "e/f", ".", "d/", "\0", "d\0x", "x" * 300, "é", "file", "fifo", "..",
               "missing/d"]


def options(d: Draw) -> dict:
    o = {}
    for _ in range(d.below(7)):
        key = d.pick(["adaptive", "max_step", "threads", "energy_tolerance", "strict", "quiet",
                      "check_sample", "accuracy", "directory", "format", "summary",
                      "checkpoint_every", "resume", "progress", "progress_interval",
                      "unknown", "directory", "summary"])
        if key in ("adaptive", "max_step", "energy_tolerance", "accuracy", "checkpoint_every",
                   "progress_interval"):
            o[key] = d.pick([1e-6, 1e-10, 1e-3, 0.5, 0.1]) if d.below(2) else d.real()
        elif key in ("threads", "check_sample"):
            o[key] = d.pick([1, 2, 0, 4, 64]) if d.below(2) else d.count()
        elif key in ("strict", "quiet", "resume"):
            o[key] = d.pick([True, False]) if d.below(2) else d.any(1)
        elif key == "directory":
            name = d.pick(DIRECTORIES)
            o[key] = name if d.below(4) else os.fsencode(name) if d.below(8) else d.any(1)
        elif key == "summary":
            o[key] = d.pick(NAMES) if d.below(3) else d.text()
        elif key == "format":
            o[key] = d.pick(["text", "hdf5", "HDF5", "", "txt"]) if d.below(3) else d.any(1)
        elif key == "progress":
            o[key] = d.pick([None, False, lambda s, n: None, raise_value_error, 5, "yes"])
        else:
            o[d.key()] = d.any(1)
    # Threads beyond two would only crowd a shared machine.
    if isinstance(o.get("threads"), int) and not isinstance(o["threads"], bool) and \
            o["threads"] > 2:
        o["threads"] = 2
    return o


def raise_value_error(step, steps):
    """A progress callback that fails: run raises its exception."""
    raise ValueError("the callback's own error")


def case(data: bytes, workdir: str):
    """The calls of one input: a list of (label, function of no arguments)."""
    import slitbeam
    d = Draw(data)
    kind = d.below(7)
    changes = d.below(6)
    opts = options(d)
    if os.environ.get("SLITBEAM_FUZZ_NO_SELF_CHECK"):
        opts["check_sample"] = 0
    calls = []
    if kind in (0, 2):
        s = setup_base()
        for _ in range(changes):
            change_setup(d, s)
        if kind == 0:
            calls.append(("run(setup dict)", lambda: slitbeam.run(s, **opts)))
        else:
            try:
                text = slitbeam._setup_text(s)
            except Exception:  # what run(s) raises is judged where run(s) is called
                text = Path(workdir, "..", "base.toml").read_bytes()
            write_changed(d, "setup.toml", text)
            calls.append(("read_input(setup.toml)", lambda: slitbeam.read_input("setup.toml")))
            calls.append(("run(setup.toml)", lambda: slitbeam.run("setup.toml", **opts)))
    elif kind in (1, 3):
        p = parameter_base()
        for _ in range(changes):
            change_parameters(d, p)
        if kind == 1:
            calls.append(("run(parameter dict)", lambda: slitbeam.run(p, **opts)))
        else:
            try:
                text = slitbeam._dict_text(p)
            except Exception:  # what run(p) raises is judged where run(p) is called
                text = Path(workdir, "..", "base.txt").read_bytes()
            write_changed(d, "in.txt", text)
            calls.append(("read_input(in.txt)", lambda: slitbeam.read_input("in.txt")))
            calls.append(("run(in.txt)", lambda: slitbeam.run("in.txt", **opts)))
    elif kind == 4:
        name = d.pick(["in.txt", "setup.toml", "input.txt", "x.TOML"])
        Path(name).write_bytes(d.data[d.at:])
        calls.append((f"read_input({name})", lambda: slitbeam.read_input(name)))
        calls.append((f"run({name})", lambda: slitbeam.run(name, **opts)))
    else:
        special = d.pick(["fifo", "file", "missing.txt", "/dev/null", "/dev/zero", ".", "",
                          "a\0b", "fifo.toml", "link.toml", "dir.toml", "x" * 5000, b"in\xff.txt",
                          "output.txt"])
        target = special
        if d.below(3) == 0 and isinstance(special, str) and "\0" not in special:
            target = Path(special)
        shown = repr(special[:20])
        calls.append((f"read_input({shown})", lambda: slitbeam.read_input(target)))
        calls.append((f"run({shown})", lambda: slitbeam.run(target, **opts)))
    return calls


def write_changed(d: Draw, name: str, text: bytes):
    """text with up to three bytes changed, where the input says."""
    text = bytearray(text)
    for _ in range(d.below(4)):
        if not text:
            break
        at = d.below(len(text))
        how = d.below(3)
        b = d.pick(b"\0\n\r,.e9-=[]\"\\ \x80\xff")
        if how == 0:
            text[at] = b
        elif how == 1:
            text.insert(at, b)
        else:
            del text[at]
    Path(name).write_bytes(bytes(text))


def prepare_case_directory(workdir: str):
    """The names a case may meet: a file, a FIFO, a directory with a .toml
    name, a link to the example."""
    os.makedirs(workdir)
    os.chdir(workdir)
    Path("file").write_text("not a directory\n")
    os.mkfifo("fifo")
    os.mkfifo("fifo.toml")
    os.mkdir("dir.toml")
    os.mkdir("d")
    os.symlink(os.path.join("..", "base.toml"), "link.toml")


# ---------------------------------------------------------------------------
# The child: cases in, outcomes out.

# The messages of a file that does not read as the kind of file it is named.
UNREADABLE = re.compile(r":1: (not a setup file|cannot (open|read) the (setup )?file)")


def one_line(message: str) -> bool:
    return bool(message) and "\n" not in message and "\r" not in message


def classify(call, stop_after: float):
    """What one call came to: its class, message, what is wrong with it
    (or ""), and whether a stop asked for by the watchdog may be left over."""
    import slitbeam
    import traceback
    lock = threading.Lock()
    state = {"active": True, "fired": False, "taken": False}

    def stop():
        with lock:
            if state["active"]:
                state["fired"] = True
                slitbeam.request_stop()

    timer = threading.Timer(stop_after, stop)
    timer.start()
    try:
        r = call()
        what, message = "ran", ""
        detail = check_result(r) if isinstance(r, slitbeam.Result) else \
            "" if isinstance(r, dict) else f"a {type(r).__name__} handed back"
    except slitbeam.RunStopped as e:
        what, message = "RunStopped", str(e)
        detail = "" if e.status in (3, 4) else f"status {e.status}"
        state["taken"] = e.status == 4
        if e.status == 4 and not state["fired"]:
            detail = "stopped on request without a request"
    except UnicodeError as e:
        # A ValueError, but a codec's, not a message of the program's.
        what, message, detail = "other " + type(e).__name__, str(e), "a codec's error"
    except (ValueError, TypeError, OSError, MemoryError) as e:
        what = [c for c in ALLOWED if c in {k.__name__ for k in type(e).__mro__}][0]
        message, detail = str(e), ""
    except Exception as e:  # the fault looked for: an exception the module does not document
        tb = traceback.extract_tb(e.__traceback__)
        where = f"{Path(tb[-1].filename).name}:{tb[-1].lineno}" if tb else "?"
        what, message, detail = "other " + type(e).__name__, str(e), where
    finally:
        with lock:
            state["active"] = False
        timer.cancel()
    # (Python's own message of an unknown keyword shows the keyword as given.)
    if what != "ran" and not one_line(message) and not detail and \
            "unexpected keyword argument" not in message:
        detail = "a message not of one line"
    # A stop asked for and not taken by this call is left for the next run.
    return what, message, detail, state["fired"] and not state["taken"]


def check_result(r) -> str:
    """A result's arrays against one another: what is wrong, or ""."""
    import numpy as np
    s = r.snapshots
    if s.state.ndim != 3 or s.state.shape[2] != 4:
        return f"state of shape {s.state.shape}"
    if len(s.step) != len(s.time) or len(s.step) != s.state.shape[0]:
        return "snapshot tables of unequal length"
    c = r.screen.counts
    if len(r.screen.edges) != len(c) + 1 or len(r.screen.positions) != len(c):
        return "screen tables of unequal length"
    if (c < 0).any():
        return "a negative count"
    if r.summary is not None and r.summary.get("exit_status") not in (0, 5):
        return f"exit status {r.summary.get('exit_status')} with a result"
    if len(s.step) and not (np.diff(s.step) > 0).all():
        return "snapshot steps not rising"
    r.text()
    r.screen.text()
    return ""


def child(root: str, out):
    """Reads one hex line per case from standard input, writes one JSON line
    per case to out."""
    import warnings
    import slitbeam
    warnings.simplefilter("ignore")
    Path(root, "base.toml").write_bytes(slitbeam._setup_text(setup_base()))
    Path(root, "base.txt").write_bytes(slitbeam._dict_text(parameter_base()))
    n = 0
    stale_stop = False
    for line in sys.stdin:
        data = bytes.fromhex(line.strip())
        n += 1
        workdir = os.path.join(root, f"case-{n}")
        if stale_stop:
            # A stop asked for just as the last call ended stops the next run
            # at its first step (as documented): a run of the base case takes
            # it, so that it is not laid to the next input.
            try:
                slitbeam.run(parameter_base())
            except slitbeam.RunStopped:
                pass
            stale_stop = False
        prepare_case_directory(workdir)
        results = []
        try:
            calls = case(data, workdir)
        except Exception as e:  # the decoder's own fault, not the module's
            raise SystemExit(f"python_fuzz: the case does not decode: {e!r}")
        for label, call in calls:
            what, message, detail, left = classify(call, STOP_AFTER)
            stale_stop = stale_stop or left
            results.append([label, what, message[:300], detail])
        # read_input and run open a file alike: a file that run cannot read
        # is one that read_input refuses too.
        if len(results) == 2 and results[0][0].startswith("read_input") and \
                results[0][1] == "ran" and results[1][1] in ("ValueError", "OSError") and \
                UNREADABLE.search(results[1][2]):
            results[0][3] = "read_input takes a file that run refuses as unreadable: " + \
                results[1][2]
        os.chdir(root)
        shutil.rmtree(workdir, ignore_errors=True)
        out.write(json.dumps(results) + "\n")
        out.flush()


# ---------------------------------------------------------------------------
# The parent: inputs, the child, findings.

def signature(what: str, message: str, detail: str) -> str:
    """A finding, for telling it once: an exception of another class by its
    class and where it was raised, else what is wrong and the message's
    first words."""
    if what.startswith("other "):
        return f"{what}|{detail}"
    return f"{what}|{detail.split(':')[0]}|{' '.join(message.split()[:3])}"


def feature(label: str, what: str, message: str) -> str:
    """An outcome by the call, the class and the first plain words of its
    message (no number, quoted value, name or repr): inputs with an outcome
    not seen before are kept."""
    words = [w for w in re.sub(r"'[^']*'|\"[^\"]*\"", " ", message).split()
             if re.fullmatch(r"[a-z_]+", w)]
    return f"{label.split('(')[0]}|{what}|{' '.join(words[:4])}"


class Child:
    def __init__(self, root: str, log: str, no_self_check: bool = False):
        self.log = open(log, "wb")
        read, write = os.pipe()
        env = dict(os.environ, OMP_NUM_THREADS="2", OMP_WAIT_POLICY="passive")
        if no_self_check:
            env["SLITBEAM_FUZZ_NO_SELF_CHECK"] = "1"
        self.proc = subprocess.Popen(
            [sys.executable, __file__, "--child", root, str(write)], stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL, stderr=self.log, pass_fds=(write,), env=env)
        os.close(write)
        self.out = os.fdopen(read, "r")

    def ask(self, data: bytes, hang: float):
        """The child's outcomes of one input, or (None, why) when it died or
        hung."""
        try:
            self.proc.stdin.write(data.hex().encode() + b"\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass
        ready, _, _ = select.select([self.out], [], [], hang)
        if not ready:
            self.proc.kill()
            self.proc.wait()
            return None, f"no answer within {hang:g} s (a hang)"
        line = self.out.readline()
        if not line:
            status = self.proc.wait()
            return None, f"the child ended with status {status}"
        return json.loads(line), ""

    def close(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        return self.proc.returncode


def mutate(rng: random.Random, data: bytes, pool) -> bytes:
    b = bytearray(data)
    for _ in range(rng.randrange(1, 6)):
        how = rng.randrange(6)
        at = rng.randrange(len(b) + 1)
        if how == 0 and b:
            b[at % len(b)] = rng.randrange(256)
        elif how == 1:
            b[at:at] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 9)))
        elif how == 2 and b:
            del b[at:at + rng.randrange(1, 9)]
        elif how == 3 and b:
            b[at % len(b)] ^= 1 << rng.randrange(8)
        elif how == 4 and pool:
            other = rng.choice(pool)
            cut = rng.randrange(len(other) + 1)
            b[at:] = other[cut:]
        elif b:
            b[at % len(b)] = rng.choice([0, 1, 0x7f, 0x80, 0xff])
    return bytes(b[:512])


def read_inputs(paths):
    inputs = []
    for p in map(Path, paths):
        files = sorted(f for f in p.iterdir() if f.is_file()) if p.is_dir() else [p]
        inputs += [(f.name, f.read_bytes()) for f in files]
    return inputs


def supervise(args) -> int:
    try:
        import numpy  # noqa: F401 (the module needs it)
    except ImportError:
        print("python_fuzz: skipped: this python3 has no numpy, which the module needs")
        return 77
    # Messages may hold what the inputs hold (lone surrogates among them).
    sys.stdout.reconfigure(errors="backslashreplace")
    root = tempfile.mkdtemp(prefix="slitbeam-pyfuzz-")
    artifacts = Path(args.artifacts) if args.artifacts else None
    corpus_out = Path(args.corpus) if args.corpus else None
    for p in (artifacts, corpus_out):
        if p:
            p.mkdir(parents=True, exist_ok=True)
    seeds = read_inputs(args.inputs) + (read_inputs([corpus_out]) if corpus_out else [])
    # A seed of its own for each run unless one is given; it is told, so that
    # a run can be made again (the inputs of findings are saved besides).
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2 ** 32)
    if not args.replay:
        print(f"python_fuzz: seed {seed}", flush=True)
    rng = random.Random(seed)
    pool = [data for _, data in seeds] or [b""]
    seen = set()
    counts = {}
    findings = []
    known = {}
    started = time.monotonic()
    runs = 0
    child_number = 0

    def new_child(no_self_check=False):
        nonlocal child_number
        child_number += 1
        sub = os.path.join(root, f"child-{child_number}")
        os.mkdir(sub)
        return Child(sub, os.path.join(root, f"child-{child_number}.log"), no_self_check)

    def hang_without_self_check(data):
        """Whether the input hangs still with the self-check left out."""
        probe = new_child(no_self_check=True)
        results, _ = probe.ask(data, args.hang)
        probe.close()
        return results is None

    def finding(name, data, why, log_text=""):
        digest = hashlib.sha1(data).hexdigest()
        where = ""
        if artifacts:
            where = artifacts / f"python-{digest}"
            where.write_bytes(data)
        known_as = [k for k, pattern in KNOWN.items() if re.search(pattern, why, re.S)]
        if known_as:
            known[known_as[0]] = known.get(known_as[0], 0) + 1
            if known[known_as[0]] > 1:
                return
        else:
            findings.append(why)
        print(f"python_fuzz: {'known finding' if known_as else 'FINDING'} in {name}: {why}"
              + (f"\n  input: {where}" if where else "")
              + (f"\n  {log_text[-3000:]}" if log_text else ""), flush=True)

    worker = new_child()
    queue = list(seeds)
    last_report = started
    while True:
        if queue:
            name, data = queue.pop(0)
        elif args.replay or time.monotonic() - started >= args.time:
            break
        else:
            base = rng.choice(pool)
            data = mutate(rng, base, pool) if rng.random() < 0.85 else bytes(
                rng.randrange(256) for _ in range(rng.randrange(1, 200)))
            name = "a mutated input"
        results, why = worker.ask(data, args.hang)
        runs += 1
        if results is None:
            worker.close()
            log = Path(worker.log.name).read_text(errors="replace")
            worker = new_child()
            if SANITIZER_OUT_OF_MEMORY.search(log):
                # Where the plain build throws std::bad_alloc (MemoryError),
                # the sanitizer's operator new reports and ends the process.
                counts["MemoryError"] = counts.get("MemoryError", 0) + 1
                continue
            if why.endswith("(a hang)") and not hang_without_self_check(data):
                why += " in the self-check (the input runs at once with check_sample=0)"
            finding(name, data, why, log)
            continue
        fresh = False
        for label, what, message, detail in results:
            counts[what] = counts.get(what, 0) + 1
            if what not in ALLOWED or detail:
                key = signature(what, message, detail)
                if key not in seen:
                    seen.add(key)
                    finding(name, data, f"{label}: {what}: {message} ({detail})")
                continue
            f = feature(label, what, message)
            if f not in seen:
                seen.add(f)
                fresh = True
        if fresh and not args.replay:
            pool.append(data)
            if corpus_out:
                (corpus_out / hashlib.sha1(data).hexdigest()).write_bytes(data)
        now = time.monotonic()
        if now - last_report >= 30 and not args.replay:
            last_report = now
            print(f"python_fuzz: {runs} runs, {len(pool)} inputs kept, {now - started:.0f} s",
                  flush=True)
    status = worker.close()
    log = Path(worker.log.name).read_text(errors="replace")
    if status != 0 or any(m in log for m in SANITIZER_MARKS):
        finding("the end of the child", b"", f"the child ended with status {status}", log)
    shutil.rmtree(root, ignore_errors=True)
    took = time.monotonic() - started
    tally = ", ".join(f"{k} {v}" for k, v in sorted(counts.items()))
    print(f"python_fuzz: {runs} runs in {took:.0f} s ({tally}); {len(pool)} inputs kept; "
          f"{len(findings)} findings", flush=True)
    for k, n in known.items():
        print(f"python_fuzz: known, not mended: {k} ({n} distinct)", flush=True)
    return 1 if findings else 0


def main() -> int:
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        with os.fdopen(int(sys.argv[3]), "w") as out:
            child(sys.argv[2], out)
        return 0
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--time", type=float, default=60, help="seconds of fuzzing")
    ap.add_argument("--replay", action="store_true", help="only the inputs given, once each")
    ap.add_argument("--corpus", help="where inputs with new outcomes are kept (and read from)")
    ap.add_argument("--artifacts", help="where the inputs of findings are saved")
    ap.add_argument("--seed", type=int, help="the draw's seed (default: a new one)")
    ap.add_argument("--hang", type=float, default=30, help="seconds before a case is a hang")
    ap.add_argument("inputs", nargs="*", help="seed inputs (files or directories)")
    args = ap.parse_args()
    if args.replay and not args.inputs:
        ap.error("--replay needs inputs")
    return supervise(args)


if __name__ == "__main__":
    sys.exit(main())

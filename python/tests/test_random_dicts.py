"""Random setup dicts and parameter dicts, drawn with a fixed seed, through
slitbeam.run (as dicts and as files) and slitbeam.read_input: each runs, or
stops as a run stops (RunStopped), or raises ValueError, TypeError or OSError
with a message of one line; never another exception, a crash or a hang.

The draws run in a child process, so that a crash or a hang is the test's
failure and names the case: the child tells each case before it tries it.
"""

import json
import os
import random
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path

SEED = 36
CASES = 500
SOURCE = Path(__file__).resolve().parents[2]

# Values for the keys: the right kind and the wrong, at and beyond the edges
# (kept to small counts and short runs, so that a run that is taken is quick).
COUNTS = [-1, 0, 1, 2, 3, 7, 2**31, -2**31 - 1, 2.0, 1.5, "3", None, True, [2]]
REALS = [-1.0, 0.0, -0.0, 0.5, 1.0, 2.0, 12.0, 1e-400, 1e300, float("nan"), float("inf"),
         -float("inf"), 3, "1.0", None, False, [1.0], {"x": 1}]
STEPS = [0.1, 0.25, 0.5, 1.0, -0.1, 0.0, 1e-400, 1e-300, float("nan"), "0.1", None]
TIMES = [0.0, 0.5, 1.0, 2.0, -1.0, float("nan"), float("inf"), 1e300, "2", None]
STRINGS = ["even", "uniform", "gaussian", "", "x" * 90, "a\nb", "\x1b[2J", "\x00", "é", 5,
           None, b"even"]
KEYS = ["x", "qq", "", "a b", "x\ny", "[run]", "\x00", 7, None]


def pick(rng, pool):
    return rng.choice(pool)


def ranges(rng):
    shape = rng.randrange(5)
    if shape == 0:
        return [[-1.0, -0.5], [0.5, 1.0]]
    if shape == 1:
        return [[pick(rng, REALS), pick(rng, REALS)] for _ in range(rng.randrange(4))]
    if shape == 2:
        return [[0.5, 0.2]]  # lo above hi
    if shape == 3:
        return [[-1.0, 0.5], [0.0, 1.0]]  # overlapping
    return pick(rng, [None, 3, "ranges", [1.0, 2.0], [[1.0]]])


def setup_dict(rng):
    """A setup's tables, the example's sizes, each part kept, changed,
    dropped or joined by a key of its own with a chance."""
    s = {
        "title": "random",
        "run": {"tmax": 1.0, "delta_t": 0.25, "snapshots": 2},
        "wall": {"openings": [[-1.0, -0.5], [0.5, 1.0]]},
        "screen": {"x": 2.0, "height": 6.0, "bins": 6},
        "beam": {"particles": 4, "x": -0.5, "velocity": [1.0, 0.0], "seed": 3},
        "bar": [{"x": 0.05, "y": 0.5, "q": 0.002}],
    }
    pools = {("run", "tmax"): TIMES, ("run", "delta_t"): STEPS, ("run", "snapshots"): COUNTS,
             ("screen", "x"): REALS, ("screen", "height"): REALS, ("screen", "bins"): COUNTS,
             ("beam", "particles"): COUNTS, ("beam", "x"): REALS, ("beam", "seed"): COUNTS,
             ("beam", "sigma"): REALS, ("beam", "divergence"): REALS,
             ("beam", "speed_spread"): REALS, ("beam", "distribution"): STRINGS,
             ("wall", "slits"): COUNTS, ("wall", "width"): REALS, ("wall", "gap"): REALS,
             ("echoed", "xs"): REALS, ("echoed", "q"): REALS}
    for _ in range(rng.randrange(1, 5)):
        what = rng.randrange(8)
        if what <= 2:
            (table, key), pool = rng.choice(list(pools.items()))
            s.setdefault(table, {})
            if isinstance(s[table], dict):
                s[table][key] = pick(rng, pool)
        elif what == 3 and isinstance(s.get("wall"), dict):
            s["wall"]["openings"] = ranges(rng)
        elif what == 4 and isinstance(s.get("beam"), dict):
            s["beam"]["velocity"] = pick(rng, [[1.0], [pick(rng, REALS), pick(rng, REALS)],
                                               "fast", None, [1.0, 0.0, 0.0]])
        elif what == 5:
            s["bar"] = pick(rng, [[], [{"x": pick(rng, REALS), "y": pick(rng, REALS),
                                         "q": pick(rng, REALS)}], [{"y": 1.0}], [1], 3, None])
        elif what == 6:
            table = rng.choice(["run", "wall", "screen", "beam", "title", "echoed", "extra"])
            if rng.random() < 0.5:
                s.pop(table, None)
            else:
                s[table] = pick(rng, [{}, 5, "x", None, [1], {pick(rng, KEYS): 1}])
        else:
            table = rng.choice(["run", "screen", "beam"])
            if isinstance(s.get(table), dict):
                s[table][pick(rng, KEYS)] = pick(rng, REALS)
        if "title" in s and rng.random() < 0.2:
            s["title"] = pick(rng, STRINGS)
    return s


def parameter_dict(rng):
    """read_input's named values of a small run, a few changed."""
    d = {"title": "random", "nmax": 4, "tmax": 1.0, "delta_t": 0.25, "nslit": 2, "nout": 2,
         "ns": 6, "vx0": 1.0, "vy0": 0.0, "xd": 2.0, "yd": 6.0, "xs": 0.0, "ys": 0.5,
         "y1": 1.0, "q": 0.002, "rx0": -0.5, "yrange": 3.0, "bars": [(0.05, 0.5)]}
    pools = {"nmax": COUNTS, "nslit": COUNTS, "nout": COUNTS, "ns": COUNTS, "tmax": TIMES,
             "delta_t": STEPS, "title": STRINGS,
             "bars": [[], [(1.0,)], [(0.05, 0.5)] * 3, "bars", None, [(float("nan"), 0.0)]]}
    for _ in range(rng.randrange(1, 4)):
        what = rng.randrange(6)
        if what == 0:
            d.pop(rng.choice(list(d)), None)
        elif what == 1:
            d[pick(rng, KEYS)] = 1.0
        else:
            key = rng.choice(list(d) or ["nmax"])
            d[key] = pick(rng, pools.get(key, REALS))
    return d


def options(rng):
    o = {}
    if rng.random() < 0.4:
        o["adaptive"] = pick(rng, [1e-6, 1e-3, 0.0, -1.0, 1e-200, float("nan"), "1e-6"])
    if rng.random() < 0.2:
        o["max_step"] = pick(rng, [0.5, 0.0, -1.0, 1e-13, float("inf")])
    if rng.random() < 0.3:
        o["threads"] = pick(rng, [1, 2, 0, -3, 1.5, None])
    if rng.random() < 0.2:
        o["check_sample"] = pick(rng, [0, 2, -1, True])
    if rng.random() < 0.2:
        o["strict"] = pick(rng, [True, False, "no", 1])
    return o


def case(i):
    """Case i of the draw: (kind, input, options, how): how is "dict", or
    "file" (the dict written as the module writes it, some bytes of it
    changed, then read_input and run on the file)."""
    rng = random.Random(SEED * 100003 + i)
    setup = rng.random() < 0.5
    values = setup_dict(rng) if setup else parameter_dict(rng)
    how = "file" if rng.random() < 0.25 else "dict"
    return ("setup" if setup else "parameters"), values, options(rng), how, rng.random()


def file_text(kind, values, flip):
    """The file of values as the module writes it, else (values the module
    refuses to write) the example's; with one byte changed when flip says."""
    import slitbeam
    try:
        text = slitbeam._setup_text(values) if kind == "setup" else slitbeam._dict_text(values)
    except (ValueError, TypeError):
        name = "energy-spread/setup.toml" if kind == "setup" else "double-slit/input.txt"
        text = (SOURCE / "examples" / name).read_bytes()
    if flip < 0.6 and text:
        at = int(flip / 0.6 * len(text)) % len(text)
        bytes_ = b"\x00,.e9-\n[= "
        text = text[:at] + bytes_[at % len(bytes_):][:1] + text[at + 1:]
    return text


def outcome(call):
    """What a call came to: ("ran", "") or the exception's class and message."""
    import slitbeam
    try:
        call()
        return "ran", ""
    except slitbeam.RunStopped as e:
        return "RunStopped", str(e)
    except (ValueError, TypeError, OSError) as e:
        return type(e).__name__, str(e)
    except Exception as e:  # anything else is the fault this test looks for
        return "other " + type(e).__name__, str(e)


def child(first, count):
    """Tries cases first .. first + count - 1, one JSON line before and after
    each, in a directory of its own."""
    import slitbeam
    warnings.simplefilter("ignore")
    os.chdir(tempfile.mkdtemp(prefix="slitbeam-random-"))
    for i in range(first, first + count):
        kind, values, opts, how, flip = case(i)
        print(json.dumps({"start": i}), flush=True)
        results = []
        if how == "dict":
            results.append(outcome(lambda: slitbeam.run(values, **opts)))
        else:
            name = "setup.toml" if kind == "setup" else f"input-{i}.txt"
            Path(name).write_bytes(file_text(kind, values, flip))
            results.append(outcome(lambda: slitbeam.read_input(name)))
            results.append(outcome(lambda: slitbeam.run(name, **opts)))
        print(json.dumps({"case": i, "results": results}), flush=True)


def test_random_dicts_run_or_raise_a_one_line_message():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    try:
        done = subprocess.run([sys.executable, __file__, "--child", "0", str(CASES)],
                              capture_output=True, text=True, timeout=120, env=env)
        out, err, status = done.stdout, done.stderr, done.returncode
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else e.stdout or ""
        err, status = "", "a hang (120 s)"
    lines = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    ended = [r for r in lines if "case" in r]
    started = [r["start"] for r in lines if "start" in r]
    if status != 0 or len(ended) != CASES:
        last = started[-1] if started else 0
        raise AssertionError(f"the child ended with {status} in case {last}: {case(last)!r}\n"
                             + err[-2000:])
    allowed = {"ran", "RunStopped", "ValueError", "TypeError", "OSError",
               "FileNotFoundError", "IsADirectoryError", "PermissionError"}
    kinds = {}
    for r in ended:
        for what, message in r["results"]:
            kinds[what] = kinds.get(what, 0) + 1
            assert what in allowed, (r["case"], case(r["case"]), what, message)
            if what != "ran":
                assert message and "\n" not in message and "\r" not in message, \
                    (r["case"], case(r["case"]), what, message)
    # The draw reaches both sides: runs taken and refusals of every kind.
    assert kinds.get("ran", 0) >= 20 and kinds.get("ValueError", 0) >= 20, kinds
    assert kinds.get("TypeError", 0) >= 5, kinds
    print("outcomes of", CASES, "cases:", kinds)


if __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "--child":
    child(int(sys.argv[2]), int(sys.argv[3]))

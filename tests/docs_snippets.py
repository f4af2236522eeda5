#!/usr/bin/env python3
"""Runs the code blocks of README.md and docs/*.md as a reader would.

    docs_snippets.py SOURCE_DIR SLITBEAM PYTHON_DIR [PAGE ...]

Every fenced block tagged `sh` or `python` runs, unless an HTML comment right
before it (blank lines between are allowed) says why it cannot:

    <!-- not run: a Slurm job script (CI's .ci/slurm submits it) -->

A comment `<!-- setup: COMMANDS -->` before a block gives shell commands that
make what the page assumes to be there (a run directory, a template), run
just before the block. Blocks tagged otherwise, or untagged, are output, file
contents or illustrations and are not run.

Each page runs in a scratch directory of its own that looks like the source
tree's root: a copy of examples/, tools/ and python/ linked, build/slitbeam
and build/python linked to the build, and slitbeam on the PATH. The blocks of
a page run in their order; its Python blocks up to the next sh block share
one interpreter, so that a later block uses the names of an earlier one, as
they read on the page. In an
`sh` block whose lines start with `$ `, those lines are the commands and the
rest their output. The placeholders /path/to/, path/to/slitbeam/ and
/abs/path/ stand for the scratch root.

Exits 1 with each failed block's page, line, command and output; 77 (skipped)
when the interpreter lacks what the Python blocks import.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
FENCE = re.compile(r"^```(\S*)\s*$")
COMMENT = re.compile(r"^<!--\s*(not run|setup):(.*?)-->\s*$", re.S)
PLACEHOLDER = re.compile(r"/?path/to/(?:slitbeam/)?|/abs/path/")
TIMEOUT = 300


def blocks_of(path):
    """The page's fenced blocks: (line, tag, text, not_run_reason, setup)."""
    lines = open(path, encoding="utf-8").read().split("\n")
    out = []
    pending = []  # the HTML comments since the last block or prose line
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("<!--"):
            j = i
            while "-->" not in lines[j]:
                j += 1
            m = COMMENT.match("\n".join(lines[i : j + 1]))
            if m:
                pending.append((m.group(1), m.group(2).strip()))
            i = j + 1
            continue
        m = FENCE.match(line)
        if m:
            j = i + 1
            while not lines[j].startswith("```"):
                j += 1
            reason = next((v for k, v in pending if k == "not run"), None)
            setup = "\n".join(v for k, v in pending if k == "setup")
            out.append((i + 1, m.group(1), "\n".join(lines[i + 1 : j]) + "\n", reason, setup))
            pending = []
            i = j + 1
            continue
        if line.strip():
            pending = []
        i += 1
    return out


def scratch_root(top, binary, python_dir):
    root = tempfile.mkdtemp(prefix="docs-snippets-")
    shutil.copytree(os.path.join(top, "examples"), os.path.join(root, "examples"))
    for name in ("tools", "python"):
        os.symlink(os.path.join(top, name), os.path.join(root, name))
    os.mkdir(os.path.join(root, "build"))
    os.symlink(binary, os.path.join(root, "build", "slitbeam"))
    os.symlink(python_dir, os.path.join(root, "build", "python"))
    os.mkdir(os.path.join(root, ".bin"))
    os.symlink(binary, os.path.join(root, ".bin", "slitbeam"))
    return root


def shell_text(text):
    """The commands of an sh block: the `$ ` lines of a transcript, else all."""
    lines = text.split("\n")
    if any(l.startswith("$ ") for l in lines):
        return "\n".join(l[2:] for l in lines if l.startswith("$ ")) + "\n"
    return text


def run_shell(script, root, env):
    try:
        p = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=root, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return False, f"timed out after {TIMEOUT} s"
    return p.returncode == 0, f"exit status {p.returncode}\n{p.stdout}{p.stderr}"


def python_session():
    """The child: runs the blocks of one page, given as JSON on stdin, in one
    namespace; a failed block ends it with its traceback."""
    import traceback
    steps = json.load(sys.stdin)
    namespace = {"__name__": "__main__"}
    for step in steps:
        if step["setup"]:
            ok, log = run_shell(step["setup"], os.getcwd(), dict(os.environ))
            if not ok:
                print(json.dumps({"line": step["line"], "error": "setup failed: " + log}))
                return 1
        try:
            exec(compile(step["text"], f"{step['page']}:{step['line']}", "exec"), namespace)
        except BaseException:  # the block's own failure, whatever it is
            print(json.dumps({"line": step["line"], "error": traceback.format_exc()}))
            return 1
    return 0


def main():
    if sys.argv[1:2] == ["--python-session"]:
        return python_session()
    if len(sys.argv) < 4:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    top, binary, python_dir = (os.path.abspath(a) for a in sys.argv[1:4])
    pages = sys.argv[4:] or ["README.md"] + sorted(
        "docs/" + n for n in os.listdir(os.path.join(top, "docs")) if n.endswith(".md"))

    missing = []
    for module in ("numpy", "h5py", "matplotlib"):
        try:
            __import__(module)
        except ImportError:
            missing.append(module)
    if not os.path.isdir(os.path.join(python_dir, "slitbeam")):
        missing.append(f"the module slitbeam in {python_dir} (make python)")
    if missing:
        print(f"skipped: {sys.executable} lacks " + ", ".join(missing) +
              " (Debian python3-numpy, python3-h5py, python3-matplotlib)")
        return SKIP

    failures = 0
    ran = not_run = 0
    for page in pages:
        root = scratch_root(top, binary, python_dir)
        env = dict(os.environ)
        env["PATH"] = os.path.join(root, ".bin") + os.pathsep + env.get("PATH", "")
        env["SLITBEAM"] = os.path.join(root, "build", "slitbeam")
        env["PYTHONPATH"] = os.path.join(root, "build", "python")
        env["MPLBACKEND"] = "Agg"
        env["OMP_NUM_THREADS"] = env.get("OMP_NUM_THREADS", "2")
        python_steps = []

        def flush_python():
            nonlocal failures
            if not python_steps:
                return
            p = subprocess.run([sys.executable, os.path.abspath(__file__), "--python-session"],
                               cwd=root, env=env, input=json.dumps(python_steps),
                               capture_output=True, text=True, timeout=TIMEOUT)
            if p.returncode != 0:
                failures += 1
                report = p.stdout.strip().split("\n")[-1] if p.stdout.strip() else ""
                try:
                    fault = json.loads(report)
                    print(f"{page}:{fault['line']}: python block failed:\n{fault['error']}{p.stderr}")
                except ValueError:
                    print(f"{page}: python blocks failed:\n{p.stdout}{p.stderr}")
            python_steps.clear()

        for line, tag, text, reason, setup in blocks_of(os.path.join(top, page)):
            if tag not in ("sh", "python"):
                continue
            if reason is not None:
                if not reason:
                    failures += 1
                    print(f"{page}:{line}: 'not run' without a reason")
                not_run += 1
                print(f"{page}:{line}: not run: {reason}")
                continue
            ran += 1
            text = PLACEHOLDER.sub(root + "/", text)
            setup = PLACEHOLDER.sub(root + "/", setup)
            if tag == "python":
                python_steps.append({"page": page, "line": line, "text": text, "setup": setup})
                continue
            flush_python()  # the page's order: earlier Python blocks first
            if setup:
                ok, log = run_shell(setup, root, env)
                if not ok:
                    failures += 1
                    print(f"{page}:{line}: setup failed: {setup}\n{log}")
                    continue
            script = shell_text(text)
            ok, log = run_shell(script, root, env)
            if not ok:
                failures += 1
                print(f"{page}:{line}: sh block failed:\n{script}{log}")
        flush_python()
        shutil.rmtree(root, ignore_errors=True)

    print(f"{ran} blocks run, {not_run} marked not run, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

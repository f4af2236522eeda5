"""examples/notebook.ipynb from its first cell to its last, with nbclient:
any cell that raises fails it. Status 77 (skipped) when nbclient, ipykernel
or matplotlib is missing (Debian python3-nbclient, python3-ipykernel,
python3-matplotlib), unless SLITBEAM_REQUIRE_NOTEBOOK is set (CI).

Usage: run_notebook.py [KERNEL]: the kernel by its name (default python3,
the interpreter Jupyter's ipykernel came with). The last line says which
interpreter the kernel ran and where its slitbeam came from."""

import os
import sys
from pathlib import Path


def importable(name):
    """Whether this interpreter can import the module name."""
    try:
        __import__(name)
    except ImportError:
        return False
    return True


EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

missing = [m for m in ("nbclient", "nbformat", "ipykernel", "matplotlib")
           if not importable(m)]
if missing:
    print(f"{'failed' if os.environ.get('SLITBEAM_REQUIRE_NOTEBOOK') else 'skipped'}: "
          f"{sys.executable} cannot import {', '.join(missing)}")
    sys.exit(1 if os.environ.get("SLITBEAM_REQUIRE_NOTEBOOK") else 77)

import nbformat  # noqa: E402
from nbclient import NotebookClient  # noqa: E402

# The kernel starts in examples/: the module's folder named as it is from here.
os.environ["PYTHONPATH"] = os.pathsep.join(
    os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)
os.environ.setdefault("MPLBACKEND", "Agg")
os.environ.setdefault("PYDEVD_DISABLE_FILE_VALIDATION", "1")
kernel = sys.argv[1] if len(sys.argv) > 1 else "python3"
nb = nbformat.read(EXAMPLES / "notebook.ipynb", as_version=4)
# One cell more, after the notebook's own: the kernel's interpreter and module.
nb.cells.append(nbformat.v4.new_code_cell(
    "import sys as _sys\nprint(_sys.executable)\nprint(slitbeam.__file__)"))
NotebookClient(nb, timeout=600, kernel_name=kernel,
               resources={"metadata": {"path": str(EXAMPLES)}}).execute()
for cell in nb.cells[:-1]:
    if cell.cell_type == "code":
        for out in cell.outputs:
            if out.get("name") == "stdout":
                print(out["text"], end="")
print(f"{EXAMPLES / 'notebook.ipynb'}: every cell ran")
interpreter, module = nb.cells[-1].outputs[0]["text"].splitlines()
print(f"kernel {kernel}: {interpreter}, slitbeam from {module}")

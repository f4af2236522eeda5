"""ParaView opens an HDF5 run through output.xmf2 as one time series.

Run by tests/paraview/run.sh (pvpython under xvfb-run) with SLITBEAM
set to the binary under test (built with HDF5). It runs a fixture written
both ways in fresh directories and opens the HDF5 run's output.xmf2 the way
File > Open does (the reader ParaView picks for the name): one time step per
snapshot at the snapshot's time, one point per particle, the arrays
position, velocity and id, the values those of output.txt to its six digits,
and a picture of the last step rendered into a PNG file. It asserts; any
failure ends it with a traceback and a status other than 0.
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

from paraview import servermanager
from paraview.simple import (ColorBy, GetActiveViewOrCreate, OpenDataFile, Render,
                             SaveScreenshot, Show)
from vtkmodules.vtkIOImage import vtkPNGReader

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tools"))
import slitbeam  # noqa: E402

BINARY = os.environ["SLITBEAM"]
FIXTURE = (SOURCE / "tests" / "fixtures" / "double-slit.txt").read_text()


def run(d, *args):
    d.mkdir()
    (d / "input.txt").write_text(FIXTURE)
    r = subprocess.run([BINARY, "-q", *args], cwd=d, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr


def check(work):
    run(work / "text")
    run(work / "hdf5", "--format", "hdf5")
    text = slitbeam.read_output(str(work / "text" / "output.txt"))
    snapshots = sorted(work.joinpath("hdf5").glob("output_*.h5"))
    assert len(snapshots) == len(text.snapshots) > 1, (snapshots, len(text.snapshots))

    # Opened from another directory: the description names its files
    # relative to itself.
    os.chdir(work)
    reader = OpenDataFile(str(Path("hdf5") / "output.xmf2"))
    assert reader is not None, "ParaView has no reader for output.xmf2"
    reader.UpdatePipelineInformation()
    times = list(reader.TimestepValues)
    assert len(times) == len(text.snapshots), (times, len(text.snapshots))
    for a, s in zip(times, text.snapshots):
        assert abs(a - s.time) <= 1e-5 * max(1.0, abs(s.time)), (times, s.time)

    nmax = len(text.snapshots[0].x)
    for k in (0, len(times) - 1):
        reader.UpdatePipeline(times[k])
        grid = servermanager.Fetch(reader)
        assert grid.GetNumberOfPoints() == nmax, grid.GetNumberOfPoints()
        data = grid.GetPointData()
        arrays = {data.GetArrayName(i): data.GetArray(i) for i in range(data.GetNumberOfArrays())}
        assert set(arrays) == {"position", "velocity", "id"}, sorted(arrays)
        want = text.snapshots[k].particles
        for i in range(nmax):
            x, y, z = grid.GetPoint(i)
            got = (x, y, *arrays["velocity"].GetTuple(i)[:2])
            assert z == 0 and arrays["position"].GetTuple(i)[:2] == (x, y), (i, x, y, z)
            for a, b in zip(got, want[i]):
                assert abs(a - b) <= 1e-5 * max(1.0, abs(b)), (k, i, got, want[i])
            assert arrays["id"].GetTuple1(i) == i + 1, (i, arrays["id"].GetTuple1(i))

    # A picture of the last step, the points coloured by their velocity.
    view = GetActiveViewOrCreate("RenderView")
    view.ViewSize = [400, 300]
    view.ViewTime = times[-1]
    shown = Show(reader, view)
    shown.SetRepresentationType("Points")
    ColorBy(shown, ("POINTS", "velocity", "Magnitude"))
    view.ResetCamera()
    Render(view)
    png = work / "beam.png"
    SaveScreenshot(str(png), view, ImageResolution=[400, 300])
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", "no PNG written"
    image = vtkPNGReader()
    image.SetFileName(str(png))
    image.Update()
    pixels = image.GetOutput()
    assert pixels.GetDimensions()[:2] == (400, 300), pixels.GetDimensions()
    # Not one colour: the points were drawn.
    lo, hi = pixels.GetPointData().GetScalars().GetRange(0)
    assert hi > lo, (lo, hi)
    picture_of_the_docs(work)
    print(f"ParaView: {len(times)} time steps of {nmax} points, arrays position, velocity, id; "
          f"picture {png.name} written")


def pixels_of(png):
    image = vtkPNGReader()
    image.SetFileName(str(png))
    image.Update()
    out = image.GetOutput()
    w, h = out.GetDimensions()[:2]
    scalars = out.GetPointData().GetScalars()
    return (w, h), [tuple(int(c) for c in scalars.GetTuple(i)[:3]) for i in range(w * h)]


def picture_of_the_docs(work):
    """tools/paraview_beam.py, the script of docs/hdf5.md, on the HDF5 run: its
    picture holds the wall, the bars and the screen in their colours, the
    particles in the colours of the map, and the colour legend."""
    sys.path.insert(0, str(SOURCE / "tools"))
    import paraview_beam
    png = work / "beam-last.png"
    legend = paraview_beam.draw(str(work / "hdf5"), str(png))
    size, pixels = pixels_of(png)
    assert list(size) == paraview_beam.SIZE, size
    rgb = lambda c: tuple(round(255 * v) for v in c)  # noqa: E731
    counts = {name: sum(1 for p in pixels if max(abs(a - b) for a, b in zip(p, rgb(c))) <= 2)
              for name, c in (("wall", paraview_beam.WALL), ("bars", paraview_beam.BARS),
                              ("screen", paraview_beam.SCREEN))}
    # The wall: two slits leave three closed parts, 4 px wide and most of the
    # screen's height; the screen one line of that height; each bar a disc.
    assert counts["wall"] > 400 and counts["screen"] > 300 and counts["bars"] > 20, counts
    others = [p for p in pixels if p != rgb(paraview_beam.BACKGROUND)]
    assert len(others) - sum(counts.values()) > 2000, "too few particle pixels"
    # The legend: drawn over the picture; hidden, those pixels are background.
    legend.Visibility = 0
    bare = work / "no-legend.png"
    from paraview.simple import SaveScreenshot as save, GetActiveView
    save(str(bare), GetActiveView(), ImageResolution=paraview_beam.SIZE, TransparentBackground=0)
    changed = sum(1 for a, b in zip(pixels, pixels_of(bare)[1]) if a != b)
    assert changed > 1500, f"no colour legend: {changed} pixels differ without it"
    print(f"picture of tools/paraview_beam.py: {counts}, {changed} pixels of the legend")


with tempfile.TemporaryDirectory(prefix="slitbeam-pv-") as d:
    check(Path(d))

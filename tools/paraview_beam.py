"""A picture of an HDF5 run's last snapshot with ParaView.

    xvfb-run -a pvpython tools/paraview_beam.py [RUN_DIR [PICTURE.png]]

Opens RUN_DIR/output.xmf2 (default: the working directory), the beam as one
time series, and draws its last snapshot: every particle a round point of 6
pixels coloured by its speed, with the colour legend; the wall on its line
with gaps where it is open (dark grey), the bars (red rings) and the screen
(blue), all read from the attributes of the run's HDF5 files. Writes
PICTURE.png (default RUN_DIR/beam-last.png), 1000x700 pixels, and prints its
path. Needs h5py in pvpython's interpreter (Debian python3-h5py).
"""

import glob
import os
import sys

from paraview.simple import (ColorBy, GetActiveViewOrCreate, GetColorTransferFunction,
                             GetScalarBar, Line, OpenDataFile, Render, SaveScreenshot, Show,
                             Sphere)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import slitbeam  # noqa: E402  (tools/slitbeam.py, the readers)

# The colours of the picture's parts, held by tests/paraview/xdmf_check.py.
WALL = (0.25, 0.25, 0.25)
BARS = (0.85, 0.0, 0.0)
SCREEN = (0.0, 0.25, 0.85)
BACKGROUND = (1.0, 1.0, 1.0)
SIZE = [1000, 700]


def flat(shown, colour, width=None):
    """A part drawn in one colour, unlit, so that its pixels are that colour."""
    shown.AmbientColor = colour
    shown.DiffuseColor = colour
    shown.Ambient = 1.0
    shown.Diffuse = 0.0
    if width:
        shown.LineWidth = width


def segment(view, x0, y0, x1, y1, colour, width):
    line = Line(Point1=[x0, y0, 0.0], Point2=[x1, y1, 0.0])
    flat(Show(line, view), colour, width)


def draw(run_dir, picture):
    files = sorted(glob.glob(os.path.join(run_dir, "output_*.h5")))
    if not files or not os.path.exists(os.path.join(run_dir, "output.xmf2")):
        sys.exit(f"paraview_beam: no output.xmf2 and output_<step>.h5 in {run_dir} "
                 "(a run with --format hdf5 writes them)")
    geometry = slitbeam.read_geometry(files[-1])
    h5py = slitbeam._readers._h5py()
    with h5py.File(files[-1], "r") as f:
        bars = list(zip(f.attrs["xbar"], f.attrs["ybar"])) if int(f.attrs["nbar"]) else []

    view = GetActiveViewOrCreate("RenderView")
    view.ViewSize = SIZE
    view.Background = BACKGROUND
    view.OrientationAxesVisibility = 0
    try:
        view.UseColorPaletteForBackground = 0  # ParaView 5.10 and later
    except AttributeError:
        pass

    beam = OpenDataFile(os.path.join(run_dir, "output.xmf2"))
    beam.UpdatePipelineInformation()
    view.ViewTime = beam.TimestepValues[-1]
    shown = Show(beam, view)
    shown.SetRepresentationType("Points")
    shown.PointSize = 6
    shown.RenderPointsAsSpheres = 1
    ColorBy(shown, ("POINTS", "velocity", "Magnitude"))
    shown.RescaleTransferFunctionToDataRange(True, False)
    speed = GetColorTransferFunction("velocity")
    speed.ApplyPreset("Viridis (matplotlib)", True)
    legend = GetScalarBar(speed, view)
    legend.Title = "speed"
    legend.ComponentTitle = ""
    legend.TitleColor = legend.LabelColor = (0.0, 0.0, 0.0)
    legend.AutomaticLabelFormat = 0
    legend.LabelFormat = legend.RangeLabelFormat = "%-#.6g"
    legend.Visibility = 1

    if geometry is not None:
        half = geometry.screen_height / 2
        # The wall: closed from below the lowest opening to above the highest.
        edges = [-half] + [y for lo, hi in geometry.openings for y in (lo, hi)] + [half]
        for lo, hi in zip(edges[::2], edges[1::2]):
            if hi > lo:
                segment(view, geometry.wall_x, lo, geometry.wall_x, hi, WALL, 4)
        segment(view, geometry.screen_x, -half, geometry.screen_x, half, SCREEN, 4)
    for x, y in bars:
        ring = Sphere(Center=[float(x), float(y), 0.01], Radius=0.12, ThetaResolution=32)
        flat(Show(ring, view), BARS)

    view.ResetCamera()
    view.CameraPosition = [view.CameraFocalPoint[0], view.CameraFocalPoint[1], 50.0]
    view.CameraViewUp = [0.0, 1.0, 0.0]
    view.ResetCamera()
    Render(view)
    SaveScreenshot(picture, view, ImageResolution=SIZE, TransparentBackground=0)
    print(picture)
    return legend


if __name__ == "__main__":
    where = sys.argv[1] if len(sys.argv) > 1 else "."
    draw(where, sys.argv[2] if len(sys.argv) > 2 else os.path.join(where, "beam-last.png"))

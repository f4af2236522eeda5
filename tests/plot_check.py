#!/usr/bin/env python3
"""The screen picture of tools/plot against outscreen.txt: each bar drawn
over the heights its bin counts, none shifted or left out, its height in
proportion to its count.

Usage: plot_check.py SLITBEAM SOURCE_DIR

Runs a small example in a fresh directory, draws it with
tools/plot --format svg and reads the boxes of screen.svg back: their
left and right edges (in pixels) must be the bin edges -yd/2 + k yd/ns
mapped onto the plot's x axis, and their heights the counts of
outscreen.txt on one scale, to within the half pixel the SVG rounds to.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile


def boxes(svg):
    """The filled boxes of the histogram, left to right: (x0, x1, height)."""
    out = []
    for m in re.finditer(r"<polygon fill = 'rgb\( 64, 112, 208\)'[^>]*points = '([^']*)'", svg):
        pts = [tuple(map(float, p.split(","))) for p in m.group(1).split()]
        xs = [p[0] for p in pts]
        ys = [p[1] for p in pts]
        out.append((min(xs), max(xs), max(ys) - min(ys)))
    return sorted(out)


def axis_ends(svg):
    """The pixel x of the plot's left and right borders: from the border
    path, the one path that closes the frame of the plot area."""
    m = re.search(r"<path stroke='black'  d='M([\d.]+),([\d.]+) L([\d.]+),([\d.]+) "
                  r"L([\d.]+),([\d.]+) L([\d.]+),([\d.]+) L[\d.]+,[\d.]+ Z", svg)
    if m is None:
        raise SystemExit("plot_check: no frame of the plot area in screen.svg")
    xs = [float(m.group(i)) for i in (1, 3, 5, 7)]
    return min(xs), max(xs)


def main():
    binary, source = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="slitbeam-plot-check-")
    try:
        shutil.copy(os.path.join(source, "examples", "double-slit", "input.txt"), work)
        subprocess.run([binary, "-q", "--adaptive", "1e-8", "--summary", "summary.json"],
                       cwd=work, check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, SLITBEAM=binary)
        subprocess.run([os.path.join(source, "tools", "plot"), "--format", "svg", work],
                       check=True, env=env, stdout=subprocess.DEVNULL)
        with open(os.path.join(work, "outscreen.txt")) as f:
            counts = [float(line.split()[1]) for line in f]
        with open(os.path.join(work, "screen.svg")) as f:
            svg = f.read()
    finally:
        shutil.rmtree(work)

    drawn = boxes(svg)
    left, right = axis_ends(svg)
    ns = len(counts)
    failures = []
    # Every bin with a count has its box (gnuplot draws an empty bin as a box
    # of no height, or not at all).
    tall = [b for b in drawn if b[2] > 0.25]
    if len(tall) != sum(1 for c in counts if c > 0):
        failures.append("%d boxes with a height, %d bins with a count"
                        % (len(tall), sum(1 for c in counts if c > 0)))
    width = (right - left) / ns
    scale = max(b[2] for b in drawn) / max(counts)
    for x0, x1, h in tall:
        k = round((x0 - left) / width)  # the bin whose left edge this is, from 0
        if not 0 <= k < ns:
            failures.append("a box at %.2f px lies outside the screen's bins" % x0)
            continue
        if abs(x0 - (left + k * width)) > 0.6 or abs(x1 - (left + (k + 1) * width)) > 0.6:
            failures.append("bin %d drawn from %.2f to %.2f px, its edges are %.2f to %.2f px"
                            % (k + 1, x0, x1, left + k * width, left + (k + 1) * width))
        if abs(h - counts[k] * scale) > 0.6:
            failures.append("bin %d drawn %.2f px high, its count %g is %.2f px"
                            % (k + 1, h, counts[k], counts[k] * scale))
    if failures:
        print("\n".join(failures))
        return 1
    print("plot_check: %d bins drawn over their heights, in proportion to outscreen.txt" % ns)
    return 0


if __name__ == "__main__":
    sys.exit(main())

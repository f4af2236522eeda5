# Pictures of one slitbeam run, written into the working directory:
#   screen.png  the screen histogram of outscreen.txt
#   beam.png    every snapshot of output.txt, coloured by time, with the wall,
#               its openings, the bars and the screen line
#   beam.gif    the snapshots as an animation, one frame each
# tools/plot calls it as
#   gnuplot -c plot.gp PARAMETERS HEADERS SCREEN [FORMAT [LABEL [RUN]]]
# PARAMETERS: what `slitbeam --gnuplot` prints for the run's input.txt (its
# values as gnuplot variables: title, nmax, nslit, ns, nbar, xd, yd, ys, y1,
# q, rx0, ..., and the wall: wall_x, openings, wall_lo_k, wall_hi_k);
# HEADERS: the snapshot header lines of output.txt; SCREEN: 1 to draw
# screen.png, 0 to leave it out (a run stopped before the histogram); FORMAT:
# png (default), svg or pdf, the format of screen.* and beam.* (the animation
# is always beam.gif); LABEL: a line for every title, such as the swept value
# of a sweep's run.

load ARG1
draw_screen = ARG3 eq "1"
fmt = ARGC >= 4 ? ARG4 : ""
if (fmt ne "svg" && fmt ne "pdf") { fmt = "png" }
label = ARGC >= 5 ? ARG5 : ""
# RUN: the integrator and the energy check of the run, a line of every title
# under the run's title (empty: unknown, left out).
run_line = ARGC >= 6 ? ARG6 : ""

max(a, b) = a > b ? a : b
min(a, b) = a < b ? a : b
# "2nd", "3rd", "11th", ...
ordinal(n) = sprintf("%d%s", n, (n % 100 >= 11 && n % 100 <= 13) ? "th" : \
                     n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th")
# Parts of a title line, separated by "; " (empty parts left out).
join(a, b) = strlen(a) == 0 ? b : strlen(b) == 0 ? a : a."; ".b
every(k, what) = k > 1 ? sprintf("every %s %s shown", ordinal(k), what) : ""

# Picture size and the point budget that keeps big runs quick and small.
width = 640
height = 480
beam_points = 30000   # all snapshots of beam.png together
frame_points = 10000  # one frame of beam.gif
max_frames = 200

# --- Snapshots. A header line is "#", the step in 5 columns, the time in 15
# columns and the particle count in 5: read whole lines and cut the fields.
set datafile commentschars ""
set datafile separator "\t"
nsnap = 0
steps = ""
times = ""
counts = ""
stats ARG2 using (h = strcol(1), nsnap = nsnap + 1, steps = steps." ".h[2:6], \
                  times = times." ".h[7:21], counts = counts." ".h[22:26], 0) nooutput
set datafile commentschars "#!"
set datafile separator whitespace

# (A count beyond five digits reads "*****" and cannot be compared.)
if (word(counts, 1) ne sprintf("%d", nmax) && word(counts, 1) ne "*****") {
    print sprintf("plot: warning: output.txt holds %s particles per snapshot, input.txt %d: " \
                  ."output.txt may come from another run", word(counts, 1), nmax)
}
snap_step(n) = word(steps, n + 1)
snap_time(n) = word(times, n + 1) + 0

# In output.txt the bar block comes first and snapshot n follows as data set
# n + 1. gnuplot does not count an empty block at the start of a file, so
# without bars snapshot n is data set n.
first = nbar > 0 ? 1 : 0
snapshots = nmax > 0 && nsnap > 0

# --- Geometry: the wall on the line x = wall_x with its openings as the run
# tests them (slitbeam --gnuplot gives opening k, from 1, as wall_lo_k to
# wall_hi_k, in ascending order), the screen, the bars.
if (!exists("openings")) {
    print "plot: slitbeam --gnuplot names no openings of the wall: the slitbeam binary is older than this script"
    exit status 1
}
wall_lo(k) = value(sprintf("wall_lo_%d", k))
wall_hi(k) = value(sprintf("wall_hi_%d", k))
xlo = min(rx0, wall_x)
xhi = max(xd, wall_x)
ymax = abs(yd) / 2
do for [k = 1 : openings] {
    if (wall_hi(k) >= wall_lo(k)) { ymax = max(ymax, max(abs(wall_lo(k)), abs(wall_hi(k)))) }
}
if (nbar > 0) {
    stats 'output.txt' index 0 using 2 nooutput
    xlo = min(xlo, STATS_min)
    xhi = max(xhi, STATS_max)
    stats 'output.txt' index 0 using 3 nooutput
    ymax = max(ymax, max(abs(STATS_min), abs(STATS_max)))
}
if (xhi - xlo <= 0) { xhi = xlo + 1 }
if (ymax <= 0) { ymax = 1 }
pad = 0.05 * (xhi - xlo)
xlo = xlo - pad
xhi = xhi + pad
ylim = 1.1 * ymax

# Each wall piece is a block of two points; an empty line ends a block. The
# pieces are what the openings leave of the line from -ylim to ylim (an empty
# opening, hi < lo, leaves it closed).
set print $wall
closed_from = -ylim
do for [k = 1 : openings] {
    if (wall_hi(k) >= wall_lo(k)) {
        if (wall_lo(k) > closed_from) {
            print sprintf("%.17g %.17g", wall_x, closed_from)
            print sprintf("%.17g %.17g", wall_x, wall_lo(k))
            print ""
        }
        closed_from = max(closed_from, wall_hi(k))
    }
}
if (ylim > closed_from) {
    print sprintf("%.17g %.17g", wall_x, closed_from)
    print sprintf("%.17g %.17g", wall_x, ylim)
}
# The openings themselves, as blocks of two points: drawn as wide light
# strokes under everything else, so that a narrow one (a grating's 0.2 in 480
# pixels) shows as more than a gap of a few pixels.
set print $openings
do for [k = 1 : openings] {
    if (wall_hi(k) >= wall_lo(k)) {
        print sprintf("%.17g %.17g", wall_x, max(wall_lo(k), -ylim))
        print sprintf("%.17g %.17g", wall_x, min(wall_hi(k), ylim))
        print ""
    }
}
set print $screenline
print sprintf("%.17g %.17g", xd, -yd / 2)
print sprintf("%.17g %.17g", xd, yd / 2)
unset print

name = strlen(title) > 0 ? title : "slitbeam run"
heading(line) = name.(strlen(run_line) > 0 ? "\n".run_line : "").(strlen(line) > 0 ? "\n".line : "")
t_last = nsnap > 0 ? snap_time(nsnap - 1) : 0
if (!(t_last > 0)) { t_last = 1 }

# A plot command for snapshots from..to (every stride-th) with every
# pstride-th particle, coloured by the time of its snapshot.
particles(from, to, stride, pstride) = sprintf( \
    "'output.txt' index %d:%d:%d every %d using 2:3:(snap_time(column(-2) - first)) " \
    ."with points pt 7 ps 0.35 lc palette notitle, ", \
    first + from, first + to, stride, pstride)
# The wall is drawn last, over the bars, so that the edges of the openings
# show even where a bar sits on them; the bars are hollow symbols.
# The openings' strokes go first, under the particles and the bars.
opening_marks = "$openings with lines lw 7 lc rgb '#80d080' title 'openings', "
walls = "$wall with lines lw 3 lc rgb 'black' title 'wall', " \
    ."$screenline with lines lw 2 lc rgb '#707070' title 'screen'"
# Every bar has the same strength q: attracting below 0, repelling above.
if (q > 0) {
    bar_style = "pt 6 ps 1.1 lw 2 lc rgb '#d00000' title 'repelling bars (q > 0)'"
} else {
    if (q < 0) {
        bar_style = "pt 12 ps 1.3 lw 2 lc rgb '#8000b0' title 'attracting bars (q < 0)'"
    } else {
        bar_style = "pt 4 ps 1.1 lw 2 lc rgb '#606060' title 'bars without force (q = 0)'"
    }
}
bars = nbar > 0 ? "'output.txt' index 0 using 2:3 with points ".bar_style.", " : ""
# A setup file's bars each of its own strength (qbar_K, K the bar number of
# output.txt's first column): the repelling and the attracting ones apart.
if (exists("qbar_1")) {
    bar_q(k) = value(sprintf("qbar_%d", k))
    bars = "'output.txt' index 0 using 2:(bar_q(int($1)) > 0 ? $3 : NaN) with points " \
        ."pt 6 ps 1.1 lw 2 lc rgb '#d00000' title 'repelling bars (q > 0)', " \
        ."'output.txt' index 0 using 2:(bar_q(int($1)) < 0 ? $3 : NaN) with points " \
        ."pt 12 ps 1.3 lw 2 lc rgb '#8000b0' title 'attracting bars (q < 0)', " \
        ."'output.txt' index 0 using 2:(bar_q(int($1)) == 0 ? $3 : NaN) with points " \
        ."pt 4 ps 1.1 lw 2 lc rgb '#606060' notitle, "
}

set xrange [xlo:xhi]
set yrange [-ylim:ylim]
# (Lifted a little: the key below would touch it.)
set xlabel "x" offset 0,0.4
set ylabel "y"
set cblabel "time"
set cbrange [0:t_last]
set palette defined (0 '#1030a0', 1 '#1090b0', 2 '#30a030', 3 '#e0a000', 4 '#c02010') maxcolors 16
set key outside bottom center horizontal
set grid lc rgb '#e0e0e0'

# The terminal of screen.* and beam.*: the same picture size in each format.
if (fmt eq "svg") {
    picture_terminal = sprintf("set terminal svg size %d,%d", width, height)
} else {
    if (fmt eq "pdf") {
        picture_terminal = sprintf("set terminal pdfcairo size %gin,%gin", width / 100.0, \
                                   height / 100.0)
    } else {
        picture_terminal = sprintf("set terminal png size %d,%d", width, height)
    }
}

# --- beam.png: every snapshot at once (at most 40 of them).
eval picture_terminal
set output 'beam.'.fmt
cmd = "plot ".opening_marks
notes = ""
if (snapshots) {
    sstride = int(ceil(nsnap / 40.0))
    shown = int(ceil(real(nsnap) / sstride))
    pstride = max(1, int(ceil(real(nmax) * shown / beam_points)))
    cmd = cmd.particles(0, nsnap - 1, sstride, pstride)
    notes = join(every(sstride, "snapshot"), every(pstride, "particle"))
}
set title heading(join(label, notes)) noenhanced
eval cmd.bars.walls
unset output

# --- beam.gif: one frame per snapshot (every k-th beyond max_frames).
set terminal gif animate delay 50 loop 0 size width, height
set output 'beam.gif'
fstride = nsnap > max_frames ? int(ceil(real(nsnap) / max_frames)) : 1
pstride = max(1, int(ceil(real(nmax) / frame_points)))
notes = snapshots ? join(every(fstride, "snapshot"), every(pstride, "particle")) : ""
do for [n = 0:max(nsnap - 1, 0):fstride] {
    if (nsnap > 0) {
        step_line = sprintf("step %s, t = %g", snap_step(n), snap_time(n))
        set title heading(join(join(label, step_line), notes)) noenhanced
    }
    eval "plot ".opening_marks.(snapshots ? particles(n, n, 1, pstride) : "").bars.walls
}
unset output

# --- screen.png: the histogram, each bin drawn over the heights it counts:
# bin k covers -yd/2 + (k-1) yd/ns to -yd/2 + k yd/ns (the first column of
# outscreen.txt is a position in ns - 1 equal steps, not the bin's centre).
if (draw_screen && ns > 0) {
    eval picture_terminal
    set output 'screen.'.fmt
    unset colorbox
    set key off
    set xrange [*:*]
    set yrange [*:*]
    stats 'outscreen.txt' using 2 nooutput
    counted = STATS_sum
    set title heading(join(label, sprintf("%d screen crossings counted, %d particles", \
                                          counted, nmax))) noenhanced
    binw = yd / ns
    set boxwidth abs(binw) absolute
    set style fill solid 0.7 border lc rgb '#203060'
    set xrange [-abs(yd) / 2:abs(yd) / 2]
    if (counted > 0) { set yrange [0:*] } else { set yrange [0:1] }
    set xlabel sprintf("y on the screen at x = %g", xd)
    set ylabel "particles per bin"
    plot 'outscreen.txt' using (-yd / 2 + ($0 + 0.5) * binw):2 with boxes lc rgb '#4070d0'
    unset output
}

# SPDX-License-Identifier: MIT
# Draws one build's benchmark results. Run by run-bench as
#   gnuplot -e "dir='RESULTS_DIR'; walk='QUEUE_WALK_DAT'" bench/plot.gp
# Reads the bench-*.dat files in dir and the queue walk's data from walk
# (default: dir/bench-queue-walk.dat), and writes bench-plot.svg and
# bench-plot.png into dir.
if (!exists("dir")) dir = "."
f(name) = dir . "/" . name
if (!exists("walk")) walk = f("bench-queue-walk.dat")
build = system("cat '" . f("bench-build.txt") . "' 2>/dev/null")

tesmo_colour = "#1f5fa8"
plain_colour = "#c05a1a"

do for [format in "svg png"] {
  if (format eq "svg") {
    set terminal svg size 1200,900 dynamic enhanced font "sans,12" background "white"
  } else {
    set terminal pngcairo size 1200,900 enhanced font "sans,10" background "white"
  }
  set output f("bench-plot." . format)
  reset
  set multiplot layout 2,2 title "tesmo keyed events against the platform's plain events — " . build font ",14" noenhanced

  # 1. Each case's cost in units of its bare kernel operation.
  set title "Cost against the bare operation (median; bars: interquartile range)"
  set ylabel "tesmo / baseline"
  set style fill solid 0.5 border -1
  set yrange [0:*]
  set xrange [-0.6:*]
  set xtics rotate by -30 nomirror
  set grid ytics
  set key top left
  # Room above the tallest bar for the key, and beside the last bar.
  set offsets 0, 0.6, graph 0.25, 0
  plot f("bench-ratios.dat") using 0:2:3:4:(0.3):xtic(1) with boxerrorbars lc rgb tesmo_colour title "ratio", \
       "" using 0:($5 > 0 ? $5 : NaN) with points pt 7 ps 1.2 lc rgb "#b00000" title "target (at most)", \
       1 with lines dt 2 lc rgb "black" title "baseline"
  unset xtics
  set xtics nomirror
  unset xrange
  unset offsets
  unset style fill

  # 2. Total throughput of N pairs on N keys.
  set title "Contention: N pairs on N distinct keys (median; bars: min – max)"
  set xlabel "pairs"
  set ylabel "thousand hand-offs per second, all pairs"
  set logscale x 2
  set xrange [0.8:10]
  set yrange [0:*]
  plot f("bench-contention.dat") using 1:2:3:4 with yerrorlines lw 2 pt 7 lc rgb tesmo_colour title "tesmo", \
       "" using 1:5:6:7 with yerrorlines lw 2 pt 5 lc rgb plain_colour title "plain events"
  unset logscale x
  unset xrange

  # 3. A hand-off behind L - 1 parked waiters, under the real kernel.
  set title "Queue length: hand-off on the tail key (median; bars: min – max)"
  set xlabel "queued waiters L"
  set ylabel "µs per hand-off"
  set logscale x 10
  set xrange [0.7:1500]
  plot f("bench-queue.dat") using 1:2:3:4 with yerrorlines lw 2 pt 7 lc rgb tesmo_colour title "tesmo", \
       "" using 1:5:6:7 with yerrorlines lw 2 pt 5 lc rgb plain_colour title "plain events (no queue)", \
       "" using 1:8 with linespoints lw 2 dt 2 pt 6 lc rgb "black" title "tesmo − plain, same repetition"

  # 4. The same walk with the kernel taken out: what the module itself adds.
  set title "Queue walk alone: the module's logic over a stub backend, native"
  set ylabel "ns per hand-off"
  set logscale xy 10
  set yrange [*:*]
  # The straight line through the shortest and the longest queue.
  stats walk every ::0::0 using 1 name "ShortestL" nooutput
  stats walk every ::0::0 using 2 name "ShortestT" nooutput
  stats walk using 1 name "L" nooutput
  stats walk every ::(L_records - 1) using 1 name "LongestL" nooutput
  stats walk every ::(L_records - 1) using 2 name "LongestT" nooutput
  slope = (LongestT_mean - ShortestT_mean) / (LongestL_mean - ShortestL_mean)
  line(x) = ShortestT_mean + slope * (x - ShortestL_mean)
  plot walk using 1:2:3:4 with yerrorlines lw 2 pt 7 lc rgb tesmo_colour title "measured", \
       [1:1000] line(x) with lines dt 2 lc rgb "black" title sprintf("a + b·L, b = %.1f ns", slope)
  unset logscale
  unset xrange
  unset multiplot
  set output
}

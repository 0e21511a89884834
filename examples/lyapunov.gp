# The Lyapunov spectra of the reversible and the viscous run (left) and the
# half-sums of their pairs (lambda_j + lambda_(47-j)) / 2 from pairing (right),
# with the mean exponent (sum / 48) of each run as a dashed line.
# Variables: rev, vis (spectrum files; pairing's output is "l" + name), out.
set terminal pngcairo size 960,420 font "sans,10"
set output out
stats rev using 2 name "R" nooutput
stats vis using 2 name "V" nooutput
set multiplot layout 1,2
set title "Lyapunov spectra"
set xlabel "j"
set ylabel "lambda_j (1 / time unit)"
set xrange [-1:48]
set key top right
set grid
plot rev using 1:2 with points pt 7 ps 0.7 lc rgb "#1f77b4" title "reversible, mode 1", \
     vis using 1:2 with points pt 9 ps 0.8 lc rgb "#d62728" title "viscous, mode 0"
set title "pair half-sums (lambda_j + lambda_{47-j}) / 2"
set ylabel "half-sum (1 / time unit)"
set xrange [-1:24]
set key bottom left
# The first 24 lines of pairing's output hold the half-sums, labelled j = 23 ... 0.
plot "l".rev every ::0::23 using 1:2 with linespoints pt 7 ps 0.6 lw 1.5 lc rgb "#1f77b4" title "reversible", \
     "l".vis every ::0::23 using 1:2 with linespoints pt 9 ps 0.7 lw 1.5 lc rgb "#d62728" title "viscous", \
     R_sum / 48 with lines dt 2 lc rgb "#1f77b4" title "reversible, sum / 48", \
     V_sum / 48 with lines dt 2 lc rgb "#d62728" title "viscous, sum / 48"
unset multiplot

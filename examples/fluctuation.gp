# The fluctuation test of the reversible run: histogram's (ln P(s) - ln P(-s))
# / (tau <sigma>) against s, which the fluctuation relation puts on the line of
# slope 1, next to the histogram P(s) itself.
# Variables: hist (AP file), fluct (AF file), scale (8192 tau / block: brings
# the test to the block length when histogram's integer tau cannot), tau_block
# (block length in time units), out.
set terminal pngcairo size 900,400 font "sans,10"
set output out
set multiplot layout 1,2
set title sprintf("histogram of s = sigma_{/Symbol t} / <sigma>, {/Symbol t} = %g", tau_block)
set xlabel "s"
set ylabel "P(s) / max P"
set logscale y
set grid
plot hist using 1:2 with steps lw 1.5 lc rgb "#1f77b4" notitle
unset logscale y
set title "fluctuation test"
set ylabel "(ln P(s) - ln P(-s)) / (tau <sigma>)"
set xrange [0:1.55]
set key top left
plot fluct using 1:($2*scale):($3*scale) with yerrorbars pt 7 ps 0.6 lc rgb "#1f77b4" title "reversible run", \
     x with lines lw 1.5 lc rgb "#555555" title "slope 1"
unset multiplot

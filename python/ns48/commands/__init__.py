"""The ns48-* commands, one module each (ns48-plot-run: plot_run): run() is
the command's entry point, also as python3 -m ns48.commands.NAME."""

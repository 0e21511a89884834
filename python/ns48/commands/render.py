"""Pictures of the vorticity of snapshots: one PNG per state and an animation.

usage: ns48-render PATH ... [--out DIR] [--grid N] [--velocity none|streamlines|arrows]
                   [--last] [--animation FILE | --no-animation] [--fps F]

Each PATH is a state file, a snapshots directory, or a run directory (its
snapshots, or its final state when it has none). The vorticity is evaluated
exactly from the state's coefficients (those of its truncation: 48 of
|k1|, |k2| <= 3, or of the window the state file's records fill) on an N x N
grid (default 256), drawn with a
diverging palette centred on zero whose limits are shared by all pictures.
--last draws only the last state of each PATH (a run's last snapshot), and no animation.
An animation (default DIR/vorticity.gif, through Pillow; .mp4 goes through
ffmpeg) is written when there is more than one state.
Exit status: 0 done, 2 bad input.
"""
import os

import ns48
from ns48 import cli


def frames_of(path):
    """[(title, state, file stem)] of a state file, snapshots directory or run directory."""
    if os.path.isfile(path):
        return [(os.path.basename(path), ns48.read_state(path), os.path.basename(path))]
    name = os.path.basename(os.path.normpath(path))
    d = ns48.layout.of_run(path)
    state = os.path.join(path, d.name(d.state_file))
    snapshots_directory = os.path.join(path, d.name("snapshots")) if d.describes("snapshots") else None
    is_run = (snapshots_directory is not None and os.path.isdir(snapshots_directory)) or any(
        os.path.isfile(os.path.join(path, d.name(key))) for key in (d.state_file, "options", "summary", "observables"))
    snapshots = (ns48.read_snapshots(snapshots_directory, d) if snapshots_directory else []) if is_run else \
        ns48.read_snapshots(path)
    if snapshots:
        return [(f"{name}: t = {t:g}", u, f"{name}-{step:012d}") for step, t, u in snapshots]
    if os.path.isfile(state):
        return [(f"{name}: final state", ns48.read_state(state, d), f"{name}-final")]
    raise FileNotFoundError(f"{path}: no snapshots and no state")


def main():
    p = cli.parser(__doc__)
    p.add_argument("paths", nargs="+", metavar="PATH", help="a state file, a snapshots directory or a run directory")
    p.add_argument("--out", default="render", metavar="DIR", help="where the pictures go (default: render)")
    p.add_argument("--grid", type=int, default=256, metavar="N", help="points per side of the grid (default: 256)")
    p.add_argument("--velocity", choices=["none", "streamlines", "arrows"], default="none",
                   help="the velocity drawn over the vorticity (default: none)")
    p.add_argument("--last", action="store_true", help="only the last state of each PATH, and no animation")
    movie = p.add_mutually_exclusive_group()
    movie.add_argument("--animation", metavar="FILE",
                       help="the animation's file, .gif or .mp4 (default: DIR/vorticity.gif, else DIR/vorticity.mp4)")
    movie.add_argument("--no-animation", action="store_true", help="no animation, however many states")
    p.add_argument("--fps", type=float, default=5, metavar="F", help="frames per second of the animation (default: 5)")
    a = p.parse_args()
    if a.grid < 8:
        raise ns48.InputError(f"--grid {a.grid}: at least 8 points per side are needed")
    frames = [f for path in a.paths for f in (frames_of(path)[-1:] if a.last else frames_of(path))]
    from ns48 import render
    movie = None
    if len(frames) > 1 and not (a.no_animation or a.last):
        movie = a.animation or os.path.join(a.out, render.default_animation_name() or "vorticity.gif")
        render.animation_writer(movie)  # fails before any work when it cannot be written
    os.makedirs(a.out, exist_ok=True)
    paths = [os.path.join(a.out, f"{stem}.png") for _, _, stem in frames]
    render.write_pictures([(t, u) for t, u, _ in frames], paths, a.grid, a.velocity)
    print(f"{len(paths)} picture(s) in {a.out}")
    if movie:
        writer = render.write_animation([(t, u) for t, u, _ in frames], movie, a.grid, a.velocity, a.fps)
        print(f"animation: {movie} ({writer})")
    return 0


def run():
    """The command ns48-render."""
    cli.run(main, "ns48-render")


if __name__ == "__main__":
    run()

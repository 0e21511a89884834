"""Pictures of the vorticity of states: PNG per state and an animation."""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib import animation  # noqa: E402

from . import flow  # noqa: E402
from .errors import InputError  # noqa: E402

VELOCITY_GRID = 64  # streamlines and arrows need no finer grid
ARROWS = 24


def animation_writer(path):
    """The matplotlib writer for an animation file: Pillow for .gif, ffmpeg for .mp4."""
    name = {".gif": "pillow", ".mp4": "ffmpeg"}.get(path[path.rfind("."):].lower())
    if name is None:
        raise InputError(f"{path}: an animation is a .gif or an .mp4 file")
    if not animation.writers.is_available(name):
        raise InputError(f"{path}: the {name} writer is not available (install python3-pil or ffmpeg)")
    return name


def default_animation_name():
    """vorticity.gif when Pillow is there, else vorticity.mp4 (ffmpeg), else None."""
    for name, file in (("pillow", "vorticity.gif"), ("ffmpeg", "vorticity.mp4")):
        if animation.writers.is_available(name):
            return file
    return None


class VorticityFigure:
    """One figure that draws states one after the other with a shared colour
    scale: a diverging palette centred on zero, limits +-`limit`."""

    def __init__(self, limit, n, velocity):
        self.n, self.velocity = n, velocity
        self.fig, self.ax = plt.subplots(figsize=(6, 5.2))
        extent = [0, 2 * np.pi, 0, 2 * np.pi]
        self.image = self.ax.imshow(np.zeros((n, n)), origin="lower", extent=extent, cmap="RdBu_r",
                                    vmin=-limit, vmax=limit, interpolation="bilinear")
        self.fig.colorbar(self.image, ax=self.ax, label="vorticity omega")
        self.ax.set(xlabel="x2", ylabel="x1")
        self.overlay = []

    def draw(self, u, title):
        self.image.set_data(flow.vorticity(u, self.n))
        for artist in self.overlay:
            artist.remove()
        self.overlay = self._velocity(u)
        self.ax.set_title(title)

    def _velocity(self, u):
        if self.velocity == "none":
            return []
        x = flow.grid(VELOCITY_GRID)
        v1, v2 = flow.velocity(u, VELOCITY_GRID)
        if self.velocity == "arrows":
            step = VELOCITY_GRID // ARROWS
            return [self.ax.quiver(x[::step], x[::step], v2[::step, ::step], v1[::step, ::step], color="k")]
        before = set(self.ax.patches)
        lines = self.ax.streamplot(x, x, v2, v1, color="k", linewidth=0.6, density=1.2, arrowsize=0.7)
        return [lines.lines] + [a for a in self.ax.patches if a not in before]  # the arrow heads

    def save(self, path):
        self.fig.savefig(path, dpi=100)

    def close(self):
        plt.close(self.fig)


def render(frames, n=256, velocity="none"):
    """A VorticityFigure for frames [(title, state)], its scale the largest |omega| over all."""
    limit = max(np.abs(flow.vorticity(u, n)).max() for _, u in frames)
    return VorticityFigure(limit, n, velocity)


def write_pictures(frames, paths, n=256, velocity="none"):
    """One PNG per frame (title, state), all on the same colour scale."""
    figure = render(frames, n, velocity)
    for (title, u), path in zip(frames, paths):
        figure.draw(u, title)
        figure.save(path)
    figure.close()


def write_animation(frames, path, n=256, velocity="none", fps=5):
    """The frames (title, state) as one animation (.gif or .mp4)."""
    writer = animation_writer(path)
    figure = render(frames, n, velocity)
    movie = animation.FuncAnimation(figure.fig, lambda i: figure.draw(*frames[i][::-1]), frames=len(frames))
    movie.save(path, writer=writer, fps=fps, dpi=80)
    figure.close()
    return writer

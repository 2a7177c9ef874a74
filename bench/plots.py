"""CSV and SVG output shared by the benchmark scripts: every benchmark writes
its raw figures as CSV and one picture under bench/results/."""

import csv
import os
import pathlib
import platform
import subprocess
from typing import Iterable, Sequence

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402

RESULTS = pathlib.Path(__file__).resolve().parent / "results"


def machine() -> str:
    """A short description of the machine a figure came from."""
    cpu = "unknown CPU"
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    rev = ""
    try:
        rev = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                             text=True, cwd=RESULTS.parent, timeout=5).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        pass
    return f"{os.cpu_count()} × {cpu}, Linux {platform.release()}" + (f", commit {rev}" if rev else "")


def write_csv(name: str, header: Sequence[str], rows: Iterable[Sequence]) -> pathlib.Path:
    RESULTS.mkdir(parents=True, exist_ok=True)
    path = RESULTS / f"{name}.csv"
    with path.open("w", newline="") as f:
        w = csv.writer(f)
        w.writerow(header)
        w.writerows(rows)
    return path


def figure(ncols: int, title: str, width: float = 5.0):
    fig, axes = plt.subplots(1, ncols, figsize=(width * ncols, 3.8), squeeze=False)
    fig.suptitle(title, fontsize=11)
    fig.text(0.99, 0.01, machine(), ha="right", va="bottom", fontsize=7, color="gray")
    return fig, axes[0]


def bars(ax, groups: Sequence[str], series: dict[str, Sequence[float]], ylabel: str) -> None:
    """Grouped bars: one group per label, one bar per series."""
    n = len(series)
    width = 0.8 / max(n, 1)
    for i, (name, values) in enumerate(series.items()):
        xs = [g + (i - (n - 1) / 2) * width for g in range(len(groups))]
        rects = ax.bar(xs, values, width, label=name)
        ax.bar_label(rects, fmt="%.1f", fontsize=7)
    ax.set_xticks(range(len(groups)), groups)
    ax.set_ylabel(ylabel)
    ax.legend(fontsize=8)


def cdf(ax, samples: dict[str, Sequence[float]], xlabel: str) -> None:
    """Cumulative distributions, log x, with p50 and p99 marked."""
    for name, values in samples.items():
        xs = sorted(values)
        if not xs:
            continue
        ys = [(i + 1) / len(xs) for i in range(len(xs))]
        line, = ax.plot(xs, ys, label=name, drawstyle="steps-post")
        for q in (0.5, 0.99):
            x = xs[min(len(xs) - 1, int(q * len(xs)))]
            ax.plot([x], [q], "o", color=line.get_color(), markersize=3)
    ax.set_xscale("log")
    ax.set_xlabel(xlabel)
    ax.set_ylabel("fraction of round trips")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)


def curves(ax, xs: Sequence[float], series: dict[str, Sequence[float]], xlabel: str,
           ylabel: str) -> None:
    for name, ys in series.items():
        ax.plot(xs, ys, marker="o", label=name)
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8)


def save(fig, name: str) -> pathlib.Path:
    RESULTS.mkdir(parents=True, exist_ok=True)
    path = RESULTS / f"{name}.svg"
    fig.tight_layout(rect=(0, 0.03, 1, 0.95))
    fig.savefig(path, metadata={"Date": None})
    plt.close(fig)
    return path

#!/usr/bin/python3
"""Control-channel benchmark with its figures: runs build/bench/control_bench
(PING/PONG through a running sidecar next to a bare Unix-socket server, in
the same run) a few rounds and writes bench/results/control.csv and
control.svg (medians of the rounds, sidecar beside the bare server).

Usage: bench/control_bench.py [rounds, default 3]
"""

import os
import pathlib
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
import plots  # noqa: E402

BENCH_DIR = pathlib.Path(os.environ.get("LUNVO_BENCH_DIR", str(ROOT / "build" / "bench")))


def one_round() -> dict[str, tuple[float, float, str]]:
    """measure -> (sidecar, bare, unit) from one run's table."""
    out = subprocess.run([str(BENCH_DIR / "control_bench")], capture_output=True, text=True,
                         check=True, timeout=600).stdout
    rows = {}
    for line in out.splitlines():
        parts = line.split()
        # "<measure words> <sidecar> <bare> <unit> <ratio>"
        if len(parts) < 5 or parts[0] == "measure" or line.startswith("("):
            continue
        try:
            sidecar, bare = float(parts[-4]), float(parts[-3])
        except ValueError:
            continue
        rows[" ".join(parts[:-4])] = (sidecar, bare, parts[-2])
    return rows


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    runs = [one_round() for _ in range(rounds)]
    measures = list(runs[0])
    table = []
    for m in measures:
        s = statistics.median(r[m][0] for r in runs)
        b = statistics.median(r[m][1] for r in runs)
        table.append((m, s, b, runs[0][m][2], s / b))
    print(f"{'measure (median of ' + str(rounds) + ')':<40} {'sidecar':>12} {'bare':>12} "
          f"{'unit':<9} {'ratio':>6}")
    for m, s, b, unit, ratio in table:
        print(f"{m:<40} {s:>12.1f} {b:>12.1f} {unit:<9} {ratio:>6.2f}")
    plots.write_csv("control", ["measure", "sidecar", "bare", "unit", "ratio", "rounds"],
                    [(m, f"{s:.2f}", f"{b:.2f}", u, f"{r:.3f}", rounds) for m, s, b, u, r in table])

    fig, axes = plots.figure(3, "Control channel: the sidecar beside a bare Unix-socket server")
    groups = [(0, "us", "round trip (µs)", lambda m: "round trip" in m),
              (1, "frames/s", "pipelined PING, frames/s", lambda m: m.endswith("frames/s")),
              (2, "MB/s", "pipelined PING, MB/s", lambda m: m.endswith("MB/s"))]
    for i, unit, label, pick in groups:
        rows = [t for t in table if pick(t[0]) and t[3] == unit]
        names = [t[0].replace("PING->PONG round trip ", "").replace("pipelined PING ", "")
                 .replace(" frames/s", "").replace(" MB/s", "") for t in rows]
        plots.bars(axes[i], names, {"sidecar": [t[1] for t in rows], "bare": [t[2] for t in rows]},
                   label)
    print(plots.save(fig, "control"))


if __name__ == "__main__":
    main()

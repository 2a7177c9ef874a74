#!/usr/bin/python3
"""WebTransport layer benchmark with its figures: runs build/bench/h3_bench
(our client and server in one process, TCP loopback measured beside it in
the same run) a few rounds and writes bench/results/h3.csv and h3.svg
(medians of the rounds).

Usage: bench/h3_bench.py [MiB, default 256] [setups, default 20] [rounds, default 3]
"""

import os
import pathlib
import re
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
import plots  # noqa: E402

BENCH_DIR = pathlib.Path(os.environ.get("LUNVO_BENCH_DIR", str(ROOT / "build" / "bench")))
NUM = r"([0-9.]+)"


def one_round(mib: int, setups: int) -> dict[str, float]:
    out = subprocess.run([str(BENCH_DIR / "h3_bench"), str(mib), str(setups)],
                         capture_output=True, text=True, check=True, timeout=1200).stdout
    f: dict[str, float] = {}
    m = re.search(r"TCP loopback \(base\)\s+" + NUM + r"\s+" + NUM, out)
    f["tcp MiB/s"], f["tcp CPU s/GiB"] = float(m[1]), float(m[2])
    m = re.search(r"WebTransport stream\s+" + NUM + r"\s+" + NUM + r"\s+" + NUM, out)
    f["wt MiB/s"], f["wt CPU s/GiB"], f["wt server CPU s/GiB"] = float(m[1]), float(m[2]), float(m[3])
    m = re.search(NUM + r" messages/s", out)
    f["small messages/s"] = float(m[1])
    m = re.search(r"TCP connect \+ round trip " + NUM + r" ms.*CONNECT 200 " + NUM + " ms", out)
    f["tcp setup ms"], f["wt setup ms"] = float(m[1]), float(m[2])
    m = re.search(NUM + r" connections/s, " + NUM + r" sessions/s", out)
    f["connections/s"], f["sessions/s"] = float(m[1]), float(m[2])
    return f


def main() -> None:
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    setups = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    runs = [one_round(mib, setups) for _ in range(rounds)]
    med = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
    for k, v in med.items():
        print(f"{k:<24} {v:>12.2f}")
    print(f"{'throughput ratio to TCP':<24} {med['wt MiB/s'] / med['tcp MiB/s']:>12.3f}")
    plots.write_csv("h3", ["figure", "median", "rounds"] + [f"round {i + 1}" for i in range(rounds)],
                    [(k, f"{v:.3f}", rounds, *(f"{r[k]:.3f}" for r in runs)) for k, v in med.items()])

    fig, axes = plots.figure(3, f"WebTransport layer beside TCP loopback ({mib} MiB, median of {rounds})")
    plots.bars(axes[0], ["MiB/s"], {"TCP": [med["tcp MiB/s"]], "WebTransport": [med["wt MiB/s"]]},
               "bulk one-way, MiB/s")
    plots.bars(axes[1], ["all", "server"],
               {"TCP": [med["tcp CPU s/GiB"], 0], "WebTransport": [med["wt CPU s/GiB"],
                                                                   med["wt server CPU s/GiB"]]},
               "CPU seconds per GiB")
    plots.bars(axes[2], ["setup ms"], {"TCP": [med["tcp setup ms"]], "WebTransport": [med["wt setup ms"]]},
               "connection setup, ms")
    print(plots.save(fig, "h3"))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Certificate store benchmark with its figures: runs build/bench/cert_store_bench
(Google Benchmark: a handshake's cached lookup beside signing a window's
certificate) and writes bench/results/cert_store.csv and cert_store.svg.

Usage: bench/cert_store_bench.py
"""

import csv
import io
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
import plots  # noqa: E402

BENCH_DIR = pathlib.Path(os.environ.get("LUNVO_BENCH_DIR", str(ROOT / "build" / "bench")))


def main() -> None:
    out = subprocess.run([str(BENCH_DIR / "cert_store_bench"), "--benchmark_format=csv",
                          "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
                         capture_output=True, text=True, check=True, timeout=600).stdout
    text = out[out.index("name,"):]
    rows = [r for r in csv.DictReader(io.StringIO(text)) if r["name"].endswith("_median")]
    table = [(r["name"].removesuffix("_median"), float(r["real_time"]), r["time_unit"]) for r in rows]
    for name, t, unit in table:
        print(f"{name:<48} {t:>14.1f} {unit}")
    plots.write_csv("cert_store", ["benchmark", "median real time", "unit"],
                    [(n, f"{t:.3f}", u) for n, t, u in table])
    fig, axes = plots.figure(1, "Certificate store: time per call (median of 3)", width=8)
    names = [n.replace("BM_", "").replace("/real_time", "") for n, _, _ in table]
    plots.bars(axes[0], names, {"time per call": [t for _, t, _ in table]}, f"{table[0][2]} (log)")
    axes[0].set_yscale("log")
    axes[0].tick_params(axis="x", labelsize=7)
    print(plots.save(fig, "cert_store"))


if __name__ == "__main__":
    main()

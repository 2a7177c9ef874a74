#!/usr/bin/python3
"""Where the time from CONNECT to STATUS "connected" goes.

Two sidecars, one in each of two namespaces joined by a veth pair (as
bench/rtc_bench.py sets them up); a C++ host (rtc_relay_bench --timeline)
passes the signalling on at once (holding only candidates that come before
their description) and notes when each step reached it. The sidecars' log
records of the same connection are placed between those steps, so every
gap is a time one of the parties spent. The first connection of a sidecar
also starts the WebRTC stack; later ones (new client sessions, same
processes) do not, so both are shown.

Usage: bench/rtc_connect_timeline.py [runs, default 10] [sidecar binary]
"""

import datetime
import json
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench"))

import host as host_driver  # noqa: E402
from rtc_bench import RELAY, SIDECAR, Topology  # noqa: E402

# The sidecars' records that mark a step of the setup.
STEPS = {
    "CONNECT": "decoded CONNECT",
    "Connection state changed": None,  # named by its state
    "Data channel opened": "data channel open",
}


def ns_of(stamp: str) -> int:
    """A log record's RFC 3339 time as nanoseconds since the epoch."""
    base, frac, zone = re.fullmatch(r"(.*?)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)", stamp).groups()
    t = datetime.datetime.fromisoformat(base + ("+00:00" if zone == "Z" else zone))
    return int(t.timestamp()) * 1_000_000_000 + int(((frac or "") + "0" * 9)[:9])


def one(sc_a, sc_b, marks_before: dict) -> list[tuple[str, int]]:
    out = subprocess.run([RELAY, sc_a.socket_path, sc_b.socket_path, "--timeline"],
                         capture_output=True, text=True, timeout=120, check=True)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    steps = [(name, ns) for name, ns in result["timeline"]]
    for side, sc in (("A", sc_a), ("B", sc_b)):
        records = sc.records[marks_before[side]:]
        marks_before[side] = len(sc.records)
        for r in records:
            if r["msg"] not in STEPS:
                continue
            label = STEPS[r["msg"]] or f"state {r['state']}"
            steps.append((f"{label} in {side}", ns_of(r["time"])))
    steps.sort(key=lambda s: s[1])
    start = next(ns for name, ns in steps if name == "CONNECT to A")
    return [(name, ns - start) for name, ns in steps]


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    binary = sys.argv[2] if len(sys.argv) > 2 else SIDECAR
    first: list[list[tuple[str, int]]] = []
    later: list[list[tuple[str, int]]] = []
    with Topology() as topo, tempfile.TemporaryDirectory() as tmp:
        for r in range(runs):
            a = host_driver.Sidecar(binary, f"{tmp}/a{r}.sock", prefix=topo.prefix(topo.a))
            b = host_driver.Sidecar(binary, f"{tmp}/b{r}.sock", prefix=topo.prefix(topo.b))
            try:
                a.wait_listening(20)
                b.wait_listening(20)
                marks = {"A": len(a.records), "B": len(b.records)}
                first.append(one(a, b, marks))
                for _ in range(3):
                    later.append(one(a, b, marks))
            finally:
                a.stop()
                b.stop()
    for title, timelines in (("first connection of a sidecar", first),
                             ("later connections", later)):
        print(f"-- {title}: median ms after CONNECT reached A's socket ({len(timelines)} runs)")
        names: dict[str, list[float]] = {}
        order: list[str] = []
        for t in timelines:
            for name, ns in t:
                if name not in names:
                    names[name] = []
                    order.append(name)
                names[name].append(ns / 1e6)
        rows = sorted(order, key=lambda n: statistics.median(names[n]))
        for name in rows:
            print(f"{statistics.median(names[name]):8.1f}  {name}")


if __name__ == "__main__":
    main()

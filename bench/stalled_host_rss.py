#!/usr/bin/python3
"""Memory of a sidecar whose host stops reading while a remote peer floods.

Two sidecars in two network namespaces joined by a veth pair (as the
end-to-end tests make them), one connection between them. Host A stops
reading; host B sends 64 KiB messages as fast as FLOW lets it for the stall;
sidecar A's resident memory is sampled every half second. Then host A reads
again and the script reports what it got for the connection.

Usage: bench/stalled_host_rss.py [stall seconds, default 20] [sidecar binary]
Prints one line per sample ("t_s rss_mb") and a summary line as JSON.
"""

import json
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import rtc_support  # noqa: E402
from rtc_support import Flood, NetnsPair, Pair, rss_mb  # noqa: E402


def main() -> None:
    stall = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
    if len(sys.argv) > 2:
        rtc_support.sidecar_binary = lambda: sys.argv[2]
    netns = NetnsPair()
    netns.create()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            pair = Pair(netns, pathlib.Path(tmp))
            try:
                run(pair, stall)
            finally:
                pair.close()
    finally:
        netns.destroy()


def run(pair: Pair, stall: float) -> None:
    pair.open("c1")
    pid = pair.sc_a.proc.pid
    base = rss_mb(pid)
    pair.a.stop_reading()
    flood = Flood(pair.b, "c1").start()
    start = time.monotonic()
    samples = []
    while time.monotonic() - start < stall:
        t = time.monotonic() - start
        try:
            samples.append((round(t, 1), round(rss_mb(pid), 1)))
        except FileNotFoundError:
            break  # the process is gone
        print(f"{samples[-1][0]:6.1f} {samples[-1][1]:8.1f}", flush=True)
        time.sleep(0.5)
    flood.stop()
    pair.a.resume_reading()
    try:
        pair.a.ping(timeout=30)
        answered = True
    except TimeoutError:
        answered = False
    try:
        pair.a.wait_status("c1", "closed", timeout=30)
    except TimeoutError:
        pass  # the connection survived the stall
    print(json.dumps({
        "rss_before_mb": round(base, 1),
        "rss_peak_mb": max(r for _, r in samples),
        "growth_mb": round(max(r for _, r in samples) - base, 1),
        "flooded_mib": flood.sent // 16,
        "statuses": pair.a.statuses("c1"),
        "ping_answered_after": answered,
    }))


if __name__ == "__main__":
    main()

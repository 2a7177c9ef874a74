#!/usr/bin/python3
"""WebRTC relay benchmark.

Runs, in one network namespace of its own (libwebrtc ignores loopback), side
by side and alternately:
  - the baseline: two libwebrtc peer connections in one process with no
    sidecar around them (build/bench/rtc_native_bench);
  - the relay: host -> sidecar -> WebRTC -> sidecar -> host, two sidecar
    processes driven by one C++ host (build/bench/rtc_relay_bench) that
    honours FLOW.
Prints throughput for 16 KiB and 64 KiB messages with the relay/baseline
ratio, 64-byte echo round trips (p50/p99), the time from CONNECT to STATUS
"connected", and the resident memory per connection with 100 live
connections.

With LUNVO_BASELINE_SIDECAR set to another build's sidecar binary, that
build's relay is measured too, alternating with this one, so before and
after sit side by side in one run. Raw figures go to
bench/results/rtc_relay.csv (and rtc_relay_rtt.csv, every round trip), the
picture to bench/results/rtc_relay.svg.

Usage: bench/rtc_bench.py [MiB per run, default 200] [rounds, default 2]
"""

import json
import os
import pathlib
import secrets
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import host as host_driver  # noqa: E402
import plots  # noqa: E402
from rtc_support import Host, Sidecar, run  # noqa: E402

sys.path.insert(0, str(ROOT / "bench"))
BENCH_DIR = pathlib.Path(os.environ.get("LUNVO_BENCH_DIR", str(ROOT / "build" / "bench")))
SIDECAR = os.environ.get("LUNVO_SIDECAR_BIN", str(ROOT / "build" / "lunvo-sidecar"))
NATIVE = str(BENCH_DIR / "rtc_native_bench")
RELAY = str(BENCH_DIR / "rtc_relay_bench")


class Namespace:
    """One namespace with a veth pair whose end A holds 10.77.0.1/24."""

    def __init__(self) -> None:
        self.name = f"lunvo-bench-{secrets.token_hex(3)}"

    def __enter__(self) -> "Namespace":
        run("ip", "netns", "add", self.name)
        run("ip", "-n", self.name, "link", "add", "va", "type", "veth", "peer", "name", "vb")
        run("ip", "-n", self.name, "addr", "add", "10.77.0.1/24", "dev", "va")
        for dev in ("va", "vb", "lo"):
            run("ip", "-n", self.name, "link", "set", dev, "up")
        return self

    def __exit__(self, *exc) -> None:
        subprocess.run(["ip", "netns", "del", self.name], check=False)

    def prefix(self) -> list[str]:
        return ["ip", "netns", "exec", self.name]


def native(ns: Namespace, total: int) -> dict:
    out = subprocess.run(ns.prefix() + [NATIVE, str(total)], capture_output=True, text=True,
                         timeout=300, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def relay_run(ns: Namespace, tmp: pathlib.Path, total: int, binary: str = SIDECAR) -> dict:
    """Two fresh sidecars driven by the C++ host of rtc_relay_bench."""
    a = host_driver.Sidecar(binary, str(tmp / "a.sock"), prefix=ns.prefix())
    b = host_driver.Sidecar(binary, str(tmp / "b.sock"), prefix=ns.prefix())
    a.wait_listening(20)
    b.wait_listening(20)
    try:
        out = subprocess.run([RELAY, a.socket_path, b.socket_path, str(total)],
                             capture_output=True, text=True, timeout=300, check=True)
        return json.loads(out.stdout.strip().splitlines()[-1])
    finally:
        a.stop()
        b.stop()


class Relay:
    def __init__(self, ns: Namespace, tmp: pathlib.Path) -> None:
        self.sc_a = Sidecar(str(tmp / "a.sock"), ns.prefix())
        self.sc_b = Sidecar(str(tmp / "b.sock"), ns.prefix())
        self.a, self.b = Host(self.sc_a.socket_path), Host(self.sc_b.socket_path)
        self.a.relay_to, self.b.relay_to = self.b, self.a
        for h in (self.a, self.b):
            h.keep_data = False
            h.config([])
        self.n = 0

    def open(self) -> tuple[str, float]:
        self.n += 1
        cid = f"c{self.n}"
        t0 = time.monotonic()
        self.b.connect(cid, initiator=False)
        self.a.connect(cid, initiator=True)
        self.a.wait_status(cid, "connected", timeout=30)
        t1 = time.monotonic()
        self.b.wait_status(cid, "connected", timeout=30)
        return cid, (t1 - t0) * 1000

    def rss_kib(self) -> int:
        for line in pathlib.Path(f"/proc/{self.sc_a.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def close(self) -> None:
        for h in (self.a, self.b):
            h.close()
        for sc in (self.sc_a, self.sc_b):
            sc.stop()


def report(results: dict, connects: list, before: int, after: int, rounds: int, mib: int) -> None:
    def med(kind, key):
        return statistics.median(r[key] for r in results[kind])

    print(f"runs: {rounds} x {mib} MiB per message size, both sidecars and the baseline in one namespace")
    relays = [k for k in results if k != "native"]
    for kind in relays:
        print(f"-- {kind}")
        for key, label in (("mbps_16k", "16 KiB messages"), ("mbps_64k", "64 KiB messages")):
            n, s = med("native", key), med(kind, key)
            print(f"throughput {label}: relay {s:.1f} MB/s, libwebrtc alone {n:.1f} MB/s, "
                  f"ratio {s / n:.2f}")
        for key, label in (("rtt_p50_us", "echo RTT p50"), ("rtt_p99_us", "echo RTT p99")):
            n, s = med("native", key), med(kind, key)
            print(f"{label} (64 B): relay {s:.0f} us, libwebrtc alone {n:.0f} us, "
                  f"ratio {s / n:.2f}, added {s - n:.0f} us")
    n, s = med("native", "connect_ms"), med("relay", "connect_ms")
    print(f"CONNECT to STATUS connected: relay {s:.0f} ms (median of 100 more: "
          f"{statistics.median(connects):.0f} ms), libwebrtc offer to open {n:.0f} ms")
    print(f"resident memory per connection (100 live): {(after - before) / 100:.0f} KiB "
          f"(sidecar RSS {before} KiB with 1 connection, {after} KiB with 101)")

    keys = ("mbps_16k", "mbps_64k", "rtt_p50_us", "rtt_p99_us", "connect_ms")
    plots.write_csv("rtc_relay", ("round", "kind") + keys,
                    [(i, kind) + tuple(r[k] for k in keys)
                     for kind, rs in results.items() for i, r in enumerate(rs)])
    plots.write_csv("rtc_relay_rtt", ("kind", "round", "rtt_us"),
                    [(kind, i, us) for kind, rs in results.items() for i, r in enumerate(rs)
                     for us in r.get("rtt_us", [])])
    fig, (ax1, ax2) = plots.figure(2, "WebRTC: host → sidecar → libwebrtc → sidecar → host, "
                                      "next to two bare libwebrtc peers")
    plots.bars(ax1, ["16 KiB", "64 KiB"],
               {kind: [med(kind, "mbps_16k"), med(kind, "mbps_64k")] for kind in results},
               "MB/s, one way (median)")
    plots.cdf(ax2, {kind: [us for r in rs for us in r.get("rtt_us", [])]
                    for kind, rs in results.items()}, "64 B echo round trip, µs")
    print("wrote", plots.save(fig, "rtc_relay"))


def main() -> None:
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    total = mib << 20
    binaries = {"relay": SIDECAR}
    if os.environ.get("LUNVO_BASELINE_SIDECAR"):
        binaries["relay, baseline build"] = os.environ["LUNVO_BASELINE_SIDECAR"]
    results = {"native": [], **{kind: [] for kind in binaries}}
    with Namespace() as ns, tempfile.TemporaryDirectory() as tmp:
        for r in range(rounds):
            results["native"].append(native(ns, total))
            for k, (kind, binary) in enumerate(binaries.items()):
                run_dir = pathlib.Path(tmp) / f"r{r}-b{k}"
                run_dir.mkdir()
                results[kind].append(relay_run(ns, run_dir, total, binary))
        # Memory: 100 live connections between two sidecars.
        relay = Relay(ns, pathlib.Path(tmp))
        try:
            relay.open()
            before = relay.rss_kib()
            connects = [relay.open()[1] for _ in range(100)]
            after = relay.rss_kib()
        finally:
            relay.close()
    report(results, connects, before, after, rounds, mib)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""WebRTC relay benchmark.

Runs, in two network namespaces of its own joined by a veth pair (libwebrtc
ignores loopback), side by side and alternately:
  - the baseline: two bare libwebrtc peer connections, one process in each
    namespace, so that their traffic crosses the same link as the relay's
    (build/bench/rtc_native_bench --offer/--answer); and, for reference,
    the two peers in one process in namespace A (their packets never leave
    the host's own addresses);
  - the relay: host -> sidecar -> WebRTC -> sidecar -> host, one sidecar in
    each namespace, driven by one C++ host (build/bench/rtc_relay_bench)
    that honours FLOW.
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


class Topology:
    """Namespaces A (10.77.0.1/24) and B (10.77.0.2/24) joined by a veth pair."""

    def __init__(self) -> None:
        tag = secrets.token_hex(3)
        self.a, self.b = f"lunvo-bench-a-{tag}", f"lunvo-bench-b-{tag}"

    def __enter__(self) -> "Topology":
        run("ip", "netns", "add", self.a)
        run("ip", "netns", "add", self.b)
        run("ip", "-n", self.a, "link", "add", "va", "type", "veth", "peer", "name", "vb",
            "netns", self.b)
        for ns, dev, addr in ((self.a, "va", "10.77.0.1/24"), (self.b, "vb", "10.77.0.2/24")):
            run("ip", "-n", ns, "addr", "add", addr, "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")
        return self

    def __exit__(self, *exc) -> None:
        for ns in (self.a, self.b):
            subprocess.run(["ip", "netns", "del", ns], check=False)

    def prefix(self, ns: str) -> list[str]:
        return ["ip", "netns", "exec", ns]


def native(topo: Topology, total: int) -> dict:
    """Both bare peers in one process, in namespace A."""
    out = subprocess.run(topo.prefix(topo.a) + [NATIVE, str(total)], capture_output=True,
                         text=True, timeout=300, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def native_split(topo: Topology, total: int) -> dict:
    """One bare peer in each namespace; the socket pair carries the signalling."""
    import socket
    offer_end, answer_end = socket.socketpair()
    with offer_end, answer_end:
        answer = subprocess.Popen(
            topo.prefix(topo.b) + [NATIVE, str(total), "--answer", str(answer_end.fileno())],
            pass_fds=[answer_end.fileno()], stdout=subprocess.DEVNULL)
        try:
            out = subprocess.run(
                topo.prefix(topo.a) + [NATIVE, str(total), "--offer", str(offer_end.fileno())],
                pass_fds=[offer_end.fileno()], capture_output=True, text=True, timeout=300,
                check=True)
        finally:
            try:
                answer.wait(timeout=30)
            except subprocess.TimeoutExpired:
                answer.kill()
                answer.wait()
    return json.loads(out.stdout.strip().splitlines()[-1])


def relay_run(topo: Topology, tmp: pathlib.Path, total: int, binary: str = SIDECAR) -> dict:
    """Two fresh sidecars, one in each namespace, driven by the C++ host of
    rtc_relay_bench."""
    a = host_driver.Sidecar(binary, str(tmp / "a.sock"), prefix=topo.prefix(topo.a))
    b = host_driver.Sidecar(binary, str(tmp / "b.sock"), prefix=topo.prefix(topo.b))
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
    def __init__(self, topo: Topology, tmp: pathlib.Path) -> None:
        self.sc_a = Sidecar(str(tmp / "a.sock"), topo.prefix(topo.a))
        self.sc_b = Sidecar(str(tmp / "b.sock"), topo.prefix(topo.b))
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

    print(f"runs: {rounds} x {mib} MiB per message size; medians; the baseline is the bare "
          f"pair over the same veth link (one process per namespace)")
    base = "bare pair, two processes"
    for key, label in (("mbps_16k", "16 KiB MB/s"), ("mbps_64k", "64 KiB MB/s"),
                       ("rtt_p50_us", "echo p50 us"), ("rtt_p99_us", "echo p99 us")):
        row = ", ".join(f"{kind} {med(kind, key):.1f}" for kind in results)
        print(f"{label}: {row}")
    for kind in results:
        if kind == base:
            continue
        print(f"-- {kind} against the {base}")
        for key, label in (("mbps_16k", "16 KiB messages"), ("mbps_64k", "64 KiB messages")):
            n, s = med(base, key), med(kind, key)
            print(f"throughput {label}: {s:.1f} MB/s against {n:.1f} MB/s, ratio {s / n:.2f}")
        for key, label in (("rtt_p50_us", "echo RTT p50"), ("rtt_p99_us", "echo RTT p99")):
            n, s = med(base, key), med(kind, key)
            print(f"{label} (64 B): {s:.0f} us against {n:.0f} us, ratio {s / n:.2f}, "
                  f"added {s - n:.0f} us")
        n, s = med(base, "connect_ms"), med(kind, "connect_ms")
        print(f"connect: {s:.0f} ms against {n:.0f} ms (offer to open), ratio {s / n:.2f}")
    print(f"CONNECT to STATUS connected, 100 more connections: median "
          f"{statistics.median(connects):.0f} ms")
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
    results = {"bare pair, two processes": [], "bare pair, one process": [],
               **{kind: [] for kind in binaries}}
    with Topology() as topo, tempfile.TemporaryDirectory() as tmp:
        for r in range(rounds):
            results["bare pair, two processes"].append(native_split(topo, total))
            results["bare pair, one process"].append(native(topo, total))
            for k, (kind, binary) in enumerate(binaries.items()):
                run_dir = pathlib.Path(tmp) / f"r{r}-b{k}"
                run_dir.mkdir()
                results[kind].append(relay_run(topo, run_dir, total, binary))
        # Memory: 100 live connections between two sidecars.
        relay = Relay(topo, pathlib.Path(tmp))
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

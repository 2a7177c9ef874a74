#!/usr/bin/python3
"""WebRTC through a TURN relay beside the direct path.

Two sidecars, each in a home behind its own NAT router with coturn on the
public side (tests/e2e/nat_net.py), driven by the C++ host of
rtc_relay_bench (host -> sidecar A -> WebRTC -> sidecar B -> host, FLOW
honoured). Three paths, alternating round by round, each run in a fresh
network:
  - direct:   both routers endpoint-independent, STUN only: the data goes
              from NAT to NAT (server-reflexive candidates); the baseline;
  - TURN/UDP: both routers symmetric, TURN over UDP: every packet goes
              through the relay;
  - TURN/TCP: UDP blocked at both routers, TURN over TCP.
Each run checks that its route is the one intended (the "Route at connect"
record and the routers' byte counters).

Prints, per path, bulk throughput with 16 KiB and 64 KiB messages, 64-byte
echo round trips (p50, p99) and CONNECT to STATUS "connected", with the
ratio to the direct path. Raw figures go to bench/results/rtc_turn.csv
(and rtc_turn_rtt.csv, every round trip), the picture to
bench/results/rtc_turn.svg.

Usage: bench/rtc_turn_bench.py [MiB per run, default 50] [rounds, default 3]
"""

import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench"))

import host as host_driver  # noqa: E402
import plots  # noqa: E402
from nat_net import nat_net  # noqa: E402

BENCH_DIR = pathlib.Path(os.environ.get("LUNVO_BENCH_DIR", str(ROOT / "build" / "bench")))
SIDECAR = os.environ.get("LUNVO_SIDECAR_BIN", str(ROOT / "build" / "lunvo-sidecar"))
RELAY = str(BENCH_DIR / "rtc_relay_bench")

# path: (router kinds, the ICE server each side gets, whether it relays)
PATHS = {
    "direct": (("eim", "eim"), "stun", False),
    "TURN/UDP": (("symmetric", "symmetric"), "udp", True),
    "TURN/TCP": (("no-udp", "no-udp"), "tcp", True),
}


def server_spec(net, kind: str) -> str:
    s = net.stun() if kind == "stun" else net.turn_server(kind)
    return "|".join([s["urls"][0], s.get("username", ""), s.get("credential", "")])


def one_run(path: str, workdir: pathlib.Path, total: int) -> dict:
    (nat_a, nat_b), server, relayed = PATHS[path]
    with nat_net(workdir, nat_a, nat_b) as net:
        a = host_driver.Sidecar(SIDECAR, str(workdir / "a.sock"), prefix=net.exec_prefix(net.a))
        b = host_driver.Sidecar(SIDECAR, str(workdir / "b.sock"), prefix=net.exec_prefix(net.b))
        try:
            a.wait_listening(20)
            b.wait_listening(20)
            spec = server_spec(net, server)
            out = subprocess.run([RELAY, a.socket_path, b.socket_path, str(total), spec, spec],
                                 capture_output=True, text=True, timeout=600, check=True)
            result = json.loads(out.stdout.strip().splitlines()[-1])
            counters = net.counters(0)
            first = a.wait_log("Route at connect", 10)["route"].split(", ")[0]
        finally:
            a.stop()
            b.stop()
    # The path really taken: the selected pair, and where A's bytes went.
    via_turn = counters["to_turn"] > counters["to_peer"]
    if ("relay/" in first) != relayed or via_turn != relayed:
        raise RuntimeError(f"{path}: unexpected route {first!r}, counters {counters}")
    result["route"] = first
    return result


def report(results: dict, rounds: int, mib: int) -> None:
    def med(kind, key):
        return statistics.median(r[key] for r in results[kind])

    print(f"runs: {rounds} x {mib} MiB per message size and path, each in a fresh network")
    for kind in results:
        print(f"-- {kind}: {results[kind][0]['route']}")
        for key, label in (("mbps_16k", "16 KiB messages"), ("mbps_64k", "64 KiB messages")):
            d, s = med("direct", key), med(kind, key)
            print(f"throughput {label}: {s:.1f} MB/s, direct {d:.1f} MB/s, ratio {s / d:.2f}")
        for key, label in (("rtt_p50_us", "echo RTT p50"), ("rtt_p99_us", "echo RTT p99")):
            d, s = med("direct", key), med(kind, key)
            print(f"{label} (64 B): {s:.0f} us, direct {d:.0f} us, ratio {s / d:.2f}, "
                  f"added {s - d:.0f} us")
        print(f"CONNECT to STATUS connected: {med(kind, 'connect_ms'):.0f} ms")

    keys = ("mbps_16k", "mbps_64k", "rtt_p50_us", "rtt_p99_us", "connect_ms")
    plots.write_csv("rtc_turn", ("round", "path") + keys,
                    [(i, kind) + tuple(r[k] for k in keys)
                     for kind, rs in results.items() for i, r in enumerate(rs)])
    plots.write_csv("rtc_turn_rtt", ("path", "round", "rtt_us"),
                    [(kind, i, us) for kind, rs in results.items() for i, r in enumerate(rs)
                     for us in r.get("rtt_us", [])])
    fig, (ax1, ax2) = plots.figure(2, "WebRTC between two sidecars behind NATs: "
                                      "direct (STUN) beside a TURN relay")
    plots.bars(ax1, ["16 KiB", "64 KiB"],
               {kind: [med(kind, "mbps_16k"), med(kind, "mbps_64k")] for kind in results},
               "MB/s, one way (median)")
    plots.cdf(ax2, {kind: [us for r in rs for us in r.get("rtt_us", [])]
                    for kind, rs in results.items()}, "64 B echo round trip, µs")
    print("wrote", plots.save(fig, "rtc_turn"))


def main() -> None:
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    results: dict[str, list] = {path: [] for path in PATHS}
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(rounds):
            for k, path in enumerate(PATHS):
                workdir = pathlib.Path(tmp) / f"r{r}-p{k}"
                workdir.mkdir()
                results[path].append(one_run(path, workdir, mib << 20))
    report(results, rounds, mib)


if __name__ == "__main__":
    main()

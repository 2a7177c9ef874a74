#!/usr/bin/python3
"""Goodput on an impaired path: loss and added round trip.

Three namespaces, client / router / server (tests/e2e/impair_net.py): the
router drops packets at random (nftables, numgen) and, for the round-trip
figures, holds every frame half the added round trip each way
(build/bench/net_delay; the kernel here has no netem). On that path, side
by side in one run, rounds alternating the builds' order:
  - a plain TCP transfer of the same bytes each way (build/src/webtransport/
    wt_transfer --tcp): the baseline;
  - WebTransport through the sidecar, both ways, with the project's own
    QUIC client (wt_transfer, no browser's cap) and with headless Chromium
    (its page in the client namespace);
  - the WebRTC relay, host -> sidecar -> sidecar -> host (two sidecars,
    build/bench/rtc_relay_bench --bulk), with this tree's build.
"up" is towards the server (client or page -> sidecar -> host), "down"
the sidecar's own sending (host -> sidecar -> client or page). The bytes
per transfer shrink as loss and round trip grow (--mib at 0 % and no
added round trip), the same for every transport of a condition. Each
build's client talks to its own sidecar, so a build's figures are its
congestion control in both directions.

  bench/net_impair.py --build before=<old>/build --build after=build

Writes bench/results/net_impair.csv (every transfer) and net_impair.svg
(medians). A transfer that does not end within --cap seconds is recorded
without a figure.

Usage: bench/net_impair.py [--mib 32] [--rounds 2] [--rtts 0,20,100]
                           [--losses 0,1,5,10] [--cap 90] [--build NAME=DIR]...
                           [--no-chromium] [--no-webrtc]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench"))

import plots  # noqa: E402
from host import Sidecar  # noqa: E402
from impair_net import impair_net  # noqa: E402
from wt_browser import NamespaceBrowser  # noqa: E402
from wt_traffic import (PAGE_EXCHANGE, TransferClient, WtHost, hex_hash,  # noqa: E402
                        transfer_binary)

BUILD = pathlib.Path(os.environ.get("LUNVO_BUILD_DIR", str(ROOT / "build")))
MIB = 1 << 20
LOSS_SHARE = {0: 1, 1: 1, 5: 2, 10: 4}
RTT_SHARE = {0: 1, 20: 2, 100: 8}


def transfer_bytes(mib: float, rtt: int, loss: int) -> int:
    """Fewer bytes where every transport is slow, so the run stays bounded."""
    share = LOSS_SHARE.get(loss, max(1, loss // 2)) * RTT_SHARE.get(rtt, max(1, rtt // 12))
    return max(MIB, int(mib * MIB / share) // 65536 * 65536)


class Build:
    def __init__(self, name: str, directory: pathlib.Path):
        self.name = name
        self.dir = directory
        self.sidecar = str(directory / "lunvo-sidecar")
        self.transfer = transfer_binary(directory)


def run_client(host: WtHost, net, b: Build, tag: str, direction: str, size: int,
               cap: float) -> float | None:
    flag = "--send" if direction == "up" else "--receive"
    c = TransferClient([net.server_ip, str(host.port), tag, flag, str(size)],
                       prefix=net.exec_prefix(net.a), binary=b.transfer)
    try:
        cid = host.admit(timeout=30)
        host.exchange(cid, size if direction == "down" else 0, size if direction == "up" else 0,
                      timeout=cap)
        ev = c.wait("done", 30)
        return ev["sendSeconds"] if direction == "up" else ev["receiveSeconds"]
    except (TimeoutError, AssertionError) as e:
        print(f"    {b.name} client {direction}: {e}", flush=True)
        return None
    finally:
        c.close()


def run_page(host: WtHost, net, browser: NamespaceBrowser, b: Build, tag: str, direction: str,
             size: int, cap: float) -> float | None:
    url = f"https://{net.server_ip}:{host.port}/lunvo?c={tag}"
    box: dict = {}
    send, receive = (size, 0) if direction == "up" else (0, size)

    def page():
        box["out"] = browser.run(PAGE_EXCHANGE, url, hex_hash(host.hashes[0]), send, receive,
                                 65536, int(cap * 1000))
    t = threading.Thread(target=page)
    t.start()
    try:
        cid = host.admit(timeout=30)
        host.exchange(cid, receive, send, timeout=cap)
    except (TimeoutError, AssertionError) as e:
        print(f"    {b.name} chromium {direction}: {e}", flush=True)
    t.join()
    out = box.get("out")
    if not isinstance(out, dict) or "error" in out:
        print(f"    {b.name} chromium {direction}: {out}", flush=True)
        return None
    return out["sendSeconds"] if direction == "up" else out["receiveSeconds"]


def run_tcp(net, port: int, direction: str, size: int, cap: float) -> float | None:
    flag = "--send" if direction == "up" else "--receive"
    try:
        out = subprocess.run(net.exec_prefix(net.a) + [transfer_binary(BUILD), "--tcp",
                                                       net.server_ip, str(port), flag, str(size)],
                             capture_output=True, text=True, timeout=cap)
        return json.loads(out.stdout.strip().splitlines()[-1])["seconds"]
    except (subprocess.TimeoutExpired, ValueError, IndexError, KeyError):
        print(f"    tcp {direction}: no figure", flush=True)
        return None


def run_webrtc(net, tmp: pathlib.Path, size: int, cap: float) -> float | None:
    """Seconds for `size` bytes host -> sidecar A -> sidecar B -> host."""
    sidecar = str(BUILD / "lunvo-sidecar")
    a = Sidecar(sidecar, str(tmp / "rtc-a.sock"), prefix=net.exec_prefix(net.a))
    b = Sidecar(sidecar, str(tmp / "rtc-b.sock"), prefix=net.exec_prefix(net.b))
    try:
        a.wait_listening(20)
        b.wait_listening(20)
        out = subprocess.run([str(BUILD / "bench" / "rtc_relay_bench"), a.socket_path,
                              b.socket_path, str(size), "--bulk"],
                             capture_output=True, text=True, timeout=cap + 30)
        mbps = json.loads(out.stdout.strip().splitlines()[-1])["mbps_64k"]
        return size / (mbps * 1e6)
    except (subprocess.TimeoutExpired, ValueError, IndexError, KeyError):
        print("    webrtc: no figure", flush=True)
        return None
    finally:
        a.stop()
        b.stop()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--mib", type=float, default=32)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--rtts", default="0,20,100", help="added round trips, ms")
    ap.add_argument("--losses", default="0,1,5,10", help="loss, percent")
    ap.add_argument("--cap", type=float, default=90, help="seconds a transfer may take")
    ap.add_argument("--build", action="append", default=[], metavar="NAME=DIR")
    ap.add_argument("--no-chromium", action="store_true")
    ap.add_argument("--no-webrtc", action="store_true")
    args = ap.parse_args()
    builds = [Build(n, pathlib.Path(d).resolve()) for n, d in
              (s.split("=", 1) for s in args.build)] or [Build("build", BUILD)]
    rtts = [int(x) for x in args.rtts.split(",")]
    losses = [int(x) for x in args.losses.split(",")]
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="lunvo-impair-"))
    load_before = os.getloadavg()
    print(f"load average {load_before[0]:.2f}; {plots.machine()}", flush=True)
    rows = []  # rtt, loss, bytes, round, build, transport, direction, seconds
    tag_no = 0

    def tag() -> str:
        nonlocal tag_no
        tag_no += 1
        return f"imp{tag_no:013d}"

    for rtt in rtts:
        with impair_net(rtt / 2) as net:
            hosts = {b.name: WtHost(str(tmp / f"{b.name}.sock"), net.server_ip,
                                    prefix=net.exec_prefix(net.b), binary=b.sidecar)
                     for b in builds}
            tcp = subprocess.Popen(net.exec_prefix(net.b) + [transfer_binary(BUILD), "--tcp-serve",
                                                             "0"],
                                   stdout=subprocess.PIPE, text=True)
            tcp_port = json.loads(tcp.stdout.readline())["port"]
            browser = None if args.no_chromium else NamespaceBrowser(net.exec_prefix(net.a))
            try:
                for loss in losses:
                    net.set_loss(loss)
                    size = transfer_bytes(args.mib, rtt, loss)
                    print(f"+{rtt} ms, {loss} % loss, {size / MIB:.1f} MiB per transfer; "
                          f"load {os.getloadavg()[0]:.2f}", flush=True)
                    for r in range(args.rounds):
                        order = builds if r % 2 == 0 else builds[::-1]

                        def put(build, transport, direction, secs):
                            rows.append((rtt, loss, size, r, build, transport, direction, secs))
                            rate = f"{size / MIB / secs:8.2f} MiB/s" if secs else "   no figure"
                            print(f"  round {r} {build:<8} {transport:<9} {direction:<4} {rate}",
                                  flush=True)
                        for direction in ("up", "down"):
                            put("-", "tcp", direction, run_tcp(net, tcp_port, direction, size,
                                                               args.cap))
                        for b in order:
                            for direction in ("up", "down"):
                                put(b.name, "client", direction,
                                    run_client(hosts[b.name], net, b, tag(), direction, size,
                                               args.cap))
                            if browser is not None:
                                for direction in ("up", "down"):
                                    put(b.name, "chromium", direction,
                                        run_page(hosts[b.name], net, browser, b, tag(), direction,
                                                 size, args.cap))
                        if not args.no_webrtc:
                            put("-", "webrtc", "down", run_webrtc(net, tmp, size, args.cap))
            finally:
                if browser is not None:
                    browser.close()
                tcp.kill()
                tcp.wait()
                for h in hosts.values():
                    h.close()
    load_after = os.getloadavg()
    report(rows, builds, rtts, losses, load_before, load_after)


def rate(rows, **key) -> float | None:
    """The median goodput (MiB/s) of the matching transfers; None if none
    ended."""
    xs = [size / MIB / secs for rtt, loss, size, r, build, transport, direction, secs in rows
          if secs and all(dict(rtt=rtt, loss=loss, build=build, transport=transport,
                               direction=direction)[k] == v for k, v in key.items())]
    return statistics.median(xs) if xs else None


def report(rows, builds, rtts, losses, load_before, load_after) -> None:
    names = [b.name for b in builds]
    plots.write_csv("net_impair", ("added_rtt_ms", "loss_pct", "bytes", "round", "build",
                                   "transport", "direction", "seconds", "MiB_per_s"),
                    [(*row[:7], f"{row[7]:.4f}" if row[7] else "",
                      f"{row[2] / MIB / row[7]:.3f}" if row[7] else "") for row in rows])
    print(f"load average before {load_before[0]:.2f}, after {load_after[0]:.2f}; "
          f"{plots.machine()}")
    print("goodput, median MiB/s (ratio to TCP the same way)")
    cols = [("tcp", "-")] + [(t, n) for t in ("client", "chromium") for n in names]
    head = "".join(f"{(t if b == '-' else t + ' ' + b):>20}" for t, b in cols)
    print(f"  {'+rtt':>5} {'loss':>5} {'dir':<5}{head}{'webrtc':>20}")
    def fmt(v, base):
        return ("        -" if v is None else f"{v:9.2f}") + (
            f" ({v / base:5.2f})" if v is not None and base else "        ")

    for rtt in rtts:
        for loss in losses:
            for direction in ("up", "down"):
                base = rate(rows, rtt=rtt, loss=loss, transport="tcp", direction=direction)
                line = ""
                for t, b in cols:
                    key = {} if b == "-" else {"build": b}
                    v = rate(rows, rtt=rtt, loss=loss, transport=t, direction=direction, **key)
                    line += f"{fmt(v, base):>20}"
                rtc = rate(rows, rtt=rtt, loss=loss, transport="webrtc") if direction == "down" \
                    else None
                print(f"  {rtt:>5} {loss:>4}% {direction:<5}{line}{fmt(rtc, base):>20}")
    print("the sidecar's direction beside the browser's (down / up, Chromium):")
    for name in names:
        for rtt in rtts:
            parts = []
            for loss in losses:
                up = rate(rows, rtt=rtt, loss=loss, transport="chromium", build=name,
                          direction="up")
                down = rate(rows, rtt=rtt, loss=loss, transport="chromium", build=name,
                            direction="down")
                parts.append(f"{loss}%: {down / up:.2f}" if up and down else f"{loss}%: -")
            print(f"  {name:<8} +{rtt} ms  " + ", ".join(parts))
    draw(rows, names, rtts, losses)


def draw(rows, names, rtts, losses) -> None:
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(2, len(rtts), figsize=(5 * len(rtts), 7.6), squeeze=False)
    fig.suptitle("Goodput through loss and added round trip (median MiB/s, log scale)", fontsize=11)
    fig.text(0.99, 0.01, plots.machine(), ha="right", va="bottom", fontsize=7, color="gray")
    series = [("TCP", "tcp", None)] + [
        (f"{t} {n}" if len(names) > 1 else t, t, n) for t in ("client", "chromium")
        for n in names] + [("WebRTC relay", "webrtc", None)]
    for col, rtt in enumerate(rtts):
        for row, direction in enumerate(("down", "up")):
            ax = axes[row][col]
            for label, transport, build in series:
                if transport == "webrtc" and direction == "up":
                    continue
                key = dict(rtt=rtt, transport=transport)
                if transport != "webrtc":
                    key["direction"] = direction
                if build is not None:
                    key["build"] = build
                ys = [rate(rows, loss=loss, **key) for loss in losses]
                ax.plot(losses, [y if y else float("nan") for y in ys], marker="o", label=label,
                        linestyle="--" if transport == "tcp" else "-")
            ax.set_yscale("log")
            ax.set_xticks(losses)
            ax.set_xlabel("loss, %")
            ax.set_ylabel("MiB/s")
            way = "host → client (the sidecar sends)" if direction == "down" else \
                "client → host (the sidecar receives)"
            ax.set_title(f"+{rtt} ms round trip, {way}", fontsize=9)
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(fontsize=7)
    plots.save(fig, "net_impair")


if __name__ == "__main__":
    main()

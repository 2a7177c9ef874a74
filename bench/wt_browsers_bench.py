#!/usr/bin/python3
"""WebTransport throughput per browser: headless Chromium and headless
Firefox (whose QUIC stack shares nothing with Chromium's) side by side in
one run, rounds alternating between them (and which goes first).

For each browser, each message size and each direction, the page's bytes
through the sidecar's relay (page -> sidecar -> host, and host -> sidecar
-> page, the host being this script on the control socket, honouring FLOW)
beside the same through the QUIC layer's own echo server, wt_echo, with
nothing behind it (the baseline). Each browser has a relay and a wt_echo of
its own where its 127.0.0.1 is (Firefox runs in a namespace of its own).
The load average is printed before, between rounds and after.

Writes bench/results/wt_browsers.csv and wt_browsers.svg.

Usage: bench/wt_browsers_bench.py [--mib 64] [--rounds 3]
"""

import argparse
import os
import pathlib
import statistics
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench"))

import plots  # noqa: E402
from wt_browser import BROWSERS, EchoServer, open_browser  # noqa: E402
from wt_relay_bench import (KIB, MIB, Relay, echo_to_page, host_to_page,  # noqa: E402
                            page_to_echo, page_to_host)

BUILD = pathlib.Path(os.environ.get("LUNVO_BUILD_DIR", str(ROOT / "build")))
SIZES = (64 * KIB, MIB)
DIRECTIONS = ("up", "down")  # page -> host, host -> page


class Site:
    """One browser with its own relay and wt_echo."""

    def __init__(self, name: str):
        self.name = name
        self.browser = open_browser(name)
        self.tmp = tempfile.mkdtemp(prefix=f"lunvo-wt-browsers-{name}-")
        try:
            self.echo = EchoServer(str(BUILD / "src" / "webtransport" / "wt_echo"),
                                   prefix=self.browser.prefix)
            self.relay = Relay(self.tmp, str(BUILD / "lunvo-sidecar"), self.browser.prefix)
        except BaseException:
            self.browser.close()
            raise

    def measure(self, size: int, direction: str, count: int, tag: str) -> tuple[float, float]:
        """MiB/s through wt_echo, then through the relay."""
        if direction == "up":
            return (page_to_echo(self.browser, self.echo, size, count),
                    page_to_host(self.browser, self.relay, size, count, tag))
        return (echo_to_page(self.browser, self.echo, size, count),
                host_to_page(self.browser, self.relay, size, count, tag))

    def close(self):
        self.relay.close()
        self.echo.stop()
        self.browser.close()


def load() -> str:
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (5 min {five:.2f})"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--mib", type=int, default=64, help="MiB per run")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    print(plots.machine())
    print(f"before: {load()}")
    sites = []
    try:
        for name in BROWSERS:
            sites.append(Site(name))
        figures: dict = {}  # (browser, size, direction) -> [(wt_echo, relay)] by round
        for r in range(args.rounds):
            order = sites if r % 2 == 0 else sites[::-1]
            for site in order:
                for size in SIZES:
                    for direction in DIRECTIONS:
                        tag = f"{direction}{site.name[:2]}{size:08d}r{r:04d}"
                        figures.setdefault((site.name, size, direction), []).append(
                            site.measure(size, direction, args.mib * MIB // size, tag))
            print(f"round {r + 1} of {args.rounds} ({', '.join(s.name for s in order)}): {load()}")
    finally:
        for site in sites:
            site.close()
    print(f"after: {load()}")
    report(args, figures)


def span(xs) -> str:
    return f"{statistics.median(xs):7.1f} [{min(xs):5.1f}-{max(xs):5.1f}]"


def report(args, figures):
    print(f"throughput, {args.mib} MiB per run, median [min-max] of {args.rounds} rounds (MiB/s)")
    print(f"  {'browser':<9} {'message':>8} {'direction':<10} {'wt_echo':>22} {'relay':>22} "
          f"{'relay/echo':>10}")
    rows = []
    for name, size, direction in ((n, s, d) for n in BROWSERS for s in SIZES for d in DIRECTIONS):
        runs = figures[(name, size, direction)]
        for r, (echo, relay) in enumerate(runs):
            rows.append((name, r, size, direction, f"{echo:.2f}", f"{relay:.2f}"))
        echo = [e for e, _ in runs]
        relay = [x for _, x in runs]
        print(f"  {name:<9} {size // KIB:>5} KiB {direction:<10} {span(echo):>22} "
              f"{span(relay):>22} {statistics.median(relay) / statistics.median(echo):10.2f}")
    plots.write_csv("wt_browsers", ("browser", "round", "message_bytes", "direction",
                                    "wt_echo_MiBps", "relay_MiBps"), rows)
    names = list(BROWSERS)
    print("Firefox / Chromium, medians:")
    for size in SIZES:
        for direction in DIRECTIONS:
            ratio = [statistics.median([run[i] for run in figures[("firefox", size, direction)]]) /
                     statistics.median([run[i] for run in figures[("chromium", size, direction)]])
                     for i in (0, 1)]
            print(f"  {size // KIB:>5} KiB {direction:<5} wt_echo {ratio[0]:5.2f}  relay {ratio[1]:5.2f}")
    draw(args, names, figures)


def draw(args, names, figures):
    fig, ax = plots.figure(2, f"WebTransport throughput per browser ({args.mib} MiB per run, "
                              f"median of {args.rounds} rounds)")
    groups = [f"{size // KIB} KiB {direction}" for size in SIZES for direction in DIRECTIONS]
    for i, (what, title) in enumerate(((1, "through the sidecar's relay"),
                                       (0, "wt_echo, the QUIC layer alone (baseline)"))):
        plots.bars(ax[i], groups, {
            name: [statistics.median([run[what] for run in figures[(name, size, direction)]])
                   for size in SIZES for direction in DIRECTIONS]
            for name in names}, "MiB/s")
        ax[i].set_title(title, fontsize=9)
    print(plots.save(fig, "wt_browsers"))


if __name__ == "__main__":
    main()

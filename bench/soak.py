#!/usr/bin/python3
"""Soak: one sidecar pair for a long while, watching for slow leaks.

Two sidecars in two network namespaces joined by a veth pair (as the
end-to-end tests make them). For the whole run their hosts open connections,
exchange messages both ways, and close them again, one after another, while
two long-lived connections carry a trickle of data; every 150 s the link is
cut, for 3 s (the connections recover) or, every third time, for 20 s (about
when the disconnect timer escalates them; the long-lived connections are
then closed and made anew). Each minute the open
descriptors, threads and resident memory of both sidecars are sampled.

Not part of the test suite. Needs root (ip netns).

Usage: bench/soak.py [minutes, default 30] [csv, default bench/results/soak.csv]
"""

import csv
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from rtc_support import NetnsPair, Pair, process_status  # noqa: E402

CUT_EVERY = 150.0
SHORT_CUT, LONG_CUT = 3.0, 20.0
MESSAGES = 10


def sample(pid: int) -> tuple[int, int, float]:
    st = process_status(pid)
    return len(os.listdir(f"/proc/{pid}/fd")), st["Threads"], round(st["VmRSS"] / 1024, 1)


class Soak:
    def __init__(self, pair: Pair, netns: NetnsPair) -> None:
        self.pair, self.netns = pair, netns
        for h in (pair.a, pair.b):
            h.keep_data = False  # count bytes only: the run is long
        self.opened = self.failures = self.cuts = 0
        self.keepers: list[str] = []
        self.generation = 0

    def open_keepers(self) -> None:
        self.generation += 1
        self.keepers = [f"keep{i}-{self.generation}" for i in range(2)]
        for cid in self.keepers:
            self.pair.open(cid, timeout=30)

    def exchange(self, cid: str, size: int) -> None:
        """MESSAGES messages each way, waiting until every byte arrived."""
        want_a = self.pair.a.data_bytes.get(cid, 0) + MESSAGES * size
        want_b = self.pair.b.data_bytes.get(cid, 0) + MESSAGES * size
        payload = os.urandom(size)
        for _ in range(MESSAGES):
            self.pair.a.send_data(cid, payload)
            self.pair.b.send_data(cid, payload)
        self.pair.b.wait_for(lambda: self.pair.b.data_bytes.get(cid, 0) >= want_b, 30, cid)
        self.pair.a.wait_for(lambda: self.pair.a.data_bytes.get(cid, 0) >= want_a, 30, cid)

    def churn_once(self) -> None:
        cid = f"s{self.opened}"
        self.opened += 1
        try:
            self.pair.open(cid, timeout=20)
            self.exchange(cid, 1024 * (1 + self.opened % 64))
            for cid_keep in self.keepers:
                self.pair.a.send_data(cid_keep, b"tick")
        except TimeoutError:
            self.failures += 1
        finally:
            self.pair.a.disconnect(cid)
            self.pair.b.disconnect(cid)
            try:
                self.pair.a.wait_status(cid, "closed", timeout=20)
            except TimeoutError:
                self.failures += 1

    def cut(self) -> None:
        self.cuts += 1
        long = self.cuts % 3 == 0
        self.netns.link(False)
        time.sleep(LONG_CUT if long else SHORT_CUT)  # the cut itself lasts this long
        self.netns.link(True)
        if long:
            for cid in self.keepers:  # failed or about to: closed and made anew
                for h in (self.pair.a, self.pair.b):
                    h.disconnect(cid)
            self.open_keepers()


def main() -> None:
    minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    out = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else ROOT / "bench" / "results" / "soak.csv"
    out.parent.mkdir(parents=True, exist_ok=True)
    netns = NetnsPair()
    netns.create()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            pair = Pair(netns, pathlib.Path(tmp))
            try:
                run(Soak(pair, netns), minutes, out)
            finally:
                pair.close()
    finally:
        netns.destroy()


def run(soak: Soak, minutes: float, out: pathlib.Path) -> None:
    pair = soak.pair
    soak.open_keepers()
    start = time.monotonic()
    next_sample, next_cut = start, start + CUT_EVERY
    with open(out, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["minute", "a_fds", "a_threads", "a_rss_mb", "b_fds", "b_threads", "b_rss_mb",
                    "connections", "failures", "cuts"])
        while True:
            now = time.monotonic()
            if now >= next_sample:
                row = [round((now - start) / 60), *sample(pair.sc_a.proc.pid),
                       *sample(pair.sc_b.proc.pid), soak.opened, soak.failures, soak.cuts]
                w.writerow(row)
                f.flush()
                print(*row, flush=True)
                next_sample += 60
                if now - start >= minutes * 60:
                    break
            if now >= next_cut:
                soak.cut()
                next_cut = time.monotonic() + CUT_EVERY
                continue
            soak.churn_once()


if __name__ == "__main__":
    main()

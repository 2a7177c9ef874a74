#!/usr/bin/python3
"""WebTransport relay benchmark.

Side by side in one run, with headless Chromium as the browser:
  - the baseline: the QUIC layer's own server, wt_echo ("/sink" takes what
    the page sends, "/source" sends what the page asks for, "/echo" answers
    each message);
  - the relay: page -> sidecar -> host and host -> sidecar -> page, the host
    being this script on the control socket (it honours FLOW).
Throughput for 64 KiB and 1 MiB messages each way, timed by the host side
for both (from the start of the page's work to the last byte); 64-byte echo
round trips, one at a time (through the relay the host is this script,
which answers each DATA at once); sessions announced and admitted per
second; and with 1, 10, 100 and 256 admitted idle sessions (opened by
wt_load) the sidecar's resident memory, threads and CPU while idle.

Several builds can be measured in the same run, round by round in turn
(each against its own wt_echo), for a before/after comparison:
  bench/wt_relay_bench.py --build before=/path/to/old/build --build after=build

Writes bench/results/wt_relay.csv (throughput), wt_relay_rtt.csv (round
trips), wt_relay_idle.csv (idle sessions) and wt_relay.svg.

Usage: bench/wt_relay_bench.py [--mib 128] [--rounds 3] [--pings 300]
                               [--idle-seconds 10] [--build NAME=DIR]...
"""

import argparse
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

from host import (DATA, DISCONNECT, FLOW, STATUS, WT_ADMIT, WT_SESSION, WT_START, WT_STATE,
                  Sidecar)  # noqa: E402
from wt_browser import Browser, EchoServer  # noqa: E402

sys.path.insert(0, str(ROOT / "bench"))
import plots  # noqa: E402

BUILD = pathlib.Path(os.environ.get("LUNVO_BUILD_DIR", str(ROOT / "build")))
KIB = 1024
MIB = 1024 * 1024

PAGE_SEND = """
const [url, hash, size, count] = args;
const wt = new WebTransport(url, {serverCertificateHashes: [{algorithm: 'sha-256', value: hexBytes(hash)}]});
await within(wt.ready, 10000, 'ready');
const bidi = await wt.createBidirectionalStream();
const w = bidi.writable.getWriter();
const msg = frame(pattern(size, 1));
for (let i = 0; i < count; i++) await w.write(msg);
if (url.includes('/sink')) {
  await w.close();
  await within(new ExactReader(bidi.readable).read(4), 120000, 'done');
}
window.keep = wt;
return true;
"""

PAGE_RECEIVE = """
const [url, hash, size, count, first] = args;
const wt = new WebTransport(url, {serverCertificateHashes: [{algorithm: 'sha-256', value: hexBytes(hash)}]});
await within(wt.ready, 10000, 'ready');
const bidi = await wt.createBidirectionalStream();
const w = bidi.writable.getWriter();
await w.write(frame(new TextEncoder().encode(first)));
const r = new ExactReader(bidi.readable);
for (let i = 0; i < count; i++) await within(readMessage(r), 60000, 'message ' + i);
window.keep = wt;
return true;
"""

PAGE_PING = """
const [url, hash, size, count] = args;
const wt = new WebTransport(url, {serverCertificateHashes: [{algorithm: 'sha-256', value: hexBytes(hash)}]});
await within(wt.ready, 10000, 'ready');
const bidi = await wt.createBidirectionalStream();
const w = bidi.writable.getWriter();
const r = new ExactReader(bidi.readable);
const msg = frame(pattern(size, 3));
const ms = [];
for (let i = 0; i < count + 20; i++) {
  const t0 = performance.now();
  await w.write(msg);
  await within(readMessage(r), 10000, 'echo ' + i);
  if (i >= 20) ms.push(performance.now() - t0);  // the first ones warm up
}
wt.close();
return ms;
"""

PAGE_SESSIONS = """
const [url, hash, n] = args;
const opts = {serverCertificateHashes: [{algorithm: 'sha-256', value: hexBytes(hash)}]};
for (let i = 0; i < n; i++) {
  const tag = 'rate' + String(i).padStart(12, '0');
  const wt = new WebTransport(url + (url.includes('?') ? '' : '?c=') + tag, opts);
  await within(wt.ready, 10000, 'ready');
  const bidi = await wt.createBidirectionalStream();
  const w = bidi.writable.getWriter();
  await w.write(frame(new Uint8Array([1])));
  await within(readMessage(new ExactReader(bidi.readable)), 10000, 'answer');
  wt.close();
}
return true;
"""


def hex_hash(url_safe: str) -> str:
    import base64
    return base64.urlsafe_b64decode(url_safe + "=").hex()


def proc_status(pid: int) -> tuple[int, int]:
    """Resident KiB and threads of a process."""
    rss = threads = 0
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
        elif line.startswith("Threads:"):
            threads = int(line.split()[1])
    return rss, threads


def cpu_seconds(pid: int) -> float:
    """User and system CPU a process has used."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Relay:
    """A sidecar with a WebTransport listener and this script as its host;
    `prefix` runs it where the browser's 127.0.0.1 is."""

    def __init__(self, tmp: str, sidecar: str, prefix: list[str] | None = None):
        self.sc = Sidecar(sidecar, os.path.join(tmp, "bench.sock"), prefix=prefix)
        self.sc.wait_listening()
        self.host = self.sc.client(timeout=120)
        self.host.send_record(WT_START, {"port": 0, "keyPath": "", "host": "127.0.0.1"})
        state = self.host.expect(WT_STATE).record()
        self.port = state["port"]
        self.hash = hex_hash(state["hashes"][0])

    def url(self, tag: str) -> str:
        return f"https://127.0.0.1:{self.port}/lunvo?c={tag}"

    def announced(self) -> str:
        cid = self.host.expect(WT_SESSION, skip=(FLOW, STATUS)).record()["connectionId"]
        self.host.send_record(WT_ADMIT, {"connectionId": cid})
        return cid

    def close(self):
        self.host.close()
        self.sc.stop()


def in_thread(fn, *args):
    box = {}

    def run():
        try:
            box["out"] = fn(*args)
        except Exception as e:  # noqa: BLE001 - reported by the caller
            box["error"] = e

    t = threading.Thread(target=run)
    t.start()
    return t, box


def page_to_echo(browser, echo, size, count):
    t0 = time.monotonic()
    out = browser.run(PAGE_SEND, f"https://127.0.0.1:{echo.port}/sink", echo.sha256, size, count)
    assert out is True, out
    return size * count / (time.monotonic() - t0) / MIB


def page_to_host(browser, relay, size, count, tag):
    t0 = time.monotonic()
    t, box = in_thread(browser.run, PAGE_SEND, relay.url(tag), relay.hash, size, count)
    cid = relay.announced()
    got = 0
    while got < size * count:
        f = relay.host.read_frame()
        if f.type == DATA:
            got += len(f.data()[1])
    secs = time.monotonic() - t0
    t.join()
    assert box.get("out") is True, box
    relay.host.send_record(DISCONNECT, {"connectionId": cid})
    return size * count / secs / MIB


def echo_to_page(browser, echo, size, count):
    t0 = time.monotonic()
    out = browser.run(PAGE_RECEIVE, f"https://127.0.0.1:{echo.port}/source", echo.sha256, size,
                      count, f"{count} {size}")
    assert out is True, out
    return size * count / (time.monotonic() - t0) / MIB


def host_to_page(browser, relay, size, count, tag):
    body = bytes((i * 31) & 0xFF for i in range(size))
    t0 = time.monotonic()
    t, box = in_thread(browser.run, PAGE_RECEIVE, relay.url(tag), relay.hash, size, count, "go")
    cid = relay.announced()
    relay.host.expect(DATA, skip=(STATUS,))  # the page's first message
    paused = False
    sent = 0
    while sent < count:
        if paused:
            f = relay.host.expect(FLOW)
            paused = f.record()["paused"]
            continue
        relay.host.send_data(cid, body)
        sent += 1
        # Take any FLOW that came meanwhile without waiting for one.
        relay.host.sock.setblocking(False)
        try:
            peek = relay.host.sock.recv(1, 0x02)  # MSG_PEEK
        except BlockingIOError:
            peek = b""
        relay.host.sock.setblocking(True)
        if peek:
            f = relay.host.read_frame()
            if f.type == FLOW:
                paused = f.record()["paused"]
    t.join()
    secs = time.monotonic() - t0
    assert box.get("out") is True, box
    relay.host.send_record(DISCONNECT, {"connectionId": cid})
    return size * count / secs / MIB


def pings_echo(browser, echo, count):
    out = browser.run(PAGE_PING, f"https://127.0.0.1:{echo.port}/echo", echo.sha256, 64, count)
    assert isinstance(out, list), out
    return out


def pings_relay(browser, relay, count, tag):
    t, box = in_thread(browser.run, PAGE_PING, relay.url(tag), relay.hash, 64, count)
    cid = relay.announced()
    answered = 0
    while answered < count + 20:
        f = relay.host.read_frame()
        if f.type == DATA:
            relay.host.send_data(cid, f.data()[1])
            answered += 1
    t.join()
    out = box.get("out")
    assert isinstance(out, list), box
    relay.host.expect(STATUS, skip=(FLOW,))  # the page's close
    return out


def session_rate(browser, url, hash_hex, n, relay=None):
    t0 = time.monotonic()
    t, box = in_thread(browser.run, PAGE_SESSIONS, url, hash_hex, n)
    if relay is not None:
        for _ in range(n):
            cid = relay.announced()
            relay.host.expect(DATA, skip=(STATUS,))
            relay.host.send_data(cid, b"ok")
    t.join()
    assert box.get("out") is True, box
    return n / (time.monotonic() - t0)


def idle_sessions(relay, load_binary, counts, idle_seconds):
    """Per count: growth of RSS (KiB) and threads over the process before
    any session, and CPU used while the sessions sat idle (% of one core)."""
    rows = []
    base_rss, base_threads = proc_status(relay.sc.proc.pid)
    for n in counts:
        load = subprocess.Popen([load_binary, "127.0.0.1", str(relay.port), str(n), f"idle{n}"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        announced = greeted = 0
        while announced < n or greeted < n:
            f = relay.host.read_frame()
            if f.type == WT_SESSION:
                relay.host.send_record(WT_ADMIT, {"connectionId": f.record()["connectionId"]})
                announced += 1
            elif f.type == DATA:
                greeted += 1
        line = load.stdout.readline()
        assert '"sessions"' in line, line
        time.sleep(1.0)  # let the threads and buffers settle
        rss, threads = proc_status(relay.sc.proc.pid)
        c0, t0 = cpu_seconds(relay.sc.proc.pid), time.monotonic()
        time.sleep(idle_seconds)
        cpu = (cpu_seconds(relay.sc.proc.pid) - c0) / (time.monotonic() - t0) * 100
        rows.append((n, rss - base_rss, threads - base_threads, cpu))
        load.stdin.close()
        load.wait(30)
        time.sleep(2.5)  # the sessions end (the clients are gone) before the next step
    return rows


class Build:
    """One build's sidecar (with this script as its host) and wt_echo."""

    def __init__(self, name: str, directory: pathlib.Path):
        self.name = name
        self.dir = directory
        self.tmp = tempfile.mkdtemp(prefix=f"lunvo-wt-bench-{name}-")
        # Where the echo server lies depends on the build's source layout.
        echo = directory / "src" / "webtransport" / "wt_echo"
        if not echo.exists():
            echo = directory / "src" / "h3" / "wt_echo"
        self.echo = EchoServer(str(echo))
        self.relay = Relay(self.tmp, str(directory / "lunvo-sidecar"))
        self.load = str(directory / "bench" / "wt_load")

    def close(self):
        self.relay.close()
        self.echo.stop()


DIRECTIONS = (("page->echo", "page->host", "Chromium -> host"),
              ("echo->page", "host->page", "host -> Chromium"))


def throughput_round(browser, b, r, size, count, figures):
    def put(name, value):
        figures.setdefault((b.name, name, size), []).append(value)
    put("page->echo", page_to_echo(browser, b.echo, size, count))
    put("page->host", page_to_host(browser, b.relay, size, count, f"up{size:08d}r{r:05d}x"))
    put("echo->page", echo_to_page(browser, b.echo, size, count))
    put("host->page", host_to_page(browser, b.relay, size, count, f"dn{size:08d}r{r:05d}x"))


def percentile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--mib", type=int, default=128, help="MiB per throughput run")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--pings", type=int, default=300, help="64-byte round trips per round")
    ap.add_argument("--idle-seconds", type=float, default=10.0)
    ap.add_argument("--build", action="append", default=[], metavar="NAME=DIR",
                    help="a build to measure (default: this tree's, as 'build')")
    args = ap.parse_args()
    specs = [b.split("=", 1) for b in args.build] or [["build", str(BUILD)]]
    builds = [Build(name, pathlib.Path(d).resolve()) for name, d in specs]
    browser = Browser()
    load_before = os.getloadavg()
    try:
        figures: dict = {}
        rtts: dict = {}
        for r in range(args.rounds):
            for size in (64 * KIB, MIB):
                for b in builds:
                    throughput_round(browser, b, r, size, args.mib * MIB // size, figures)
            for b in builds:
                rtts.setdefault((b.name, "wt_echo"), []).extend(pings_echo(browser, b.echo, args.pings))
                rtts.setdefault((b.name, "relay"), []).extend(
                    pings_relay(browser, b.relay, args.pings, f"ping{r:04d}xxxxxxxx"))
        rates = {}
        for b in builds:
            base = session_rate(browser, f"https://127.0.0.1:{b.echo.port}/echo?x=1", b.echo.sha256, 30)
            ours = session_rate(browser, f"https://127.0.0.1:{b.relay.port}/lunvo", b.relay.hash, 30,
                                b.relay)
            rates[b.name] = (base, ours)
        idle = {b.name: idle_sessions(b.relay, b.load, (1, 10, 100, 256), args.idle_seconds)
                for b in builds}
        load_after = os.getloadavg()
    finally:
        browser.close()
        for b in builds:
            b.close()
    report(builds, args, figures, rtts, rates, idle, load_before, load_after)


def report(builds, args, figures, rtts, rates, idle, load_before, load_after):
    names = [b.name for b in builds]
    print(f"load average before {load_before[0]:.2f}, after {load_after[0]:.2f}; {plots.machine()}")
    print(f"throughput, {args.mib} MiB per run, median of {args.rounds} (MiB/s)")
    print(f"  {'build':<8} {'message':>8} {'direction':<18} {'wt_echo':>9} {'relay':>9} {'ratio':>7}")
    rows = []
    for name in names:
        for size in (64 * KIB, MIB):
            for base, ours, label in DIRECTIONS:
                bs, os_ = figures[(name, base, size)], figures[(name, ours, size)]
                for r, (x, y) in enumerate(zip(bs, os_)):
                    rows.append((name, r, size, label, f"{x:.2f}", f"{y:.2f}", f"{y / x:.3f}"))
                b, o = statistics.median(bs), statistics.median(os_)
                print(f"  {name:<8} {size // KIB:>5} KiB {label:<18} {b:9.1f} {o:9.1f} {o / b:7.2f}")
    plots.write_csv("wt_relay", ("build", "round", "message_bytes", "direction", "wt_echo_MiBps",
                                 "relay_MiBps", "ratio"), rows)

    print(f"64-byte echo round trips, {args.pings} per round x {args.rounds} (ms; the page's clock"
          " is coarse, the mean is exact)")
    print(f"  {'build':<8} {'path':<8} {'p50':>7} {'p90':>7} {'p99':>7} {'mean':>7} {'added p50':>10}")
    rtt_rows = []
    for name in names:
        for path in ("wt_echo", "relay"):
            xs = rtts[(name, path)]
            rtt_rows += [(name, path, f"{x:.4f}") for x in xs]
            added = percentile(rtts[(name, "relay")], 0.5) - percentile(rtts[(name, "wt_echo")], 0.5)
            print(f"  {name:<8} {path:<8} {percentile(xs, .5):7.3f} {percentile(xs, .9):7.3f} "
                  f"{percentile(xs, .99):7.3f} {statistics.mean(xs):7.3f} "
                  f"{added if path == 'relay' else 0:10.3f}")
    plots.write_csv("wt_relay_rtt", ("build", "path", "round_trip_ms"), rtt_rows)

    for name in names:
        base, ours = rates[name]
        print(f"sessions per second (open, stream, one message answered), 30 in a row, {name}: "
              f"wt_echo {base:.1f}, sidecar with the host admitting {ours:.1f}, "
              f"ratio {ours / base:.2f}")

    print(f"admitted idle sessions (wt_load), growth of the sidecar process; CPU over "
          f"{args.idle_seconds:.0f} s idle")
    print(f"  {'build':<8} {'sessions':>8} {'RSS KiB':>9} {'KiB/session':>12} {'threads':>8} "
          f"{'CPU %':>7} {'CPU %/100 sessions':>19}")
    idle_rows = []
    for name in names:
        for n, rss, threads, cpu in idle[name]:
            idle_rows.append((name, n, rss, f"{rss / n:.1f}", threads, f"{cpu:.3f}",
                              f"{cpu * 100 / n:.3f}"))
            print(f"  {name:<8} {n:>8} {rss:>9} {rss / n:>12.1f} {threads:>8} {cpu:>7.2f} "
                  f"{cpu * 100 / n:>19.2f}")
    plots.write_csv("wt_relay_idle", ("build", "sessions", "rss_growth_kib", "kib_per_session",
                                      "thread_growth", "idle_cpu_pct", "idle_cpu_pct_per_100"),
                    idle_rows)
    draw(names, figures, rtts, idle)


def draw(names, figures, rtts, idle):
    fig, ax = plots.figure(5, "WebTransport relay" + (": " + " vs ".join(names) if len(names) > 1 else ""),
                           width=4.2)
    groups = [f"{size // KIB} KiB\n{label.replace('Chromium', 'page')}"
              for size in (64 * KIB, MIB) for _, _, label in DIRECTIONS]
    plots.bars(ax[0], groups, {
        name: [statistics.median(figures[(name, ours, size)]) /
               statistics.median(figures[(name, base, size)])
               for size in (64 * KIB, MIB) for base, ours, _ in DIRECTIONS]
        for name in names}, "relay / wt_echo throughput")
    ax[0].axhline(0.9, color="gray", linestyle=":", linewidth=1)
    plots.cdf(ax[1], {f"{name} {path}": rtts[(name, path)] for name in names
                      for path in ("wt_echo", "relay")}, "64 B echo round trip (ms)")
    counts = [n for n, *_ in idle[names[0]]]
    plots.curves(ax[2], counts, {name: [rss / n for n, rss, _, _ in idle[name]] for name in names},
                 "idle admitted sessions", "RSS growth per session (KiB)")
    ax[2].set_xscale("log")
    plots.curves(ax[3], counts, {name: [t for _, _, t, _ in idle[name]] for name in names},
                 "idle admitted sessions", "thread growth")
    ax[3].set_xscale("log")
    plots.curves(ax[4], counts, {name: [cpu * 100 / n for n, _, _, cpu in idle[name]]
                                 for name in names},
                 "idle admitted sessions", "idle CPU % of a core per 100 sessions")
    ax[4].set_xscale("log")
    plots.save(fig, "wt_relay")


if __name__ == "__main__":
    main()

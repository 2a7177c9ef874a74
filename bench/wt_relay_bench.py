#!/usr/bin/python3
"""WebTransport relay benchmark.

Side by side in one run, with headless Chromium as the browser:
  - the baseline: the QUIC layer's own server, wt_echo ("/sink" takes what
    the page sends, "/source" sends what the page asks for);
  - the relay: page -> sidecar -> host and host -> sidecar -> page, the host
    being this script on the control socket (it honours FLOW).
Throughput for 64 KiB and 1 MiB messages each way, timed by the host side
for both (from the start of the page's work to the last byte), sessions
announced and admitted per second, and with 1, 10, 100 and 256 admitted idle
sessions (opened by build/bench/wt_load) the sidecar's resident memory and
threads.

Usage: bench/wt_relay_bench.py [MiB per run, default 128] [rounds, default 3]
"""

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

BUILD = pathlib.Path(os.environ.get("LUNVO_BUILD_DIR", str(ROOT / "build")))
SIDECAR = str(BUILD / "lunvo-sidecar")
ECHO = str(BUILD / "src" / "webtransport" / "wt_echo")
LOAD = str(BUILD / "bench" / "wt_load")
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


class Relay:
    """A sidecar with a WebTransport listener and this script as its host."""

    def __init__(self, tmp: str):
        self.sc = Sidecar(SIDECAR, os.path.join(tmp, "bench.sock"))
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


def idle_sessions(relay, counts):
    rows = []
    base_rss, base_threads = proc_status(relay.sc.proc.pid)
    for n in counts:
        load = subprocess.Popen([LOAD, "127.0.0.1", str(relay.port), str(n), f"idle{n}"],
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
        rows.append((n, rss - base_rss, threads - base_threads))
        load.stdin.close()
        load.wait(30)
        time.sleep(2.5)  # the sessions end (the clients are gone) before the next step
    return rows


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 128
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    tmp = tempfile.mkdtemp(prefix="lunvo-wt-bench-")
    echo = EchoServer(ECHO)
    relay = Relay(tmp)
    browser = Browser()
    try:
        figures = {}
        for size in (64 * KIB, MIB):
            count = mib * MIB // size
            for name in ("page->echo", "page->host", "echo->page", "host->page"):
                figures[(name, size)] = []
            for r in range(rounds):
                figures[("page->echo", size)].append(page_to_echo(browser, echo, size, count))
                figures[("page->host", size)].append(
                    page_to_host(browser, relay, size, count, f"up{size:08d}r{r:05d}x"))
                figures[("echo->page", size)].append(echo_to_page(browser, echo, size, count))
                figures[("host->page", size)].append(
                    host_to_page(browser, relay, size, count, f"dn{size:08d}r{r:05d}x"))
        print(f"throughput, {mib} MiB per run, median of {rounds} (MiB/s)")
        print(f"  {'message':>8} {'direction':<18} {'wt_echo':>9} {'relay':>9} {'ratio':>7}")
        for size in (64 * KIB, MIB):
            for base, ours, label in (("page->echo", "page->host", "Chromium -> host"),
                                      ("echo->page", "host->page", "host -> Chromium")):
                b = statistics.median(figures[(base, size)])
                o = statistics.median(figures[(ours, size)])
                print(f"  {size // KIB:>5} KiB {label:<18} {b:9.1f} {o:9.1f} {o / b:7.2f}")
        base_rate = session_rate(browser, f"https://127.0.0.1:{echo.port}/echo?x=1", echo.sha256, 30)
        relay_rate = session_rate(browser, f"https://127.0.0.1:{relay.port}/lunvo", relay.hash, 30,
                                  relay)
        print(f"sessions per second (open, stream, one message answered), 30 in a row: "
              f"wt_echo {base_rate:.1f}, sidecar with the host admitting {relay_rate:.1f}, "
              f"ratio {relay_rate / base_rate:.2f}")
        print("admitted idle sessions (wt_load), growth of the sidecar process")
        print(f"  {'sessions':>8} {'RSS KiB':>9} {'KiB/session':>12} {'threads':>8} {'threads/session':>16}")
        for n, rss, threads in idle_sessions(relay, (1, 10, 100, 256)):
            print(f"  {n:>8} {rss:>9} {rss / n:>12.1f} {threads:>8} {threads / n:>16.2f}")
    finally:
        browser.close()
        relay.close()
        echo.stop()


if __name__ == "__main__":
    main()

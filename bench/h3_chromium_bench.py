"""Headless Chromium as the sender through wt_echo's "/sink": one-way
throughput and the server's CPU seconds per GiB, and the time from
`new WebTransport` to `ready`, next to the same page fetching an HTTP/1.1
resource from the page server (the baseline round trip).

    /usr/bin/python3 bench/h3_chromium_bench.py [MiB (default 256)] [setups (default 10)]

With LUNVO_H3_ECHO_BASE set to an older wt_echo, the same figures for it
come first, measured in the same run with the same browser.
"""
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "e2e"))

from wt_browser import Browser, EchoServer, echo_binary  # noqa: E402

SEND = """
const [port, hash, mib] = args;
const wt = connect(port, hash, '/sink');
await within(wt.ready, 10000, 'ready');
const bidi = await wt.createBidirectionalStream();
const w = bidi.writable.getWriter();
const chunk = pattern(1 << 20, 3);
const t0 = performance.now();
for (let i = 0; i < mib; i++) await w.write(chunk);
await w.close();
const r = new ExactReader(bidi.readable);
await within(r.read(4), 120000, 'done');
const ms = performance.now() - t0;
wt.close();
return {ms};
"""

SETUP = """
const [port, hash, pageUrl] = args;
const t0 = performance.now();
const wt = connect(port, hash, '/echo');
await within(wt.ready, 10000, 'ready');
const wtMs = performance.now() - t0;
wt.close();
const t1 = performance.now();
await fetch(pageUrl + '?' + Math.random(), {cache: 'no-store'});
return {wtMs, fetchMs: performance.now() - t1};
"""


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def measure(browser, binary, mib, setups):
    echo = EchoServer(binary)
    try:
        out = browser.run(SEND, echo.port, echo.sha256, mib)
        if "error" in out:
            raise SystemExit(out["error"])
        sink = echo.next_event("sink", timeout=120)
        gib = sink["bytes"] / (1 << 30)
        wt, fetch = [], []
        for _ in range(setups):
            r = browser.run(SETUP, echo.port, echo.sha256, browser.page.url)
            wt.append(r["wtMs"])
            fetch.append(r["fetchMs"])
        return {
            "page": mib / (out["ms"] / 1000),
            "server": sink["bytes"] / (1 << 20) / sink["seconds"],
            "cpu_per_gib": sink["cpu"] / gib,
            "cores": sink["cpu"] / sink["seconds"],
            "setup": median(wt),
            "fetch": median(fetch),
        }
    finally:
        echo.stop()


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    setups = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    runs = []
    if os.environ.get("LUNVO_H3_ECHO_BASE"):
        runs.append(("base", os.environ["LUNVO_H3_ECHO_BASE"]))
    runs.append(("this", echo_binary()))
    browser = Browser()
    try:
        print(f"Chromium -> server, {mib} MiB on one stream")
        print(f"  {'':6} {'page MiB/s':>11} {'server MiB/s':>13} {'server CPU s/GiB':>17} "
              f"{'server cores':>13} {'setup ms':>9} {'fetch ms (base)':>16}")
        for name, binary in runs:
            f = measure(browser, binary, mib, setups)
            print(f"  {name:6} {f['page']:11.1f} {f['server']:13.1f} {f['cpu_per_gib']:17.2f} "
                  f"{f['cores']:13.2f} {f['setup']:9.1f} {f['fetch']:16.1f}")
    finally:
        browser.close()


if __name__ == "__main__":
    main()

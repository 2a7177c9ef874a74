"""Headless Chromium as the sender through wt_echo's "/sink": one-way
throughput and the server's CPU seconds per GiB, and the time from
`new WebTransport` to `ready`, next to the same page fetching an HTTP/1.1
resource from the page server (the baseline round trip).

    /usr/bin/python3 bench/h3_chromium_bench.py [MiB (default 256)] [setups (default 10)]
"""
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


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    setups = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    echo = EchoServer(echo_binary())
    browser = Browser()
    try:
        out = browser.run(SEND, echo.port, echo.sha256, mib)
        if "error" in out:
            raise SystemExit(out["error"])
        sink = echo.next_event("sink", timeout=120)
        gib = sink["bytes"] / (1 << 30)
        print(f"Chromium -> server, {mib} MiB on one stream")
        print(f"  page view   {mib / (out['ms'] / 1000):8.1f} MiB/s")
        print(f"  server view {sink['bytes'] / (1 << 20) / sink['seconds']:8.1f} MiB/s, "
              f"{sink['cpu'] / gib:.2f} server CPU s per GiB")
        wt, fetch = [], []
        for _ in range(setups):
            r = browser.run(SETUP, echo.port, echo.sha256, browser.page.url)
            wt.append(r["wtMs"])
            fetch.append(r["fetchMs"])
        print(f"setup, median of {setups}: new WebTransport -> ready {median(wt):.1f} ms; "
              f"HTTP/1.1 fetch of the page (base) {median(fetch):.1f} ms; "
              f"ratio {median(wt) / median(fetch):.1f}")
    finally:
        browser.close()
        echo.stop()


if __name__ == "__main__":
    main()

"""The browsers the WebTransport tests drive, and the wt_echo server they
talk to: headless Chromium through Selenium, or headless Firefox driven by
its own page (firefox_browser.py), inside a namespace of its own. Either
page is served from http://127.0.0.1 (a secure context), carries the same
helpers and reaches the server with serverCertificateHashes. A browser's
`prefix` is what runs a server where that browser's 127.0.0.1 is."""
import base64
import http.server
import json
import os
import pathlib
import queue
import shutil
import subprocess
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

from firefox_browser import Firefox
from netns_inside import LoneNamespace

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Helpers loaded into the page: a reader that takes exact byte counts
# without re-copying its buffer per chunk, and length-prefixed messages.
PAGE_SCRIPT = """
function hexBytes(hex) {
  return new Uint8Array(hex.match(/../g).map(h => parseInt(h, 16)));
}
function connect(port, hash, path, host = '127.0.0.1') {
  return new WebTransport(`https://${host}:${port}${path}`,
      {serverCertificateHashes: [{algorithm: 'sha-256', value: hexBytes(hash)}]});
}
// Connects to the echo path, waits until the session is ready and opens
// one bidirectional stream: the session, its writer and an exact reader.
async function openEcho(port, hash) {
  const wt = connect(port, hash, '/echo');
  await within(wt.ready, 10000, 'ready');
  const bidi = await wt.createBidirectionalStream();
  return {wt, w: bidi.writable.getWriter(), r: new ExactReader(bidi.readable)};
}
class ExactReader {
  constructor(readable) { this.r = readable.getReader(); this.chunks = []; this.have = 0; }
  async read(n) {
    while (this.have < n) {
      const {value, done} = await this.r.read();
      if (done) throw new Error('stream ended');
      this.chunks.push(value); this.have += value.length;
    }
    const out = new Uint8Array(n); let off = 0;
    while (off < n) {
      const c = this.chunks[0]; const take = Math.min(c.length, n - off);
      out.set(c.subarray(0, take), off); off += take;
      if (take === c.length) this.chunks.shift(); else this.chunks[0] = c.subarray(take);
    }
    this.have -= n; return out;
  }
}
function frame(body) {
  const out = new Uint8Array(4 + body.length);
  new DataView(out.buffer).setUint32(0, body.length);
  out.set(body, 4); return out;
}
function pattern(n, seed) {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = (i * 31 + seed) & 0xff;
  return b;
}
async function readMessage(reader) {
  const hdr = await reader.read(4);
  return reader.read(new DataView(hdr.buffer).getUint32(0));
}
function equal(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}
function within(p, ms, what) {
  return Promise.race([p, new Promise((_, rej) => setTimeout(() => rej(new Error(what + ': timeout')), ms))]);
}
"""
PAGE = f"<!doctype html><html><head><script>{PAGE_SCRIPT}</script></head><body>wt</body></html>" \
    .encode()


class _PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


class PageServer:
    def __init__(self):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _PageHandler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.httpd.server_address[1]}/"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def echo_binary() -> str:
    path = os.environ.get("LUNVO_H3_ECHO_BIN")
    if path:
        return path
    sidecar = os.environ.get("LUNVO_SIDECAR_BIN", str(ROOT / "build" / "lunvo-sidecar"))
    return str(pathlib.Path(sidecar).parent / "src" / "webtransport" / "wt_echo")


class EchoServer:
    """wt_echo as a child process; its JSON event lines are collected."""

    def __init__(self, binary: str, prefix: list[str] | None = None):
        self.proc = subprocess.Popen((prefix or []) + [binary, "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.events: "queue.Queue[dict]" = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        first = self.next_event("listening", timeout=10)
        self.port = first["port"]
        # The store's hash is unpadded URL-safe base64; the page takes hex.
        self.sha256 = base64.urlsafe_b64decode(first["hash"] + "=").hex()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.events.put(json.loads(line))
            except ValueError:
                pass

    def next_event(self, name: str, timeout: float = 15) -> dict:
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {name!r} event from wt_echo within {timeout}s")
            try:
                ev = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if ev.get("event") == name:
                return ev

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)


def start_chromium(user_data_dir: str, extra_args: tuple[str, ...] = ()) -> webdriver.Chrome:
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", f"--user-data-dir={user_data_dir}", *extra_args):
        opts.add_argument(arg)
    # LUNVO_CHROMIUM_NETLOG=FILE records what Chromium negotiated, for debugging.
    if os.environ.get("LUNVO_CHROMIUM_NETLOG"):
        opts.add_argument(f"--log-net-log={os.environ['LUNVO_CHROMIUM_NETLOG']}")
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    driver = webdriver.Chrome(service=service, options=opts)
    driver.set_script_timeout(120)
    driver.set_page_load_timeout(30)
    return driver


class Browser:
    """Headless Chromium in the test's own namespace."""

    name = "chromium"
    prefix: list[str] = []

    def __init__(self, extra_args: tuple[str, ...] = ()):
        self.tmp = tempfile.mkdtemp(prefix="lunvo-chromium-")
        self.page = PageServer()
        self.driver = start_chromium(self.tmp, extra_args)
        self.driver.get(self.page.url)

    @property
    def url(self) -> str:
        return self.page.url

    def run(self, body: str, *args):
        """Runs an async function body; its return value (or thrown error
        text, as {"error": ...}) comes back."""
        script = ("const done = arguments[arguments.length - 1];"
                  "(async (...args) => {" + body + "})(...Array.from(arguments).slice(0, -1))"
                  ".then(done, e => done({error: String(e && e.message || e)}));")
        return self.driver.execute_async_script(script, *args)

    def close(self):
        try:
            self.driver.quit()
        finally:
            self.page.close()
            shutil.rmtree(self.tmp, ignore_errors=True)


class FirefoxBrowser:
    """Headless Firefox in a namespace of its own with the same page and
    the same `run`."""

    name = "firefox"

    def __init__(self):
        self.ns = LoneNamespace()
        self.ns.create()
        try:
            self.firefox = Firefox(self.ns.name, PAGE_SCRIPT)
        except BaseException:
            self.ns.destroy()
            raise
        self.prefix = self.firefox.prefix
        self.url = self.firefox.url

    def run(self, body: str, *args):
        return self.firefox.run(body, *args)

    def close(self):
        try:
            self.firefox.close()
        finally:
            self.ns.destroy()


BROWSERS = ("chromium", "firefox")


def open_browser(name: str, chromium_args: tuple[str, ...] = ()):
    """A started browser of the kind `name` (one of BROWSERS); Chromium with
    `chromium_args` on its command line."""
    return FirefoxBrowser() if name == "firefox" else Browser(chromium_args)


class NamespaceBrowser:
    """A Browser in a process of its own inside a network namespace
    (wt_page_peer.py), with the same run(). `prefix` runs a command in the
    namespace ("ip netns exec NAME")."""

    def __init__(self, prefix: list[str]):
        script = str(pathlib.Path(__file__).with_name("wt_page_peer.py"))
        self.proc = subprocess.Popen(prefix + ["/usr/bin/python3", script],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if '"ready"' not in line:
            raise RuntimeError(f"the browser did not start: {line!r}")

    def run(self, body: str, *args):
        self.proc.stdin.write(json.dumps({"run": body, "args": list(args)}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the browser's process ended")
        return json.loads(line)["result"]

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait(timeout=5)

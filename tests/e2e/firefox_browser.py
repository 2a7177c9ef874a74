"""Headless Firefox (Debian's firefox-esr), driven by its own page.

There is no WebDriver for Firefox here, so the page drives itself: it asks
the test's HTTP server for the next script (a long poll on /next), runs it
as the body of an async function, and posts the result back; events the
page reports with `emit` come back in order on /events, to `on_event`.
`run` has the same form as wt_browser.Browser.run, so a test can be given
either browser.

Firefox runs inside a network namespace (it makes connections of its own
now and then; inside, nothing reaches beyond the namespace) with a fresh
profile, and its driver server listens on that namespace's 127.0.0.1,
which makes the page a secure context, as WebTransport requires.
"""

from __future__ import annotations

import http.server
import itertools
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from typing import Any, Callable

from netns_inside import entered

FIREFOX = shutil.which("firefox-esr") or "/usr/bin/firefox-esr"

# A fresh profile's preferences: no first-run pages, no background traffic,
# no crash recovery, and host candidates as plain addresses (the test
# namespaces have no mDNS responder).
PREFS = {
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.startup.page": 0,
    "browser.aboutwelcome.enabled": False,
    "browser.newtabpage.enabled": False,
    "browser.sessionstore.resume_from_crash": False,
    "browser.tabs.warnOnClose": False,
    "toolkit.startup.max_resumed_crashes": -1,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.update.auto": False,
    "app.normandy.enabled": False,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.update.enabled": False,
    "browser.search.update": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "network.http.speculative-parallel-limit": 0,
    "dom.push.connection.enabled": False,
    "services.settings.server": "http://127.0.0.1:9/",
    "media.peerconnection.ice.obfuscate_host_addresses": False,
}

DRIVER = r"""
const AsyncFunction = (async () => {}).constructor;
const outbox = [];
let posting = false;
// Events go out one request at a time, so they arrive in order.
function emit(ev) {
  outbox.push(ev);
  if (!posting) flushEvents();
}
async function flushEvents() {
  posting = true;
  while (outbox.length) {
    const batch = outbox.splice(0);
    try { await fetch('/events', {method: 'POST', body: JSON.stringify(batch)}); }
    catch (e) { outbox.unshift(...batch); await new Promise(r => setTimeout(r, 100)); }
  }
  posting = false;
}
window.addEventListener('error', e => emit({pageError: String(e.message)}));
window.addEventListener('unhandledrejection', e => emit({pageError: String(e.reason)}));
async function runCommand(cmd) {
  let out;
  try { out = await new AsyncFunction('args', cmd.body)(cmd.args); }
  catch (e) { out = {error: String(e && e.message || e)}; }
  const body = JSON.stringify({id: cmd.id, value: out === undefined ? null : out});
  await fetch('/result', {method: 'POST', body});
}
(async () => {
  // This load's number: a request of an earlier load of the page, still
  // waiting on the server, gets no command.
  const {load} = await (await fetch('/hello', {method: 'POST', body: '{}'})).json();
  for (;;) {
    let cmd = null;
    try { cmd = await (await fetch('/next?load=' + load, {cache: 'no-store'})).json(); }
    catch (e) { await new Promise(r => setTimeout(r, 100)); }
    if (cmd) runCommand(cmd);
  }
})();
"""


class _Handler(http.server.BaseHTTPRequestHandler):
    server: "_DriverServer"

    def _reply(self, body: bytes, ctype: str = "application/json") -> None:
        try:
            self.send_response(200)
            self.send_header("Content-Type", ctype)
            self.send_header("Cache-Control", "no-store")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the page went away (it was left, or Firefox ended)

    def do_GET(self) -> None:
        owner = self.server.owner
        if self.path.startswith("/next?load="):
            cmd = owner._next_command(int(self.path.partition("=")[2]), timeout=5.0)
            self._reply(json.dumps(cmd).encode())
        else:
            self._reply(owner.page_html(), "text/html")

    def do_POST(self) -> None:
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        owner = self.server.owner
        if self.path == "/result":
            owner._result(json.loads(body))
        elif self.path == "/events":
            owner._events(json.loads(body))
        elif self.path == "/hello":
            self._reply(json.dumps({"load": owner._hello()}).encode())
            return
        self._reply(b"{}")

    def log_message(self, *args: Any) -> None:
        pass


class _DriverServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, owner: "Firefox") -> None:
        self.owner = owner
        super().__init__(("127.0.0.1", 0), _Handler)


class Firefox:
    """One headless Firefox inside the namespace `netns`, showing one page
    that carries `script` (helpers the test's scripts call) and the driver."""

    def __init__(self, netns: str, script: str = "", prefs: dict[str, Any] | None = None,
                 start_timeout: float = 60.0) -> None:
        self.netns = netns
        self.prefix = ["ip", "netns", "exec", netns]
        self.script = script
        self.on_event: Callable[[dict], None] | None = None
        self._cv = threading.Condition()
        self._commands: list[dict] = []
        self._results: dict[int, Any] = {}
        self._ids = itertools.count(1)
        self._hellos = 0
        self.page_errors: list[str] = []  # uncaught errors of the page, for failure reports
        self.profile = tempfile.mkdtemp(prefix="lunvo-firefox-")
        (pathlib.Path(self.profile) / "user.js").write_text(
            "".join(f"user_pref({json.dumps(k)}, {json.dumps(v)});\n"
                    for k, v in {**PREFS, **(prefs or {})}.items()))
        with entered(netns):  # the listening socket belongs to the namespace
            self.httpd = _DriverServer(self)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        self._log = open(pathlib.Path(self.profile) / "firefox.log", "wb")
        env = {**os.environ, "MOZ_HEADLESS": "1", "MOZ_CRASHREPORTER_DISABLE": "1",
               "HOME": self.profile}
        self.proc = subprocess.Popen(
            self.prefix + [FIREFOX, "--headless", "--no-remote", "--new-instance",
                           "--profile", self.profile, self.url],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT, env=env,
            start_new_session=True)
        try:
            self.wait_page(0, start_timeout)
        except BaseException:
            self.close()
            raise

    # -- the page's requests, on the server's threads --
    def page_html(self) -> bytes:
        return (f"<!doctype html><html><head><script>{self.script}</script>"
                f"<script>{DRIVER}</script></head><body>firefox</body></html>").encode()

    def _next_command(self, load: int, timeout: float) -> dict | None:
        with self._cv:
            if not self._cv.wait_for(lambda: self._commands or load != self._hellos, timeout) \
                    or load != self._hellos:
                return None
            return self._commands.pop(0)

    def _result(self, rec: dict) -> None:
        with self._cv:
            self._results[rec["id"]] = rec["value"]
            self._cv.notify_all()

    def _events(self, batch: list[dict]) -> None:
        for ev in batch:
            if "pageError" in ev:
                with self._cv:
                    self.page_errors = (self.page_errors + [ev["pageError"]])[-20:]
            elif self.on_event is not None:
                self.on_event(ev)

    def _hello(self) -> int:
        with self._cv:
            self._hellos += 1
            self._commands.clear()  # a new page: what the old one left is void
            self._cv.notify_all()
            return self._hellos

    # -- the test's side --
    def wait_page(self, loaded_before: int, timeout: float = 30.0) -> None:
        """Waits until the page has loaded more often than `loaded_before`."""
        with self._cv:
            if not self._cv.wait_for(lambda: self._hellos > loaded_before
                                     or self.proc.poll() is not None, timeout) \
                    or self._hellos <= loaded_before:
                raise TimeoutError(f"the Firefox page did not load: {self.log_tail()}")

    @property
    def loads(self) -> int:
        with self._cv:
            return self._hellos

    def start(self, body: str, *args: Any) -> int:
        """Starts a script on the page and returns its id at once."""
        with self._cv:
            cid = next(self._ids)
            self._commands.append({"id": cid, "body": body, "args": list(args)})
            self._cv.notify_all()
        return cid

    def result(self, cid: int, timeout: float = 120.0) -> Any:
        with self._cv:
            if not self._cv.wait_for(lambda: cid in self._results
                                     or self.proc.poll() is not None, timeout):
                raise TimeoutError(f"Firefox: no result within {timeout} s; page errors: "
                                   f"{self.page_errors}")
            if cid not in self._results:
                raise RuntimeError(f"Firefox exited: {self.log_tail()}")
            return self._results.pop(cid)

    def run(self, body: str, *args: Any, timeout: float = 120.0) -> Any:
        """Runs an async function body with `args`; its return value (or
        the thrown error's text, as {"error": ...}) comes back."""
        return self.result(self.start(body, *args), timeout)

    def reload(self) -> None:
        """Loads the page afresh, as a user leaving and coming back would:
        everything the old page held is gone."""
        before = self.loads
        self.start("setTimeout(() => location.reload(), 0); return true;")
        self.wait_page(before)

    def log_tail(self, n: int = 3000) -> str:
        try:
            return (pathlib.Path(self.profile) / "firefox.log").read_text(errors="replace")[-n:]
        except OSError:
            return ""

    def close(self) -> None:
        # The profile is thrown away: no orderly quit is needed, and the
        # whole session (its content processes too) ends at once.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(10)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                os.killpg(self.proc.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.02)
        self.httpd.shutdown()
        self.httpd.server_close()
        self._log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

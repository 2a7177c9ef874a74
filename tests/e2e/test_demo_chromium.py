"""The demo end to end: its host program and two headless Chromium pages
chat over WebTransport through the host, then over WebRTC data channels to
the sidecar, signalled over WebTransport.

Everything runs inside a namespace of the test's own (netns_inside.py).
LUNVO_DEMO_SCREENSHOT=FILE saves the second page as a PNG at the end (the
README's picture)."""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import tempfile
import threading
from typing import Any, Callable, Iterator

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from netns_inside import LoneNamespace, entered
from rtc_support import bounded, time_limit  # noqa: F401
from wt_browser import start_chromium

ROOT = pathlib.Path(__file__).resolve().parents[2]
WAIT = 30


class DemoHost:
    """demo/host.py as a child process; its output is kept."""

    def __init__(self, sidecar_bin: str) -> None:
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(ROOT / "demo" / "host.py"), "--sidecar", sidecar_bin,
             "--http-port", "0", "--verbose"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines: list[str] = []
        self._cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            with self._cv:
                self.lines.append(line.rstrip("\n"))
                self._cv.notify_all()

    def page_url(self) -> str:
        def found() -> str | None:
            return next((m.group(1) for line in self.lines
                         if (m := re.match(r"Open (http://\S+) in two", line))), None)
        with self._cv:
            if not self._cv.wait_for(lambda: found() or self.proc.poll() is not None, WAIT):
                raise TimeoutError(f"the demo host printed no URL: {self.lines}")
            url = found()
        assert url, f"the demo host ended: {self.lines}"
        return url

    def stop(self) -> None:
        self.proc.terminate()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)


class Page:
    """One browser window with the demo page, driven as a user would."""

    def __init__(self, url: str) -> None:
        self.tmp = tempfile.mkdtemp(prefix="lunvo-demo-")
        # Real host candidates instead of mDNS names, which nothing inside
        # the namespace resolves.
        self.driver = start_chromium(self.tmp, ("--disable-features=WebRtcHideLocalIpsWithMdns",))
        self.driver.set_window_size(760, 720)
        self.driver.get(url)

    def type(self, element: str, text: str) -> None:
        field = self.driver.find_element(By.ID, element)
        field.clear()
        field.send_keys(text)

    def click(self, element: str) -> None:
        self.driver.find_element(By.ID, element).click()

    def text(self, element: str) -> str:
        return self.driver.find_element(By.ID, element).text

    def wait(self, what: str, cond: Callable[[], Any]) -> Any:
        return WebDriverWait(self.driver, WAIT, poll_frequency=0.05).until(
            lambda _: cond(), message=f"{what}; log: {self.log()}")

    def log(self) -> list[dict]:
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#log li')].map("
            "li => ({...li.dataset, text: li.textContent}));")

    def join(self, name: str) -> None:
        self.type("name", name)
        self.click("join")
        self.wait("joined", lambda: self.text("wt-state") == f"connected as {name}")

    def say(self, text: str) -> None:
        self.type("text", text)
        self.click("send")

    def chat_from(self, sender: str, text: str) -> dict:
        """Waits for a chat line from `sender`; its attributes tell how it came."""
        return self.wait(f"{text!r} from {sender}", lambda: next(
            (li for li in self.log() if li.get("kind") == "chat" and li.get("from") == sender
             and text in li["text"]), None))

    def close(self) -> None:
        self.driver.quit()


@pytest.fixture
def namespace() -> Iterator[LoneNamespace]:
    ns = LoneNamespace()
    try:
        ns.create()
        yield ns
    finally:
        ns.destroy()


@time_limit(150)
def test_two_pages_chat_over_webtransport_then_over_webrtc(namespace, sidecar_bin):
    with entered(namespace.name):
        host = DemoHost(sidecar_bin)
        pages: list[Page] = []
        try:
            url = host.page_url()
            ana, ben = Page(url), Page(url)
            pages += [ana, ben]
            ana.join("Ana")
            ben.join("Ben")
            ana.wait("Ben joined", lambda: any(li["text"] == "Ben joined." for li in ana.log()))

            ana.say("hello over WebTransport")
            got = ben.chat_from("Ana", "hello over WebTransport")
            assert (got["sentVia"], got["via"]) == ("webtransport", "webtransport")

            for page in (ana, ben):
                page.click("use-rtc")
            for page in (ana, ben):
                page.wait("WebRTC up", lambda p=page: p.text("rtc-state") == "connected")
            ana.say("hello over WebRTC")
            got = ben.chat_from("Ana", "hello over WebRTC")
            assert (got["sentVia"], got["via"]) == ("webrtc", "webrtc")
            ben.say("and back")
            got = ana.chat_from("Ben", "and back")
            assert (got["sentVia"], got["via"]) == ("webrtc", "webrtc")

            if os.environ.get("LUNVO_DEMO_SCREENSHOT"):
                ben.driver.save_screenshot(os.environ["LUNVO_DEMO_SCREENSHOT"])
        finally:
            for page in pages:
                page.close()
            host.stop()
            print("demo host output:\n" + "\n".join(host.lines[-80:]))

"""The sidecar against headless browsers as the remote peer: Chromium, and
Firefox, whose ICE, DTLS and SCTP stacks share nothing with the sidecar's.

Each browser gets one namespace pair for the module: the sidecar runs in A
(a new one for every test), the browser in B. The browser starts once for
the module and loads a fresh page for every test.
"""

from __future__ import annotations

import itertools
import pathlib
from dataclasses import dataclass
from typing import Iterator

import pytest

from firefox_browser import Firefox
from rtc_page import PAGE_SETUP
from rtc_support import (BridgedPeer, Host, NetnsPair, RemotePeer, Single, bounded,  # noqa: F401
                         exchange_both_ways, run, time_limit)

# "firefox-mdns" is Firefox as users have it: its host candidates hidden
# behind mDNS names, which nothing in the namespaces resolves.
BROWSERS = ("chromium", "firefox", "firefox-mdns")


class FirefoxPeer(BridgedPeer):
    """Firefox as the remote peer, driven by its page."""

    name = "firefox"

    def __init__(self, firefox: Firefox) -> None:
        super().__init__(None, "")
        self.firefox = firefox

    def attach(self, host: Host | None, cid: str, ready=None) -> None:
        super().attach(host, cid, ready)
        if host is None:
            return
        # A fresh page; what the old one still reports is not listened to.
        self.firefox.on_event = None
        self.firefox.reload()
        self.firefox.on_event = self._event
        out = self.firefox.run(PAGE_SETUP + "ev.push = e => emit(e); return true;")
        assert out is True, out
        if ready is not None:
            self._event({"ready": ready})

    def _event(self, ev: dict) -> None:
        # Browsers' hosts carry JavaScript numbers as 64-bit floats.
        sig = ev.get("signal")
        if sig and sig["type"] == "candidate" and sig["data"].get("sdpMLineIndex") is not None:
            sig["data"]["sdpMLineIndex"] = float(sig["data"]["sdpMLineIndex"])
        super()._event(ev)

    def command(self, obj: dict) -> None:
        if obj.get("offer"):
            self.firefox.start("offer();")
        elif "signal" in obj:
            self.firefox.start("onSignal(args[0]);", obj["signal"])
        elif "send" in obj:
            self.firefox.start("ch.send(Uint8Array.from(atob(args[0]), c => c.charCodeAt(0)));",
                               obj["send"])
        elif obj.get("hangup"):
            self.firefox.start("hangup();")
        elif obj.get("leave"):
            self.firefox.on_event = None
            self.firefox.reload()
            self._event({"left": True})

    def close(self) -> None:
        self.firefox.on_event = None
        self.firefox.close()


@dataclass
class Site:
    browser: str
    netns: NetnsPair
    peer: BridgedPeer


@pytest.fixture(scope="module", params=BROWSERS)
def site(request) -> Iterator[Site]:
    netns = NetnsPair()
    peer: BridgedPeer | None = None
    try:
        netns.create()
        # Firefox gathers host candidates only on the interface of the
        # default route: one into the link to A, which forwards nothing.
        run("ip", "-n", netns.b, "route", "add", "default", "dev", netns.veth_b)
        if request.param.startswith("firefox"):
            hide = request.param == "firefox-mdns"
            peer = FirefoxPeer(Firefox(netns.b, prefs={
                "media.peerconnection.ice.obfuscate_host_addresses": hide}))
        else:
            peer = RemotePeer("chromium_peer.py", netns.exec_prefix(netns.b), None, "")
            peer.wait_for(lambda: any("ready" in e for e in peer.events), timeout=60,
                          what="browser started")
        yield Site(request.param, netns, peer)
    finally:
        if peer is not None:
            peer.close()
            if isinstance(peer, RemotePeer):
                print("chromium stderr:", peer.stderr[-2000:])
        netns.destroy()


@pytest.fixture
def single(site: Site, tmp_path: pathlib.Path) -> Iterator[Single]:
    s = Single(site.netns, tmp_path)
    try:
        yield s
    finally:
        s.close()


_pages = itertools.count(1)


@pytest.fixture
def peer(site: Site, single: Single) -> Iterator[BridgedPeer]:
    """The module's browser on a fresh page, bridged to this test's host."""
    page = next(_pages)
    site.peer.attach(single.host, "c1", ready=page)
    if isinstance(site.peer, RemotePeer):
        site.peer.command({"reset": page})
    site.peer.wait_for(lambda: {"ready": page} in site.peer.events, what="a fresh page")
    yield site.peer
    site.peer.attach(None, "")


@time_limit(120)
def test_browser_offers_sidecar_answers(single, peer):
    single.host.connect("c1", initiator=False)
    peer.command({"offer": True})
    exchange_both_ways(single, peer, largest=200000)


@time_limit(120)
def test_sidecar_offers_browser_answers(site, single, peer):
    single.host.connect("c1", initiator=True)
    exchange_both_ways(single, peer, largest=200000)
    route = single.sc.wait_log("Route at connect", connectionId="c1")["route"]
    assert "10.77." not in route
    # The browser's host candidates came as addresses, or as mDNS names
    # that the connection did without: the browser's first check taught
    # the sidecar its address (a peer-reflexive candidate).
    hosts = [e["signal"]["data"]["candidate"] for e in peer.events
             if e.get("signal", {}).get("type") == "candidate"
             and " typ host" in e["signal"]["data"]["candidate"]]
    if site.browser == "firefox-mdns":
        assert hosts and all(".local " in c for c in hosts), hosts
    else:
        assert any(" 10.77.0.2 " in c for c in hosts), hosts
        assert not any(".local " in c for c in hosts), hosts


@time_limit(120)
@pytest.mark.parametrize("how", ["hangup", "leave"])
def test_page_that_hangs_up_is_a_close(single, peer, how):
    """The page closes its peer connection, or the user leaves the page:
    the remote end ended the call, which is no failure."""
    single.host.connect("c1", initiator=True)
    exchange_both_ways(single, peer, largest=1000)
    peer.command({how: True})
    single.host.wait_status("c1", "closed", "")
    assert single.host.statuses("c1") == [("connected", ""), ("closed", "data channel closed"),
                                         ("closed", "")]
    closed = single.sc.wait_log("Data channel closed", connectionId="c1")
    assert closed["level"] == "WARN"
    assert not single.sc.find("Data channel error")

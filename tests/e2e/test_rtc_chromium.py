"""The sidecar against headless Chromium as the remote peer."""

import os

import pytest

from rtc_support import RemotePeer, bounded, netns, single, time_limit  # noqa: F401


@pytest.fixture
def chromium(single):
    peer = RemotePeer("chromium_peer.py", single.netns.exec_prefix(single.netns.b), single.host, "c1")
    try:
        peer.wait_for(lambda: any("ready" in e for e in peer.events), timeout=60,
                      what="browser started")
        yield peer
    finally:
        peer.close()
        print("chromium stderr:", peer.stderr[-2000:])


def exchange(single, peer):
    single.host.wait_status("c1", "connected")
    peer.wait_for(lambda: any("open" in e for e in peer.events), what="channel open")
    msgs = [b"", b"hello", os.urandom(200000)]
    for i, m in enumerate(msgs):
        single.host.send_data("c1", m)
        peer.wait_for(lambda: len(peer.messages) > i, what=f"message {i}")
        assert peer.messages[i] == m
        peer.send(m[::-1])
        assert single.host.wait_data("c1", i + 1)[i] == m[::-1]


@time_limit(120)
def test_chromium_offers_sidecar_answers(single, chromium):
    single.host.connect("c1", initiator=False)
    chromium.command({"offer": True})
    exchange(single, chromium)


@time_limit(120)
def test_sidecar_offers_chromium_answers(single, chromium):
    single.host.connect("c1", initiator=True)
    exchange(single, chromium)
    route = single.sc.wait_log("Route at connect", connectionId="c1")["route"]
    assert "10.77." not in route

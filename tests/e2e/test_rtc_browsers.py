"""The sidecar against headless Chromium as the remote peer."""


import pytest

from rtc_support import RemotePeer, exchange_both_ways, bounded, netns, single, time_limit  # noqa: F401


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


@time_limit(120)
def test_chromium_offers_sidecar_answers(single, chromium):
    single.host.connect("c1", initiator=False)
    chromium.command({"offer": True})
    exchange_both_ways(single, chromium, largest=200000)


@time_limit(120)
def test_sidecar_offers_chromium_answers(single, chromium):
    single.host.connect("c1", initiator=True)
    exchange_both_ways(single, chromium, largest=200000)
    route = single.sc.wait_log("Route at connect", connectionId="c1")["route"]
    assert "10.77." not in route

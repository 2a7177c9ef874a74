"""The sidecar against aiortc, an independent WebRTC stack, as the remote
peer in the other namespace."""

import pytest

from rtc_support import RemotePeer, exchange_both_ways, bounded, netns, single  # noqa: F401


@pytest.fixture
def aiortc(single):
    peer = RemotePeer("aiortc_peer.py", single.netns.exec_prefix(single.netns.b), single.host, "c1")
    try:
        yield peer
    finally:
        peer.close()
        print("aiortc stderr:", peer.stderr[-3000:])


def test_aiortc_offers_sidecar_answers(single, aiortc):
    single.host.connect("c1", initiator=False)
    aiortc.command({"offer": True})
    exchange_both_ways(single, aiortc, largest=60000)
    single.sc.wait_log("Received data channel", connectionId="c1", label="data")


def test_sidecar_offers_aiortc_answers(single, aiortc):
    single.host.connect("c1", initiator=True)
    exchange_both_ways(single, aiortc, largest=60000)
    # aiortc announces a 64 KiB limit; a larger message is refused, the
    # channel stays open.
    single.host.send_data("c1", bytes(65537))
    rec = single.sc.wait_log("Error sending data", connectionId="c1")
    assert "exceeds the peer's maximum message size of 65536" in rec["error"]
    single.host.send_data("c1", b"after")
    aiortc.wait_for(lambda: aiortc.messages[-1:] == [b"after"], what="message after refusal")

"""The sidecar against aiortc, an independent WebRTC stack, as the remote
peer in the other namespace."""

import base64
import struct

import pytest

from rtc_support import (RemotePeer, exchange_both_ways, bounded, netns, single,  # noqa: F401
                         time_limit)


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
    assert rec["error"] == ("message of 65537 bytes exceeds the connection's maximum message size "
                            "of 65536 bytes (the smaller of the peer's 65536 and this build's "
                            "262144)")
    single.host.send_data("c1", b"after")
    aiortc.wait_for(lambda: aiortc.messages[-1:] == [b"after"], what="message after refusal")


def test_initiator_ignores_a_second_channel_the_remote_opens(single, aiortc):
    single.host.connect("c1", initiator=True)
    single.host.wait_status("c1", "connected")
    aiortc.wait_for(lambda: {"open": "data"} in aiortc.events, what="channel open")
    # The remote end opens a channel of its own: unordered, no retransmits.
    aiortc.command({"channel": "sideways"})
    rec = single.sc.wait_log("Ignoring data channel opened by the remote end", connectionId="c1")
    assert rec["level"] == "WARN" and rec["label"] == "sideways"
    aiortc.wait_for(lambda: {"closed": "sideways"} in aiortc.events, what="sideways closed")
    n = 50
    for i in range(n):
        single.host.send_data("c1", struct.pack(">I", i) + bytes(1000))
    aiortc.wait_for(lambda: len(aiortc.messages) >= n, what=f"{n} messages")
    assert set(aiortc.labels) == {"data"}
    assert [struct.unpack(">I", m[:4])[0] for m in aiortc.messages] == list(range(n))
    assert single.host.statuses("c1") == [("connected", "")]


@time_limit(180)
def test_connected_reaches_the_host_before_data_sent_on_open(single):
    """aiortc offers and sends the moment its channel opens: the message
    reaches the sidecar with the channel, before the channel reports open.
    The host must still hear "connected" first, every time (the race is
    lost only now and then, hence the repetitions)."""
    for i in range(30):
        cid = f"o{i}"
        peer = RemotePeer("aiortc_peer.py", single.netns.exec_prefix(single.netns.b),
                          single.host, cid)
        try:
            peer.command({"send_on_open": base64.b64encode(b"first").decode()})
            single.host.connect(cid, initiator=False)
            peer.command({"offer": True})
            assert single.host.wait_data(cid, 1) == [b"first"]
            assert single.host.sequence(cid) == ["STATUS connected", "DATA"], cid
            single.host.disconnect(cid)
            single.host.wait_status(cid, "closed")
        finally:
            peer.close()

"""Two sidecars carrying a data channel between two network namespaces; the
hosts relay each other's signalling."""

import os
import struct

import pytest

from rtc_support import FLOW, SIGNAL_IN, WAIT, Host, Sidecar, bounded, netns, pair  # noqa: F401

# dcsctp's maximum message size, announced in the SDP as a=max-message-size.
MAX_MESSAGE = 262144


def remote_channel_ended(host, cid):
    """The end whose peer closed: its channel's close, then the
    connection's own close. The peer's closing may end the association
    with an abort ("User-Initiated Abort, reason=Close called") before the
    channel's graceful close is through; a close either way."""
    host.wait_status(cid, "closed", "")
    assert host.statuses(cid) == [("connected", ""), ("closed", "data channel closed"),
                                  ("closed", "")], cid


def test_data_both_ways_byte_exact(pair):
    pair.open("c1")
    messages = [b"", b"x", os.urandom(1000), os.urandom(MAX_MESSAGE)]
    for i, msg in enumerate(messages):
        pair.a.send_data("c1", msg)
        assert pair.b.wait_data("c1", i + 1)[i] == msg
        pair.b.send_data("c1", msg[::-1])
        assert pair.a.wait_data("c1", i + 1)[i] == msg[::-1]


def test_many_messages_arrive_in_order(pair):
    pair.open("c1")
    n = 2000
    for i in range(n):
        pair.a.send_data("c1", struct.pack(">I", i) + b"m" * (i % 300))
    got = pair.b.wait_data("c1", n)
    assert [struct.unpack(">I", m[:4])[0] for m in got] == list(range(n))
    assert all(m[4:] == b"m" * (i % 300) for i, m in enumerate(got))


def test_message_over_the_peer_limit_is_refused_and_channel_stays_up(pair):
    pair.open("c1")
    pair.a.send_data("c1", os.urandom(MAX_MESSAGE + 1))
    rec = pair.sc_a.wait_log("Error sending data", connectionId="c1")
    assert rec["error"] == (f"message of {MAX_MESSAGE + 1} bytes exceeds the connection's maximum "
                            f"message size of {MAX_MESSAGE} bytes (the smaller of the peer's "
                            f"{MAX_MESSAGE} and this build's 262144)")
    pair.a.send_data("c1", b"still here")
    assert pair.b.wait_data("c1", 1) == [b"still here"]
    assert pair.a.statuses("c1") == [("connected", "")]


def test_payload_over_16_mib_is_refused(pair):
    pair.open("c1")
    pair.a.send_data("c1", bytes(16 * 1024 * 1024 + 1))
    rec = pair.sc_a.wait_log("Error sending data", connectionId="c1")
    assert rec["error"] == ("message too large (16777217 bytes, max 16777216) - "
                            "application layer must chunk via sendRawBytes")


def test_flood_pauses_then_resumes_and_loses_nothing(pair):
    pair.open("c1")
    chunk = 64 * 1024
    # 12.5 MiB: far more than the channel drains meanwhile, yet within the
    # stack's 16 MiB queue, so nothing is refused however slow the drain.
    n = 200
    for i in range(n):
        pair.a.send_data("c1", struct.pack(">I", i) + bytes(chunk - 4))
    got = pair.b.wait_data("c1", n, timeout=60)
    # Every pause is followed by one resume, never two of a kind in a row.
    pair.a.wait_for(lambda: len(pair.a.records(FLOW, "c1")) % 2 == 0, what="the last resume")
    flows = [r["paused"] for r in pair.a.records(FLOW, "c1")]
    assert flows and flows == [True, False] * (len(flows) // 2)
    assert [struct.unpack(">I", m[:4])[0] for m in got] == list(range(n))
    assert all(len(m) == chunk for m in got)


def test_host_ignoring_flow_gets_refusals_not_a_dead_channel(pair):
    pair.open("c1")
    chunk = 64 * 1024
    n = 800  # 50 MiB sent at once: the stack's 16 MiB queue overflows
    for i in range(n):
        pair.a.send_data("c1", struct.pack(">I", i) + bytes(chunk - 4))
    rec = pair.sc_a.wait_log("Error sending data", connectionId="c1", timeout=60)
    assert rec["error"].startswith("data channel send queue full")

    def refused():
        return len(pair.sc_a.find("Error sending data", connectionId="c1"))

    # Every message is either delivered or refused, none lost otherwise.
    pair.b.wait_for(lambda: len(pair.b.received("c1")) + refused() == n, timeout=60,
                    what="every message accounted for")
    got = pair.b.received("c1")
    seq = [struct.unpack(">I", m[:4])[0] for m in got]
    assert seq == sorted(seq) and len(set(seq)) == len(seq) and len(seq) < n
    assert all(len(m) == chunk for m in got)
    # The channel is still up.
    pair.a.send_data("c1", b"end")
    pair.b.wait_for(lambda: pair.b.received("c1")[-1:] == [b"end"], what="the last message")
    assert [s for s, _ in pair.a.statuses("c1")] == ["connected"]


def test_disconnect_reports_closed_on_both_ends(pair):
    pair.open("c1")
    pair.a.disconnect("c1")
    pair.a.wait_status("c1", "closed", "")
    assert pair.a.statuses("c1") == [("connected", ""), ("closed", "")]
    remote_channel_ended(pair.b, "c1")
    pair.a.send_data("c1", b"late")
    rec = pair.sc_a.wait_log("Error sending data", connectionId="c1")
    assert rec["error"] == "no connection found for c1"


def test_disconnect_is_a_close_at_the_far_end_every_time(pair):
    """A's DISCONNECT closes its channel (a stream reset), then its
    transport (an SCTP ABORT); which of them ends B's channel is a race
    that the abort wins now and then, hence the repetitions."""
    for i in range(30):
        cid = f"d{i}"
        pair.open(cid)
        pair.a.disconnect(cid)
        remote_channel_ended(pair.b, cid)
    warned = pair.sc_b.find("Data channel closed")
    assert len(warned) == 30 and all(r["level"] == "WARN" for r in warned)
    assert not pair.sc_b.find("Data channel error")


def test_connect_replaces_a_live_identifier(pair):
    pair.open("c1")
    pair.b.connect("c1", initiator=False)
    pair.a.connect("c1", initiator=True)
    # The old connection's close is reported; the new one connects and its
    # late close event does not remove the new connection.
    pair.a.wait_status("c1", "closed", "")
    pair.a.wait_status("c1", "connected", count=2)
    pair.b.wait_status("c1", "connected", count=2)
    pair.a.send_data("c1", b"after")
    pair.b.wait_for(lambda: b"after" in pair.b.received("c1"), what="data on the new connection")


def test_two_connections_side_by_side(pair):
    pair.open("c1")
    pair.open("c2")
    pair.a.send_data("c1", b"one")
    pair.a.send_data("c2", b"two")
    assert pair.b.wait_data("c1", 1) == [b"one"]
    assert pair.b.wait_data("c2", 1) == [b"two"]


def test_offer_and_candidates_are_signalled(pair):
    pair.open("c1")
    sig = pair.a.records(SIGNAL_IN, "c1")
    offers = [s for s in sig if s["signalType"] == "offer"]
    assert len(offers) == 1 and set(offers[0]["data"]) == {"type", "sdp"}
    assert offers[0]["data"]["type"] == "offer"
    cands = [s["data"] for s in sig if s["signalType"] == "candidate"]
    assert cands and all(set(c) == {"candidate", "sdpMid", "sdpMLineIndex"} for c in cands)
    assert all(c["candidate"].startswith("candidate:") for c in cands)
    answers = [s for s in pair.b.records(SIGNAL_IN, "c1") if s["signalType"] == "answer"]
    assert len(answers) == 1 and answers[0]["data"]["type"] == "answer"
    assert not [s for s in pair.b.records(SIGNAL_IN, "c1") if s["signalType"] == "offer"]


@pytest.mark.parametrize("cid,reserved", [("wt:x", True), ("WT:x", False), ("wt", False)])
def test_reserved_prefix(pair, cid, reserved):
    pair.a.connect(cid, initiator=False)
    if reserved:
        pair.a.wait_status(cid, "failed",
                           'connection ids starting "wt:" are reserved for WebTransport')
    else:
        pair.sc_a.wait_log("CONNECT", connectionId=cid)
        pair.a.disconnect(cid)
        pair.a.wait_status(cid, "closed", "")
        assert pair.a.statuses(cid) == [("closed", "")]


def test_malformed_ice_url_fails_the_connect(pair):
    pair.a.config([{"urls": ["bogus:not-a-url"]}])
    pair.a.connect("c1", initiator=True)
    pair.a.wait_for(lambda: pair.a.statuses("c1"), what="a STATUS")
    status, error = pair.a.statuses("c1")[0]
    assert status == "failed" and error.startswith("creating PeerConnection: ")
    pair.sc_a.wait_log("Error creating connection", connectionId="c1")


def test_unknown_identifier_is_only_logged(pair):
    pair.a.send_data("nobody", b"x")
    pair.a.signal("nobody", "answer", {"type": "answer", "sdp": ""})
    assert pair.sc_a.wait_log("Error sending data", connectionId="nobody")["error"] == \
        "no connection found for nobody"
    assert pair.sc_a.wait_log("Error handling signal", connectionId="nobody")["error"] == \
        "no connection found for nobody"
    assert pair.a.records(FLOW) == [] and pair.a.statuses("nobody") == []


def test_session_end_closes_connections_and_next_session_starts_clean(pair):
    pair.open("c1")
    pair.a.close()
    remote_channel_ended(pair.b, "c1")
    fresh = Host(pair.sc_a.socket_path)
    try:
        fresh.send_data("c1", b"x")
        assert pair.sc_a.wait_log("Error sending data", connectionId="c1")["error"] == "no connection found for c1"
    finally:
        fresh.close()


def test_nothing_of_the_stack_reaches_stderr(pair):
    pair.open("c1")
    pair.a.disconnect("c1")
    pair.a.wait_status("c1", "closed", "")
    pair.close()
    for sc in (pair.sc_a, pair.sc_b):
        lines = [l for l in sc.stderr.decode().splitlines() if l.strip()]
        assert len(lines) == 1 and "No LUNVO_SIDECAR_AUTH_TOKEN set" in lines[0]
        assert all(r.get("msg") is not None for r in sc.records), "non-JSON line on stdout"


def test_route_at_connect_names_classes_only(pair):
    pair.open("c1")
    for sc in (pair.sc_a, pair.sc_b):
        route = sc.wait_log("Route at connect", connectionId="c1")["route"]
        # The remote end may be learnt from its first check (prflx) before
        # its signalled candidate arrives.
        assert route.startswith("selected host/udp/lan-v4 \u2192 "), route
        assert route.split(" \u2192 ")[1].split(",")[0] in ("host/udp/lan-v4", "prflx/udp/hidden")
        assert route.endswith("remote signaled 1 host"), route
    for sc in (pair.sc_a, pair.sc_b):
        for line in sc.raw_lines:
            assert "10.77.0." not in line, line

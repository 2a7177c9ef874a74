"""WebRTC across NATs: two sidecars (or a sidecar and aiortc), each in a
home behind its own NAT router, with a STUN/TURN server on the public side
(nat_net.py). Every test ends by checking that no log line of either
sidecar names an address of the topology."""

from __future__ import annotations

import json
import os
import subprocess
import time

import pytest

from nat_net import REALM, TURN_IP, TURNS_PORT, assert_no_addresses, nat_net
from rtc_support import (SIGNAL_IN, Host, Pair, RemotePeer, Sidecar, bounded,  # noqa: F401
                         exchange_both_ways, run, time_limit)

ARROW = " \u2192 "
# How long a connection may take from its offer/answer exchange to its data
# channel's opening before the sidecar fails it. These hosts pass the
# signalling on at once, so the exchange ends within moments of CONNECT.
CONNECT_TIMEOUT = 30.0


@pytest.fixture
def net_factory(tmp_path):
    """Makes the topology with the given router kinds; removed at the end."""
    stack = []

    def make(nat_a: str, nat_b: str, **kwargs):
        cm = nat_net(tmp_path, nat_a, nat_b, **kwargs)
        net = cm.__enter__()
        stack.append(cm)
        return net

    yield make
    for cm in reversed(stack):
        cm.__exit__(None, None, None)


def make_pair(net, tmp_path, servers_a=None, servers_b=None) -> Pair:
    pair = Pair(net, tmp_path)
    if servers_a is not None:
        pair.a.config(servers_a)
    if servers_b is not None:
        pair.b.config(servers_b)
    return pair


@pytest.fixture
def pairs():
    """Closes every Pair a test made, before its network goes."""
    made: list[Pair] = []
    yield made
    for p in made:
        p.close()


def open_with(pair: Pair, cid: str, servers_a=None, servers_b=None, timeout: float = 20.0):
    """B answers, A offers, each with its own ICE servers for this
    connection (None: the session's); both report STATUS connected."""
    pair.b.connect(cid, initiator=False, servers=servers_b)
    pair.a.connect(cid, initiator=True, servers=servers_a)
    pair.a.wait_status(cid, "connected", timeout=timeout)
    pair.b.wait_status(cid, "connected", timeout=timeout)


def both_ways(pair: Pair, cid: str) -> None:
    """Messages of several sizes both ways, byte for byte."""
    sent_a = [b"", b"x", os.urandom(1200), os.urandom(262144)]
    base_b, base_a = len(pair.b.received(cid)), len(pair.a.received(cid))
    for i, msg in enumerate(sent_a):
        pair.a.send_data(cid, msg)
        assert pair.b.wait_data(cid, base_b + i + 1)[base_b + i] == msg
        pair.b.send_data(cid, msg[::-1])
        assert pair.a.wait_data(cid, base_a + i + 1)[base_a + i] == msg[::-1]


def route(sc, cid: str) -> dict:
    return sc.wait_log("Route at connect", connectionId=cid)


def selected(rec: dict) -> tuple[str, str]:
    """The local and remote candidate of the route's selected pair."""
    first = rec["route"].split(", ")[0]
    assert first.startswith("selected "), rec["route"]
    local, remote = first[len("selected "):].split(ARROW)
    return local, remote


def assert_relayed(rec: dict) -> None:
    """The selected pair runs through a TURN allocation, ours or the remote
    end's (behind a symmetric NAT one end may reach the other's relay from
    its own socket: a peer-reflexive candidate); a relay is named by the
    transport it relays, and the record says how this end reaches the
    server when the relay is its own."""
    local, remote = selected(rec)
    assert local.startswith("relay/udp/") or remote.startswith("relay/udp/"), rec["route"]
    if local.startswith("relay/"):
        assert local == "relay/udp/public-v4" and rec["relayProtocol"] in ("udp", "tcp"), rec
    else:
        assert "relayProtocol" not in rec, rec


def bulk(pair: Pair, cid: str, total: int = 2 << 20) -> None:
    """A -> B, `total` bytes in 64 KiB messages."""
    chunk = os.urandom(65536)
    base = len(pair.b.received(cid))
    for _ in range(total // len(chunk)):
        pair.a.send_data(cid, chunk)
    got = pair.b.wait_data(cid, base + total // len(chunk), timeout=60)
    assert all(m == chunk for m in got[base:])


def bulk_path(net, pair: Pair, cid: str, total: int = 2 << 20) -> dict[str, int]:
    """Sends `total` bytes A -> B and returns what home A's router counted
    meanwhile, by destination."""
    before = net.counters(0)
    bulk(pair, cid, total)
    after = net.counters(0)
    return {k: after[k] - before[k] for k in after}


def wait_failed(host: Host, cid: str, connect_time: float) -> float:
    """Waits for the connection's end and returns the seconds from CONNECT
    to its STATUS "failed"."""
    host.wait_status(cid, "closed", timeout=CONNECT_TIMEOUT + 10)
    seen = host.timed_statuses(cid)
    assert [(s, e) for s, e, _ in seen] == [("failed", "connect timeout"), ("closed", "")], seen
    return seen[0][2] - connect_time


# ------------------------------------------------------------------ tests

def test_stun_connects_through_endpoint_independent_nats(net_factory, tmp_path, pairs):
    net = net_factory("eim", "eim")
    pair = make_pair(net, tmp_path, [net.stun()], [net.stun()])
    pairs.append(pair)
    open_with(pair, "c1")
    both_ways(pair, "c1")
    # The data goes from NAT to NAT: nothing of it passes the server.
    sent = bulk_path(net, pair, "c1")
    assert sent["to_peer"] > 2 << 20 and sent["to_turn"] < 4096, sent
    for sc in (pair.sc_a, pair.sc_b):
        rec = route(sc, "c1")
        local, remote = selected(rec)
        # The remote end's mapped address may be met first in its checks.
        assert local == "srflx/udp/public-v4", rec["route"]
        assert remote in ("srflx/udp/public-v4", "prflx/udp/hidden"), rec["route"]
        assert "relayProtocol" not in rec
        assert ", 1 srflx;" in rec["route"].split("; local ")[1], rec["route"]
        assert rec["route"].endswith(", 1 srflx"), rec["route"]  # the remote signalled one
    assert_no_addresses(net, pair.sc_a, pair.sc_b)


@time_limit(90)
def test_symmetric_nats_need_turn_and_connect_overrides_config(net_factory, tmp_path, pairs):
    """The session's list has STUN only; one connection brings TURN over UDP
    in its CONNECT. That one connects through the relay; the other cannot
    get through the symmetric NATs and fails at the connect deadline, while
    the first goes on."""
    net = net_factory("symmetric", "symmetric")
    pair = make_pair(net, tmp_path, [net.stun()], [net.stun()])
    pairs.append(pair)
    pair.b.connect("stun", initiator=False)
    pair.a.connect("stun", initiator=True)
    t0 = time.monotonic()
    open_with(pair, "turn", [net.turn_server("udp")], [net.turn_server("udp")])
    both_ways(pair, "turn")
    sent = bulk_path(net, pair, "turn")
    assert sent["to_turn"] > 2 << 20 and sent["to_peer"] < 64 << 10, sent
    for sc in (pair.sc_a, pair.sc_b):
        assert_relayed(route(sc, "turn"))
    assert "user <lunvo>: incoming packet ALLOCATE processed, success" in net.turn.log()

    for h, sc in ((pair.a, pair.sc_a), (pair.b, pair.sc_b)):
        took = wait_failed(h, "stun", t0)
        assert CONNECT_TIMEOUT - 1 <= took <= CONNECT_TIMEOUT + 3, took
        rec = sc.wait_log("Connect timeout, escalating to failed", connectionId="stun")
        assert rec["level"] == "WARN" and rec["timeout"] == int(CONNECT_TIMEOUT * 1e9)
        assert not sc.find("Route at connect", connectionId="stun")
    # The relayed connection is untouched by its neighbour's failure.
    pair.a.ping()
    both_ways(pair, "turn")
    assert [s for s, _ in pair.a.statuses("turn")] == ["connected"]
    assert_no_addresses(net, pair.sc_a, pair.sc_b)


def test_turn_over_tcp_where_udp_is_blocked(net_factory, tmp_path, pairs):
    """Home A's router drops UDP: A reaches the TURN server over TCP
    (B over UDP, behind a symmetric NAT). A's route names its relay by the
    relayed transport, UDP, and says TCP apart."""
    net = net_factory("no-udp", "symmetric")
    pair = make_pair(net, tmp_path, [net.turn_server("tcp")], [net.turn_server("udp")])
    pairs.append(pair)
    open_with(pair, "c1")
    both_ways(pair, "c1")
    sent = bulk_path(net, pair, "c1")
    assert sent["to_turn"] > 2 << 20 and sent["to_peer"] == 0, sent
    rec = route(pair.sc_a, "c1")
    local, _ = selected(rec)
    assert local == "relay/udp/public-v4" and rec["relayProtocol"] == "tcp", rec
    assert_relayed(route(pair.sc_b, "c1"))
    assert f"tcp or tls connected to: {net.wan[0]}" in net.turn.log()
    assert_no_addresses(net, pair.sc_a, pair.sc_b)


@time_limit(90)
def test_refused_turn_server_fails_at_the_connect_deadline(net_factory, tmp_path, pairs):
    """Symmetric NATs leave TURN the only way. The server refuses the
    password of one connection; the other reaches it over TLS (turns:) and
    refuses its self-signed certificate. Neither gets a relay: no route,
    STATUS "failed" 30 s after CONNECT on both ends. Each sidecar keeps
    serving: PING, and a connection with the right credential."""
    net = net_factory("symmetric", "symmetric", tls=True)
    wrong = [net.turn_server("udp", password="wrong")]
    pair = make_pair(net, tmp_path, wrong, wrong)
    pairs.append(pair)
    tls = [net.turn_server("tls")]
    for h in (pair.b, pair.a):
        h.connect("c1", initiator=h is pair.a)
        h.connect("tls", initiator=h is pair.a, servers=tls)
    t0 = time.monotonic()
    for h, sc in ((pair.a, pair.sc_a), (pair.b, pair.sc_b)):
        for cid in ("c1", "tls"):
            took = wait_failed(h, cid, t0)
            assert CONNECT_TIMEOUT - 1 <= took <= CONNECT_TIMEOUT + 3, took
            sc.wait_log("Connect timeout, escalating to failed", connectionId=cid)
            sc.wait_log("Connection state changed", connectionId=cid, state="closed")
    log = net.turn.log()
    assert "user <lunvo>: incoming packet message processed, error 401: Unauthorized" in log
    # Both ends opened TLS to the server and dropped it unauthenticated.
    assert log.count(f"user <> realm <{REALM}> origin <>, local {TURN_IP}:{TURNS_PORT}") >= 2
    assert "ALLOCATE processed, success" not in log
    for h in (pair.a, pair.b):
        h.ping()
    open_with(pair, "c2", [net.turn_server("udp")], [net.turn_server("udp")])
    both_ways(pair, "c2")
    assert_relayed(route(pair.sc_a, "c2"))
    assert_no_addresses(net, pair.sc_a, pair.sc_b)


@time_limit(90)
def test_turn_server_going_away(net_factory, tmp_path, pairs):
    """The relay vanishes under a working connection: "disconnected", then
    "failed" 15 s later, then "closed", on both ends; the sidecars then end
    their sessions and exit at once."""
    net = net_factory("symmetric", "symmetric")
    pair = make_pair(net, tmp_path, [net.turn_server("udp")], [net.turn_server("udp")])
    pairs.append(pair)
    open_with(pair, "c1")
    both_ways(pair, "c1")
    killed = time.monotonic()
    net.turn.kill()
    for h, sc in ((pair.a, pair.sc_a), (pair.b, pair.sc_b)):
        h.wait_status("c1", "closed", timeout=40)
        seen = h.timed_statuses("c1")
        assert [(s, e) for s, e, _ in seen] == [
            ("connected", ""), ("disconnected", ""), ("failed", "disconnect timeout"),
            ("closed", "")], seen
        t_disc, t_fail = seen[1][2] - killed, seen[2][2] - killed
        assert 3.0 <= t_disc <= 9.0, t_disc
        assert 14.0 <= t_fail - t_disc <= 16.5, (t_disc, t_fail)
        sc.wait_log("Route at disconnect", connectionId="c1")
    t0 = time.monotonic()
    for h, sc in ((pair.a, pair.sc_a), (pair.b, pair.sc_b)):
        h.close()
        assert sc.terminate(timeout=10) == 0
    print(f"sessions ended and both sidecars exited in {time.monotonic() - t0:.2f} s")
    assert_no_addresses(net, pair.sc_a, pair.sc_b)


class _Single:
    def __init__(self, sc: Sidecar, host: Host) -> None:
        self.sc, self.host = sc, host


def test_turn_relay_with_aiortc_as_the_remote_peer(net_factory, tmp_path):
    """aiortc behind one symmetric NAT, the sidecar behind the other, each
    with the TURN server over UDP."""
    net = net_factory("symmetric", "symmetric")
    sc = Sidecar(str(tmp_path / "a.sock"), net.exec_prefix(net.a))
    host = Host(sc.socket_path)
    peer = None
    try:
        host.config([net.turn_server("udp")])
        peer = RemotePeer("aiortc_peer.py", net.exec_prefix(net.b), host, "c1",
                          args=[json.dumps([net.turn_server("udp")])])
        host.connect("c1", initiator=True)
        exchange_both_ways(_Single(sc, host), peer, largest=60000)
        assert_relayed(route(sc, "c1"))
        assert_no_addresses(net, sc)
    finally:
        if peer is not None:
            peer.close()
        host.close()
        sc.stop()


def test_loopback_only_gathers_nothing(tmp_path):
    """A machine with loopback only: the stack leaves loopback aside, so the
    offer goes out without a single candidate, and the sidecar says so."""
    ns = "lunvo-lo-" + os.urandom(3).hex()
    run("ip", "netns", "add", ns)
    try:
        run("ip", "-n", ns, "link", "set", "lo", "up")
        sc = Sidecar(str(tmp_path / "lo.sock"), ["ip", "netns", "exec", ns])
        host = Host(sc.socket_path)
        try:
            host.config([])
            host.connect("c1", initiator=True)
            rec = sc.wait_log("ICE gathering found no candidates", connectionId="c1")
            assert rec["level"] == "WARN"
            # The log line and the host's socket are not ordered with each
            # other: wait for the offer before looking at what came with it.
            host.wait_for(lambda: host.records(SIGNAL_IN, "c1"), what="the offer")
            assert [r["signalType"] for r in host.records(SIGNAL_IN, "c1")] == ["offer"]
            host.disconnect("c1")
            host.wait_status("c1", "closed", "")
            assert len(sc.find("ICE gathering found no candidates")) == 1
        finally:
            host.close()
            sc.stop()
    finally:
        subprocess.run(["ip", "netns", "del", ns], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=10)

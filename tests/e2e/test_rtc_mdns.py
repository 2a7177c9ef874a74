"""Browsers hide their host addresses behind ".local" names (RFC 8828); the
sidecar resolves them by multicast DNS (RFC 6762), never by the system's
resolver.

aiortc in namespace B stands in for a browser: it signals a name in place of
its address, and a responder of the test's own in B answers for that name as
Firefox does: only A questions, only to the group 224.0.0.251:5353, and only
once its peer connection has both descriptions.
Namespace A, the sidecar's, drops every datagram that arrives unasked (mDNS
aside), so the path opens only if the sidecar reaches B first, which it can
do only once it has resolved the name. A's resolver is a listener of the
test's own on 127.0.0.1:53, which must hear no query for a .local name.
"""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import socket
import struct
import subprocess
import threading
import time
import uuid
from typing import Iterator

import pytest

import netns_inside
from rtc_support import (RemotePeer, Single, exchange_both_ways, bounded, netns,  # noqa: F401
                         run, time_limit)

GROUP = "224.0.0.251"
MDNS_PORT = 5353
ARROW = " \u2192 "

# A's input: what A asked for, mDNS and loopback pass; anything else that
# arrives unasked is dropped and counted.
RULESET = """
table inet lunvo_mdns {
  counter unasked {}
  chain input {
    type filter hook input priority 0; policy accept;
    iif "lo" accept
    ct state established,related accept
    udp dport 5353 accept
    meta l4proto { udp, tcp } counter name "unasked" drop
  }
}
"""


def _names(msg: bytes, count: int, at: int = 12) -> list[tuple[str, int]]:
    """The (name, type) of `count` questions from offset `at` (queries carry
    no compression)."""
    out = []
    for _ in range(count):
        labels = []
        while msg[at] != 0:
            labels.append(msg[at + 1:at + 1 + msg[at]].decode(errors="replace"))
            at += 1 + msg[at]
        qtype, = struct.unpack_from(">H", msg, at + 1)
        at += 5
        out.append((".".join(labels), qtype))
    return out


class _Listener:
    """A UDP socket made inside a namespace, read on a thread of its own."""

    def __init__(self, ns: str, bind: tuple[str, int]) -> None:
        with netns_inside.entered(ns):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.sock.bind(bind)
        self.sock.settimeout(0.1)
        self._stop = threading.Event()
        self.lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self) -> None:
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            try:
                msg, src = self.sock.recvfrom(9000)
            except (socket.timeout, OSError):
                continue
            try:
                self.handle(msg, src)
            except (IndexError, struct.error):
                pass  # not a message this listener reads

    def handle(self, msg: bytes, src) -> None:
        raise NotImplementedError

    def close(self) -> None:
        self._stop.set()
        self._thread.join(5)
        self.sock.close()


class MdnsResponder(_Listener):
    """Answers A questions for `name` with `address`, to the group only, as
    Firefox does: on the interface with `address`, from port 5353, the
    query's identifier kept, the cache-flush bit set, and only once
    `ready()` holds."""

    def __init__(self, ns: str, name: str, address: str) -> None:
        super().__init__(ns, ("", MDNS_PORT))
        self.name, self.address = name, address
        mreq = socket.inet_aton(GROUP) + socket.inet_aton(address)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        self.ready = lambda: True
        self.queries: list[float] = []  # when each query for the name came
        self.answers: list[float] = []

    def handle(self, msg: bytes, src) -> None:
        ident, flags, qd, an = struct.unpack_from(">HHHH", msg)
        if flags & 0x8000 or an:
            return
        asked = [n for n, t in _names(msg, qd) if t == 1 and n.lower() == self.name.lower()]
        if not asked:
            return
        now = time.monotonic()
        with self.lock:
            self.queries.append(now)
        if not self.ready():
            return
        answer = struct.pack(">HHHHHH", ident, 0x8400, 0, 1, 0, 0)
        for label in asked[0].split("."):
            answer += bytes([len(label)]) + label.encode()
        answer += b"\0" + struct.pack(">HHIH", 1, 0x8001, 120, 4) + socket.inet_aton(self.address)
        self.sock.sendto(answer, (GROUP, MDNS_PORT))
        with self.lock:
            self.answers.append(now)


class DnsListener(_Listener):
    """The namespace's unicast resolver: keeps every name asked and answers
    NXDOMAIN at once."""

    def __init__(self, ns: str) -> None:
        super().__init__(ns, ("127.0.0.1", 53))
        self.asked: list[str] = []

    def handle(self, msg: bytes, src) -> None:
        ident, flags, qd = struct.unpack_from(">HHH", msg)
        names = [n for n, _ in _names(msg, qd)]
        with self.lock:
            self.asked.extend(names)
        reply = struct.pack(">HHHHHH", ident, 0x8183, qd, 0, 0, 0) + msg[12:]
        self.sock.sendto(reply, src)


class HiddenPeer:
    """The sidecar in A with aiortc in B behind a .local name."""

    def __init__(self, netns, tmp) -> None:
        self.netns = netns
        self.name = f"{uuid.uuid4()}.local"
        self._etc = f"/etc/netns/{netns.a}"
        self._made_etc_netns = not os.path.isdir("/etc/netns")
        os.makedirs(self._etc, exist_ok=True)
        with open(f"{self._etc}/resolv.conf", "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        self.dns = DnsListener(netns.a)
        self.dns.start()
        # B's responder sends to the group without naming an interface, as
        # a browser does, so B routes multicast onto its link.
        run("ip", "-n", netns.b, "route", "add", "224.0.0.0/4", "dev", netns.veth_b)
        self.responder = MdnsResponder(netns.b, self.name, netns.addr_b)
        self.responder.start()
        subprocess.run(["ip", "netns", "exec", netns.a, "nft", "-f", "-"], input=RULESET.encode(),
                       check=True, timeout=10)
        # Before the sidecar starts: `ip netns exec` puts A's resolv.conf
        # in place for the processes it starts.
        self.single = Single(netns, tmp)
        self.peer = RemotePeer("aiortc_peer.py", netns.exec_prefix(netns.b), self.single.host, "c1")
        self.peer.command({"hide_host": self.name})
        self.responder.ready = lambda: any(e.get("described") for e in list(self.peer.events))

    def unasked_dropped(self) -> int:
        out = json.loads(subprocess.run(
            ["ip", "netns", "exec", self.netns.a, "nft", "-j", "list", "counter", "inet",
             "lunvo_mdns", "unasked"], check=True, capture_output=True, timeout=10).stdout)
        return next(i["counter"]["packets"] for i in out["nftables"] if "counter" in i)

    def close(self) -> None:
        try:
            self.peer.close()
            self.single.close()
        finally:
            self.responder.close()
            self.dns.close()
            shutil.rmtree(self._etc, ignore_errors=True)
            if self._made_etc_netns:
                with contextlib.suppress(OSError):
                    os.rmdir("/etc/netns")


@pytest.fixture
def hidden(netns, tmp_path) -> Iterator[HiddenPeer]:
    h = HiddenPeer(netns, tmp_path)
    try:
        yield h
    finally:
        h.close()


@time_limit(90)
@pytest.mark.parametrize("sidecar_offers", [False, True], ids=["aiortc-offers", "sidecar-offers"])
def test_connects_to_a_peer_behind_a_local_name(hidden, sidecar_offers):
    single, peer, sc = hidden.single, hidden.peer, hidden.single.sc
    # The set-up holds: A's resolver is the listener, and a datagram B
    # sends A unasked is dropped.
    subprocess.run(["ip", "netns", "exec", hidden.netns.a, "getent", "hosts", "probe.test"],
                   capture_output=True, timeout=10)
    assert "probe.test" in hidden.dns.asked
    with netns_inside.entered(hidden.netns.b):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with probe:
        probe.sendto(b"unasked", (hidden.netns.addr_a, 9))
    deadline = time.monotonic() + 10
    while hidden.unasked_dropped() == 0:
        assert time.monotonic() < deadline, "the unasked datagram was not dropped"
        time.sleep(0.05)

    start = time.monotonic()
    single.host.connect("c1", initiator=sidecar_offers)
    if not sidecar_offers:
        peer.command({"offer": True})
    exchange_both_ways(single, peer, largest=60000)
    connected = time.monotonic() - start

    resolved = sc.wait_log("mDNS candidate resolved")
    assert resolved["family"] == "v4"
    with hidden.dns.lock:
        assert not [n for n in hidden.dns.asked if n.lower().endswith(".local")], hidden.dns.asked

    route = sc.wait_log("Route at connect", connectionId="c1")["route"]
    selected = route.split(", ")[0]
    assert selected.endswith(ARROW + "host/udp/hidden"), route
    assert route.endswith("1 host(mdns)"), route
    # Neither the name nor an address of B reaches the log.
    for line in sc.lines:
        assert hidden.name not in line.lower() and hidden.netns.addr_b not in line, line
    with hidden.responder.lock:
        first_query = hidden.responder.queries[0]
        answered = hidden.responder.answers[0]
    print(f"mDNS: resolved {resolved['elapsed'] / 1e6:.1f} ms after the first query, "
          f"{len(hidden.responder.queries)} queries heard, the answer "
          f"{(answered - first_query) * 1e3:.1f} ms after the first; connected "
          f"{connected:.2f} s after CONNECT")

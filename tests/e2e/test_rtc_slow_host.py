"""A host that stops reading while a remote peer floods it: memory stays
bounded, the flooded connection fails, everything else carries on, and a
session that ends meanwhile is torn down within seconds."""

import fcntl
import socket
import struct
import termios
import threading
import time

import host
from rtc_support import Flood, bounded, netns, pair, rss_mb, time_limit  # noqa: F401

STALL = 20.0  # seconds the host reads nothing
# The connection's own bound is 32 MiB; the rest is socket buffers and
# the frames in flight.
RSS_GROWTH_LIMIT_MB = 100


def socket_backlog(sock: socket.socket) -> int:
    """Bytes waiting in the host's receive queue."""
    buf = fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0\0\0\0")
    return struct.unpack("i", buf)[0]


@time_limit(150)
def test_host_that_stops_reading_while_a_peer_floods(pair):
    pair.open("c1")
    pair.open("c2")
    pid = pair.sc_a.proc.pid
    base = rss_mb(pid)
    pair.a.stop_reading()
    flood = Flood(pair.b, "c1").start()
    peak = base
    start = time.monotonic()
    other_sent = False
    while time.monotonic() - start < STALL:
        peak = max(peak, rss_mb(pid))
        if not other_sent and time.monotonic() - start > STALL / 2:
            # The session thread still reads the host and sends for it.
            pair.a.send_data("c2", b"during the stall")
            other_sent = True
        time.sleep(0.25)  # the sampling period
    pair.b.wait_for(lambda: b"during the stall" in pair.b.received("c2"),
                    what="data sent by the stalled host")
    rec = pair.sc_a.wait_log("Error forwarding data", connectionId="c1")
    assert rec["error"].startswith("the host is not reading: ")
    flood.stop()
    print(f"RSS before {base:.1f} MB, peak during the stall {peak:.1f} MB, "
          f"{flood.sent} messages of 64 KiB flooded")
    assert peak - base < RSS_GROWTH_LIMIT_MB

    pair.a.resume_reading()
    pair.a.wait_status("c1", "closed", "")
    seq = pair.a.sequence("c1")
    assert seq[0] == "STATUS connected" and seq[-2:] == ["STATUS failed", "STATUS closed"]
    assert set(seq[1:-2]) <= {"DATA"}
    failed = [e for s, e in pair.a.statuses("c1") if s == "failed"]
    assert failed == [rec["error"]] and "(limit 33554432)" in failed[0]
    pair.a.ping()
    pair.b.send_data("c2", b"after")
    pair.a.wait_for(lambda: b"after" in pair.a.received("c2"), what="data after the stall")
    assert [s for s, _ in pair.a.statuses("c2")] == ["connected"]


@time_limit(90)
def test_teardown_with_a_host_that_reads_nothing(pair):
    """The host stops reading while a peer streams to it, ends its session
    with a frame over the limit, then blocks in a write of its own."""
    pair.open("c1")
    pair.a.stop_reading()
    flood = Flood(pair.b, "c1").start()
    deadline = time.monotonic() + 20
    while socket_backlog(pair.a.sock) < 100_000:  # until the host's socket is full
        assert time.monotonic() < deadline, "the host's socket never filled"
        time.sleep(0.05)

    def write_forever():
        try:
            pair.a.sock.sendall(struct.pack(">I", 0xFFFFFFFF) + bytes(64 << 20))
        except OSError:
            pass  # the sidecar closed the connection

    writer = threading.Thread(target=write_forever, daemon=True)
    writer.start()
    rec = pair.sc_a.wait_log("Error reading frame")
    assert rec["error"] == "frame of 4294967295 bytes exceeds the limit of 16842754 bytes"
    pair.sc_a.wait_log("Client disconnected", timeout=10)
    writer.join(10)
    assert not writer.is_alive(), "the host's write never ended"
    flood.stop()
    with host.HostClient(pair.sc_a.socket_path, timeout=10) as c:
        c.send(host.PING)
        assert c.read_frame().type == host.PONG
    pair.sc_a.signal()
    assert pair.sc_a.wait_exit(10) == 0

"""What a hostile or unlucky host cannot do to the process: make it hold
gigabytes for a control frame, or end it by exhausting memory."""

import resource
import signal
import struct

import pytest

from host import AUTH, AUTH_RESULT, CONFIG, DATA, PING, PONG, encode_frame

MIB = 1 << 20


def status(pid: int) -> dict[str, int]:
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            parts = value.split()
            if parts and parts[0].isdigit():
                out[key] = int(parts[0])
    return out


def peak_rss_mb(pid: int) -> float:
    return status(pid)["VmHWM"] / 1024


def empty_maps_record(key: str, payload_size: int) -> bytes:
    """{key: [{}, {}, ...]} of about payload_size bytes: one MessagePack
    value per byte, the costliest shape to decode."""
    head = bytes([0x81, 0xa0 | len(key)]) + key.encode()
    n = payload_size - len(head) - 5
    return head + struct.pack(">BI", 0xdd, n) + b"\x80" * n


@pytest.mark.parametrize("size,error", [
    (16 * MIB, "CONFIG payload of 16777216 bytes exceeds the limit of 1048576 bytes"),
    (MIB, "msgpack: more than 263168 values in 1048576 bytes (decode budget)"),
], ids=["over-the-frame-limit", "within-the-frame-limit"])
def test_config_of_empty_maps_is_refused_without_the_memory(start_sidecar, size, error):
    sc = start_sidecar()
    with sc.client() as c:
        c.send(PING)
        assert c.read_frame().type == PONG
        base = peak_rss_mb(sc.proc.pid)
        c.send(CONFIG, empty_maps_record("iceServers", size))
        c.send(PING)
        assert c.read_frame(timeout=30).type == PONG
        rec = sc.wait_log("Error decoding CONFIG")
        assert rec["error"] == error
        grown = peak_rss_mb(sc.proc.pid) - base
        print(f"peak RSS grew by {grown:.1f} MB")
        assert grown < 40  # the frame limit and the decode budget, not hundreds of MB


def test_auth_of_empty_maps_before_authentication(start_sidecar):
    """Before authentication the sidecar reads no more than an AUTH can be:
    it answers and closes while the host is still sending the rest."""
    sc = start_sidecar(token="tok")
    with sc.client() as c:
        try:
            c.send(AUTH, empty_maps_record("token", 16 * MIB))
        except (BrokenPipeError, ConnectionResetError):
            pass  # the sidecar stopped reading after the frame's first bytes
        res = c.read_frame(timeout=30)
        assert res.type == AUTH_RESULT
        assert res.record() == {"success": False, "error": "invalid AUTH payload"}
        assert c.is_closed_by_peer()
    rec = sc.wait_log("Error decoding AUTH payload")
    assert rec["error"] == "AUTH payload of 16777216 bytes exceeds the limit of 65536 bytes"
    assert peak_rss_mb(sc.proc.pid) < 40


def test_no_memory_for_a_frame_ends_the_session_not_the_process(start_sidecar):
    sc = start_sidecar()
    pid = sc.proc.pid
    with sc.client() as c:
        c.send(PING)
        assert c.read_frame().type == PONG
        # Only a little more address space than the process has now: the
        # buffer of the largest DATA frame cannot be had.
        limit = (status(pid)["VmSize"] + 4096) * 1024
        old = resource.prlimit(pid, resource.RLIMIT_AS)
        resource.prlimit(pid, resource.RLIMIT_AS, (limit, old[1]))  # the soft limit only
        try:
            c.send_raw(struct.pack(">IB", 16842754, DATA))
            rec = sc.wait_log("Error reading frame")
            assert rec["error"] == "reading frame body (16842754 bytes): out of memory"
            sc.wait_log("Client disconnected")
        finally:
            resource.prlimit(pid, resource.RLIMIT_AS, old)
    assert sc.proc.poll() is None
    with sc.client() as c:
        c.send(PING)
        assert c.read_frame().type == PONG


def test_startup_records_with_the_open_file_limit_below_its_maximum(start_sidecar):
    def lower_soft_limit():
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))

    sc = start_sidecar(preexec_fn=lower_soft_limit)
    sc.signal(signal.SIGINT)
    assert sc.wait_exit() == 0
    assert [r["msg"] for r in sc.records] == [
        "Sidecar starting", "Socket/pipe path", "Listening", "Received signal, shutting down"]

"""One client session: authentication, PING, ignored and unknown frames."""

import struct

import pytest

from host import (AUTH, AUTH_RESULT, CONNECT, FLOW, PING, PONG, encode_frame, pack)

TOKEN = "correct horse battery staple"


@pytest.fixture
def secured(start_sidecar):
    return start_sidecar(token=TOKEN)


def test_right_token_then_second_auth_is_only_logged(secured):
    with secured.client() as c:
        c.send_record(AUTH, {"token": TOKEN})
        res = c.read_frame()
        assert res.type == AUTH_RESULT
        # Exactly the key "success": the error text is left out.
        assert res.payload == pack({"success": True})
        c.send_record(AUTH, {"token": TOKEN})
        c.send(PING)
        assert c.read_frame().type == PONG
    secured.wait_log("Client authenticated successfully")
    rec = secured.wait_log("Received AUTH frame after already authenticated, ignoring")
    assert rec["level"] == "WARN"


@pytest.mark.parametrize("frame,error,record", [
    (encode_frame(CONNECT, pack({"connectionId": "x"})), "first frame must be AUTH",
     ("First frame must be AUTH", {"got": "0x01"})),
    (encode_frame(AUTH, pack({"token": TOKEN[:-1] + "X"})), "invalid token",
     ("Authentication failed: invalid token", {})),
    (encode_frame(AUTH, pack({"token": TOKEN + "!"})), "invalid token",
     ("Authentication failed: invalid token", {})),
    (encode_frame(AUTH, pack({})), "invalid token",
     ("Authentication failed: invalid token", {})),
    (encode_frame(AUTH), "invalid AUTH payload", ("Error decoding AUTH payload", {})),
    (encode_frame(AUTH, b"\xc1"), "invalid AUTH payload", ("Error decoding AUTH payload", {})),
], ids=["not-auth-first", "last-byte-differs", "one-byte-longer", "no-token", "empty-payload",
        "malformed-payload"])
def test_failed_auth_answers_then_closes(secured, frame, error, record):
    with secured.client() as c:
        c.send_raw(frame)
        res = c.read_frame()
        assert res.type == AUTH_RESULT
        assert res.record() == {"success": False, "error": error}
        assert c.is_closed_by_peer()
    msg, attrs = record
    rec = secured.wait_log(msg, **attrs)
    assert rec["level"] == "ERROR"
    if msg == "Error decoding AUTH payload":
        assert rec["error"]
    secured.wait_log("Client disconnected")


def test_silent_client_waits_then_logs_auth_read_error(secured):
    c = secured.client()
    secured.wait_log("Client connected")
    c.expect_nothing(within=0.5)
    c.close()
    rec = secured.wait_log("Error reading auth frame")
    assert rec["error"] == "reading frame length: EOF"
    secured.wait_log("Client disconnected")


def test_auth_without_token_gets_no_reply(start_sidecar):
    sc = start_sidecar()
    with sc.client() as c:
        c.send_record(AUTH, {"token": "whatever"})
        c.send(PING)
        assert c.read_frame().type == PONG  # no AUTH_RESULT before it
    sc.wait_log("Received AUTH frame after already authenticated, ignoring")


def test_ping_gets_exactly_one_pong(start_sidecar):
    sc = start_sidecar()
    with sc.client() as c:
        c.send(PING, b"\x00" * 1000)
        c.send(PING)
        assert c._read_exact(10, None) == b"\x00\x00\x00\x01\x08" * 2
        c.expect_nothing(within=0.3)


@pytest.mark.parametrize("ftype", [0, 4, 6, 8, 11, FLOW, 14, 15, 17, 255])
def test_unknown_types_are_logged_and_ignored(start_sidecar, ftype):
    sc = start_sidecar()
    with sc.client() as c:
        c.send(ftype, b"\x01\x02")
        c.send(PING)
        assert c.read_frame().type == PONG
    rec = sc.wait_log("Unknown message type")
    assert rec["type"] == f"0x{ftype:02x}" and rec["level"] == "WARN"


@pytest.mark.parametrize("stream,error", [
    (b"", "reading frame length: EOF"),
    (b"\x00\x00", "reading frame length: unexpected EOF"),
    (b"\x00\x00\x00\x0a\x07\x00\x00\x00", "reading frame body (10 bytes): unexpected EOF"),
    (b"\x00\x00\x00\x00", "empty frame"),
    (struct.pack(">I", 0xFFFFFFFF), "frame of 4294967295 bytes exceeds the limit of "
                                    "16842754 bytes"),
], ids=["eof", "inside-length", "inside-body", "empty-frame", "over-limit"])
def test_read_errors_end_the_session(start_sidecar, stream, error):
    sc = start_sidecar()
    c = sc.client()
    c.send_raw(stream)
    if error in ("empty frame",) or error.startswith("frame of"):
        assert c.is_closed_by_peer()
    c.close()
    rec = sc.wait_log("Error reading frame")
    assert rec["error"] == error and rec["level"] == "ERROR"
    sc.wait_log("Client disconnected")

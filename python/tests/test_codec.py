"""The library's frame and record codec against the protocol reference's
examples and the sidecar's decoding rules."""

from __future__ import annotations

import json
import pathlib
import re
from dataclasses import dataclass

import pytest

from lunvo_host import (Connect, Data, FrameDecoder, FrameError, FrameType, IceServer,
                        RecordError, Signal, Status, WtStart, WtState, decode_event, encode_data,
                        encode_frame, parse_data)
from lunvo_host.frames import split_frame
from lunvo_host.records import RECORD_TYPES, pack

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "protocol.md"
FROM_HOST = {FrameType.CONNECT, FrameType.DISCONNECT, FrameType.SIGNAL_OUT, FrameType.PING,
             FrameType.CONFIG, FrameType.AUTH, FrameType.WT_START, FrameType.WT_ADMIT}


@dataclass
class Example:
    line: int
    name: str
    readable: object
    frame: bytes


def doc_examples() -> list[Example]:
    out = []
    text = DOC.read_text()
    for m in re.finditer(r"^```frame\n(\S+) ?(.*)\n((?:[0-9a-f ]+\n)+)```$", text, re.M):
        line = text.count("\n", 0, m.start()) + 1
        readable = json.loads(m.group(2)) if m.group(2) else None
        out.append(Example(line, m.group(1), readable, bytes.fromhex(m.group(3))))
    return out


EXAMPLES = doc_examples()


def test_the_reference_has_an_example_of_every_frame_type():
    assert {e.name for e in EXAMPLES} == {t.name for t in FrameType}


@pytest.mark.parametrize("ex", EXAMPLES, ids=lambda e: f"{e.name}-line{e.line}")
def test_reference_examples(ex: Example):
    frame = split_frame(ex.frame)
    assert frame.name == ex.name
    ftype = FrameType(frame.type)
    if ftype == FrameType.DATA:
        cid, data = parse_data(frame.payload)
        assert {"connectionId": cid, "data": data.decode()} == ex.readable
        assert encode_data(cid, data) == ex.frame
        return
    if ftype in (FrameType.PING, FrameType.PONG):
        assert frame.payload == b"" and ex.readable is None
        assert encode_frame(ftype) == ex.frame
        return
    record = RECORD_TYPES[ftype].decode(frame.payload)
    assert record.to_wire() == ex.readable
    if ftype in FROM_HOST:
        # What the library sends must be exactly the reference's bytes.
        assert encode_frame(ftype, record.encode()) == ex.frame
    else:
        assert decode_event(frame) == record


@pytest.mark.parametrize("record,wire", [
    (Status("c", "closed"), {"connectionId": "c", "status": "closed"}),
    (WtState(False, error="boom"), {"listening": False, "error": "boom"}),
    (Connect("c", False, [IceServer(["stun:x"])]),
     {"connectionId": "c", "initiator": False, "iceServers": [{"urls": ["stun:x"]}]}),
    (WtStart(), {"port": 0, "keyPath": ""}),
], ids=["omits-empty-error", "failed-start", "nested-servers", "keeps-zero-port"])
def test_omission_rules(record, wire):
    assert record.to_wire() == wire
    assert list(record.to_wire()) == list(wire)  # keys in table order


@pytest.mark.parametrize("value,want", [
    (None, Connect()),
    ([], Connect()),
    (["c", True, []], Connect("c", True)),
    ({"connectionId": "c", "extra": [1, {"x": 2}]}, Connect("c")),
    ({"connectionId": b"c"}, Connect("c")),
    ({"connectionId": None, "initiator": None}, Connect()),
], ids=["nil", "empty-array", "array", "unknown-key", "bin-as-text", "nil-fields"])
def test_decoding_follows_the_sidecars_rules(value, want):
    assert Connect.decode(pack(value)) == want


@pytest.mark.parametrize("payload", [
    b"",
    pack(["c", True]),
    pack({"connectionId": 5}),
    pack({"initiator": 1}),
    pack("text"),
    b"\x82\xa1",
], ids=["empty", "short-array", "int-for-text", "int-for-bool", "text", "truncated"])
def test_payloads_that_are_no_record_fail(payload):
    with pytest.raises(RecordError):
        Connect.decode(payload)


def test_signal_data_helpers_send_the_index_as_a_float():
    sig = Signal("c", "candidate", {"candidate": "candidate:1", "sdpMid": "0",
                                    "sdpMLineIndex": 1})
    candidate = sig.ice_candidate()
    assert candidate is not None and candidate.sdp_mline_index == 1
    assert isinstance(candidate.to_data()["sdpMLineIndex"], float)
    assert Signal("c", "answer", {"type": "answer", "sdp": "v=0"}).description().sdp == "v=0"
    assert Signal("c", "offer", "not a map").description() is None


def test_decoder_cuts_frames_split_anywhere():
    stream = (encode_frame(FrameType.PONG) + encode_data("wt:x", b"y" * 300)
              + encode_frame(FrameType.STATUS, Status("a", "closed").encode()))
    for cut in range(1, len(stream)):
        dec = FrameDecoder()
        frames = list(dec.feed(stream[:cut])) + list(dec.feed(stream[cut:]))
        assert [f.name for f in frames] == ["PONG", "DATA", "STATUS"]
        assert decode_event(frames[1]) == Data("wt:x", b"y" * 300)
        assert dec.pending == 0


@pytest.mark.parametrize("stream,error", [
    (b"\x00\x00\x00\x00", "empty frame"),
    (b"\x01\x01\x00\x03", "frame of 16842755 bytes exceeds the limit of 16842754 bytes"),
], ids=["empty", "over-limit"])
def test_decoder_refuses_what_the_sidecar_refuses(stream, error):
    with pytest.raises(FrameError, match=re.escape(error)):
        list(FrameDecoder().feed(stream))


@pytest.mark.parametrize("payload,error", [
    (b"\x00", "data frame too short"),
    (b"\x00\x05ab", "data frame connectionId length exceeds payload"),
])
def test_data_payload_errors_read_as_the_sidecars(payload, error):
    with pytest.raises(FrameError, match=error):
        parse_data(payload)


def test_identifiers_longer_than_the_length_field_are_refused():
    encode_data("x" * 65535, b"")
    with pytest.raises(FrameError, match="connection id of 65536 bytes is longer than 65535"):
        encode_data("x" * 65536, b"")

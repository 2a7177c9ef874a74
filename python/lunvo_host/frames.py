"""The frame layer of the control socket.

A frame is a 4-byte big-endian length L (1 + payload size), a type byte and
L - 1 payload bytes. DATA payloads are a 16-bit big-endian identifier
length, the identifier and the message bytes; every other payload is one
MessagePack record (see records.py) or nothing.
"""

from __future__ import annotations

import enum
import struct
from dataclasses import dataclass
from typing import Iterator

from .errors import LunvoError


class FrameType(enum.IntEnum):
    CONNECT = 1
    DISCONNECT = 2
    SIGNAL_OUT = 3
    SIGNAL_IN = 4
    DATA = 5
    STATUS = 6
    PING = 7
    PONG = 8
    CONFIG = 9
    AUTH = 10
    AUTH_RESULT = 11
    FLOW = 12
    WT_START = 13
    WT_STATE = 14
    WT_SESSION = 15
    WT_ADMIT = 16


def type_name(ftype: int) -> str:
    """"CONNECT", "WT_ADMIT", ... or "0x11" for a number without a name."""
    try:
        return FrameType(ftype).name
    except ValueError:
        return f"0x{ftype:02x}"


# A connection identifier must fit the 16-bit length field of DATA.
MAX_CONNECTION_ID = 65535
# The largest message a peer connection takes in one DATA frame.
MAX_MESSAGE = 16 * 1024 * 1024
# The longest frame the sidecar reads: the largest DATA frame.
MAX_FRAME_LENGTH = 1 + 2 + MAX_CONNECTION_ID + MAX_MESSAGE
# A WebTransport session's messages: 1 byte to 1 MiB each.
WT_MESSAGE_LIMIT = 1024 * 1024
# The longest record payloads the sidecar takes from a host; longer ones it
# skips (and only logs).
MAX_RECORD_PAYLOAD = 1024 * 1024
MAX_AUTH_PAYLOAD = 64 * 1024


def payload_limit(ftype: int) -> int:
    """The longest payload the sidecar takes in a frame of this type from a
    host (for PING and the types it does not take it reads none at all)."""
    if ftype == FrameType.DATA:
        return MAX_FRAME_LENGTH - 1
    if ftype == FrameType.AUTH:
        return MAX_AUTH_PAYLOAD
    return MAX_RECORD_PAYLOAD

_HEADER = struct.Struct(">IB")


class FrameError(LunvoError, ValueError):
    """Bytes that are not a valid frame or DATA payload."""

    code = "ERR_LUNVO_FRAME"


@dataclass(frozen=True)
class Frame:
    type: int
    payload: bytes = b""

    @property
    def name(self) -> str:
        return type_name(self.type)

    def encode(self) -> bytes:
        return encode_frame(self.type, self.payload)


def encode_frame(ftype: int, payload: bytes = b"") -> bytes:
    return _HEADER.pack(len(payload) + 1, ftype) + payload


def check_connection_id(connection_id: str | bytes) -> bytes:
    """The identifier's bytes; fails with the sidecar's text when it does
    not fit the id length field of DATA."""
    cid = connection_id.encode() if isinstance(connection_id, str) else bytes(connection_id)
    if len(cid) > MAX_CONNECTION_ID:
        raise FrameError(f"connection id of {len(cid)} bytes is longer than "
                         f"{MAX_CONNECTION_ID} bytes")
    return cid


def encode_data_payload(connection_id: str | bytes, data: bytes) -> bytes:
    cid = check_connection_id(connection_id)
    return struct.pack(">H", len(cid)) + cid + data


def encode_data(connection_id: str | bytes, data: bytes) -> bytes:
    """A whole DATA frame."""
    return encode_frame(FrameType.DATA, encode_data_payload(connection_id, data))


def parse_data(payload: bytes) -> tuple[str, bytes]:
    """The identifier and the message of a DATA payload, with the sidecar's
    error texts."""
    if len(payload) < 2:
        raise FrameError("data frame too short")
    (n,) = struct.unpack_from(">H", payload)
    if len(payload) < n + 2:
        raise FrameError("data frame connectionId length exceeds payload")
    return payload[2:2 + n].decode("utf-8", "surrogateescape"), bytes(payload[2 + n:])


class FrameDecoder:
    """Cuts a byte stream into frames: feed it bytes as they arrive and take
    the frames that are complete."""

    def __init__(self, max_length: int = MAX_FRAME_LENGTH) -> None:
        self._buf = bytearray()
        self._max = max_length

    def feed(self, data: bytes) -> Iterator[Frame]:
        self._buf += data
        while len(self._buf) >= 4:
            (length,) = struct.unpack_from(">I", self._buf)
            check_frame_length(length, self._max)
            if len(self._buf) < 4 + length:
                return
            body = bytes(self._buf[4:4 + length])
            del self._buf[:4 + length]
            yield Frame(body[0], body[1:])

    @property
    def pending(self) -> int:
        """Bytes held that do not make a whole frame yet."""
        return len(self._buf)


def check_frame_length(length: int, max_length: int = MAX_FRAME_LENGTH) -> None:
    if length == 0:
        raise FrameError("empty frame")
    if length > max_length:
        raise FrameError(f"frame of {length} bytes exceeds the limit of {max_length} bytes")


def split_frame(raw: bytes) -> Frame:
    """The one frame that `raw` holds exactly."""
    if len(raw) < 5:
        raise FrameError(f"{len(raw)} bytes are no frame")
    (length,) = struct.unpack_from(">I", raw)
    if length != len(raw) - 4:
        raise FrameError(f"length field {length} for {len(raw) - 4} bytes after it")
    return Frame(raw[4], bytes(raw[5:]))

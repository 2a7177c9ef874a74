"""The end-to-end tests' host driver: a thin layer over the host library in
python/lunvo_host, so that every test run exercises the library.

`Sidecar` is the library's SidecarProcess (the process and its JSON log)
with a blocking client. `HostClient` is one blocking connection for tests
that send raw or malformed bytes and read exact frames; it frames, encodes
and decodes with the library's codec. rtc_support.Host is the library's
asyncio Client run on a thread of its own.
"""

from __future__ import annotations

import pathlib
import socket
import struct
import sys
import time
from dataclasses import dataclass
from typing import Any, Callable, Iterable

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))

from lunvo_host import frames as _frames  # noqa: E402
from lunvo_host import process as _process  # noqa: E402
from lunvo_host import records as _records  # noqa: E402
from lunvo_host.frames import FrameType  # noqa: E402

CONNECT = int(FrameType.CONNECT)
DISCONNECT = int(FrameType.DISCONNECT)
SIGNAL_OUT = int(FrameType.SIGNAL_OUT)
SIGNAL_IN = int(FrameType.SIGNAL_IN)
DATA = int(FrameType.DATA)
STATUS = int(FrameType.STATUS)
PING = int(FrameType.PING)
PONG = int(FrameType.PONG)
CONFIG = int(FrameType.CONFIG)
AUTH = int(FrameType.AUTH)
AUTH_RESULT = int(FrameType.AUTH_RESULT)
FLOW = int(FrameType.FLOW)
WT_START = int(FrameType.WT_START)
WT_STATE = int(FrameType.WT_STATE)
WT_SESSION = int(FrameType.WT_SESSION)
WT_ADMIT = int(FrameType.WT_ADMIT)

TOKEN_VARIABLE = _process.TOKEN_VARIABLE
DEFAULT_TIMEOUT = 10.0

encode_frame = _frames.encode_frame
encode_data = _frames.encode_data
parse_data = _frames.parse_data
pack = _records.pack


def unpack(payload: bytes) -> Any:
    """The payload's one MessagePack value; bytes after it fail the test."""
    return _records.unpack(payload, exact=True)


def encode_record(record: Any) -> bytes:
    """A library record, or any value (also a malformed record) as it is."""
    return record.encode() if isinstance(record, _records.Record) else pack(record)


@dataclass(frozen=True)
class Frame(_frames.Frame):
    def record(self) -> Any:
        return unpack(self.payload)

    def data(self) -> tuple[str, bytes]:
        assert self.type == DATA, f"not a DATA frame: {self.type}"
        return parse_data(self.payload)


class HostClient:
    """One blocking connection to the control socket."""

    def __init__(self, path: str, timeout: float = DEFAULT_TIMEOUT):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.timeout = timeout

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> "HostClient":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # -- writing --
    def send_raw(self, data: bytes) -> None:
        self.sock.sendall(data)

    def send(self, ftype: int, payload: bytes = b"") -> None:
        self.sock.sendall(encode_frame(ftype, payload))

    def send_record(self, ftype: int, record: Any) -> None:
        self.send(ftype, encode_record(record))

    def send_data(self, connection_id: str | bytes, data: bytes) -> None:
        self.sock.sendall(encode_data(connection_id, data))

    def auth(self, token: str) -> dict:
        self.send_record(AUTH, _records.Auth(token))
        return self.expect(AUTH_RESULT).record()

    # -- reading --
    def _read_exact(self, n: int, timeout: float | None) -> bytes:
        self.sock.settimeout(self.timeout if timeout is None else timeout)
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError(f"connection closed after {len(buf)} of {n} bytes")
            buf += chunk
        return bytes(buf)

    def read_frame(self, timeout: float | None = None) -> Frame:
        (length,) = struct.unpack(">I", self._read_exact(4, timeout))
        _frames.check_frame_length(length)
        body = self._read_exact(length, timeout)
        return Frame(body[0], body[1:])

    def expect(self, ftype: int, timeout: float | None = None,
               skip: Iterable[int] = ()) -> Frame:
        """Reads frames until one of `ftype` arrives; frames of types in `skip`
        are dropped, any other frame fails the test."""
        skip = set(skip)
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no frame of type {ftype}")
            f = self.read_frame(left)
            if f.type == ftype:
                return f
            if f.type not in skip:
                raise AssertionError(f"expected frame {ftype}, got {f.type}: {f.payload[:200]!r}")

    def read_until(self, pred: Callable[[Frame], bool], timeout: float | None = None,
                   keep: list[Frame] | None = None) -> Frame:
        """Reads frames until `pred` holds; the others go to `keep` if given."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("condition not met")
            f = self.read_frame(left)
            if pred(f):
                return f
            if keep is not None:
                keep.append(f)

    def expect_nothing(self, within: float) -> None:
        """Fails if any byte arrives within `within` seconds."""
        self.sock.settimeout(within)
        try:
            data = self.sock.recv(1)
        except socket.timeout:
            return
        raise AssertionError(f"unexpected bytes from the sidecar: {data!r}")

    def is_closed_by_peer(self, timeout: float = DEFAULT_TIMEOUT) -> bool:
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


class Sidecar(_process.SidecarProcess):
    """One sidecar process and its log (the library's), with a blocking
    client."""

    def client(self, timeout: float = DEFAULT_TIMEOUT) -> HostClient:
        return HostClient(self.socket_path, timeout)
